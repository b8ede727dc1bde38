// The request reads' buffer that learns from the kernel whether a read drained the socket: bytes and an
// end of stream still queued are read at once, and bytes that come later are awaited.

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "http/ReceiveRoom.h"

namespace {

// A read that drains the socket makes the next one wait for the reactor's report, with no receive at
// once; whatever is still queued (bytes, or an end of stream that came with the bytes) must be read at
// once all the same, since the reactor has already reported it and reports nothing more. Each case
// queues the client's bytes and lets the reactor take their report before the first read.
TEST(ReceiveRoomTest, QueuedBytesAndEndOfStreamAreReadAndLaterBytesAwaited) {
    struct Row {
        const char* label;
        std::string sent;
        bool endAfterSent;
        std::size_t room;
        std::string sentLater; // after the first read, while the second waits
        std::string first;
        std::string second; // empty: the second read ends with end of stream
    };
    const Row rows[] = {
        {"end of stream queued with the bytes", "GET", true, 64, "", "GET", ""},
        {"bytes left past the room", "abcdef", false, 4, "", "abcd", "ef"},
        {"drained, then more bytes", "abc", false, 64, "de", "abc", "de"},
        {"drained, then end of stream", "abc", false, 64, "", "abc", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        boost::asio::io_context io;
        // Keeps the reactor polled while no read is queued.
        auto work = boost::asio::make_work_guard(io);
        boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
        boost::asio::ip::tcp::socket client(io);
        client.connect(acceptor.local_endpoint());
        boost::asio::ip::tcp::socket accepted = acceptor.accept();
        accepted.non_blocking(true);
        tavl::enableQueueReports(accepted);
        boost::asio::write(client, boost::asio::buffer(row.sent));
        if (row.endAfterSent) {
            client.shutdown(boost::asio::ip::tcp::socket::shutdown_send);
        }
        for (int i = 0; i < 200 && accepted.available() < row.sent.size(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        io.poll();

        std::vector<char> room(row.room);
        // One read under a deadline; whileWaiting runs once the reactor has had its turn.
        const auto read = [&](std::string& text, boost::system::error_code& error, const auto& whileWaiting) {
            bool done = false;
            accepted.async_read_some(tavl::ReceiveRoom(room), [&](const boost::system::error_code& e, std::size_t n) {
                error = e;
                text.assign(room.data(), n);
                done = true;
            });
            io.restart();
            io.poll();
            if (!done) {
                whileWaiting();
            }
            for (int i = 0; i < 200 && !done; ++i) {
                io.restart();
                io.run_for(std::chrono::milliseconds(10));
            }
            return done;
        };
        std::string first, second;
        boost::system::error_code firstError, secondError;
        ASSERT_TRUE(read(first, firstError, [] {}));
        EXPECT_FALSE(firstError);
        EXPECT_EQ(row.first, first);
        ASSERT_TRUE(read(second, secondError, [&] {
            if (!row.sentLater.empty()) {
                boost::asio::write(client, boost::asio::buffer(row.sentLater));
            } else if (!row.endAfterSent) {
                client.shutdown(boost::asio::ip::tcp::socket::shutdown_send);
            }
        }));
        if (row.second.empty()) {
            EXPECT_EQ(boost::asio::error::eof, secondError);
        } else {
            EXPECT_FALSE(secondError);
            EXPECT_EQ(row.second, second);
        }
    }
}

// The server sets the queue reports once on its listening socket and counts on every accepted
// connection having them from its first read, with no call of its own.
TEST(ReceiveRoomTest, QueueReportsSetOnTheListenerHoldForAcceptedConnections) {
    boost::asio::io_context io;
    const boost::asio::ip::tcp::endpoint loopback(boost::asio::ip::make_address("127.0.0.1"), 0);
    boost::asio::ip::tcp::acceptor acceptor(io);
    acceptor.open(loopback.protocol());
    tavl::enableQueueReports(acceptor);
    acceptor.bind(loopback);
    acceptor.listen();
    boost::asio::ip::tcp::socket client(io);
    client.connect(acceptor.local_endpoint());
    boost::asio::ip::tcp::socket accepted = acceptor.accept();

    int on = 0;
    socklen_t length = sizeof(on);
    ASSERT_EQ(0, ::getsockopt(accepted.native_handle(), IPPROTO_TCP, TCP_INQ, &on, &length));
    EXPECT_EQ(1, on);
}

} // namespace
