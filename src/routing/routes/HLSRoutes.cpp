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
#include "routing/RequestClassifier.h"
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
    exchange.reply(Reply::withBody(429, "Too Many Requests", "Too many HLS listeners from this address",
                                   CONTENT_TYPE_TEXT)
                       .header("Retry-After", "45"));
}

// peerAddress is the connection's client address (the facts are read once per request).
void createHLSListenerSession(Exchange& exchange, RouteServices& services, uint64_t id,
                              std::shared_ptr<HTTPSourceSession> source, const std::string& peerAddress,
                              std::function<void()> onCreated) {
    const std::string mountName =
        boost::algorithm::erase_all_copy(exchange.currentRequest().path, "/hls.m3u8");
    const auto mountConfig = services.config().findMountConfig(mountName);
    if (!mountConfig) {
        exchange.reply(Reply::notFound());
        return;
    }
    if (isAtListenerLimit(services.listeners().getListenerCount(mountName), *mountConfig,
                          services.config().maxClients)) {
        sendMaxListenersReached(exchange);
        return;
    }
    // Checked before admission so that a flood of new ids asks no webhook; the share is taken for good
    // when the record is made.
    if (HLSListenerSession::recordsOfAddress(peerAddress) >= HLSListenerSession::maxRecordsPerAddress) {
        sendTooManyHLSListeners(exchange);
        return;
    }
    exchange.currentRequest().headers.eraseIf([](const auto& header) { return isAnswerOnlyHeader(header.first); });
    exchange.currentRequest().listenerId = id;
    auto self = exchange.share();
    auto* routeServices = &services;
    decideThen(
        exchange, AuthQuestion::listener(mountName, "hls"),
        [self, routeServices, source, peerAddress, onCreated = std::move(onCreated)] {
            if (self->isClosed()) {
                return;
            }
            auto session = routeServices->makeHLSListener(source, self->currentRequest(), peerAddress);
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
                self->reply(Reply::withBody(400, "Bad request", "Duplicate listener ID prevented",
                                            CONTENT_TYPE_TEXT));
                return;
            }
            session->start();
            onCreated();
        });
}

// Answers the playlist request from the mount's source; mountConfig is the mount's (null when it has none).
void answerHLSPlaylist(Exchange& exchange, RouteServices& services, const std::string& mountName,
                       const std::shared_ptr<HTTPSourceSession>& source,
                       const std::shared_ptr<MountConfig>& mountConfig) {
    const std::string host = services.config().hostname;
    const uint16_t port = exchange.endpoints().localPort();
    const ConnectionFacts facts = exchange.connectionFacts();
    const bool secure = facts.secure;
    // Parsing is idempotent (each field keeps its last value); an earlier route may have done it already.
    if (exchange.currentRequest().queryParams.empty()) {
        parseQueryString(exchange.currentRequest());
    }
    const Request& request = exchange.currentRequest();

    // Without a segmenter, or before its first segment (a folder it cannot write to keeps it so), there
    // is nothing to play: no playlist is given, so players do not wait on one that stays empty. A
    // relayed mount's playlists come from its origin.
    const bool relayed = mountConfig && mountConfig->hlsRelay;
    // Read once for the whole request: each read takes the source's lock and the segmenter's count.
    std::shared_ptr<SourceSegmenter> segmenter;
    if (!relayed) {
        segmenter = source->getSegmenter();
        if (!segmenter || segmenter->isStopped()) {
            exchange.reply(Reply::bare(404, "HLS is not enabled on this stream"));
            return;
        }
        if (segmenter->getSegmentCount() == 0) {
            exchange.reply(Reply::notFound());
            return;
        }
    }
    const auto lsid = request.queryParams.find("lsid");
    if (lsid == request.queryParams.end()) {
        exchange.currentRequest().listenerId = services.nextListenerId();
        std::string text;
        source->getHLSMasterPlaylist(text, host, port, secure, request.listenerId, request.queryString);
        exchange.reply(Reply::ok(std::move(text), CONTENT_TYPE_MPEGURL).cachedFor(6).sentAtOnce());
        return;
    }
    uint64_t id = 0;
    if (!parseListenerId(lsid->second, id)) {
        exchange.reply(Reply::badRequest());
        return;
    }
    // A player whose listening time has run out does not come back under a new session.
    if (HLSListenerSession::isExpiredListenerId(id)) {
        exchange.reply(Reply::bare(403, "Forbidden"));
        return;
    }
    const auto found = services.listeners().findListener(id);
    if (found) {
        const auto hls = std::dynamic_pointer_cast<HLSListenerSession>(found);
        if (!hls) {
            exchange.reply(Reply::badRequest());
            return;
        }
        if (!hls->extendLifetime(tavl::timings().hlsSessionExpiry)) {
            exchange.reply(Reply::bare(403, "Forbidden"));
            return;
        }
        if (!hls->isForMount(mountName)) {
            exchange.reply(Reply::badRequest());
            return;
        }
        if (relayed && handleHLSPlaylistResponseFromCache(exchange, services, mountName)) {
            return;
        }
        if (relayed) {
            segmenter = source->getSegmenter();
        }
        if (!segmenter || segmenter->isStopped()) {
            exchange.reply(Reply::notFound());
            return;
        }
        int refresh = 6;
        std::string text;
        hls->getHLSPlaylist(text, refresh, host, port, secure, *source, segmenter);
        exchange.reply(Reply::ok(std::move(text), CONTENT_TYPE_MPEGURL).cachedFor(refresh).sentAtOnce());
        return;
    }
    auto self = exchange.share();
    // The services belong to the connection, which self keeps alive.
    RouteServices* servicesOfConnection = &services;
    createHLSListenerSession(exchange, services, id, source, facts.peerAddress,
                             [self, servicesOfConnection, source, mountName, host, port, secure] {
        if (handleHLSPlaylistResponseFromCache(*self, *servicesOfConnection, mountName)) {
            return;
        }
        if (!source->isHLSActive()) {
            self->reply(Reply::bare(404, "HLS is not enabled on this stream"));
            return;
        }
        int refresh = 6;
        std::string text;
        source->getHLSPlaylist(text, refresh, host, port, secure, false, 0);
        self->reply(Reply::ok(std::move(text), CONTENT_TYPE_MPEGURL).cachedFor(refresh));
    });
}

// False, with nothing sent, when the mount has no live source.
bool prepareHLSListenerSession(Exchange& exchange, RouteServices& services, const std::string& mountName) {
    const auto source = services.sources().findSource(mountName);
    if (!source) {
        return false;
    }
    answerHLSPlaylist(exchange, services, mountName, source, services.config().findMountConfig(mountName));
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
                    self->reply(Reply::serviceUnavailable());
                }
            });
        },
        [self, answered] {
            boost::asio::post(self->executor(), [self, answered] {
                if (!self->isClosed() && !answered->exchange(true)) {
                    self->reply(Reply::serviceUnavailable());
                }
            });
        });
    // Of two requests that start the mount's relay at once, one registers it; the other goes on with
    // what the mount holds then.
    if (!started && !prepareHLSListenerSession(exchange, services, mountName)) {
        exchange.reply(Reply::serviceUnavailable());
    }
}

} // namespace

void handleHLSPlaylist(Exchange& exchange, RouteServices& services) {
    const Request& request = exchange.currentRequest();
    const HLSDestination destination =
        resolveHLSMount(ServiceMountLookup(services), request.path, request.fallbackDepth);
    if (destination.path != request.path || destination.depth != request.fallbackDepth) {
        exchange.currentRequest().path = destination.path;
        exchange.currentRequest().fallbackDepth = destination.depth;
    }
    switch (destination.outcome) {
    case HLSOutcome::NotFound:
        exchange.reply(Reply::notFound());
        return;
    case HLSOutcome::BadRequest:
        exchange.reply(Reply::badRequest());
        return;
    case HLSOutcome::TooDeep:
        sendFallbackLimitReached(exchange, destination.path);
        return;
    case HLSOutcome::Live:
        answerHLSPlaylist(exchange, services, destination.mount, destination.source, destination.mountConfig);
        return;
    case HLSOutcome::OnDemandRelay:
        startOnDemandHLSRelay(exchange, services, destination.mount, destination.mountConfig->relayUrl);
        return;
    }
}
