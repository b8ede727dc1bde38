// One-shot clients against in-process peers on loopback: request bytes, the response handed over,
// one callback per request, redirects, and the outgoing proxy (plain and CONNECT).

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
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
#include "support/TestSupport.h"

namespace http = boost::beast::http;
using namespace std::chrono_literals;
using Fields = std::map<std::string, std::string>;

namespace {

// A loopback HTTP peer on its own thread: records every request's raw bytes (head and Content-Length
// body) and answers each with the text respond() gives, then closes. Bounded in connections and time.
class RecordingServer {
public:
    using Responder = std::function<std::string(const std::string& request, int index)>;

    explicit RecordingServer(Responder responderIn, int maxConnections = 8) : responder(std::move(responderIn)) {
        listenFd = ::socket(AF_INET, SOCK_STREAM, 0);
        const int one = 1;
        ::setsockopt(listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = 0;
        if (::bind(listenFd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
            ::listen(listenFd, 16) != 0) {
            throw std::runtime_error("cannot listen on loopback");
        }
        socklen_t length = sizeof(address);
        ::getsockname(listenFd, reinterpret_cast<sockaddr*>(&address), &length);
        serverPort = ntohs(address.sin_port);
        worker = std::thread([this, maxConnections] { serve(maxConnections); });
    }

    ~RecordingServer() {
        stopping = true;
        worker.join();
        ::close(listenFd);
    }

    int port() const { return serverPort; }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(serverPort); }

    std::vector<std::string> requests() const {
        const std::lock_guard<std::mutex> lock(mutex);
        return received;
    }

private:
    void serve(int maxConnections) {
        const auto until = std::chrono::steady_clock::now() + 20s;
        for (int index = 0; index < maxConnections && !stopping && std::chrono::steady_clock::now() < until;) {
            pollfd listening{listenFd, POLLIN, 0};
            if (::poll(&listening, 1, 50) <= 0) {
                continue;
            }
            const int fd = ::accept(listenFd, nullptr, nullptr);
            if (fd < 0) {
                continue;
            }
            const std::string request = readRequest(fd);
            {
                const std::lock_guard<std::mutex> lock(mutex);
                received.push_back(request);
            }
            const std::string answer = responder(request, index);
            std::size_t sent = 0;
            while (sent < answer.size()) {
                const ssize_t n = ::send(fd, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
                if (n <= 0) {
                    break;
                }
                sent += static_cast<std::size_t>(n);
            }
            ::shutdown(fd, SHUT_WR);
            drain(fd);
            ::close(fd);
            ++index;
        }
    }

    // Reads the head and as many body bytes as Content-Length names, for at most two seconds.
    static std::string readRequest(int fd) {
        std::string data;
        const auto until = std::chrono::steady_clock::now() + 2s;
        while (std::chrono::steady_clock::now() < until) {
            const std::size_t headEnd = data.find("\r\n\r\n");
            if (headEnd != std::string::npos) {
                std::size_t length = 0;
                const std::size_t field = data.find("Content-Length: ");
                if (field != std::string::npos && field < headEnd) {
                    length = std::stoul(data.substr(field + 16));
                }
                if (data.size() >= headEnd + 4 + length) {
                    break;
                }
            }
            pollfd peer{fd, POLLIN, 0};
            if (::poll(&peer, 1, 50) <= 0) {
                continue;
            }
            char chunk[4096];
            const ssize_t n = ::recv(fd, chunk, sizeof(chunk), 0);
            if (n <= 0) {
                break;
            }
            data.append(chunk, static_cast<std::size_t>(n));
        }
        return data;
    }

    // Waits briefly for the client to close, so that our close sends no reset over unread bytes.
    static void drain(int fd) {
        for (int i = 0; i < 20; ++i) {
            pollfd peer{fd, POLLIN, 0};
            if (::poll(&peer, 1, 50) > 0) {
                char chunk[512];
                if (::recv(fd, chunk, sizeof(chunk), 0) <= 0) {
                    return;
                }
            }
        }
    }

    Responder responder;
    int listenFd = -1;
    int serverPort = 0;
    std::atomic<bool> stopping{false};
    std::thread worker;
    mutable std::mutex mutex;
    std::vector<std::string> received;
};

std::string okResponse(const std::string& body = "ok") {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// What the callbacks of one request saw.
struct Outcome {
    int errors = 0;
    int responses = 0;
    std::string head;
    std::string body;
};

class BeastHTTPClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        previousLogger = spdlog::default_logger();
        spdlog::set_default_logger(std::make_shared<spdlog::logger>(
            "one-shot-test", std::make_shared<spdlog::sinks::ostream_sink_mt>(logText)));
        tlsContext->set_verify_mode(boost::asio::ssl::verify_peer | boost::asio::ssl::verify_fail_if_no_peer_cert);
        tlsContext->set_default_verify_paths();
    }
    void TearDown() override { spdlog::set_default_logger(previousLogger); }

    // Starts one request through a factory, runs the I/O context until it has no work left, and
    // returns what the callbacks saw.
    Outcome run(const std::string& url, http::verb verb, const Fields& params,
                std::shared_ptr<Fields> headers = nullptr, const ProxyConfig& proxy = {}) {
        Outcome outcome;
        auto factory = std::make_shared<BeastHTTPFactory>(ioContext, strand, tlsContext);
        factory->request(
            url, verb, std::make_shared<Fields>(params), std::move(headers), proxy, [] {},
            [&outcome] { ++outcome.errors; },
            [&outcome](std::string& head, std::string& body) {
                ++outcome.responses;
                outcome.head = head;
                outcome.body = body;
            });
        EXPECT_EQ(outcome.errors + outcome.responses, 0) << "a callback ran inside request";
        ioContext.run_for(20s);
        ioContext.restart();
        return outcome;
    }

    std::string log() {
        spdlog::default_logger()->flush();
        return logText.str();
    }

    boost::asio::io_context ioContext;
    boost::asio::io_context::strand strand{ioContext};
    std::shared_ptr<boost::asio::ssl::context> tlsContext =
        std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls);
    std::ostringstream logText;
    std::shared_ptr<spdlog::logger> previousLogger;
};

TEST_F(BeastHTTPClientTest, EncodeFormValueKeepsUnreservedAndEscapesTheRest) {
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
    RecordingServer server([](const std::string&, int) { return okResponse(); });
    const std::string port = std::to_string(server.port());
    const std::string host = "127.0.0.1:" + port;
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
        const Outcome outcome = run(row.url, row.verb, row.params, row.headers);
        EXPECT_EQ(outcome.responses, 1);
        EXPECT_EQ(outcome.errors, 0);
        ASSERT_TRUE(tavl::test::waitUntil([&] { return server.requests().size() > index; }, 5s));
        EXPECT_EQ(server.requests()[index], row.expected);
        ++index;
    }
}

TEST_F(BeastHTTPClientTest, ResponseHeadAndWholeDecodedBodyAreHandedOver) {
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
        RecordingServer server([&](const std::string&, int) { return row.response; });
        const Outcome outcome = run(server.base() + "/x", http::verb::get, {});
        EXPECT_EQ(outcome.errors, 0);
        ASSERT_EQ(outcome.responses, 1);
        EXPECT_EQ(outcome.head, row.head);
        EXPECT_EQ(outcome.body, row.body);
    }
}

TEST_F(BeastHTTPClientTest, RequestsThatCannotStartRunOnErrorOnceAndLater) {
    const int closedPort = tavl::test::freePort();
    ProxyConfig deadProxy;
    deadProxy.host = "127.0.0.1";
    deadProxy.port = 0;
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
        const Outcome outcome = run(row.url, http::verb::get, {}, nullptr, row.proxy);
        EXPECT_EQ(outcome.errors, 1);
        EXPECT_EQ(outcome.responses, 0);
        EXPECT_NE(log().find(row.logLine), std::string::npos) << log();
    }
}

TEST_F(BeastHTTPClientTest, ClientWithUnparsableUrlPostsOnErrorAndReleasesHeldCallback) {
    // Called on the client directly, as the factory's own check cannot catch a client-side parse.
    auto client = std::make_shared<BeastHTTPClient>(ioContext, strand, tlsContext);
    auto held = std::make_shared<int>(1);
    std::weak_ptr<int> watch = held;
    int errors = 0;
    client->request("http://a b/", http::verb::get, std::make_shared<Fields>(), nullptr, {},
                    [held] { (void)held; }, [&errors] { ++errors; }, [](std::string&, std::string&) {});
    held.reset();
    EXPECT_EQ(errors, 0);
    ioContext.run_for(5s);
    EXPECT_EQ(errors, 1);
    EXPECT_TRUE(watch.expired());
}

TEST_F(BeastHTTPClientTest, HeldCallbackLivesUntilTheRequestEnds) {
    RecordingServer server([](const std::string&, int) { return okResponse(); });
    auto factory = std::make_shared<BeastHTTPFactory>(ioContext, strand, tlsContext);
    auto held = std::make_shared<int>(1);
    std::weak_ptr<int> watch = held;
    bool aliveAtResponse = false;
    factory->request(server.base(), http::verb::get, std::make_shared<Fields>(), nullptr, {}, [held] { (void)held; },
                     [] {}, [&](std::string&, std::string&) { aliveAtResponse = !watch.expired(); });
    held.reset();
    ioContext.run_for(10s);
    EXPECT_TRUE(aliveAtResponse);
    EXPECT_TRUE(watch.expired()) << "the factory's client keeps the held callback after the request ended";
}

TEST_F(BeastHTTPClientTest, SchemeIsComparedWithoutCaseAndUnknownOnesAreSentAsHttp) {
    RecordingServer server([](const std::string&, int) { return okResponse(); });
    const std::string rest = "://127.0.0.1:" + std::to_string(server.port()) + "/x";
    EXPECT_EQ(run("HTTP" + rest, http::verb::get, {}).responses, 1);
    EXPECT_EQ(log().find("Unknown protocol"), std::string::npos);
    EXPECT_EQ(run("ftp" + rest, http::verb::get, {}).responses, 1);
    EXPECT_NE(log().find("Unknown protocol in url ftp" + rest + ", assuming HTTP"), std::string::npos);
    EXPECT_EQ(server.requests().size(), 2u);
}

// Redirect answers by request number; the last hop answers 200 with the target it was asked for.
TEST_F(BeastHTTPClientTest, RedirectsAreFollowedWithinTheirRules) {
    const struct {
        const char* label;
        http::verb verb;
        std::vector<std::string> locations; // one redirect answer per entry ("" for none), then 200
        std::string status;
        int responses;
        std::vector<std::string> requestLines; // expected request lines in order
    } rows[] = {
        {"relative references resolve against the current URL", http::verb::get, {"../b?q=1", "c"}, "302", 1,
         {"GET /a/x?s=1 HTTP/1.0", "GET /b?q=1 HTTP/1.0", "GET /c HTTP/1.0"}},
        {"3xx without Location fails", http::verb::get, {""}, "301", 0, {"GET /a/x?s=1 HTTP/1.0"}},
        {"five redirects are followed", http::verb::get, {"/1", "/2", "/3", "/4", "/5"}, "307", 1,
         {"GET /a/x?s=1 HTTP/1.0", "GET /1 HTTP/1.0", "GET /2 HTTP/1.0", "GET /3 HTTP/1.0", "GET /4 HTTP/1.0",
          "GET /5 HTTP/1.0"}},
        {"a sixth fails", http::verb::get, {"/1", "/2", "/3", "/4", "/5", "/6"}, "308", 0,
         {"GET /a/x?s=1 HTTP/1.0", "GET /1 HTTP/1.0", "GET /2 HTTP/1.0", "GET /3 HTTP/1.0", "GET /4 HTTP/1.0",
          "GET /5 HTTP/1.0"}},
        {"307 repeats a POST", http::verb::post, {"/again"}, "307", 1,
         {"POST /a/x?s=1 HTTP/1.0", "POST /again HTTP/1.0"}},
        {"303 turns a POST into a GET", http::verb::post, {"/see"}, "303", 1,
         {"POST /a/x?s=1 HTTP/1.0", "GET /see HTTP/1.0"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        RecordingServer server(
            [&](const std::string&, int index) {
                if (static_cast<std::size_t>(index) < row.locations.size()) {
                    const std::string& location = row.locations[static_cast<std::size_t>(index)];
                    return "HTTP/1.1 " + row.status + " Moved\r\n" +
                           (location.empty() ? "" : "Location: " + location + "\r\n") + "Content-Length: 0\r\n\r\n";
                }
                return okResponse("final");
            },
            10);
        const Outcome outcome =
            run(server.base() + "/a/x?s=1", row.verb, {{"f", "1"}}, std::make_shared<Fields>(Fields{{"X-Key", "k"}}));
        EXPECT_EQ(outcome.responses, row.responses);
        EXPECT_EQ(outcome.errors, 1 - row.responses);
        if (row.responses == 1) {
            EXPECT_EQ(outcome.body, "final");
        }
        ASSERT_TRUE(tavl::test::waitUntil([&] { return server.requests().size() >= row.requestLines.size(); }, 5s));
        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), row.requestLines.size());
        for (std::size_t i = 0; i < requests.size(); ++i) {
            std::string line = requests[i].substr(0, requests[i].find("\r\n"));
            if (i == 0 && row.verb == http::verb::get) {
                EXPECT_EQ(line, "GET /a/x?s=1&f=1 HTTP/1.0");
                continue;
            }
            EXPECT_EQ(line, row.requestLines[i]);
            // Same host: the extra header stays on every hop.
            EXPECT_NE(requests[i].find("X-Key: k\r\n"), std::string::npos);
            if (line.rfind("POST", 0) == 0) {
                EXPECT_NE(requests[i].find("\r\n\r\nf=1"), std::string::npos);
            }
        }
    }
}

TEST_F(BeastHTTPClientTest, RedirectToAnotherHostDropsExtraHeaders) {
    RecordingServer target([](const std::string&, int) { return okResponse("there"); });
    const std::string elsewhere = "http://localhost:" + std::to_string(target.port()) + "/there";
    RecordingServer origin([&](const std::string&, int) {
        return "HTTP/1.1 302 Found\r\nLocation: " + elsewhere + "\r\nContent-Length: 0\r\n\r\n";
    });
    const Outcome outcome = run(origin.base() + "/here", http::verb::get, {},
                                std::make_shared<Fields>(Fields{{"Authorization", "Bearer t"}}));
    EXPECT_EQ(outcome.responses, 1);
    EXPECT_EQ(outcome.body, "there");
    ASSERT_EQ(origin.requests().size(), 1u);
    EXPECT_NE(origin.requests()[0].find("Authorization: Bearer t"), std::string::npos);
    ASSERT_TRUE(tavl::test::waitUntil([&] { return target.requests().size() == 1; }, 5s));
    EXPECT_EQ(target.requests()[0], "GET /there HTTP/1.0\r\nHost: localhost:" + std::to_string(target.port()) +
                                        "\r\nUser-Agent: tavlostream/1.0.0\r\n\r\n");
}

TEST_F(BeastHTTPClientTest, PlainRequestThroughProxyUsesAbsoluteTargetAndCredentials) {
    RecordingServer proxyPeer([](const std::string&, int) { return okResponse("via proxy"); });
    ProxyConfig proxy;
    proxy.host = "127.0.0.1";
    proxy.port = static_cast<uint16_t>(proxyPeer.port());
    proxy.username = "user";
    proxy.setNoProxyList("localhost, Alpha");

    const Outcome outcome = run("http://127.0.0.1:8080/a?b=1", http::verb::post, {{"k", "v"}},
                                std::make_shared<Fields>(Fields{{"X-Key", "k"}}), proxy);
    EXPECT_EQ(outcome.responses, 1);
    EXPECT_EQ(outcome.body, "via proxy");
    ASSERT_EQ(proxyPeer.requests().size(), 1u);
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
    proxy.setNoProxyList("example.org, localhost");
    const Outcome outcome =
        run("http://localhost:" + std::to_string(server.port()) + "/d", http::verb::get, {}, nullptr, proxy);
    EXPECT_EQ(outcome.responses, 1);
    EXPECT_EQ(outcome.body, "direct");
}

TEST_F(BeastHTTPClientTest, TlsProxyTunnelRequestAndRefusals) {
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
        const Outcome outcome = run("https://localhost/secure", http::verb::get, {}, nullptr, proxy);
        EXPECT_EQ(outcome.errors, 1);
        EXPECT_EQ(outcome.responses, 0);
        EXPECT_NE(log().find(row.logLine), std::string::npos) << log();
        ASSERT_EQ(proxyPeer.requests().size(), 1u);
        EXPECT_EQ(proxyPeer.requests()[0], "CONNECT localhost:443 HTTP/1.1\r\nProxy-Authorization: Basic "
                                           "dXNlcjpwYXNz\r\n\r\n");
    }
}

} // namespace
