// Descriptors the real binary gives back once their peers have gone: metadata subscribers that hang up,
// and the HLS segment folders kept open for the players' requests.

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/ServerFixture.h"

namespace {

using namespace tavl::test;
namespace fs = std::filesystem;

// What each open descriptor of the process refers to.
std::vector<std::string> descriptorTargets(pid_t pid) {
    std::vector<std::string> targets;
    std::error_code error;
    for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", error), end; !error && it != end;
         it.increment(error)) {
        std::error_code ignored;
        const auto target = fs::read_symlink(it->path(), ignored);
        if (!ignored) {
            targets.push_back(target.string());
        }
    }
    return targets;
}

std::size_t sockets(pid_t pid) {
    std::size_t count = 0;
    for (const auto& target : descriptorTargets(pid)) {
        count += target.rfind("socket:", 0) == 0 ? 1 : 0;
    }
    return count;
}

const std::string liveMount = mountXml("/live", "<hls><enabled>1</enabled><segment-size>16kb</segment-size></hls>");

class DescriptorReleaseTest : public ServerFixture {};

// A subscriber's descriptor stayed until the second keepalive write to it failed, some 50 s after its
// peer had hung up.
TEST_F(DescriptorReleaseTest, SubscribersThatHangUpAreClosedAtOnce) {
    const pid_t pid = startServer(liveMount).process().pid();
    const std::size_t before = sockets(pid);

    // A configured mount takes subscribers while it waits for its source.
    std::vector<int> subscribers;
    for (int i = 0; i < 4; ++i) {
        const int fd = connectLoopback(port);
        ASSERT_GE(fd, 0);
        const std::string request = "GET /live/metadata HTTP/1.1\r\nHost: x\r\nAccept: text/event-stream\r\n\r\n";
        ASSERT_EQ(static_cast<ssize_t>(request.size()), ::send(fd, request.data(), request.size(), MSG_NOSIGNAL));
        subscribers.push_back(fd);
    }
    for (const int fd : subscribers) {
        std::string head;
        ASSERT_TRUE(waitUntil(
            [&] {
                char chunk[512];
                const ssize_t n = ::recv(fd, chunk, sizeof(chunk), MSG_DONTWAIT);
                if (n > 0) {
                    head.append(chunk, static_cast<std::size_t>(n));
                }
                return head.find("\r\n\r\n") != std::string::npos;
            },
            5s));
        ASSERT_EQ(0u, head.rfind("HTTP/1.1 200", 0)) << head;
    }
    ASSERT_GE(sockets(pid), before + subscribers.size());
    for (const int fd : subscribers) {
        ::close(fd);
    }
    // Well inside the 25 s keepalive: the hang-up itself closes them.
    EXPECT_TRUE(waitUntil([&] { return sockets(pid) <= before; }, 5s))
        << sockets(pid) << " sockets against " << before << " before the subscribers came";
    EXPECT_EQ(0, server->stop());
}

// Each worker kept the segment folder it had opened for the players until a request for it came again
// after the folder's few seconds: once the players had left, it was held for good.
TEST_F(DescriptorReleaseTest, SegmentFolderIsLetGoOnceThePlayersHaveLeft) {
    if (!haveTool("ffmpeg")) {
        GTEST_SKIP() << "ffmpeg is needed";
    }
    startServer(liveMount);
    spawn("encoder", "ffmpeg",
          {"-hide_banner", "-nostdin", "-loglevel", "warning", "-re", "-f", "lavfi", "-i",
           "sine=frequency=440:sample_rate=44100", "-t", "60", "-c:a", "libmp3lame", "-b:a", "128k", "-content_type",
           "audio/mpeg", "-f", "mp3", "icecast://source:hackme@127.0.0.1:" + std::to_string(port) + "/live"});
    const fs::path folder = tree.webroot() / "hls" / "live";
    std::string segment;
    ASSERT_TRUE(waitUntil(
        [&] {
            std::error_code error;
            for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
                if (it->path().extension() == ".mp3") {
                    segment = it->path().filename().string();
                    return true;
                }
            }
            return false;
        },
        20s))
        << server->output();
    // Requests over several connections reach both workers.
    for (int i = 0; i < 8; ++i) {
        const std::string answer =
            rawExchange(port, "GET /hls/live/" + segment + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n", 5s);
        ASSERT_EQ(0u, answer.rfind("HTTP/1.1 200", 0)) << answer.substr(0, 200);
    }
    const auto holdsFolder = [&] {
        const auto targets = descriptorTargets(server->process().pid());
        return std::find(targets.begin(), targets.end(), folder.string()) != targets.end();
    };
    ASSERT_TRUE(holdsFolder());
    EXPECT_TRUE(waitUntil([&] { return !holdsFolder(); }, 15s));
    EXPECT_EQ(0, server->stop());
}

} // namespace
