#pragma once

class Exchange;
class RouteServices;

// The start of a metadata subscription (Server-Sent Events, or a one-off JSON answer) to a mount: the
// subscriber session takes the connection over, attached to the live source or waiting for one.
void handleSSEMetadataRequest(Exchange& exchange, RouteServices& services);
