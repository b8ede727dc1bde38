#pragma once

// The route table: the route of each request code, the ordered chain a GET walks, and the answer to a
// code that has no route or whose route is off.

#include <string>

#include "http/Request.h"
#include "http/RequestFraming.h"

class Exchange;
class RouteServices;

// Whether a route entry answered the request (or handed it on) or left it to the next entry.
enum class RouteResult { Taken, Declined };

// A route's entry point: it reads the request from the exchange and reaches the server through the
// services.
using RouteEntry = RouteResult (*)(Exchange& exchange, RouteServices& services);

struct CodeRoute {
    RequestCode code;
    RouteEntry entry;
    // Exists only with the status-page emulation on; otherwise the request is answered 404.
    bool statusDocument;
};

// The route of a request code; nullptr when the code has none. A GET walks an ordered chain (server
// health, favicon, listener, HLS playlist, file of the web root) until an entry takes it; the last one
// takes every request.
const CodeRoute* routeForCode(RequestCode code);

// Runs the route of code: a code without a route is answered 400, a status document while the
// status-page emulation is off 404.
void runRouteFor(RequestCode code, Exchange& exchange, RouteServices& services);

// Whether a request would make a listener: a stream of a configured mount or of a live source, an HLS
// playlist or segment, or a metadata subscription. Paths served as files of the web root are not.
bool isListenerRequest(RequestCode code, const std::string& path, RouteServices& services);

// What a request whose head is in comes to before any route: a head refused (its framing can be read two
// ways, another version, not exactly one Host), a new listener refused on a descriptor of the reserve
// (listenerOnReserve), a body its route does not take passed over first, or the route.
enum class DispatchStep { RefuseHead, ListenersFull, PassOverBody, Route };
DispatchStep decideDispatch(const HeadDecision& framing, RequestCode code, bool listenerOnReserve);
