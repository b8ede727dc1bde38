// A listener's adverts over loopback: joining a break that is already running, each advert heard once
// however it reaches the listener, the live audio after a pre-roll starting at a frame, and the paths that
// have no advert to play.

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ads/MidrollAd.h"
#include "listener/ListenerFixtures.h"

namespace {

using namespace tavl::test::listener;
using tavl::test::TempTree;
using tavl::test::waitUntil;

class HTTPListenerSessionAdsTest : public ListenerSessionFixture {
  protected:
    void TearDown() override {
        for (const auto& source : madeSources) {
            worker->onStrand([&] { source->cancelAdBreak(); });
        }
        ListenerSessionFixture::TearDown();
    }

    // An advert of `count` self-naming frames of `id`, placed at offsetMs in its break.
    static std::shared_ptr<MidrollAd> advert(uint8_t id, uint32_t count, uint32_t durationMs, int32_t offsetMs) {
        return std::make_shared<MidrollAd>(std::make_shared<std::string>(frames(id, 0, count)), durationMs, offsetMs,
                                           "Advert " + std::to_string(id));
    }

    // Starts a break of the given length on the source's strand with the adverts prepared so far.
    void startBreak(const std::shared_ptr<HTTPSourceSession>& source, uint32_t lengthMs,
                    const std::vector<std::shared_ptr<MidrollAd>>& prepared) {
        worker->onStrand([&] {
            source->adBreakDurationMs.store(lengthMs);
            source->startAdBreak();
            for (const auto& ad : prepared) {
                source->addMidrollAd(ad);
            }
        });
    }

    // The whole frames a player received, with every frame checked to be intact.
    static FrameWalk framesOf(Player& player) {
        FrameWalk walk = walkFrames(splitHead(player.connection->received).second);
        for (const auto& problem : walk.problems) {
            ADD_FAILURE() << problem;
        }
        EXPECT_EQ(0u, walk.leadingBytes) << "the stream starts inside a frame";
        return walk;
    }

    // Runs of one source each: the source id and its frame numbers, which must follow one another.
    struct Run {
        uint8_t source;
        uint32_t first;
        uint32_t last;
    };
    static std::vector<Run> runsOf(const std::vector<FrameId>& whole) {
        std::vector<Run> runs;
        for (const FrameId& id : whole) {
            if (!runs.empty() && runs.back().source == id.source) {
                EXPECT_EQ(runs.back().last + 1, id.number) << "source " << int(id.source);
                runs.back().last = id.number;
            } else {
                runs.push_back({id.source, id.number, id.number});
            }
        }
        return runs;
    }
};

// 500 ms into a break of two 400 ms adverts the listener skips the first, starts the second about a
// quarter in at a frame start, and returns to the mount's newest audio when the break's schedule ends.
TEST_F(HTTPListenerSessionAdsTest, JoiningARunningBreakStartsAtThePointReached) {
    const auto live = makeSource("/live", {{"content-type", "audio/mpeg"}});
    feed(live, frames(1, 0, 40));
    const auto first = advert(7, 20, 400, 0);
    const auto second = advert(8, 20, 400, 400);
    startBreak(live, 800, {first, second});
    std::this_thread::sleep_for(500ms);
    Player& player = listen(live, {});
    ASSERT_TRUE(waitUntil([&] { return !live->isAdBreakActive(); }, 5s, 5ms));
    std::this_thread::sleep_for(100ms);
    feed(live, frames(1, 40, 20));
    ASSERT_TRUE(waitUntil([&] {
        player.connection->receiveFor(20ms);
        const auto runs = runsOf(walkFrames(splitHead(player.connection->received).second).whole);
        return runs.size() >= 2 && runs.back().last >= 50;
    }, 5s));

    const auto runs = runsOf(framesOf(player).whole);
    ASSERT_EQ(2u, runs.size());
    EXPECT_EQ(8, runs[0].source);
    // At least 100 ms of the second advert had passed; a slow start only moves further in.
    EXPECT_GE(runs[0].first, 4u);
    EXPECT_LT(runs[0].first, 19u);
    EXPECT_EQ(19u, runs[0].last);
    // Back near the newest audio, not where a listener of the mount would have been.
    EXPECT_EQ(1, runs[1].source);
    EXPECT_GE(runs[1].first, 36u);
}

// A listener that joined the break and is then handed the break's adverts again (each one as it is
// prepared, and one of them twice) plays each advert once, in break order.
TEST_F(HTTPListenerSessionAdsTest, AnAdvertReachingTheListenerTwiceIsHeardOnce) {
    const auto live = makeSource("/live", {{"content-type", "audio/mpeg"}});
    feed(live, frames(1, 0, 40));
    const auto first = advert(7, 10, 1000, 0);
    const auto second = advert(8, 10, 300, 1000);
    startBreak(live, 1300, {first});
    Player& player = listen(live, {});
    ASSERT_TRUE(waitUntil([&] { return player.connection->receiveFor(20ms).size() > 2 * frameSize; }, 5s));
    worker->onStrand([&] { live->addMidrollAd(second); });
    registry.insertAdForMount("/live", first);
    registry.insertAdForMount("/live", second);
    registry.insertAdForMount("/live", first);
    registry.insertAdForMount("/live", second);
    ASSERT_TRUE(waitUntil([&] { return !live->isAdBreakActive(); }, 5s, 5ms));
    std::this_thread::sleep_for(100ms);
    feed(live, frames(1, 40, 20));
    ASSERT_TRUE(waitUntil([&] {
        player.connection->receiveFor(20ms);
        const auto runs = runsOf(walkFrames(splitHead(player.connection->received).second).whole);
        return !runs.empty() && runs.back().source == 1 && runs.back().last >= 50;
    }, 5s));

    const auto runs = runsOf(framesOf(player).whole);
    ASSERT_EQ(3u, runs.size());
    EXPECT_EQ(7, runs[0].source);
    // Joined at the point reached: the first frame, or a later one on a slow start.
    EXPECT_LT(runs[0].first, 5u);
    EXPECT_EQ(9u, runs[0].last);
    EXPECT_EQ(8, runs[1].source);
    EXPECT_EQ(0u, runs[1].first);
    EXPECT_EQ(9u, runs[1].last);
    EXPECT_EQ(1, runs[2].source);
}

// A pre-roll that ends while the mount has sent less than a frame and the next one's header: the
// listener waits for the next whole frame instead of starting the live audio inside one.
TEST_F(HTTPListenerSessionAdsTest, PrerollEndingBeforeAWholeFrameIsBufferedJoinsAtTheNextFrame) {
    TempTree tree;
    serverConfig.apply([&](ServerConfig& c) { c.webroot = tree.webroot().string(); });
    tavl::test::writeFile(tree.webroot() / "pre.mp3", frames(7, 0, 3));
    mountConfigs["/live"]->preroll = "pre.mp3";
    const auto live = makeSource("/live", {{"content-type", "audio/mpeg"}});
    const std::string audio = frames(1, 0, 40);
    feed(live, audio.substr(0, 500));
    Player& player = listen(live, {});
    ASSERT_TRUE(waitUntil([&] { return splitHead(player.connection->receiveFor(20ms)).second.size() >= 3 * frameSize; },
                          5s));
    std::this_thread::sleep_for(400ms);
    feed(live, audio.substr(500));
    ASSERT_TRUE(waitUntil([&] {
        player.connection->receiveFor(20ms);
        const auto runs = runsOf(walkFrames(splitHead(player.connection->received).second).whole);
        return runs.size() >= 2 && runs.back().last >= 30;
    }, 5s));

    const auto runs = runsOf(framesOf(player).whole);
    ASSERT_EQ(2u, runs.size());
    EXPECT_EQ(7, runs[0].source);
    EXPECT_EQ(2u, runs[0].last);
    EXPECT_EQ(1, runs[1].source);
}

// A pre-roll file goes out with the metadata blocks every interval, and the mount's audio after it keeps
// the same spacing. Pins the countdown starting again at each block the file writer sends on its own: left
// at zero, the writer would send block after block.
TEST_F(HTTPListenerSessionAdsTest, PrerollKeepsTheBlockSpacingIntoTheStream) {
    TempTree tree;
    serverConfig.apply([&](ServerConfig& c) { c.webroot = tree.webroot().string(); });
    const std::string preroll = frames(7, 0, 10);
    tavl::test::writeFile(tree.webroot() / "pre.mp3", preroll);
    mountConfigs["/live"]->preroll = "pre.mp3";
    const auto live = makeSource("/live", {{"content-type", "audio/mpeg"}});
    feed(live, frames(1, 0, 40));
    ListenOptions options;
    options.icyMetadata = 1;
    options.session.metaInt = 1000;
    Player& player = listen(live, options);
    const auto stream = [&] { return parseIcy(splitHead(player.connection->received).second, 1000); };
    ASSERT_TRUE(waitUntil(
        [&] {
            player.connection->receiveFor(20ms);
            return stream().audio.size() >= preroll.size() + 20 * frameSize;
        },
        5s));
    const IcyStream icy = stream();
    EXPECT_TRUE(icy.problems.empty());
    EXPECT_EQ(preroll, icy.audio.substr(0, preroll.size()));
    // One block after each whole interval; the last may still be on its way.
    EXPECT_LE(icy.blocks.size(), icy.audio.size() / 1000);
    EXPECT_GE(icy.blocks.size() + 1, icy.audio.size() / 1000);
    const auto runs = runsOf(walkFrames(icy.audio).whole);
    ASSERT_EQ(2u, runs.size());
    EXPECT_EQ(7, runs[0].source);
    EXPECT_EQ(1, runs[1].source);
}

// Nothing to play: a pre-roll that names no file below the web root (missing, written with a leading
// slash, or leading out of the web root) is skipped, logged once for the mount's settings, and the
// listener gets the mount's audio; a break whose advert never arrived leaves the listener on the
// mount's audio.
TEST_F(HTTPListenerSessionAdsTest, NoAdvertToPlay) {
    TempTree tree;
    serverConfig.apply([&](ServerConfig& c) { c.webroot = tree.webroot().string(); });
    tavl::test::writeFile(tree.root() / "outside.mp3", frames(9, 0, 5));
    const auto live = makeSource("/live", {{"content-type", "audio/mpeg"}});
    feed(live, frames(1, 0, 40));

    for (const char* preroll : {"missing.mp3", "/missing.mp3", "../outside.mp3"}) {
        SCOPED_TRACE(preroll);
        mountConfigs["/live"]->preroll = preroll;
        Player& skipped = listen(live, {});
        ASSERT_TRUE(waitUntil(
            [&] { return splitHead(skipped.connection->receiveFor(20ms)).second.size() >= 10 * frameSize; }, 5s));
        const auto runs = runsOf(framesOf(skipped).whole);
        ASSERT_FALSE(runs.empty());
        EXPECT_EQ(1, runs[0].source);
        EXPECT_FALSE(isClosed(skipped));
    }
    std::size_t notices = 0;
    const std::string text = log();
    for (auto at = text.find("/live: Pre-roll "); at != std::string::npos; at = text.find("/live: Pre-roll ", at + 1)) {
        ++notices;
    }
    EXPECT_EQ(1u, notices) << text;
    EXPECT_NE(std::string::npos, text.find("is not a file inside the web root; listeners start without it.")) << text;

    mountConfigs["/live"]->preroll.clear();
    startBreak(live, 5000, {});
    Player& waiting = listen(live, {});
    ASSERT_TRUE(waitUntil([&] { return splitHead(waiting.connection->receiveFor(20ms)).second.size() >= 10 * frameSize; },
                          5s));
    const auto runs = runsOf(framesOf(waiting).whole);
    ASSERT_EQ(1u, runs.size());
    EXPECT_EQ(1, runs[0].source);
    EXPECT_NE(std::string::npos, log().find("No ads provided for midroll for listener"));
    EXPECT_FALSE(isClosed(waiting));
}

} // namespace
