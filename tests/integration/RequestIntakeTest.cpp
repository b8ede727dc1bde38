// Requests to the real binary over loopback: error pages from the templates, CORS preflight, line
// ends, pipelining, keep-alive, size limits, the request deadline, HEAD and the access log.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "HttpHelpers.h"
#include "support/HTTPAnswer.h"
#include "support/ServerFixture.h"
#include "support/TestSupport.h"

namespace {

using namespace tavl::test;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Status lines of every response in a received byte stream, in order.
std::vector<std::string> statusLines(const std::string& received) {
    // A match counts only at the start of the stream or right after a line feed, so "HTTP/1.1 " in
    // the middle of a line is passed over. A body in front of a further response must therefore
    // end in a line feed for that response to be counted. Interim answers such as 100 Continue are
    // listed too, while a status line of HTTP/1.0, as an encoder gets, is not.
    std::vector<std::string> lines;
    for (auto pos = received.find("HTTP/1.1 "); pos != std::string::npos; pos = received.find("HTTP/1.1 ", pos + 1)) {
        if (pos == 0 || received[pos - 1] == '\n') {
            // When the stream breaks off before the CRLF, find gives npos and substr clips the
            // huge count, so the cut-off line is returned as far as it was received.
            lines.push_back(received.substr(pos, received.find("\r\n", pos) - pos));
        }
    }
    return lines;
}

// Reads the file again on each call, so a caller that polls sees the lines added since its last
// look.
std::string accessLog(const TempTree& tree) {
    return readFile(tree.log() / "access.log");
}

// Counts line feeds, not lines: a last line still being written, without its line feed, is not
// counted.
std::size_t lineCount(const std::string& text) {
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// Waits until the access log holds a line with the text, then returns the whole log.
std::string waitForAccessLine(const TempTree& tree, const std::string& text) {
    // EXPECT rather than ASSERT, because ASSERT can only be used in functions returning void.
    // After a timeout the test carries on with the log as it is, and its own checks on the text
    // then fail as well.
    EXPECT_TRUE(waitUntil([&] { return accessLog(tree).find(text) != std::string::npos; }, 10s))
        << "no access-log line with " << text << ":\n"
        << accessLog(tree);
    // This is a fresh read, so the result can also hold lines written after the one waited for.
    return accessLog(tree);
}

// Reads from a connected socket until the peer closes or the timeout passes.
struct ReadResult {
    std::string data;
    // Stays false when the timeout ended the read; data then holds what had arrived up to that
    // point.
    bool closedByPeer = false;
};

// Waits in slices of 100 ms and looks at the deadline between them, so a call can overrun its
// timeout by about one slice.
ReadResult readUntilClosed(int fd, std::chrono::milliseconds timeout) {
    ReadResult result;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    char buffer[4096];
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        // A slice without data and an interrupted poll are treated alike: back to the deadline
        // check.
        if (::poll(&p, 1, 100) <= 0) {
            continue;
        }
        const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
        // Both an orderly close (0) and an error such as a reset (negative) count as closed by the
        // peer. Bytes received before it stay in data.
        if (n <= 0) {
            result.closedByPeer = true;
            break;
        }
        result.data.append(buffer, static_cast<std::size_t>(n));
    }
    return result;
}

// Expects one send to take all the bytes. The ASSERT leaves only this helper, so the calling test
// goes on after a failure. MSG_NOSIGNAL turns a write to a closed connection into an error return;
// without it SIGPIPE would end the whole test process.
void sendAll(int fd, const std::string& bytes) {
    ASSERT_EQ(static_cast<ssize_t>(bytes.size()), ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL));
}

// Reads from a connected socket until the received bytes hold the text, the peer closes or the timeout
// passes.
std::string readUntilText(int fd, const std::string& text, std::chrono::milliseconds timeout) {
    // The search runs over everything received so far, so a text split across two reads is still
    // found. The result may hold bytes beyond the text, and after a close or timeout it is
    // returned without the text: callers have to check the content.
    std::string data;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    char buffer[4096];
    while (data.find(text) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) {
            continue;
        }
        const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
        if (n <= 0) {
            break;
        }
        data.append(buffer, static_cast<std::size_t>(n));
    }
    return data;
}

// The mounts of the body tests: /live with an encoder, /spare free for one.
const std::string bodyMounts = mountXml("/live") + mountXml("/spare");

// Adds to the shared fixture what these tests have in common: a new port at each start, a check of
// the server's stop result after each test, and encoder connections to act on.
class RequestIntakeTest : public ServerFixture {
protected:
    // A test may start a second server: each gets a port of its own.
    void startServer(const std::string& extraXml = {}, const std::string& timings = {}) {
        port = freePort();
        // The parameters differ from the base version, so this one hides it and a plain
        // startServer() in a test comes here. The timings string is handed on as the second member
        // of ServerOptions, for example "request_head_ms=2000".
        ServerFixture::startServer(extraXml, ServerOptions{{}, timings});
    }

    void TearDown() override {
        // No server exists when a test was skipped before its start, as happens without curl.
        // Otherwise a stop result other than 0 fails the test, even if all its own checks passed.
        if (server) {
            EXPECT_EQ(0, server->stop());
        }
    }

    // Read from the test's own tree, the same one whose templates the server renders, so the
    // expected pages follow the template files and are not repeated here.
    std::string templateText(const std::string& name) const { return readFile(tree.templates() / name); }

    // An encoder connection admitted to the mount (it sends no audio: the tests end well within its
    // inactivity deadline); -1 when it was not admitted.
    int openSource(const std::string& mount) {
        const int fd = connectLoopback(port);
        if (fd < 0) {
            return -1;
        }
        const std::string head = "SOURCE " + mount + " HTTP/1.0\r\n" + basicAuthorization("source:hackme") +
                                 "Content-Type: audio/mpeg\r\n\r\n";
        (void)::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
        // Searching backwards from position 0 can only match at the very start, which makes this a
        // prefix test. An empty or partial answer after 5 seconds fails it like a refusal does. On
        // success the caller owns the descriptor and has to close it.
        if (readUntilText(fd, "\r\n\r\n", 5s).rfind("HTTP/1.0 200 OK\r\n", 0) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    }

    // Whether the encoder connection is still open: the server sends it nothing while it is admitted.
    static bool stillOpen(int fd) {
        // A read that does not block fails with EAGAIN only while the connection is open and has
        // nothing to deliver. A return of 0 means closed, and a received byte also gives false,
        // since an admitted encoder is sent nothing.
        char byte = 0;
        return ::recv(fd, &byte, 1, MSG_DONTWAIT) < 0 && errno == EAGAIN;
    }

};

TEST_F(RequestIntakeTest, BadRequestsGetTheRenderedPageAndTheConnectionCloses) {
    startServer();
    const std::string page = templateText("400.html");
    // With an empty template the body comparisons below would hold for an answer that has no page
    // at all.
    ASSERT_FALSE(page.empty());

    struct Row {
        const char* label;
        std::string request;
    };
    // Each row sends a valid request after the bad one: it must never be answered.
    const std::string next = "OPTIONS /next HTTP/1.1\r\nHost: x\r\n\r\n";
    // In the last row the chunk declares 5 bytes, "hello", and an X stands where its CRLF must
    // follow. OPTIONS would otherwise be answered 204, so the single 400 shows that the body is
    // decoded before the route answers. "Chunked" with a capital also has to be recognised for
    // this.
    const std::vector<Row> rows = {
        {"unknown method", "BREW /pot HTTP/1.1\r\nHost: x\r\n\r\n" + next},
        {"lower-case method", "get /live HTTP/1.1\r\nHost: x\r\n\r\n" + next},
        {"bad escape", "GET /a%zz HTTP/1.1\r\nHost: x\r\n\r\n" + next},
        {"mount with dot-dot segment", "SOURCE /a/../b HTTP/1.0\r\n\r\n" + next},
        {"malformed chunked body on a route without body",
         "OPTIONS /x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: Chunked\r\n\r\n5\r\nhelloX\r\n0\r\n\r\n" + next},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        const std::string response = rawExchange(port, row.request, 10s);
        // The match is on the complete list: an answer to the valid request behind the bad one
        // would add a second status line and fail here.
        EXPECT_THAT(statusLines(response), ::testing::ElementsAre("HTTP/1.1 400 Bad Request"));
        EXPECT_THAT(response, HasSubstr("\r\nContent-Type: text/html; charset=UTF-8\r\n"));
        EXPECT_THAT(response, HasSubstr("\r\nCache-Control: max-age=0, no-cache, no-store\r\n"));
        EXPECT_THAT(response, HasSubstr("\r\nConnection: close\r\n"));
        EXPECT_EQ(page, bodyOf(response));
    }

    // A bad request after a kept-alive one still ends the connection.
    const std::string response =
        rawExchange(port, "OPTIONS /a HTTP/1.1\r\nHost: x\r\n\r\nBREW /b HTTP/1.1\r\nHost: x\r\n\r\n" + next, 10s);
    // Three requests go out and two answers come back: the 204 for /a, then the 400 after which
    // /next is dropped.
    EXPECT_THAT(statusLines(response), ::testing::ElementsAre("HTTP/1.1 204 No Content", "HTTP/1.1 400 Bad Request"));
}

// A client that keeps sending after a bad request still receives the whole answer before the close.
TEST_F(RequestIntakeTest, AnswerSurvivesBytesTheClientKeepsSendingAfterABadRequest) {
    startServer();
    const int fd = connectLoopback(port);
    ASSERT_GE(fd, 0);
    sendAll(fd, "BREW /pot HTTP/1.1\r\nHost: x\r\n\r\n");
    // Wait for the answer to be written before sending more, so that the extra bytes arrive unread.
    pollfd p{fd, POLLIN, 0};
    // Only waits until the answer is readable and leaves it in the socket, so that it is still
    // unread when the extra bytes go out.
    ASSERT_GT(::poll(&p, 1, 5000), 0);
    const std::string trailing(32768, 'x');
    (void)::send(fd, trailing.data(), trailing.size(), MSG_NOSIGNAL);
    // Closing a TCP socket that holds unread input sends a reset, and a reset can discard data the
    // other side has not read yet. The pause lets the extra 32768 bytes reach the server, and any
    // such reset come back, before the client starts to read.
    std::this_thread::sleep_for(200ms);
    const ReadResult result = readUntilClosed(fd, 10s);
    ::close(fd);
    EXPECT_THAT(statusLines(result.data), ::testing::ElementsAre("HTTP/1.1 400 Bad Request"));
    // The whole page has to be there, not just the status line, since a reset could cut the answer
    // short at any point.
    EXPECT_EQ(templateText("400.html"), bodyOf(result.data));
}

TEST_F(RequestIntakeTest, UnknownPathsGetTheNotFoundPage) {
    if (!haveTool("curl")) {
        GTEST_SKIP() << "curl is not installed";
    }
    startServer();
    ChildProcess curl(tree.root(), "curl-404", "curl",
                      {"-sS", "-i", "--max-time", "10", "http://127.0.0.1:" + std::to_string(port) + "/nothing/here"});
    // curl gives up by itself after 10 seconds, within the 20 second wait, so a server that hangs
    // shows up as curl's own error text.
    ASSERT_EQ(0, curl.wait(20s)) << curl.stderrText();
    const std::string response = curl.stdoutText();
    EXPECT_THAT(response, StartsWith("HTTP/1.1 404 Not Found\r\n"));
    EXPECT_THAT(response, HasSubstr("\r\nContent-Length: " + std::to_string(templateText("404.html").size()) + "\r\n"));
    EXPECT_EQ(templateText("404.html"), bodyOf(response));
}

TEST_F(RequestIntakeTest, PreflightIsAnswered204WithTheCORSLines) {
    startServer();
    const std::string response = rawExchange(port, "OPTIONS /live/stream HTTP/1.1\r\nHost: x\r\nOrigin: http://player.test\r\n"
                                                   "Access-Control-Request-Method: GET\r\nConnection: close\r\n\r\n");
    // The prefix fixes the order of the first header lines as well as their values, so a header
    // added between them fails this check.
    EXPECT_THAT(response, StartsWith("HTTP/1.1 204 No Content\r\nServer: tavlostream\r\nContent-Length: 0\r\n"));
    EXPECT_THAT(response, HasSubstr("\r\nAccess-Control-Allow-Methods: PUT, GET, HEAD, OPTIONS\r\n"
                                    "Access-Control-Allow-Headers: Content-Type, Icy-Metadata, Authorization, "
                                    "X-Requested-With, Cache-Control\r\n"
                                    "Access-Control-Max-Age: 86400\r\n"));
    // The origin sent in the request comes back as it was, not a wildcard.
    EXPECT_THAT(response, HasSubstr("\r\nAccess-Control-Allow-Origin: http://player.test\r\n"));
    EXPECT_THAT(response, Not(HasSubstr("Content-Type:")));
    EXPECT_EQ("", bodyOf(response));
}

TEST_F(RequestIntakeTest, PipelinedLineFeedOnlyRequestsAreEachAnsweredAndLoggedOnce) {
    startServer();
    const std::string response = rawExchange(
        port, "OPTIONS /first HTTP/1.1\nHost: x\nUser-Agent: lf-test\n\nOPTIONS /second HTTP/1.1\nHost: x\nConnection: close\n\n", 10s);
    EXPECT_THAT(statusLines(response), ::testing::ElementsAre("HTTP/1.1 204 No Content", "HTTP/1.1 204 No Content"));

    const std::string log = waitForAccessLine(tree, "OPTIONS /second");
    EXPECT_THAT(log, HasSubstr("\"OPTIONS /first HTTP/1.1\" 204 0 \"-\" \"lf-test\" 0\n"));
    // The second request has no User-Agent and is logged with "-": nothing of the first request,
    // such as "lf-test", may carry over to the next one on the same connection.
    EXPECT_THAT(log, HasSubstr("\"OPTIONS /second HTTP/1.1\" 204 0 \"-\" \"-\" 0\n"));
    // Exactly two lines, so neither request was logged twice and no stray request was read out of
    // the line feeds between them.
    EXPECT_EQ(2u, lineCount(log));
}

TEST_F(RequestIntakeTest, KeepAliveDependsOnVersionAndConnectionHeader) {
    startServer();
    struct Row {
        const char* label;
        std::string first;
        bool kept;
    };
    // HTTP/1.1 keeps the connection unless told to close, HTTP/1.0 closes it unless told to keep
    // it. The spellings CLOSE and Keep-Alive check that the value is compared without regard to
    // case.
    const std::vector<Row> rows = {
        {"HTTP/1.1", "GET /a HTTP/1.1\r\nHost: x\r\n\r\n", true},
        {"HTTP/1.1 with close", "GET /a HTTP/1.1\r\nHost: x\r\nConnection: CLOSE\r\n\r\n", false},
        {"HTTP/1.0", "GET /a HTTP/1.0\r\n\r\n", false},
        {"HTTP/1.0 with keep-alive", "GET /a HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        const std::string response = rawExchange(port, row.first + "OPTIONS /b HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 10s);
        const auto statuses = statusLines(response);
        // The OPTIONS request behind the first one is the probe: it is answered only if the
        // connection was kept, which makes two status lines instead of one.
        EXPECT_EQ(row.kept ? 2u : 1u, statuses.size());
        // Cuts the first head out, its blank line included. The second answer says "Connection:
        // close" itself and would otherwise be able to satisfy or disturb the checks below.
        const std::string firstHead = response.substr(0, response.find("\r\n\r\n") + 4);
        if (row.kept) {
            EXPECT_THAT(firstHead, HasSubstr("\r\nKeep-Alive: timeout=15\r\nConnection: Keep-Alive\r\n\r\n"));
        } else {
            EXPECT_THAT(firstHead, HasSubstr("\r\nConnection: close\r\n\r\n"));
        }
    }

    if (haveTool("curl")) {
        const std::string base = "http://127.0.0.1:" + std::to_string(port);
        ChildProcess curl(tree.root(), "curl-reuse", "curl",
                          {"-sS", "-v", "--max-time", "10", "-o", "/dev/null", base + "/one", "-o", "/dev/null",
                           base + "/two"});
        ASSERT_EQ(0, curl.wait(20s)) << curl.stderrText();
        // With -v curl reports on stderr how it uses its connections, and this is its wording for
        // a second transfer on the same one. Where curl is not installed only this part is left
        // out.
        EXPECT_THAT(curl.stderrText(), HasSubstr("Re-using existing connection"));
    }
}

// Every head is framed one way only: a body is never read as the next request, and a head that could be
// read two ways, or that is over its bounds, is answered once and closed. Each row plants a request that
// must never be answered; rows that keep the connection end with a request that closes it.
TEST_F(RequestIntakeTest, RequestsAreFramedOneWayAndNothingPlantedIsAnswered) {
    startServer(bodyMounts);
    const std::string auth = basicAuthorization("source:hackme");
    const std::string form = "Content-Type: application/x-www-form-urlencoded\r\n";
    const std::string planted = "OPTIONS /planted HTTP/1.1\r\nHost: x\r\n\r\n";
    const std::string last = "OPTIONS /last HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    const std::string plantedLength = std::to_string(planted.size());
    // Wraps the planted request as one valid chunk plus the closing chunk. The request is 38 bytes
    // long, so the text is "26" in hex, CRLF, the request, CRLF, "0" and two CRLFs.
    const std::string chunk = [&] {
        char size[16];
        std::snprintf(size, sizeof(size), "%zx", planted.size());
        return std::string(size) + "\r\n" + planted + "\r\n0\r\n\r\n";
    }();
    const std::string bad = "HTTP/1.1 400 Bad Request";
    const std::string notFound = "HTTP/1.1 404 Not Found";
    const std::string noContent = "HTTP/1.1 204 No Content";
    const std::string getHead = "GET /nothing HTTP/1.1\r\nHost: x\r\n";
    std::string manyLines;
    // Adds up to roughly 139 kB of short header lines; the row with one header of 1 MB covers the
    // opposite case, a single long line.
    for (int i = 0; i < 10000; ++i) {
        manyLines += "X-Line: " + std::to_string(i) + "\r\n";
    }

    // An encoder of HTTP/1.0 without Host is admitted; the kick framed two ways must leave it alone.
    const int encoder = openSource("/live");
    ASSERT_GE(encoder, 0);
    struct Row {
        const char* label;
        std::string request;
        // Empty marks the one row whose body is sent later, after a pause. Its expected answers
        // are filled in below as 404 and 204.
        std::vector<std::string> statuses;
    };
    // In the first row "action=kick" is 11 bytes: read with length 11 it is a kick, read with
    // length 0 it is the start of another request. Equal items such as "5, 5" leave one reading,
    // so five bytes are skipped and the connection is kept, whereas "5, 0" is refused. Twenty
    // zeros are refused for their number of digits although their value is 0. The HTTP/1.0 rows
    // are answered normally, and the planted request stays unanswered because the connection
    // closes after the answer.
    const std::vector<Row> rows = {
        {"manage kick with differing lengths",
         "POST /live/manage HTTP/1.1\r\nHost: x\r\n" + auth + form + "Content-Length: 0\r\nContent-Length: 11\r\n\r\n"
         "action=kick" + planted,
         {bad}},
        {"GET with a body holding a request", getHead + "Content-Length: " + plantedLength + "\r\n\r\n" + planted + last,
         {notFound, noContent}},
        {"HEAD with a body holding a request",
         "HEAD /nothing HTTP/1.1\r\nHost: x\r\nContent-Length: " + plantedLength + "\r\n\r\n" + planted + last,
         {notFound, noContent}},
        {"body arriving after the head", getHead + "Content-Length: " + plantedLength + "\r\n\r\n", {}},
        {"chunked body on GET", getHead + "Transfer-Encoding: chunked\r\n\r\n" + chunk + last, {notFound, noContent}},
        {"chunked body with extensions and trailers on GET",
         getHead + "Transfer-Encoding: chunked\r\n\r\n" + "3;name=value\r\nabc\r\n0\r\nX-Trailer: 1\r\n\r\n" + last,
         {notFound, noContent}},
        {"chunked body without its CRLF on GET", getHead + "Transfer-Encoding: chunked\r\n\r\n3\r\nabcd\r\n" + planted,
         {bad}},
        {"chunk size that is not hex on GET", getHead + "Transfer-Encoding: chunked\r\n\r\nzz\r\n" + planted, {bad}},
        {"differing duplicate lengths", getHead + "Content-Length: 0\r\nContent-Length: " + plantedLength + "\r\n\r\n" +
                                            planted + planted,
         {bad}},
        {"signed length", getHead + "Content-Length: +5\r\n\r\n" + planted, {bad}},
        {"length list with differing items", getHead + "Content-Length: 5, 0\r\n\r\n" + planted, {bad}},
        {"length list with equal items", getHead + "Content-Length: 5, 5\r\n\r\nxxxxx" + last, {notFound, noContent}},
        {"length over 19 digits", getHead + "Content-Length: 00000000000000000000\r\n\r\n" + planted, {bad}},
        {"coding xchunked", getHead + "Transfer-Encoding: xchunked\r\n\r\n" + chunk + planted, {bad}},
        {"coding list", getHead + "Transfer-Encoding: chunked, identity\r\n\r\n" + chunk + planted, {bad}},
        {"HTTP/1.1 without Host", "GET /nothing HTTP/1.1\r\n\r\n" + planted, {bad}},
        {"HTTP/1.1 with two Host lines", getHead + "Host: y\r\n\r\n" + planted, {bad}},
        {"HTTP/1.2", "GET /nothing HTTP/1.2\r\nHost: x\r\n\r\n" + planted, {"HTTP/1.1 505 HTTP Version Not Supported"}},
        {"HTTP/9.9", "GET /nothing HTTP/9.9\r\nHost: x\r\n\r\n" + planted, {"HTTP/1.1 505 HTTP Version Not Supported"}},
        {"other protocol", "GET /nothing FOO/1.1\r\nHost: x\r\n\r\n" + planted, {bad}},
        {"obs-fold", getHead + "X-A: b\r\n c\r\n\r\n" + planted, {bad}},
        {"request line over its bound", "GET /" + std::string(5000, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n" + planted,
         {"HTTP/1.1 414 URI Too Long"}},
        {"10000 header lines", getHead + manyLines + "\r\n" + planted, {"HTTP/1.1 431 Request Header Fields Too Large"}},
        {"one header of 1 MB", getHead + "X-Fill: " + std::string(1 << 20, 'a') + "\r\n\r\n" + planted,
         {"HTTP/1.1 431 Request Header Fields Too Large"}},
        {"HTTP/1.0 without Host", "GET /nothing HTTP/1.0\r\n\r\n" + planted, {notFound}},
        {"pipeline of two GETs", getHead + "\r\n" + getHead + "Connection: close\r\n\r\n", {notFound, notFound}},
        {"metadata update with a lower-case scheme",
         "GET /admin/metadata?mount=/live&mode=updinfo&song=x HTTP/1.0\r\nauthorization: basic " +
             base64Encode("source:hackme") + "\r\n\r\n" + planted,
         {"HTTP/1.1 200 OK"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        const int fd = connectLoopback(port);
        ASSERT_GE(fd, 0);
        // The server may stop reading once it has refused the head: what it leaves unsent does not matter.
        for (std::size_t sent = 0; sent < row.request.size();) {
            const ssize_t n = ::send(fd, row.request.data() + sent, row.request.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) {
                break;
            }
            sent += static_cast<std::size_t>(n);
        }
        if (row.statuses.empty()) {
            // The rest of the body, itself a request, comes later and is dropped all the same.
            std::this_thread::sleep_for(300ms);
            // By now the server has had the head alone for a while. Had it finished with the
            // request without waiting for the body, these bytes would be read as a new request and
            // /planted would add a 204.
            sendAll(fd, planted + last);
        }
        const ReadResult result = readUntilClosed(fd, 10s);
        ::close(fd);
        // Each row must end with the server closing, either because it refused the request or
        // because the last request asked for it. Running into the 10 second timeout is a failure.
        EXPECT_TRUE(result.closedByPeer);
        const auto expected = row.statuses.empty() ? std::vector<std::string>{notFound, noContent} : row.statuses;
        EXPECT_EQ(expected, statusLines(result.data));
        if (expected.size() == 1) {
            // A single answer means the connection ended there, and the head has to announce that
            // instead of just dropping the client.
            EXPECT_THAT(result.data, HasSubstr("\r\nConnection: close\r\n"));
        }
        // Checked right after its own row, so that a kick that went through is reported there and
        // not only at the end of the loop.
        if (std::string(row.label) == "manage kick with differing lengths") {
            EXPECT_TRUE(stillOpen(encoder));
        }
    }
    EXPECT_TRUE(stillOpen(encoder));
    ::close(encoder);
    const std::string log = waitForAccessLine(tree, "OPTIONS /last");
    // Looks at the server's own record in addition to the received bytes: no planted request may
    // appear in it.
    EXPECT_THAT(log, Not(HasSubstr("/planted")));
}

TEST_F(RequestIntakeTest, TheRequestDeadlineClosesSilentAndIdleConnections) {
    // Shortens the deadline to 2 seconds, far below the 15 seconds the reads allow.
    startServer({}, "request_head_ms=2000");
    const int partial = connectLoopback(port);
    const int idle = connectLoopback(port);
    ASSERT_GE(partial, 0);
    ASSERT_GE(idle, 0);
    // The blank line that ends the head is left out, so this request never becomes complete.
    sendAll(partial, "GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\n");
    sendAll(idle, "OPTIONS /x HTTP/1.1\r\nHost: x\r\n\r\n");

    // Both deadlines are the request-head span; either connection still open well after it is a failure.
    const ReadResult partialResult = readUntilClosed(partial, 15s);
    // Both deadlines run at the same time although the reads follow each other: the answer and the
    // close of this connection wait in its socket until they are read.
    const ReadResult idleResult = readUntilClosed(idle, 15s);
    ::close(partial);
    ::close(idle);
    EXPECT_TRUE(partialResult.closedByPeer);
    // An unfinished request is closed without any answer. The other connection got its 204 and was
    // closed only for staying idle afterwards.
    EXPECT_EQ("", partialResult.data);
    EXPECT_TRUE(idleResult.closedByPeer);
    EXPECT_THAT(statusLines(idleResult.data), ::testing::ElementsAre("HTTP/1.1 204 No Content"));
}

TEST_F(RequestIntakeTest, WithoutTemplatesErrorPagesKeepTheirStatusAndHaveNoBody) {
    // Has to happen before the start, so that the server runs without templates from the
    // beginning.
    std::filesystem::remove_all(tree.templates());
    startServer();
    struct Row {
        const char* label;
        std::string request;
        std::string status;
    };
    const std::vector<Row> rows = {
        {"not found", "GET /nothing HTTP/1.0\r\n\r\n", "HTTP/1.1 404 Not Found"},
        {"bad request", "BREW /pot HTTP/1.0\r\n\r\n", "HTTP/1.1 400 Bad Request"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        const std::string response = rawExchange(port, row.request);
        EXPECT_THAT(response, StartsWith(row.status + "\r\n"));
        // The content type stays although there is no page, and the length is given as 0, so a
        // client does not wait for a body.
        EXPECT_THAT(response, HasSubstr("\r\nContent-Type: text/html; charset=UTF-8\r\nContent-Length: 0\r\n"));
        EXPECT_EQ("", bodyOf(response));
    }
    // BREW is the last request sent. Once its line is in the log both requests have been handled,
    // and the server's output can be searched for messages about them.
    waitForAccessLine(tree, "BREW /pot");
    EXPECT_THAT(server->output(), Not(HasSubstr("Error rendering")));
}

TEST_F(RequestIntakeTest, HeadGetsTheLengthOfTheBodyButNoBody) {
    startServer();
    const std::string pageLength = std::to_string(templateText("404.html").size());
    // The connection stays usable: the next answer follows the head directly.
    const std::string response =
        rawExchange(port, "HEAD /nothing HTTP/1.1\r\nHost: x\r\n\r\nOPTIONS / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 10s);
    EXPECT_THAT(statusLines(response), ::testing::ElementsAre("HTTP/1.1 404 Not Found", "HTTP/1.1 204 No Content"));
    EXPECT_THAT(response, HasSubstr("\r\nContent-Length: " + pageLength + "\r\n"));
    // The blank line of the first head is followed at once by the next status line. A single body
    // byte in between would break this match, and would shift the framing for a client on a kept
    // connection.
    EXPECT_THAT(response, HasSubstr("Connection: Keep-Alive\r\n\r\nHTTP/1.1 204 No Content\r\n"));
    // The log counts the body bytes sent, which is 0 here, although the Content-Length header
    // names the size of the page.
    EXPECT_THAT(waitForAccessLine(tree, "HEAD /nothing"), HasSubstr("\"HEAD /nothing HTTP/1.1\" 404 0 "));

    if (haveTool("curl")) {
        ChildProcess curl(tree.root(), "curl-head", "curl",
                          {"-sS", "-I", "--max-time", "10", "http://127.0.0.1:" + std::to_string(port) + "/nothing"});
        ASSERT_EQ(0, curl.wait(20s)) << curl.stderrText();
        EXPECT_THAT(curl.stdoutText(), StartsWith("HTTP/1.1 404 Not Found\r\n"));
        EXPECT_THAT(curl.stdoutText(), HasSubstr("Content-Length: " + pageLength + "\r\n"));
    }
}

// A body framed both by Transfer-Encoding and by Content-Length can be read two ways (a request hidden in
// it reaches the server unseen): every route refuses it with 400 and closes, and nothing of it is acted on.
TEST_F(RequestIntakeTest, BodyFramedBothWaysIsRefusedOnEveryRouteAndNeverActedOn) {
    startServer(bodyMounts);
    const int encoder = openSource("/live");
    ASSERT_GE(encoder, 0);
    const std::string auth = basicAuthorization("source:hackme");
    // The length 11 fits the bodies below: "action=kick", the multipart end "--b--" with its three
    // CRLFs, and the eleven letters for a source. Read by length alone each body would be
    // complete, so the refusal has to come from the two framings together.
    const std::string both = "Transfer-Encoding: chunked\r\nContent-Length: 11\r\n";
    const std::string form = "Content-Type: application/x-www-form-urlencoded\r\n";
    const std::string multipart = "Content-Type: multipart/form-data; boundary=b\r\n";
    const std::string next = "OPTIONS /next HTTP/1.1\r\nHost: x\r\n\r\n";
    struct Row {
        const char* label;
        std::string request;
    };
    // The second row swaps the two framing lines, so the outcome cannot depend on which comes
    // first. The GET row has "identity" and length 0: there is no body to misread, and the
    // combination is still refused.
    const std::vector<Row> rows = {
        {"manage", "POST /live/manage HTTP/1.1\r\nHost: x\r\n" + auth + form + both + "\r\naction=kick" + next},
        {"manage, framing lines the other way round",
         "POST /live/manage HTTP/1.1\r\nHost: x\r\n" + auth + form + "Content-Length: 11\r\nTransfer-Encoding: chunked\r\n\r\n"
         "action=kick" + next},
        {"metadata form", "POST /live/metadata HTTP/1.1\r\nHost: x\r\n" + auth + multipart + both + "\r\n--b--\r\n\r\n\r\n" + next},
        {"source PUT", "PUT /spare HTTP/1.1\r\nHost: x\r\n" + auth + "Content-Type: audio/mpeg\r\n" + both + "\r\n" +
                           std::string(11, 'a') + next},
        {"SOURCE", "SOURCE /spare HTTP/1.0\r\n" + auth + "Content-Type: audio/mpeg\r\n" + both + "\r\n" +
                       std::string(11, 'a')},
        {"GET", "GET /index.html HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: identity\r\nContent-Length: 0\r\n\r\n" + next},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        const std::string response = rawExchange(port, row.request, 10s);
        // One 400 and nothing after it, so the request placed behind the body was not answered
        // either.
        EXPECT_THAT(statusLines(response), ::testing::ElementsAre("HTTP/1.1 400 Bad Request"));
        EXPECT_THAT(response, HasSubstr("\r\nConnection: close\r\n"));
    }
    // The encoder was not kicked, and /spare got no source.
    EXPECT_TRUE(stillOpen(encoder));
    EXPECT_THAT(rawExchange(port, "GET /spare/metadata-history HTTP/1.0\r\n\r\n"), StartsWith("HTTP/1.1 404 "));

    // The same kick framed by its length alone is acted on.
    const std::string kick = rawExchange(port, "POST /live/manage HTTP/1.1\r\nHost: x\r\n" + auth + form +
                                                   "Content-Length: 11\r\nConnection: close\r\n\r\naction=kick", 10s);
    // This is the counterpart to the rows above: same route, credentials and body, but one
    // framing. It shows that they were refused for their framing and not because the kick itself
    // would have failed.
    EXPECT_THAT(statusLines(kick), ::testing::ElementsAre("HTTP/1.1 200 OK"));
    EXPECT_TRUE(readUntilClosed(encoder, 5s).closedByPeer);
    ::close(encoder);
}

// The manage API checks the credentials from the head: a request without them is answered before a byte of
// its body is read. Bodies that are read take their declared length from a process-wide budget of 64 MiB.
TEST_F(RequestIntakeTest, ManageBodiesAreReadOnlyAfterTheCredentialsAndWithinTheBodyBudget) {
    startServer(bodyMounts);
    const int encoder = openSource("/live");
    ASSERT_GE(encoder, 0);
    // This is 10 MiB. The length is only declared in most of this test; the body itself is sent
    // just once, at the end.
    const std::size_t length = 10485760;
    const std::string head = "POST /live/manage HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                             "Content-Length: " + std::to_string(length) + "\r\nExpect: 100-continue\r\n";

    struct Refusal {
        const char* label;
        std::string credentials;
    };
    const Refusal refusals[] = {{"no credentials", ""}, {"wrong password", basicAuthorization("source:wrong")}};
    for (const auto& refusal : refusals) {
        SCOPED_TRACE(refusal.label);
        const int fd = connectLoopback(port);
        ASSERT_GE(fd, 0);
        // Only the head goes out. An answer to it therefore cannot depend on the body, which never
        // follows.
        sendAll(fd, head + refusal.credentials + "\r\n");
        const ReadResult result = readUntilClosed(fd, 5s);
        ::close(fd);
        EXPECT_TRUE(result.closedByPeer);
        EXPECT_THAT(statusLines(result.data), ::testing::ElementsAre("HTTP/1.1 401 Unauthorized"));
        EXPECT_THAT(result.data, HasSubstr("\r\nWWW-Authenticate: Basic realm=\"Icecast2 Server\"\r\n"));
        // 100 Continue would invite the client to send its 10 MiB, so it must not come before the
        // credentials have been accepted.
        EXPECT_THAT(result.data, Not(HasSubstr("100 Continue")));
    }

    // Six admitted bodies of 10 MiB fit into the budget; the seventh is refused at once and closed.
    const std::string admitted = head + basicAuthorization("source:hackme") + "\r\n";
    std::vector<int> held;
    // 64 MiB are 67108864 bytes. Six bodies take 62914560 and leave 4194304, which is too little
    // for another 10485760.
    for (int i = 0; i < 6; ++i) {
        const int fd = connectLoopback(port);
        ASSERT_GE(fd, 0);
        held.push_back(fd);
        sendAll(fd, admitted);
        // The interim answer shows that this body has been admitted. Waiting for it each time
        // makes sure that all six hold their share before the seventh connection asks.
        EXPECT_EQ("HTTP/1.1 100 Continue\r\n\r\n", readUntilText(fd, "\r\n\r\n", 5s)) << i;
    }
    const int refused = connectLoopback(port);
    ASSERT_GE(refused, 0);
    sendAll(refused, admitted);
    const ReadResult busy = readUntilClosed(refused, 5s);
    ::close(refused);
    EXPECT_TRUE(busy.closedByPeer);
    // The refusal is the only status line: the seventh client is not told to continue first.
    EXPECT_THAT(statusLines(busy.data), ::testing::ElementsAre("HTTP/1.1 503 Service Unavailable"));

    // A body whose client leaves gives its share back: the next one is read in full and acted on.
    ::close(held.back());
    // Taken off the list so that the loop at the end does not close the same number again, which
    // by then may belong to another connection.
    held.pop_back();
    int fd = -1;
    std::string interim;
    // The server notices the closed connection in its own time, so an attempt may still be
    // refused. Each round closes the previous attempt and opens a new one; the connection that
    // gets 100 Continue stays open in fd for the body.
    ASSERT_TRUE(waitUntil(
        [&] {
            if (fd >= 0) {
                ::close(fd);
            }
            fd = connectLoopback(port);
            sendAll(fd, admitted);
            interim = readUntilText(fd, "\r\n\r\n", 2s);
            return interim == "HTTP/1.1 100 Continue\r\n\r\n";
        },
        5s, 100ms))
        << interim;
    std::string body = "action=kick&pad=";
    // The text is 16 bytes long and is filled up with 10485744 letters to match the declared
    // length exactly. The padding goes into the value of a second form field, so the action itself
    // stays readable.
    body.resize(length, 'x');
    sendAll(fd, body);
    EXPECT_THAT(statusLines(readUntilText(fd, "\r\n\r\n", 5s)), ::testing::ElementsAre("HTTP/1.1 200 OK"));
    // The encoder's connection closing shows that the kick was carried out, not merely answered
    // with 200.
    EXPECT_TRUE(readUntilClosed(encoder, 5s).closedByPeer);
    ::close(fd);
    ::close(encoder);
    for (const int open : held) {
        ::close(open);
    }
}

TEST_F(RequestIntakeTest, StatusDocumentsAreRoutedOnlyWithTheEmulationOn) {
    // The requests to these paths carry no credentials, the ones under /admin included.
    const std::vector<std::string> paths = {"/status-json.xsl", "/status.xsl", "/admin/stats", "/admin/listmounts",
                                            "/admin/listclients?mount=/live", "/"};
    for (const bool emulation : {false, true}) {
        SCOPED_TRACE(emulation ? "emulation on" : "emulation off");
        // The second round needs a server with another configuration, so the first is stopped, its
        // result checked, and the pointer cleared before the new start.
        if (server) {
            EXPECT_EQ(0, server->stop());
            server.reset();
        }
        startServer(emulation ? "<emulation><icecast-status-page>1</icecast-status-page></emulation>" : "");
        for (const auto& path : paths) {
            SCOPED_TRACE(path);
            const auto statuses = statusLines(rawExchange(port, "GET " + path + " HTTP/1.0\r\n\r\n"));
            // ASSERT, because the checks below read the first element, which must exist.
            ASSERT_EQ(1u, statuses.size());
            if (emulation) {
                // With the emulation on, anything but 404 will do: the test is about whether the
                // path is routed, not about whether this request is allowed or what the document
                // holds.
                EXPECT_NE("HTTP/1.1 404 Not Found", statuses[0]);
            } else {
                EXPECT_EQ("HTTP/1.1 404 Not Found", statuses[0]);
            }
        }
    }
}

} // namespace
