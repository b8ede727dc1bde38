// Metadata subscriptions over a fake exchange: who may wait for a mount without a source (an event stream
// on a configured mount or one whose source left lately), the share of subscriptions an address may
// hold, and where a subscription goes (to the live source, or to the lobby).

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "listener/HTTPSSEMetadataSession.h"
#include "listener/MetadataSubscriberLobby.h"
#include "listener/SubscriptionShare.h"
#include "routing/routes/MountRouteTest.h"
#include "routing/routes/SSERoutes.h"

namespace {

using tavl::test::FakeExchange;

class SSERoutesTest : public tavl::test::MountRouteTest {
  protected:
    void SetUp() override {
        MountRouteTest::SetUp();
        // Subscribers of the idle server: made, never run.
        services.subscriberMaker = [this](HandedOverConnection connection, std::shared_ptr<HTTPSourceSession> source) {
            auto subscriber = std::make_shared<HTTPSSEMetadataSession>(std::move(connection.socket),
                                                                       &tavl::test::idleServer(), std::move(source),
                                                                       std::move(connection.request),
                                                                       connection.clientAddress);
            made.push_back(subscriber);
            return subscriber;
        };
    }

    void TearDown() override { services.lobby.clear(); }

    std::shared_ptr<FakeExchange> subscribe(const std::string& mount, const std::string& address = "192.0.2.1") {
        auto exchange = FakeExchange::forPath(mount);
        exchange->request.headers["accept"] = "text/event-stream";
        exchange->address = address;
        exchange->connection.emplace(tavl::test::idleServer().ioContext, nullptr, false);
        handleSSEMetadataRequest(*exchange, services);
        return exchange;
    }

    std::vector<std::shared_ptr<HTTPSSEMetadataSession>> made;
};

TEST_F(SSERoutesTest, LiveMountTakesTheSubscriptionAsItsOwn) {
    addSource("/live");
    const auto exchange = subscribe("/live");
    EXPECT_TRUE(exchange->answers.empty());
    EXPECT_EQ(exchange->handOvers, 1);
    ASSERT_EQ(made.size(), 1u);
    const auto subscribers = services.sourceMap.findSource("/live")->getMetadataSubscribersForTest();
    ASSERT_EQ(subscribers.size(), 1u);
    EXPECT_EQ(subscribers.front(), made.front());
    EXPECT_EQ(services.lobby.waitingCountForTest("/live"), 0u);
}

TEST_F(SSERoutesTest, EventStreamWaitsForAConfiguredMountOrOneWhoseSourceLeftLately) {
    setMount("/configured");
    services.lobby.sourceLeft("/lately", {});
    for (const char* mount : {"/configured", "/lately"}) {
        SCOPED_TRACE(mount);
        const auto exchange = subscribe(mount);
        EXPECT_TRUE(exchange->answers.empty());
        EXPECT_EQ(exchange->handOvers, 1);
        EXPECT_EQ(services.lobby.waitingCountForTest(mount), 1u);
    }
    // Any other mount without a source keeps its connection and is not found.
    const auto unknown = subscribe("/unknown");
    EXPECT_EQ(unknown->answer().status, 404);
    EXPECT_EQ(unknown->handOvers, 0);
    EXPECT_EQ(made.size(), 2u);
}

TEST_F(SSERoutesTest, AddressHoldingItsShareOfSubscriptionsIsTurnedAway) {
    addSource("/live");
    std::vector<std::unique_ptr<SubscriptionShare>> held;
    for (std::size_t i = 0; i < SubscriptionShare::maxPerAddress; ++i) {
        held.push_back(SubscriptionShare::take("192.0.2.9"));
        ASSERT_TRUE(held.back());
    }
    const auto refused = subscribe("/live", "192.0.2.9");
    EXPECT_EQ(refused->answer().status, 429);
    EXPECT_EQ(refused->answer().extraHeaders, std::vector<std::string>{"Retry-After: 45"});
    EXPECT_EQ(refused->handOvers, 0);

    // Another address is not held to that share, and a share given back is free again.
    EXPECT_TRUE(subscribe("/live", "192.0.2.10")->answers.empty());
    held.pop_back();
    EXPECT_TRUE(subscribe("/live", "192.0.2.9")->answers.empty());
    EXPECT_EQ(made.size(), 2u);
}

} // namespace
