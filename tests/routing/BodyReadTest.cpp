// Body reads on a loopback connection: a body read to its length in pieces, one that ends short or
// stalls past its deadline, and a body passed over with the next request kept behind it.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/io_context_strand.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include "routing/BodyRead.h"

namespace {

using namespace std::chrono_literals;
using boost::asio::ip::tcp;

// The server end of a plain loopback connection as a connection of the server holds it, and the client.
struct BodyConnection {
    BodyConnection() {
        tcp::acceptor acceptor(io, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
        client.connect(acceptor.local_endpoint());
        tcp::socket accepted(io);
        acceptor.accept(accepted);
        server.emplace(std::move(accepted), tlsContext, false);
    }

    BodyReadPorts ports() { return {*server, strand, timer, intake, [] { return false; }}; }

    void send(const std::string& bytes) { boost::asio::write(client, boost::asio::buffer(bytes)); }

    // Runs the loop until the read has ended, for at most 5 seconds.
    std::optional<BodyReadEnd> runUntilEnded() {
        for (int turn = 0; turn < 100 && !ended; ++turn) {
            io.run_for(50ms);
        }
        return ended;
    }

    BodyRead::Done record() {
        return [this](BodyReadEnd how) { ended = how; };
    }

    boost::asio::io_context io;
    boost::asio::io_context::strand strand{io};
    boost::asio::steady_timer timer{io};
    std::shared_ptr<boost::asio::ssl::context> tlsContext =
        std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
    tcp::socket client{io};
    std::optional<tls_socket_t> server;
    RequestIntake intake{4096};
    std::optional<BodyReadEnd> ended;
};

TEST(BodyReadTest, ABodyIsReadToItsLengthAndNoFurther) {
    BodyConnection c;
    std::string bytes = "he";
    c.send("llo");
    BodyRead::exactly(c.ports(), bytes, 10, 5s, c.record());
    c.io.run_for(20ms);
    EXPECT_FALSE(c.ended);
    c.send(" worldNEXT");
    EXPECT_EQ(BodyReadEnd::Done, c.runUntilEnded());
    EXPECT_EQ("hello worl", bytes);
    // What follows the body stays unread for the next request; the deadline is off.
    EXPECT_EQ(boost::asio::steady_timer::time_point::max(), c.timer.expiry());
    EXPECT_EQ(5u, c.server->lowest_layer()->available());
}

TEST(BodyReadTest, ABodyThatEndsShortFailsAndOneThatStallsTimesOut) {
    BodyConnection closing;
    std::string shortBody;
    closing.send("abc");
    closing.client.shutdown(tcp::socket::shutdown_send);
    BodyRead::exactly(closing.ports(), shortBody, 10, 5s, closing.record());
    EXPECT_EQ(BodyReadEnd::Failed, closing.runUntilEnded());

    BodyConnection stalled;
    std::string stalledBody;
    stalled.send("abc");
    BodyRead::exactly(stalled.ports(), stalledBody, 10, 100ms, stalled.record());
    EXPECT_EQ(BodyReadEnd::TimedOut, stalled.runUntilEnded());
}

TEST(BodyReadTest, APassedOverBodyLeavesTheNextRequestInTheIntake) {
    BodyConnection c;
    BodyRead::passOver(c.ports(), HeadDecision{HeadVerdict::Chunked, 0}, 1000, 5s, c.record());
    c.send("5\r\nhello\r\n0\r\n\r\nGET /next HTTP/1.1\r\n");
    EXPECT_EQ(BodyReadEnd::Done, c.runUntilEnded());
    EXPECT_EQ("GET /next HTTP/1.1\r\n", c.intake.takeRequestLine().text);
}

TEST(BodyReadTest, APassedOverBodyOverTheLimitMalformedOrStalledEndsTheRead) {
    BodyConnection large;
    BodyRead::passOver(large.ports(), HeadDecision{HeadVerdict::Length, 1001}, 1000, 5s, large.record());
    // Refused before anything is read.
    EXPECT_EQ(BodyReadEnd::TooLarge, large.ended);

    BodyConnection stalled;
    BodyRead::passOver(stalled.ports(), HeadDecision{HeadVerdict::Length, 100}, 1000, 100ms, stalled.record());
    stalled.send("only a part");
    EXPECT_EQ(BodyReadEnd::TimedOut, stalled.runUntilEnded());

    BodyConnection broken;
    broken.send("zz\r\n");
    BodyRead::passOver(broken.ports(), HeadDecision{HeadVerdict::Chunked, 0}, 1000, 5s, broken.record());
    EXPECT_EQ(BodyReadEnd::Malformed, broken.runUntilEnded());
}

} // namespace
