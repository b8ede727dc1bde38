// Metadata updates and source admission over a fake exchange: the answers that need no connection (bad
// or unknown mounts, refused senders, a mount gone from the configuration) and the stream offset of an
// update that came over TLS.

#include <openssl/ssl.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "MountConfig.h"
#include "ServerConfig.h"
#include "routing/routes/FakeExchange.h"
#include "support/ConfigOverride.h"
#include "routing/routes/MetadataRoutes.h"
#include "routing/routes/SourceRoutes.h"
#include "support/SourceFixtures.h"

namespace {

using tavl::test::FakeExchange;
using tavl::test::FakeRouteServices;

// Each test starts with "/live" configured but without a source, and adds the source itself where
// it needs one. That keeps the two reasons for a 404 apart: an unknown mount and a mount that is
// not live.
class MetadataRoutesTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto mount = std::make_shared<MountConfig>();
        mount->name = "/live";
        config.apply([&](ServerConfig& c) {
            // With a discovery URL set, an update for a mount without a source could be looked up
            // at an origin. Clearing it makes such an update end here, with the 404 that the table
            // below expects.
            c.streamOriginDiscoveryUrl.clear();
            c.mounts["/live"] = mount;
        });
    }

    // Runs the handler at once with credentials left at the fake's default. A test that needs them
    // refused has to build its own exchange and set credentialsAccepted before the call.
    std::shared_ptr<FakeExchange> legacy(const std::string& query) {
        auto exchange = FakeExchange::forPath("/admin/metadata");
        exchange->request.queryString = query;
        handleLegacySourceMetadataUpdate(*exchange, services);
        return exchange;
    }

    // Builds the request without handling it, so a test can still change the exchange. keepAlive
    // starts as true so that a handler clearing it can be noticed.
    std::shared_ptr<FakeExchange> modern(const std::string& mount) {
        auto exchange = FakeExchange::forPath(mount + "/metadata", "POST");
        exchange->request.mount = mount;
        exchange->request.keepAlive = true;
        return exchange;
    }

    tavl::test::ConfigOverride config;
    FakeRouteServices services;
};

TEST_F(MetadataRoutesTest, LegacyUpdatesAnswerBadMountsAndMountsWithoutSource) {
    services.sourceMap.setSource("/live", tavl::test::makeIdleSource("/live"));
    struct Row {
        const char* label;
        std::string query;
        int status;
    };
    // The last two rows ask for the same mount without a source. The x-tavl-proxied marker turns
    // the 404 into a 500, since an update already passed on once must not go looking for an origin
    // again.
    const Row rows[] = {
        {"no mount", "mode=updinfo&song=x", 400},
        {"mount without a slash", "mount=live&mode=updinfo", 400},
        {"no source and no origin discovery", "mount=/other&mode=updinfo&song=x", 404},
        {"no source and proxied here already", "mount=/other&mode=updinfo&x-tavl-proxied=1", 500},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        const auto exchange = legacy(row.query);
        EXPECT_EQ(row.status, exchange->answer().status);
        // These answers depend on the query and the sources alone, so they come before any
        // credentials are checked.
        EXPECT_EQ(0, exchange->credentialChecks);
    }
}

TEST_F(MetadataRoutesTest, LegacyUpdatesOfALiveMountNeedTheSendersCredentials) {
    services.sourceMap.setSource("/live", tavl::test::makeIdleSource("/live"));
    auto refused = FakeExchange::forPath("/admin/metadata");
    refused->request.queryString = "mount=/live&mode=updinfo&song=A";
    refused->credentialsAccepted = false;
    handleLegacySourceMetadataUpdate(*refused, services);
    EXPECT_EQ(401, refused->answer().status);
    // The credentials are checked against the mount named in the query, not against the request's
    // own path, "/admin/metadata".
    EXPECT_EQ("/live", refused->authenticatedMount);

    // "updinfo_auth" only asks whether the credentials would do: the title stays.
    const auto asked = legacy("mount=/live&mode=updinfo_auth&song=A");
    EXPECT_EQ(200, asked->answer().status);
    EXPECT_NE(std::string::npos, asked->answer().body.find("Metadata update successful"));
    EXPECT_EQ(std::vector<std::string>{"updinfo_auth"}, asked->authenticatedModes);
}

// An unknown mount is refused without a credential check. For a live mount the check runs before
// the body, in the mode that merely asks whether the credentials would do, because the new title
// is not known yet.
TEST_F(MetadataRoutesTest, PostUpdatesAreRefusedBeforeTheirBodyIsRead) {
    const auto unknown = modern("/other");
    handleModernSourceMetadataUpdate(*unknown, services);
    EXPECT_EQ(404, unknown->answer().status);
    EXPECT_FALSE(unknown->request.keepAlive);
    EXPECT_EQ(0, unknown->credentialChecks);

    services.sourceMap.setSource("/live", tavl::test::makeIdleSource("/live"));
    const auto refused = modern("/live");
    refused->credentialsAccepted = false;
    handleModernSourceMetadataUpdate(*refused, services);
    EXPECT_EQ(401, refused->answer().status);
    EXPECT_EQ(std::vector<std::string>{"updinfo_auth"}, refused->authenticatedModes);
    // An answer before the body was read closes the connection.
    EXPECT_FALSE(refused->request.keepAlive);
}

TEST_F(MetadataRoutesTest, APostBodyForAMountGoneFromTheConfigurationIsNotFound) {
    services.sourceMap.setSource("/live", tavl::test::makeIdleSource("/live"));
    // The source stays in the map while its mount leaves the configuration, as can happen while a
    // body is still being read. Finding the source is therefore not enough: the body handler has
    // to look up the mount again, and answers 404 before it checks credentials.
    config.apply([](ServerConfig& c) { c.mounts.erase("/live"); });
    const auto exchange = modern("/live");
    auto fields = std::make_shared<std::map<std::string, std::string>>();
    (*fields)["song"] = "A";
    // Called directly with fields already parsed, which stands for the moment after the body has
    // arrived.
    handleModernSourceMetadataUpdatePOSTBodyReady(*exchange, services, fields);
    EXPECT_EQ(404, exchange->answer().status);
    EXPECT_EQ(0, exchange->credentialChecks);

    // After an answer went out, a failure closes instead of answering twice.
    exchange->answerFailure([&] { exchange->reply(Reply::notFound()); });
    EXPECT_TRUE(exchange->closed);
    EXPECT_EQ(1u, exchange->answers.size());
}

TEST(TLSMetadataOffsetTest, OneRoundTripOfAudioPerTLSVersion) {
    struct Row {
        const char* label;
        std::optional<TLSPath> path;
        double bitrate;
        int expected;
    };
    const Row rows[] = {
        {"plain connection", std::nullopt, 128, 0},
        // 128 kbit/s as the source counts it, 100 ms: 128 * 1024 * 0.1 bytes.
        {"TLS 1.3", TLSPath{TLS1_3_VERSION, 100000}, 128, 13107},
        {"TLS 1.2 counts two trips", TLSPath{TLS1_2_VERSION, 100000}, 128, 26214},
        {"older versions", TLSPath{TLS1_1_VERSION, 100000}, 128, 0},
        {"no bitrate yet", TLSPath{TLS1_3_VERSION, 100000}, 0, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        EXPECT_EQ(row.expected, tlsMetadataOffset(row.path, row.bitrate));
    }
}

TEST(SourceRoutesTest, RefusedEncodersAreAnsweredAndKeepTheirConnection) {
    FakeRouteServices services;
    auto exchange = FakeExchange::forPath("/live", "SOURCE");
    exchange->credentialsAccepted = false;
    handleSourceConnection(*exchange, services);
    EXPECT_EQ("/live", exchange->authenticatedMount);
    EXPECT_EQ(401, exchange->answer().status);

    // A connection that ended while the credentials were checked is left alone.
    auto gone = FakeExchange::forPath("/live", "SOURCE");
    // Calling admitSource directly reproduces the gap between the credential check and admission.
    // The exchange is marked closed first, and the empty list of answers shows that admission
    // notices this before it replies.
    gone->closed = true;
    admitSource(*gone, services, "/live");
    EXPECT_TRUE(gone->answers.empty());

    auto inUse = FakeExchange::forPath("/live", "SOURCE");
    sendMountpointInUse(*inUse);
    EXPECT_EQ(403, inUse->answer().status);
    EXPECT_EQ("Mountpoint in use", inUse->answer().reason);
    // The refusal also carries an ice-caps header, so an encoder learns from the 403 itself that
    // "kick" is on offer.
    EXPECT_EQ(std::vector<std::string>{"ice-caps: kick"}, inUse->answer().extraHeaders);
}

} // namespace
