#pragma once

// The route of clients that follow a mount's metadata without its audio.

class Exchange;
class RouteServices;

// The start of a metadata subscription (Server-Sent Events, or a one-off JSON answer) to a mount: the
// subscriber session takes the connection over, attached to the live source or waiting for one.
void handleSSEMetadataRequest(Exchange& exchange, RouteServices& services);
