// The listening server: bind addresses, the options accepted connections get, taking connections that
// wait, and the descriptor ceiling for connections.

#include <chrono>
#include <fstream>
#include <sstream>
#include <memory>
#include <string>
#include <vector>

#include <sys/epoll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "ServerConfig.h"
#include "client/tls_socket.h"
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

// The events the process's epoll instances watch on a descriptor, from /proc; 0 when none does.
unsigned watchedEvents(int descriptor) {
    for (int fd = 0; fd < 1024; ++fd) {
        std::ifstream info("/proc/self/fdinfo/" + std::to_string(fd));
        std::string line;
        while (std::getline(info, line)) {
            // "tfd:        7 events:       19 data: ..."
            std::istringstream fields(line);
            std::string tag, eventsTag;
            int watched = -1;
            unsigned events = 0;
            if (fields >> tag >> watched >> eventsTag >> std::hex >> events && tag == "tfd:" && watched == descriptor) {
                return events;
            }
        }
    }
    return 0;
}

// A listening server on a free loopback port whose connection handler only counts what it is given.
std::shared_ptr<HTTPStreamingServer> countingServer(boost::asio::io_context& io, int& taken) {
    return std::make_shared<HTTPStreamingServer>(
        io, ListenSocketConfig{"127.0.0.1", 0, false, nullptr}, nullptr, nullptr,
        [&taken](tls_socket_t&&, const boost::asio::ip::tcp::endpoint&, HTTPStreamingServer&) { ++taken; });
}

// Connections that wait together are all taken: those that came before accepting started, more than one
// pass takes at a time, and those that come later, with the listening socket watched for reading between.
TEST(HTTPStreamingServerAcceptTest, EveryWaitingConnectionIsTaken) {
    boost::asio::io_context io;
    int taken = 0;
    auto server = countingServer(io, taken);
    std::vector<boost::asio::ip::tcp::socket> clients;
    const auto connect = [&](int count) {
        for (int i = 0; i < count; ++i) {
            clients.emplace_back(io).connect(server->acceptor.local_endpoint());
        }
    };
    const auto runUntil = [&](int expected) {
        for (int i = 0; i < 200 && taken < expected; ++i) {
            io.run_for(std::chrono::milliseconds(10));
        }
    };
    connect(40);
    server->doAccept();
    runUntil(40);
    EXPECT_EQ(40, taken);
    const unsigned events = watchedEvents(server->acceptor.native_handle());
    EXPECT_NE(0U, events & EPOLLIN);
    connect(1);
    runUntil(41);
    connect(25);
    runUntil(66);
    EXPECT_EQ(66, taken);
    server->stop();
}

// Out of descriptors, accepting backs off with the socket reported only as connections arrive, and takes
// them all once descriptors are free again.
TEST(HTTPStreamingServerAcceptTest, OutOfDescriptorsAcceptingBacksOffThenTakesTheWaitingConnections) {
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer runtime opens descriptors of its own to check an object's type; with none free it
    // reports every virtual call the event loop makes as one on an invalid object.
    GTEST_SKIP() << "needs free descriptors for the sanitizer runtime";
#endif
    boost::asio::io_context io;
    int taken = 0;
    auto server = countingServer(io, taken);
    std::vector<boost::asio::ip::tcp::socket> clients;
    for (int i = 0; i < 5; ++i) {
        clients.emplace_back(io).connect(server->acceptor.local_endpoint());
    }
    rlimit saved{};
    ASSERT_EQ(0, ::getrlimit(RLIMIT_NOFILE, &saved));
    // No descriptor free below the limit: the lowest free one is the limit.
    const int lowestFree = ::dup(0);
    ASSERT_GE(lowestFree, 0);
    ::close(lowestFree);
    rlimit low = saved;
    low.rlim_cur = static_cast<rlim_t>(lowestFree);
    ASSERT_EQ(0, ::setrlimit(RLIMIT_NOFILE, &low));
    server->doAccept();
    io.run_for(std::chrono::milliseconds(50));
    EXPECT_EQ(0, taken);
    ASSERT_EQ(0, ::setrlimit(RLIMIT_NOFILE, &saved));
    const unsigned events = watchedEvents(server->acceptor.native_handle());
    EXPECT_NE(0U, events & EPOLLET);
    for (int i = 0; i < 300 && taken < 5; ++i) {
        io.run_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(5, taken);
    server->stop();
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
