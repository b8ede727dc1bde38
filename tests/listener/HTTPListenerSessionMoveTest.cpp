// Moving listeners between mounts through the registry, as a fallback or the manage API does it: the
// switch waits for the frame under way, re-registers the listener under the new mount and never leaves
// two send chains running.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "listener/ListenerFixtures.h"
#include "stream/MountSources.h"

namespace {

using namespace tavl::test::listener;
using tavl::test::waitUntil;

class HTTPListenerSessionMoveTest : public ListenerSessionFixture {
  protected:
    // The frames a player received, checked to be whole and in order within each source.
    static std::vector<FrameId> wholeFramesOf(const std::string& audio, std::size_t allowedCuts = 1) {
        const FrameWalk walk = walkFrames(audio);
        for (const auto& problem : walk.problems) {
            ADD_FAILURE() << problem;
        }
        EXPECT_EQ(0u, walk.leadingBytes);
        // Only the newest frame may be cut, by the hold-back at the end of what was received.
        EXPECT_LE(walk.cut.size(), allowedCuts);
        return walk.whole;
    }

    // Source ids in the order they were heard, each frame following the one before it.
    static std::vector<uint8_t> sourcesInOrder(const std::vector<FrameId>& whole) {
        std::vector<uint8_t> order;
        for (std::size_t i = 0; i < whole.size(); ++i) {
            if (order.empty() || order.back() != whole[i].source) {
                order.push_back(whole[i].source);
            } else {
                EXPECT_EQ(whole[i - 1].number + 1, whole[i].number) << "frame " << i;
            }
        }
        return order;
    }
};

TEST_F(HTTPListenerSessionMoveTest, MoveFinishesTheFrameThenReadsTheNewMount) {
    const auto live = makeSource("/live", {{"content-type", "audio/mpeg"}});
    const auto backup = makeSource("/backup", {{"content-type", "audio/mpeg"}});
    feed(live, frames(1, 0, 40));
    feed(backup, frames(2, 0, 40));
    Player& player = listen(live, {});
    // Up to the hold-back, which ends inside a frame.
    const std::size_t liveAudio = 40 * frameSize - 1024 - frameSize;
    ASSERT_TRUE(waitUntil(
        [&] { return splitHead(player.connection->receiveFor(20ms)).second.size() >= liveAudio; }, 5s));
    ASSERT_NE(0u, liveAudio % frameSize);
    // Everything there was has gone out: the session waits for audio.
    letLastWriteComplete(player);

    registry.moveListeners("/live", backup);
    const std::size_t backupAudio = 40 * frameSize - 1024 - frameSize;
    const std::size_t wholeLive = liveAudio / frameSize + 1;
    ASSERT_TRUE(waitUntil(
        [&] {
            return splitHead(player.connection->receiveFor(20ms)).second.size() >=
                   wholeLive * frameSize + backupAudio;
        },
        5s));

    const auto whole = wholeFramesOf(splitHead(player.connection->received).second);
    EXPECT_EQ((std::vector<uint8_t>{1, 2}), sourcesInOrder(whole));
    ASSERT_GT(whole.size(), wholeLive);
    EXPECT_EQ((FrameId{1, static_cast<uint32_t>(wholeLive)}), whole[wholeLive - 1]);
    EXPECT_EQ((FrameId{2, 1}), whole[wholeLive]);
    EXPECT_EQ(backup, player.session->source);
    EXPECT_EQ(0u, registry.getListenerCount("/live"));
    EXPECT_EQ(1u, registry.getListenerCount("/backup"));
    EXPECT_NE(std::string::npos, log().find("/live: Moving 1 listeners from /live to /backup"));
    EXPECT_EQ(std::string::npos, log().find("Insufficient buffered audio"));
}

// Two moves while a write is under way: the second replaces the first, the switch comes after that write
// and its frame, and one countdown keeps the metadata blocks at their interval throughout.
TEST_F(HTTPListenerSessionMoveTest, MovesDuringAPendingWriteKeepOneSendChain) {
    const auto live = makeSource("/live", {{"content-type", "audio/mpeg"}});
    const auto backup = makeSource("/backup", {{"content-type", "audio/mpeg"}});
    const auto other = makeSource("/other", {{"content-type", "audio/mpeg"}});
    feed(live, frames(1, 0, 380));
    feed(backup, frames(2, 0, 40));
    feed(other, frames(3, 0, 40));
    ListenOptions options;
    options.icyMetadata = 1;
    options.userAgent = "tavlostream";
    options.playerReceiveBuffer = 4096;
    options.serverSendBuffer = 4096;
    Player& player = listen(live, options);
    ASSERT_TRUE(waitUntil([&] { return writeBlocked(player); }, 5s, 20ms));

    registry.moveListeners("/live", backup);
    registry.moveListeners("/live", other);
    // The switch can only come once the player has taken the write under way.
    ASSERT_TRUE(waitUntil(
        [&] {
            player.connection->receiveFor(20ms);
            return registry.getListenerCount("/other") == 1;
        },
        10s));
    player.connection->receiveFor(1500ms);

    const IcyStream stream = parseIcy(splitHead(player.connection->received).second, 1024);
    EXPECT_TRUE(stream.problems.empty());
    const auto whole = wholeFramesOf(stream.audio);
    EXPECT_EQ((std::vector<uint8_t>{1, 3}), sourcesInOrder(whole));
    EXPECT_EQ(0u, registry.getListenerCount("/live"));
    EXPECT_EQ(0u, registry.getListenerCount("/backup"));
    EXPECT_EQ(other, player.session->source);
    // The blocks kept coming at the interval on both sides of the switch.
    EXPECT_EQ(stream.audio.size() / 1024, stream.blocks.size());
}

// A listener that has sent everything its source wrote switches at once: its poll wait is cancelled and
// the new pass reads the new ring, with every frame once.
TEST_F(HTTPListenerSessionMoveTest, MoveWhileWaitingWithNothingBufferedSwitchesAtOnce) {
    const auto live = makeSource("/live", {{"content-type", "audio/mpeg"}});
    const auto backup = makeSource("/backup", {{"content-type", "audio/mpeg"}});
    feed(backup, frames(2, 0, 40));
    Player& player = listen(live, {});
    // Everything there was has gone out: the session waits for audio.
    letLastWriteComplete(player);

    registry.moveListeners("/live", backup);
    const std::size_t backupAudio = 40 * frameSize - 1024 - frameSize;
    ASSERT_TRUE(waitUntil(
        [&] { return splitHead(player.connection->receiveFor(20ms)).second.size() >= backupAudio; }, 5s));
    player.connection->receiveFor(800ms);

    const std::string audio = splitHead(player.connection->received).second;
    EXPECT_EQ(backupAudio, audio.size());
    const auto whole = wholeFramesOf(audio);
    EXPECT_EQ((std::vector<uint8_t>{2}), sourcesInOrder(whole));
    EXPECT_EQ((FrameId{2, 1}), whole.front());
    EXPECT_EQ(1u, registry.getListenerCount("/backup"));
    EXPECT_EQ(std::string::npos, log().find("Insufficient buffered audio"));
}

TEST_F(HTTPListenerSessionMoveTest, MoveWithoutAFrameBoundaryInReachSwitchesAtOnceWithAWarning) {
    // Native FLAC frames are never looked for in a failover, so buffered audio cannot be finished.
    const auto live = makeSource("/live", {{"content-type", "audio/flac"}});
    const auto backup = makeSource("/backup", {{"content-type", "audio/mpeg"}});
    feed(live, std::string(20000, '\x5a'));
    feed(backup, frames(2, 0, 40));
    Player& player = listen(live, {});
    // From the second byte (the oldest but one; no frame start to move to) up to the hold-back.
    const std::size_t liveAudio = 20000 - 1 - 1024;
    ASSERT_TRUE(waitUntil(
        [&] { return splitHead(player.connection->receiveFor(20ms)).second.size() >= liveAudio; }, 5s));

    registry.moveListeners("/live", backup);
    ASSERT_TRUE(waitUntil([&] { return registry.getListenerCount("/backup") == 1; }, 5s, 5ms));
    const std::size_t backupAudio = 40 * frameSize - 1024 - frameSize;
    ASSERT_TRUE(waitUntil(
        [&] {
            return splitHead(player.connection->receiveFor(20ms)).second.size() >= liveAudio + backupAudio;
        },
        5s));
    const std::string audio = splitHead(player.connection->received).second;
    EXPECT_EQ(std::string(liveAudio, '\x5a'), audio.substr(0, liveAudio));
    EXPECT_EQ((std::vector<uint8_t>{2}), sourcesInOrder(wholeFramesOf(audio.substr(liveAudio))));
    EXPECT_NE(std::string::npos,
              log().find("error|Insufficient buffered audio to complete the frame during failover. A glitch may be "
                         "heard."))
        << log();
}

// A source back (a relay's quick reconnect) while its listeners' move to the fallback still waits for a
// frame end: with fallback-override the move is called off and they play on from their source, never
// left on the fallback after the fallback's listeners were taken back; without it they go on to the
// fallback as the move said.
TEST_F(HTTPListenerSessionMoveTest, SourceBackBeforeAPendingFallbackMoveEndsWhereTheLatestMoveSays) {
    const auto backup = makeSource("/backup", {{"content-type", "audio/mpeg"}});
    feed(backup, frames(2, 0, 40));
    sources.setSource("/backup", backup);
    const struct {
        const char* mount;
        bool fallbackOverride;
        const char* endsOn;
        std::vector<uint8_t> heard;
    } rows[] = {
        {"/live", true, "/live", {1}},
        {"/other", false, "/backup", {1, 2}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.mount);
        mountConfigs[row.mount]->fallbackMount = "/backup";
        mountConfigs[row.mount]->fallbackOverride = row.fallbackOverride;
        const auto source = makeSource(row.mount, {{"content-type", "audio/mpeg"}});
        feed(source, frames(1, 0, 40));
        ListenOptions options;
        // A poll far enough away that the move cannot reach its frame end before the source is back.
        options.session.pollIntervalMs = 1000;
        Player& player = listen(source, options);
        // Up to the hold-back, which ends inside a frame: the move waits for that frame's end.
        const std::size_t sent = 40 * frameSize - 1024 - frameSize;
        ASSERT_TRUE(waitUntil(
            [&] { return splitHead(player.connection->receiveFor(20ms)).second.size() >= sent; }, 5s));
        letLastWriteComplete(player);

        registry.moveListeners(row.mount, backup);
        MountSources(*worker->server).reclaimFallbackListeners(row.mount, source);
        feed(source, frames(1, 40, 40));
        const std::size_t total = row.fallbackOverride ? 80 * frameSize - 1024 - frameSize
                                                       : (sent / frameSize + 1) * frameSize + sent;
        EXPECT_TRUE(waitUntil(
            [&] { return splitHead(player.connection->receiveFor(20ms)).second.size() >= total; }, 5s));

        EXPECT_EQ(row.heard, sourcesInOrder(wholeFramesOf(splitHead(player.connection->received).second)));
        EXPECT_EQ(1u, registry.getListenerCount(row.endsOn));
        EXPECT_EQ(row.fallbackOverride ? source : backup, player.session->source);
    }
    EXPECT_EQ(1u, registry.getListenerCount("/backup"));
}

TEST_F(HTTPListenerSessionMoveTest, ListenerClosedBeforeItsSwitchStaysOutOfTheRegistry) {
    const auto live = makeSource("/live", {{"content-type", "audio/mpeg"}});
    const auto backup = makeSource("/backup", {{"content-type", "audio/mpeg"}});
    feed(live, frames(1, 0, 40));
    Player& player = listen(live, {});
    ASSERT_TRUE(waitUntil(
        [&] { return splitHead(player.connection->receiveFor(20ms)).second.size() >= 40 * frameSize - 1337; }, 5s));
    // Everything there was has gone out: the session waits for audio.
    letLastWriteComplete(player);

    // The switch waits for the rest of the frame, which never comes; the close comes first.
    registry.moveListeners("/live", backup);
    worker->onStrand([] {});
    ASSERT_EQ(1u, registry.getListenerCount("/live"));
    player.session->postClose();
    // The close shuts the socket before it leaves the registry, within one turn of the strand: the
    // turn after the player sees the end comes once the close has returned.
    ASSERT_TRUE(player.connection->receiveUntilClosed(5s));
    worker->onStrand([] {});
    EXPECT_TRUE(isClosed(player));
    EXPECT_EQ(0u, registry.getListenerCount("/live"));
    EXPECT_EQ(0u, registry.getListenerCount("/backup"));
    EXPECT_EQ(nullptr, registry.findListener(player.session->listenerId));
}

} // namespace
