// The session base over a real loopback connection: close once from any thread, the inactivity deadline,
// the source acknowledgement bytes and the client-address rule.

#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <gtest/gtest.h>

#include "ServerConfig.h"
#include "http/HTTPSession.h"
#include "http/HTTPStreamingServer.h"
#include "support/ConfigOverride.h"

namespace {

using boost::asio::ip::tcp;

class CountingSession : public HTTPSession {
public:
    using HTTPSession::HTTPSession;
    // closedCalls is atomic because the tests close from several threads. The other fields are
    // plain, and are read once those threads have been joined and the io_context has stopped
    // running.
    void onClosed(const std::string& address, const std::string& line, int status, uint64_t bytes,
                  const std::string& referer, float seconds, const std::string& userAgent) override {
        ++closedCalls;
        lastReferer = referer;
        lastUserAgent = userAgent;
        lastStatus = status;
        (void)address, (void)line, (void)bytes, (void)seconds;
    }
    std::atomic<int> closedCalls{0};
    std::string lastReferer;
    std::string lastUserAgent;
    // Starts at a value no test expects: a session closed before any head reports 0, so a status
    // that was never delivered cannot pass for that.
    int lastStatus = -1;
};

class HTTPSessionTest : public ::testing::Test {
protected:
    // Also called by hand from SourceAcknowledgementBytes, which needs a new connection for each
    // row, so it has to build all it uses from scratch.
    void SetUp() override {
        // Port 0 lets the system pick a free port; the client then asks the acceptor which one it
        // got.
        server = std::make_shared<HTTPStreamingServer>(io, ListenSocketConfig{"127.0.0.1", 0, false, nullptr},
                                                       nullptr, nullptr);
        // Connect a client to the server's own listening socket and take the accepted end directly.
        client = std::make_unique<tcp::socket>(io);
        // The kernel completes the connection as soon as it is queued on the listening socket, so
        // one thread can connect first and accept afterwards without blocking itself.
        client->connect(server->acceptor.local_endpoint());
        accepted = std::make_unique<tcp::socket>(io);
        server->acceptor.accept(*accepted);
    }

    // Moves the accepted socket into the session, so it works once per SetUp. The pointer itself
    // stays non-null afterwards, which matters to a test that uses it to tell whether a new
    // connection is needed. The address given here differs from the loopback peer, so the two
    // cannot be mistaken for each other.
    std::shared_ptr<CountingSession> makeSession(const std::string& requestLine,
                                                 std::map<std::string, std::string> headers) {
        tls_socket_t socket(std::move(*accepted), server->serverTLSContext, false);
        return std::make_shared<CountingSession>(std::move(socket), server.get(),
                                                 internalRequest(requestLine, "/live", std::move(headers)),
                                                 std::string("192.0.2.1"));
    }

    // Everything the client receives until the server closes (bounded by the io_context run time).
    std::string readAll() {
        std::string data;
        boost::system::error_code error;
        char buffer[1024];
        // Blocking reads wait for data or for the far end to close, so the session must be closed
        // before this is called.
        client->non_blocking(false);
        for (int i = 0; i < 100; ++i) {
            const std::size_t n = client->read_some(boost::asio::buffer(buffer), error);
            // The far end closing arrives here as an error too, and is the normal way out; what
            // was read before it is kept.
            if (error) {
                break;
            }
            data.append(buffer, n);
        }
        return data;
    }

    // Declared first and therefore destroyed last: the server and both sockets are built on it and
    // must go before it.
    boost::asio::io_context io;
    std::shared_ptr<HTTPStreamingServer> server;
    std::unique_ptr<tcp::socket> client;
    std::unique_ptr<tcp::socket> accepted;
};

TEST_F(HTTPSessionTest, ClosingTwiceOrFromManyThreadsClosesOnce) {
    auto session = makeSession("GET /live HTTP/1.1", {});
    // The session takes its remote endpoint from the socket, so it is the client's own port on
    // loopback and not the address passed to makeSession.
    EXPECT_EQ(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), client->local_endpoint().port()),
              session->remoteEndpoint);
    std::atomic<int> winners{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&] {
            // Returns true to the caller that really closed the session, so counting the true
            // results shows how many threads won.
            if (session->close()) {
                ++winners;
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_FALSE(session->close());
    // Nothing has run the io_context until now, so the checks below also cover closing work that
    // was handed over to it.
    io.run_for(std::chrono::milliseconds(200));
    EXPECT_EQ(1, winners.load());
    EXPECT_EQ(1, session->closedCalls.load());
    // A request without these headers reports a dash for each.
    EXPECT_EQ("-", session->lastReferer);
    EXPECT_EQ("-", session->lastUserAgent);
    EXPECT_EQ(0, session->lastStatus) << "no head was written";
    EXPECT_FALSE(session->socket.is_open());
}

TEST_F(HTTPSessionTest, InactivityDeadlineClosesAnIdleSession) {
    auto session = makeSession("GET /live HTTP/1.1", {{"user-agent", "ua"}});
    session->start();
    // start() has set up the wait that this call shortens; the next test leaves start() out and
    // stays open. Running for three seconds leaves two to spare.
    session->extendTimeout(std::chrono::seconds(1));
    io.run_for(std::chrono::seconds(3));
    EXPECT_TRUE(session->closed.load());
    EXPECT_EQ(1, session->closedCalls.load());
    EXPECT_EQ("ua", session->lastUserAgent);
}

TEST_F(HTTPSessionTest, ExtendingAFiredDeadlineStartsNoWait) {
    auto session = makeSession("GET /live HTTP/1.1", {});
    session->extendTimeout(std::chrono::seconds(1));
    // Runs a full second past the deadline, so a wait started by extendTimeout would have closed
    // the session by now.
    io.run_for(std::chrono::seconds(2));
    EXPECT_FALSE(session->closed.load()) << "no wait was pending, so none is started";
    session->close();
}

TEST_F(HTTPSessionTest, SourceAcknowledgementBytes) {
    struct Row {
        const char* label;
        const char* requestLine;
        const char* expect;
        bool continued;
        // The status line of a plain 200 answer.
        const char* statusLine = "HTTP/1.1 200 OK";
    };
    const Row rows[] = {
        {"HTTP/1.1 with 100-continue", "PUT /live HTTP/1.1", "100-continue", true},
        // Encoders that send HTTP/1.0 with the header wait for the 100 as well.
        {"HTTP/1.0 with 100-continue", "PUT /live HTTP/1.0", "100-continue", true},
        {"value in another case", "PUT /live HTTP/1.0", "100-Continue", true},
        {"another expectation", "PUT /live HTTP/1.1", "something-else", false},
        {"no expect", "PUT /live HTTP/1.1", nullptr, false},
        // darkice refuses anything but an HTTP/1.0 answer to its HTTP/1.0 SOURCE.
        {"no expect over HTTP/1.0", "SOURCE /live HTTP/1.0", nullptr, false, "HTTP/1.0 200 OK"},
        {"PUT over HTTP/1.0", "PUT /live HTTP/1.0", nullptr, false, "HTTP/1.0 200 OK"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        // The first row uses the connection the fixture made; later rows find the pointer empty
        // and build a new server and client.
        if (!accepted) {
            SetUp();
        }
        std::map<std::string, std::string> headers;
        // Null stands for a request without the header, which is not the same as one with an empty
        // value.
        if (row.expect) {
            headers["expect"] = row.expect;
        }
        auto session = makeSession(row.requestLine, std::move(headers));
        // Moving the socket out did not empty the pointer, so it is reset here for the check at
        // the top of the next row.
        accepted.reset();
        session->sendSourceOKResponse({"ice-caps: kick, art"});
        // A run that ends for lack of work leaves the io_context stopped, and a further run would
        // return at once without this.
        io.restart();
        io.run_for(std::chrono::milliseconds(300));
        // The client's blocking reads end when this side closes, so both the close and the run
        // after it come before readAll.
        session->close();
        io.restart();
        io.run_for(std::chrono::milliseconds(100));
        const std::string data = readAll();
        if (row.continued) {
            // Compared whole: the final answer after a 100 is a bare status line, without the
            // Server and ice-caps lines. It says HTTP/1.1 even when the request came over
            // HTTP/1.0.
            EXPECT_EQ("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n\r\n", data);
        } else {
            // Position 0 makes this a check of the beginning; it stops before the date, whose
            // value changes from run to run.
            EXPECT_EQ(0u, data.find(std::string(row.statusLine) +
                                    "\r\nServer: tavlostream\r\nice-caps: kick, art\r\n"
                                    "Cache-Control: max-age=0, no-cache, no-store\r\nDate: "))
                << data;
            EXPECT_EQ(std::string::npos, data.find("Content-Length"));
            EXPECT_NE(std::string::npos, data.find("Connection: close\r\n\r\n"));
        }
        EXPECT_EQ(200, session->lastStatus);
        client.reset();
        server.reset();
    }
}

TEST(ResolveClientAddressTest, RealIpHeaderOnlyWhenItHoldsAnAddress) {
    // The expected result wherever the header is not used, so a row that yields this address has
    // fallen back to the peer.
    const tcp::endpoint peer(boost::asio::ip::make_address("198.51.100.9"), 4000);
    const tcp::endpoint peer6(boost::asio::ip::make_address("2001:db8::1"), 4000);
    struct Row {
        const char* label;
        const char* configured;
        std::map<std::string, std::string> headers;
        tcp::endpoint endpoint;
        const char* expected;
    };
    const std::vector<Row> rows = {
        {"no header configured", "", {{"x-real-ip", "203.0.113.7"}}, peer, "198.51.100.9"},
        {"plain value", "x-real-ip", {{"x-real-ip", "203.0.113.7"}}, peer, "203.0.113.7"},
        {"rightmost of a list", "x-forwarded-for", {{"x-forwarded-for", "10.9.9.9, 203.0.113.7"}}, peer,
         "203.0.113.7"},
        {"rightmost, untrimmed", "x-forwarded-for", {{"x-forwarded-for", "10.0.0.1,\t 203.0.113.7 "}}, peer,
         "203.0.113.7"},
        {"rightmost IPv6", "x-forwarded-for", {{"x-forwarded-for", "10.0.0.1, 2001:db8::7"}}, peer, "2001:db8::7"},
        {"forged address left, junk right", "x-forwarded-for", {{"x-forwarded-for", "203.0.113.7, unknown"}},
         peer, "198.51.100.9"},
        {"trailing comma", "x-forwarded-for", {{"x-forwarded-for", "203.0.113.7,"}}, peer, "198.51.100.9"},
        {"not an address", "x-real-ip", {{"x-real-ip", "evil\" - - [x]"}}, peer, "198.51.100.9"},
        {"address with a port", "x-real-ip", {{"x-real-ip", "203.0.113.7:8080"}}, peer, "198.51.100.9"},
        {"leading comma", "x-real-ip", {{"x-real-ip", ",10.0.0.1"}}, peer, "10.0.0.1"},
        {"header absent", "x-real-ip", {}, peer, "198.51.100.9"},
        {"IPv6 peer", "", {}, peer6, "2001:db8::1"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        tavl::test::ConfigOverride cfg([&](ServerConfig& c) { c.realIpHeader = row.configured; });
        std::string out;
        resolveClientAddress(row.headers, row.endpoint, out);
        EXPECT_EQ(row.expected, out);
    }
}

// The peer's IPv4 address is written digit by digit: every width of a part, and its zeros, must come
// out as the system's formatting writes them.
TEST(ResolveClientAddressTest, IPv4PeerIsWrittenAsTheSystemWritesIt) {
    // With no header configured, the result can come from the peer's address alone.
    tavl::test::ConfigOverride cfg([](ServerConfig& c) { c.realIpHeader.clear(); });
    for (const char* text : {"0.0.0.0", "127.0.0.1", "10.20.30.40", "100.101.109.110", "9.99.199.200",
                             "255.255.255.255", "1.0.100.250"}) {
        SCOPED_TRACE(text);
        const auto address = boost::asio::ip::make_address_v4(text);
        // Filled beforehand to show that the result replaces what the string held and is not
        // appended to it.
        std::string out = "stale";
        resolveClientAddress({}, tcp::endpoint(address, 80), out);
        char expected[INET_ADDRSTRLEN] = {};
        const auto bytes = address.to_bytes();
        // to_bytes gives the address in network order, as inet_ntop wants it. A failure stops the
        // test here, before an empty text could be taken for the expected one.
        ASSERT_NE(nullptr, ::inet_ntop(AF_INET, bytes.data(), expected, sizeof(expected)));
        EXPECT_EQ(std::string(expected), out);
    }
}

} // namespace
