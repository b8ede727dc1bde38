// The access log as the record stations bill from: SIGTERM ends the real binary at once, and every
// session still connected at that moment (encoder, listener, metadata subscriber) gets its line.

#include <csignal>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/ServerFixture.h"

namespace {

using namespace tavl::test;
using ::testing::HasSubstr;

// The access-log lines whose request line starts with the text, such as "GET /live ".
std::vector<std::string> linesWith(const std::string& log, const std::string& request) {
    std::vector<std::string> lines;
    std::size_t begin = 0;
    while (begin < log.size()) {
        const std::size_t end = log.find('\n', begin);
        const std::string line = log.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
        if (line.find("\"" + request) != std::string::npos) {
            lines.push_back(line);
        }
        begin = end == std::string::npos ? log.size() : end + 1;
    }
    return lines;
}

// Only finished requests reached the log: the encoder, the listener and the subscriber connected when
// SIGTERM came had no line, so their listening time was missing.
class StopSignalRecordsTest : public ServerFixture {};

TEST_F(StopSignalRecordsTest, SigtermWritesTheLineOfEverySessionStillConnected) {
    if (!haveTool("ffmpeg") || !haveTool("curl")) {
        GTEST_SKIP() << "ffmpeg and curl are needed";
    }
    RunningServer& running = startServer(mountXml("/live"));
    spawn("encoder", "ffmpeg", toneEncoderArgs(port, "/live", 60));
    ASSERT_TRUE(waitForSource(port, "/live")) << running.output();
    const auto listenerFile = tree.root() / "listener.mp3";
    spawn("listener", "curl", {"-s", "--max-time", "60", "-A", "billing-listener", "-o", listenerFile.string(), url("/live")});
    ChildProcess& subscriber = spawn("subscriber", "curl",
                                     {"-s", "-N", "-i", "--max-time", "60", "-A", "billing-subscriber", "-H",
                                      "Accept: text/event-stream", url("/live/metadata")});
    ASSERT_TRUE(waitUntil([&] { return readFile(listenerFile).size() > 16384; }, 15s));
    ASSERT_TRUE(waitUntil([&] { return subscriber.stdoutText().find("text/event-stream") != std::string::npos; }, 15s))
        << subscriber.stdoutText();
    // A finished request, logged at once as before.
    ASSERT_THAT(rawExchange(port, "GET /nothing-here HTTP/1.0\r\n\r\n", 2s), HasSubstr("404"));

    EXPECT_EQ(-SIGTERM, running.process().stop(SIGTERM, 10s));

    const std::string log = readFile(tree.log() / "access.log");
    EXPECT_EQ(1u, linesWith(log, "GET /nothing-here ").size()) << log;
    const auto listenerLines = linesWith(log, "GET /live ");
    ASSERT_EQ(1u, listenerLines.size()) << log;
    EXPECT_THAT(listenerLines[0], HasSubstr("\" 200 "));
    EXPECT_THAT(listenerLines[0], HasSubstr("\"billing-listener\""));
    EXPECT_EQ(1u, linesWith(log, "GET /live/metadata ").size()) << log;
    // ffmpeg's icecast output sends PUT.
    EXPECT_EQ(1u, linesWith(log, "PUT /live ").size() + linesWith(log, "SOURCE /live ").size()) << log;
}

} // namespace
