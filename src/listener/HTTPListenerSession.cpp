// The listener session's set-up and end: settings from its source and player, the ICY response head,
// hang-up detection, the frame sync on its source's format, the hand-overs of moves and mid-rolls, and
// the close with its listener_remove webhook.

#include "listener/HTTPListenerSession.h"

#include "HttpHelpers.h"
#include "MountConfig.h"
#include "ServerConfig.h"
#include "ads/MidrollAd.h"
#include "ads/RealtimeStatsCollector.h"
#include "http/HTTPStreamingServer.h"
#include "http/ListenerRegistry.h"
#include "listener/ListenerRemoval.h"
#include "listener/ListenerStartup.h"
#include "logger.h"
#include "stream/HTTPSourceSession.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/property_tree/ptree.hpp>
#include <chrono>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

namespace {

std::string userAgentOf(const HeaderFields& headers) {
    return headerOr(headers, "user-agent", "");
}

} // namespace

HTTPListenerSession::HTTPListenerSession(tls_socket_t&& socketIn, boost::asio::io_context& /*ioContext*/,
                                         boost::asio::io_context::strand& strandIn, HTTPStreamingServer* serverIn,
                                         std::shared_ptr<HTTPSourceSession> sourceIn, unsigned long icyMetadata,
                                         bool isHead, Request&& requestIn, std::string&& clientAddress,
                                         StartMode startModeIn, ListenerSessionOptions optionsIn)
    : HTTPSession(std::move(socketIn), serverIn, std::move(requestIn), std::move(clientAddress)),
      follower(sourceIn->getAudioBuffer()),
      source(std::move(sourceIn)),
      listenerId(request.listenerId),
      pollTimer(serverIn->pollScheduler.get()),
      options(std::move(optionsIn)),
      writer(socket, strandIn, sendState, follower, closed) {
    strand = &strandIn;
    follower.reader().setStartPosition(startModeIn);
    const auto mountConfig = source->findMountConfig();
    settings = ListenerSettings::of({.sourceHeaders = source->getRequestHeaders(),
                                     .requestHeaders = requestHeaders,
                                     .icyMetadata = icyMetadata,
                                     .listenerId = listenerId,
                                     .oggCodec = source->oggHeaderCollector.getCodec(),
                                     .mountTimeLimit = mountConfig ? mountConfig->maxListenerDuration : 0,
                                     .inlineExtendedMetadata = getConfig()->inlineExtendedMetadata,
                                     .headOnly = isHead,
                                     .startMode = startModeIn},
                                    options);
    if (settings.icyBlocks) {
        icy.enable();
    }
    sendState.restartCountdown(settings.metaInt);

    syncToSourceFormat(true);
}

HTTPListenerSession::~HTTPListenerSession() {
    // No shared pointer to this session exists any more, so nothing may be started or posted: a session
    // that was never closed is only marked closed; its socket closes with it.
    closed.store(true);
    frameEnd.clear();
    pollTimer.cancel();
}

std::shared_ptr<HTTPListenerSession> HTTPListenerSession::self() {
    return std::shared_ptr<HTTPListenerSession>(shared_from_this(), this);
}

// ---- Start, response head, client read

void HTTPListenerSession::start() {
    HTTPSession::start();
    if (tls_socket_t::tcp::socket* tcp = socket.lowest_layer(); tcp != nullptr) {
        boost::system::error_code error;
        if (const auto local = tcp->local_endpoint(error); !error) {
            localEndpoint = local;
        }
        boost::system::error_code ignored;
        // A fixed send buffer: left to the kernel's tuning, a player that stops reading would be granted
        // megabytes and its writes would keep completing, so the 15-second write rule would never end it.
        tcp->set_option(boost::asio::socket_base::send_buffer_size(options.sendBuffer), ignored);
        // Ring audio goes out through non-blocking sends made under the ring's lock (ChunkWriter).
        if (!socket.useTLS) {
            tcp->non_blocking(true, ignored);
        } else {
            // TLS records of the audio go out the same way, at once from the strand (ChunkWriter).
            socket.enable_direct_output();
        }
    }
    const ListenerHead head = listenerHead(source->getRequestHeaders(), source->bitrate, source->sampleRate,
                                           source->channels, settings.metaInt);
    sendResponseHeadersThenCallback(200, "OK", head.contentTypeLine, 0, head.lines,
                                    [this] { onResponseHeadersSent(); });
    readClient();
}

void HTTPListenerSession::onResponseHeadersSent() {
    if (closed) {
        return;
    }
    if (settings.headOnly) {
        close();
        return;
    }
    std::string().swap(writeBuffer);
    adverts.playPreroll(self(), {sendState, settings.metaInt, options.inactivity}, options.prerollArrival);
}

void HTTPListenerSession::readClient() {
    readBuffer.resize(16);
    socket.async_read_some(boost::asio::buffer(readBuffer.data(), readBuffer.size()),
                           boost::asio::bind_executor(*strand, [me = self()](const boost::system::error_code& error,
                                                                             std::size_t bytes) {
                               me->onClientRead(error, bytes);
                           }));
}

void HTTPListenerSession::onClientRead(const boost::system::error_code& error, std::size_t) {
    if (error == boost::asio::error::operation_aborted) {
        return;
    }
    if (error) {
        // The player hung up (or its connection failed); end of stream counts the same.
        handleError(error);
        return;
    }
    if (closed) {
        return;
    }
    readBuffer.clear();
    readClient();
}

void HTTPListenerSession::waitForAudio() {
    // A relay getting its upstream back keeps its listeners for as long as it tries: their wait for audio
    // counts as activity.
    if (source->awaitsReconnect()) {
        extendTimeout(options.inactivity);
    }
    sendState.beginWait();
    // The scheduler holds the session through its own reference count, without a cast's extra copy.
    pollTimer.wait(std::shared_ptr<PollTarget>(shared_from_this(), static_cast<PollTarget*>(this)),
                   std::chrono::milliseconds(settings.pollIntervalMs));
}

void HTTPListenerSession::onPollDue(uint64_t ticket) {
    // A wait that was cancelled or replaced since does not run: whoever cancelled it replaced it, and its
    // pending flag is theirs now.
    if (!pollTimer.take(ticket)) {
        return;
    }
    sendState.waitEnded();
    sendStreamingAudio(boost::system::error_code());
}

void HTTPListenerSession::syncToSourceFormat(bool onStart) {
    const auto sourceHeaders = source->getRequestHeaders();
    const auto type = follower.syncToFormat(findHeader(sourceHeaders, "content-type"), source->bitrate);
    if (type == SyncType::Ogg && onStart) {
        oggHeadersPending = true;
    }
}

// ---- Close

bool HTTPListenerSession::close() {
    if (!HTTPSession::close()) {
        return false;
    }
    // A mount that left the configuration has no webhook; without the connection's local address it is not
    // sent.
    if (const auto mountConfig = source->findMountConfig();
        mountConfig && !mountConfig->listenerRemoveUrl.empty() && localEndpoint && server != nullptr) {
        const std::string& mount = source->mountName;
        const ListenerRegistry* registry = server->listenerRegistry;
        const auto connected =
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - startTime);
        sendListenerRemove(*server, *strand, mountConfig->listenerRemoveUrl,
                           {.mount = mount,
                            .queryString = request.queryString,
                            .local = *localEndpoint,
                            .remote = remoteEndpoint.address(),
                            .listenerId = listenerId,
                            .requestHeaders = &requestHeaders,
                            .connectedSeconds = connected.count(),
                            .listenerCount = registry != nullptr ? registry->getListenerCount(mount) : 0,
                            .song = currentSongTitle()});
    }
    pollTimer.cancel();
    sendState.waitEnded();
    frameEnd.clear();
    adverts.cancel();
    if (server != nullptr && server->listenerRegistry != nullptr) {
        server->listenerRegistry->removeListener(listenerId);
    }
    return true;
}


void HTTPListenerSession::onClosed(const std::string& clientAddress, const std::string&, int, uint64_t,
                                   const std::string&, float seconds, const std::string& userAgent) {
    // The collector records nothing for a second or less; such sessions need not create one.
    if (!(seconds > 1.0F)) {
        return;
    }
    auto collector = RealtimeStatsCollector::threadInstance(server->ioContext, *strand);
    collector->logListenerSession(source->mountName, clientAddress, userAgent, seconds);
}

// ---- Moves between mounts

void HTTPListenerSession::moveToMount(std::shared_ptr<HTTPSourceSession> destination) {
    boost::asio::post(*strand, [me = self(), destination = std::move(destination)]() mutable {
        // A closed listener has already left the registry; a stored switch would only keep it alive.
        if (me->closed) {
            return;
        }
        // A switch still waiting for its frame end is replaced, not run.
        me->frameEnd.setMove([me, destination = std::move(destination)]() mutable {
            me->switchToSource(std::move(destination));
        });
        if (!me->sendState.streamingStarted()) {
            // The head is still being written: the reader is placed again when streaming starts, so the
            // switch can happen now without a frame end and without a pass of its own.
            me->frameEnd.forgetEnd();
            me->frameEnd.run();
            return;
        }
        me->runAtFrameEnd();
    });
}

void HTTPListenerSession::stayOn(std::shared_ptr<HTTPSourceSession> current) {
    boost::asio::post(*strand, [me = self(), current = std::move(current)]() mutable {
        if (me->closed) {
            return;
        }
        if (me->source != current) {
            me->moveToMount(std::move(current));
            return;
        }
        // The stream goes on from where the reader is, as for a source that kept its listeners.
        me->frameEnd.cancelMove();
    });
}

void HTTPListenerSession::runAtFrameEnd() {
    computeBytesToFrameEnd();
    if (frameEnd.bytesToEnd() >= 1 || sendState.writePending()) {
        // The send loop runs the action once the frame, or the write under way, has gone out.
        return;
    }
    if (sendState.pollPending()) {
        if (!pollTimer.cancel()) {
            // The wait has already expired and its pass is queued: that pass runs the action.
            return;
        }
        sendState.waitEnded();
    }
    frameEnd.run();
}

void HTTPListenerSession::computeBytesToFrameEnd() {
    frameEnd.setBytesToEnd(bytesToFrameEnd(follower.reader(), follower.syncType(), source->bitrate,
                                           oggHeadersPending, source->getState() == SourceState::Active));
}

void HTTPListenerSession::switchToSource(std::shared_ptr<HTTPSourceSession> destination) {
    ListenerRegistry* registry = server != nullptr ? server->listenerRegistry : nullptr;
    // Off the registry while the source changes, so that it is always filed under its current mount.
    if (registry != nullptr) {
        registry->removeListener(listenerId);
    }
    if (closed) {
        return;
    }
    source = std::move(destination);
    follower.readFrom(source->getAudioBuffer(), settings.startMode);
    syncToSourceFormat(false);
    // Another mount's Ogg pages belong to a logical stream the player has not seen: it needs that stream's
    // header pages before them, as a chained stream would send them.
    if (follower.syncType() == SyncType::Ogg) {
        oggHeadersPending = true;
    }
    if (registry != nullptr) {
        registry->addListener(self());
    }
    frameEnd.forgetEnd();
    if (sendState.streamingStarted()) {
        sendStreamingAudio(boost::system::error_code());
    }
}

// ---- Mid-roll hand-over

void HTTPListenerSession::insertAd(std::shared_ptr<MidrollAd> ad) {
    boost::asio::post(*strand, [me = self(), ad = std::move(ad)]() mutable {
        if (me->closed || !me->adverts.queue(std::move(ad))) {
            return;
        }
        // Before the stream has started (head or pre-roll under way) the advert waits for the break join.
        if (!me->sendState.streamingStarted() || me->adverts.state() != PlaybackState::Streaming ||
            me->frameEnd.waiting()) {
            return;
        }
        me->frameEnd.set([me] {
            me->frameEnd.forgetEnd();
            me->adverts.startMidroll();
            me->sendStreamingAudio(boost::system::error_code());
        });
        me->runAtFrameEnd();
    });
}

void HTTPListenerSession::onMidrollAdEnd(const boost::system::error_code& error) {
    if (error == boost::asio::error::operation_aborted || closed) {
        return;
    }
    if (adverts.advertEnded()) {
        sendStreamingAudio(boost::system::error_code());
        return;
    }
    frameEnd.forgetEnd();
    // Back to the mount's newest audio, on a frame boundary.
    if (!followSourceRing()) {
        follower.reader().setStartPosition(StartMode::LiveEdge);
        syncToSourceFormat(false);
    }
    sendStreamingAudio(boost::system::error_code());
}

std::string HTTPListenerSession::currentSongTitle() const {
    if (const MidrollAd* ad = adverts.playing()) {
        return ad->title;
    }
    return source->getSong();
}

// ---- Services

void HTTPListenerSession::writeClientInfo(boost::property_tree::ptree& node) const {
    const auto connected =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - startTime);
    node.put("IP", remoteAddress);
    node.put("UserAgent", userAgentOf(requestHeaders));
    node.put("Connected", static_cast<int64_t>(connected.count()));
    node.put("ID", listenerId);
}
