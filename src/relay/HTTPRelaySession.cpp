// The relay source session: the upstream client, ICY demuxing into the ring, reconnection, give-up
// and the watchdog.

#include "relay/HTTPRelaySession.h"


#include <boost/algorithm/string/case_conv.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <uriparser/Uri.h>

#include "ConfigValues.h"
#include "MountConfig.h"
#include "ServerConfig.h"
#include "TextSanitize.h"
#include "client/HTTPClient.h"
#include "client/OneShotRequest.h"
#include "http/HTTPStreamingServer.h"
#include "http/ListenerRegistry.h"
#include "http/SourceSessionMap.h"
#include "listener/MetadataSubscriberLobby.h"
#include "logger.h"
#include "relay/CachingProxy.h"
#include "stream/MountSources.h"
#include "stream/StreamFormat.h"
#include "Timings.h"

namespace {

// Headers the client writes itself or that belong to one hop only: a configured value never doubles them.
bool isClientOwnedHeader(const std::string& name) {
    // Header names are case-insensitive in HTTP, so the comparison uses a lower-case copy: "Host"
    // and "HOST" are both held back.
    const std::string lower = boost::algorithm::to_lower_copy(name);
    return lower == "host" || lower == "connection" || lower == "keep-alive" || lower == "transfer-encoding" ||
           lower == "upgrade" || lower == "te" || lower == "trailer" || lower == "proxy-connection" ||
           lower == "icy-metadata";
}

// Built anew for each openURL() call of the relay, so a reconnect picks up the headers configured
// at that moment. The map compares names exactly: emplace() keeps the first of two identical
// names, while names that differ only in case both stay.
std::shared_ptr<std::map<std::string, std::string>> customRequestHeaders() {
    auto headers = std::make_shared<std::map<std::string, std::string>>();
    for (const auto& [name, value] : getConfig()->getCustomRequestHeaders()) {
        if (!isClientOwnedHeader(name)) {
            headers->emplace(name, value);
        }
    }
    return headers;
}

} // namespace

// The base class gets a made-up request and the loopback address, because no source client
// connects here: the relay is its own source. makeClient() uses ioContext and the base's server
// and ring, so client must be initialised after these. firstConnection reads the member
// connectedCallback, not the moved-from parameter, and is Pending only when somebody waits for the
// first audio.
HTTPRelaySession::HTTPRelaySession(boost::asio::io_context& ioContextIn, HTTPStreamingServer* serverIn,
                                   const std::string& relayURLIn, const std::string& mount,
                                   const std::string& requestLineIn, std::function<void()> connectedCallbackIn,
                                   std::function<void()> giveUpCallbackIn)
    : HTTPSourceSession(tls_socket_t(ioContextIn, serverIn->serverTLSContext, false), serverIn,
                        internalRequest(requestLineIn, mount), std::string("127.0.0.1")),
      ioContext(ioContextIn),
      client(makeClient()),
      relayURL(relayURLIn),
      watchdogTimer(ioContextIn),
      retryTimer(ioContextIn),
      connectedCallback(std::move(connectedCallbackIn)),
      giveUpCallback(std::move(giveUpCallbackIn)),
      firstConnection(connectedCallback ? FirstConnection::Pending : FirstConnection::None) {}

// Callbacks are cleared before the client stops, so that stopping it cannot call back into a
// session that is being destroyed.
HTTPRelaySession::~HTTPRelaySession() {
    watchdogTimer.cancel();
    retryTimer.cancel();
    if (client) {
        client->clearCallbacks();
        client->stop({});
        client.reset();
    }
}

// The silence timeout belongs to the client object, so it has to be set on each new one.
// Replacements come from here too, on a reconnect and on a URL change.
std::shared_ptr<HTTPClient> HTTPRelaySession::makeClient() {
    auto made = std::make_shared<HTTPClient>(ioContext, server->strand, server->clientTLSContext, getAudioBuffer());
    made->setBodySilenceTimeout(tavl::timings().relayUpstreamSilence);
    return made;
}

std::shared_ptr<HTTPRelaySession> HTTPRelaySession::relaySelf() {
    return std::static_pointer_cast<HTTPRelaySession>(shared_from_this());
}

// Runs connect() at once when the caller is already on the strand and queues it otherwise. The
// captured pointer keeps the session alive until then, which is why the object must already be
// owned by a shared_ptr.
void HTTPRelaySession::start() {
    auto me = relaySelf();
    boost::asio::dispatch(*strand, [me] { me->connect(); });
}

bool HTTPRelaySession::close() { return stop(false); }

bool HTTPRelaySession::isAvailable() {
    // A relay registered by another listener a moment ago has not started connecting yet: it is not
    // available either, so that a listener arriving then waits for its first connection.
    const SourceState current = state.load();
    return current != SourceState::Initialized && current != SourceState::Connecting &&
           current != SourceState::Retrying && current != SourceState::Stopped;
}

// Stopped alone does not mean the end: onDisconnected() also sets it for the pause between a drop
// and the next try. Only the closed flag tells a finished relay from one that will come back.
bool HTTPRelaySession::awaitsReconnect() const {
    const SourceState current = state.load();
    return !closed.load() &&
           (current == SourceState::Stopped || current == SourceState::Retrying || current == SourceState::Connecting);
}

bool HTTPRelaySession::stop(bool keepListeners) {
    // Set before the base class stops and whatever it returns, so isAvailable() refuses new
    // listeners from here on. The clean-up below runs only for the call that really stopped the
    // session.
    state.store(SourceState::Stopped);
    const bool stopped = HTTPSourceSession::stop(keepListeners);
    if (stopped) {
        watchdogTimer.cancel();
        retryTimer.cancel();
        if (client) {
            client->clearCallbacks();
            client->stop({});
        }
        // Dropped without being run: after a stop no listener may be started on this relay. It
        // also releases whatever the callback had captured.
        connectedCallback = nullptr;
        // A listener still waiting for this relay's first audio is answered (fallback or 503), not left
        // hanging; the answer runs on the strand, whichever thread stopped the relay.
        if (auto callback = std::move(giveUpCallback)) {
            // A moved-from std::function has an unspecified state, so it is emptied explicitly. A
            // later runGiveUpCallback() then finds nothing to run a second time.
            giveUpCallback = nullptr;
            boost::asio::post(*strand, std::move(callback));
        }
        // Answers the listeners queued by addWaitingListener(). If the first connection was
        // settled earlier, the queue is empty and the recorded outcome stays as it is.
        releaseWaitingListeners(false);
    }
    return stopped;
}

// Ends the relay without scheduling a retry, unlike an ordinary drop.
void HTTPRelaySession::onBadOggHeaders() {
    LOG(spdlog::level::err, "Closing relay due to bad Ogg header sync.");
    closeForGood();
}

void HTTPRelaySession::armWatchdog() {
    // Setting a new expiry cancels a wait still pending on the timer. That handler gets an error
    // and returns, so calling this again postpones the tick.
    watchdogTimer.expires_after(tavl::timings().relayWatchdog);
    auto me = relaySelf();
    watchdogTimer.async_wait(boost::asio::bind_executor(
        *strand, [me](const boost::system::error_code& error) { me->onWatchdogTimer(error); }));
}

// Nothing of the previous exchange may leak into the next one: a half-read metadata block or
// partial Ogg header would put the demuxing of the new body out of step. Interval 0 means plain
// audio until onConnected() has read the real interval.
void HTTPRelaySession::resetStreamState() {
    demuxer.reset(0);
    oggHeadersPending = false;
    oggHeaderCollector.reset();
    // Swapping with an empty vector gives the memory back, where clear() would keep the capacity.
    std::vector<uint8_t>().swap(pendingOggBytes);
}

void HTTPRelaySession::connect() {
    if (closed) {
        return;
    }
    // Armed before the upstream is opened, so that an attempt which fails or leads nowhere still
    // gets a tick to retry or give up.
    armWatchdog();
    resetStreamState();
    LOG(spdlog::level::err, "{}: Relay connecting to {}", mountName, relayURL);
    state.store(SourceState::Connecting);
    openUpstream();
}

void HTTPRelaySession::openUpstream() {
    auto me = relaySelf();
    // Each callback holds a reference to the session, and the session owns the client.
    // clearCallbacks() breaks this ring of references, so every path that abandons a client has to
    // call it or the session stays alive.
    client->openURL(
        relayURL, bindEndpoint, customRequestHeaders(), [me] { me->onConnected(); },
        [me](const std::string& songText, std::shared_ptr<SourceMetadataMap> map, int bytesBack) {
            me->updateMetadata(songText, std::move(map), bytesBack);
        },
        [me](const boost::system::error_code& error, const std::string& text) { me->onDisconnected(error, text); },
        [me](const char* data, int length) { me->onData(data, length); });
}

void HTTPRelaySession::onConnected() {
    if (closed) {
        return;
    }
    LOG(spdlog::level::info, "{}: Relay connected to {}", mountName, relayURL);
    // The steady clock is for measuring durations, as it does not jump when the system time is
    // adjusted; the system clock gives the time of day.
    startTime = std::chrono::steady_clock::now();
    connectTime = std::chrono::system_clock::now();
    // The outage is over: the watchdog's count starts from zero and the next drop begins again
    // with the shortest retry delay.
    droppedFor = {};
    everConnected = true;
    dropped = false;
    retryDelay = tavl::timings().relayFirstRetry;
    // The upstream's response headers take the place of the made-up request's headers. From here
    // on they are read as if a source client had sent them, by the lookups below and by
    // parseSourceHeaders().
    updateRequestHeaders(
        [this](HeaderFields& headers) { headers = client->responseHeaders; });

    int metaint = 0;
    if (const auto it = requestHeaders.find("icy-metaint"); it != requestHeaders.end()) {
        // A value that is not a number closes the relay, since without the interval metadata
        // blocks could not be told from audio. With 16000, each 16000 bytes of audio are followed
        // by one metadata block; with -1 or 0 the demuxer gets 0.
        const auto value = tavl::config::strictInt(it->second);
        if (!value) {
            close();
            return;
        }
        // A negative or zero interval carries no metadata: the whole body is audio.
        metaint = std::max(*value, 0);
    }
    demuxer.reset(metaint);

    deferConnectedCallback = false;
    if (const auto it = requestHeaders.find("content-type"); it != requestHeaders.end()) {
        // An upstream's alias ("audio/aacp") is stored and shown under the format's own name.
        if (const auto format = formatOfContentType(it->second)) {
            if (it->second != contentTypeOf(*format)) {
                const std::string stored(contentTypeOf(*format));
                updateRequestHeaders(
                    [&stored](HeaderFields& headers) { headers["content-type"] = stored; });
            }
            // An Ogg listener cannot start before the stream's headers are there, so its callback
            // waits for writeAudio() to see them complete. Other formats run it further down in
            // this method.
            deferConnectedCallback = *format == StreamFormat::Ogg;
        }
    }
    // The capacity test keeps a ring that already has this size, so a reconnect to the same
    // upstream does not swap it again.
    if (const auto it = requestHeaders.find("server");
        it != requestHeaders.end() && it->second.find("Nimble") != std::string::npos &&
        getAudioBuffer()->capacity() != nimbleRingSize) {
        replaceAudioBuffer(std::make_shared<StreamAudioBuffer>(nimbleRingSize));
    }

    // Must follow the changes to the content type above, and the signature is taken only after the
    // headers are parsed.
    parseSourceHeaders();
    const std::string signature = getFormatSignature();
    // Retrying is set only by reconnectUpstream(), so a connection opened through connect() skips
    // this block. While the relay was away another source may have taken the mount; only after a
    // successful claim are the listeners fetched back from the fallback.
    if (state.load() == SourceState::Retrying) {
        if (!server->sourceSessions->claimSource(mountName, self())) {
            LOG(spdlog::level::warn, "{}: Mount taken by another source while the relay was away. Closing.", mountName);
            close();
            return;
        }
        MountSources(*server).reclaimFallbackListeners(mountName, self());
        // Listeners who started with the old format cannot go on with another one. This comes
        // after the reclaim, so those who have just returned from the fallback are dropped as
        // well. An empty signature means there is no earlier stream to compare with.
        if (signature != lastFormatSignature && !lastFormatSignature.empty()) {
            LOG(spdlog::level::info, "{}: Audio format changed, dropping listeners.", mountName);
            server->listenerRegistry->stopListeners(mountName);
        }
    }
    lastFormatSignature = signature;
    // Set only once the mount is claimed, since findActiveFallback() of other relays hands
    // listeners to any source in this state.
    state.store(SourceState::Active);
    MetadataSubscriberLobby::instance().adopt(self());

    if (connectedCallback && !deferConnectedCallback) {
        runConnectedCallback();
        // The callback starts a listener and may end with the relay closed; HLS must not be
        // started on a closed session.
        if (closed) {
            return;
        }
    }
    startHLS();
}

void HTTPRelaySession::writeAudio(const uint8_t* data, std::size_t length) {
    if (closed || length == 0) {
        return;
    }
    // Remembered before the call, because the change from pending to complete within this chunk is
    // the signal that the Ogg headers are all there. The closed flag is checked again afterwards,
    // as the session can end while the audio is processed.
    const bool headersWerePending = oggHeadersPending;
    processAudio(data, length);
    if (closed) {
        return;
    }
    if (headersWerePending && !oggHeadersPending && deferConnectedCallback && connectedCallback) {
        runConnectedCallback();
    }
}

void HTTPRelaySession::handleMetadataBlock(const std::string& text) {
    if (closed) {
        return;
    }
    // A block that yields no update is ignored and the current title stays. The map is cleaned in
    // place first, because the call below moves it away.
    if (auto update = parseIcyMetadataBlock(text, mountName, relayURL)) {
        cleanMetadataValues(*update->metadata);
        updateMetadata(cleanTitle(update->song), std::move(update->metadata), 0);
    }
}

void HTTPRelaySession::onData(const char* data, int length) {
    // The length is cast to an unsigned size further down, where -1 would turn into a huge count.
    if (closed || length <= 0) {
        return;
    }
    // The sinks run within this call, which the client's handler keeps alive.
    demuxer.feed(
        reinterpret_cast<const uint8_t*>(data), static_cast<std::size_t>(length),
        [this](const uint8_t* audio, std::size_t n) { writeAudio(audio, n); },
        [this](const std::string& text) { handleMetadataBlock(text); });
}

// ---- Drops, reconnects and giving up

void HTTPRelaySession::onDisconnected(const boost::system::error_code& error, const std::string& text) {
    // Listeners waiting for the first audio are answered at the first failure, even though the
    // relay itself may go on trying. After a successful start both callbacks are gone and this
    // does nothing.
    runGiveUpCallback();
    if (closed) {
        return;
    }
    // An ordinary drop the relay recovers from: a warning. The error's text is added only when it says
    // something the reason does not (the client passes a placeholder code for protocol faults).
    const std::string detail =
        error && error != boost::asio::error::fault ? " (" + error.message() + ")" : std::string();
    if (client && client->url != relayURL) {
        LOG(spdlog::level::warn, "{}: Relay disconnected from {} (redirected to {}): {}{}", mountName, relayURL,
            escapeLogText(client->url), escapeLogText(text), detail);
    } else {
        LOG(spdlog::level::warn, "{}: Relay disconnected from {}: {}{}", mountName, relayURL, escapeLogText(text),
            detail);
    }
    // Stopped without closed marks a relay between two tries. onRetryTimer() and the watchdog
    // start a new attempt only when the state is not Retrying, so a failed retry has to leave that
    // state here.
    state.store(SourceState::Stopped);
    // The playlist address was found through the exchange that has just ended, so the next HLS
    // request looks it up again.
    activeHLSRelayURL.clear();
    if (client) {
        client->clearCallbacks();
    }
    // An Ogg stream is not resumed after a drop: the relay ends here and never reaches the retry
    // below.
    if (isOggStream()) {
        LOG(spdlog::level::info, "{}: Giving up due to Ogg container", mountName);
        giveUp();
        return;
    }
    endStreamAtFrame();
    // Stays true through the quick retries. A retry's new client is not closing, so without this
    // flag the watchdog would skip ticks that fall within an attempt.
    dropped = true;

    if (hasFallbackMount()) {
        std::size_t listeners = 0;
        // If counting fails, listeners stays 0: nobody is moved or dropped and the retry is
        // scheduled all the same.
        try {
            listeners = server->listenerRegistry->getListenerCount(mountName);
        } catch (const std::exception&) {
            LOG(spdlog::level::err, "{}: Exception while checking listener count during fallback.", mountName);
        }
        if (listeners > 0) {
            const auto mountConfig = getConfig()->findMountConfig(mountName);
            if (!mountConfig) {
                LOG(spdlog::level::warn, "{}: Relay dropped and removed from config. Closing.", mountName);
                close();
                return;
            }
            const std::string fallbackMount = mountConfig->fallbackMount;
            // With no source on the fallback mount the listeners stay here and wait for the retry.
            // An active fallback takes them; one that is present but inactive makes the search go
            // further along the chain, and only when that finds nothing are they dropped.
            if (const auto fallback = server->sourceSessions->findSource(fallbackMount); !fallback) {
                LOG(spdlog::level::warn, "{}: Relay dropped but no fallback source is active. Keeping listeners for now.",
                    mountName);
            } else if (fallback->getState() == SourceState::Active) {
                LOG(spdlog::level::info, "{}: Relay dropped and fallback is active ({}). Moving listeners to fallback.",
                    mountName, fallbackMount);
                server->listenerRegistry->moveListeners(mountName, fallback);
            } else if (const auto active = findActiveFallback()) {
                server->listenerRegistry->moveListeners(mountName, active);
            } else {
                LOG(spdlog::level::info,
                    "{}: Relay dropped but all fallbacks are inactive ({}, status: {}). Dropping listeners.",
                    mountName, fallbackMount, sourceStateName(fallback->getState()));
                server->listenerRegistry->stopListeners(mountName);
            }
        }
    }
    server->listenerRegistry->stopRelayListeners(mountName);
    scheduleRetry();
}

void HTTPRelaySession::scheduleRetry() {
    // A relay that never streamed keeps to the watchdog's rhythm (an on-demand one gives up at its tick),
    // and so does one whose upstream has been away for long: its log and its upstream get a try every
    // 5 seconds rather than every second.
    if (!everConnected || closed || droppedFor >= tavl::timings().relayQuickRetryWindow) {
        return;
    }
    retryTimer.expires_after(retryDelay);
    // The timer was set with the old value; the doubled one is for the next drop. For instance, a
    // first delay of 1 second and a longest of 4 give waits of 1, 2, 4 and 4 seconds.
    retryDelay = std::min(retryDelay * 2, tavl::timings().relayLongestRetry);
    auto me = relaySelf();
    retryTimer.async_wait(boost::asio::bind_executor(
        *strand, [me](const boost::system::error_code& error) { me->onRetryTimer(error); }));
}

void HTTPRelaySession::onRetryTimer(const boost::system::error_code& error) {
    // An error means that the wait was cancelled, by a stop, a URL change or a newer wait.
    if (error || closed) {
        return;
    }
    // Starts an attempt only when the current client has finished and none is under way, since the
    // watchdog may have reconnected first.
    if (client && client->closing.load() && state.load() != SourceState::Retrying) {
        reconnectUpstream();
    }
}

void HTTPRelaySession::reconnectUpstream() {
    LOG(spdlog::level::warn, "{}: Relay reconnecting to {}", mountName, relayURL);
    // This state makes onConnected() claim the mount again and fetch the listeners back. Unlike
    // connect(), this method leaves the watchdog alone; its caller there re-arms it.
    state.store(SourceState::Retrying);
    resetStreamState();
    client->clearCallbacks();
    // A new client for each try, so that leftovers of the old exchange cannot disturb it.
    client = makeClient();
    openUpstream();
}

bool HTTPRelaySession::hasFallbackMount() {
    const auto mountConfig = getConfig()->findMountConfig(mountName);
    return mountConfig && !mountConfig->fallbackMount.empty();
}

// Follows the configured fallbacks from mount to mount and returns the first active source. With
// /a falling back to /b and /b to /c, it tries /b, then /c. The limit of five hops ends the walk
// when mounts point at each other in a circle.
std::shared_ptr<HTTPSourceSession> HTTPRelaySession::findActiveFallback() {
    const ServerConfig* config = getConfig();
    std::string current = mountName;
    for (int hopsLeft = 5; hopsLeft > 0; --hopsLeft) {
        const std::shared_ptr<MountConfig> mountConfig = config->findMountConfig(current);
        if (!mountConfig || mountConfig->fallbackMount.empty()) {
            return {};
        }
        if (auto source = server->sourceSessions->findSource(mountConfig->fallbackMount);
            source && source->getState() == SourceState::Active) {
            return source;
        }
        current = mountConfig->fallbackMount;
    }
    return {};
}

void HTTPRelaySession::onWatchdogTimer(const boost::system::error_code& error) {
    if (closed || error) {
        return;
    }
    // A handler already queued when the timer was set anew arrives without an error. Its tick is
    // not due yet, so it waits for the new expiry instead of counting one too early.
    if (std::chrono::steady_clock::now() < watchdogTimer.expiry()) {
        auto me = relaySelf();
        watchdogTimer.async_wait(boost::asio::bind_executor(
            *strand, [me](const boost::system::error_code& waitError) { me->onWatchdogTimer(waitError); }));
        return;
    }
    // A relay whose upstream dropped counts the ticks until it is back, also those during its quick retries.
    if (client && (client->closing.load() || dropped)) {
        // The outage is counted in whole ticks, not measured: with a tick of 5 seconds, the third
        // one makes it 15. onConnected() sets it back to zero.
        droppedFor += tavl::timings().relayWatchdog;
        const std::shared_ptr<MountConfig> mountConfig = getConfig()->findMountConfig(mountName);
        if (!mountConfig) {
            LOG(spdlog::level::info, "{}: Relay stream dropped and removed from config. Stopping.", mountName);
            giveUp();
            return;
        }
        // Only an on-demand relay gives up for lack of success, after the time limit or at its
        // first tick if it never connected. Any other relay keeps trying for as long as its mount
        // is configured.
        if (mountConfig->relayOnDemand) {
            if (droppedFor > tavl::timings().relayOnDemandGiveUp) {
                LOG(spdlog::level::info, "{}: Relay stream dropped for more than {} seconds. Giving up on {}", mountName,
                    std::chrono::duration<double>(tavl::timings().relayOnDemandGiveUp).count(), relayURL);
                giveUp();
                return;
            }
            if (!everConnected) {
                LOG(spdlog::level::info, "{}: Relay stream has never connected, giving up immediately: {}", mountName,
                    relayURL);
                giveUp();
                return;
            }
        }
        if (client->closing.load() && state.load() != SourceState::Retrying) {
            reconnectUpstream();
        }
    }
    // Each branch that gives up has returned before this, so the timer runs on only for a relay
    // that is still wanted.
    armWatchdog();
}

void HTTPRelaySession::runGiveUpCallback() {
    // Moved to a local first, so a callback that leads back into this relay cannot run it twice.
    // Dropping connectedCallback as well ensures that only one of the two answers is ever given.
    auto callback = std::move(giveUpCallback);
    giveUpCallback = nullptr;
    connectedCallback = nullptr;
    if (callback) {
        callback();
    }
    releaseWaitingListeners(false);
}

void HTTPRelaySession::runConnectedCallback() {
    auto callback = std::move(connectedCallback);
    connectedCallback = nullptr;
    // Once a listener has been started on this relay, nobody waits for a give-up any more.
    giveUpCallback = nullptr;
    if (callback) {
        callback();
    }
    releaseWaitingListeners(true);
}

// True means that one of the two callbacks has been called or will be. False means neither is
// kept, because the first audio has been delivered or the relay was created without a connected
// callback; the caller then has to serve the listener itself.
bool HTTPRelaySession::addWaitingListener(std::function<void()> onAudio, std::function<void()> onGiveUp) {
    {
        std::lock_guard lock(waitingMutex);
        if (firstConnection == FirstConnection::Pending) {
            waitingListeners.emplace_back(std::move(onAudio), std::move(onGiveUp));
            return true;
        }
        if (firstConnection != FirstConnection::Failed) {
            return false;
        }
    }
    // The first listener has had the give-up answer already; the relay ends at its next watchdog tick.
    onGiveUp();
    return true;
}

void HTTPRelaySession::releaseWaitingListeners(bool audio) {
    std::vector<std::pair<std::function<void()>, std::function<void()>>> waiting;
    {
        std::lock_guard lock(waitingMutex);
        // The first outcome is final: a later drop calls this with false, but Delivered stays
        // Delivered.
        if (firstConnection == FirstConnection::Pending) {
            firstConnection = audio ? FirstConnection::Delivered : FirstConnection::Failed;
        }
        // The queue is taken under the lock and its callbacks run outside it, so that they may
        // call addWaitingListener() without blocking on the mutex.
        waiting.swap(waitingListeners);
    }
    for (auto& [onAudio, onGiveUp] : waiting) {
        (audio ? onAudio : onGiveUp)();
    }
}

void HTTPRelaySession::giveUp() {
    runGiveUpCallback();
    LOG(spdlog::level::err, "{}: Relay disconnected from {} and giving up", mountName, relayURL);
    watchdogTimer.cancel();
    retryTimer.cancel();
    if (client) {
        client->clearCallbacks();
        client->stop({});
        // A null client is what later code tests for: the HLS lookup then fails at once, and
        // stop() has nothing left to end.
        client.reset();
    }
    closeForGood();
}

void HTTPRelaySession::closeForGood() {
    // Only the mount's current source hands its listeners on when it closes; the listeners of a mount that
    // another source has taken are that source's.
    const bool current = server->sourceSessions->findSource(mountName).get() == this;
    // When the session was already closed, whoever closed it has dealt with its listeners.
    if (!close() || !current) {
        return;
    }
    // The close handed the listeners to the fallback mount when it has a live source.
    if (const auto mountConfig = findMountConfig();
        mountConfig && !mountConfig->fallbackMount.empty() && server->sourceSessions->findSource(mountConfig->fallbackMount)) {
        return;
    }
    server->listenerRegistry->stopListeners(mountName);
}

// ---- Configuration reloads

void HTTPRelaySession::reloadConfig() {
    const std::shared_ptr<MountConfig> mountConfig = getConfig()->findMountConfig(mountName);
    // A mount that has left the configuration is not touched here. The watchdog ends its relay
    // once the upstream has dropped.
    if (!mountConfig) {
        return;
    }
    auto me = relaySelf();
    const std::string configuredURL = mountConfig->relayUrl;
    // relayURL and the client belong to the strand, so the switch happens there. The new URL is
    // captured by value because the lambda may run after this method has returned.
    boost::asio::dispatch(*strand, [me, configuredURL] {
        if (me->closed || configuredURL == me->relayURL) {
            return;
        }
        me->relayURL = configuredURL;
        me->activeHLSRelayURL.clear();
        me->watchdogTimer.cancel();
        me->retryTimer.cancel();
        if (me->client) {
            // Callbacks first, so the old exchange reports nothing.
            me->client->clearCallbacks();
            me->client->stop({});
        }
        LOG(spdlog::level::info, "{}: Relay URL changed to {}", me->mountName, configuredURL);
        if (configuredURL.empty()) {
            me->close();
            return;
        }
        // A fresh client: the old one's aborted read must not end the new exchange.
        me->client = me->makeClient();
        // Also arms the watchdog that was cancelled above.
        me->connect();
    });
    HTTPSourceSession::reloadConfig();
}

// ---- HLS relay discovery

namespace {

// In bytes, and inclusive: a body of 65536 is accepted, one of 65537 fails the discovery.
constexpr std::size_t discoveryBodyLimit = 65536;

// The URL with "/hls.m3u8" appended to its path, before any query.
std::string hlsPlaylistURL(const std::string& url) {
    // "/live?x=1" becomes "/live/hls.m3u8?x=1"; appending to the end would put the file name into
    // the query.
    const std::size_t query = url.find('?');
    if (query == std::string::npos) {
        return url + "/hls.m3u8";
    }
    return url.substr(0, query) + "/hls.m3u8" + url.substr(query);
}

// The first line of the body that starts with "http" (any case) and parses as a URI.
std::string firstAbsoluteURL(const std::string& body) {
    std::size_t begin = 0;
    while (begin <= body.size()) {
        // Either character ends a line, so "\r\n" gives an empty piece that the length test skips.
        // For "ab\r\ncd" the pieces start at 0, 3 and 4; begin is then 7, past the size of 6, and
        // the loop ends.
        std::size_t end = body.find_first_of("\r\n", begin);
        if (end == std::string::npos) {
            end = body.size();
        }
        const std::string line = body.substr(begin, end - begin);
        if (line.size() >= 4 && boost::algorithm::to_lower_copy(line.substr(0, 4)) == "http") {
            UriUriA uri{};
            const char* errorPos = nullptr;
            const bool valid = uriParseSingleUriA(&uri, line.c_str(), &errorPos) == URI_SUCCESS;
            uriFreeUriMembersA(&uri);
            if (valid) {
                return line;
            }
        }
        begin = end + 1;
    }
    return {};
}

} // namespace

void HTTPRelaySession::getActiveHLSRelayURL(const std::shared_ptr<boost::asio::ssl::context>& sslContext,
                                            std::function<void(const std::string&)> onURL,
                                            std::function<void(int status)> onFail) {
    // A known address is answered within this call, otherwise the answer comes later from the
    // discovery's callbacks. It is forgotten when the upstream drops or the relay URL changes.
    if (!activeHLSRelayURL.empty()) {
        onURL(activeHLSRelayURL);
        return;
    }
    if (!client || client->url.empty() || relayURL.empty()) {
        onFail(CacheFailure::BadGateway);
        return;
    }
    // No ring is passed, as this body is a playlist and not audio. The client lives through
    // finish, which its own callbacks hold, until finish clears them.
    auto discovery = std::make_shared<HTTPClient>(ioContext, *strand, sslContext, nullptr);
    // The origin cache fetches from the configured upstream only, the master playlist included.
    discovery->redirectsStayOnOrigin = true;
    auto me = relaySelf();
    auto body = std::make_shared<std::string>();
    // The body is collected whole (up to a limit) and judged once the origin ends it.
    auto finish = [me, discovery, body, onURL, onFail](bool complete) {
        // Clearing the callbacks destroys this closure: only locals are used after it.
        const auto session = me;
        const auto exchange = discovery;
        // An incomplete body is not searched, since its last line could be a cut-off address. It
        // fails like a body without any URL.
        const std::string url = complete ? firstAbsoluteURL(*body) : std::string();
        const auto succeed = onURL;
        const auto fail = onFail;
        exchange->clearCallbacks();
        exchange->stop({});
        if (url.empty()) {
            if (fail) {
                fail(CacheFailure::BadGateway);
            }
            return;
        }
        // A media playlist on another server is not fetched: whoever writes the upstream's playlist could
        // otherwise make this server read any address it can reach and hand the answer to players.
        if (!sameOrigin(url, session->relayURL)) {
            if (!session->foreignPlaylistLogged) {
                session->foreignPlaylistLogged = true;
                LOG(spdlog::level::warn, "{}: Refused HLS playlist {} that is not on the relay's upstream {}",
                    session->mountName, escapeLogText(url), escapeLogText(session->relayURL));
            }
            if (fail) {
                fail(CacheFailure::NotFound);
            }
            return;
        }
        // Stored only on success, so after a failure the next request starts a new discovery.
        session->activeHLSRelayURL = url;
        succeed(url);
    };
    discovery->openURL(
        hlsPlaylistURL(relayURL), boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::any(), 0), nullptr,
        nullptr, nullptr,
        [finish](const boost::system::error_code& error, const std::string&) {
            // Only an orderly end of the body counts as complete; any other error means that part
            // of it may be missing.
            finish(error == boost::asio::error::eof);
        },
        [finish, body](const char* data, int length) {
            body->append(data, static_cast<std::size_t>(length));
            // finish destroys this closure too, so nothing may follow the call here.
            if (body->size() > discoveryBodyLimit) {
                finish(false);
            }
        });
}
