// The listening server of the real binary: sockets per worker, the answer of a request with its
// access-log line, deadlines, TLS with per-host certificates, and the soft stop.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/TestSupport.h"

namespace {

using namespace tavl::test;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Listening sockets on the port, from the kernel's table (state 0A is LISTEN).
int listeningSocketsOn(int port) {
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);
    int count = 0;
    char wanted[16];
    std::snprintf(wanted, sizeof(wanted), ":%04X", port);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        if (state == "0A" && local.size() > 5 && local.substr(local.size() - 5) == wanted) {
            ++count;
        }
    }
    return count;
}

// Connects, sends nothing and tells whether the server closes the connection within the timeout.
bool idleConnectionIsClosed(int port, std::chrono::milliseconds timeout) {
    const int fd = connectLoopback(port);
    if (fd < 0) {
        return false;
    }
    pollfd p{fd, POLLIN, 0};
    bool closedByPeer = false;
    if (::poll(&p, 1, static_cast<int>(timeout.count())) > 0) {
        char byte;
        closedByPeer = ::recv(fd, &byte, 1, 0) <= 0;
    }
    ::close(fd);
    return closedByPeer;
}

std::string markerHeaders(const std::string& marker) {
    return "<custom-headers><add-header name=\"X-Test-Marker\" value=\"" + marker + "\"/></custom-headers>";
}

TEST(ServerCoreTest, EachWorkerListensAndARequestGetsAHeadAndOneAccessLine) {
    TempTree tree;
    const int port = freePort();
    const auto config = ConfigBuilder(tree).listenSocket(port).extra(markerHeaders("core-1")).write();
    RunningServer server(tree, config, port);

    EXPECT_THAT(server.output(), HasSubstr("Listening on 127.0.0.1:" + std::to_string(port)));
    EXPECT_THAT(server.output(), HasSubstr("Running with 2 worker threads."));
    EXPECT_EQ(2, listeningSocketsOn(port));

    const std::string response = rawExchange(port, "GET /probe HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                                   "User-Agent: core-test\r\n\r\n");
    EXPECT_THAT(response, StartsWith("HTTP/1.1 "));
    EXPECT_THAT(response, HasSubstr("\r\nServer: tavlostream\r\n"));
    EXPECT_THAT(response, HasSubstr("\r\nX-Test-Marker: core-1\r\n"));
    EXPECT_THAT(response, HasSubstr("\r\n\r\n"));

    const auto accessLog = tree.log() / "access.log";
    ASSERT_TRUE(waitUntil([&] { return readFile(accessLog).find("GET /probe") != std::string::npos; }, 10s))
        << readFile(accessLog);
    const std::string lines = readFile(accessLog);
    EXPECT_THAT(lines, HasSubstr("127.0.0.1 - - ["));
    EXPECT_THAT(lines, HasSubstr("\"GET /probe HTTP/1.1\" "));
    EXPECT_THAT(lines, HasSubstr("\"-\" \"core-test\" 0\n"));
    EXPECT_EQ(1, std::count(lines.begin(), lines.end(), '\n'));

    EXPECT_EQ(0, server.stop());
}

TEST(ServerCoreTest, AClientThatSendsNoRequestIsClosed) {
    TempTree tree;
    const int port = freePort();
    const auto config = ConfigBuilder(tree).listenSocket(port).write();
    RunningServer server(tree, config, port);
    EXPECT_TRUE(idleConnectionIsClosed(port, 25s));
    EXPECT_EQ(0, server.stop());
}

class TLSServerTest : public ::testing::Test {
protected:
    // A self-signed certificate for the name, made with openssl in the temp tree.
    std::string makeCertificate(const TempTree& tree, const std::string& name) {
        const auto dir = tree.root() / "certs";
        std::filesystem::create_directories(dir);
        const std::string base = (dir / name).string();
        ChildProcess openssl(tree.root(), "openssl-" + name, "openssl",
                             {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                              "/CN=" + name, "-keyout", base + ".key", "-out", base + ".pem"});
        EXPECT_EQ(0, openssl.wait(60s));
        return base;
    }

    // The subject the server presents when the client names host (empty: no server name sent).
    std::string presentedSubject(const TempTree& tree, int port, const std::string& host) {
        std::vector<std::string> args = {"s_client", "-connect", "127.0.0.1:" + std::to_string(port)};
        if (!host.empty()) {
            args.insert(args.end(), {"-servername", host});
        }
        SpawnOptions options;
        options.stdinText = "";
        ChildProcess client(tree.root(), "s_client-" + (host.empty() ? std::string("none") : host), "openssl",
                            args, options);
        client.wait(30s);
        const std::string out = client.stdoutText();
        const auto pos = out.find("subject=");
        return pos == std::string::npos ? std::string() : out.substr(pos, out.find('\n', pos) - pos);
    }
};

TEST_F(TLSServerTest, ServesTheGlobalOrTheVirtualHostCertificateByServerName) {
    if (!haveTool("openssl")) {
        GTEST_SKIP() << "openssl is not installed";
    }
    TempTree tree;
    const std::string global = makeCertificate(tree, "global.test");
    const std::string exact = makeCertificate(tree, "radio.test");
    const std::string wildcard = makeCertificate(tree, "wild.test");
    const int port = freePort();
    const auto config =
        ConfigBuilder(tree)
            .listenSocket(port, "<tls>1</tls>")
            .paths("<ssl-certificate>" + global + ".pem</ssl-certificate><ssl-private-key>" + global +
                   ".key</ssl-private-key>")
            .extra("<vhosts><vhost><hostname>radio.test</hostname><ssl-certificate>" + exact +
                   ".pem</ssl-certificate><ssl-private-key>" + exact + ".key</ssl-private-key></vhost>"
                   "<vhost><hostname>*.wild.test</hostname><ssl-certificate>" + wildcard +
                   ".pem</ssl-certificate><ssl-private-key>" + wildcard + ".key</ssl-private-key></vhost></vhosts>")
            .write();
    RunningServer server(tree, config, port);

    struct Row {
        const char* host;
        const char* subject;
    };
    const Row rows[] = {
        {"", "CN = global.test"},
        {"radio.test", "CN = radio.test"},
        {"a.wild.test", "CN = wild.test"},
        {"unknown.test", "CN = global.test"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.host);
        EXPECT_THAT(presentedSubject(tree, port, row.host), HasSubstr(row.subject));
    }

    // A client that never starts its handshake is dropped.
    EXPECT_TRUE(idleConnectionIsClosed(port, 15s));
    EXPECT_EQ(0, server.stop());
}

} // namespace
