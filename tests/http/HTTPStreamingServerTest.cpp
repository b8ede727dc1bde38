// The listening server: bind addresses, the options accepted connections get, and the descriptor ceiling
// for connections.

#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "ServerConfig.h"
#include "http/HTTPStreamingServer.h"

namespace {

TEST(HTTPStreamingServerBindTest, HostNamesAreNotBindAddresses) {
    boost::asio::io_context io;
    EXPECT_THROW(HTTPStreamingServer(io, ListenSocketConfig{"localhost", 0, false, nullptr}, nullptr, nullptr),
                 boost::system::system_error);
    EXPECT_NO_THROW(HTTPStreamingServer(io, ListenSocketConfig{"::1", 0, false, nullptr}, nullptr, nullptr));
}

// The listening socket carries both options, so that every connection accepted from it has them
// without a call of its own.
TEST(HTTPStreamingServerBindTest, AcceptedConnectionsHaveNoDelayAndKeepAlive) {
    boost::asio::io_context io;
    HTTPStreamingServer server(io, ListenSocketConfig{"127.0.0.1", 0, false, nullptr}, nullptr, nullptr);
    boost::asio::ip::tcp::socket client(io);
    client.connect(server.acceptor.local_endpoint());
    boost::asio::ip::tcp::socket accepted = server.acceptor.accept();
    boost::asio::ip::tcp::no_delay noDelay;
    boost::asio::socket_base::keep_alive keepAlive;
    accepted.get_option(noDelay);
    accepted.get_option(keepAlive);
    EXPECT_TRUE(noDelay.value());
    EXPECT_TRUE(keepAlive.value());
}

TEST(DescriptorCeilingTest, ReserveIsASixteenthAtLeast128AndAtMostHalf) {
    struct Row {
        uint64_t limit;
        int ceiling;
        int answerLimit;
    };
    const Row rows[] = {
        {64, 32, 40},
        {256, 128, 160},
        {600, 472, 504},
        {1024, 896, 928},
        {65536, 61440, 62464},
        {uint64_t{1} << 40, 2013265920, 2046820351},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.limit);
        const DescriptorCeiling ceiling = descriptorCeilingFor(row.limit);
        EXPECT_EQ(row.ceiling, ceiling.ceiling);
        EXPECT_EQ(row.answerLimit, ceiling.answerLimit);
    }
}

} // namespace
