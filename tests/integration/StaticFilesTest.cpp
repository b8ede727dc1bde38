// Files of the web root fetched by curl, wget and raw requests over plain and TLS sockets: whole files,
// single byte ranges, 416, HEAD, If-None-Match and 304, a large file byte for byte, and path attacks
// that must never reach a file outside the web root.

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/ServerFixture.h"
#include "support/TestSupport.h"

namespace {

using namespace tavl::test;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

std::string randomBytes(std::size_t size, unsigned seed) {
    std::mt19937 generator(seed);
    std::string bytes(size, '\0');
    for (auto& byte : bytes) {
        byte = static_cast<char>(generator() & 0xFF);
    }
    return bytes;
}

// A sparse file of the given size with random blocks at its start, in its middle and at its end, so that
// a shifted, lost or repeated piece changes the checksum.
void makeSparseFile(const std::filesystem::path& path, uint64_t size) {
    {
        std::ofstream out(path, std::ios::binary);
    }
    std::filesystem::resize_file(path, size);
    std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
    const uint64_t positions[] = {0, size / 3, size / 2 + 12345, size - 65536};
    unsigned seed = 7;
    for (const uint64_t position : positions) {
        const std::string block = randomBytes(65536, seed++);
        file.seekp(static_cast<std::streamoff>(position));
        file.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
}

class StaticFilesTest : public ServerFixture, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override {
        for (const char* tool : {"curl", "wget", "openssl", "sha256sum"}) {
            if (!haveTool(tool)) {
                GTEST_SKIP() << tool << " is needed";
            }
        }
        tls = GetParam();
        builder = std::make_unique<ConfigBuilder>(tree);
        if (tls) {
            const std::string base = (tree.root() / "server").string();
            ChildProcess openssl(tree.root(), "openssl", "openssl",
                                 {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                                  "-days", "2", "-subj", "/CN=localhost", "-keyout", base + ".key", "-out",
                                  base + ".pem"});
            ASSERT_EQ(0, openssl.wait(60s));
            builder->listenSocket(port, "<tls>1</tls>")
                .paths("<ssl-certificate>" + base + ".pem</ssl-certificate><ssl-private-key>" + base +
                       ".key</ssl-private-key>");
        } else {
            builder->listenSocket(port);
        }
        config = builder->write();
    }

    void TearDown() override {
        if (server) {
            EXPECT_EQ(0, server->stop());
        }
    }

    void start() { server = std::make_unique<RunningServer>(tree, config, port); }

    std::string url(const std::string& path) const {
        return std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port) + path;
    }

    // curl's whole answer (head and body) for the path; its exit status in status.
    std::string curl(const std::string& name, const std::string& path, std::vector<std::string> extra = {},
                     int* status = nullptr) {
        std::vector<std::string> args = {"-sS", "-i", "-k", "--max-time", "20"};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(url(path));
        ChildProcess child(tree.root(), name, "curl", args);
        const int exit = child.wait(30s);
        if (status != nullptr) {
            *status = exit;
        }
        return child.stdoutText();
    }

    bool tls = false;
    // The configuration of SetUp; a test may add to it and write it again before start().
    std::unique_ptr<ConfigBuilder> builder;
    std::filesystem::path config;
};

TEST_P(StaticFilesTest, WholeFilesRangesHeadAndConditionalRequests) {
    const std::string data = randomBytes(1000, 1);
    writeFile(tree.webroot() / "data.bin", data);
    writeFile(tree.webroot() / "page.html", "<p>hello</p>\n");
    writeFile(tree.webroot() / "empty.txt", "");
    start();

    // Whole file through curl and wget.
    const std::string whole = curl("whole", "/page.html");
    EXPECT_THAT(whole, StartsWith("HTTP/1.1 200 OK\r\n"));
    EXPECT_EQ(bodyOf(whole), "<p>hello</p>\n");
    EXPECT_EQ(headerValue(headOf(whole), "Content-Type"), "text/html");
    EXPECT_EQ(headerValue(headOf(whole), "Content-Length"), "13");
    EXPECT_EQ(headerValue(headOf(whole), "Accept-Ranges"), "bytes");
    EXPECT_EQ(headerValue(headOf(whole), "Cache-Control"), "max-age=300");
    const auto etag = headerValue(headOf(whole), "ETag");
    ASSERT_TRUE(etag.has_value());
    EXPECT_EQ(etag->size(), 32u);

    const auto saved = tree.root() / "wget-data.bin";
    ChildProcess wget(tree.root(), "wget", "wget",
                      {"-q", "--no-check-certificate", "-O", saved.string(), url("/data.bin")});
    EXPECT_EQ(0, wget.wait(30s));
    EXPECT_EQ(readFile(saved), data);

    // wget resumes a partial download with an open-ended range.
    const auto partial = tree.root() / "partial.bin";
    writeFile(partial, data.substr(0, 300));
    ChildProcess resume(tree.root(), "wget-resume", "wget",
                        {"-q", "-c", "--no-check-certificate", "-O", partial.string(), url("/data.bin")});
    EXPECT_EQ(0, resume.wait(30s));
    EXPECT_EQ(readFile(partial), data);

    struct Range {
        const char* label;
        const char* header;
        uint64_t first;
        uint64_t last;
    };
    const Range ranges[] = {
        {"start and end", "bytes=100-199", 100, 199},
        {"one byte", "bytes=0-0", 0, 0},
        {"suffix", "bytes=-100", 900, 999},
        {"open end", "bytes=990-", 990, 999},
        {"end past the file", "bytes=500-5000", 500, 999},
        {"middle of the file", "bytes=333-666", 333, 666},
    };
    for (const auto& range : ranges) {
        SCOPED_TRACE(range.label);
        const std::string answer = curl(std::string("range-") + range.label, "/data.bin",
                                        {"-H", std::string("Range: ") + range.header});
        EXPECT_THAT(answer, StartsWith("HTTP/1.1 206 Partial Content\r\n"));
        EXPECT_EQ(headerValue(headOf(answer), "Content-Range"),
                  "bytes " + std::to_string(range.first) + "-" + std::to_string(range.last) + "/1000");
        EXPECT_EQ(bodyOf(answer), data.substr(range.first, range.last - range.first + 1));
    }
    for (const char* header : {"bytes=1000-", "bytes=-0", "bytes=5000-6000"}) {
        SCOPED_TRACE(header);
        const std::string answer = curl("unsatisfiable", "/data.bin", {"-H", std::string("Range: ") + header});
        EXPECT_THAT(answer, StartsWith("HTTP/1.1 416 Range Not Satisfiable\r\n"));
        EXPECT_EQ(headerValue(headOf(answer), "Content-Range"), "bytes */1000");
    }
    // A list of ranges is answered with the whole file.
    EXPECT_THAT(curl("list", "/data.bin", {"-H", "Range: bytes=0-1,5-6"}), StartsWith("HTTP/1.1 200 OK\r\n"));

    // HEAD: the head of the GET, no body, and the connection serves the next request.
    ChildProcess headThenGet(tree.root(), "head-then-get", "curl",
                             {"-sS", "-k", "-v", "-I", url("/data.bin"), "--next", "-sS", "-k", "-i", url("/page.html")});
    ASSERT_EQ(0, headThenGet.wait(30s));
    const std::string twice = headThenGet.stdoutText();
    EXPECT_THAT(headThenGet.stderrText(), HasSubstr("Re-using existing connection"));
    EXPECT_THAT(twice, StartsWith("HTTP/1.1 200 OK\r\n"));
    EXPECT_THAT(twice, HasSubstr("Content-Length: 1000\r\n"));
    EXPECT_EQ(twice.find(data.substr(0, 16)), std::string::npos);
    EXPECT_THAT(twice, HasSubstr("<p>hello</p>\n"));

    // If-None-Match with the ETag: 304 with the same ETag and no body; another value gets the file.
    const std::string notModified = curl("304", "/page.html", {"-H", "If-None-Match: " + *etag});
    EXPECT_THAT(notModified, StartsWith("HTTP/1.1 304 Not Modified\r\n"));
    EXPECT_EQ(headerValue(headOf(notModified), "ETag"), *etag);
    EXPECT_EQ(bodyOf(notModified), "");
    EXPECT_THAT(curl("etag-other", "/page.html", {"-H", "If-None-Match: 0123"}), StartsWith("HTTP/1.1 200 OK\r\n"));
    // A new modification time gives a new ETag.
    std::filesystem::last_write_time(tree.webroot() / "page.html",
                                     std::filesystem::last_write_time(tree.webroot() / "page.html") - 100s);
    const std::string touched = curl("touched", "/page.html", {"-H", "If-None-Match: " + *etag});
    EXPECT_THAT(touched, StartsWith("HTTP/1.1 200 OK\r\n"));
    EXPECT_NE(headerValue(headOf(touched), "ETag"), etag);

    // An empty file, a directory and a missing file.
    const std::string empty = curl("empty", "/empty.txt");
    EXPECT_THAT(empty, StartsWith("HTTP/1.1 200 OK\r\n"));
    EXPECT_EQ(headerValue(headOf(empty), "Content-Length"), "0");
    EXPECT_THAT(curl("directory", "/hls"), StartsWith("HTTP/1.1 404 Not Found\r\n"));
    EXPECT_THAT(curl("missing", "/nothing.txt"), StartsWith("HTTP/1.1 404 Not Found\r\n"));

    // The access log counts the body bytes of a range.
    EXPECT_TRUE(waitUntil(
        [&] {
            return readFile(tree.log() / "access.log").find("\"GET /data.bin HTTP/1.1\" 206 100 ") != std::string::npos;
        },
        15s));
}

// The whole file arrives byte for byte: sendfile on plain sockets, 32768-byte chunks over TLS. The size
// is 256 MiB here; the static-file benchmark moves 1 GiB.
TEST_P(StaticFilesTest, LargeFileArrivesByteForByte) {
    const uint64_t size = 256ull << 20;
    const auto file = tree.webroot() / "large.bin";
    makeSparseFile(file, size);
    start();

    ChildProcess expected(tree.root(), "sum-file", "sha256sum", {file.string()});
    ASSERT_EQ(0, expected.wait(120s));
    const std::string command = "curl -sS -k --max-time 240 '" + url("/large.bin") + "' | sha256sum";
    ChildProcess received(tree.root(), "sum-received", "sh", {"-c", command});
    ASSERT_EQ(0, received.wait(250s)) << received.stderrText();
    EXPECT_EQ(received.stdoutText().substr(0, 64), expected.stdoutText().substr(0, 64));

    // A range that starts in the second half of the file, across random and zero blocks.
    const std::string rangeCommand = "curl -sS -k --max-time 60 -r " + std::to_string(size / 2) + "- '" +
                                     url("/large.bin") + "' | sha256sum";
    ChildProcess rangeReceived(tree.root(), "sum-range", "sh", {"-c", rangeCommand});
    ChildProcess rangeExpected(tree.root(), "sum-tail", "sh",
                               {"-c", "tail -c " + std::to_string(size - size / 2) + " '" + file.string() +
                                          "' | sha256sum"});
    ASSERT_EQ(0, rangeReceived.wait(90s));
    ASSERT_EQ(0, rangeExpected.wait(90s));
    EXPECT_EQ(rangeReceived.stdoutText().substr(0, 64), rangeExpected.stdoutText().substr(0, 64));
}

// Each access line names the client of its own request: the connection's peer (here 127.0.0.2, so that a
// default or another connection's address would show), or the real-ip header's value when it holds an
// address. Requests on one kept-alive connection are resolved each on its own.
TEST_P(StaticFilesTest, TheAccessLogNamesThePeerOrTheRealIpHeaderOfEachRequest) {
    writeFile(tree.webroot() / "a.txt", "a");
    builder->extra("<real-ip-header>X-Forwarded-For</real-ip-header>");
    config = builder->write();
    start();

    // One connection (curl reuses it for --next), then one request on a connection of its own.
    const std::vector<std::string> kept = {"-sS", "-k", "--max-time", "20", "--interface", "127.0.0.2",
                                           url("/a.txt?plain"), "--next", "-sS", "-k", "--max-time", "20",
                                           "--interface", "127.0.0.2", "-H", "X-Forwarded-For: 10.1.1.1, 203.0.113.9",
                                           url("/a.txt?forwarded"), "--next", "-sS", "-k", "--max-time", "20",
                                           "--interface", "127.0.0.2", "-H", "X-Forwarded-For: not-an-address",
                                           url("/a.txt?forged")};
    ChildProcess keptAlive(tree.root(), "kept", "curl", kept);
    ASSERT_EQ(0, keptAlive.wait(30s)) << keptAlive.stderrText();
    EXPECT_EQ("aaa", keptAlive.stdoutText());
    ChildProcess alone(tree.root(), "alone", "curl",
                       {"-sS", "-k", "--max-time", "20", "--interface", "127.0.0.3", url("/a.txt?alone")});
    ASSERT_EQ(0, alone.wait(30s)) << alone.stderrText();

    const auto accessLog = tree.log() / "access.log";
    ASSERT_TRUE(waitUntil([&] { return readFile(accessLog).find("?alone") != std::string::npos; }, 10s))
        << readFile(accessLog);
    const std::string lines = readFile(accessLog);
    const std::pair<const char*, const char*> expected[] = {
        {"/a.txt?plain", "127.0.0.2"},
        {"/a.txt?forwarded", "203.0.113.9"},
        {"/a.txt?forged", "127.0.0.2"},
        {"/a.txt?alone", "127.0.0.3"},
    };
    for (const auto& [target, client] : expected) {
        SCOPED_TRACE(target);
        const auto at = lines.find(std::string("\"GET ") + target + " ");
        ASSERT_NE(at, std::string::npos) << lines;
        const auto lineStart = lines.rfind('\n', at);
        const auto from = lineStart == std::string::npos ? 0 : lineStart + 1;
        const std::string line = lines.substr(from, at - from);
        EXPECT_THAT(line, StartsWith(std::string(client) + " - - [")) << line;
    }
}

INSTANTIATE_TEST_SUITE_P(Sockets, StaticFilesTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& row) { return row.param ? "TLS" : "Plain"; });

std::size_t serverDescriptors(pid_t pid) {
    std::size_t count = 0;
    std::error_code error;
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error);
         !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
        ++count;
    }
    return count;
}

// A client that asks for a large file (whole, or a range of it) and never reads is closed once nothing has
// moved for 15 seconds, and the connection's descriptors go with it.
TEST(StaticFileStallTest, ClientThatNeverReadsIsClosedAfterTheNoProgressSpan) {
    TempTree tree;
    const uint64_t size = 64ull << 20;
    makeSparseFile(tree.webroot() / "large.bin", size);
    const int port = freePort();
    RunningServer server(tree, ConfigBuilder(tree).listenSocket(port).write(), port,
                         ServerOptions{{}, "file_transfer_step_ms=4000"});
    // The readiness probe's connection may still be open for a moment: the baseline is a count that held.
    std::size_t baseline = 0;
    waitUntil(
        [&] {
            const std::size_t before = serverDescriptors(server.process().pid());
            std::this_thread::sleep_for(300ms);
            baseline = serverDescriptors(server.process().pid());
            return baseline == before;
        },
        5s);

    const std::string requests[] = {
        "GET /large.bin HTTP/1.1\r\nHost: x\r\n\r\n",
        "GET /large.bin HTTP/1.1\r\nHost: x\r\nRange: bytes=1000-\r\n\r\n",
    };
    std::vector<int> clients;
    for (const auto& request : requests) {
        const int fd = connectLoopback(port);
        ASSERT_GE(fd, 0);
        // A small receive window, so that the transfer stalls after a little of the file.
        const int window = 65536;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &window, sizeof(window));
        ASSERT_EQ(static_cast<ssize_t>(request.size()), ::send(fd, request.data(), request.size(), MSG_NOSIGNAL));
        clients.push_back(fd);
    }
    const auto stalled = std::chrono::steady_clock::now();
    ASSERT_TRUE(waitUntil([&] { return serverDescriptors(server.process().pid()) >= baseline + clients.size() * 2; },
                          5s))
        << "the transfers did not start";
    // Closed after the no-progress time, not before it.
    EXPECT_FALSE(waitUntil([&] { return serverDescriptors(server.process().pid()) <= baseline; }, 3s, 500ms));
    EXPECT_TRUE(waitUntil([&] { return serverDescriptors(server.process().pid()) <= baseline; }, 10s, 200ms))
        << serverDescriptors(server.process().pid()) << " descriptors open, " << baseline << " before";
    const auto closedAfter = std::chrono::steady_clock::now() - stalled;
    EXPECT_LT(closedAfter, 11s);

    // Each client reads what was sent and then finds the connection closed, its file cut short.
    for (const int fd : clients) {
        uint64_t received = 0;
        char buffer[65536];
        ssize_t n = 0;
        timeval wait{5, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
        while ((n = ::recv(fd, buffer, sizeof(buffer), 0)) > 0) {
            received += static_cast<uint64_t>(n);
        }
        EXPECT_TRUE(n == 0 || errno == ECONNRESET) << "the connection is still open";
        EXPECT_LT(received, size);
        ::close(fd);
    }
    // A transfer ended by its deadline is no failure worth a log line.
    EXPECT_THAT(readFile(tree.log() / "error.log"), Not(HasSubstr("sendfile")));
    EXPECT_EQ(0, server.stop());
}

// Files small enough to be tried in one sendfile call, answered while the socket fills: pipelined
// requests, whole or from a range, to a client with a small window that reads slowly, so that first
// passes take only part of an answer or none; the rest follows from where that pass ended.
TEST(StaticFilePartialPassTest, SmallFilesIntoAFillingSocketArriveWhole) {
    TempTree tree;
    const std::string small = randomBytes(200 * 1024, 11);
    writeFile(tree.webroot() / "small.bin", small);
    const int port = freePort();
    RunningServer server(tree, ConfigBuilder(tree).listenSocket(port).write(), port);

    const struct {
        const char* label;
        std::string rangeLine;
        std::size_t from;
    } rows[] = {
        {"whole file", "", 0},
        {"range from inside", "Range: bytes=70001-\r\n", 70001},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(fd, 0);
        // Set before the connection, so that the window stays small.
        const int window = 8192;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &window, sizeof(window));
        timeval wait{10, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(0, ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)));
        // More answers than the socket holds.
        constexpr int answers = 80;
        std::string requests;
        for (int i = 0; i < answers; ++i) {
            requests += "GET /small.bin HTTP/1.1\r\nHost: x\r\n" + row.rangeLine;
            requests += i == answers - 1 ? "Connection: close\r\n\r\n" : "\r\n";
        }
        ASSERT_EQ(static_cast<ssize_t>(requests.size()),
                  ::send(fd, requests.data(), requests.size(), MSG_NOSIGNAL));
        const std::size_t length = small.size() - row.from;
        std::string received;
        char buffer[4096];
        ssize_t n = 0;
        while (received.size() < answers * (length + 1024) && (n = ::recv(fd, buffer, sizeof(buffer), 0)) > 0) {
            received.append(buffer, static_cast<std::size_t>(n));
        }
        ::close(fd);

        std::size_t at = 0;
        for (int i = 0; i < answers; ++i) {
            SCOPED_TRACE("answer " + std::to_string(i));
            const std::size_t headEnd = received.find("\r\n\r\n", at);
            ASSERT_NE(headEnd, std::string::npos);
            ASSERT_LE(headEnd + 4 + length, received.size());
            EXPECT_TRUE(received.compare(headEnd + 4, length, small, row.from, length) == 0)
                << "other bytes than the file's";
            at = headEnd + 4 + length;
        }
        EXPECT_EQ(at, received.size()) << "bytes after the last answer";
    }
    EXPECT_EQ(0, server.stop());
}

// Raw request targets that try to leave the web root: none may ever reach the file beside it, whatever
// status it gets (400 for a malformed path, 404 for a file that the web root does not hold).
TEST(StaticFilePathTest, AttacksNeverLeaveTheWebRoot) {
    TempTree tree;
    const std::string secret = "SECRET-OUTSIDE-THE-WEB-ROOT";
    writeFile(tree.root() / "secret.txt", secret + "\n");
    writeFile(tree.webroot() / "inside.txt", "inside\n");
    std::filesystem::create_directories(tree.webroot() / "sub");
    std::filesystem::create_symlink(tree.root() / "secret.txt", tree.webroot() / "link-out.txt");
    std::filesystem::create_symlink(tree.root(), tree.webroot() / "dir-out");
    std::filesystem::create_symlink("inside.txt", tree.webroot() / "link-in.txt");
    const int port = freePort();
    RunningServer server(tree, ConfigBuilder(tree).listenSocket(port).write(), port);

    const std::string absolute = (tree.root() / "secret.txt").string();
    const std::string targets[] = {
        "/../secret.txt",
        "/sub/../../secret.txt",
        "/%2e%2e/secret.txt",
        "/%2E%2E%2Fsecret.txt",
        "/sub%2f%2e%2e%2f%2e%2e%2fsecret.txt",
        "/%252e%252e/secret.txt",
        "/%252e%252e%252fsecret.txt",
        "/..%5csecret.txt",
        "/sub\\..\\..\\secret.txt",
        "/inside.txt%00/../../secret.txt",
        std::string("/inside.txt\0/../secret.txt", 26),
        "/.%2e/secret.txt",
        "/./../secret.txt",
        absolute,
        "/" + absolute,
        "http://127.0.0.1" + absolute,
        "/link-out.txt",
        "/dir-out/secret.txt",
    };
    for (const auto& target : targets) {
        SCOPED_TRACE(target);
        const std::string answer =
            rawExchange(port, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
        EXPECT_THAT(answer, ::testing::AnyOf(StartsWith("HTTP/1.1 400 "), StartsWith("HTTP/1.1 404 ")));
        EXPECT_THAT(answer, Not(HasSubstr(secret)));
    }

    // Links that stay inside the root are followed; curl with --path-as-is sends the dots unchanged.
    for (const char* target : {"/link-in.txt", "/dir-out/webroot/inside.txt"}) {
        SCOPED_TRACE(target);
        EXPECT_THAT(rawExchange(port, std::string("GET ") + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"),
                    HasSubstr("\r\n\r\ninside\n"));
    }
    if (haveTool("curl")) {
        ChildProcess curl(tree.root(), "curl", "curl",
                          {"-sS", "-i", "--path-as-is", "http://127.0.0.1:" + std::to_string(port) + "/../secret.txt"});
        curl.wait(20s);
        EXPECT_THAT(curl.stdoutText(), Not(HasSubstr(secret)));
        EXPECT_THAT(curl.stdoutText(), StartsWith("HTTP/1.1 400 "));
    }
    EXPECT_EQ(0, server.stop());
}

// Files below "/hls/" are opened below their folder, which the server keeps open for a few seconds:
// links in the folder, a folder that leads out of the root, and a file or folder replaced after a first
// answer must still never reach a file outside the root, and a folder made anew is served at once.
TEST(StaticFilePathTest, SegmentFoldersNeverLeadOutOfTheWebRoot) {
    TempTree tree;
    const std::string secret = "SECRET-OUTSIDE-THE-WEB-ROOT";
    writeFile(tree.root() / "secret.txt", secret + "\n");
    writeFile(tree.webroot() / "inside.txt", "inside\n");
    const auto live = tree.webroot() / "hls" / "live";
    std::filesystem::create_directories(live);
    writeFile(live / "segment_1.aac", "first\n");
    writeFile(live / "segment_2.aac", "second\n");
    std::filesystem::create_symlink(tree.root() / "secret.txt", live / "link-out.aac");
    std::filesystem::create_symlink("../../inside.txt", live / "link-in.aac");
    std::filesystem::create_symlink(tree.root(), tree.webroot() / "hls" / "out");
    const int port = freePort();
    RunningServer server(tree, ConfigBuilder(tree).listenSocket(port).write(), port);
    // One keep-alive connection, as a player keeps, so that every request meets the same worker.
    const auto ask = [&](const std::string& targets) {
        std::string requests;
        std::istringstream lines(targets);
        for (std::string target; lines >> target;) {
            requests += "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        }
        return rawExchange(port, requests + "GET /inside.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    };

    std::string answer = ask("/hls/live/segment_1.aac /hls/live/link-in.aac /hls/live/link-out.aac "
                             "/hls/out/secret.txt /hls/out/webroot/inside.txt");
    EXPECT_THAT(answer, HasSubstr("\r\n\r\nfirst\n"));
    EXPECT_THAT(answer, HasSubstr("\r\n\r\ninside\nHTTP/1.1 404 "));
    EXPECT_THAT(answer, Not(HasSubstr(secret)));

    // Replaced while the folder is held open: a file by a link out of the root, then the folder by one.
    std::filesystem::remove(live / "segment_2.aac");
    std::filesystem::create_symlink(tree.root() / "secret.txt", live / "segment_2.aac");
    answer = ask("/hls/live/segment_1.aac /hls/live/segment_2.aac");
    EXPECT_THAT(answer, HasSubstr("\r\n\r\nfirst\nHTTP/1.1 404 "));
    EXPECT_THAT(answer, Not(HasSubstr(secret)));
    std::filesystem::rename(live, tree.webroot() / "hls" / "old");
    std::filesystem::create_symlink(tree.root(), live);
    answer = ask("/hls/live/secret.txt");
    EXPECT_THAT(answer, Not(HasSubstr(secret)));
    EXPECT_THAT(answer, StartsWith("HTTP/1.1 404 "));

    // A folder made anew under the same name is served at once.
    std::filesystem::remove(live);
    std::filesystem::create_directories(live);
    writeFile(live / "segment_3.aac", "third\n");
    EXPECT_THAT(ask("/hls/live/segment_3.aac"), HasSubstr("\r\n\r\nthird\n"));
    EXPECT_EQ(0, server.stop());
}

// Paths without a link below the root are taken as they are; what is no regular file, or is a file
// named with a trailing separator, is not served.
TEST(StaticFilePathTest, PlainPathsBelowTheRootResolveAsTheFilesTheyName) {
    TempTree tree;
    writeFile(tree.webroot() / "inside.txt", "inside\n");
    std::filesystem::create_directories(tree.webroot() / "sub");
    writeFile(tree.webroot() / "sub" / "deep.txt", "deep\n");
    const int port = freePort();
    RunningServer server(tree, ConfigBuilder(tree).listenSocket(port).write(), port);
    const struct {
        const char* target;
        const char* expected;
    } cases[] = {
        {"/inside.txt", "\r\n\r\ninside\n"},
        {"//inside.txt", "\r\n\r\ninside\n"},
        {"/sub//deep.txt", "\r\n\r\ndeep\n"},
        {"/inside.txt/", "HTTP/1.1 404 "},
        {"/inside.txt/more", "HTTP/1.1 404 "},
        {"/sub", "HTTP/1.1 404 "},
        {"/sub/", "HTTP/1.1 404 "},
        {"/missing.txt", "HTTP/1.1 404 "},
        {"/missing/deep.txt", "HTTP/1.1 404 "},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.target);
        EXPECT_THAT(rawExchange(port, std::string("GET ") + entry.target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"),
                    HasSubstr(entry.expected));
    }
    EXPECT_EQ(0, server.stop());
}

} // namespace
