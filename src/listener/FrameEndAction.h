#pragma once

// A listener's step that waits for the end of the frame it is sending (a move to another mount, the
// post-roll, the start of a mid-roll), so that the player never gets a frame cut short, and how to find
// how far away that end is.

#include "stream/StreamAudioBuffer.h"

#include <cstdint>
#include <functional>
#include <utility>

// Bytes from the reader's place to where the frame it is inside ends (an Ogg page end for Ogg), -1 when
// no end is known in what the ring holds. headersPending: an Ogg listener's header pages are still to
// go, so nothing of the stream's pages has gone out; sourceLive: the rest of a page will still arrive.
int64_t bytesToFrameEnd(const StreamAudioBufferReader& reader, SyncType type, int bitrateKbps,
                        bool headersPending, bool sourceLive);

// The step and the count of bytes still owed of the frame before it runs. A plain member of its session,
// used only on the session's strand; a step set while another waits replaces it.
class FrameEndAction {
  public:
    bool waiting() const { return static_cast<bool>(action); }
    void set(std::function<void()> step) {
        action = std::move(step);
        move = false;
    }
    // A step that moves the listener to another mount, which a later move may call off.
    void setMove(std::function<void()> step) {
        action = std::move(step);
        move = true;
    }
    void clear() {
        action = nullptr;
        move = false;
    }
    // Drops a waiting move (true) together with its count; any other step stays.
    bool cancelMove() {
        if (!move) {
            return false;
        }
        clear();
        forgetEnd();
        return true;
    }
    // Runs the step once; it is cleared first, so that it may set another.
    void run() {
        std::function<void()> step = std::move(action);
        clear();
        if (step) {
            step();
        }
    }

    // The frame being sent is no longer the stream's (the source took it back, or the reader was lapped):
    // its count is dropped, and a step waiting for its end runs now (true).
    bool frameLost() {
        forgetEnd();
        if (!waiting()) {
            return false;
        }
        run();
        return true;
    }

    // Bytes of the frame still owed: positive while counted, 0 at the end, negative when not counted.
    int64_t bytesToEnd() const { return toEnd; }
    void setBytesToEnd(int64_t bytes) { toEnd = bytes; }
    void forgetEnd() { toEnd = -1; }
    // Bytes of the frame went out.
    void countSent(int64_t bytes) {
        if (toEnd > 0) {
            toEnd -= bytes;
        }
    }

  private:
    std::function<void()> action;
    bool move = false;
    int64_t toEnd = -1;
};
