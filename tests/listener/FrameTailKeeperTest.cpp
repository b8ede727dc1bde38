// The frame-tail keeper without a ring: a stream of frames of known lengths stands in for the ring, so
// that the cut before a frame not yet written whole, the walk after a send and the copy of a frame's rest
// can be checked byte for byte.

#include "listener/FrameTailKeeper.h"

#include <cstdint>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// Frames laid end to end from running total 1000; frame k's bytes all read 'A' + k. written: what the
// writer has put in (a frame past it is not whole); overwrittenBelow: bytes before it are gone.
struct FrameStream {
    static constexpr uint64_t origin = 1000;
    std::vector<int64_t> lengths;
    uint64_t written = 0;
    uint64_t overwrittenBelow = 0;
    // False: the bytes were overwritten between the send and the copy.
    bool copies = true;
    std::string bytes;

    explicit FrameStream(std::vector<int64_t> frameLengths) : lengths(std::move(frameLengths)) {
        for (std::size_t k = 0; k < lengths.size(); ++k) {
            bytes.append(static_cast<std::size_t>(lengths[k]), static_cast<char>('A' + k));
        }
        written = origin + bytes.size();
    }
    // The frame length at a frame start whose header is there; 0 anywhere else (junk, or gone).
    int64_t lengthAt(uint64_t place) const {
        if (place < overwrittenBelow) {
            return 0;
        }
        uint64_t at = origin;
        for (const int64_t length : lengths) {
            if (at == place) {
                return place + 4 <= written ? length : -1;
            }
            at += static_cast<uint64_t>(length);
        }
        return 0;
    }
    bool copyOut(uint64_t from, int64_t size, uint8_t* out) const {
        if (!copies || from < overwrittenBelow || from + static_cast<uint64_t>(size) > written) {
            return false;
        }
        bytes.copy(reinterpret_cast<char*>(out), static_cast<std::size_t>(size), from - origin);
        return true;
    }
    int64_t cut(FrameTailKeeper& keeper, uint64_t start, int64_t chunk) const {
        return keeper.chunkWithinWholeFrames(start, chunk, written, [this](uint64_t p) { return lengthAt(p); });
    }
    void keep(FrameTailKeeper& keeper, uint64_t sent) const {
        keeper.keepAfterSend(
            sent, [this](uint64_t p) { return lengthAt(p); },
            [this](uint64_t from, int64_t size, uint8_t* out) { return copyOut(from, size, out); });
    }
};

std::string rest(const FrameTailKeeper& keeper) {
    return std::string(reinterpret_cast<const char*>(keeper.tailRest()), static_cast<std::size_t>(keeper.tailLeft()));
}

TEST(FrameTailKeeperTest, AChunkEndsBeforeAFrameNotYetWrittenWhole) {
    const struct {
        const char* label;
        int64_t chunk;
        uint64_t written;
        int64_t kept;
        uint64_t knownStart;
        bool tracked;
    } rows[] = {
        {"inside a whole frame: the chunk stays", 250, 1400, 250, 1200, true},
        {"on a frame end", 300, 1400, 300, 1300, true},
        {"into the frame being written: cut at its start", 250, 1250, 200, 1200, true},
        {"the first frame unfinished: nothing goes", 50, 1050, 0, 1000, true},
        {"a header only partly written", 250, 1202, 200, 1200, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        FrameStream stream({100, 100, 100, 100});
        stream.written = row.written;
        FrameTailKeeper keeper;
        keeper.trackFrames(true, 1000);
        EXPECT_EQ(row.kept, stream.cut(keeper, 1000, row.chunk));
        EXPECT_EQ(row.knownStart, keeper.frame().knownStart);
        EXPECT_EQ(row.tracked, keeper.frame().tracked);
    }
    // Junk where a frame should start: the frames are lost and bytes go out as they come.
    FrameStream junk({100, 100});
    FrameTailKeeper keeper;
    keeper.trackFrames(true, 1010);
    EXPECT_EQ(150, junk.cut(keeper, 1010, 150));
    EXPECT_FALSE(keeper.frame().tracked);
}

TEST(FrameTailKeeperTest, ASendEndingInsideAFrameKeepsTheFramesRest) {
    FrameStream stream({100, 120, 80});
    FrameTailKeeper keeper;
    keeper.trackFrames(true, 1000);
    // On a frame end: nothing to keep.
    stream.keep(keeper, 1100);
    EXPECT_EQ(1100u, keeper.frame().frameStart);
    EXPECT_TRUE(keeper.frame().bytes.empty());
    // Inside the second frame: its last 90 bytes are kept.
    stream.keep(keeper, 1130);
    EXPECT_EQ(1100u, keeper.frame().frameStart);
    ASSERT_EQ(90u, keeper.frame().bytes.size());
    // The writer laps the listener and overwrites the frame's header: its end is still known from the
    // copy, and a lap finishes it from there.
    stream.overwrittenBelow = 1150;
    stream.keep(keeper, 1160);
    EXPECT_TRUE(keeper.frame().tracked);
    ASSERT_TRUE(keeper.startTail(1160));
    EXPECT_EQ(std::string(60, 'B'), rest(keeper));
    EXPECT_EQ(1160u, keeper.takeTail(60));
    EXPECT_TRUE(keeper.tailDone());
}

TEST(FrameTailKeeperTest, NoCopyMeansNoTailAfterALap) {
    FrameStream stream({100, 100});
    FrameTailKeeper keeper;
    keeper.trackFrames(true, 1000);
    // The rest of the frame is gone before it could be copied.
    stream.copies = false;
    stream.keep(keeper, 1050);
    EXPECT_TRUE(keeper.frame().bytes.empty());
    EXPECT_FALSE(keeper.startTail(1050));
    // Untracked frames (a format without them) keep nothing.
    FrameTailKeeper untracked;
    untracked.trackFrames(false, 1000);
    FrameStream whole({100, 100});
    whole.keep(untracked, 1050);
    EXPECT_TRUE(untracked.frame().bytes.empty());
}

TEST(FrameTailKeeperTest, TheWalkAfterASendResumesAtTheFrameTheCutFound) {
    // Frames followed from 1000; the cut found a frame start at 1400.
    const struct {
        const char* label;
        bool retrack;
        uint64_t sent;
        uint64_t frameStart;
    } rows[] = {
        {"the whole chunk went out: on to the frame found", false, 1400, 1400},
        {"more went out than up to it", false, 1500, 1400},
        {"less went out: the frames are walked from where they were", false, 1399, 1000},
        {"following frames from a new place forgets it", true, 1400, 1200},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        FrameTailKeeper keeper;
        keeper.trackFrames(true, 1000);
        keeper.frameStartFound(1400);
        if (row.retrack) {
            keeper.trackFrames(true, 1200);
        }
        keeper.passFramesToKnown(row.sent);
        EXPECT_EQ(row.frameStart, keeper.frame().frameStart);
    }
    // Never backwards: a frame start found behind where the frames already are is ignored.
    FrameTailKeeper keeper;
    keeper.trackFrames(true, 1000);
    keeper.passFrame(600);
    keeper.frameStartFound(1400);
    keeper.passFramesToKnown(2000);
    EXPECT_EQ(1600u, keeper.frame().frameStart);
}

} // namespace
