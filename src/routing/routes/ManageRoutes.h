#pragma once

// The route through which an operator acts on a live mount.

class Exchange;
class RouteServices;

// The manage API: POST /<mount>/manage with a form body whose "action" kicks the mount's encoder, moves
// its listeners to another live mount, or starts a mid-roll ad break from an ads document.
void handleManageAPIRequest(Exchange& exchange, RouteServices& services);
