// One-shot clients against in-process peers on loopback: request bytes, the response handed over
// (redirects included, never followed), one callback per request, and the outgoing proxy (plain and
// CONNECT).

#include <chrono>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/io_context_strand.hpp>
#include <boost/asio/ssl/context.hpp>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include "client/BeastHTTPClient.h"
#include "client/BeastHTTPFactory.h"
#include "client/BeastHTTPSClient.h"
#include "support/LoopbackPeers.h"
#include "support/TestSupport.h"

namespace http = boost::beast::http;
using namespace std::chrono_literals;
using Fields = std::map<std::string, std::string>;

namespace {

using tavl::test::RecordingServer;

// The length is taken from the body, so the two cannot disagree: the default "ok" announces 2
// bytes.
std::string okResponse(const std::string& body = "ok") {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// What the callbacks of one request saw.
struct BeastOutcome {
    // Counters rather than flags, so that a callback run twice, or both callbacks run for one
    // request, shows up in the tests.
    int errors = 0;
    int responses = 0;
    std::string head;
    std::string body;
};

// Gives each test its own I/O context, strand and TLS context, and catches what the clients log,
// since several failures can be told apart only by their log line.
class BeastHTTPClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Kept so that TearDown can put it back; the default logger is global to the process and
        // outlives this fixture.
        previousLogger = spdlog::default_logger();
        spdlog::set_default_logger(std::make_shared<spdlog::logger>(
            "one-shot-test", std::make_shared<spdlog::sinks::ostream_sink_mt>(logText)));
        // Peers must present a certificate that verifies against the system's default paths.
        tlsContext->set_verify_mode(boost::asio::ssl::verify_peer | boost::asio::ssl::verify_fail_if_no_peer_cert);
        tlsContext->set_default_verify_paths();
    }
    // The replacement logger's sink writes into logText, a member of this fixture, so it must stop
    // being the default before the fixture is destroyed.
    void TearDown() override { spdlog::set_default_logger(previousLogger); }

    // Starts one request through a factory, runs the I/O context until it has no work left, and
    // returns what the callbacks saw.
    BeastOutcome run(const std::string& url, http::verb verb, const Fields& params,
                std::shared_ptr<Fields> headers = nullptr, const ProxyConfig& proxy = {}) {
        // The callbacks below capture this local by reference, which holds as long as they run
        // within run_for, before the function returns.
        BeastOutcome outcome;
        auto factory = std::make_shared<BeastHTTPFactory>(ioContext, strand, tlsContext);
        // The empty lambda is the held callback, which these tests do not look at;
        // HeldCallbackLivesUntilTheRequestEnds covers it. The fields are copied into a new shared
        // map, so a table row can be passed in unchanged.
        factory->request(
            url, verb, std::make_shared<Fields>(params), std::move(headers), proxy, [] {},
            [&outcome] { ++outcome.errors; },
            [&outcome](std::string& head, std::string& body) {
                ++outcome.responses;
                outcome.head = head;
                outcome.body = body;
            });
        // request may only queue work. Even an immediate failure, such as a URL that does not
        // parse, has to reach onError from the I/O context, and every test that goes through run
        // checks this.
        EXPECT_EQ(outcome.errors + outcome.responses, 0) << "a callback ran inside request";
        // Returns as soon as no work is left; the 20 seconds only limit a request that hangs,
        // which then shows as an outcome without callbacks.
        ioContext.run_for(20s);
        // A context that ran out of work stays stopped, and without this the next run in the same
        // test would return at once with no callback called.
        ioContext.restart();
        return outcome;
    }

    // Returns all that was logged since SetUp, so in a table test the text of earlier rows is
    // still in it.
    std::string log() {
        spdlog::default_logger()->flush();
        return logText.str();
    }

    boost::asio::io_context ioContext;
    // Built from ioContext, so it has to be declared after it.
    boost::asio::io_context::strand strand{ioContext};
    std::shared_ptr<boost::asio::ssl::context> tlsContext =
        std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls);
    std::ostringstream logText;
    std::shared_ptr<spdlog::logger> previousLogger;
};

TEST_F(BeastHTTPClientTest, EncodeFormValueKeepsUnreservedAndEscapesTheRest) {
    // A blank becomes a plus, which is why a real plus must be escaped as %2B. Other bytes are
    // escaped one by one, so a two-byte UTF-8 character gives two escapes. The last row passes its
    // length of 2 explicitly, as a string built from the literal alone would end before the nul
    // byte.
    const struct {
        const char* label;
        std::string input;
        std::string expected;
    } rows[] = {
        {"blank, ampersand, equals, tilde", "a b&c=d~", "a+b%26c%3Dd~"},
        {"utf-8 bytes", "\xC3\xA9", "%C3%A9"},
        {"plus, percent and slash", "+%/", "%2B%25%2F"},
        {"unreserved", "AZaz09-._~", "AZaz09-._~"},
        {"control and nul bytes", std::string("\n\0", 2), "%0A%00"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        EXPECT_EQ(BeastHTTPClient::encodeFormValue(row.input), row.expected);
    }
}

TEST_F(BeastHTTPClientTest, RequestBytesOnTheWire) {
    // The same server answers all rows and keeps their requests, which is why the loop below
    // counts an index along.
    RecordingServer server([](const std::string&, int) { return okResponse(); });
    const std::string port = std::to_string(server.port());
    const std::string host = "127.0.0.1:" + port;
    // Fields is a sorted map, so action goes out before mount although the GET row lists mount
    // first. That URL already has a query, so the fields are joined with an ampersand, and the
    // fragment is not sent. For POST the query stays in the target and the fields form the body:
    // 18 bytes for action, 1 for the ampersand and 13 for mount give the Content-Length of 32.
    // Header names are matched without case, so user-agent replaces User-Agent.
    const struct {
        const char* label;
        std::string url;
        http::verb verb;
        Fields params;
        std::shared_ptr<Fields> headers;
        std::string expected;
    } rows[] = {
        {"GET without path or fields", server.base(), http::verb::get, {}, nullptr,
         "GET / HTTP/1.0\r\nHost: " + host + "\r\nUser-Agent: tavlostream/1.0.0\r\n\r\n"},
        {"GET keeps the URL's query and appends the fields in name order",
         server.base() + "/hook/a%20b?x=1#frag", http::verb::get, {{"mount", "/live"}, {"action", "a b"}}, nullptr,
         "GET /hook/a%20b?x=1&action=a+b&mount=%2Flive HTTP/1.0\r\nHost: " + host +
             "\r\nUser-Agent: tavlostream/1.0.0\r\n\r\n"},
        {"POST without fields", server.base() + "/auth", http::verb::post, {}, nullptr,
         "POST /auth HTTP/1.0\r\nContent-Type: application/x-www-form-urlencoded\r\nHost: " + host +
             "\r\nUser-Agent: tavlostream/1.0.0\r\nContent-Length: 0\r\n\r\n"},
        {"POST form body with extra headers, a repeated name replaced and moved last",
         server.base() + "/auth?k=v", http::verb::post, {{"action", "stream_auth"}, {"mount", "/live"}},
         std::make_shared<Fields>(Fields{{"X-Key", "secret"}, {"user-agent", "custom"}}),
         "POST /auth?k=v HTTP/1.0\r\nContent-Type: application/x-www-form-urlencoded\r\nHost: " + host +
             "\r\nX-Key: secret\r\nuser-agent: custom\r\nContent-Length: 32\r\n\r\n"
             "action=stream_auth&mount=%2Flive"},
    };
    std::size_t index = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        const BeastOutcome outcome = run(row.url, row.verb, row.params, row.headers);
        EXPECT_EQ(outcome.responses, 1);
        EXPECT_EQ(outcome.errors, 0);
        // Waits until the request of this row has been recorded, and ends the test if it never is,
        // so the access by index below stays in range.
        ASSERT_TRUE(tavl::test::waitUntil([&] { return server.requests().size() > index; }, 5s));
        EXPECT_EQ(server.requests()[index], row.expected);
        ++index;
    }
}

TEST_F(BeastHTTPClientTest, ResponseHeadAndWholeDecodedBodyAreHandedOver) {
    // The head is expected without the blank line that ends it, and the body starts after the
    // first blank line only, so one inside the body is kept. The chunked row joins its pieces of 3
    // and 2 bytes into "abcde", while the Transfer-Encoding header stays in the head.
    const struct {
        const char* label;
        std::string response;
        std::string head;
        std::string body;
    } rows[] = {
        {"204 without body", "HTTP/1.1 204 No Content\r\nServer: t\r\n\r\n", "HTTP/1.1 204 No Content\r\nServer: t",
         ""},
        {"body holding a blank line", "HTTP/1.0 200 OK\r\nContent-Length: 6\r\n\r\nx\r\n\r\ny",
         "HTTP/1.0 200 OK\r\nContent-Length: 6", "x\r\n\r\ny"},
        {"chunked body de-chunked",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked", "abcde"},
        {"body ended by the close", "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nuntil close",
         "HTTP/1.0 200 OK\r\nContent-Type: text/plain", "until close"},
        {"error status is a response; empty reason gets the standard one",
         "HTTP/1.1 404 \r\nContent-Length: 4\r\n\r\nnope", "HTTP/1.1 404 Not Found\r\nContent-Length: 4", "nope"},
        {"304 is no redirect", "HTTP/1.1 304 Not Modified\r\n\r\n", "HTTP/1.1 304 Not Modified", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        // A new server for each row; its handler refers to row, which outlives it within the loop
        // body.
        RecordingServer server([&](const std::string&, int) { return row.response; });
        const BeastOutcome outcome = run(server.base() + "/x", http::verb::get, {});
        EXPECT_EQ(outcome.errors, 0);
        ASSERT_EQ(outcome.responses, 1);
        EXPECT_EQ(outcome.head, row.head);
        EXPECT_EQ(outcome.body, row.body);
    }
}

TEST_F(BeastHTTPClientTest, RequestsThatCannotStartRunOnErrorOnceAndLater) {
    // A port on which the test starts no server, so that connecting to it fails.
    const int closedPort = tavl::test::freePort();
    ProxyConfig deadProxy;
    deadProxy.host = "127.0.0.1";
    deadProxy.port = 0;
    // The rows fail at different stages: parsing the URL, setting the TLS server name from an
    // empty host, and connecting to the target or the proxy. A dead proxy is logged differently by
    // the two clients: the plain one reports an ordinary connect failure, the TLS one a failed
    // proxy connection.
    const struct {
        const char* label;
        std::string url;
        ProxyConfig proxy;
        std::string logLine;
    } rows[] = {
        {"host with a blank does not parse", "http://exa mple.com/x", {}, "Failed to parse URL: http://exa mple.com/x"},
        {"TLS server name cannot be set", "https:///x", {}, "Failed to set SNI: "},
        {"connection refused", "http://127.0.0.1:" + std::to_string(closedPort) + "/x", {}, "connect - http://"},
        {"proxy port 0", "http://127.0.0.1:" + std::to_string(closedPort) + "/x", deadProxy, "connect - http://"},
        {"TLS proxy port 0", "https://127.0.0.1:" + std::to_string(closedPort) + "/x", deadProxy,
         "HTTP proxy connection failed: "},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        // run itself checks that no callback was called inside request, which is the "later" in
        // this test's name.
        const BeastOutcome outcome = run(row.url, http::verb::get, {}, nullptr, row.proxy);
        EXPECT_EQ(outcome.errors, 1);
        EXPECT_EQ(outcome.responses, 0);
        EXPECT_NE(log().find(row.logLine), std::string::npos) << log();
    }
}

TEST_F(BeastHTTPClientTest, ClientWithUnparsableUrlPostsOnErrorAndReleasesHeldCallback) {
    // Called on the client directly, as the factory's own check cannot catch a client-side parse.
    auto client = std::make_shared<BeastHTTPClient>(ioContext, strand, tlsContext);
    auto held = std::make_shared<int>(1);
    // Observes the callback's capture without keeping it alive.
    std::weak_ptr<int> watch = held;
    int errors = 0;
    client->request("http://a b/", http::verb::get, std::make_shared<Fields>(), nullptr, {},
                    [held] { (void)held; }, [&errors] { ++errors; }, [](std::string&, std::string&) {});
    // Drops the test's own reference, so from here on only the copy captured by the callback keeps
    // the value alive.
    held.reset();
    // The URL has already failed to parse, but the error is only posted, so nothing may have been
    // counted before the context runs.
    EXPECT_EQ(errors, 0);
    ioContext.run_for(5s);
    EXPECT_EQ(errors, 1);
    // The client is still in scope here, so the callback must have been released by the end of the
    // request and not by the client's destructor.
    EXPECT_TRUE(watch.expired());
}

TEST_F(BeastHTTPClientTest, HeldCallbackLivesUntilTheRequestEnds) {
    RecordingServer server([](const std::string&, int) { return okResponse(); });
    auto factory = std::make_shared<BeastHTTPFactory>(ioContext, strand, tlsContext);
    auto held = std::make_shared<int>(1);
    std::weak_ptr<int> watch = held;
    bool aliveAtResponse = false;
    // Samples the weak pointer while the response is being handed over, the last moment at which
    // the held callback must still exist.
    factory->request(server.base(), http::verb::get, std::make_shared<Fields>(), nullptr, {}, [held] { (void)held; },
                     [] {}, [&](std::string&, std::string&) { aliveAtResponse = !watch.expired(); });
    held.reset();
    ioContext.run_for(10s);
    EXPECT_TRUE(aliveAtResponse);
    // The factory is still in scope, so the release cannot come from its destruction.
    EXPECT_TRUE(watch.expired()) << "the factory's client keeps the held callback after the request ended";
}

// Regression: a webhook URL of another scheme (gopher:, ftp:) was sent as plain HTTP to its host and port.
TEST_F(BeastHTTPClientTest, SchemeIsComparedWithoutCaseAndOnlyHttpAndHttpsAreFetched) {
    RecordingServer server([](const std::string&, int) { return okResponse(); });
    // Points at a live HTTP server, so a refused scheme that was sent anyway would be answered and
    // recorded.
    const std::string rest = "://127.0.0.1:" + std::to_string(server.port()) + "/x";
    EXPECT_EQ(run("HTTP" + rest, http::verb::get, {}).responses, 1);
    for (const std::string scheme : {"ftp", "gopher", "file"}) {
        SCOPED_TRACE(scheme);
        const auto outcome = run(scheme + rest, http::verb::get, {});
        EXPECT_EQ(outcome.responses, 0);
        EXPECT_EQ(outcome.errors, 1);
        EXPECT_NE(log().find("Refused URL of a scheme other than http or https: " + scheme + rest), std::string::npos);
    }
    // The one request is that of the upper-case HTTP URL; the other schemes must not have reached
    // the server.
    EXPECT_EQ(server.requests().size(), 1u);
}

// A redirect is an answer like any other: the caller gets the 3xx head with its Location, and the
// place it names is never asked, whatever the method, the status or the host.
TEST_F(BeastHTTPClientTest, RedirectsAreHandedToTheCallerAndNeverFollowed) {
    // Shared by all rows and checked after the loop, where a single request would mean that some
    // redirect was followed.
    RecordingServer elsewhere([](const std::string&, int) { return okResponse("followed"); });
    const std::string there = "http://localhost:" + std::to_string(elsewhere.port()) + "/there";
    const struct {
        const char* label;
        std::string status;
        http::verb verb;
        std::string location;
    } rows[] = {
        {"301 to another host", "301 Moved Permanently", http::verb::get, there},
        {"302 to another host", "302 Found", http::verb::post, there},
        {"303 to another host", "303 See Other", http::verb::post, there},
        {"307 to another host", "307 Temporary Redirect", http::verb::post, there},
        {"308 to another host", "308 Permanent Redirect", http::verb::get, there},
        {"302 to the same host", "302 Found", http::verb::post, "/again"},
        {"301 without Location", "301 Moved Permanently", http::verb::get, ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        // An empty location leaves the header out altogether instead of sending it without a
        // value.
        const std::string answer = "HTTP/1.1 " + row.status + "\r\n" +
                                   (row.location.empty() ? "" : "Location: " + row.location + "\r\n") +
                                   "Content-Length: 5\r\n\r\nmoved";
        RecordingServer origin([&](const std::string&, int) { return answer; });
        // The request carries a form field and an Authorization header, the data that a followed
        // redirect could take to another host.
        const BeastOutcome outcome = run(origin.base() + "/hook", row.verb, {{"pass", "secret"}},
                                    std::make_shared<Fields>(Fields{{"Authorization", "Bearer t"}}));
        EXPECT_EQ(outcome.errors, 0);
        ASSERT_EQ(outcome.responses, 1);
        EXPECT_EQ(outcome.head, answer.substr(0, answer.find("\r\n\r\n")));
        EXPECT_EQ(outcome.body, "moved");
        ASSERT_TRUE(tavl::test::waitUntil([&] { return origin.requests().size() == 1; }, 5s));
        // Catches the row that redirects to the same host: following it would make a second
        // request here, not at the other server.
        EXPECT_EQ(origin.requests().size(), 1u);
        EXPECT_EQ(log().find("Following redirect"), std::string::npos) << log();
    }
    EXPECT_TRUE(elsewhere.requests().empty());
}

TEST_F(BeastHTTPClientTest, PlainRequestThroughProxyUsesAbsoluteTargetAndCredentials) {
    RecordingServer proxyPeer([](const std::string&, int) { return okResponse("via proxy"); });
    ProxyConfig proxy;
    proxy.host = "127.0.0.1";
    proxy.port = static_cast<uint16_t>(proxyPeer.port());
    proxy.username = "user";
    proxy.setNoProxyList("localhost, Alpha");

    // Nothing needs to listen on port 8080, as the proxy peer answers in place of the target.
    const BeastOutcome outcome = run("http://127.0.0.1:8080/a?b=1", http::verb::post, {{"k", "v"}},
                                std::make_shared<Fields>(Fields{{"X-Key", "k"}}), proxy);
    EXPECT_EQ(outcome.responses, 1);
    EXPECT_EQ(outcome.body, "via proxy");
    ASSERT_EQ(proxyPeer.requests().size(), 1u);
    // The request line carries the whole URL, while Host still names the target and not the proxy.
    // The credentials header is sent although only a username was set, and it follows the caller's
    // own headers.
    EXPECT_EQ(proxyPeer.requests()[0],
              "POST http://127.0.0.1:8080/a?b=1 HTTP/1.0\r\nContent-Type: application/x-www-form-urlencoded\r\n"
              "Host: 127.0.0.1:8080\r\nUser-Agent: tavlostream/1.0.0\r\nX-Key: k\r\n"
              "Proxy-Authorization: Basic dXNlcjo=\r\nContent-Length: 3\r\n\r\nk=v");
}

TEST_F(BeastHTTPClientTest, HostOnTheNoProxyListGoesDirect) {
    RecordingServer server([](const std::string&, int) { return okResponse("direct"); });
    ProxyConfig proxy;
    proxy.host = "127.0.0.1";
    proxy.port = static_cast<uint16_t>(tavl::test::freePort()); // nothing listens there
    // localhost is the second entry, after a comma and a blank, so it matches only if the blank is
    // not taken as part of the name.
    proxy.setNoProxyList("example.org, localhost");
    const BeastOutcome outcome =
        run("http://localhost:" + std::to_string(server.port()) + "/d", http::verb::get, {}, nullptr, proxy);
    // The proxy address has no listener, so a response can only have come over a direct
    // connection.
    EXPECT_EQ(outcome.responses, 1);
    EXPECT_EQ(outcome.body, "direct");
}

TEST_F(BeastHTTPClientTest, TlsProxyTunnelRequestAndRefusals) {
    // Each answer stops the request at a later point: a status that refuses the tunnel, a line
    // that is no status line, and an accepted tunnel whose far end is a plain server, so that the
    // TLS handshake fails.
    const struct {
        const char* label;
        std::string answer;
        std::string logLine;
    } rows[] = {
        {"407 is refused", "HTTP/1.1 407 Proxy Authentication Required\r\n\r\n",
         "Bad HTTP proxy server response: HTTP/1.1 407 Proxy"},
        {"one word is malformed", "OK\r\n\r\n", "Malformed HTTP proxy server response received: OK"},
        {"200 then no TLS peer fails the handshake", "HTTP/1.1 200 Connection established\r\n\r\n",
         "handshake - https://localhost/secure"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        RecordingServer proxyPeer([&](const std::string&, int) { return row.answer; });
        ProxyConfig proxy;
        proxy.host = "127.0.0.1";
        proxy.port = static_cast<uint16_t>(proxyPeer.port());
        proxy.username = "user";
        proxy.password = "pass";
        // The URL names no port, so the CONNECT line below must carry the https default, 443.
        const BeastOutcome outcome = run("https://localhost/secure", http::verb::get, {}, nullptr, proxy);
        EXPECT_EQ(outcome.errors, 1);
        EXPECT_EQ(outcome.responses, 0);
        EXPECT_NE(log().find(row.logLine), std::string::npos) << log();
        // Just one request may reach the proxy: the CONNECT. The GET for /secure must not be sent
        // in the clear when the tunnel or the handshake fails.
        ASSERT_EQ(proxyPeer.requests().size(), 1u);
        EXPECT_EQ(proxyPeer.requests()[0], "CONNECT localhost:443 HTTP/1.1\r\nProxy-Authorization: Basic "
                                           "dXNlcjpwYXNz\r\n\r\n");
    }
}

} // namespace
