#pragma once

// Keeping a listener's audio whole across a lap of the ring: the frame it is inside, and a copy of
// its rest.

#include <cstddef>
#include <cstdint>
#include <vector>

// The frame a listener's player is inside, followed through what the player gets (MPEG audio and ADTS),
// with a copy of that frame's rest taken while it was intact: when the writer laps the listener, the
// frame is finished from the copy before the listener resyncs, so the player never gets a torn frame.
// A plain member of its HTTPListenerSession, used only on the session's strand. The ring is reached
// through the callables the walks take, called while the caller holds the ring's lock.
class FrameTailKeeper {
  public:
    // frameStart is where the frame holding the next byte to send starts (running total). When that
    // byte lies inside the frame, bytes holds the rest of the frame from start on; pending: a lap is
    // finishing the frame from the copy, sent bytes of it gone out.
    struct FrameTail {
        bool tracked = false;
        bool pending = false;
        uint64_t frameStart = 0;
        // A frame start at or after frameStart that the chunk's cut found by walking the frames up to it,
        // so that the walk after the send need not parse them again.
        uint64_t knownStart = 0;
        uint64_t start = 0;
        std::size_t sent = 0;
        std::vector<uint8_t> bytes;
    };

    const FrameTail& frame() const { return tail; }

    // Follows frames from from, a frame start when tracked; any kept copy is dropped.
    void trackFrames(bool tracked, uint64_t from) {
        tail.tracked = tracked;
        tail.frameStart = from;
        tail.knownStart = from;
        tail.pending = false;
        tail.sent = 0;
        tail.bytes.clear();
    }
    // The frames are lost (a tag or junk in the stream): bytes go out as they come until the next sync.
    void loseFrames() {
        tail.tracked = false;
        tail.bytes.clear();
    }
    // The frame holding the next byte to send starts length bytes further on.
    void passFrame(int64_t length) { tail.frameStart += static_cast<uint64_t>(length); }
    // The walk of a chunk's cut found a frame start at place (at or after frameStart).
    void frameStartFound(uint64_t place) { tail.knownStart = place; }
    // Moves on to the frame start the cut found, when the next byte to send lies at or past it.
    void passFramesToKnown(uint64_t sent) {
        if (tail.knownStart > tail.frameStart && tail.knownStart <= sent) {
            tail.frameStart = tail.knownStart;
        }
    }
    void dropTailCopy() { tail.bytes.clear(); }
    // Whether the kept copy already holds the frame's rest from sent on, up to frameEnd.
    bool holdsTail(uint64_t sent, uint64_t frameEnd) const {
        return !tail.bytes.empty() && tail.start <= sent && tail.start + tail.bytes.size() == frameEnd;
    }
    // Where the frame at frameStart ends when the kept copy holds its rest, else 0: known without its
    // header, which the writer may have overwritten since the copy was taken.
    uint64_t keptFrameEnd() const {
        const uint64_t end = tail.start + tail.bytes.size();
        return !tail.bytes.empty() && tail.start > tail.frameStart && end > tail.frameStart ? end : 0;
    }
    // Makes room for the frame's rest from from on, size bytes; the caller fills it (or drops it).
    uint8_t* keepTail(uint64_t from, std::size_t size) {
        tail.bytes.resize(size);
        tail.start = from;
        return tail.bytes.data();
    }
    // After a lap with bytes up to sent gone out: when the kept copy holds the rest of the frame the
    // player is inside, that rest goes out from the copy next (true).
    bool startTail(uint64_t sent) {
        if (!tail.tracked || tail.frameStart >= sent || tail.bytes.empty() || tail.start > sent ||
            sent >= tail.start + tail.bytes.size()) {
            return false;
        }
        tail.pending = true;
        tail.sent = static_cast<std::size_t>(sent - tail.start);
        return true;
    }
    bool tailDone() const { return tail.sent >= tail.bytes.size(); }
    const uint8_t* tailRest() const { return tail.bytes.data() + tail.sent; }
    int64_t tailLeft() const { return static_cast<int64_t>(tail.bytes.size() - tail.sent); }
    // Takes bytes of the rest for a chunk; returns their place in the running total.
    uint64_t takeTail(int64_t bytes) {
        const uint64_t at = tail.start + tail.sent;
        tail.sent += static_cast<std::size_t>(bytes);
        return at;
    }

    // Shortens a chunk of the ring from start (running total) that would end inside a frame not yet
    // written in full (written: the writer's running total). lengthAt(place) is the length of the frame
    // starting there: 0 when no frame starts there, negative when its header is not all written.
    template <typename LengthAt>
    int64_t chunkWithinWholeFrames(uint64_t start, int64_t chunk, uint64_t written, LengthAt&& lengthAt);
    // After bytes up to sent (running total) went out: finds the frame holding the next byte and, when
    // that byte lies inside it, keeps a copy of the frame's rest through copyOut(from, size, out), which
    // is false when those bytes are no longer there.
    template <typename LengthAt, typename CopyOut> void keepAfterSend(uint64_t sent, LengthAt&& lengthAt, CopyOut&& copyOut);

  private:
    FrameTail tail;
};

template <typename LengthAt>
int64_t FrameTailKeeper::chunkWithinWholeFrames(uint64_t start, int64_t chunk, uint64_t written, LengthAt&& lengthAt) {
    const uint64_t end = start + static_cast<uint64_t>(chunk);
    uint64_t frameStart = tail.frameStart;
    // The last frame start at or before the chunk's end: where the walk after the send picks up.
    uint64_t lastStart = frameStart;
    while (frameStart < end) {
        const int64_t length = lengthAt(frameStart);
        if (length == 0) {
            loseFrames();
            return chunk;
        }
        if (length < 0 || frameStart + static_cast<uint64_t>(length) > written) {
            // The chunk would end inside a frame whose end is not written yet: it ends before that frame.
            frameStartFound(frameStart);
            return frameStart > start ? static_cast<int64_t>(frameStart - start) : 0;
        }
        lastStart = frameStart;
        frameStart += static_cast<uint64_t>(length);
    }
    frameStartFound(frameStart == end ? frameStart : lastStart);
    return chunk;
}

template <typename LengthAt, typename CopyOut>
void FrameTailKeeper::keepAfterSend(uint64_t sent, LengthAt&& lengthAt, CopyOut&& copyOut) {
    if (!tail.tracked) {
        return;
    }
    // The frames up to the one the chunk's cut found were parsed already, in bytes that went out intact.
    passFramesToKnown(sent);
    int64_t length = 0;
    while (tail.frameStart < sent) {
        // The frame whose rest is kept began before bytes that went out earlier: the writer may have
        // overwritten its header by now, but its end is known from the copy. Every later header lies
        // in the bytes just sent, which were intact.
        const uint64_t keptEnd = keptFrameEnd();
        length = keptEnd != 0 ? static_cast<int64_t>(keptEnd - tail.frameStart) : lengthAt(tail.frameStart);
        if (length <= 0) {
            loseFrames();
            return;
        }
        if (tail.frameStart + static_cast<uint64_t>(length) > sent) {
            break;
        }
        passFrame(length);
    }
    if (tail.frameStart == sent) {
        dropTailCopy();
        return;
    }
    const uint64_t frameEnd = tail.frameStart + static_cast<uint64_t>(length);
    if (holdsTail(sent, frameEnd)) {
        return;
    }
    const auto size = static_cast<std::size_t>(frameEnd - sent);
    if (!copyOut(sent, static_cast<int64_t>(size), keepTail(sent, size))) {
        dropTailCopy();
    }
}
