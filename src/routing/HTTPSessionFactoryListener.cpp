// Listener admission: limits, the live source, fallback mounts, the start position, ICY metadata, the
// listener id, the listener_add hand-off, and the listener session that takes over the connection.

#include <boost/algorithm/string/predicate.hpp>
#include <boost/asio/post.hpp>

#include "ConfigValues.h"
#include "MountConfig.h"
#include "ServerConfig.h"
#include "http/HTTPStreamingServer.h"
#include "http/ListenerRegistry.h"
#include "http/SourceSessionMap.h"
#include "StreamingException.h"
#include "listener/HTTPListenerSession.h"
#include "logger.h"
#include "relay/HTTPRelaySession.h"
#include "routing/HTTPSessionFactory.h"
#include "stream/AudioFileSourceSession2.h"
#include "stream/HTTPSourceSession.h"
#include "stream/MountSources.h"
#include "stream/SourceMetadata.h"

namespace {

// Compared with ">" before the depth is raised, so depths 0 to 9 pass and depth 10 is refused:
// counting from 0, ten hops are followed and the eleventh gets a 503.
constexpr uint16_t fallbackHopLimit = 9;

// Maps the "latency" query value to a start position. The match is exact, so a missing, unknown or
// differently cased value such as "Low" gives Normal.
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

// Request headers through which a player could grant itself what only the settings or the webhook's
// answer may give: time limits, redirects, refusal texts and adverts.
bool isAnswerOnlyHeader(const std::string& name) {
    return boost::algorithm::starts_with(name, "icecast-auth-") || boost::algorithm::starts_with(name, "icecast-resp-") ||
           name == "preroll" || name == "postroll";
}

} // namespace

// Returns true once the request is taken, even if it was refused or will be answered later, and
// false when other routes may still try it. Fallbacks re-enter here with request.path changed, so
// mount and source are looked up again.
bool HTTPSessionFactory::handleListenerRequest() {
    auto self = shared_from_this();
    parseQueryString();
    // A path that names no configured mount is left to the other routes (a file of the web root, say).
    const std::shared_ptr<MountConfig> mountConfig = getConfig()->findMountConfig(request.path);
    if (!mountConfig) {
        return false;
    }
    const auto source = server->sourceSessions->findSource(request.path);
    if (source) {
        // The limits are tested before the listener joins a connecting relay's waiting list, so a
        // full mount refuses at once.
        if (checkListenerLimits(request.path, mountConfig)) {
            return true;
        }
        if (!source->isAvailable() && waitForConnectingRelay(source)) {
            return true;
        }
        // Checked again: a relay may have delivered its first audio while it was asked.
        if (source->isAvailable()) {
            startListenerSession(source, static_cast<unsigned long>(getIcyMetadataRequest()), request.method == "HEAD");
            return true;
        }
        // The mount has a source without audio, and no relay took the listener in. A file is tried
        // next, then the fallback mount.
        if (tryFileSource()) {
            return true;
        }
        return tryFallbackMount(request.path, false);
    }
    // Without any source, the relay comes before the file and the fallback. True is returned at
    // once, as the relay's callbacks answer later.
    if (mountConfig->relayEnabled && !mountConfig->relayUrl.empty() && mountConfig->name != "/*") {
        startOnDemandRelay(mountConfig->relayUrl);
        return true;
    }
    if (tryFileSource()) {
        return true;
    }
    return tryFallbackMount(request.path, false);
}

// Registers a new relay for the mount and starts it. Its ready callback starts the listener; its
// failure callback tries the fallback mount and then a 503.
void HTTPSessionFactory::startOnDemandRelay(const std::string& relayUrl) {
    auto self = shared_from_this();
    const bool headOnly = request.method == "HEAD";
    const auto icyMetadata = static_cast<unsigned long>(getIcyMetadataRequest());
    const std::string mount = request.path;
    auto relay = std::make_shared<HTTPRelaySession>(
        server->ioContext, server, relayUrl, mount, request.requestLine,
        [self, icyMetadata, headOnly] { self->startListenerSession(nullptr, icyMetadata, headOnly); },
        [self] { self->retryFallbackOrUnavailable(); });
    // Of two listeners that start the mount's relay at once, one registers it; the other goes on with
    // what the mount holds then.
    if (!server->sourceSessions->setSourceIfAbsent(mount, relay)) {
        // Runs the whole decision again, since the mount now has a source: the listener can join
        // it directly or wait if it is a relay still connecting.
        handleListenerRequest();
        return;
    }
    // Follows a successful registration and precedes start(), the same order as in
    // startOnDemandHLSRelay.
    MountSources(*server).reclaimFallbackListeners(mount, relay);
    relay->start();
}

// Returns false for a source that is not a relay, or when the relay does not take the listener.
// The caller must then test isAvailable() again, since the relay may have become ready meanwhile.
bool HTTPSessionFactory::waitForConnectingRelay(const std::shared_ptr<HTTPSourceSession>& source) {
    const auto relay = std::dynamic_pointer_cast<HTTPRelaySession>(source);
    if (!relay) {
        return false;
    }
    auto self = shared_from_this();
    const bool headOnly = request.method == "HEAD";
    const auto icyMetadata = static_cast<unsigned long>(getIcyMetadataRequest());
    // The relay decides on its own strand; the answer is carried over to this connection's.
    return relay->addWaitingListener(
        [self, icyMetadata, headOnly] {
            boost::asio::post(*self->strand,
                              [self, icyMetadata, headOnly] { self->startListenerSession(nullptr, icyMetadata, headOnly); });
        },
        [self] { boost::asio::post(*self->strand, [self] { self->retryFallbackOrUnavailable(); }); });
}

// Sends the refusal itself and returns true, so the caller must stop on true. Limits of 0 or less
// are off. With a limit of 50, a count of 49 admits one more and a count of 50 refuses.
bool HTTPSessionFactory::checkListenerLimits(const std::string& mountName, const std::shared_ptr<MountConfig>& mountConfig) {
    const std::size_t count = server->listenerRegistry->getListenerCount(mountName);
    const int32_t mountLimit = mountConfig->maxListeners;
    const int32_t clientLimit = getConfig()->maxClients;
    if ((mountLimit > 0 && count >= static_cast<std::size_t>(mountLimit)) ||
        (clientLimit > 0 && count >= static_cast<std::size_t>(clientLimit))) {
        sendMaxListenersReached();
        return true;
    }
    return false;
}

// Returns the number in the icy-metadata header, or 0 if it is missing or malformed. It reads
// request.queryParams, so parseQueryString must have run first.
long HTTPSessionFactory::getIcyMetadataRequest() {
    long value = 0;
    if (const auto it = requestHeaders.find("icy-metadata"); it != requestHeaders.end()) {
        if (const auto number = tavl::config::strictInt(it->second)) {
            value = *number;
        } else {
            LOG(spdlog::level::err, "Invalid icy-metadata");
        }
    }
    // The query parameter wins over the header whatever its value: "no-icy-metadata=0" switches
    // metadata off too.
    if (request.queryParams.count("no-icy-metadata") != 0) {
        return 0;
    }
    // Players whose user agent contains " GSA/", with the leading space, get no metadata even if
    // they ask for it.
    if (const auto it = requestHeaders.find("user-agent");
        it != requestHeaders.end() && it->second.find(" GSA/") != std::string::npos) {
        return 0;
    }
    return value;
}

// Offers the mount to a file source. On true the callbacks finish the request: the listener starts
// on whatever source the mount then holds, or a 503 is sent.
bool HTTPSessionFactory::tryFileSource() {
    const bool headOnly = request.method == "HEAD";
    const auto icyMetadata = static_cast<unsigned long>(getIcyMetadataRequest());
    auto self = shared_from_this();
    return AudioFileSourceSession2::startForMount(
        request.path, server,
        [self, icyMetadata, headOnly] { self->startListenerSession(nullptr, icyMetadata, headOnly); },
        [self] { self->sendServiceUnavailable(); });
}

// Redirects the request within the server by rewriting request.path and running the matching route
// again. False at the first test leaves the path untouched and nothing sent, so the caller can go
// on.
bool HTTPSessionFactory::tryFallbackMount(const std::string& mountName, bool hls) {
    const auto mountConfig = getConfig()->findMountConfig(mountName);
    if (!mountConfig || !mountConfig->fallbackEnabled || mountConfig->fallbackMount.empty()) {
        return false;
    }
    // Changed before the hop check, so the warning below names the fallback mount, not the one
    // that was asked for.
    request.path = mountConfig->fallbackMount;
    if (request.fallbackDepth > fallbackHopLimit) {
        LOG(spdlog::level::warn,
            "{}: Maximum fallback recursion limit reached. This can be caused two mounts that fallback to each other, "
            "causing an infinite loop.",
            escapeLogText(request.path));
        sendServiceUnavailable();
        return true;
    }
    ++request.fallbackDepth;
    if (hls) {
        // handleHLSPlaylist takes its mount from a playlist path, so a fallback of "/backup" has
        // to become "/backup/hls.m3u8".
        request.path += "/hls.m3u8";
        handleHLSPlaylist();
        return true;
    }
    return handleListenerRequest();
}

// Used when a relay fails. If the fallback route does not take the request, the 503 ensures that
// the player still gets an answer.
void HTTPSessionFactory::retryFallbackOrUnavailable() {
    if (closed) {
        return;
    }
    if (!tryFallbackMount(request.path, false)) {
        sendServiceUnavailable();
    }
}

// Makes the last checks before authentication. A null source means "whatever the mount holds now"
// and is used by callbacks that fire after a relay or file source is ready.
void HTTPSessionFactory::startListenerSession(std::shared_ptr<HTTPSourceSession> source, unsigned long icyMetadata,
                                              bool headOnly) {
    auto self = shared_from_this();
    if (!source) {
        // The source can be gone again by the time the callback runs, which gives a 404.
        source = server->sourceSessions->findSource(request.path);
        if (!source) {
            sendNotFound();
            return;
        }
    }
    const auto mountConfig = getConfig()->findMountConfig(request.path);
    if (!mountConfig) {
        sendNotFound();
        return;
    }
    // This looks at a "range" query parameter, not at the Range header.
    if (request.queryParams.count("range") != 0) {
        sendStringResponse(416, "Range Not Satisfiable", std::string(), CONTENT_TYPE_NONE, 0, {});
        return;
    }
    request.listenerId = ListenerIdGenerator::instance().next();
    // Strips these headers before the webhook or the listener session comes into play, so what a
    // player sent under these names is not taken for the server's own decision.
    for (auto it = requestHeaders.begin(); it != requestHeaders.end();) {
        it = isAnswerOnlyHeader(it->first) ? requestHeaders.erase(it) : std::next(it);
    }
    // A referer in the query replaces the one in the header.
    if (const auto referer = request.queryParams.find("referer"); referer != request.queryParams.end()) {
        requestHeaders["referer"] = referer->second;
    }
    const StartMode startMode = startModeFor(request.queryParams);
    // An authentication this server cannot check closes the mount (HEAD included) rather than leaving it
    // open; the webhook is not asked for HEAD.
    if (mountConfig->unhonouredAuthType.empty() && (headOnly || mountConfig->listenerAddUrl.empty())) {
        createListenerSession(source, icyMetadata, headOnly, startMode);
        return;
    }
    decideThen(*this, AuthQuestion::listener(request.path, "http"), [self, source, icyMetadata, headOnly, startMode] {
        self->createListenerSession(source, icyMetadata, headOnly, startMode);
    });
}

// Hands the connection over to a new listener session; it may run long after the request, once a
// decision has come in.
void HTTPSessionFactory::createListenerSession(const std::shared_ptr<HTTPSourceSession>& source,
                                               unsigned long icyMetadata, bool headOnly, StartMode startMode) {
    if (closed) {
        return;
    }
    // The request timer belongs to this object and must not act on a connection that is about to
    // change owner.
    requestTimer.cancel();
    // socket and request are moved from here, so nothing after this line may use them. The strand
    // is passed on, which keeps the connection's handlers serialized as before.
    auto listener = std::make_shared<HTTPListenerSession>(std::move(socket), server->ioContext, server->strand, server,
                                                          source, icyMetadata, headOnly, std::move(request),
                                                          std::string(clientAddress), startMode);
    // The connection belongs to the listener now.
    closed = true;
    // Registered before start(), so the listener is already in the registry when it begins to run.
    server->listenerRegistry->addListener(listener);
    listener->start();
}
