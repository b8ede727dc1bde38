// Connections that fail their TLS handshake against the real binary: a burst of clients that speak plain
// text to the TLS port and then reset must leave no descriptor behind once they are gone, long before the
// handshake deadline.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/ProcessDescriptors.h"
#include "support/ServerFixture.h"
#include "support/TestCertificates.h"

namespace {

using namespace tavl::test;
using namespace std::chrono_literals;

class TLSHandshakeFailureTest : public ServerFixture {};

// True once the server has ended the connection (end of stream or reset) before the time given.
bool serverEnds(int fd, std::chrono::steady_clock::time_point until) {
    while (std::chrono::steady_clock::now() < until) {
        pollfd peer{fd, POLLIN, 0};
        if (::poll(&peer, 1, 50) > 0) {
            char chunk[512];
            const ssize_t n = ::recv(fd, chunk, sizeof(chunk), MSG_DONTWAIT);
            if (n <= 0) {
                return true;
            }
        }
    }
    return false;
}

void resetAndClose(int fd) {
    const linger reset{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
    ::close(fd);
}

// Regression: a failed handshake held its connection (descriptor and TLS stream) until the handshake
// deadline, so a burst of such clients kept thousands of descriptors and gigabytes for seconds.
TEST_F(TLSHandshakeFailureTest, ABurstOfPlainTextClientsThatResetHoldsNoDescriptor) {
    const std::string base = (tree.root() / "server").string();
    writeSelfSignedPemFiles(base);
    // A handshake deadline far beyond the waits below: only the failure itself may free a connection.
    startServerWithText(ConfigBuilder(tree)
                            .listenSocket(port, "<tls>1</tls>")
                            .paths("<ssl-certificate>" + base + ".pem</ssl-certificate><ssl-private-key>" + base +
                                   ".key</ssl-private-key>")
                            .text(),
                        ServerOptions{{}, "tls_handshake_ms=50000"});
    const pid_t pid = server->process().pid();
    const std::size_t baseline = openDescriptors(pid);

    constexpr int burst = 200;
    std::vector<int> clients;
    for (int i = 0; i < burst; ++i) {
        const int fd = connectLoopback(port);
        ASSERT_GE(fd, 0);
        const std::string text = "GET / HTTP/1.0\r\nHost: plain\r\n\r\n";
        ASSERT_EQ(static_cast<ssize_t>(text.size()), ::send(fd, text.data(), text.size(), MSG_NOSIGNAL));
        clients.push_back(fd);
    }
    // The server drops each of them as soon as it has read their text.
    int ended = 0;
    const auto until = std::chrono::steady_clock::now() + 5s;
    for (const int fd : clients) {
        ended += serverEnds(fd, until) ? 1 : 0;
    }
    EXPECT_EQ(burst, ended);
    for (const int fd : clients) {
        resetAndClose(fd);
    }
    // A second burst that resets right after its text, before the server may have read it.
    for (int i = 0; i < burst; ++i) {
        const int fd = connectLoopback(port);
        ASSERT_GE(fd, 0);
        const std::string text = "PLAIN TEXT\r\n";
        ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
        resetAndClose(fd);
    }
    // A few descriptors of slack for what the server may open on its first connections (a log file).
    EXPECT_TRUE(waitUntil([&] { return openDescriptors(pid) <= baseline + 4; }, 2s, 100ms))
        << openDescriptors(pid) << " descriptors open, " << baseline << " before the bursts";
    EXPECT_EQ(0, server->stop());
}

} // namespace
