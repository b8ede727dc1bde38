// The health routes over a fake exchange: the verdict of "/health" from the bandwidth limit and the
// relay-upstream readings, which password guards each page, and the page of one live mount.

#include <memory>
#include <mutex>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "MountConfig.h"
#include "ServerConfig.h"
#include "StreamingException.h"
#include "routing/routes/FakeExchange.h"
#include "routing/routes/HealthRoutes.h"
#include "support/ConfigOverride.h"
#include "support/SourceFixtures.h"

namespace {

using tavl::test::FakeExchange;
using tavl::test::FakeRouteServices;

class HealthRoutesTest : public ::testing::Test {
protected:
    // Puts the mount into the live configuration, replacing one of the same name. An empty
    // password leaves the mount's page open.
    void setMount(const std::string& name, const std::string& healthPassword) {
        auto mount = std::make_shared<MountConfig>();
        mount->name = name;
        mount->healthPassword = healthPassword;
        config.apply([&](ServerConfig& c) { c.mounts[name] = mount; });
    }

    // The fake services read the process's configuration, so whatever is applied here is what the
    // handlers see. Declared before the services, it is also destroyed after them.
    tavl::test::ConfigOverride config;
    FakeRouteServices services;
};

TEST_F(HealthRoutesTest, ServerVerdictFollowsBandwidthLimitAndUpstream) {
    // Without a server password no credentials are asked for, which the count of zero in each row
    // relies on.
    config.apply([](ServerConfig& c) { c.healthPassword.clear(); });
    struct Row {
        const char* label;
        // Zero switches the limit off, so a reading of 5000 still passes.
        int64_t limit;
        float bandwidth;
        bool upstreamOK;
        int status;
        const char* reason;
    };
    // The limit is a whole number but the reading is not: 100.0 passes and 100.5 is over. Cutting
    // the reading down to 100 before comparing would let the third row through.
    const Row rows[] = {
        {"no limit, bandwidth ignored", 0, 5000.0F, true, 200, "OK"},
        {"exactly the limit is not over", 100, 100.0F, true, 200, "OK"},
        {"over the limit", 100, 100.5F, true, 403, "Over Capacity"},
        {"over capacity wins over a failed upstream", 100, 150.0F, false, 403, "Over Capacity"},
        {"failed upstream", 0, 0.0F, false, 403, "Replication Failure"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        // Set for each row, since the configuration carries over from one row to the next.
        config.apply([&](ServerConfig& c) { c.bandwidthLimitMbps = row.limit; });
        services.readings = {row.bandwidth, row.upstreamOK};
        auto exchange = FakeExchange::forPath("/health");
        handleServerHealthRequest(*exchange, services);
        const auto& answer = exchange->answer();
        EXPECT_EQ(answer.status, row.status);
        EXPECT_EQ(answer.reason, row.reason);
        EXPECT_EQ(answer.contentTypeLine, CONTENT_TYPE_JSON);
        // The JSON page goes out with a 403 as well, so a monitor can still read the figures. The
        // count is zero because no source was registered.
        EXPECT_EQ(nlohmann::json::parse(answer.body).at("total_source_count"), 0u);
        EXPECT_EQ(exchange->credentialChecks, 0);
    }
}

TEST_F(HealthRoutesTest, HealthPasswordGuardsTheServerPage) {
    config.apply([](ServerConfig& c) {
        c.healthPassword = "pulse";
        c.bandwidthLimitMbps = 0;
    });

    auto refused = FakeExchange::forPath("/health");
    // Must be set before the handler runs, because the fake decides during the call.
    refused->credentialsAccepted = false;
    handleServerHealthRequest(*refused, services);
    // The fake does not compare passwords; it records the one it was asked to check, which shows
    // where the handler took it from.
    EXPECT_EQ(refused->checkedPassword, "pulse");
    EXPECT_EQ(refused->answer().status, 401);

    auto admitted = FakeExchange::forPath("/health");
    handleServerHealthRequest(*admitted, services);
    EXPECT_EQ(admitted->checkedPassword, "pulse");
    EXPECT_EQ(admitted->answer().status, 200);
}

TEST_F(HealthRoutesTest, MountPageNeedsALiveSourceAndChecksTheMountsOwnPassword) {
    // Differs from the mount's password, so the recorded value tells which of the two was used.
    config.apply([](ServerConfig& c) { c.healthPassword = "server-wide"; });
    setMount("/live", "beat");
    setMount("/open", "");
    auto live = tavl::test::makeIdleSource("/live");
    live->bitrate = 128;
    services.sourceMap.setSource("/live", live);
    services.sourceMap.setSource("/open", tavl::test::makeIdleSource("/open"));

    // No live source: 404 before any credentials are asked for.
    auto idle = FakeExchange::forPath("/idle");
    handleMountHealthRequest(*idle, services);
    // This mount is not configured either. A 404 instead of the exception expected at the end
    // shows that the source is looked up before the mount's configuration.
    EXPECT_EQ(idle->answer().status, 404);
    EXPECT_EQ(idle->credentialChecks, 0);

    auto refused = FakeExchange::forPath("/live");
    refused->credentialsAccepted = false;
    handleMountHealthRequest(*refused, services);
    EXPECT_EQ(refused->checkedPassword, "beat");
    EXPECT_EQ(refused->answer().status, 401);

    auto admitted = FakeExchange::forPath("/live");
    handleMountHealthRequest(*admitted, services);
    const auto& answer = admitted->answer();
    // Stops here on any other status, because the checks below read fields of the full page.
    ASSERT_EQ(answer.status, 200);
    const auto body = nlohmann::json::parse(answer.body);
    EXPECT_EQ(body.at("listener_count"), 0u);
    EXPECT_EQ(body.at("format").at("bitrate"), 128);
    EXPECT_TRUE(body.contains("metadata"));
    EXPECT_TRUE(body.contains("status"));

    // A mount without a health password of its own is open, whatever the server's page asks.
    auto open = FakeExchange::forPath("/open");
    handleMountHealthRequest(*open, services);
    // An empty password skips the question altogether; it is not passed on as a password to be
    // matched.
    EXPECT_EQ(open->credentialChecks, 0);
    EXPECT_EQ(open->answer().status, 200);

    // A live source whose mount left the configuration: the dispatcher answers 404 for the exception.
    services.sourceMap.setSource("/gone", tavl::test::makeIdleSource("/gone"));
    auto gone = FakeExchange::forPath("/gone");
    // With a source but no configuration the handler gets past the first lookup and throws. No
    // dispatcher stands between here, so the exception reaches the test itself.
    EXPECT_THROW(handleMountHealthRequest(*gone, services), MountNotConfiguredException);
}

} // namespace
