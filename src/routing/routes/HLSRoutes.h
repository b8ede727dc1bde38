#pragma once

// The route of HLS players, which counts them as listeners through their playlist requests.

class Exchange;
class RouteServices;

// HLS playlist requests ("/<mount>/hls.m3u8"): the master playlist with a new listener id, the media
// playlist of a known or new HLS listener, their limits and authentication, and the fallback chain or
// the relay of a mount without a live source.
void handleHLSPlaylist(Exchange& exchange, RouteServices& services);
