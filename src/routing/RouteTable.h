#pragma once

// Dispatch of a classified request to its route.

#include "http/Request.h"

class HTTPSessionFactory;

// Whether a route entry answered the request (or handed it on) or left it to the next entry.
enum class RouteResult { Taken, Declined };

// A route's entry point, over the request handler of the connection: a moved route calls its function
// with the handler as the Exchange and the handler's route services; the others call the handler's own
// method.
using RouteEntry = RouteResult (*)(HTTPSessionFactory& factory);

struct CodeRoute {
    RequestCode code;
    RouteEntry entry;
    // Exists only with the status-page emulation on; otherwise the request is answered 404.
    bool statusDocument;
};

// The route of a request code; nullptr when the code has none (the request is answered 400). A GET walks
// an ordered chain (server health, favicon, listener, HLS playlist, file of the web root) until an entry
// takes it; the last one takes every request.
const CodeRoute* routeForCode(RequestCode code);
