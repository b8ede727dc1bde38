#pragma once

// Answers from the origin cache, for mounts whose HLS, artwork or stream come from another server.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class Exchange;
class MountConfig;
class RouteServices;

// Rewrites the absolute links of an origin's playlist so that they point at this server: scheme of the
// client's connection, the configured host, the connection's local port, the origin's mount replaced by
// ours. Lines are split at every CR and every LF and joined with LF.
void rewriteOriginPlaylist(std::string& text, const std::string& mountName, bool tls, const std::string& host,
                           uint16_t port);

// Answers from the origin cache of mounts relayed with "hls-relay". Each is true when the request is
// answered there, false to serve the local file.
// The media playlist of mount, taken from the URL its relay plays and rewritten to point here.
bool handleHLSPlaylistResponseFromCache(Exchange& exchange, RouteServices& services, const std::string& mount);
bool handleHLSSegmentResponseFromCache(Exchange& exchange, RouteServices& services, const std::string& path);
bool handleArtworkResponseFromCache(Exchange& exchange, RouteServices& services, const std::string& path);
// Answers with the origin object at url through the origin cache; stream gives the first requester the
// bytes while they download, rewrite passes a playlist through rewriteOriginPlaylist.
bool handleResponseFromCache(Exchange& exchange, RouteServices& services, const std::string& url, bool stream,
                             bool rewrite, const std::shared_ptr<MountConfig>& mountConfig,
                             std::function<bool(const std::string&)> acceptType);
// The URL the mount's live relay pulls from; "" without a live source or when it is not a relay.
std::string getRelayUpstreamURL(RouteServices& services, const std::string& mount);
