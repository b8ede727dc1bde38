// A listener's place in its mount's ring: the frame sync on the stream's type, the look ahead of the
// reader, the cut to whole frames, and what follows a lap or a take-back.

#include "listener/RingFollower.h"

#include "stream/StreamFormat.h"

#include <atomic>
#include <utility>

namespace {

// Buffered bytes past which a frame search that found nothing is not repeated: the stream has no frames
// to find, and the listener gets its bytes as they are.
constexpr int64_t frameSyncGiveUpBytes = 16384;

bool framesFollowed(SyncType type) {
    return type == SyncType::MPEGAudio || type == SyncType::ADTS;
}

} // namespace

void RingFollower::readFrom(std::shared_ptr<StreamAudioBuffer> ring, StartMode start) {
    ringReader = StreamAudioBufferReader(std::move(ring));
    ringReader.setStartPosition(start);
    syncWanted = false;
}

bool RingFollower::follow(std::shared_ptr<StreamAudioBuffer> ring, StartMode start) {
    if (ring == ringReader.getBuffer()) {
        return false;
    }
    readFrom(std::move(ring), start);
    return true;
}

std::optional<SyncType> RingFollower::syncToFormat(const std::string* contentType, int bitrateKbps) {
    trackFrames(false);
    const auto format = contentType != nullptr ? formatOfContentType(*contentType) : std::nullopt;
    const auto sync = format ? ringSyncType(*format) : std::nullopt;
    if (!sync) {
        return std::nullopt;
    }
    type = *sync;
    const bool found = ringReader.syncToFrame(type, bitrateKbps);
    trackFrames(found);
    // Too few bytes to hold a whole MPEG audio or ADTS frame and its follower's header (a source that has
    // only just begun, or a place near the newest audio): the send loop waits and syncs again once more
    // audio is there, so that the listener never starts inside a frame.
    syncWanted = !found && framesFollowed(type) && ringReader.bytesAvailable() < frameSyncGiveUpBytes;
    return type;
}

RingFollower::Ahead RingFollower::look(SendInputs& in, const uint8_t*& data) {
    Ahead ahead;
    if (frameTail.frame().pending) {
        // Lapped inside a frame: its rest goes out from the copy, then the reader resyncs.
        if (frameTail.tailDone()) {
            ahead.lapped = true;
            return ahead;
        }
        in.fromFrameTail = true;
        data = frameTail.tailRest();
        in.contiguous = in.total = frameTail.tailLeft();
        return ahead;
    }
    if (const auto view = ringReader.viewUnlocked()) {
        // By the writer's published total alone: the send checks the bytes again under the lock.
        ahead.lapped = view->lapped;
        in.total = view->total;
        in.contiguous = view->contiguous;
        data = view->data;
        return ahead;
    }
    // One lock for the whole view: what is there in all, what is there in one piece, and whether the
    // reader was lapped.
    const StreamAudioBuffer& ring = *ringReader.getBuffer();
    const StreamAudioBuffer::ReadLock held(ring);
    ahead.tookBack = ringReader.followTakeBack(held);
    ahead.lapped = ring.overwritten(held, ringReader.getReadTotal());
    in.total = ring.getDistance(held, ringReader.getReadPosition(), true);
    ring.getReadWindow(held, ringReader.getReadPosition(), data, in.contiguous);
    if (ahead.tookBack) {
        trackFrames(true);
    }
    return ahead;
}

std::optional<int64_t> RingFollower::cutToWholeFrames(int64_t chunk, StreamAudioBuffer::ReadLock& ringLock) {
    const FrameTailKeeper::FrameTail& tail = frameTail.frame();
    if (!tail.tracked) {
        return chunk;
    }
    const StreamAudioBuffer& ring = *ringReader.getBuffer();
    ringLock = ring.lockForReading();
    // The look was taken without the lock: a write since may have overtaken the frame the player is inside.
    if (ring.overwritten(ringLock, tail.frameStart)) {
        ringLock.release();
        return std::nullopt;
    }
    // Nothing is written while the lock is held.
    const uint64_t written = ring.totalWritten.load(std::memory_order_acquire);
    return frameTail.chunkWithinWholeFrames(ringReader.getReadTotal(), chunk, written, [&](uint64_t place) {
        return ringReader.frameLengthAt(ringLock, type, place);
    });
}

void RingFollower::keepFrameTail(const StreamAudioBuffer::ReadLock& held, uint64_t sent) {
    frameTail.keepAfterSend(
        sent, [&](uint64_t place) { return ringReader.frameLengthAt(held, type, place); },
        [&](uint64_t from, int64_t size, uint8_t* out) { return ringReader.copyOut(held, from, size, out); });
}

bool RingFollower::finishLappedFrame() {
    if (!frameTail.frame().pending && frameTail.startTail(ringReader.getReadTotal())) {
        return true;
    }
    ringReader.resyncToLiveEdge();
    trackFrames(false);
    // A frame start can only be looked for once audio has followed the live edge.
    syncWanted = true;
    return false;
}

void RingFollower::trackFrames(bool onFrame) {
    frameTail.trackFrames(onFrame && framesFollowed(type), ringReader.getReadTotal());
}
