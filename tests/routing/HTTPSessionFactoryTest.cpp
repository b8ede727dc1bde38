// The request factory without the binary, over an in-process loopback connection: the intake's size
// limits, the header block's end, and keep-alive across pipelined requests.

#include <array>
#include <chrono>
#include <functional>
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
#include "support/ConfigOverride.h"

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
        // The loop runs until the client sees the factory's close (or 20 s pass): the worker's deadline
        // timer may still be armed after the connection has gone.
        std::string received;
        std::array<char, 1024> buffer{};
        std::function<void()> readMore = [&] {
            client.async_read_some(boost::asio::buffer(buffer), [&](const boost::system::error_code& error,
                                                                    std::size_t n) {
                received.append(buffer.data(), n);
                if (error) {
                    io.stop();
                    return;
                }
                readMore();
            });
        };
        readMore();
        io.run_for(std::chrono::seconds(20));
        io.restart();
        return received;
    }

    tavl::test::ConfigOverride config;
    boost::asio::io_context io;
    std::shared_ptr<HTTPStreamingServer> server;
};

TEST_F(HTTPSessionFactoryTest, RequestLineAndHeaderBlockEachHaveTheirOwnSizeLimit) {
    config.apply([](ServerConfig& c) { c.maxHttpHeaderSize = 64; });
    const std::string line40 = "GET /" + std::string(24, 'a') + " HTTP/1.0\r\n";
    ASSERT_EQ(40u, line40.size());
    const std::string block50 = "X-Fill: " + std::string(38, 'b') + "\r\n\r\n";
    ASSERT_EQ(50u, block50.size());
    const std::string block70 = "X-Fill: " + std::string(58, 'b') + "\r\n\r\n";
    const std::string line70 = "GET /" + std::string(54, 'a') + " HTTP/1.0\r\n";

    struct Row {
        const char* label;
        std::string request;
        std::string status;
    };
    const std::vector<Row> rows = {
        {"both within the limit, together above it", line40 + block50, "HTTP/1.1 404 Not Found\r\n"},
        {"header block above the limit", line40 + block70, "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
        {"request line above the limit", line70 + block50, "HTTP/1.1 414 URI Too Long\r\n"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        EXPECT_THAT(exchange(row.request), StartsWith(row.status));
    }
}

TEST_F(HTTPSessionFactoryTest, ABlankLineRightAfterTheRequestLineIsAnEmptyHeaderBlock) {
    for (const std::string end : {"\r\n\r\n", "\n\n"}) {
        SCOPED_TRACE(end == "\n\n" ? "line feeds" : "CR LF");
        EXPECT_THAT(exchange("OPTIONS /x HTTP/1.0" + end), StartsWith("HTTP/1.1 204 No Content\r\n"));
    }
}

// Each request decides its own keep-alive: a source's refusal closes even after a request that kept
// the connection open, so the audio behind it is never read as the next request.
TEST_F(HTTPSessionFactoryTest, ASourceRefusalClosesAfterAKeptAliveRequest) {
    const std::string received = exchange("OPTIONS /a HTTP/1.1\r\nHost: x\r\n\r\n"
                                          "SOURCE /live HTTP/1.1\r\nHost: x\r\n\r\n"
                                          "OPTIONS /b HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_THAT(received, StartsWith("HTTP/1.1 204 No Content\r\n"));
    const auto second = received.find("HTTP/1.1 ", 1);
    ASSERT_NE(std::string::npos, second);
    const std::string refusal = received.substr(second);
    EXPECT_THAT(refusal, HasSubstr("Connection: close\r\n"));
    EXPECT_EQ(std::string::npos, refusal.find("HTTP/1.1 ", 1)) << "no third answer";
}

} // namespace
