// The listening server of the real binary: sockets per worker, worker CPU pinning, the answer of a
// request with its access-log line, deadlines, the descriptor ceiling for connections, TLS with per-host
// certificates, and the soft stop.

#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "HttpHelpers.h"
#include "support/ServerFixture.h"

namespace {

using namespace tavl::test;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Listening sockets on 127.0.0.1:port, from the kernel's table (state 0A is LISTEN). The address counts
// too: tests running beside this one listen on other loopback addresses at any port.
int listeningSocketsOn(int port) {
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);
    int count = 0;
    char wanted[16];
    std::snprintf(wanted, sizeof(wanted), "0100007F:%04X", port);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        if (state == "0A" && local == wanted) {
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

class ServerCoreTest : public ServerFixture {};

std::string markerHeaders(const std::string& marker) {
    return "<custom-headers><add-header name=\"X-Test-Marker\" value=\"" + marker + "\"/></custom-headers>";
}

TEST_F(ServerCoreTest, EachWorkerListensAndARequestGetsAHeadAndOneAccessLine) {
    RunningServer& server = startServer(markerHeaders("core-1"));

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

TEST_F(ServerCoreTest, AClientThatSendsNoRequestIsClosed) {
    startServer({}, ServerOptions{{}, "request_head_ms=1500"});
    EXPECT_TRUE(idleConnectionIsClosed(port, 10s));
    EXPECT_EQ(0, server->stop());
}

// The Cpus_allowed_list of every thread of the process.
std::vector<std::string> threadCpuLists(pid_t pid) {
    std::vector<std::string> lists;
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        std::ifstream status(task.path() / "status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind("Cpus_allowed_list:", 0) == 0) {
                lists.push_back(line.substr(line.find_first_not_of(" \t", 18)));
            }
        }
    }
    return lists;
}

TEST_F(ServerCoreTest, WorkersArePinnedOnlyToTheCpusTheProcessWasStartedWith) {
    // The last two CPUs this test may use, so that a list from 0 up would show.
    cpu_set_t mask;
    CPU_ZERO(&mask);
    ASSERT_EQ(0, sched_getaffinity(0, sizeof(mask), &mask));
    std::vector<int> cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &mask)) {
            cpus.push_back(cpu);
        }
    }
    if (cpus.size() < 2 || !haveTool("taskset")) {
        GTEST_SKIP() << "needs two CPUs and taskset";
    }
    const std::string first = std::to_string(cpus[cpus.size() - 2]);
    const std::string second = std::to_string(cpus.back());
    const std::string given = first + "," + second;

    RunningServer& server = startServer({}, ServerOptions{{"taskset", "-c", given}, {}});

    // Workers are pinned right after they start: one to each CPU given; every other thread keeps the mask.
    const auto pinned = [&] {
        const auto lists = threadCpuLists(server.process().pid());
        return std::count(lists.begin(), lists.end(), first) == 1 && std::count(lists.begin(), lists.end(), second) == 1;
    };
    EXPECT_TRUE(waitUntil(pinned, 5s, 20ms));
    const std::string wholeMask = cpus[cpus.size() - 2] + 1 == cpus.back() ? first + "-" + second : given;
    for (const auto& list : threadCpuLists(server.process().pid())) {
        EXPECT_TRUE(list == first || list == second || list == wholeMask) << list;
    }
    EXPECT_EQ(0, server.stop());
}

// MPEG-1 Layer III frames (128 kbit/s, 44.1 kHz, 417 bytes) with empty payloads: enough for a file mount.
std::string mp3Frames(int count) {
    std::string frame(417, '\0');
    frame[0] = '\xFF';
    frame[1] = '\xFB';
    frame[2] = '\x90';
    std::string frames;
    for (int i = 0; i < count; ++i) {
        frames += frame;
    }
    return frames;
}

// Sends the request (none when empty) and returns the answer's first line, or "" when none has come within
// the timeout. With the request already sent, nothing is sent: a socket the server has reset after its
// answer fails any send, even of no bytes, while the answer still waits to be read.
std::string statusLine(int fd, const std::string& request, std::chrono::milliseconds timeout = 2s) {
    if (!request.empty() &&
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
        return {};
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string answer;
    while (answer.find("\r\n") == std::string::npos) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
            return {};
        }
        char buffer[512];
        const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
        if (n <= 0) {
            return {};
        }
        answer.append(buffer, static_cast<std::size_t>(n));
    }
    return answer.substr(0, answer.find("\r\n"));
}

TEST_F(ServerCoreTest, ConnectionsAboveTheDescriptorCeilingGetTheFullServerAnswerWhileFilesStillOpen) {
    if (!haveTool("prlimit")) {
        GTEST_SKIP() << "prlimit is needed";
    }
    writeFile(tree.webroot() / "loop.mp3", mp3Frames(200));
    writeFile(tree.webroot() / "page.txt", "still served\n");
    // 256 descriptors: connections are served on descriptors below 128.
    RunningServer& server = startServer("<mount type=\"file\"><mount-name>/loop.mp3</mount-name><bitrate>128</bitrate></mount>",
                                        ServerOptions{{"prlimit", "--nofile=256:256"}, {}});
    ASSERT_TRUE(waitForLog("Looped audio file source started.", 5s));

    // Made first, so it holds a low descriptor; it asks for a file once connections have filled up.
    const int keeper = connectLoopback(port);
    ASSERT_GE(keeper, 0);
    const std::string pageRequest = "GET /page.txt HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    ASSERT_THAT(statusLine(keeper, pageRequest), HasSubstr(" 200 "));

    // Listeners one after another until 20 have been refused; one left unanswered ends the loop.
    std::vector<int> listeners;
    int refused = 0;
    std::string other;
    for (int i = 0; i < 300 && refused < 20 && other.empty(); ++i) {
        const int fd = connectLoopback(port);
        ASSERT_GE(fd, 0);
        const std::string status = statusLine(fd, "GET /loop.mp3 HTTP/1.0\r\n\r\n");
        if (status.find(" 200 ") != std::string::npos) {
            listeners.push_back(fd);
            continue;
        }
        ::close(fd);
        if (status.find(" 403 Max listeners reached") != std::string::npos) {
            ++refused;
        } else {
            other = status.empty() ? "no answer" : status;
        }
    }
    EXPECT_EQ(20, refused) << other;
    EXPECT_GT(listeners.size(), 64u);
    EXPECT_LT(listeners.size(), 128u);

    // A burst larger than the reserve's answer band: every connection still gets the refusal.
    std::vector<int> burst;
    for (int i = 0; i < 60; ++i) {
        burst.push_back(connectLoopback(port));
        ASSERT_GE(burst.back(), 0);
        const std::string request = "GET /loop.mp3 HTTP/1.0\r\n\r\n";
        ASSERT_EQ(static_cast<ssize_t>(request.size()), ::send(burst.back(), request.data(), request.size(), 0));
    }
    int burstRefused = 0;
    std::string unrefused;
    for (std::size_t i = 0; i < burst.size(); ++i) {
        const std::string status = statusLine(burst[i], "");
        if (status.find(" 403 Max listeners reached") != std::string::npos) {
            ++burstRefused;
        } else {
            unrefused += " #" + std::to_string(i) + ": " + (status.empty() ? "no answer" : status);
        }
        ::close(burst[i]);
    }
    EXPECT_EQ(60, burstRefused) << unrefused;
    // The descriptors above the ceiling stay free for the file the kept connection asks for.
    EXPECT_THAT(statusLine(keeper, pageRequest), HasSubstr(" 200 "));
    EXPECT_TRUE(waitForLog("Connections fill the descriptors up to 128 of 256", 5s)) << server.output();

    // Ended at once: a soft stop would wait for every listener's close to be noticed.
    server.process().stop(SIGTERM, 5s);
    for (const int fd : listeners) {
        ::close(fd);
    }
    ::close(keeper);
}

// At the ceiling every request was refused alike, so the station lost its encoders, status and health
// checks to a crowd of listeners; only listeners are refused there now.
TEST_F(ServerCoreTest, AtTheDescriptorCeilingOnlyListenersAreRefusedAndTheStationIsServedFromTheReserve) {
    if (!haveTool("prlimit")) {
        GTEST_SKIP() << "prlimit is needed";
    }
    writeFile(tree.webroot() / "loop.mp3", mp3Frames(200));
    RunningServer& server =
        startServer("<emulation><icecast-status-page>1</icecast-status-page></emulation>"
                    "<mount type=\"file\"><mount-name>/loop.mp3</mount-name><bitrate>128</bitrate></mount>" +
                        mountXml("/live"),
                    ServerOptions{{"prlimit", "--nofile=256:256"}, {}});
    EXPECT_THAT(server.output(), HasSubstr("Listener ceiling: 128 descriptors (descriptor limit 256, reserve 128)"));
    ASSERT_TRUE(waitForLog("Looped audio file source started.", 5s));

    // Listeners until the first refusal: from then on every new connection lands in the reserve.
    std::vector<int> listeners;
    std::string refusal;
    for (int i = 0; i < 200 && refusal.empty(); ++i) {
        const int fd = connectLoopback(port);
        ASSERT_GE(fd, 0);
        const std::string status = statusLine(fd, "GET /loop.mp3 HTTP/1.0\r\n\r\n");
        if (status.find(" 200 ") != std::string::npos) {
            listeners.push_back(fd);
            continue;
        }
        ::close(fd);
        refusal = status.empty() ? "no answer" : status;
    }
    ASSERT_EQ("HTTP/1.1 403 Max listeners reached", refusal);

    const auto statusOf = [&](const std::string& request) { return statusLineOf(rawExchange(port, request, 3s)); };
    struct Row {
        const char* label;
        std::string request;
        const char* status;
    };
    const Row station[] = {
        {"health", "GET /health HTTP/1.0\r\n\r\n", "HTTP/1.1 200 OK"},
        {"status document", "GET /status-json.xsl HTTP/1.0\r\n\r\n", "HTTP/1.1 200 OK"},
    };
    for (const auto& row : station) {
        SCOPED_TRACE(row.label);
        EXPECT_EQ(row.status, statusOf(row.request));
    }

    // A new encoder is taken and streams.
    const std::string credentials = "Authorization: Basic " + base64Encode("source:hackme") + "\r\n";
    const int encoder = connectLoopback(port);
    ASSERT_GE(encoder, 0);
    const std::string put = "PUT /live HTTP/1.0\r\n" + credentials + "Content-Type: audio/mpeg\r\n\r\n" + mp3Frames(40);
    ASSERT_EQ(static_cast<ssize_t>(put.size()), ::send(encoder, put.data(), put.size(), MSG_NOSIGNAL));
    EXPECT_TRUE(waitForLog("/live: Source connected from", 5s)) << server.output();

    const Row listenerRows[] = {
        {"stream of a file mount", "GET /loop.mp3 HTTP/1.0\r\n\r\n", "HTTP/1.1 403 Max listeners reached"},
        {"stream of the live mount", "GET /live HTTP/1.0\r\n\r\n", "HTTP/1.1 403 Max listeners reached"},
        {"HLS playlist", "GET /live/hls.m3u8 HTTP/1.0\r\n\r\n", "HTTP/1.1 403 Max listeners reached"},
        {"metadata subscription", "GET /live/metadata HTTP/1.0\r\nAccept: text/event-stream\r\n\r\n",
         "HTTP/1.1 403 Max listeners reached"},
    };
    for (const auto& row : listenerRows) {
        SCOPED_TRACE(row.label);
        EXPECT_EQ(row.status, statusOf(row.request));
    }

    // The manage API reaches the encoder it just admitted.
    EXPECT_EQ("HTTP/1.1 200 OK", statusOf("POST /live/manage HTTP/1.0\r\n" + credentials +
                                          "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 11\r\n\r\n"
                                          "action=kick"));

    server.process().stop(SIGTERM, 5s);
    ::close(encoder);
    for (const int fd : listeners) {
        ::close(fd);
    }
}

// The port taken by another program (no shared listening): the error said "bind: Address already in use"
// without saying which address.
TEST_F(ServerCoreTest, StartOnATakenPortNamesTheAddressAndPort) {
    const int taken = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(taken, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, ::bind(taken, reinterpret_cast<sockaddr*>(&address), sizeof(address)));
    ASSERT_EQ(0, ::listen(taken, 4));
    const auto config = ConfigBuilder(tree).listenSocket(port).write();
    const RunResult run = runTavlocast({"-c", config.string()}, 20s);
    ::close(taken);
    EXPECT_EQ(1, run.status);
    EXPECT_THAT(run.out + run.err,
                HasSubstr("Could not listen on 127.0.0.1:" + std::to_string(port) + ": Address already in use"));
}

class TLSServerTest : public ServerFixture {
protected:
    // A self-signed certificate for the name, made with openssl in the temp tree.
    std::string makeCertificate(const std::string& name) {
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
    std::string presentedSubject(const std::string& host) {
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
    const std::string global = makeCertificate("global.test");
    const std::string exact = makeCertificate("radio.test");
    const std::string wildcard = makeCertificate("wild.test");
    const auto config =
        ConfigBuilder(tree)
            .listenSocket(port, "<tls>1</tls>")
            .paths("<ssl-certificate>" + global + ".pem</ssl-certificate><ssl-private-key>" + global +
                   ".key</ssl-private-key>")
            .extra("<vhosts><vhost><hostname>radio.test</hostname><ssl-certificate>" + exact +
                   ".pem</ssl-certificate><ssl-private-key>" + exact + ".key</ssl-private-key></vhost>"
                   "<vhost><hostname>*.wild.test</hostname><ssl-certificate>" + wildcard +
                   ".pem</ssl-certificate><ssl-private-key>" + wildcard + ".key</ssl-private-key></vhost></vhosts>")
            .text();
    startServerWithText(config, ServerOptions{{}, "tls_handshake_ms=2000"});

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
        EXPECT_THAT(presentedSubject(row.host), HasSubstr(row.subject));
    }

    // A client that never starts its handshake is dropped.
    EXPECT_TRUE(idleConnectionIsClosed(port, 10s));
    EXPECT_EQ(0, server->stop());
}

} // namespace
