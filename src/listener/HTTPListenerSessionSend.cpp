// The send loop of a listener: passes that each start one write or one wait, ring audio written straight
// out of the ring, ICY metadata blocks at the interval, and the Ogg header pages of a joining listener.

#include "listener/HTTPListenerSession.h"

#include "ads/MidrollAd.h"
#include "logger.h"
#include "stream/HTTPSourceSession.h"
#include "stream/SourceMetadata.h"

#include <algorithm>
#include <array>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstring>
#include <iostream>
#include <span>
#include <utility>

void HTTPListenerSession::startStreaming() {
    sendState.streamingBegan();
    if (source->isAdBreakActive()) {
        joinAdBreak();
        return;
    }
    adverts.setState(PlaybackState::Streaming);
    if (!followSourceRing()) {
        reader.setStartPosition(settings.startMode);
        syncToSourceFormat(false);
    }
    sendStreamingAudio(boost::system::error_code());
}

void HTTPListenerSession::sendStreamingAudio(const boost::system::error_code& error) {
    if (closed || error || !socket.is_open()) {
        return;
    }
    // A frame-end action due now (a move, or one left for this pass by a write that was under way).
    if (frameEnd.waiting() && frameEnd.bytesToEnd() <= 0) {
        frameEnd.run();
        return;
    }
    if (settings.timeLimitSeconds != 0) {
        const auto elapsed =
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - startTime);
        if (elapsed.count() >= static_cast<int64_t>(settings.timeLimitSeconds)) {
            if (handOverToPostroll()) {
                return;
            }
        }
    }
    if (oggHeadersPending) {
        startOggStream();
        return;
    }
    if (adverts.inMidroll()) {
        streamMidroll();
        return;
    }
    if (adverts.state() != PlaybackState::Streaming) {
        if (settings.metaInt != 0 && sendState.bytesUntilMetadata() <= 0) {
            sendIcyMetadata([this] { sendStreamingAudio(boost::system::error_code()); });
            return;
        }
        LOG(spdlog::level::warn, "{}: Listener sending audio in unknown state", source->mountName);
        waitForAudio();
        return;
    }
    streamFromRing();
}

void HTTPListenerSession::streamFromRing() {
    // The source went back to a frame start that this listener had passed (a reconnecting encoder): it
    // goes on from there, with the new connection's first byte.
    if (!frameTail.frame().pending && reader.followTakeBack() && afterTakeBack()) {
        return;
    }
    if (sendState.frameSyncPending() && !settleFrameSync()) {
        return;
    }
    const uint8_t* data = nullptr;
    SendInputs in;
    if (!viewAhead(in, data)) {
        return;
    }
    const SendPlan plan = planSend(in, ListenerSendState::maxBlocksPerSend);
    if (plan.step == SendPlan::Step::Block) {
        sendIcyMetadata([this] { sendStreamingAudio(boost::system::error_code()); });
        return;
    }
    // Right after a write there is mostly nothing more; only a pass that finds nothing after a wait asks
    // whether the source moved to a new ring (a copy of the source's shared ring pointer, under its lock).
    const bool afterWrite = sendState.takeChunkWritten();
    if (plan.step == SendPlan::Step::Nothing) {
        if (!afterWrite && followSourceRing()) {
            sendStreamingAudio(boost::system::error_code());
        } else {
            waitForAudio();
        }
        return;
    }
    if (in.fromFrameTail) {
        const uint64_t at = frameTail.takeTail(plan.length);
        writeChunk(data, plan.length, at, true, false);
        return;
    }
    writeRingChunk(data, plan);
}

bool HTTPListenerSession::settleFrameSync() {
    if (reader.bytesAvailable() <= settings.holdBackBytes) {
        if (followSourceRing()) {
            sendStreamingAudio(boost::system::error_code());
        } else {
            waitForAudio();
        }
        return false;
    }
    sendState.frameSyncSettled();
    syncToSourceFormat(false);
    if (sendState.frameSyncPending()) {
        // Still no whole frame: wait for more audio rather than start inside one.
        waitForAudio();
        return false;
    }
    return true;
}

bool HTTPListenerSession::viewAhead(SendInputs& in, const uint8_t*& data) {
    in.holdBack = settings.holdBackBytes;
    in.toFrameEnd = frameEnd.bytesToEnd();
    in.metaInt = settings.metaInt;
    in.untilMetadata = sendState.bytesUntilMetadata();
    in.tls = socket.useTLS;
    if (frameTail.frame().pending) {
        // Lapped inside a frame: its rest goes out from the copy, then the listener resyncs.
        if (frameTail.tailDone()) {
            resyncAfterLap();
            return false;
        }
        in.fromFrameTail = true;
        data = frameTail.tailRest();
        in.contiguous = in.total = frameTail.tailLeft();
        return true;
    }
    bool lapped = false;
    bool followed = false;
    if (const auto view = reader.viewUnlocked()) {
        // By the writer's published total alone: the send checks the bytes again under the lock.
        lapped = view->lapped;
        in.total = view->total;
        in.contiguous = view->contiguous;
        data = view->data;
    } else {
        // One lock for the whole view: what is there in all, what is there in one piece, and whether the
        // reader was lapped.
        const StreamAudioBuffer& ring = *reader.getBuffer();
        const StreamAudioBuffer::ReadLock held(ring);
        followed = reader.followTakeBack(held);
        lapped = ring.overwritten(held, reader.getReadTotal());
        in.total = ring.getDistance(held, reader.getReadPosition(), true);
        ring.getReadWindow(held, reader.getReadPosition(), data, in.contiguous);
    }
    if (followed && afterTakeBack()) {
        return false;
    }
    if (lapped) {
        finishFrameAfterLap();
        return false;
    }
    return true;
}

void HTTPListenerSession::writeRingChunk(const uint8_t* data, const SendPlan& plan) {
    int64_t chunk = plan.length;
    // The lock taken for the cut stays held through a plain send, so that a send costs one lock pass.
    StreamAudioBuffer::ReadLock ringLock;
    const FrameTailKeeper::FrameTail& tail = frameTail.frame();
    if (tail.tracked && frameEnd.bytesToEnd() < 0) {
        const StreamAudioBuffer& ring = *reader.getBuffer();
        ringLock = ring.lockForReading();
        // The view was taken without the lock: a write since may have overtaken the frame the player is
        // inside. That frame is then finished from its copy, as after a lap.
        if (ring.overwritten(ringLock, tail.frameStart)) {
            ringLock.release();
            finishFrameAfterLap();
            return;
        }
        chunk = chunkWithinWholeFrames(ringLock, chunk);
    }
    if (chunk < 1) {
        ringLock.release();
        waitForAudio();
        return;
    }
    const uint64_t chunkTotal = reader.getReadTotal();
    reader.advance(chunk);
    // A chunk cut short (record size, blocks per send, a frame end due) goes on at once after its write.
    writeChunk(data, chunk, chunkTotal, false, plan.waitsAfter(chunk), std::move(ringLock));
}

void HTTPListenerSession::finishFrameAfterLap() {
    // The rest of the frame the player is inside goes out from its copy first, then the listener resyncs.
    if (frameTail.startTail(reader.getReadTotal())) {
        frameEnd.forgetEnd();
        streamFromRing();
        return;
    }
    resyncAfterLap();
}

// ---- Frame tracking

void HTTPListenerSession::trackFramesFromReader(bool onFrame) {
    frameTail.trackFrames(onFrame && (syncType == SyncType::MPEGAudio || syncType == SyncType::ADTS),
                          reader.getReadTotal());
}

int64_t HTTPListenerSession::chunkWithinWholeFrames(const StreamAudioBuffer::ReadLock& held, int64_t chunk) {
    // Nothing is written while the lock is held.
    const uint64_t written = reader.getBuffer()->totalWritten.load(std::memory_order_acquire);
    return frameTail.chunkWithinWholeFrames(reader.getReadTotal(), chunk, written, [&](uint64_t place) {
        return reader.frameLengthAt(held, syncType, place);
    });
}

void HTTPListenerSession::keepFrameTail(const StreamAudioBuffer::ReadLock& held, uint64_t sent) {
    frameTail.keepAfterSend(
        sent, [&](uint64_t place) { return reader.frameLengthAt(held, syncType, place); },
        [&](uint64_t from, int64_t size, uint8_t* out) { return reader.copyOut(held, from, size, out); });
}

// ---- Chunk writes

void HTTPListenerSession::writeChunk(const uint8_t* data, int64_t length, uint64_t chunkTotal, bool fromCopy,
                                     bool thenWait, StreamAudioBuffer::ReadLock ringLock) {
    // Only a chunk cut to a pending frame end counts towards it.
    const int blocks = sendState.beginChunk(data, length, chunkTotal, fromCopy, frameEnd.bytesToEnd() > 0,
                                            thenWait, settings.metaInt);
    if (blocks > 0) {
        // Built without the ring's lock: the text comes from the source under its own locks.
        ringLock.release();
        // Built first: building may move the block buffer.
        const std::size_t size = buildIcyBlock();
        sendState.setFirstBlock(icy.data(), size);
    }
    sendState.beginWrite();
    writer.write(
        std::shared_ptr<ChunkWriter::Host>(shared_from_this(), static_cast<ChunkWriter::Host*>(this)),
        std::move(ringLock));
}

void HTTPListenerSession::chunkWritten(std::size_t bytes, bool thenWait) {
    sendState.writeEnded();
    if (closed) {
        return;
    }
    if (bytes > 0) {
        extendTimeout(options.inactivity);
    }
    bytesSent += bytes;
    source->listenerBytesSent.fetch_add(bytes, std::memory_order_relaxed);
    if (sendState.chunk().countsToFrameEnd) {
        frameEnd.countSent(static_cast<int64_t>(bytes));
    }
    if (thenWait) {
        waitForAudio();
        return;
    }
    sendState.chunkWritten();
    sendStreamingAudio(boost::system::error_code());
}

void HTTPListenerSession::chunkDropped() {
    sendStreamingAudio(boost::system::error_code());
}

void HTTPListenerSession::chunkFailed(const boost::system::error_code& error) {
    if (!error) {
        close();
        return;
    }
    handleError(error);
}

void HTTPListenerSession::cutChunk(int64_t length) {
    const bool fromCopy = sendState.chunk().fromCopy;
    const ListenerSendState::Cut cut = sendState.cutChunk(length);
    if (cut.firstBlockDropped) {
        // The block with the new text never goes out: the next one carries the text again.
        icy.forget();
    }
    if (!fromCopy) {
        reader.moveBack(cut.givenBack);
    }
}

bool HTTPListenerSession::afterTakeBack() {
    // A frame end that was being counted towards lies in bytes that are gone; the place followed to is a
    // frame start, so a switch waiting for one runs now.
    frameEnd.forgetEnd();
    trackFramesFromReader(true);
    if (frameEnd.waiting()) {
        frameEnd.run();
        return true;
    }
    return false;
}

void HTTPListenerSession::resyncAfterLap() {
    LOG(spdlog::level::warn, "{}: Listener fell a whole ring behind; resuming at the newest audio",
        source->mountName);
    reader.resyncToLiveEdge();
    trackFramesFromReader(false);
    // A frame start can only be looked for once audio has followed the live edge.
    sendState.frameSyncNeeded();
    frameEnd.forgetEnd();
    if (frameEnd.waiting()) {
        frameEnd.run();
        return;
    }
    waitForAudio();
}

bool HTTPListenerSession::followSourceRing() {
    std::shared_ptr<StreamAudioBuffer> current = source->getAudioBuffer();
    if (current == reader.getBuffer()) {
        return false;
    }
    reader = StreamAudioBufferReader(std::move(current));
    reader.setStartPosition(settings.startMode);
    sendState.frameSyncSettled();
    frameEnd.forgetEnd();
    syncToSourceFormat(false);
    return true;
}

// ---- Whole writes (header pages, metadata blocks)

bool HTTPListenerSession::writeCompleted(const boost::system::error_code& error) {
    sendState.writeEnded();
    if (error == boost::asio::error::operation_aborted) {
        return false;
    }
    if (error) {
        handleError(error);
        return false;
    }
    if (closed) {
        return false;
    }
    extendTimeout(options.inactivity);
    return true;
}

// ---- Ogg header pages

void HTTPListenerSession::startOggStream() {
    // The header pages belong to the ring the reader is placed in.
    followSourceRing();
    reader.followTakeBack();
    const uint64_t place = reader.getReadTotal();
    const auto start = source->oggHeaderCollector.listenerStart(place);
    if (!start.ready || start.pages->empty()) {
        // The header pages of the stream at the reader's place are still being collected, and a player
        // cannot decode without them.
        waitForAudio();
        return;
    }
    oggHeadersPending = false;
    // Header pages the player is about to receive are skipped in the ring, so that it never gets one twice.
    if (start.position > place) {
        reader.advance(static_cast<int64_t>(start.position - place));
    }
    sendState.beginWrite();
    // The published page vector never changes, so the write uses it in place; the handler holds it.
    const std::shared_ptr<const std::vector<uint8_t>>& pages = start.pages;
    writer.writeWhole(self(), boost::asio::buffer(*pages), &HTTPListenerSession::onOggHeadersWritten, pages);
}

void HTTPListenerSession::onOggHeadersWritten(const boost::system::error_code& error, std::size_t bytes) {
    if (!writeCompleted(error)) {
        return;
    }
    // The whole of the pages went out.
    const auto size = static_cast<int64_t>(bytes);
    if (settings.metaInt != 0) {
        if (sendState.bytesUntilMetadata() < size) {
            LOG(spdlog::level::err,
                "Ogg header larger than icy-metadata interval size. Increase the metadata interval size.");
        }
        // The pages count as audio, up to a block that is due at once.
        sendState.countAudio(std::min(size, sendState.bytesUntilMetadata()));
    }
    sendStreamingAudio(boost::system::error_code());
}

// ---- ICY metadata blocks

std::size_t HTTPListenerSession::buildIcyBlock() {
    // Taken before the text, so that a change while it is built only costs a rebuild next time.
    const MidrollAd* advert = adverts.playing();
    const uint64_t stamp = advert != nullptr ? 0 : source->getMetadataStamp();
    return icy.build(stamp, [&] {
        const std::shared_ptr<SourceMetadataMap> metadata =
            advert != nullptr ? advert->metadata : source->getMetadata();
        return IcyBlockWriter::blockText(currentSongTitle(), metadata.get(),
                                         settings.serverTypeClient || settings.extendedMetadata);
    });
}

void HTTPListenerSession::sendIcyMetadata(std::function<void()> continuation) {
    if (!icy.enabled()) {
        LOG(spdlog::level::warn, "Skipping metadata for listener without icy-metadata");
        return;
    }
    const std::size_t size = buildIcyBlock();
    sendState.restartCountdown(settings.metaInt);
    metadataContinuation = std::move(continuation);
    sendState.beginWrite();
    writer.writeWhole(self(), boost::asio::buffer(icy.data(), size), &HTTPListenerSession::onMetadataWritten);
}

void HTTPListenerSession::onMetadataWritten(const boost::system::error_code& error, std::size_t) {
    if (!writeCompleted(error)) {
        return;
    }
    std::function<void()> next = std::move(metadataContinuation);
    metadataContinuation = nullptr;
    if (next) {
        next();
    }
}
