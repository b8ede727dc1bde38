// The access log as the record stations bill from: SIGTERM ends the real binary at once, and every
// session still connected at that moment (encoder, listener, metadata subscriber) gets its line.

#include <csignal>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/TestSupport.h"

namespace {

using namespace tavl::test;
using ::testing::HasSubstr;

const std::string liveMount = "<mount type=\"normal\"><mount-name>/live</mount-name><username>source</username>"
                              "<password>hackme</password></mount>";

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
TEST(StopSignalRecordsTest, SigtermWritesTheLineOfEverySessionStillConnected) {
    if (!haveTool("ffmpeg") || !haveTool("curl")) {
        GTEST_SKIP() << "ffmpeg and curl are needed";
    }
    TempTree tree;
    const int port = freePort();
    const auto config = ConfigBuilder(tree).listenSocket(port).extra(liveMount).write();
    RunningServer server(tree, config, port);
    const std::string base = "http://127.0.0.1:" + std::to_string(port);

    ChildProcess encoder(tree.root(), "encoder", "ffmpeg",
                         {"-hide_banner", "-nostdin", "-loglevel", "warning", "-re", "-f", "lavfi", "-i",
                          "sine=frequency=440:sample_rate=44100", "-t", "60", "-c:a", "libmp3lame", "-b:a", "128k",
                          "-content_type", "audio/mpeg", "-f", "mp3",
                          "icecast://source:hackme@127.0.0.1:" + std::to_string(port) + "/live"});
    ASSERT_TRUE(waitUntil(
        [&] { return rawExchange(port, "GET /live/metadata-history HTTP/1.0\r\n\r\n", 2s).rfind("HTTP/1.1 200", 0) == 0; },
        15s))
        << server.output();
    const auto listenerFile = tree.root() / "listener.mp3";
    ChildProcess listener(tree.root(), "listener", "curl",
                          {"-s", "--max-time", "60", "-A", "billing-listener", "-o", listenerFile.string(), base + "/live"});
    ChildProcess subscriber(tree.root(), "subscriber", "curl",
                            {"-s", "-N", "-i", "--max-time", "60", "-A", "billing-subscriber", "-H",
                             "Accept: text/event-stream", base + "/live/metadata"});
    ASSERT_TRUE(waitUntil([&] { return readFile(listenerFile).size() > 16384; }, 15s));
    ASSERT_TRUE(waitUntil([&] { return subscriber.stdoutText().find("text/event-stream") != std::string::npos; }, 15s))
        << subscriber.stdoutText();
    // A finished request, logged at once as before.
    ASSERT_THAT(rawExchange(port, "GET /nothing-here HTTP/1.0\r\n\r\n", 2s), HasSubstr("404"));

    EXPECT_EQ(-SIGTERM, server.process().stop(SIGTERM, 10s));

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
