// A listener's place in the ring without a session, on small rings of hand-built MP3 frames: the sync to
// the first frame, what a look ahead reports after a lap or a take-back, the rest of a lapped frame sent
// from its copy (across the ring's end too), and the cut of a chunk to whole frames.

#include "listener/RingFollower.h"

#include "stream/FrameParsers.h"

#include <array>
#include <cstdint>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Filler that never holds a sync byte.
Bytes followerJunk(int64_t length) {
    Bytes bytes(static_cast<std::size_t>(length));
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<uint8_t>(i % 251);
    }
    return bytes;
}

// MPEG-1 layer III frames at 128 kbit/s and 44100 Hz (417 bytes); frame k's payload bytes all read 'a' + k.
Bytes followerFrames(int count, int first = 0) {
    const std::array<uint8_t, 4> header = {0xFF, 0xFB, 0x90, 0xC4};
    const std::size_t length = mpegFrameLength(header.data());
    Bytes all;
    for (int k = first; k < first + count; ++k) {
        Bytes frame(length, static_cast<uint8_t>('a' + k % 26));
        std::copy(header.begin(), header.end(), frame.begin());
        all.insert(all.end(), frame.begin(), frame.end());
    }
    return all;
}
constexpr int64_t frameLength = 417;

const std::string mpegType = "audio/mpeg";
const std::string octetType = "application/octet-stream";

Bytes leadingBytes(Bytes bytes, std::size_t length) {
    bytes.resize(length);
    return bytes;
}

Bytes joined(Bytes first, const Bytes& second) {
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

struct Ring {
    std::shared_ptr<StreamAudioBuffer> buffer;
    Bytes written;

    explicit Ring(int64_t capacity) : buffer(std::make_shared<StreamAudioBuffer>(capacity)) {}
    void write(const Bytes& bytes) {
        buffer->write(bytes.data(), static_cast<int64_t>(bytes.size()));
        written.insert(written.end(), bytes.begin(), bytes.end());
    }
    // The stream's bytes from a place in the running total.
    Bytes at(uint64_t place, int64_t length) const {
        return Bytes(written.begin() + static_cast<std::ptrdiff_t>(place),
                     written.begin() + static_cast<std::ptrdiff_t>(place) + length);
    }
};

// A follower at the ring's oldest byte: its start, or the oldest one kept once the ring has wrapped.
RingFollower oldestOf(const Ring& ring) {
    RingFollower follower(ring.buffer);
    if (ring.written.size() > static_cast<std::size_t>(ring.buffer->capacity())) {
        follower.reader().setStartPosition(StartMode::Oldest);
    }
    return follower;
}

// Sends a chunk as the session does: taken from the ring, then the frame the player is in kept.
void sendChunk(RingFollower& follower, int64_t length) {
    const uint64_t at = follower.takeRing(length);
    const StreamAudioBuffer::ReadLock held(*follower.reader().getBuffer());
    follower.keepFrameTail(held, at + static_cast<uint64_t>(length));
}

TEST(RingFollowerTest, SyncFindsTheFirstWholeFrameOrWaitsForOne) {
    const struct {
        const char* label;
        const std::string* contentType;
        Bytes bytes;
        std::optional<SyncType> type;
        uint64_t place;
        bool tracked;
        bool pending;
    } rows[] = {
        {"frames after junk", &mpegType, joined(followerJunk(37), followerFrames(3)), SyncType::MPEGAudio, 37, true,
         false},
        {"only part of a frame", &mpegType, joined(followerJunk(10), leadingBytes(followerFrames(1), 100)),
         SyncType::MPEGAudio, 0, false, true},
        {"no frames in much audio", &mpegType, followerJunk(20000), SyncType::MPEGAudio, 0, false, false},
        {"no content type", nullptr, followerFrames(3), std::nullopt, 0, false, false},
        {"a type without frames to sync on", &octetType, followerFrames(3), std::nullopt, 0, false, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        Ring ring(65536);
        ring.write(row.bytes);
        RingFollower follower = oldestOf(ring);
        EXPECT_EQ(row.type, follower.syncToFormat(row.contentType, 128));
        EXPECT_EQ(row.place, follower.reader().getReadTotal());
        EXPECT_EQ(row.tracked, follower.frame().tracked);
        EXPECT_EQ(row.pending, follower.frameSyncPending());
        if (row.tracked) {
            EXPECT_EQ(row.place, follower.frame().frameStart);
        }
    }
}

TEST(RingFollowerTest, LapFinishesTheFrameFromItsCopyThenResyncs) {
    // capacity, junk before the first frame, bytes sent before the lap.
    const struct {
        const char* label;
        int64_t capacity;
        int64_t lead;
        int64_t sent;
    } rows[] = {
        {"lapped between frames", 4096, 0, 2 * frameLength},
        {"lapped inside a frame", 4096, 0, frameLength + 83},
        {"lapped inside a frame that crosses the ring's end", 1024, 700, 200},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        Ring ring(row.capacity);
        ring.write(followerJunk(row.lead));
        ring.write(followerFrames(2));
        RingFollower follower = oldestOf(ring);
        ASSERT_EQ(SyncType::MPEGAudio, follower.syncToFormat(&mpegType, 128));
        sendChunk(follower, row.sent);
        const uint64_t sent = static_cast<uint64_t>(row.lead + row.sent);
        // The frame the player is in ends at a frame boundary; bytes from the sent place on are its rest.
        const int64_t intoFrame = row.sent % frameLength;
        const int64_t rest = intoFrame == 0 ? 0 : frameLength - intoFrame;

        ring.write(followerFrames(static_cast<int>(row.capacity / frameLength) + 2, 2));
        SendInputs in;
        const uint8_t* data = nullptr;
        ASSERT_TRUE(follower.look(in, data).lapped);
        if (rest > 0) {
            ASSERT_TRUE(follower.finishLappedFrame());
            const RingFollower::Ahead ahead = follower.look(in, data);
            EXPECT_FALSE(ahead.lapped);
            EXPECT_TRUE(in.fromFrameTail);
            ASSERT_EQ(rest, in.total);
            EXPECT_EQ(ring.at(sent, rest), Bytes(data, data + rest));
            EXPECT_EQ(sent, follower.takeFrameTail(rest));
            in = SendInputs{};
            EXPECT_TRUE(follower.look(in, data).lapped);
        }
        EXPECT_FALSE(follower.finishLappedFrame());
        EXPECT_TRUE(follower.frameSyncPending());
        EXPECT_FALSE(follower.frame().tracked);
        EXPECT_LE(ring.buffer->totalWritten.load() - follower.reader().getReadTotal(), 1024U);
    }
}

TEST(RingFollowerTest, ReaderFollowsATakeBackToTheFrameStart) {
    for (const bool byLook : {false, true}) {
        SCOPED_TRACE(byLook ? "found by the look ahead" : "found before the look");
        Ring ring(65536);
        ring.write(followerFrames(2));
        // A source that left inside its third frame, read by a listener whose frames are not followed
        // (as after junk): the place followed back to is a frame start, and the frames are followed again.
        ring.write(leadingBytes(followerFrames(1, 2), 200));
        RingFollower follower = oldestOf(ring);
        sendChunk(follower, 2 * frameLength + 100);
        ASSERT_FALSE(follower.frame().tracked);
        ring.buffer->alignWritePositionToFrame(SyncType::MPEGAudio);
        ASSERT_EQ(static_cast<uint64_t>(2 * frameLength), ring.buffer->totalWritten.load());

        if (byLook) {
            SendInputs in;
            const uint8_t* data = nullptr;
            const RingFollower::Ahead ahead = follower.look(in, data);
            EXPECT_TRUE(ahead.tookBack);
            EXPECT_FALSE(ahead.lapped);
            EXPECT_EQ(0, in.total);
        } else {
            EXPECT_TRUE(follower.followTakeBack());
            EXPECT_FALSE(follower.followTakeBack());
        }
        EXPECT_EQ(static_cast<uint64_t>(2 * frameLength), follower.reader().getReadTotal());
        EXPECT_TRUE(follower.frame().tracked);
        EXPECT_EQ(static_cast<uint64_t>(2 * frameLength), follower.frame().frameStart);
    }
}

TEST(RingFollowerTest, ChunkIsCutToWholeFrames) {
    const struct {
        const char* label;
        bool synced;
        // Bytes of a third frame written after the first two.
        int64_t partial;
        // Bytes written after the look, overwriting the frame the player is in when more than the ring.
        int64_t later;
        int64_t chunk;
        std::optional<int64_t> cut;
        bool locked;
    } rows[] = {
        {"whole frames stay", true, 0, 0, 2 * frameLength, 2 * frameLength, true},
        {"inside a whole frame stays", true, 0, 0, frameLength + 10, frameLength + 10, true},
        {"ends before a frame not yet whole", true, 100, 0, 2 * frameLength + 100, 2 * frameLength, true},
        {"frames not followed", false, 100, 0, 2 * frameLength + 100, 2 * frameLength + 100, false},
        {"frame overwritten since the look", true, 0, 5000, 2 * frameLength, std::nullopt, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        Ring ring(4096);
        ring.write(followerFrames(2));
        ring.write(leadingBytes(followerFrames(1, 2), static_cast<std::size_t>(row.partial)));
        RingFollower follower = oldestOf(ring);
        if (row.synced) {
            ASSERT_EQ(SyncType::MPEGAudio, follower.syncToFormat(&mpegType, 128));
        }
        ring.write(followerJunk(row.later));
        StreamAudioBuffer::ReadLock lock;
        EXPECT_EQ(row.cut, follower.cutToWholeFrames(row.chunk, lock));
        EXPECT_EQ(row.locked, lock.held());
    }
}

} // namespace
