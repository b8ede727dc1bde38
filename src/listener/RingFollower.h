#pragma once

// A listener's place in its mount's ring: the reader, the frame type of the stream, and the frame the
// player is inside.

#include "listener/FrameTailKeeper.h"
#include "listener/SendPlanner.h"
#include "stream/StreamAudioBuffer.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

// The reading side of one listener's send loop: the reader in the mount's ring, the frame type taken from
// the source's content type, the frame the player is inside with the copy of its rest that finishes it
// after a lap, and whether the reader still waits to be moved to a frame start. It does no I/O and knows
// no session: the session asks it what lies ahead, takes chunks from it and acts on what it reports.
// A plain member of its HTTPListenerSession, used only on the session's strand.
class RingFollower {
  public:
    // What a look ahead of the reader found.
    struct Ahead {
        // The reader followed the source back to a frame start; the frames are followed from there.
        bool tookBack = false;
        // Nothing goes out now: the reader was lapped, or the lapped frame's rest has gone out (see
        // finishLappedFrame).
        bool lapped = false;
    };

    explicit RingFollower(std::shared_ptr<StreamAudioBuffer> ring) : ringReader(std::move(ring)) {}

    StreamAudioBufferReader& reader() { return ringReader; }
    const StreamAudioBufferReader& reader() const { return ringReader; }
    SyncType syncType() const { return type; }
    const FrameTailKeeper::FrameTail& frame() const { return frameTail.frame(); }

    // Reads ring from the place start names; a frame sync still wanted is dropped (the caller syncs).
    void readFrom(std::shared_ptr<StreamAudioBuffer> ring, StartMode start);
    // Moves to ring as readFrom when the reader is in another one: true when it moved.
    bool follow(std::shared_ptr<StreamAudioBuffer> ring, StartMode start);
    // Takes the frame type from the source's content type (null: none) and moves the reader to a frame
    // start of it, then follows the frames from there. Returns the type; nothing when the content type
    // names no type the ring syncs on (the type known stays, and so does a sync still wanted).
    std::optional<SyncType> syncToFormat(const std::string* contentType, int bitrateKbps);
    // Too few bytes held a whole MPEG audio or ADTS frame at the last sync (or the reader resynced after a
    // lap): the reader is moved to a frame start once more audio is there.
    bool frameSyncPending() const { return syncWanted; }
    void frameSyncSettled() { syncWanted = false; }

    // Follows the source back to a frame start that the reader had passed (a reconnecting encoder), unless
    // a lapped frame is being finished from its copy: true when it did.
    bool followTakeBack() {
        if (frameTail.frame().pending || !ringReader.followTakeBack()) {
            return false;
        }
        // The place followed to is a frame start.
        trackFrames(true);
        return true;
    }
    // What lies ahead of the reader, into the planner's inputs (total, contiguous, fromFrameTail) and the
    // place it starts at (data): the kept rest of a lapped frame, else the ring's bytes.
    Ahead look(SendInputs& in, const uint8_t*& data);
    // A ring chunk planned from a look taken without the lock, shortened so that it ends on a whole frame
    // when the frames are followed; the ring's lock is then taken into ringLock and stays held for the
    // send. Nothing (the lock released) when the frame the player is inside has been overwritten since:
    // it is finished as after a lap.
    std::optional<int64_t> cutToWholeFrames(int64_t chunk, StreamAudioBuffer::ReadLock& ringLock);
    // Takes a chunk of the ring (the reader moves past it) or of the lapped frame's kept rest; returns the
    // chunk's place in the running total.
    uint64_t takeRing(int64_t chunk) {
        const uint64_t at = ringReader.getReadTotal();
        ringReader.advance(chunk);
        return at;
    }
    uint64_t takeFrameTail(int64_t chunk) { return frameTail.takeTail(chunk); }
    // After bytes up to sent (running total) went out, under the ring's lock: keeps a copy of the rest of
    // the frame the player is now inside.
    void keepFrameTail(const StreamAudioBuffer::ReadLock& held, uint64_t sent);
    // After a lap: true when the rest of the frame the player is inside goes out from its copy next;
    // otherwise (or once that rest has gone out) the reader moves to the newest audio and waits there
    // for a frame start.
    bool finishLappedFrame();

  private:
    // Follows frames from the reader's place, which is a frame start when onFrame (MPEG audio and ADTS).
    void trackFrames(bool onFrame);

    StreamAudioBufferReader ringReader;
    SyncType type = SyncType::MPEGAudio;
    bool syncWanted = false;
    FrameTailKeeper frameTail;
};
