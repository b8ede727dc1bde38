// How far the frame a listener is sending is from its end, in a ring of MPEG audio frames: by the next
// frame header, by the chain of whole frames up to the newest byte of a source that stopped, or not at
// all; and the Ogg case of header pages still to go.

#include "listener/FrameEndAction.h"

#include <cstdint>
#include <gtest/gtest.h>
#include <memory>
#include <string>

namespace {

// MPEG-1 layer III, 96 kbit/s, 44.1 kHz, no padding: 313 bytes a frame. The payload never holds 0xFF, so
// that nothing but a header looks like one.
constexpr int64_t frameSize = 313;

std::string endActionMp3Frames(int count) {
    std::string out;
    for (int k = 0; k < count; ++k) {
        std::string frame(frameSize, '\x11');
        frame[0] = '\xFF';
        frame[1] = '\xFB';
        frame[2] = '\x70';
        frame[3] = '\x44';
        out += frame;
    }
    return out;
}

TEST(FrameEndActionTest, BytesToTheFrameEnd) {
    const struct {
        const char* label;
        int frames;
        int64_t readAt;
        int64_t expected;
    } rows[] = {
        {"at a frame start", 10, 0, 0},
        {"inside a frame with frames after it", 10, 100, frameSize - 100},
        {"inside the last frame but one of a stopped source", 3, frameSize + 100, frameSize - 100},
        {"inside the last frame: no frame start ahead", 3, 2 * frameSize + 100, -1},
        {"nothing ahead", 3, 3 * frameSize, -1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        auto ring = std::make_shared<StreamAudioBuffer>(65536);
        const std::string bytes = endActionMp3Frames(row.frames);
        ring->write(reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<int64_t>(bytes.size()));
        // A new reader stands at the ring's first byte.
        StreamAudioBufferReader reader(ring);
        reader.advance(row.readAt);
        EXPECT_EQ(row.expected, bytesToFrameEnd(reader, SyncType::MPEGAudio, 96, false, true));
    }
}

// An Ogg listener whose header pages are still to go has sent nothing of the stream's pages: its end is
// where it stands, whatever the ring holds.
TEST(FrameEndActionTest, OggHeaderPagesStillToGoEndAtOnce) {
    auto ring = std::make_shared<StreamAudioBuffer>(4096);
    const std::string bytes(1000, '\x11');
    ring->write(reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<int64_t>(bytes.size()));
    StreamAudioBufferReader reader(ring);
    reader.advance(500);
    EXPECT_EQ(0, bytesToFrameEnd(reader, SyncType::Ogg, 0, true, false));
    EXPECT_EQ(-1, bytesToFrameEnd(reader, SyncType::Ogg, 0, false, false));
}

// The step runs once, after the bytes owed of the frame are counted down; one set while another waits
// replaces it.
TEST(FrameEndActionTest, TheStepRunsOnceAndALaterOneReplacesIt) {
    FrameEndAction action;
    int first = 0;
    int second = 0;
    action.set([&] { ++first; });
    action.set([&] { ++second; });
    action.setBytesToEnd(300);
    action.countSent(200);
    EXPECT_EQ(100, action.bytesToEnd());
    action.countSent(100);
    EXPECT_EQ(0, action.bytesToEnd());
    // Nothing is counted once the end is reached or unknown.
    action.countSent(50);
    EXPECT_EQ(0, action.bytesToEnd());
    action.run();
    action.run();
    EXPECT_EQ(0, first);
    EXPECT_EQ(1, second);
    EXPECT_FALSE(action.waiting());
}

} // namespace
