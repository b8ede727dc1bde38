#pragma once

// The routes that answer about a stream without sending it: playlist files, metadata history, CORS
// preflight.

#include "http/Request.h"

class Exchange;
class RouteServices;

// Playlist files pointing at a mount's stream (served whether or not the mount is live), the mount's
// metadata history, and the answer to a CORS preflight.
void handlePlaylistRequest(Exchange& exchange, RouteServices& services, RequestCode code);
void handleMetadataHistoryRequest(Exchange& exchange, RouteServices& services);
void handleCORSPreflight(Exchange& exchange, RouteServices& services);
