// What the server reports about a listener once it has been served: the listener_remove webhook's
// fields, and the bytes sent in the status documents.

#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/LoopbackPeers.h"
#include "support/ServerFixture.h"

namespace {

using namespace tavl::test;
using ::testing::HasSubstr;

const char* const admitted = "HTTP/1.1 200 OK\r\nicecast-auth-user: 1\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

class ListenerAccountingTest : public SoftStopServerFixture {
protected:
    void SetUp() override {
        if (!haveTool("ffmpeg")) {
            GTEST_SKIP() << "ffmpeg is needed";
        }
    }

    void start(const std::string& mountExtra) {
        startServer("<emulation><icecast-status-page>1</icecast-status-page></emulation>"
                    "<authentication><admin-password>adm-pw</admin-password></authentication>" +
                    mountXml("/live", mountExtra));
        spawn("encoder", "ffmpeg", toneEncoderArgs(port, "/live", 30));
        ASSERT_TRUE(waitForSource(port, "/live", 10s));
    }

    // Plays /live with the extra header lines until it has read at least the given body bytes, then hangs
    // up; returns the body bytes read.
    std::size_t listen(const std::string& headers, std::size_t bodyBytes) {
        const int fd = connectLoopback(port);
        if (fd < 0) {
            return 0;
        }
        const std::string request = "GET /live HTTP/1.0\r\n" + headers + "\r\n";
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        std::string received;
        const auto until = std::chrono::steady_clock::now() + 15s;
        std::size_t headEnd = std::string::npos;
        while (std::chrono::steady_clock::now() < until) {
            timeval wait{1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
            char chunk[16384];
            const ssize_t n = ::recv(fd, chunk, sizeof(chunk), 0);
            if (n == 0) {
                break;
            }
            if (n > 0) {
                received.append(chunk, static_cast<std::size_t>(n));
            }
            headEnd = received.find("\r\n\r\n");
            if (headEnd != std::string::npos && received.size() - headEnd - 4 >= bodyBytes) {
                break;
            }
        }
        ::close(fd);
        return headEnd == std::string::npos ? 0 : received.size() - headEnd - 4;
    }

};

// The fault this pins: listener_remove carried no user, pass or agent, though listener_add had them.
TEST_F(ListenerAccountingTest, ListenerRemoveSendsTheCredentialsAndAgentTheListenerWasAdmittedWith) {
    RecordingServer hook([](const std::string&, int) { return std::string(admitted); });
    start("<authentication type=\"url\"><option name=\"listener_add\" value=\"" + hook.base() +
          "/add\"/><option name=\"listener_remove\" value=\"" + hook.base() + "/remove\"/></authentication>");

    // alice:s3cret
    EXPECT_GT(listen("Authorization: Basic YWxpY2U6czNjcmV0\r\nUser-Agent: AccountingPlayer\r\n", 4096), 0u);
    std::string removal;
    ASSERT_TRUE(waitUntil(
        [&] {
            for (const std::string& request : hook.requests()) {
                if (request.find("action=listener_remove") != std::string::npos) {
                    removal = request;
                    return true;
                }
            }
            return false;
        },
        10s));
    const std::string body = removal.substr(removal.find("\r\n\r\n") + 4);
    for (const char* field : {"user=alice", "pass=s3cret", "agent=AccountingPlayer"}) {
        SCOPED_TRACE(field);
        EXPECT_THAT("&" + body + "&", HasSubstr(std::string("&") + field + "&"));
    }
}

// The fault this pins: total_bytes_sent stayed 0 however much the mount's listeners received.
TEST_F(ListenerAccountingTest, StatsCountTheBytesSentToTheMountsListeners) {
    start("");
    const std::size_t read = listen("", 64 * 1024);
    ASSERT_GE(read, 64u * 1024);
    const auto totalSent = [&]() -> uint64_t {
        const std::string stats =
            rawExchange(port, "GET /admin/stats HTTP/1.0\r\nAuthorization: Basic YWRtaW46YWRtLXB3\r\n\r\n", 5s);
        const auto at = stats.find("<total_bytes_sent>");
        return at == std::string::npos ? 0 : std::stoull(stats.substr(at + 18));
    };
    // What the listener read was written by the server before: the total holds at least that.
    EXPECT_TRUE(waitUntil([&] { return totalSent() >= read; }, 5s)) << totalSent();
}

} // namespace
