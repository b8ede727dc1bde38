// Listener admission and metadata subscriptions over a fake exchange: the answers given before the
// connection is handed over (unknown mounts, limits, ranges, refused authentication, the fallback
// chain's end), and the ICY metadata a player asks for.

#include "routing/routes/ListenerRoutes.h"

#include "MountConfig.h"
#include "ServerConfig.h"
#include "hls/HLSListenerSession.h"
#include "routing/routes/FakeExchange.h"
#include "routing/routes/MountRouteTest.h"
#include "support/ConfigOverride.h"
#include "routing/routes/SSERoutes.h"
#include "support/SourceFixtures.h"

#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace {

using tavl::test::FakeExchange;
using tavl::test::FakeRouteServices;

// A listener of mount's source, counted by the registry of services (an HLS record: it needs no socket).
std::shared_ptr<HLSListenerSession> holdListener(FakeRouteServices& services, const std::string& mount,
                                                 uint64_t id) {
    // The request names the mount's HLS playlist, and the source is looked up in
    // services.sourceMap, so a test has to set the source of the mount before it calls this
    // helper.
    Request request = internalRequest("GET " + mount + "/hls.m3u8 HTTP/1.1", mount + "/hls.m3u8");
    request.listenerId = id;
    auto record = HLSListenerSession::create(&tavl::test::idleServer(), services.sourceMap.findSource(mount),
                                             request, "10.1.1.1");
    // Admission counts what the registry holds, so the record has to be added before the request
    // under test is handled. Tests also keep the returned pointer in a local until the answer is
    // checked, which keeps the record alive for the whole exchange.
    services.registry.addListener(record);
    return record;
}

class ListenerRoutesTest : public tavl::test::MountRouteTest {};

// Declined means the route neither answered nor touched the request: with no mount configured, the
// path has to reach the next route unchanged.
TEST_F(ListenerRoutesTest, PathWithoutAConfiguredMountIsLeftToTheOtherRoutes) {
    auto exchange = FakeExchange::forPath("/logo.png");
    EXPECT_EQ(handleListenerRequest(*exchange, services), RouteResult::Declined);
    EXPECT_TRUE(exchange->answers.empty());
    EXPECT_EQ(exchange->request.path, "/logo.png");
}

// Neither mount has a source. The walk steps from "/live" to "/backup", finds no further fallback
// there and declines, having rewritten the path and counted one hop in fallbackDepth.
TEST_F(ListenerRoutesTest, ChainThatEndsWithoutASourceLeavesTheLastHopsPath) {
    setMount("/live", "/backup");
    setMount("/backup");
    auto exchange = FakeExchange::forPath("/live");
    EXPECT_EQ(handleListenerRequest(*exchange, services), RouteResult::Declined);
    EXPECT_TRUE(exchange->answers.empty());
    // The next route (a file of the web root) looks for the hop the chain ended at.
    EXPECT_EQ(exchange->request.path, "/backup");
    EXPECT_EQ(exchange->request.fallbackDepth, 1);
}

// Going from "/a" to "/b" leads back to "/a", so the walk would never end by itself. Unlike a
// chain that runs out, a loop is answered by this route, with Taken and a 503, and is not passed
// on.
TEST_F(ListenerRoutesTest, LoopingChainIsAnsweredUnavailable) {
    setMount("/a", "/b");
    setMount("/b", "/a");
    auto exchange = FakeExchange::forPath("/a");
    EXPECT_EQ(handleListenerRequest(*exchange, services), RouteResult::Taken);
    EXPECT_EQ(exchange->answer().status, 503);
}

// A limit counts as reached once the listeners already held equal it: two held against a limit of
// 2 are refused with 403, while two held against limits of 3 leave room for one more and get past
// this check.
TEST_F(ListenerRoutesTest, FullMountOrServerRefusesWithTheMaxListenersPage) {
    struct Row {
        const char* label;
        int32_t mountLimit;
        int32_t serverLimit;
        std::size_t listeners;
        int status;
    };
    const Row rows[] = {
        {"mount limit reached", 2, 0, 2, 403},
        {"server-wide limit reached", 0, 1, 1, 403},
        // Below both limits the request gets as far as the range check, before any hand-over.
        {"below the limits", 3, 3, 2, 416},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        // setMount puts a fresh MountConfig in the configuration and returns a reference to that
        // same shared object, so a limit set afterwards still reaches the route and no setting of
        // the previous row is left over.
        setMount("/live").maxListeners = row.mountLimit;
        config.apply([&](ServerConfig& c) { c.maxClients = row.serverLimit; });
        // Each row has services of its own. With the shared fixture member, listeners registered
        // for an earlier row could still be counted and reach a limit too soon.
        FakeRouteServices local;
        local.sourceMap.setSource("/live", tavl::test::makeIdleSource("/live"));
        std::vector<std::shared_ptr<HLSListenerSession>> held;
        for (std::size_t i = 0; i < row.listeners; ++i) {
            held.push_back(holdListener(local, "/live", 9000 + i));
        }
        auto exchange = FakeExchange::forPath("/live");
        // A range given in the query string is taken like the header. This one is not a usable
        // range, so an admitted request ends in a 416 that the fake exchange can record, without a
        // real connection to hand over.
        exchange->request.queryString = "range=1";
        EXPECT_EQ(handleListenerRequest(*exchange, local), RouteResult::Taken);
        EXPECT_EQ(exchange->answer().status, row.status);
        if (row.status == 403) {
            EXPECT_EQ(exchange->answer().reason, "Max listeners reached");
        }
    }
}

// The limit that applies is that of the mount whose source was found. "/live" has no source, so
// the walk moves to "/backup", where one held listener already fills the limit of 1. The 403 and
// the rewritten path together show which mount answered.
TEST_F(ListenerRoutesTest, SourceAtTheSecondHopAnswersForThatMount) {
    setMount("/live", "/backup");
    setMount("/backup").maxListeners = 1;
    addSource("/backup");
    const auto held = holdListener(services, "/backup", 77);
    auto exchange = FakeExchange::forPath("/live");
    EXPECT_EQ(handleListenerRequest(*exchange, services), RouteResult::Taken);
    EXPECT_EQ(exchange->answer().status, 403);
    EXPECT_EQ(exchange->request.path, "/backup");
}

TEST_F(ListenerRoutesTest, UncheckableAuthenticationRefusesAfterStrippingThePlayersOwnGrants) {
    setMount("/live").unhonouredAuthType = "htpasswd";
    addSource("/live");
    auto exchange = FakeExchange::forPath("/live");
    // A player could send these two headers itself to give itself a time limit or a preroll. They
    // have to be gone from the request even when it ends in a refusal, while an ordinary header
    // such as user-agent stays.
    exchange->request.headers["icecast-auth-timelimit"] = "99999";
    exchange->request.headers["preroll"] = "/ad.mp3";
    exchange->request.headers["user-agent"] = "VLC/3.0";
    // The referer is sent in the query string alone, and the last check expects it among the
    // headers, so query values are merged into the headers as well.
    exchange->request.queryString = "referer=http://example.org/";
    // The Authenticator refuses such a mount (AuthenticatorTest); the route must ask it, not admit.
    exchange->credentialsAccepted = false;
    EXPECT_EQ(handleListenerRequest(*exchange, services), RouteResult::Taken);
    EXPECT_EQ(exchange->answer().status, 401);
    EXPECT_EQ(exchange->credentialChecks, 1);
    // The listener already has a nonzero id by the time it is refused.
    EXPECT_NE(exchange->request.listenerId, 0u);
    EXPECT_EQ(exchange->request.headers.count("icecast-auth-timelimit"), 0u);
    EXPECT_EQ(exchange->request.headers.count("preroll"), 0u);
    EXPECT_EQ(exchange->request.headers.at("user-agent"), "VLC/3.0");
    EXPECT_EQ(exchange->request.headers.at("referer"), "http://example.org/");
}

TEST_F(ListenerRoutesTest, RelayMountWithoutASourceStartsItsRelayForTheListener) {
    MountConfig& relay = setMount("/relayed", "/backup");
    relay.relayEnabled = true;
    relay.relayUrl = "http://127.0.0.1:9/up";
    setMount("/backup");
    // The fallback has a live source, so a route that tried it before the relay would leave
    // relaysAsked empty. The test therefore pins the order: the mount's own relay first, its
    // fallback later.
    addSource("/backup");
    services.relayStarts = true;
    auto exchange = FakeExchange::forPath("/relayed");
    EXPECT_EQ(handleListenerRequest(*exchange, services), RouteResult::Taken);
    EXPECT_EQ(services.relaysAsked, std::vector<std::string>{"/relayed"});
    // The listener waits for the relay's first audio.
    EXPECT_TRUE(exchange->answers.empty());
}

// services is not told to provide a file source, so the attempt for "/loop" is recorded and fails,
// and the walk goes on. "/backup" is full on purpose: its 403 proves that the hop was taken and
// ends the request before any hand-over.
TEST_F(ListenerRoutesTest, FileThatWillNotPlayFallsBackToTheNextHop) {
    setMount("/loop", "/backup").type = MountType::File;
    setMount("/backup").maxListeners = 1;
    addSource("/backup");
    const auto held = holdListener(services, "/backup", 78);
    auto exchange = FakeExchange::forPath("/loop");
    EXPECT_EQ(handleListenerRequest(*exchange, services), RouteResult::Taken);
    EXPECT_EQ(services.fileSourcesAsked, std::vector<std::string>{"/loop"});
    EXPECT_EQ(exchange->answer().status, 403);
    EXPECT_EQ(exchange->request.path, "/backup");
}

TEST_F(ListenerRoutesTest, PlayersAskForMetadataWithANumberUnlessOptedOut) {
    struct Row {
        const char* label;
        // An absent header and an empty one are separate cases: nullopt leaves the header out,
        // while an empty string is sent as it is. Both must come to 0.
        std::optional<std::string> icyMetadata;
        std::string query;
        std::string userAgent;
        long expected;
    };
    // The presence of no-icy-metadata opts out whatever its value, so "=0" and an empty value both
    // give 0. The search app is recognised by "GSA" after a blank, which is why "MyGSA/1.0" keeps
    // the metadata it asked for.
    const std::vector<Row> rows = {
        {"asked", "1", "", "VLC/3.0", 1},
        {"other number", "+2", "", "", 2},
        {"zero", "0", "", "", 0},
        {"not asked", std::nullopt, "", "", 0},
        {"not a number", "yes", "", "", 0},
        {"empty", "", "", "", 0},
        {"opted out by query", "1", "no-icy-metadata=0", "", 0},
        {"opted out by query without value", "1", "a=b&no-icy-metadata=", "", 0},
        {"search app", "1", "", "Mozilla/5.0 GSA/12.0", 0},
        {"search app name without blank", "1", "", "MyGSA/1.0", 1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        Request request;
        if (row.icyMetadata) {
            request.headers["icy-metadata"] = *row.icyMetadata;
        }
        if (!row.userAgent.empty()) {
            request.headers["user-agent"] = row.userAgent;
        }
        // The opt-out is read from the parsed parameters, so the query has to be parsed before the
        // call.
        parseQueryString(row.query, request.queryParams);
        EXPECT_EQ(row.expected, getIcyMetadataRequest(request));
    }
}

TEST_F(ListenerRoutesTest, SubscriptionWithoutASourceWaitsOnlyAsAnEventStream) {
    // A one-off JSON answer has nothing to tell without a source, configured mount or not.
    setMount("/live");
    for (const char* mount : {"/live", "/never"}) {
        SCOPED_TRACE(mount);
        auto exchange = FakeExchange::forPath(mount);
        exchange->request.headers["accept"] = "application/json";
        handleSSEMetadataRequest(*exchange, services);
        EXPECT_EQ(exchange->answer().status, 404);
    }
    // Asking for an event stream does not help when the mount is not configured: the answer is the
    // same 404 as for JSON.
    auto stranger = FakeExchange::forPath("/never");
    stranger->request.headers["accept"] = "text/event-stream";
    handleSSEMetadataRequest(*stranger, services);
    EXPECT_EQ(stranger->answer().status, 404);
}

} // namespace
