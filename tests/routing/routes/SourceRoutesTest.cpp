// Source admission over a fake exchange with a real loopback connection to hand over: an encoder that
// left before its answer, and a mount that a live source holds (refused with the connection given back,
// unless the encoder kicks). The refusal of its credentials is in MetadataRoutesTest.

#include <memory>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "routing/routes/MountRouteTest.h"
#include "routing/routes/SourceRoutes.h"

namespace {

using tavl::test::FakeExchange;
using tcp = boost::asio::ip::tcp;

class SourceAdmissionTest : public tavl::test::MountRouteTest {
  protected:
    void SetUp() override {
        MountRouteTest::SetUp();
        setMount("/live");
        acceptor.open(tcp::v4());
        acceptor.bind({boost::asio::ip::address_v4::loopback(), 0});
        acceptor.listen();
    }

    // An encoder's SOURCE request; connected gives the exchange a live loopback connection, else one that
    // is already gone.
    std::shared_ptr<FakeExchange> encoder(bool connected, const std::string& kick = {}) {
        auto exchange = FakeExchange::forPath("/live", "SOURCE");
        if (!kick.empty()) {
            exchange->request.headers["ice-kick"] = kick;
        }
        tcp::socket server(context);
        if (connected) {
            clients.emplace_back(context).connect(acceptor.local_endpoint());
            acceptor.accept(server);
        }
        exchange->connection.emplace(std::move(server), nullptr, false);
        return exchange;
    }

    // The idle server's own context: a kicked session's hand-over waits on its strand, so the sockets must
    // outlive the test as that context does.
    boost::asio::io_context& context = tavl::test::idleServer().ioContext;
    tcp::acceptor acceptor{context};
    std::vector<tcp::socket> clients;
};

TEST_F(SourceAdmissionTest, EncoderThatLeftBeforeItsAnswerRegistersNothing) {
    auto exchange = encoder(false);
    handleSourceConnection(*exchange, services);
    EXPECT_EQ(exchange->handOvers, 1);
    EXPECT_TRUE(exchange->answers.empty());
    EXPECT_EQ(services.sourceMap.findSource("/live"), nullptr);
    EXPECT_TRUE(services.reclaimed.empty());
}

TEST_F(SourceAdmissionTest, MountInUseIsRefusedUnlessTheEncoderKicks) {
    addSource("/live");
    const auto live = services.sourceMap.findSource("/live");
    // "ice-kick" counts only as exactly 1.
    for (const char* kick : {"", "0", "yes"}) {
        SCOPED_TRACE(kick);
        auto exchange = encoder(true, kick);
        handleSourceConnection(*exchange, services);
        EXPECT_EQ(exchange->answer().status, 403);
        EXPECT_EQ(exchange->answer().extraHeaders, std::vector<std::string>{"ice-caps: kick"});
        // The refusal is written on the connection the session had taken.
        EXPECT_EQ(exchange->restores, 1);
        EXPECT_EQ(services.sourceMap.findSource("/live"), live);
    }

    // A kicking encoder takes the live session over: it stays registered and answers nothing here.
    auto kicking = encoder(true, " 1 ");
    handleSourceConnection(*kicking, services);
    EXPECT_TRUE(kicking->answers.empty());
    EXPECT_EQ(kicking->restores, 0);
    EXPECT_EQ(services.sourceMap.findSource("/live"), live);
}

} // namespace
