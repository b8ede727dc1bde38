// The three log files of the real binary as an operator handles them: rotated by logrotate (move, then
// SIGHUP), and rotated by the server itself at its size bound.

#include <unistd.h>

#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/ServerFixture.h"

namespace {

using namespace tavl::test;
using ::testing::HasSubstr;
using ::testing::Not;

std::string authorizationHeader() { return "Authorization: Basic c291cmNlOmhhY2ttZQ==\r\n"; } // source:hackme

class LogFilesTest : public ServerFixture {
protected:
    void TearDown() override {
        peers.clear();
        if (server) {
            EXPECT_EQ(0, server->stop());
        }
    }

    // A request that leaves one line in the access log (404 for a path that is not there).
    void request(const std::string& path) { get(path, {}, 2s); }

    void setTitle(const std::string& song) {
        get("/admin/metadata?mount=/live&mode=updinfo&song=" + song, authorizationHeader());
    }

    std::string log(const std::string& name) const { return readFile(tree.log() / name); }

    // The access and playlist logs are written out every 5 seconds.
    bool waitForLine(const std::string& name, const std::string& text) {
        return waitUntil([&] { return log(name).find(text) != std::string::npos; }, 10s, 100ms);
    }
};

// The server kept writing into the files logrotate had moved away, and never made the live ones again.
TEST_F(LogFilesTest, LogrotateCreateRuleLeavesTheMovedFilesAloneAndLaterLinesLandInNewOnes) {
    if (!haveTool("logrotate") || !haveTool("ffmpeg")) {
        GTEST_SKIP() << "logrotate and ffmpeg are needed";
    }
    startServer(mountXml("/live"));
    spawn("encoder", "ffmpeg",
          {"-hide_banner", "-nostdin", "-loglevel", "warning", "-re", "-f", "lavfi", "-i",
           "sine=frequency=440:sample_rate=44100", "-t", "40", "-c:a", "libmp3lame", "-b:a", "128k", "-content_type",
           "audio/mpeg", "-f", "mp3", "icecast://source:hackme@127.0.0.1:" + std::to_string(port) + "/live"});
    // The mount answers its history route once it has a live source.
    ASSERT_TRUE(waitUntil(
        [&] { return get("/live/metadata-history", {}, 2s).rfind("HTTP/1.1 200", 0) == 0; },
        15s, 200ms));

    setTitle("BeforeRotation");
    request("/before-rotation");
    ASSERT_TRUE(waitForLine("playlist.log", "|BeforeRotation"));
    ASSERT_TRUE(waitForLine("access.log", "/before-rotation"));

    // Debian's rule for icecast2, with the owner left out of "create" (the test does not run as root).
    const auto rule = tree.conf() / "logrotate.conf";
    writeFile(rule, tree.log().string() + "/*.log {\n"
                                          "    weekly\n    missingok\n    rotate 7\n"
                                          "    postrotate\n        kill -HUP " +
                        std::to_string(server->process().pid()) +
                        "\n    endscript\n"
                        "    compress\n    delaycompress\n    create 640\n    sharedscripts\n}\n");
    ChildProcess& logrotate =
        spawn("logrotate", "logrotate", {"-f", "-s", (tree.conf() / "logrotate.state").string(), rule.string()});
    ASSERT_EQ(0, logrotate.wait(20s)) << logrotate.stderrText();
    ASSERT_TRUE(waitForLog("Signal received: 1", 5s));

    setTitle("AfterRotation");
    request("/after-rotation");
    EXPECT_TRUE(waitForLine("playlist.log", "|AfterRotation"));
    EXPECT_TRUE(waitForLine("access.log", "/after-rotation"));
    EXPECT_TRUE(waitForLine("error.log", "SIGHUP received, reloading configuration."));
    // The reload itself still ran.
    EXPECT_THAT(server->output(), HasSubstr("Loading Icecast2 config "));

    // The moved files hold what came before, and nothing after.
    EXPECT_THAT(log("playlist.log.1"), HasSubstr("|BeforeRotation"));
    EXPECT_THAT(log("access.log.1"), HasSubstr("/before-rotation"));
    EXPECT_THAT(log("error.log.1"), HasSubstr("Running with"));
    EXPECT_THAT(log("playlist.log.1"), Not(HasSubstr("AfterRotation")));
    EXPECT_THAT(log("access.log.1"), Not(HasSubstr("/after-rotation")));
    EXPECT_THAT(log("error.log.1"), Not(HasSubstr("SIGHUP received")));
}

// Access lines go to the file in batches; a whole batch was written past the bound (7990 bytes for 2 KB).
TEST_F(LogFilesTest, SizeRotationKeepsEveryAccessFileWithinItsBoundWhateverTheBatching) {
    constexpr std::uintmax_t bound = 2048;
    startServer("<logging><access><maxsize>2KB</maxsize><maxlogs>2</maxlogs></access></logging>");
    for (int i = 0; i < 120; ++i) {
        request("/quick-" + std::to_string(i));
    }
    ASSERT_TRUE(waitForLine("access.log", "/quick-119 "));

    for (const char* name : {"access.log", "access.1.log", "access.2.log"}) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(std::filesystem::exists(tree.log() / name));
        const std::string text = log(name);
        EXPECT_LE(text.size(), bound);
        ASSERT_FALSE(text.empty());
        // Cut only between lines.
        EXPECT_EQ('\n', text.back());
    }
    EXPECT_FALSE(std::filesystem::exists(tree.log() / "access.3.log"));
}

} // namespace
