// The request factory without the binary: the route table, keep-alive and query rules, and the
// intake's size limits over an in-process loopback connection.

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ServerConfig.h"
#include "http/HTTPStreamingServer.h"
#include "routing/HTTPSessionFactory.h"

namespace {

using boost::asio::ip::tcp;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class HTTPSessionFactoryTest : public ::testing::Test {
protected:
    void SetUp() override {
        server = std::make_shared<HTTPStreamingServer>(io, ListenSocketConfig{"127.0.0.1", 0, false, nullptr},
                                                       nullptr, nullptr);
    }

    void TearDown() override {
        getConfig()->icecastStatusPage = false;
        getConfig()->aliases.clear();
        getConfig()->maxHttpHeaderSize = 4096;
    }

    // A factory over a socket that is not connected: enough for everything but I/O.
    std::shared_ptr<HTTPSessionFactory> makeFactory() {
        tls_socket_t socket(tcp::socket(io), server->serverTLSContext, false);
        return std::make_shared<HTTPSessionFactory>(std::move(socket), server.get(), server->clientTLSContext);
    }

    // Sends the bytes to a factory on a real connection and returns all the client receives until the
    // factory has closed.
    std::string exchange(const std::string& request) {
        tcp::socket client(io);
        client.connect(server->acceptor.local_endpoint());
        tcp::socket accepted(io);
        server->acceptor.accept(accepted);
        tls_socket_t socket(std::move(accepted), server->serverTLSContext, false);
        std::make_shared<HTTPSessionFactory>(std::move(socket), server.get(), server->clientTLSContext)->start();
        boost::asio::write(client, boost::asio::buffer(request));
        io.run_for(std::chrono::seconds(20));
        io.restart();

        std::string received;
        char buffer[1024];
        boost::system::error_code error;
        for (int i = 0; i < 100 && !error; ++i) {
            const std::size_t n = client.read_some(boost::asio::buffer(buffer), error);
            received.append(buffer, n);
        }
        return received;
    }

    boost::asio::io_context io;
    std::shared_ptr<HTTPStreamingServer> server;
};

TEST_F(HTTPSessionFactoryTest, RequestLinesGetTheirCodeAndRequestState) {
    struct Row {
        const char* label;
        std::string line;
        int code;
        std::string path;
        std::string mount;
        std::string version;
        std::string query;
    };
    const std::vector<Row> rows = {
        {"SOURCE", "SOURCE /live HTTP/1.0\r\n", 0, "/live", "/live", "HTTP/1.0", ""},
        {"PUT", "PUT /live/hq HTTP/1.1\r\n", 0, "/live/hq", "/live/hq", "HTTP/1.1", ""},
        {"legacy metadata", "GET /admin/metadata?mount=/live&song=x HTTP/1.1\r\n", 1, "/admin/metadata", "",
         "HTTP/1.1", "mount=/live&song=x"},
        {"legacy metadata below a prefix", "HEAD /x/admin/metadata HTTP/1.1\r\n", 1, "/x/admin/metadata", "",
         "HTTP/1.1", ""},
        {"legacy metadata after decoding", "GET /x%2Fadmin/metadata HTTP/1.1\r\n", 1, "/x/admin/metadata", "",
         "HTTP/1.1", ""},
        {"query is not part of the path", "GET /foo?x=/admin/metadata HTTP/1.1\r\n", 3, "/foo", "", "HTTP/1.1",
         "x=/admin/metadata"},
        {"modern metadata", "POST /radio/metadata HTTP/1.1\r\n", 2, "/radio/metadata", "/radio", "HTTP/1.1", ""},
        {"POST with two segments", "POST /metadata HTTP/1.1\r\n", 20, "/metadata", "", "HTTP/1.1", ""},
        {"POST to another resource", "POST /radio/other HTTP/1.1\r\n", 20, "/radio/other", "", "HTTP/1.1", ""},
        {"manage", "POST /a/b/manage HTTP/1.1\r\n", 19, "/a/b/manage", "/a/b", "HTTP/1.1", ""},
        {"plain GET", "GET /stream HTTP/1.1\r\n", 3, "/stream", "", "HTTP/1.1", ""},
        {"HEAD", "HEAD /stream HTTP/1.1\r\n", 3, "/stream", "", "HTTP/1.1", ""},
        {"only three playlist names", "GET /stream/listen.mp3 HTTP/1.1\r\n", 3, "/stream/listen.mp3", "",
         "HTTP/1.1", ""},
        {"subscription with a tail", "GET /stream/metadata/extra HTTP/1.1\r\n", 6, "/stream", "", "HTTP/1.1", ""},
        {"third segment decides", "GET /a/b/metadata HTTP/1.1\r\n", 3, "/a/b/metadata", "", "HTTP/1.1", ""},
        {"runs of slashes", "GET //stream//health HTTP/1.1\r\n", 9, "/stream", "", "HTTP/1.1", ""},
        {"metadata history", "GET /stream/metadata-history HTTP/1.1\r\n", 8, "/stream", "", "HTTP/1.1", ""},
        {"m3u", "GET /stream/listen.m3u HTTP/1.1\r\n", 11, "/stream", "", "HTTP/1.1", ""},
        {"pls", "HEAD /stream/listen.pls HTTP/1.1\r\n", 12, "/stream", "", "HTTP/1.1", ""},
        {"xspf", "GET /stream/listen.xspf?x=1 HTTP/1.1\r\n", 13, "/stream", "", "HTTP/1.1", "x=1"},
        {"status json", "GET /status-json.xsl HTTP/1.1\r\n", 14, "/status-json.xsl", "", "HTTP/1.1", ""},
        {"status page", "GET /status.xsl HTTP/1.1\r\n", 15, "/status.xsl", "", "HTTP/1.1", ""},
        {"listclients", "GET /admin/listclients?mount=/live HTTP/1.1\r\n", 16, "/admin/listclients", "",
         "HTTP/1.1", "mount=/live"},
        {"listmounts", "GET /admin/listmounts HTTP/1.1\r\n", 17, "/admin/listmounts", "", "HTTP/1.1", ""},
        {"stats", "HEAD /admin/stats HTTP/1.1\r\n", 18, "/admin/stats", "", "HTTP/1.1", ""},
        {"other admin page", "GET /admin/other HTTP/1.1\r\n", 3, "/admin/other", "", "HTTP/1.1", ""},
        {"OPTIONS", "OPTIONS /anything/at/all HTTP/1.1\r\n", 7, "/anything/at/all", "", "HTTP/1.1", ""},
        {"OPTIONS asterisk", "OPTIONS * HTTP/1.1\r\n", 7, "/*", "", "HTTP/1.1", ""},
        {"lower-case method", "get /stream HTTP/1.1\r\n", 20, "/stream", "", "HTTP/1.1", ""},
        {"unknown method", "DELETE /stream HTTP/1.1\r\n", 20, "/stream", "", "HTTP/1.1", ""},
        {"empty line", "\r\n", 20, "/index.html", "", "", ""},
        {"bad escape", "GET /a%zz HTTP/1.1\r\n", 20, "/a%zz", "", "HTTP/1.1", ""},
        {"escaped percent", "GET /a%25b HTTP/1.1\r\n", 20, "/a%25b", "", "HTTP/1.1", ""},
        {"short escape at the end kept", "GET /a%4 HTTP/1.1\r\n", 3, "/a%4", "", "HTTP/1.1", ""},
        {"escaped line feed dropped", "GET /a%0Ab HTTP/1.1\r\n", 3, "/ab", "", "HTTP/1.1", ""},
        {"two words", "GET /stream\r\n", 3, "/index.html", "", "", ""},
        {"line feed only", "GET /stream HTTP/1.1\n", 3, "/stream", "", "HTTP/1.1", ""},
        {"target without slash", "GET stream HTTP/1.1\r\n", 3, "/stream", "", "HTTP/1.1", ""},
        {"root without status emulation", "GET / HTTP/1.1\r\n", 3, "/index.html", "", "HTTP/1.1", ""},
        // Mount names that could leave a directory or confuse a peer are refused where they enter.
        {"source dot-dot segment", "SOURCE /a/../b HTTP/1.0\r\n", 20, "/a/../b", "/a/../b", "HTTP/1.0", ""},
        {"source empty segment", "PUT /a//b HTTP/1.1\r\n", 20, "/a//b", "/a//b", "HTTP/1.1", ""},
        {"source NUL", "SOURCE /a%00b HTTP/1.0\r\n", 20, std::string("/a\0b", 4), std::string("/a\0b", 4),
         "HTTP/1.0", ""},
        {"source backslash", "SOURCE /a%5Cb HTTP/1.0\r\n", 20, "/a\\b", "/a\\b", "HTTP/1.0", ""},
        {"source control byte", "SOURCE /a%01 HTTP/1.0\r\n", 20, "/a\x01", "/a\x01", "HTTP/1.0", ""},
        {"source trailing slash", "SOURCE /live/ HTTP/1.0\r\n", 20, "/live/", "/live/", "HTTP/1.0", ""},
        {"POST mount with dot segment", "POST /./x/metadata HTTP/1.1\r\n", 20, "/./x/metadata", "/./x",
         "HTTP/1.1", ""},
        {"mount route with dot-dot", "GET /../health HTTP/1.1\r\n", 20, "/../health", "", "HTTP/1.1", ""},
        {"GET path with dot-dot", "GET /a/../b HTTP/1.1\r\n", 20, "/a/../b", "", "HTTP/1.1", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        auto factory = makeFactory();
        EXPECT_EQ(row.code, factory->parseRequestLine(row.line));
        EXPECT_EQ(row.path, factory->path);
        EXPECT_EQ(row.mount, factory->mount);
        EXPECT_EQ(row.version, factory->httpVersion);
        EXPECT_EQ(row.query, factory->queryString);
        EXPECT_EQ(factory->method == "HEAD", factory->headRequest);
    }
}

TEST_F(HTTPSessionFactoryTest, TheRequestLineIsKeptTrimmedWithTheMethodAsSent) {
    auto factory = makeFactory();
    factory->parseRequestLine("  GET /stream HTTP/1.1 \r\n");
    EXPECT_EQ("GET /stream HTTP/1.1", factory->requestLine);
    // A leading blank gives an empty first word, so the method is empty and the line is refused.
    EXPECT_EQ("", factory->method);
}

TEST_F(HTTPSessionFactoryTest, AliasesApplyBeforeTheRootIsRewritten) {
    struct Row {
        const char* label;
        bool statusPage;
        bool aliasRoot;
        int code;
        std::string path;
    };
    const Row rows[] = {
        {"emulation on", true, false, 15, "/status.xsl"},
        {"emulation off", false, false, 3, "/index.html"},
        {"alias for the root", true, true, 3, "/live"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        getConfig()->icecastStatusPage = row.statusPage;
        getConfig()->aliases.clear();
        if (row.aliasRoot) {
            getConfig()->aliases["/"] = AliasRule{"/", "/live"};
        }
        auto factory = makeFactory();
        EXPECT_EQ(row.code, factory->parseRequestLine("GET / HTTP/1.1\r\n"));
        EXPECT_EQ(row.path, factory->path);
    }
}

TEST_F(HTTPSessionFactoryTest, KeepAliveFollowsVersionAndConnectionHeader) {
    struct Row {
        const char* label;
        std::string version;
        const char* connection;
        bool keepAlive;
    };
    const Row rows[] = {
        {"1.1 without header", "HTTP/1.1", nullptr, true},
        {"1.1 close", "HTTP/1.1", "Close", false},
        {"1.1 token list", "HTTP/1.1", "close, upgrade", true},
        {"1.0 without header", "HTTP/1.0", nullptr, false},
        {"1.0 keep-alive", "HTTP/1.0", "KEEP-ALIVE", true},
        {"1.0 token list", "HTTP/1.0", "keep-alive, upgrade", false},
        {"no version", "", nullptr, false},
        {"version in lower case", "http/1.1", nullptr, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        auto factory = makeFactory();
        factory->keepAlive = !row.keepAlive;
        factory->httpVersion = row.version;
        if (row.connection != nullptr) {
            factory->requestHeaders["connection"] = row.connection;
        }
        factory->updateKeepAlive();
        EXPECT_EQ(row.keepAlive, factory->keepAlive);
    }
}

TEST_F(HTTPSessionFactoryTest, QueryStringsGiveLowerCaseDecodedParameters) {
    struct Row {
        const char* label;
        std::string query;
        std::map<std::string, std::string> params;
    };
    const std::vector<Row> rows = {
        {"last wins, malformed pieces skipped", "A=1&a=2&b&c=x=y", {{"a", "2"}}},
        {"keys lower-cased before decoding", "%41=3", {{"A", "3"}}},
        {"plus and escapes", "song=a+b%20c&&mount=%2Flive", {{"song", "a b c"}, {"mount", "/live"}}},
        {"encoded line break", "t=x%0D%0Ay", {{"t", "x\ny"}}},
        {"decoded NUL ends the value", "t=a%00b", {{"t", "a"}}},
        {"blanks trimmed", " Key = v ", {{"key", "v"}}},
        {"empty value", "k=", {{"k", ""}}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        auto factory = makeFactory();
        factory->queryString = row.query;
        factory->parseQueryString();
        EXPECT_EQ(row.params, factory->queryParams);
    }
}

TEST_F(HTTPSessionFactoryTest, RequestLineAndHeaderBlockEachHaveTheirOwnSizeLimit) {
    getConfig()->maxHttpHeaderSize = 64;
    const std::string line40 = "GET /" + std::string(24, 'a') + " HTTP/1.0\r\n";
    ASSERT_EQ(40u, line40.size());
    const std::string block50 = "X-Fill: " + std::string(38, 'b') + "\r\n\r\n";
    ASSERT_EQ(50u, block50.size());
    const std::string block70 = "X-Fill: " + std::string(58, 'b') + "\r\n\r\n";
    const std::string line70 = "GET /" + std::string(54, 'a') + " HTTP/1.0\r\n";

    struct Row {
        const char* label;
        std::string request;
        bool answered;
    };
    const std::vector<Row> rows = {
        {"both within the limit, together above it", line40 + block50, true},
        {"header block above the limit", line40 + block70, false},
        {"request line above the limit", line70 + block50, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        const std::string received = exchange(row.request);
        if (row.answered) {
            EXPECT_THAT(received, StartsWith("HTTP/1.1 404 Not Found\r\n"));
        } else {
            EXPECT_EQ("", received);
        }
    }
}

TEST_F(HTTPSessionFactoryTest, ABlankLineRightAfterTheRequestLineIsAnEmptyHeaderBlock) {
    for (const std::string end : {"\r\n\r\n", "\n\n"}) {
        SCOPED_TRACE(end == "\n\n" ? "line feeds" : "CR LF");
        EXPECT_THAT(exchange("OPTIONS /x HTTP/1.0" + end), StartsWith("HTTP/1.1 204 No Content\r\n"));
    }
}

TEST(MountNameTest, OnlyPlainSegmentsAreValid) {
    struct Row {
        std::string mount;
        bool valid;
    };
    const std::vector<Row> rows = {
        {"/live", true},     {"/a/b", true},      {"/a.b", true},       {"/...", true},  {"", false},
        {"/", false},        {"live", false},     {"/a/", false},       {"//a", false},  {"/a/./b", false},
        {"/..", false},      {"/a\\b", false},    {"/a\tb", false},     {"/a\x7f", false},
        {std::string("/a\0", 3), false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.mount);
        EXPECT_EQ(row.valid, isValidMountName(row.mount));
    }
}

} // namespace
