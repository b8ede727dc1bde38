// HLS playlist requests: the master playlist with a new listener id, the media playlist of a known or
// new HLS listener, their limits and authentication, and the fallback or relay of a mount without a
// live source.

#include "routing/routes/HLSRoutes.h"

#include "MountConfig.h"
#include "ServerConfig.h"
#include "SignedDecimal.h"
#include "Timings.h"
#include "hls/HLSListenerSession.h"
#include "http/ContentTypes.h"
#include "http/ListenerRegistry.h"
#include "http/SourceSessionMap.h"
#include "routing/Exchange.h"
#include "routing/RouteServices.h"
#include "routing/routes/CacheRoutes.h"
#include "routing/routes/FallbackResolver.h"
#include "routing/routes/ListenerRoutes.h"
#include "stream/HTTPSourceSession.h"
#include "stream/SourceSegmenter.h"

#include <atomic>
#include <boost/algorithm/string/erase.hpp>
#include <boost/asio/post.hpp>

namespace {

// An unsigned 64-bit decimal with an optional "+"; a "-" gives the value modulo 2^64. Overflow and any
// other character are refused.
bool parseListenerId(const std::string& text, uint64_t& out) {
    const auto parsed = parseSignedDecimal(text, UINT64_MAX);
    if (!parsed) {
        return false;
    }
    out = parsed->negative ? 0 - parsed->magnitude : parsed->magnitude;
    return true;
}

// 429: the client address already holds its share of HLS listener records.
void sendTooManyHLSListeners(Exchange& exchange) {
    exchange.respond(429, "Too Many Requests", "Too many HLS listeners from this address", CONTENT_TYPE_TEXT,
                     0, {"Retry-After: 45"});
}

void createHLSListenerSession(Exchange& exchange, RouteServices& services, uint64_t id,
                              std::shared_ptr<HTTPSourceSession> source, std::function<void()> onCreated) {
    const std::string mountName =
        boost::algorithm::erase_all_copy(exchange.currentRequest().path, "/hls.m3u8");
    const auto mountConfig = services.config().findMountConfig(mountName);
    if (!mountConfig) {
        exchange.sendNotFound();
        return;
    }
    if (isAtListenerLimit(services.listeners().getListenerCount(mountName), *mountConfig,
                          services.config().maxClients)) {
        sendMaxListenersReached(exchange);
        return;
    }
    // Checked before admission so that a flood of new ids asks no webhook; the share is taken for good
    // when the record is made.
    if (HLSListenerSession::recordsOfAddress(exchange.peerAddress()) >=
        HLSListenerSession::maxRecordsPerAddress) {
        sendTooManyHLSListeners(exchange);
        return;
    }
    exchange.removeRequestHeaders(&isAnswerOnlyHeader);
    exchange.setListenerId(id);
    auto self = exchange.share();
    auto* routeServices = &services;
    decideThen(
        exchange, AuthQuestion::listener(mountName, "hls"),
        [self, routeServices, source, onCreated = std::move(onCreated)] {
            if (self->isClosed()) {
                return;
            }
            auto session =
                routeServices->makeHLSListener(source, self->currentRequest(), self->peerAddress());
            if (!session) {
                sendTooManyHLSListeners(*self);
                return;
            }
            const ConnectionEndpoints ends = self->endpoints();
            if (ends.peer) {
                session->setRemoteEndpoint(*ends.peer);
            }
            if (ends.local) {
                session->setLocalEndpoint(*ends.local);
            }
            if (!routeServices->listeners().addListener(session)) {
                session->closeDuplicate();
                self->respond(400, "Bad request", "Duplicate listener ID prevented", CONTENT_TYPE_TEXT, 0,
                              {});
                return;
            }
            session->start();
            onCreated();
        });
}

// Answers the playlist request from the mount's source.
void answerHLSPlaylist(Exchange& exchange, RouteServices& services, const std::string& mountName,
                       const std::shared_ptr<HTTPSourceSession>& source) {
    const std::string host = services.config().hostname;
    const uint16_t port = exchange.localPort();
    const bool secure = exchange.isSecure();
    exchange.parseQueryString();
    const Request& request = exchange.currentRequest();

    // Without a segmenter, or before its first segment (a folder it cannot write to keeps it so), there
    // is nothing to play: no playlist is given, so players do not wait on one that stays empty. A
    // relayed mount's playlists come from its origin.
    const auto mountConfig = services.config().findMountConfig(mountName);
    if (!(mountConfig && mountConfig->hlsRelay)) {
        if (!source->isHLSActive()) {
            exchange.respond(404, "HLS is not enabled on this stream", std::string(), CONTENT_TYPE_NONE, 0, {});
            return;
        }
        if (const auto segmenter = source->getSegmenter(); !segmenter || segmenter->getSegmentCount() == 0) {
            exchange.sendNotFound();
            return;
        }
    }
    const auto lsid = request.queryParams.find("lsid");
    if (lsid == request.queryParams.end()) {
        exchange.setListenerId(services.nextListenerId());
        std::string text;
        source->getHLSMasterPlaylist(text, host, port, secure, request.listenerId, request.queryString);
        exchange.respondNow(200, "OK", text, CONTENT_TYPE_MPEGURL, 6);
        return;
    }
    uint64_t id = 0;
    if (!parseListenerId(lsid->second, id)) {
        exchange.sendBadRequest();
        return;
    }
    // A player whose listening time has run out does not come back under a new session.
    if (HLSListenerSession::isExpiredListenerId(id)) {
        exchange.respond(403, "Forbidden", std::string(), CONTENT_TYPE_NONE, 0, {});
        return;
    }
    const auto found = services.listeners().findListener(id);
    if (found) {
        const auto hls = std::dynamic_pointer_cast<HLSListenerSession>(found);
        if (!hls) {
            exchange.sendBadRequest();
            return;
        }
        if (!hls->extendLifetime(tavl::timings().hlsSessionExpiry)) {
            exchange.respond(403, "Forbidden", std::string(), CONTENT_TYPE_NONE, 0, {});
            return;
        }
        if (!hls->isForMount(mountName)) {
            exchange.sendBadRequest();
            return;
        }
        if (handleHLSPlaylistResponseFromCache(exchange, services, mountName)) {
            return;
        }
        if (!source->isHLSActive()) {
            exchange.sendNotFound();
            return;
        }
        int refresh = 6;
        std::string text;
        hls->getHLSPlaylist(text, refresh, host, port, secure);
        exchange.respondNow(200, "OK", text, CONTENT_TYPE_MPEGURL, refresh);
        return;
    }
    auto self = exchange.share();
    // The services belong to the connection, which self keeps alive.
    RouteServices* servicesOfConnection = &services;
    createHLSListenerSession(exchange, services, id, source,
                             [self, servicesOfConnection, source, mountName, host, port, secure] {
        if (handleHLSPlaylistResponseFromCache(*self, *servicesOfConnection, mountName)) {
            return;
        }
        if (!source->isHLSActive()) {
            self->respond(404, "HLS is not enabled on this stream", std::string(), CONTENT_TYPE_NONE, 0, {});
            return;
        }
        int refresh = 6;
        std::string text;
        source->getHLSPlaylist(text, refresh, host, port, secure, false, 0);
        self->respond(200, "OK", text, CONTENT_TYPE_MPEGURL, refresh, {});
    });
}

// False, with nothing sent, when the mount has no live source.
bool prepareHLSListenerSession(Exchange& exchange, RouteServices& services, const std::string& mountName) {
    const auto source = services.sources().findSource(mountName);
    if (!source) {
        return false;
    }
    answerHLSPlaylist(exchange, services, mountName, source);
    return true;
}

// Starts the relay of an HLS mount without a live source; the playlist request waits for its stream.
void startOnDemandHLSRelay(Exchange& exchange, RouteServices& services, const std::string& mountName,
                           const std::string& relayUrl) {
    auto self = exchange.share();
    auto* routeServices = &services;
    // The request is answered once, whichever of the relay's outcomes comes.
    auto answered = std::make_shared<std::atomic<bool>>(false);
    const bool started = services.startRelay(
        relayUrl, mountName, exchange.currentRequest().requestLine,
        [self, routeServices, mountName, answered] {
            boost::asio::post(self->executor(), [self, routeServices, mountName, answered] {
                if (self->isClosed() || answered->exchange(true)) {
                    return;
                }
                if (!prepareHLSListenerSession(*self, *routeServices, mountName)) {
                    self->sendServiceUnavailable();
                }
            });
        },
        [self, answered] {
            boost::asio::post(self->executor(), [self, answered] {
                if (!self->isClosed() && !answered->exchange(true)) {
                    self->sendServiceUnavailable();
                }
            });
        });
    // Of two requests that start the mount's relay at once, one registers it; the other goes on with
    // what the mount holds then.
    if (!started && !prepareHLSListenerSession(exchange, services, mountName)) {
        exchange.sendServiceUnavailable();
    }
}

} // namespace

void handleHLSPlaylist(Exchange& exchange, RouteServices& services) {
    const Request& request = exchange.currentRequest();
    const HLSDestination destination =
        resolveHLSMount(ServiceMountLookup(services), request.path, request.fallbackDepth);
    if (destination.path != request.path || destination.depth != request.fallbackDepth) {
        exchange.setFallbackHop(destination.path, destination.depth);
    }
    switch (destination.outcome) {
    case HLSOutcome::NotFound:
        exchange.sendNotFound();
        return;
    case HLSOutcome::BadRequest:
        exchange.sendBadRequest();
        return;
    case HLSOutcome::TooDeep:
        sendFallbackLimitReached(exchange, destination.path);
        return;
    case HLSOutcome::Live:
        answerHLSPlaylist(exchange, services, destination.mount, destination.source);
        return;
    case HLSOutcome::OnDemandRelay:
        startOnDemandHLSRelay(exchange, services, destination.mount, destination.mountConfig->relayUrl);
        return;
    }
}
