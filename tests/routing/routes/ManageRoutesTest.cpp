// The manage API over a fake exchange: what is refused before any byte of the body is read (no length,
// no live configured mount, a sender that may not manage it), then each action of the form as a table,
// and the ad break that a mid-roll starts once.

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "routing/BodyBudget.h"
#include "routing/routes/ManageRoutes.h"
#include "routing/routes/MountRouteTest.h"

namespace {

using tavl::test::FakeExchange;

constexpr const char* midroll = R"(action=midroll&json={"ads":[{"url":"http://a/1","duration_msec":15000}]})";

class ManageRoutesTest : public tavl::test::MountRouteTest {
  protected:
    void SetUp() override {
        MountRouteTest::SetUp();
        setMount("/live");
        addSource("/live");
    }

    std::shared_ptr<FakeExchange> manage(const std::string& mount, const char* length = "0") {
        auto exchange = FakeExchange::forPath("/admin/manage", "POST");
        exchange->request.mount = mount;
        exchange->request.keepAlive = true;
        if (length != nullptr) {
            exchange->request.headers["content-length"] = length;
        }
        return exchange;
    }

    // The whole exchange: the request with form as its body, admitted.
    std::shared_ptr<FakeExchange> post(const std::string& form) {
        auto exchange = manage("/live", std::to_string(form.size()).c_str());
        handleManageAPIRequest(*exchange, services);
        EXPECT_EQ(exchange->bodyRequested, form.size());
        if (exchange->bodyReader) {
            auto body = ReservedBody::reserve(budget, form.size());
            body->bytes = form;
            std::exchange(exchange->bodyReader, nullptr)(body);
        }
        return exchange;
    }

    BodyBudget budget{1 << 20};
};

TEST_F(ManageRoutesTest, RefusalsComeBeforeTheBodyIsRead) {
    setMount("/quiet");
    addSource("/unconfigured");
    struct Row {
        const char* label;
        std::string mount;
        const char* length;
        bool accepted;
        int status;
    };
    const Row rows[] = {
        {"no length", "/live", nullptr, true, 400},
        {"length not a number", "/live", "ten", true, 400},
        {"configured mount without a source", "/quiet", "10", true, 404},
        {"source of a mount not configured", "/unconfigured", "10", true, 404},
        {"sender may not manage the mount", "/live", "10", false, 401},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        auto exchange = manage(row.mount, row.length);
        exchange->credentialsAccepted = row.accepted;
        handleManageAPIRequest(*exchange, services);
        EXPECT_EQ(exchange->answer().status, row.status);
        EXPECT_EQ(exchange->bodyRequested, 0u);
        EXPECT_FALSE(exchange->bodyReader);
    }
    // An answer before the body has been read closes the connection.
    auto unread = manage("/quiet", "10");
    handleManageAPIRequest(*unread, services);
    EXPECT_FALSE(unread->request.keepAlive);
}

TEST_F(ManageRoutesTest, EachActionOfTheFormIsAnsweredOnce) {
    setMount("/other");
    addSource("/other");
    setMount("/empty");
    struct Row {
        const char* label;
        std::string form;
        int status;
    };
    const std::vector<Row> rows = {
        {"no action", "dest=/other", 400},
        {"unknown action", "action=shuffle", 400},
        {"move without a destination", "action=movelisteners", 400},
        {"move to a mount not configured", "action=movelisteners&dest=/nowhere", 404},
        {"move to a mount without a source", "action=movelisteners&dest=/empty", 404},
        {"move to a live mount", "action=movelisteners&dest=/other", 200},
        {"mid-roll without a document", "action=midroll", 400},
        {"mid-roll of no advert", R"(action=midroll&json={"ads":[]})", 400},
        {"mid-roll beyond ten minutes", R"(action=midroll&json={"ads":[{"url":"http://a/1","duration_msec":600001}]})",
         400},
        {"kick", "action=kick", 200},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        const auto exchange = post(row.form);
        EXPECT_EQ(exchange->answer().status, row.status);
        // Once the body is read the connection goes on as the request asked, but for a malformed
        // request, after which nothing on the connection can be trusted.
        EXPECT_EQ(exchange->request.keepAlive, row.status != 400);
    }
    EXPECT_TRUE(services.adBreaksStarted.empty());
}

TEST_F(ManageRoutesTest, MoveNeedsTheRightToManageTheDestinationToo) {
    setMount("/other");
    addSource("/other");
    auto exchange = manage("/live", "32");
    handleManageAPIRequest(*exchange, services);
    exchange->credentialsAccepted = false;
    auto body = ReservedBody::reserve(budget, 32);
    body->bytes = "action=movelisteners&dest=/other";
    std::exchange(exchange->bodyReader, nullptr)(body);
    EXPECT_EQ(exchange->authenticatedMount, "/other");
    EXPECT_EQ(exchange->answer().status, 401);
}

TEST_F(ManageRoutesTest, MidrollStartsOneAdBreakAtATime) {
    const auto first = post(midroll);
    EXPECT_EQ(first->answer().status, 200);
    EXPECT_EQ(services.adBreaksStarted, std::vector<std::string>{"/live"});
    EXPECT_TRUE(services.sourceMap.findSource("/live")->isAdBreakActive());

    const auto second = post(midroll);
    EXPECT_EQ(second->answer().status, 500);
    EXPECT_EQ(second->answer().body, "An ad break is already playing");
    EXPECT_EQ(services.adBreaksStarted.size(), 1u);
}

} // namespace
