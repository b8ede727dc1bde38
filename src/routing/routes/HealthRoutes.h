#pragma once

// The routes that load balancers and monitors poll.

class Exchange;
class RouteServices;

// The health pages: "/health" (capacity and relay-upstream verdict, summary of every mount) and
// /<mount>/health (the status of one live mount), each behind its optional health password.
void handleServerHealthRequest(Exchange& exchange, RouteServices& services);
void handleMountHealthRequest(Exchange& exchange, RouteServices& services);
