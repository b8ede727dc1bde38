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
        const auto elapsedMs = static_cast<uint64_t>(
            std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now() - source->getAdBreakStart())
                                     .count()));
        // The break's adverts, and any that arrived before the stream started, each once and in break order.
        adverts.joinBreak(source->getMidrollAds(), elapsedMs, follower.syncType());
        frameEnd.forgetEnd();
        sendStreamingAudio(boost::system::error_code());
        return;
    }
    adverts.setState(PlaybackState::Streaming);
    if (!followSourceRing()) {
        follower.reader().setStartPosition(settings.startMode);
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
            if (adverts.handOverToPostroll(self(), {sendState, settings.metaInt, options.inactivity},
                                           frameEnd)) {
                return;
            }
        }
    }
    if (oggHeadersPending) {
        startOggStream();
        return;
    }
    if (adverts.inMidroll()) {
        adverts.streamMidroll(self(), {sendState, frameEnd, pollTimer, settings.metaInt, options.inactivity});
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
    // goes on from there, with the new connection's first byte. A frame end that was being counted towards
    // lies in bytes that are gone; a switch waiting for one runs now.
    if (follower.followTakeBack() && frameEnd.frameLost()) {
        return;
    }
    if (follower.frameSyncPending() && !settleFrameSync()) {
        return;
    }
    const uint8_t* data = nullptr;
    SendInputs in{.holdBack = settings.holdBackBytes,
                  .toFrameEnd = frameEnd.bytesToEnd(),
                  .metaInt = settings.metaInt,
                  .untilMetadata = sendState.bytesUntilMetadata(),
                  .tls = socket.useTLS};
    const RingFollower::Ahead ahead = follower.look(in, data);
    if (ahead.tookBack && frameEnd.frameLost()) {
        return;
    }
    if (ahead.lapped) {
        afterLap();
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
    writePlannedChunk(data, plan, in.fromFrameTail);
}

bool HTTPListenerSession::settleFrameSync() {
    if (follower.reader().bytesAvailable() <= settings.holdBackBytes) {
        if (followSourceRing()) {
            sendStreamingAudio(boost::system::error_code());
        } else {
            waitForAudio();
        }
        return false;
    }
    follower.frameSyncSettled();
    syncToSourceFormat(false);
    if (follower.frameSyncPending()) {
        // Still no whole frame: wait for more audio rather than start inside one.
        waitForAudio();
        return false;
    }
    return true;
}

void HTTPListenerSession::writePlannedChunk(const uint8_t* data, const SendPlan& plan, bool fromFrameTail) {
    if (fromFrameTail) {
        writeChunk(data, plan.length, follower.takeFrameTail(plan.length), true, false);
        return;
    }
    int64_t chunk = plan.length;
    // The lock taken for the cut stays held through a plain send, so that a send costs one lock pass.
    StreamAudioBuffer::ReadLock ringLock;
    if (frameEnd.bytesToEnd() < 0) {
        const std::optional<int64_t> whole = follower.cutToWholeFrames(chunk, ringLock);
        if (!whole) {
            afterLap();
            return;
        }
        chunk = *whole;
    }
    if (chunk < 1) {
        ringLock.release();
        waitForAudio();
        return;
    }
    const uint64_t chunkTotal = follower.takeRing(chunk);
    // A chunk cut short (record size, blocks per send, a frame end due) goes on at once after its write.
    writeChunk(data, chunk, chunkTotal, false, plan.waitsAfter(chunk), std::move(ringLock));
}

void HTTPListenerSession::afterLap() {
    // The rest of the frame the player is inside goes out from its copy first, then the listener resyncs.
    if (follower.finishLappedFrame()) {
        frameEnd.forgetEnd();
        streamFromRing();
        return;
    }
    LOG(spdlog::level::warn, "{}: Listener fell a whole ring behind; resuming at the newest audio",
        source->mountName);
    if (!frameEnd.frameLost()) {
        waitForAudio();
    }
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
        follower.reader().moveBack(cut.givenBack);
    }
}

bool HTTPListenerSession::followSourceRing() {
    if (!follower.follow(source->getAudioBuffer(), settings.startMode)) {
        return false;
    }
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
    StreamAudioBufferReader& reader = follower.reader();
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
