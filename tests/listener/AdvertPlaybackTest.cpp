// A listener's advert playback without a socket: which mid-roll adverts a listener joining a running
// break gets and where it starts in the one playing, the queue that never holds an advert twice, and
// the end of each advert at its scheduled time.

#include "listener/AdvertPlayback.h"

#include "ads/MidrollAd.h"

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace {

// Ten MPEG audio frames of 417 bytes (MPEG-1 Layer III, 128 kbit/s, 44.1 kHz, no padding).
std::shared_ptr<std::string> tenFrames() {
    std::string frame(417, '\0');
    frame[0] = '\xFF';
    frame[1] = '\xFB';
    frame[2] = '\x90';
    auto audio = std::make_shared<std::string>();
    for (int i = 0; i < 10; ++i) {
        *audio += frame;
    }
    return audio;
}

std::shared_ptr<MidrollAd> advert(const std::string& title, int32_t offsetMs, uint32_t durationMs = 1000) {
    return std::make_shared<MidrollAd>(tenFrames(), durationMs, offsetMs, title);
}

// The titles of the queue, front first; the queue is emptied.
std::vector<std::string> drain(AdvertPlayback& playback) {
    std::vector<std::string> titles;
    while (playback.queued()) {
        titles.push_back(playback.front()->title);
        playback.advertEnded();
    }
    return titles;
}

TEST(AdvertPlaybackTest, AListenerJoiningABreakGetsWhatIsLeftOfIt) {
    const auto a = advert("A", 0);
    const auto b = advert("B", 1000);
    const auto c = advert("C", 2000);
    const struct {
        const char* label;
        std::vector<std::shared_ptr<MidrollAd>> breakAds;
        uint64_t elapsedMs;
        SyncType type;
        std::vector<std::string> titles;
        int64_t position;
    } rows[] = {
        {"at the start", {a, b, c}, 0, SyncType::MPEGAudio, {"A", "B", "C"}, 0},
        {"in break order", {c, a, b}, 0, SyncType::MPEGAudio, {"A", "B", "C"}, 0},
        // 55 % of 4170 bytes is 2293: the next frame starts at 2502.
        {"inside the second, at a frame start", {a, b, c}, 1550, SyncType::MPEGAudio, {"B", "C"}, 2502},
        {"inside, no frames to find", {a, b, c}, 1550, SyncType::Ogg, {"B", "C"}, 0},
        {"as an advert ends", {a, b, c}, 2000, SyncType::MPEGAudio, {"C"}, 0},
        {"after the break", {a, b, c}, 3500, SyncType::MPEGAudio, {}, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        AdvertPlayback playback;
        playback.joinBreak(row.breakAds, row.elapsedMs, row.type);
        EXPECT_TRUE(playback.inMidroll());
        EXPECT_EQ(row.position, playback.queued() ? 4170 - playback.remaining() : 0);
        EXPECT_EQ(row.titles, drain(playback));
        // After the last advert the mount's audio resumes (an empty break is ended by the send loop).
        EXPECT_EQ(row.titles.empty(), playback.inMidroll());
    }
}

TEST(AdvertPlaybackTest, AnAdvertIsQueuedOnceAndPlaysInOrder) {
    AdvertPlayback playback;
    const auto a = advert("A", 0);
    const auto b = advert("B", 1000);
    const auto late = advert("late", 500);
    EXPECT_FALSE(playback.queue(nullptr));
    EXPECT_TRUE(playback.queue(a));
    EXPECT_FALSE(playback.queue(a));
    EXPECT_TRUE(playback.queue(late));
    // Joining the break: one queued before it joins it in break order, and neither is queued again.
    playback.joinBreak({a, b}, 0, SyncType::MPEGAudio);
    EXPECT_FALSE(playback.queue(b));
    EXPECT_FALSE(playback.queue(late));
    // The front advert's title is what the listener hears during the mid-roll.
    ASSERT_NE(nullptr, playback.playing());
    EXPECT_EQ("A", playback.playing()->title);
    EXPECT_EQ(std::vector<std::string>({"A", "late", "B"}), drain(playback));
    EXPECT_EQ(nullptr, playback.playing());
}

TEST(AdvertPlaybackTest, TheAdvertGoesOutInPiecesAndTheNextFollowsAtItsEnd) {
    AdvertPlayback playback;
    const auto a = std::make_shared<MidrollAd>(std::make_shared<std::string>("0123456789"), 1000, 0, "A");
    playback.queue(a);
    playback.queue(advert("B", 1000));
    playback.startMidroll();
    EXPECT_EQ(10, playback.remaining());
    EXPECT_EQ("0123", std::string(playback.take(4), 4));
    EXPECT_EQ("456789", std::string(playback.take(6), 6));
    EXPECT_EQ(0, playback.remaining());
    // The next advert starts from its first byte; after the last the mount's audio resumes.
    EXPECT_TRUE(playback.advertEnded());
    EXPECT_EQ(4170, playback.remaining());
    EXPECT_FALSE(playback.advertEnded());
    EXPECT_FALSE(playback.inMidroll());
    EXPECT_FALSE(playback.queued());
}

TEST(AdvertPlaybackTest, TheEndWaitRunsAtTheScheduledTimeOrIsCancelled) {
    boost::asio::io_context io;
    AdvertPlayback playback;
    playback.queue(advert("A", 0, 1000));
    playback.startMidroll();
    const auto now = std::chrono::steady_clock::now();
    // A break that began 2 s ago: the advert's end has passed, so the wait completes at once.
    boost::system::error_code ended = boost::asio::error::would_block;
    playback.waitForAdvertEnd(io, now - std::chrono::seconds(2),
                              [&](const boost::system::error_code& error) { ended = error; });
    io.run_for(std::chrono::seconds(2));
    EXPECT_FALSE(ended);
    // A break that has just begun: cancelled before the end (a source that stopped).
    io.restart();
    boost::system::error_code cancelled;
    playback.waitForAdvertEnd(io, now + std::chrono::hours(1),
                              [&](const boost::system::error_code& error) { cancelled = error; });
    playback.cancel();
    io.run_for(std::chrono::seconds(2));
    EXPECT_EQ(boost::asio::error::operation_aborted, cancelled);
}

} // namespace
