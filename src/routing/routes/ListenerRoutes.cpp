// Listener admission: limits, the live source, fallback mounts, the start position, ICY metadata, the
// listener id, the listener_add hand-off, and the listener session that takes over the connection.

#include "routing/routes/ListenerRoutes.h"

#include "ConfigValues.h"
#include "MountConfig.h"
#include "ServerConfig.h"
#include "http/ContentTypes.h"
#include "http/ListenerRegistry.h"
#include "http/SourceSessionMap.h"
#include "logger.h"
#include "relay/HTTPRelaySession.h"
#include "routing/Exchange.h"
#include "routing/RequestClassifier.h"
#include "routing/RouteServices.h"
#include "routing/routes/FallbackResolver.h"
#include "stream/HTTPSourceSession.h"
#include "stream/StreamAudioBuffer.h"

#include <boost/algorithm/string/predicate.hpp>
#include <boost/asio/post.hpp>

// Keeps a reference and copies nothing, so the services must outlive the lookup. The routes here
// build a temporary one for each walk, and each answer it gives reflects the server at that
// moment.
ServiceMountLookup::ServiceMountLookup(RouteServices& servicesIn) : services(servicesIn) {}

std::shared_ptr<MountConfig> ServiceMountLookup::mountConfig(const std::string& mount) const {
    return services.config().findMountConfig(mount);
}

// Takes a snapshot of the mount's source. The availability can change as soon as it has been read,
// which is why admitListener asks the source again in the case where it matters.
std::optional<SourceView> ServiceMountLookup::source(const std::string& mount) const {
    auto session = services.sources().findSource(mount);
    if (!session) {
        return std::nullopt;
    }
    // Both flags are read before the session is moved into the view. Inside the braces they would
    // be evaluated after the move, on an emptied pointer.
    const bool available = session->isAvailable();
    const bool relay = std::dynamic_pointer_cast<HTTPRelaySession>(session) != nullptr;
    return SourceView{std::move(session), available, relay};
}

std::size_t ServiceMountLookup::listenerCount(const std::string& mount) const {
    return services.listeners().getListenerCount(mount);
}

int32_t ServiceMountLookup::maxClients() const {
    return services.config().maxClients;
}

namespace {

// Turns the latency query parameter into a start position: "low" gives Low, "high" and "faststart"
// both give Oldest. A missing parameter, or a value that matches none of these exactly, gives
// Normal and is no error.
StartMode startModeFor(const std::map<std::string, std::string>& query) {
    const auto it = query.find("latency");
    if (it == query.end()) {
        return StartMode::Normal;
    }
    if (it->second == "high" || it->second == "faststart") {
        return StartMode::Oldest;
    }
    if (it->second == "low") {
        return StartMode::Low;
    }
    return StartMode::Normal;
}

// Last step of admission, with or without an authentication before it. The player may have gone
// while a relay was connecting or the webhook was deciding, so the exchange is checked before its
// connection is taken.
void createListenerSession(Exchange& exchange, RouteServices& services,
                           const std::shared_ptr<HTTPSourceSession>& source, unsigned long icyMetadata,
                           bool headOnly, StartMode startMode) {
    if (exchange.isClosed()) {
        return;
    }
    // The connection belongs to the listener now.
    services.startListener(exchange.takeConnection(), source, icyMetadata, headOnly, startMode);
}

// Every admission that ends in a stream comes through here. The source is null when a relay or
// file has only just started; it is then looked up under the request's path, which admitListener
// has already set to the mount the fallback walk arrived at. If that source has gone again by now,
// the player gets a 404.
void startListenerSession(Exchange& exchange, RouteServices& services,
                          std::shared_ptr<HTTPSourceSession> source, unsigned long icyMetadata,
                          bool headOnly) {
    const std::string path = exchange.currentRequest().path;
    if (!source) {
        source = services.sources().findSource(path);
        if (!source) {
            exchange.reply(Reply::notFound());
            return;
        }
    }
    // Looked up again because this can run long after the walk, once a relay or file has started,
    // and the mount may have left the configuration by then.
    const auto mountConfig = services.config().findMountConfig(path);
    if (!mountConfig) {
        exchange.reply(Reply::notFound());
        return;
    }
    const Request& request = exchange.currentRequest();
    // The presence of the query parameter is enough, whatever its value. The refusal comes before
    // a listener id is drawn, so refused requests use up none.
    if (request.queryParams.count("range") != 0) {
        exchange.reply(Reply::bare(416, "Range Not Satisfiable"));
        return;
    }
    // Set before the authentication below, so the id is already on the request while the listener
    // question is being decided.
    exchange.currentRequest().listenerId = services.nextListenerId();
    // Has to come before the authentication: a header of this family found on the request
    // afterwards then cannot have come from the player.
    exchange.currentRequest().headers.eraseIf([](const auto& header) { return isAnswerOnlyHeader(header.first); });
    // A referer in the query replaces the header of that name.
    if (const auto referer = request.queryParams.find("referer"); referer != request.queryParams.end()) {
        exchange.currentRequest().headers["referer"] = referer->second;
    }
    const StartMode startMode = startModeFor(request.queryParams);
    // An authentication this server cannot check closes the mount (HEAD included) rather than leaving it
    // open; the webhook is not asked for HEAD.
    if (mountConfig->unhonouredAuthType.empty() && (headOnly || mountConfig->listenerAddUrl.empty())) {
        createListenerSession(exchange, services, source, icyMetadata, headOnly, startMode);
        return;
    }
    // Reached by a GET on a mount with a listenerAddUrl, and by GET and HEAD alike on a mount with
    // an unhonouredAuthType. What the session needs is captured by value, since this call has
    // returned if the decision comes later.
    auto self = exchange.share();
    auto* routeServices = &services;
    decideThen(exchange, AuthQuestion::listener(path, "http"),
               [self, routeServices, source, icyMetadata, headOnly, startMode] {
                   createListenerSession(*self, *routeServices, source, icyMetadata, headOnly, startMode);
               });
}

unsigned long icyMetadataOf(Exchange& exchange) {
    return static_cast<unsigned long>(getIcyMetadataRequest(exchange.currentRequest()));
}

bool isHead(Exchange& exchange) {
    return exchange.currentRequest().method == "HEAD";
}

// Declared ahead because the functions below and admitListener call each other: a relay that fails
// or was already registered leads back into admission.
RouteResult admitListener(Exchange& exchange, RouteServices& services,
                          const ListenerDestination& destination);

// After the relay of mount gave up: the next hop of its chain, else 503.
void retryFallbackOrUnavailable(Exchange& exchange, RouteServices& services, const std::string& mount,
                                uint16_t depth) {
    if (exchange.isClosed()) {
        return;
    }
    // The walk resumes at the fallback step of the same mount and depth. Starting over from the
    // first step could choose the relay that has just given up once more.
    const auto next =
        resolveListenerMount(ServiceMountLookup(services), mount, depth, ListenerStep::Fallback);
    // Declined normally hands the request to the next route, but this runs in a callback, after
    // the route had already reported Taken. No other route will answer, so the refusal has to be
    // sent here.
    if (admitListener(exchange, services, next) == RouteResult::Declined) {
        exchange.reply(Reply::serviceUnavailable());
    }
}

// Lets the listener wait with the first one when the source is an on-demand relay still making its first
// connection; false when it no longer takes waiting listeners.
bool waitForConnectingRelay(Exchange& exchange, RouteServices& services,
                            const ListenerDestination& destination) {
    const auto relay = std::dynamic_pointer_cast<HTTPRelaySession>(destination.source);
    if (!relay) {
        return false;
    }
    auto self = exchange.share();
    auto* routeServices = &services;
    const bool headOnly = isHead(exchange);
    const auto icyMetadata = icyMetadataOf(exchange);
    // Copied because destination is a reference that may be gone when the relay calls back.
    const std::string mount = destination.mount;
    const uint16_t depth = destination.depth;
    // The relay decides on its own strand; the answer is carried over to this connection's.
    return relay->addWaitingListener(
        [self, routeServices, icyMetadata, headOnly] {
            boost::asio::post(self->executor(), [self, routeServices, icyMetadata, headOnly] {
                // The null source makes startListenerSession look up what the mount holds at that
                // time.
                startListenerSession(*self, *routeServices, nullptr, icyMetadata, headOnly);
            });
        },
        [self, routeServices, mount, depth] {
            boost::asio::post(self->executor(), [self, routeServices, mount, depth] {
                retryFallbackOrUnavailable(*self, *routeServices, mount, depth);
            });
        });
}

// False means that no file source was started, and admitListener then goes on to the fallback
// step. Once one has been accepted, a later failure is answered with 503 directly and the fallback
// chain is not tried.
bool tryFileSource(Exchange& exchange, RouteServices& services, const std::string& mount) {
    const bool headOnly = isHead(exchange);
    const auto icyMetadata = icyMetadataOf(exchange);
    auto self = exchange.share();
    auto* routeServices = &services;
    return services.startFileSource(
        mount,
        [self, routeServices, icyMetadata, headOnly] {
            startListenerSession(*self, *routeServices, nullptr, icyMetadata, headOnly);
        },
        [self] { self->reply(Reply::serviceUnavailable()); });
}

// Starts the relay of a relay mount without a live source; the listener waits for its first audio.
RouteResult startOnDemandRelay(Exchange& exchange, RouteServices& services,
                               const ListenerDestination& destination) {
    auto self = exchange.share();
    auto* routeServices = &services;
    const bool headOnly = isHead(exchange);
    const auto icyMetadata = icyMetadataOf(exchange);
    const std::string mount = destination.mount;
    const uint16_t depth = destination.depth;
    // Both callbacks work from copies. On success the listener starts on whatever source the mount
    // has then; on failure the chain is resumed from the mount and depth noted here.
    const bool started = services.startRelay(
        destination.mountConfig->relayUrl, mount, exchange.currentRequest().requestLine,
        [self, routeServices, icyMetadata, headOnly] {
            startListenerSession(*self, *routeServices, nullptr, icyMetadata, headOnly);
        },
        [self, routeServices, mount, depth] {
            retryFallbackOrUnavailable(*self, *routeServices, mount, depth);
        });
    // Of two listeners that start the mount's relay at once, one registers it; the other goes on with
    // what the mount holds then.
    if (!started) {
        // The walk runs again from its first step, so that it sees the source the other listener
        // registered. The result may then be to wait for that relay or to start on its stream.
        return admitListener(exchange, services,
                             resolveListenerMount(ServiceMountLookup(services), mount, depth));
    }
    return RouteResult::Taken;
}

// Acts on one result of the fallback walk. Taken means the request has been answered or a callback
// will do so; Declined means nothing has been sent. When an attempt comes to nothing, the walk is
// asked again from a later step: a waiting relay leads to the file source, the file source to the
// fallback. That order keeps one mount from being tried the same way again and again.
RouteResult admitListener(Exchange& exchange, RouteServices& services,
                          const ListenerDestination& destination) {
    // The request is rewritten before any case runs. If "/a" falls back to "/b", the path is "/b"
    // from here on, and a later lookup by path finds the mount that is really played. The depth
    // moves along with it, so the hops already made stay counted.
    if (destination.mount != exchange.currentRequest().path ||
        destination.depth != exchange.currentRequest().fallbackDepth) {
        exchange.currentRequest().path = destination.mount;
        exchange.currentRequest().fallbackDepth = destination.depth;
    }
    switch (destination.outcome) {
    case ListenerOutcome::Unconfigured:
    case ListenerOutcome::NoFallback:
        // No answer goes out here, because the next route may still serve the path.
        return RouteResult::Declined;
    case ListenerOutcome::TooDeep:
        sendFallbackLimitReached(exchange, destination.mount);
        return RouteResult::Taken;
    case ListenerOutcome::Full:
        sendMaxListenersReached(exchange);
        return RouteResult::Taken;
    case ListenerOutcome::WaitForRelay:
        if (waitForConnectingRelay(exchange, services, destination)) {
            return RouteResult::Taken;
        }
        // Checked again: a relay may have delivered its first audio while it was asked.
        if (destination.source->isAvailable()) {
            startListenerSession(exchange, services, destination.source, icyMetadataOf(exchange),
                                 isHead(exchange));
            return RouteResult::Taken;
        }
        // The relay takes no more waiting listeners and has no audio either, so the walk goes on
        // with the mount's file source.
        return admitListener(exchange, services,
                             resolveListenerMount(ServiceMountLookup(services), destination.mount,
                                                  destination.depth, ListenerStep::FileSource));
    case ListenerOutcome::Live:
        startListenerSession(exchange, services, destination.source, icyMetadataOf(exchange),
                             isHead(exchange));
        return RouteResult::Taken;
    case ListenerOutcome::FileSource:
        if (tryFileSource(exchange, services, destination.mount)) {
            return RouteResult::Taken;
        }
        return admitListener(exchange, services,
                             resolveListenerMount(ServiceMountLookup(services), destination.mount,
                                                  destination.depth, ListenerStep::Fallback));
    case ListenerOutcome::OnDemandRelay:
        return startOnDemandRelay(exchange, services, destination);
    }
    // Reached only by an outcome that none of the cases names.
    return RouteResult::Declined;
}

} // namespace

// The comparison is case-sensitive, so header names must arrive in lower case. Whatever starts
// with one of the two prefixes matches, while preroll and postroll must match as whole names.
bool isAnswerOnlyHeader(const std::string& name) {
    return boost::algorithm::starts_with(name, "icecast-auth-") ||
           boost::algorithm::starts_with(name, "icecast-resp-") || name == "preroll" || name == "postroll";
}

// Yields 0, meaning no metadata, for a missing header and for one that strictInt does not accept.
// The header is read before the two exceptions below, so a malformed value is logged even when the
// query turns metadata off anyway.
long getIcyMetadataRequest(const Request& request) {
    long value = 0;
    if (const auto it = request.headers.find("icy-metadata"); it != request.headers.end()) {
        if (const auto number = tavl::config::strictInt(it->second)) {
            value = *number;
        } else {
            LOG(spdlog::level::err, "Invalid icy-metadata");
        }
    }
    if (request.queryParams.count("no-icy-metadata") != 0) {
        return 0;
    }
    // The leading space is part of the match, so the token counts within the user agent but not at
    // its very beginning.
    if (const auto it = request.headers.find("user-agent");
        it != request.headers.end() && it->second.find(" GSA/") != std::string::npos) {
        return 0;
    }
    return value;
}

void sendFallbackLimitReached(Exchange& exchange, const std::string& hop) {
    LOG(spdlog::level::warn,
        "{}: Maximum fallback recursion limit reached. This can be caused two mounts that fallback to each "
        "other, causing an infinite loop.",
        escapeLogText(hop));
    exchange.reply(Reply::serviceUnavailable());
}

void sendMaxListenersReached(Exchange& exchange) {
    exchange.reply(Reply::errorPage(403, "Max listeners reached", "403_maxlisteners.html"));
}

RouteResult handleListenerRequest(Exchange& exchange, RouteServices& services) {
    // Must come first: the latency, range, referer and no-icy-metadata parameters are all read
    // from the parsed query later in the admission.
    parseQueryString(exchange.currentRequest());
    const Request& request = exchange.currentRequest();
    return admitListener(
        exchange, services,
        resolveListenerMount(ServiceMountLookup(services), request.path, request.fallbackDepth));
}
