#pragma once

// The fixture of the integration tests that run one server: a temp tree, a free port, the configuration
// from a few mount lines, the running binary, peer processes ended with the test; and the readers of a
// raw HTTP answer that the tests share. Members end in reverse order: the peers, then the server (killed
// unless a test stopped it), then the tree.
//
//     class StaticFilesTest : public tavl::test::ServerFixture {};
//     TEST_F(StaticFilesTest, ...) {
//         startServer(mountXml("/live"));
//         EXPECT_EQ("HTTP/1.1 200 OK", statusLineOf(get("/status-json.xsl")));
//     }

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/TestSupport.h"

namespace tavl::test {

// The first line of a raw HTTP answer, without its CRLF.
std::string statusLineOf(const std::string& response);
// The head of a raw HTTP answer up to the CRLF of its last header line (the blank line left out).
std::string headOf(const std::string& response);
// What follows the head's blank line; "" when the head never ended.
std::string bodyOf(const std::string& response);
// The value of a header line in a head (name compared without case), or nothing.
std::optional<std::string> headerValue(const std::string& head, const std::string& name);
// How often needle occurs in text, overlapping occurrences included.
std::size_t countOf(const std::string& text, const std::string& needle);

// A normal mount for encoders of user "source" with the password; more goes inside the element.
std::string mountXml(const std::string& name, const std::string& more = {}, const std::string& password = "hackme");

class ServerFixture : public ::testing::Test {
protected:
    // Writes conf/tavlocast.xml (ConfigBuilder's, one listen socket on port, xml inside the root) and
    // starts the server on it.
    RunningServer& startServer(const std::string& xml, const ServerOptions& options = {});
    // The same with a configuration text of the test's own.
    RunningServer& startServerWithText(const std::string& configText, const ServerOptions& options = {});

    std::string url(const std::string& path) const;
    // One HTTP/1.0 GET of the path with extra header lines ("Name: value\r\n" each): the raw answer.
    std::string get(const std::string& path, const std::string& headers = {},
                    std::chrono::milliseconds timeout = 5s) const;
    // A peer in the tree's root, ended with the test.
    ChildProcess& spawn(const std::string& name, const std::string& program, const std::vector<std::string>& args,
                        const SpawnOptions& options = {});
    // Until the server's output holds text count times.
    bool waitForLog(const std::string& text, std::chrono::milliseconds timeout = 15s, std::size_t count = 1) const;

    TempTree tree;
    int port = freePort();
    std::unique_ptr<RunningServer> server;
    std::vector<std::unique_ptr<ChildProcess>> peers;
};

} // namespace tavl::test

// ---- For the test files of live mounts: the soft stop checked at the end, a tone encoder, the wait for a
// source to be on its mount.

namespace tavl::test {

// A ServerFixture whose server must end by the soft stop with status 0; the peers end first, so that the
// stop has nothing left to wait for.
class SoftStopServerFixture : public ServerFixture {
protected:
    void TearDown() override {
        peers.clear();
        if (server) {
            EXPECT_EQ(0, server->stop());
        }
    }
};

// ffmpeg's arguments for a sine tone of the given seconds pushed as 44.1 kHz MP3 to the mount with PUT, at
// the pace of playback (ffmpeg -re).
std::vector<std::string> toneEncoderArgs(int port, const std::string& mount, int seconds,
                                         const std::string& credentials = "source:hackme", int frequency = 440,
                                         const std::string& bitrate = "128k", int channels = 1);

// Until the mount answers its metadata history, which it does once a source is on it.
bool waitForSource(int port, const std::string& mount, std::chrono::milliseconds timeout = 15s);

} // namespace tavl::test
