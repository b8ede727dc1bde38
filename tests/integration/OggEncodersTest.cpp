// Ogg encoders as stations run them, each with players that must decode from their first byte: ffmpeg
// reconnecting with "audio/ogg", MPD's shout output on a playlist (a header-only logical stream, then
// one per track), and recordings of butt and MPD (the first audio packets on the page that ends the
// header packets) replayed with their timing, faster than they came.

#include "support/EncoderPeersFixture.h"
#include "support/EncoderReplay.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace tavl::test;
using namespace std::chrono_literals;

// base64 of "source:hackme".
constexpr const char* sourceCredentials = "c291cmNlOmhhY2ttZQ==";

class OggEncodersTest : public EncoderPeersFixture {
  protected:
    void TearDown() override {
        // Encoders and players go first, so that the soft stop has nothing left to wait for.
        replays.clear();
        EncoderPeersFixture::TearDown();
    }

    // A tagged Ogg Vorbis tone of the given length.
    std::string makeTrack(const std::string& name, int frequency, int seconds, const std::string& title) {
        const auto path = tree.root() / "music" / name;
        std::filesystem::create_directories(path.parent_path());
        ChildProcess ffmpeg(
            tree.root(), "make-" + name, "ffmpeg",
            {"-hide_banner",
             "-nostdin",
             "-loglevel",
             "error",
             "-f",
             "lavfi",
             "-i",
             "sine=frequency=" + std::to_string(frequency) + ":duration=" + std::to_string(seconds),
             "-ac",
             "2",
             "-ar",
             "44100",
             "-c:a",
             "libvorbis",
             "-metadata",
             "artist=Tester",
             "-metadata",
             "title=" + title,
             "-y",
             path.string()});
        if (ffmpeg.wait(60s) != 0) {
            throw std::runtime_error("ffmpeg could not make " + name + ":\n" + ffmpeg.stderrText());
        }
        return path.string();
    }

    std::vector<std::unique_ptr<EncoderReplay>> replays;
};

// Regression: ffmpeg names its Ogg streams "audio/ogg", which the source keeps as "application/ogg"; a
// reconnect compared the two and dropped every listener with "Audio format changed".
TEST_F(OggEncodersTest, FfmpegReconnectingWithAudioOggKeepsItsListeners) {
    if (!haveTools({"ffmpeg"})) {
        GTEST_SKIP() << missing << " is needed";
    }
    const struct {
        const char* mount;
        const char* codec;
    } rows[] = {{"/opus", "libopus"}, {"/vorbis", "libvorbis"}};
    startMounts({"/opus", "/vorbis"});
    auto encoder = [&](const std::string& name, const std::string& mount, const std::string& codec,
                       int seconds) {
        return &spawn(name, "ffmpeg",
                      {"-hide_banner", "-nostdin", "-loglevel", "error", "-re", "-f", "lavfi", "-i",
                       "anoisesrc=color=pink:sample_rate=48000:amplitude=0.3", "-t", std::to_string(seconds),
                       "-c:a", codec, "-content_type", "audio/ogg", "-f", "ogg",
                       "icecast://source:hackme@127.0.0.1:" + std::to_string(port) + mount});
    };
    std::vector<ChildProcess*> firsts;
    for (const auto& row : rows) {
        firsts.push_back(encoder(std::string("first-") + (row.mount + 1), row.mount, row.codec, 4));
    }
    std::vector<ChildProcess*> players;
    for (const auto& row : rows) {
        ASSERT_TRUE(waitForLog(std::string(row.mount) + ": Source connected from", 20s)) << server->output();
        // Longer than what is left of the first encoder's stream: the player must go on after the reconnect.
        players.push_back(&player(std::string("kept-") + (row.mount + 1), row.mount, 6));
    }
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        SCOPED_TRACE(rows[i].mount);
        EXPECT_EQ(0, firsts[i]->wait(20s)) << firsts[i]->stderrText();
        ASSERT_TRUE(waitForLog(std::string(rows[i].mount) + ": Source disconnected", 20s)) << server->output();
    }
    for (const auto& row : rows) {
        encoder(std::string("second-") + (row.mount + 1), row.mount, row.codec, 6);
    }
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        SCOPED_TRACE(rows[i].mount);
        EXPECT_TRUE(waitForLog(std::string(rows[i].mount) + ": Source reconnected from", 20s)) << server->output();
        expectDecoded(*players[i], 6, std::string("player kept across the reconnect of ") + rows[i].mount);
    }
    EXPECT_EQ(0u, countOf(server->output(), "Audio format changed")) << server->output();
}

// Regression: MPD sends a logical stream of headers alone, then one stream per track whose audio starts
// on its header-ending page; a listener joining during a track got the header-only stream's pages and
// then the track's audio without its headers ("BOS packet expected").
TEST_F(OggEncodersTest, MpdShoutOutputPlaylistDecodesForListenersFromTheStartAndJoiningMidTrack) {
    if (!haveTools({"ffmpeg", "mpd", "mpc"})) {
        GTEST_SKIP() << missing << " is needed";
    }
    startMounts({"/mpd"});
    makeTrack("a.ogg", 330, 8, "First");
    makeTrack("b.ogg", 550, 8, "Second");
    const int mpdPort = freePort();
    const auto config = tree.root() / "mpd.conf";
    writeFile(config,
              "music_directory \"" + (tree.root() / "music").string() + "\"\n" + "db_file \"" +
                  (tree.root() / "mpd.db").string() + "\"\n" + "log_file \"" +
                  (tree.root() / "mpd.log").string() + "\"\n" + "bind_to_address \"127.0.0.1\"\nport \"" +
                  std::to_string(mpdPort) + "\"\n" +
                  "audio_output {\n  type \"shout\"\n  name \"station\"\n  host \"127.0.0.1\"\n  port \"" +
                  std::to_string(port) +
                  "\"\n  mount \"/mpd\"\n  password \"hackme\"\n  user \"source\"\n  encoder \"vorbis\"\n"
                  "  bitrate \"128\"\n  format \"44100:16:2\"\n  protocol \"icecast2\"\n}\n");
    ChildProcess& mpd = spawn("mpd", "mpd", {"--no-daemon", config.string()});
    ASSERT_TRUE(waitUntil([&] { return canConnect(mpdPort); }, 20s, 50ms)) << mpd.stderrText();
    auto mpc = [&](const std::vector<std::string>& command) {
        std::vector<std::string> args = {"-q", "-h", "127.0.0.1", "-p", std::to_string(mpdPort)};
        args.insert(args.end(), command.begin(), command.end());
        ChildProcess client(tree.root(), "mpc-" + command.front(), "mpc", args);
        EXPECT_EQ(0, client.wait(30s)) << client.stderrText();
    };
    mpc({"update", "--wait"});
    mpc({"add", "a.ogg"});
    mpc({"add", "b.ogg"});
    mpc({"play"});
    ASSERT_TRUE(waitForLog("/mpd: Source connected from", 20s))
        << server->output() << readFile(tree.root() / "mpd.log");

    ChildProcess& fromStart = player("from-start", "/mpd", 4);
    // The late player joins once audio of the first track has gone out.
    ASSERT_TRUE(waitUntil([&] { return progressSeconds(fromStart) >= 1.5; }, 20s, 50ms))
        << fromStart.stderrText();
    ChildProcess& late = player("joining", "/mpd", 3);
    expectDecoded(fromStart, 4, "MPD listener from the start");
    expectDecoded(late, 3, "MPD listener joining during the first track");
}

// Regression: butt and MPD end their header packets on a page that also carries audio (granule 128 or
// 576, not 0); a listener joining later got the identification page alone, then audio ("Failed to open
// input as Vorbis").
TEST_F(OggEncodersTest, RecordedButtAndMpdStreamsDecodeForAListenerJoiningMidStream) {
    if (!haveTools({"ffmpeg"})) {
        GTEST_SKIP() << missing << " is needed";
    }
    const struct {
        const char* recording;
        const char* mount;
        // Bytes sent before the player joins: several seconds of audio, inside the first track.
        std::size_t joinAfter;
        double seconds;
    } rows[] = {{"butt-vorbis.ogg", "/butt", 100000, 4}, {"mpd-vorbis.ogg", "/mpdrec", 25000, 3}};
    startMounts({"/butt", "/mpdrec"});
    for (const auto& row : rows) {
        replays.push_back(std::make_unique<EncoderReplay>(port, row.mount, sourceCredentials,
                                                          EncoderRecording::load(row.recording), 2.0));
    }
    std::vector<ChildProcess*> players;
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        SCOPED_TRACE(rows[i].mount);
        ASSERT_TRUE(waitUntil(
            [&] { return replays[i]->sent() >= rows[i].joinAfter || replays[i]->finished(); }, 30s, 20ms));
        ASSERT_GE(replays[i]->sent(), rows[i].joinAfter) << replays[i]->answer() << server->output();
        players.push_back(
            &player(std::string("joining-") + (rows[i].mount + 1), rows[i].mount, rows[i].seconds));
    }
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        expectDecoded(*players[i], rows[i].seconds, std::string("listener joining ") + rows[i].recording);
    }
}

} // namespace
