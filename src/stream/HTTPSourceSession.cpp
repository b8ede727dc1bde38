// The source session's connection: the encoder's answer, its headers and format, the audio intake, the
// takeover by a reconnecting encoder, stop and close, and the HLS segmenter's start.

#include "stream/HTTPSourceSession.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>

#include "ConfigValues.h"
#include "HttpHelpers.h"
#include "MemoryTrim.h"
#include "MountConfig.h"
#include "ServerConfig.h"
#include "TextSanitize.h"
#include "http/HTTPStreamingServer.h"
#include "http/ListenerRegistry.h"
#include "http/OpenSessionRecords.h"
#include "http/SourceSessionMap.h"
#include "StreamingException.h"
#include "logger.h"
#include "stream/MetadataSubscriberHandOver.h"
#include "stream/MountSources.h"
#include "stream/SourceSegmenter.h"
#include "stream/StreamFormat.h"
#include "Timings.h"

// Turns an encoder's connection into the audio of one mount. start answers the encoder and issues
// the first read; each completion passes through onEncoderData to processAudio, which fills the
// ring, and then issues the next read. The header values set the first stream parameters, and the
// first recognised audio corrects them and lets the segmenter start. Ending is split in two:
// endConnection shuts the connection but leaves the mount registered, and stop also removes the
// source, so a reconnect can reuse this object with its ring and listeners. That reuse rests on
// the closed flag, which a takeover clears again, and on readGeneration, which tells old reads
// from new ones. Connection work belongs on the strand, while the mutexes cover what other threads
// read.
const std::string& sourceStateName(const SourceState& state) {
    static const std::string initialized = "Intialized";
    static const std::string connecting = "Connecting";
    static const std::string retrying = "Retrying";
    static const std::string active = "Active";
    static const std::string stopped = "Stopped";
    static const std::string unknown = "Unknown";
    switch (state) {
    case SourceState::Initialized:
        return initialized;
    case SourceState::Connecting:
        return connecting;
    case SourceState::Retrying:
        return retrying;
    case SourceState::Active:
        return active;
    case SourceState::Stopped:
        return stopped;
    }
    return unknown;
}

// The mount name comes from the base's request member, because requestIn has already been moved
// into the base by the time the members are initialised. The ring starts at the default size;
// parseSourceHeaders or processAudio swaps in the larger one when the stream turns out to be FLAC.
HTTPSourceSession::HTTPSourceSession(tls_socket_t&& socketIn, HTTPStreamingServer* serverIn, Request&& requestIn,
                                     std::string&& remoteAddressIn)
    : HTTPSession(std::move(socketIn), serverIn, std::move(requestIn), std::move(remoteAddressIn)),
      mountName(request.path),
      metadata(std::make_shared<SourceMetadataMap>()),
      adBreakTimer(serverIn->ioContext),
      audioBuffer(std::make_shared<StreamAudioBuffer>(defaultRingSize)) {
    // The encoder's names, descriptions and types reach listeners' heads and the status documents.
    cleanHeaderValues(requestHeaders);
}

// endConnection only pauses the segmenter so that a reconnect can resume it, so one that is still
// held here gets its stop now.
HTTPSourceSession::~HTTPSourceSession() {
    if (segmenter) {
        segmenter->stop();
    }
    adBreakTimer.cancel();
}

// Works only while a shared_ptr owns the session; in the constructor or destructor
// shared_from_this would throw. Handlers capture the result to keep the session alive until they
// have run.
std::shared_ptr<HTTPSourceSession> HTTPSourceSession::self() {
    return std::static_pointer_cast<HTTPSourceSession>(shared_from_this());
}

std::shared_ptr<MountConfig> HTTPSourceSession::getMountConfig() {
    if (auto found = findMountConfig()) {
        return found;
    }
    throw MountNotConfiguredException("Mount " + mountName + " was not found in the configuration file.");
}

std::shared_ptr<MountConfig> HTTPSourceSession::findMountConfig() { return getConfig()->findMountConfig(mountName); }

// The caller gets its own reference, so a ring replaced a moment later stays alive for as long as
// that reader uses it. Code on the strand uses audioBuffer directly, since replacement happens
// there too.
std::shared_ptr<StreamAudioBuffer> HTTPSourceSession::getAudioBuffer() const {
    std::lock_guard lock(audioBufferMutex);
    return audioBuffer;
}

void HTTPSourceSession::replaceAudioBuffer(std::shared_ptr<StreamAudioBuffer> ring) {
    std::lock_guard lock(audioBufferMutex);
    audioBuffer = std::move(ring);
}

bool HTTPSourceSession::isAvailable() { return true; }

void HTTPSourceSession::postStop(bool keepListeners) {
    auto me = self();
    boost::asio::post(*strand, [me, keepListeners] { me->stop(keepListeners); });
}

bool HTTPSourceSession::close() { return stop(false); }

// The registration is removed only by the call that really ended the connection, so a read error
// followed by a queued postStop does not remove the source twice.
bool HTTPSourceSession::stop(bool keepListeners) {
    if (!endConnection()) {
        return false;
    }
    if (server != nullptr && server->sourceSessions != nullptr) {
        MountSources(*server).removeSource(self(), keepListeners);
        // A source's buffers are large (its read buffer and ring): once many have gone, their pages go
        // back to the system rather than stay with the allocator.
        tavl::requestMemoryTrim(server->ioContext);
    }
    return true;
}

bool HTTPSourceSession::endConnection() {
    // The base's close is named explicitly: a plain close() would be the override, which goes
    // through stop straight back into this function.
    if (!HTTPSession::close()) {
        return false;
    }
    LOG(spdlog::level::info, "{}: Source disconnected", mountName);
    state.store(SourceState::Stopped);
    cancelAdBreak();

    // Subscribers wait for the mount's next source, handed over after the lock is released.
    std::map<uint64_t, std::shared_ptr<MetadataSubscriber>> leaving;
    {
        std::unique_lock lock(mutex);
        leaving.swap(subscribers);
    }
    std::vector<std::shared_ptr<MetadataSubscriber>> waiting;
    waiting.reserve(leaving.size());
    for (auto& [id, subscriber] : leaving) {
        waiting.push_back(std::move(subscriber));
    }
    // The subscribers are passed on after the session lock is released, so the hand-over may call
    // into a source's locked methods without deadlock.
    if (auto* handOver = MetadataSubscriberHandOver::current()) {
        handOver->sourceLeft(mountName, waiting);
    }

    // Paused, not stopped: reconnectOnStrand resumes this same segmenter when the encoder returns.
    if (segmenter) {
        segmenter->pause();
    }
    return true;
}

void HTTPSourceSession::reloadConfig() {
    auto me = self();
    boost::asio::post(*strand, [me] {
        const std::shared_ptr<MountConfig> mountConfig = me->findMountConfig();
        if (!mountConfig) {
            return;
        }
        // Either switch is enough, the server-wide one or the mount's own; HLS goes off only when
        // both are off.
        if (getConfig()->hlsEnabled || mountConfig->hlsEnabled) {
            if (!me->segmenter || me->segmenter->isStopped()) {
                me->startHLS();
            }
        } else if (me->segmenter && !me->segmenter->isStopped()) {
            // The segmenter is stopped before the lock is taken, and the lock covers just the
            // pointer's reset, which getSegmenter may be reading from another thread.
            me->segmenter->stop();
            std::unique_lock lock(me->mutex);
            me->segmenter.reset();
        }
    });
}

// Can be called at any moment, since every condition is checked again here and an unmet one simply
// returns. On a new source the call from start finds no codec yet, and detectAudioFormat calls
// again once the probe has recognised the stream.
void HTTPSourceSession::startHLS() {
    if (const auto running = getSegmenter(); running && !running->isStopped()) {
        return;
    }
    if (codec.load() == AudioCodec::Uninitialized) {
        return;
    }
    const std::shared_ptr<MountConfig> mountConfig = findMountConfig();
    if (!mountConfig) {
        return;
    }
    if (!getConfig()->hlsEnabled && !mountConfig->hlsEnabled) {
        return;
    }
    const SourceSegmenter::Maker maker = SourceSegmenter::maker();
    if (maker.make == nullptr) {
        return;
    }
    auto made = maker.make(self(), server->ioContext, *strand);
    {
        // The pointer is published under the lock but start runs after it is released: the mutex
        // is not recursive, so a segmenter asking this session for locked state from inside start
        // would otherwise deadlock.
        std::unique_lock lock(mutex);
        segmenter = made;
    }
    made->start();
}

std::shared_ptr<SourceSegmenter> HTTPSourceSession::getSegmenter() const {
    std::shared_lock lock(mutex);
    return segmenter;
}

bool HTTPSourceSession::isHLSActive() const {
    const auto running = getSegmenter();
    return running && !running->isStopped();
}

bool HTTPSourceSession::isHLSReady() const {
    const auto running = getSegmenter();
    // More than 3 means that the fourth segment must exist: with 3 the answer is still false.
    return running && !running->isStopped() && running->getSegmentCount() > 3;
}

void HTTPSourceSession::getHLSPlaylist(std::string& out, int& refreshSeconds, const std::string& host, uint16_t port,
                                       bool tls, bool discontinuity, uint64_t discontinuityCount) {
    const auto running = getSegmenter();
    if (!running) {
        return;
    }
    running->getMediaPlaylistAndRefresh(out, refreshSeconds, host, port, tls, discontinuity, discontinuityCount);
}

void HTTPSourceSession::getHLSMasterPlaylist(std::string& out, const std::string& host, uint16_t port, bool tls,
                                             uint64_t listenerId, const std::string& extraQuery) {
    // Needs only the maker, not a segmenter, so a master playlist can be produced while none is
    // running. Without that function out stays untouched.
    if (const SourceSegmenter::Maker maker = SourceSegmenter::maker(); maker.masterPlaylist != nullptr) {
        maker.masterPlaylist(self(), out, host, port, tls, std::to_string(listenerId), extraQuery);
    }
}

// ---- Connection: answer, reads, reconnect

bool HTTPSourceSession::takePeerAddress() {
    // Both checks are needed: a socket can still be open on this side after the peer has gone, and
    // then it is remote_endpoint that reports the error. remoteAddress is written only on success,
    // so a failed call leaves the earlier address in place.
    const auto* layer = socket.lowest_layer();
    if (layer == nullptr || !layer->is_open()) {
        return false;
    }
    boost::system::error_code error;
    const auto peer = layer->remote_endpoint(error);
    if (error) {
        return false;
    }
    remoteAddress = peer.address().to_string();
    return true;
}

// Closes the transport socket directly, with no TLS closing exchange, and bypasses close() and
// stop(), so the mount's registration and its listeners are not touched.
void HTTPSourceSession::discardConnection() {
    if (auto* layer = socket.lowest_layer(); layer != nullptr && layer->is_open()) {
        boost::system::error_code ignored;
        layer->close(ignored);
    }
}

void HTTPSourceSession::answerEncoder() { sendSourceOKResponse({"ice-caps: kick, art"}); }

void HTTPSourceSession::start() {
    // An encoder that has already gone is let go here, which also gives its mount back.
    if (!takePeerAddress()) {
        LOG(spdlog::level::info, "{}: Encoder left before it was answered", mountName);
        close();
        return;
    }
    answerEncoder();
    LOG(spdlog::level::info, "{}: Source connected from {}", mountName, remoteAddress);
    // The base's start is called by name because the plain call would recurse into this override.
    // The state turns Active only after it.
    HTTPSession::start();
    state.store(SourceState::Active);
    // Takes up the subscribers that endConnection handed over when the mount's previous source
    // left.
    if (auto* handOver = MetadataSubscriberHandOver::current()) {
        handOver->adopt(self());
    }
    startHLS();
    readFromEncoder();
}

// Only one read may be outstanding, because all reads share one buffer; the next is issued after
// processAudio has consumed the last. The generation is captured by value when the read is issued,
// so the completion can tell whether its connection is still the current one.
void HTTPSourceSession::readFromEncoder() {
    auto me = self();
    const uint64_t generation = readGeneration;
    if (!readBuffer) {
        readBuffer.reset(new uint8_t[readSize]);
    }
    socket.async_read_some(boost::asio::buffer(readBuffer.get(), readSize),
                           boost::asio::bind_executor(*strand, [me, generation](const boost::system::error_code& error,
                                                                                std::size_t bytes) {
                               me->onEncoderData(error, bytes, generation);
                           }));
}

void HTTPSourceSession::onEncoderData(const boost::system::error_code& error, std::size_t bytes, uint64_t generation) {
    // A completion of a connection this session has since replaced.
    if (generation != readGeneration) {
        return;
    }
    // An encoder that hangs up normally also arrives here, as an end-of-file error.
    if (error) {
        onReadError(error);
        return;
    }
    if (closed) {
        return;
    }
    // Only real bytes push the inactivity deadline out, so a connected but silent encoder still
    // times out.
    if (bytes > 0) {
        extendTimeout(tavl::timings().sourceInactivity);
    }
    processAudio(readBuffer.get(), bytes);
    // processAudio can end the session through onBadOggHeaders, so closed is tested again before
    // another read is issued.
    if (closed) {
        return;
    }
    readFromEncoder();
}

void HTTPSourceSession::onReadError(const boost::system::error_code& error) {
    // Aborted reads come from this side cancelling or closing the socket, and whoever did that is
    // already handling the end.
    if (error == boost::asio::error::operation_aborted) {
        return;
    }
    close();
}

// dispatch runs the takeover at once when the caller is already on this strand, so afterDone may
// have run before this function returns. Otherwise it is queued, and the captured pointers keep
// both sessions alive.
void HTTPSourceSession::reconnect(const std::shared_ptr<HTTPSourceSession>& incoming, std::function<void()> afterDone) {
    auto me = self();
    boost::asio::dispatch(*strand, [me, incoming, afterDone = std::move(afterDone)] {
        me->reconnectOnStrand(incoming, afterDone);
    });
}

void HTTPSourceSession::reconnectOnStrand(const std::shared_ptr<HTTPSourceSession>& incoming,
                                          const std::function<void()>& afterDone) {
    // The incoming connection is private to this handler: it was never started or registered.
    if (!incoming->takePeerAddress()) {
        LOG(spdlog::level::info, "{}: Encoder left before it was answered", mountName);
        incoming->discardConnection();
        // A mount claimed for this reconnect is given back; the waiting listeners stay attached.
        if (closed && server != nullptr && server->sourceSessions != nullptr) {
            server->sourceSessions->removeSourceIfCurrent(mountName, self());
        }
        return;
    }
    // Another source took the mount while this takeover waited for the strand.
    if (server != nullptr && server->sourceSessions != nullptr &&
        !server->sourceSessions->claimSource(mountName, self())) {
        LOG(spdlog::level::info, "{}: Mount taken by another source; encoder from {} let go", mountName,
            incoming->remoteAddress);
        incoming->discardConnection();
        return;
    }
    if (!closed) {
        // The previous encoder is still connected (it is being kicked): end its connection only. The
        // mount stays registered to this session throughout, so no other encoder can slip in.
        endConnection();
    }
    // Has to be taken before the headers are replaced below, because the signature is computed
    // from requestHeaders.
    const std::string previousFormat = getFormatSignature();

    // Adopt the connection; whatever this session still held is closed with its pending operations.
    socket = std::move(incoming->socket);
    remoteAddress = incoming->remoteAddress;
    // A read issued under generation 0 that completes after this step sees 1 and is dropped.
    // Without that, the old connection's error would reach onReadError and close the new one.
    ++readGeneration;
    {
        std::unique_lock lock(mutex);
        requestHeaders = std::move(incoming->requestHeaders);
        // A moved-from container has unspecified contents, so it is cleared to leave the discarded
        // session with no headers for certain.
        incoming->requestHeaders.clear();
    }
    if (getFormatSignature() != previousFormat) {
        LOG(spdlog::level::info, "{}: Audio format changed, dropping listeners.", mountName);
        // Attached listeners were given the old format and could not decode what follows in the
        // same response, so they are ended before any new audio is written.
        server->listenerRegistry->stopListeners(mountName);
    }

    parseSourceHeaders();
    // The session is closed at this point on either path, and onEncoderData ignores data while it
    // is, so the flag must be cleared before the first bytes are fed.
    closed.store(false);
    // Open again: its next close, or a stop signal, writes another access line.
    OpenSessionRecords::enter(*this);

    // The answer (its version, "100 Continue") follows the new request, not the first connection's line.
    std::string firstRequestLine = std::move(request.requestLine);
    std::string firstVersion = std::move(request.httpVersion);
    request.requestLine = incoming->request.requestLine;
    request.httpVersion = incoming->request.httpVersion;
    answerEncoder();
    request.requestLine = std::move(firstRequestLine);
    request.httpVersion = std::move(firstVersion);

    LOG(spdlog::level::info, "{}: Source reconnected from {}", mountName, remoteAddress);
    HTTPSession::start();
    state.store(SourceState::Active);
    if (auto* handOver = MetadataSubscriberHandOver::current()) {
        handOver->adopt(self());
    }
    // The old connection may have broken off inside a frame. The cut piece is taken off the ring
    // here, before afterDone writes the new encoder's first bytes.
    audioBuffer->alignWritePositionToFrame(syncType);
    // Undoes the pause made in endConnection and binds the segmenter to this source again.
    if (segmenter) {
        segmenter->resume(self());
    }
    if (server != nullptr && server->sourceSessions != nullptr) {
        MountSources(*server).reclaimFallbackListeners(mountName, self());
    }
    afterDone();
    // afterDone feeds audio, which may already have closed the session over bad Ogg headers; a
    // read must not be issued then.
    if (closed) {
        return;
    }
    readFromEncoder();
}

// ---- Audio intake

void HTTPSourceSession::onBadOggHeaders() {
    LOG(spdlog::level::err, "{}: Aborting source session due to bad Ogg header sync.", mountName);
    close();
}

void HTTPSourceSession::endStreamAtFrame() {
    audioBuffer->alignWritePositionToFrame(syncType);
    joinAtFrame = true;
    // Swapping with an empty vector releases the memory, which clear() would keep allocated.
    std::vector<uint8_t>().swap(joinBytes);
}

// Bytes go into the ring first and are examined afterwards, so listeners do not wait for format
// detection. The exception is the join after endStreamAtFrame, where bytes are held back until a
// frame start is found. After the write, an Ogg stream goes to the header collector and other
// streams are probed until their codec is known.
void HTTPSourceSession::processAudio(const uint8_t* data, std::size_t length) {
    std::vector<uint8_t> joined;
    if (joinAtFrame && length > 0) {
        // The type is the next stream's own: its headers were read before its first bytes.
        if (syncType != SyncType::MPEGAudio && syncType != SyncType::ADTS) {
            joinAtFrame = false;
            std::vector<uint8_t>().swap(joinBytes);
        } else {
            // Bounded: a stream with no frame start in this much is written as it comes.
            constexpr std::size_t joinSearchLimit = 16384;
            joinBytes.insert(joinBytes.end(), data, data + length);
            const auto first =
                findFollowedFrameStart(joinBytes.data(), static_cast<int64_t>(joinBytes.size()), syncType);
            // With chunks of 6000 bytes and no frame start, 6000 and 12000 are held back, and at
            // 18000 the limit is passed and everything is written from offset 0. If a start is
            // found at offset 417, the 417 bytes before it are dropped and the rest is written.
            if (!first && joinBytes.size() <= joinSearchLimit) {
                return;
            }
            joinAtFrame = false;
            // joined now owns the bytes and lives until the function returns, so data may point
            // into it for the write and the Ogg steps below.
            joined.swap(joinBytes);
            const auto skip = static_cast<std::size_t>(first.value_or(0));
            data = joined.data() + skip;
            length = joined.size() - skip;
        }
    }
    audioBuffer->write(data, static_cast<int64_t>(length));
    // Where these bytes end in the ring's running total, by which listeners name their place.
    const uint64_t end = audioBuffer->totalWritten.load();

    if (syncType == SyncType::Ogg && !oggHeadersPending) {
        // Every new logical stream (the next track of a chained stream) has its header pages collected.
        if (!oggHeaderCollector.followPages(data, length, end - length)) {
            onBadOggHeaders();
            return;
        }
    } else if (oggHeadersPending) {
        pendingOggBytes.insert(pendingOggBytes.end(), data, data + length);
        // Collection is first tried with more than 15000 bytes in hand. If the headers are still
        // incomplete then, the bytes are kept and each further chunk causes a new attempt over all
        // of them.
        if (pendingOggBytes.size() <= 15000) {
            return;
        }
        bool failed = false;
        const bool complete = oggHeaderCollector.collectHeaders(pendingOggBytes.data(), pendingOggBytes.size(), failed,
                                                                end - pendingOggBytes.size());
        if (failed) {
            // The pending state is cleared before the session is ended, so that nothing of the
            // failed attempt is left for a later connection.
            oggHeadersPending = false;
            std::vector<uint8_t>().swap(pendingOggBytes);
            onBadOggHeaders();
            return;
        }
        if (!complete) {
            return;
        }
        oggHeadersPending = false;
        // The pages now live in the collector; the raw copy is no longer needed.
        std::vector<uint8_t>().swap(pendingOggBytes);
        codec = oggHeaderCollector.getCodec();
        // FLAC inside Ogg is known only now, after audio has been written, so the larger ring has
        // to take over the bytes already held.
        if (codec == AudioCodec::FLAC && audioBuffer->capacity() < flacRingSize) {
            auto larger = std::make_shared<StreamAudioBuffer>(flacRingSize);
            const std::vector<uint8_t> held = audioBuffer->snapshot();
            larger->write(held.data(), static_cast<int64_t>(held.size()));
            // The held bytes keep their places in the running total, where the header pages were found.
            larger->totalWritten.store(end);
            replaceAudioBuffer(std::move(larger));
        }
        return;
    }
    // Runs after each chunk until the probe recognises the codec, and not again after that.
    if (codec == AudioCodec::Uninitialized) {
        detectAudioFormat();
    }
}

// ---- Encoder headers and stream format

namespace {

// Sets target from a whole decimal number; false (target unchanged) when the text is anything else.
bool applyNumber(const std::string* text, int32_t& target) {
    if (text == nullptr) {
        return false;
    }
    // strictInt accepts the whole text or nothing, so a header such as "128 kbps" counts as not
    // declared.
    const auto value = tavl::config::strictInt(*text);
    if (!value) {
        return false;
    }
    target = *value;
    return true;
}

// These headers can carry credentials, so the log shows only their names. The comparison is
// case-sensitive and counts on names being held in lower case.
bool isRedactedHeader(const std::string& name) {
    return name == "authorization" || name == "proxy-authorization" || name == "cookie";
}

} // namespace

HeaderFields HTTPSourceSession::getRequestHeaders() const {
    std::shared_lock lock(mutex);
    return requestHeaders;
}

// change runs with the exclusive lock held, so it must not call getRequestHeaders or anything else
// that takes the session lock.
void HTTPSourceSession::updateRequestHeaders(
    const std::function<void(HeaderFields&)>& change) {
    std::unique_lock lock(mutex);
    change(requestHeaders);
}

void HTTPSourceSession::parseSourceHeaders() {
    // Works on local copies that start from the current values, so after a reconnect a number the
    // new headers leave out keeps its old value. Readers on other threads see only the checked
    // results stored at the end.
    int32_t bitrate = this->bitrate;
    int32_t channels = this->channels;
    int32_t sampleRate = this->sampleRate;
    bool bitrateDeclared = false;
    bool sampleRateDeclared = false;
    bitrateDeclared |= applyNumber(findHeader(requestHeaders, "ice-bitrate"), bitrate);
    applyNumber(findHeader(requestHeaders, "ice-channels"), channels);
    sampleRateDeclared |= applyNumber(findHeader(requestHeaders, "ice-samplerate"), sampleRate);
    // The icy names are read after the ice ones and win when valid: ice-bitrate 128 with icy-br
    // 192 gives 192, while an unreadable icy-br leaves 128. The |= keeps the declared flag set by
    // the earlier header.
    bitrateDeclared |= applyNumber(findHeader(requestHeaders, "icy-br"), bitrate);
    applyNumber(findHeader(requestHeaders, "icy-channels"), channels);
    sampleRateDeclared |= applyNumber(findHeader(requestHeaders, "icy-samplerate"), sampleRate);
    sampleRateDeclared |= applyNumber(findHeader(requestHeaders, "icy-sr"), sampleRate);

    if (const std::string* contentType = findHeader(requestHeaders, "content-type")) {
        // A copy, because the map entry is overwritten below while stored may still refer to this
        // text.
        const std::string type = *contentType;
        const auto format = formatOfContentType(type);
        // An unrecognised content type leaves syncType as it was, which is MPEG audio on a new
        // session.
        if (const auto sync = format ? ringSyncType(*format) : std::nullopt) {
            syncType = *sync;
        }
        // Collection starts over for each connection, since a returning encoder sends new header
        // pages. The pending flag directs processAudio to gather bytes until they are complete.
        if (format == StreamFormat::Ogg) {
            oggHeaderCollector.reset();
            pendingOggBytes.clear();
            oggHeadersPending = true;
        }
        if (const std::string_view stored = storedContentType(type); stored != type) {
            std::unique_lock lock(mutex);
            requestHeaders["content-type"] = std::string(stored);
        }
        // This ring starts empty, unlike the one processAudio makes for FLAC inside Ogg. One that
        // is already large enough is kept.
        if (format == StreamFormat::FLAC && audioBuffer->capacity() < flacRingSize) {
            replaceAudioBuffer(std::make_shared<StreamAudioBuffer>(flacRingSize));
        }
    }

    // Consulted when the bitrate or the sample rate is missing, but then all of its valid values
    // apply, even over a number that was declared in its own header.
    if (!bitrateDeclared || !sampleRateDeclared) {
        if (const std::string* info = findHeader(requestHeaders, "ice-audio-info")) {
            std::map<std::string, std::string> items;
            std::size_t begin = 0;
            // Splits on semicolons: for "ice-bitrate=128;ice-channels=2" the first item ends at 15
            // and the next begins at 16. The last item ends at the text's size, which puts begin
            // one past it and ends the loop. Items without an equals sign are skipped, and a
            // repeated key keeps its last value.
            while (begin <= info->size()) {
                std::size_t end = info->find(';', begin);
                if (end == std::string::npos) {
                    end = info->size();
                }
                const std::string item = info->substr(begin, end - begin);
                if (const auto eq = item.find('='); !item.empty() && eq != std::string::npos) {
                    items[item.substr(0, eq)] = item.substr(eq + 1);
                }
                begin = end + 1;
            }
            const auto item = [&items](const char* key) { return findHeader(items, key); };
            applyNumber(item("ice-bitrate"), bitrate);
            applyNumber(item("bitrate"), bitrate);
            applyNumber(item("ice-channels"), channels);
            applyNumber(item("channels"), channels);
            applyNumber(item("ice-samplerate"), sampleRate);
            applyNumber(item("samplerate"), sampleRate);
        }
    }

    // The cast folds negative numbers into the upper check: -1 becomes 4294967295. A missing
    // header is 0 on a new session and fails the lower one. The flag marks 44100 as a stand-by
    // value that detectAudioFormat may replace.
    if (static_cast<uint32_t>(sampleRate) < 8000 || static_cast<uint32_t>(sampleRate) > 192000) {
        LOG(spdlog::level::warn, "{}: Samplerate header missing or outside acceptable range: {}", mountName,
            sampleRate);
        sampleRate = 44100;
        sampleRateInvalid = true;
    }
    if (static_cast<uint32_t>(channels) < 1 || static_cast<uint32_t>(channels) > 2) {
        LOG(spdlog::level::warn, "{}: Channels header missing or outside acceptable range: {}", mountName, channels);
        channels = 2;
    }
    // The value is in kbps, so an encoder that sends 128000 fails the check, gets 128 for now and
    // has the detected bitrate put in its place later.
    if (static_cast<uint32_t>(bitrate) < 2 || static_cast<uint32_t>(bitrate) > 1500) {
        LOG(spdlog::level::warn, "{}: Bitrate header missing or outside acceptable range: {} kbps", mountName,
            bitrate);
        bitrate = 128;
        bitrateInvalid = true;
    }
    this->bitrate = bitrate;
    this->channels = channels;
    this->sampleRate = sampleRate;
    coreSampleRate = sampleRate;

    if (bitrateInvalid) {
        LOG(spdlog::level::info, "{}: HTTP Headers sent by encoder were:", mountName);
        // Names and values are the encoder's own text, so both are escaped before they reach the
        // log.
        for (const auto& [name, value] : requestHeaders) {
            if (isRedactedHeader(name)) {
                LOG(spdlog::level::info, "{}:     {} header redacted", mountName, escapeLogText(name));
            } else {
                LOG(spdlog::level::info, "{}:     {}: {}", mountName, escapeLogText(name), escapeLogText(value));
            }
        }
    }
}

void HTTPSourceSession::detectAudioFormat() {
    // Starts as the declared rate, so that rate stands if the probe does not set another.
    uint32_t coreRate = static_cast<uint32_t>(sampleRate.load());
    codec = audioBuffer->probeFormat(syncType, detectedSampleRate, coreRate, detectedBitrate);
    // Detected values replace declared ones only once the stream has been recognised.
    if (codec == AudioCodec::Uninitialized) {
        return;
    }
    int32_t bitrate = this->bitrate;
    int32_t channels = this->channels;
    int32_t sampleRate = this->sampleRate;
    int32_t coreSampleRate = this->coreSampleRate;
    constexpr uint32_t largestRate = 2147483647;
    // A larger value would turn negative in the signed fields. Detected numbers are then ignored:
    // the header values stay, and the checks for zero below fill in whatever is still unset.
    if (detectedSampleRate > largestRate || coreRate > largestRate) {
        LOG(spdlog::level::warn, "{}: Invalid samplerate or bitrate detected, defaulting to 44100/128", mountName);
    } else {
        // A validly declared rate outranks the detected one. Without a rate header,
        // parseSourceHeaders stored 44100 and set the flag, so a detected 48000 replaces it here.
        if (sampleRate == 0 || sampleRateInvalid) {
            sampleRate = static_cast<int32_t>(detectedSampleRate);
        }
        coreSampleRate = static_cast<int32_t>(coreRate);
        // parseSourceHeaders does not store 0, so a zero means that no header value was applied. A
        // declared 128 stays even if the probe finds 192, while a 128 flagged invalid becomes 192
        // with 2 channels.
        if (bitrate == 0) {
            bitrate = detectedBitrate;
            if (channels == 0 || bitrateInvalid) {
                channels = 2;
            }
        } else if (bitrateInvalid) {
            bitrate = detectedBitrate;
            channels = 2;
        } else if (channels == 0) {
            channels = 2;
        }
    }
    // Last resort for values that neither the headers nor the probe supplied, so that no zero is
    // published after recognition.
    if (sampleRate == 0) {
        sampleRate = 44100;
    }
    if (coreSampleRate == 0) {
        coreSampleRate = 44100;
    }
    if (bitrate == 0) {
        bitrate = 128;
    }
    if (channels == 0) {
        channels = 2;
    }
    this->bitrate = bitrate;
    this->channels = channels;
    this->sampleRate = sampleRate;
    this->coreSampleRate = coreSampleRate;
    // The codec is known from here on, which was the condition that made the earlier call from
    // start return.
    startHLS();
}

// Meant for equality tests only: a missing header adds nothing, and the icy headers do not count.
// It reads requestHeaders without the lock, so it belongs on the strand, where a reconnect
// replaces them.
std::string HTTPSourceSession::getFormatSignature() const {
    std::string signature;
    for (const char* name : {"ice-audio-info", "ice-samplerate", "ice-bitrate", "ice-channels"}) {
        if (const std::string* value = findHeader(requestHeaders, name)) {
            signature += *value;
        }
    }
    // A reconnecting encoder's headers are compared before they are parsed: its content type counts
    // under the name the source keeps, so "audio/ogg" and the stored "application/ogg" are one format.
    if (const std::string* contentType = findHeader(requestHeaders, "content-type")) {
        signature += storedContentType(*contentType);
    }
    return signature;
}

// The exact comparison relies on parseSourceHeaders having rewritten the content type to its
// stored name; before that, "audio/ogg" would not match.
bool HTTPSourceSession::isOggStream() const {
    const std::string* contentType = findHeader(requestHeaders, "content-type");
    return contentType != nullptr && *contentType == contentTypeOf(StreamFormat::Ogg);
}
