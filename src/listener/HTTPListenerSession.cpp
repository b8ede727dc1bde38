// The listener session's set-up and end: settings from its source and player, the ICY response head,
// hang-up detection, the frame sync on its source's format, and the close.

#include "listener/HTTPListenerSession.h"

#include "HttpHelpers.h"
#include "MountConfig.h"
#include "ServerConfig.h"
#include "SignedDecimal.h"
#include "ads/MidrollAd.h"
#include "ads/RealtimeStatsCollector.h"
#include "http/HTTPStreamingServer.h"
#include "http/ListenerRegistry.h"
#include "logger.h"
#include "stream/FrameParsers.h"
#include "stream/HTTPSourceSession.h"
#include "stream/StreamFormat.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/property_tree/ptree.hpp>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <shared_mutex>
#include <utility>
#include <vector>

namespace {

std::string userAgentOf(const std::map<std::string, std::string>& headers) {
    return headerOr(headers, "user-agent", "");
}

// Buffered bytes past which a frame search that found nothing is not repeated: the stream has no frames
// to find, and the listener gets its bytes as they are.
constexpr int64_t frameSyncGiveUpBytes = 16384;

// Where the first frame starts, counted from the read position, whose chain of whole frames ends
// exactly at the write position. A source that stopped (a dropped relay) leaves its ring ending on a
// frame boundary, with too few bytes after the reader for the usual two-header search.
std::optional<int64_t> distanceToFrameChainEnd(const StreamAudioBufferReader& reader, SyncType type) {
    constexpr int64_t searchLimit = 16384;
    if (type != SyncType::MPEGAudio && type != SyncType::ADTS) {
        return std::nullopt;
    }
    const std::size_t headerBytes = type == SyncType::ADTS ? 6 : 4;
    const StreamAudioBuffer& ring = *reader.getBuffer();
    std::vector<uint8_t> bytes;
    {
        std::shared_lock lock(ring.mutex);
        const int64_t cap = ring.capacity();
        int64_t position = reader.getReadPosition();
        // At most two windows: up to the ring's end, then from its start up to the write position.
        for (int piece = 0; piece < 2; ++piece) {
            const uint8_t* data = nullptr;
            int64_t length = 0;
            ring.getReadWindow(position, data, length);
            if (length <= 0) {
                break;
            }
            if (static_cast<int64_t>(bytes.size()) + length > searchLimit) {
                return std::nullopt;
            }
            bytes.insert(bytes.end(), data, data + length);
            position = (position + length) % cap;
        }
    }
    const std::size_t end = bytes.size();
    for (std::size_t start = 0; start < end; ++start) {
        if (bytes[start] != 0xFF) {
            continue;
        }
        std::size_t at = start;
        while (at + headerBytes <= end) {
            const uint16_t length =
                type == SyncType::ADTS ? adtsFrameLength(bytes.data() + at) : mpegFrameLength(bytes.data() + at);
            if (length <= 30) {
                break;
            }
            at += length;
        }
        if (at == end) {
            return static_cast<int64_t>(start);
        }
    }
    return std::nullopt;
}

// An unsigned 32-bit decimal with an optional sign; a minus sign wraps the value modulo 2^32.
std::optional<uint32_t> parseTimeLimit(const std::string& text) {
    const auto parsed = parseSignedDecimal(text, UINT32_MAX);
    if (!parsed) {
        return std::nullopt;
    }
    const auto result = static_cast<uint32_t>(parsed->magnitude);
    return parsed->negative ? static_cast<uint32_t>(0U - result) : result;
}

// The five description pairs: the ice-* header, replaced by its icy-* counterpart when that is present.
std::string describedBy(const std::map<std::string, std::string>& headers, const char* ice, const char* icy,
                        const char* fallback) {
    std::string value = fallback;
    if (const std::string* found = findHeader(headers, ice)) {
        value = *found;
    }
    if (const std::string* found = findHeader(headers, icy)) {
        value = *found;
    }
    return value;
}

} // namespace

HTTPListenerSession::HTTPListenerSession(tls_socket_t&& socketIn, boost::asio::io_context& /*ioContext*/,
                                         boost::asio::io_context::strand& strandIn, HTTPStreamingServer* serverIn,
                                         std::shared_ptr<HTTPSourceSession> sourceIn, unsigned long icyMetadata,
                                         bool isHead, Request&& requestIn, std::string&& clientAddress,
                                         StartMode startModeIn, ListenerSessionOptions optionsIn)
    : HTTPSession(std::move(socketIn), serverIn, std::move(requestIn), std::move(clientAddress)),
      reader(sourceIn->getAudioBuffer()),
      source(std::move(sourceIn)),
      listenerId(request.listenerId),
      startMode(startModeIn),
      pollTimer(serverIn->pollScheduler.get()),
      queryString(request.queryString),
      isHeadRequest(isHead),
      options(std::move(optionsIn)) {
    strand = &strandIn;
    reader.setStartPosition(startMode);
    pollIntervalMs = options.pollIntervalMs +
                     (options.pollSpreadMs > 0 ? static_cast<int>(listenerId % static_cast<uint64_t>(options.pollSpreadMs)) : 0);

    const AudioCodec oggCodec = source->oggHeaderCollector.getCodec();
    if (oggCodec == AudioCodec::FLAC) {
        pollIntervalMs = options.flacPollIntervalMs;
    }

    const auto sourceHeaders = source->getRequestHeaders();
    holdBackBytes = options.holdBackBytes ? *options.holdBackBytes
                                          : listenerHoldBackBytes(findHeader(sourceHeaders, "ice-bitrate"));
    const bool oggMount = formatOfContentType(headerOr(sourceHeaders, "content-type", "")) == StreamFormat::Ogg;

    const std::string userAgent = userAgentOf(requestHeaders);
    serverTypeClient = userAgent == "tavlostream" || userAgent.find("Icecast") != std::string::npos;
    // Ogg carries its titles in its own comment headers, and players (mplayer, streamripper) and relaying
    // servers cannot take ICY blocks inside Ogg pages: no listener of an Ogg mount gets them.
    if (oggMount) {
        icyMetadata = 0;
    }

    if (const std::string* extmeta = findHeader(requestHeaders, "icy-extmeta")) {
        extendedMetadata = *extmeta == "1";
    } else {
        extendedMetadata = getConfig()->inlineExtendedMetadata;
    }

    const auto mountConfig = source->findMountConfig();
    timeLimitSeconds = mountConfig ? mountConfig->maxListenerDuration : 0;
    // Only the listener_add webhook's answer can supply this header: admission removes a player's own copy.
    if (const std::string* limit = findHeader(requestHeaders, "icecast-auth-timelimit")) {
        if (const auto parsed = parseTimeLimit(*limit)) {
            timeLimitSeconds = *parsed;
        }
    }

    if (icyMetadata != 0) {
        icy.enable();
        metaInt = serverTypeClient ? options.serverMetaInt : options.metaInt;
    }
    sendState.restartCountdown(metaInt);

    syncToSourceFormat(true);
}

HTTPListenerSession::~HTTPListenerSession() {
    // No shared pointer to this session exists any more, so nothing may be started or posted: a session
    // that was never closed is only marked closed; its socket closes with it.
    closed.store(true);
    onFrameEnd = nullptr;
    pollTimer.cancel();
}

std::shared_ptr<HTTPListenerSession> HTTPListenerSession::self() {
    return std::shared_ptr<HTTPListenerSession>(shared_from_this(), this);
}

// ---- Start, response head, client read

void HTTPListenerSession::start() {
    HTTPSession::start();
    if (const auto* tcp = socket.lowest_layer(); tcp != nullptr) {
        boost::system::error_code error;
        localEndpoint = tcp->local_endpoint(error);
        localEndpointKnown = !error;
    }
    if (tls_socket_t::tcp::socket* tcp = socket.lowest_layer(); tcp != nullptr) {
        boost::system::error_code ignored;
        // A fixed send buffer: left to the kernel's tuning, a player that stops reading would be granted
        // megabytes and its writes would keep completing, so the 15-second write rule would never end it.
        tcp->set_option(boost::asio::socket_base::send_buffer_size(options.sendBuffer), ignored);
        // Ring audio goes out through non-blocking sends made under the ring's lock (see sendChunkPart).
        if (!socket.useTLS) {
            tcp->non_blocking(true, ignored);
        } else {
            // TLS records of the audio go out the same way, at once from the strand (see sendCopiedChunk).
            socket.enable_direct_output();
        }
    }
    sendOKResponse();
    readClient();
}

void HTTPListenerSession::sendOKResponse() {
    const auto headers = source->getRequestHeaders();
    const std::string* declaredType = findHeader(headers, "content-type");
    const std::string contentType =
        declaredType != nullptr ? *declaredType : std::string(contentTypeOf(StreamFormat::MPEGAudio));
    const std::string audioInfo =
        headerOr(headers, "ice-audio-info", "ice-samplerate=44100;ice-bitrate=128;ice-channels=2");
    std::vector<std::string> extra = {
        "icy-br: " + std::to_string(source->bitrate),
        "ice-audio-info: " + audioInfo,
        "icy-description: " + describedBy(headers, "ice-description", "icy-description", ""),
        "icy-genre: " + describedBy(headers, "ice-genre", "icy-genre", ""),
        "icy-name: " + describedBy(headers, "ice-name", "icy-name", ""),
        "icy-pub: " + describedBy(headers, "ice-public", "icy-public", "0"),
        "icy-samplerate: " + std::to_string(source->sampleRate),
        "icy-channels: " + std::to_string(source->channels),
    };
    // An empty URL tells a player nothing: without one from the encoder the line is left out.
    if (std::string url = describedBy(headers, "ice-url", "icy-url", ""); !url.empty()) {
        extra.push_back("icy-url: " + url);
    }
    extra.push_back("Accept-Ranges: none");
    extra.push_back("Connection: Close");
    if (metaInt != 0) {
        extra.push_back("icy-metaint: " + std::to_string(metaInt));
    }
    sendResponseHeadersThenCallback(200, "OK", "Content-Type: " + contentType + "\r\n", 0, extra,
                                    [this] { onResponseHeadersSent(); });
}

void HTTPListenerSession::onResponseHeadersSent() {
    if (closed) {
        return;
    }
    if (isHeadRequest) {
        close();
        return;
    }
    std::string().swap(writeBuffer);
    startAfterHead();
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
                   std::chrono::milliseconds(pollIntervalMs));
}

void HTTPListenerSession::onPollDue(uint64_t ticket) {
    // A wait that was cancelled or replaced since does not run.
    if (!pollTimer.take(ticket)) {
        return;
    }
    onPollTimer(boost::system::error_code());
}

void HTTPListenerSession::onPollTimer(const boost::system::error_code& error) {
    // A cancelled wait was replaced by whoever cancelled it; its pending flag is theirs now.
    if (error == boost::asio::error::operation_aborted) {
        return;
    }
    sendState.waitEnded();
    sendStreamingAudio(error);
}

void HTTPListenerSession::syncToSourceFormat(bool onStart) {
    trackFramesFromReader(false);
    const auto sourceHeaders = source->getRequestHeaders();
    const std::string* contentType = findHeader(sourceHeaders, "content-type");
    if (contentType == nullptr) {
        return;
    }
    const auto format = formatOfContentType(*contentType);
    const auto sync = format ? ringSyncType(*format) : std::nullopt;
    if (!sync) {
        return;
    }
    syncType = *sync;
    if (syncType == SyncType::Ogg && onStart) {
        oggHeadersPending = true;
    }
    const bool found = reader.syncToFrame(syncType, source->bitrate);
    trackFramesFromReader(found);
    // Too few bytes to hold a whole MPEG audio or ADTS frame and its follower's header (a source that has
    // only just begun, or a place near the newest audio): the send loop waits and syncs again once more
    // audio is there, so that the listener never starts inside a frame.
    if (!found && (syncType == SyncType::MPEGAudio || syncType == SyncType::ADTS) &&
        reader.bytesAvailable() < frameSyncGiveUpBytes) {
        sendState.frameSyncNeeded();
    } else {
        sendState.frameSyncSettled();
    }
}

// ---- Close

bool HTTPListenerSession::close() {
    if (!HTTPSession::close()) {
        return false;
    }
    // A mount that left the configuration has no webhook.
    if (const auto mountConfig = source->findMountConfig(); mountConfig && !mountConfig->listenerRemoveUrl.empty()) {
        startListenerRemoveWebhook(source->mountName, mountConfig->listenerRemoveUrl);
    }
    pollTimer.cancel();
    sendState.waitEnded();
    onFrameEnd = nullptr;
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
        me->onMoveToMount(std::move(destination));
    });
}

void HTTPListenerSession::onMoveToMount(std::shared_ptr<HTTPSourceSession> destination) {
    // A closed listener has already left the registry; a stored switch would only keep it alive.
    if (closed) {
        return;
    }
    // A switch still waiting for its frame end is replaced, not run.
    onFrameEnd = [me = self(), destination = std::move(destination)]() mutable {
        me->switchToSource(std::move(destination));
    };
    if (!sendState.streamingStarted()) {
        // The head is still being written: the reader is placed again when streaming starts, so the switch
        // can happen now without a frame end and without a pass of its own.
        bytesToFrameEnd = -1;
        runFrameEndAction();
        return;
    }
    runAtFrameEnd();
}

void HTTPListenerSession::runAtFrameEnd() {
    computeBytesToFrameEnd();
    if (bytesToFrameEnd >= 1 || sendState.writePending()) {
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
    runFrameEndAction();
}

void HTTPListenerSession::computeBytesToFrameEnd() {
    if (syncType == SyncType::Ogg) {
        // With its header pages still to come the listener has sent nothing of the stream since the last
        // page end. Otherwise the page under way goes out whole: once its end is written, or, from a live
        // source, once the rest of it arrives.
        const auto toPageEnd = oggHeadersPending ? std::optional<int64_t>(0) : reader.bytesToOggPageEnd();
        if (toPageEnd && (*toPageEnd <= reader.bytesAvailable() || source->getState() == SourceState::Active)) {
            bytesToFrameEnd = *toPageEnd;
            return;
        }
        LOG(spdlog::level::err,
            "Insufficient buffered audio to complete the frame during failover. A glitch may be heard.");
        bytesToFrameEnd = -1;
        return;
    }
    const FrameLocation next = reader.findNextFrame(syncType, source->bitrate);
    const int64_t available = reader.bytesAvailable();
    if (available == 0) {
        bytesToFrameEnd = -1;
        return;
    }
    const int64_t capacity = reader.bufferCapacity();
    const int64_t distance = ((next.position - reader.getReadPosition()) % capacity + capacity) % capacity;
    const bool found = next.frameLength != 0 || next.samplesPerFrame != 0;
    if (!found || distance > available) {
        if (const auto chained = distanceToFrameChainEnd(reader, syncType)) {
            bytesToFrameEnd = *chained;
            return;
        }
        LOG(spdlog::level::err,
            "Insufficient buffered audio to complete the frame during failover. A glitch may be heard.");
        bytesToFrameEnd = -1;
        return;
    }
    bytesToFrameEnd = distance;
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
    reader = StreamAudioBufferReader(source->getAudioBuffer());
    reader.setStartPosition(startMode);
    sendState.frameSyncSettled();
    syncToSourceFormat(false);
    // Another mount's Ogg pages belong to a logical stream the player has not seen: it needs that stream's
    // header pages before them, as a chained stream would send them.
    if (syncType == SyncType::Ogg) {
        oggHeadersPending = true;
    }
    if (registry != nullptr) {
        registry->addListener(self());
    }
    bytesToFrameEnd = -1;
    if (sendState.streamingStarted()) {
        sendStreamingAudio(boost::system::error_code());
    }
}

void HTTPListenerSession::runFrameEndAction() {
    std::function<void()> action = std::move(onFrameEnd);
    onFrameEnd = nullptr;
    if (action) {
        action();
    }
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

bool HTTPListenerSession::resolveWebrootPath(std::string& path) const {
    const std::string webroot = getConfig()->webroot;
    std::error_code error;
    const std::filesystem::path canonical =
        std::filesystem::canonical(std::filesystem::path(webroot) / path, error);
    if (error) {
        return false;
    }
    // The root is resolved too: written relative ("./webroot"), through a link or with dot segments, it
    // would otherwise never match the file's resolved path.
    const std::filesystem::path root = std::filesystem::canonical(webroot, error);
    if (error || !isPathWithin(canonical.string(), root.string())) {
        return false;
    }
    path = canonical.string();
    return true;
}

