// HLS playlist requests over a fake exchange: the mount of the path and its fallback chain, the master
// playlist, listener ids that are malformed, new or from an address that holds its share of records,
// and the listener_add check of a new id.

#include "routing/routes/HLSRoutes.h"

#include "MountConfig.h"
#include "ServerConfig.h"
#include "hls/HLSListenerSession.h"
#include "routing/routes/FakeExchange.h"
#include "routing/routes/MountRouteTest.h"
#include "support/ConfigOverride.h"
#include "support/SourceFixtures.h"

#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

using tavl::test::FakeExchange;
using tavl::test::FakeRouteServices;

// Empty so that the suite has a name of its own; the services and the helpers that set mounts and
// sources come from the base fixture.
class HLSRoutesTest : public tavl::test::MountRouteTest {};

TEST_F(HLSRoutesTest, MountsWithoutASourceAlongTheChainAreNotFound) {
    setMount("/live", "/backup");
    setMount("/backup");
    // Three different ways to a 404: a mount that is not configured, a chain that ends without a
    // source, and a file name that is not a playlist of the mount.
    for (const char* path : {"/unknown/hls.m3u8", "/live/hls.m3u8", "/live/index.m3u8"}) {
        SCOPED_TRACE(path);
        auto exchange = FakeExchange::forPath(path);
        handleHLSPlaylist(*exchange, services);
        // The answer can be read at once because the fake runs continuations immediately. A
        // handler that replied twice, or not at all, would make answer() throw.
        EXPECT_EQ(exchange->answer().status, 404);
    }
}

TEST_F(HLSRoutesTest, LoopingChainIsAnsweredUnavailable) {
    setMount("/a", "/b");
    setMount("/b", "/a");
    auto exchange = FakeExchange::forPath("/a/hls.m3u8");
    handleHLSPlaylist(*exchange, services);
    // Running into the hop limit is kept apart from a chain that simply ends, which gives 404.
    EXPECT_EQ(exchange->answer().status, 503);
}

TEST_F(HLSRoutesTest, MasterPlaylistOfTheFallbackCarriesANewListenerId) {
    setMount("/live", "/backup");
    setMount("/backup");
    addSegmentingSource("/backup");
    auto exchange = FakeExchange::forPath("/live/hls.m3u8");
    handleHLSPlaylist(*exchange, services);
    const auto& answer = exchange->answer();
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.contentTypeLine, CONTENT_TYPE_MPEGURL);
    // The handler writes the new id into the request. Zero stands for no id, so the search for it
    // in the playlist is worth doing only once this holds.
    ASSERT_NE(exchange->request.listenerId, 0u);
    EXPECT_NE(answer.body.find("lsid=" + std::to_string(exchange->request.listenerId)), std::string::npos);
    // The path now names the mount that answered, not the one asked for.
    EXPECT_EQ(exchange->request.path, "/backup/hls.m3u8");
}

// A mount that did not segment, or had no segment yet, answered a master playlist whose media playlist
// was a 404 or listed nothing.
TEST_F(HLSRoutesTest, PlaylistsOfAMountWithNothingToPlayAreNotFound) {
    // One source does not segment at all, the other does but has no segments yet; the reason text
    // tells the two apart.
    setMount("/plain");
    addSource("/plain");
    setMount("/starting");
    addSegmentingSource("/starting", 0);
    struct Row {
        const char* label;
        const char* path;
        const char* query;
        int status;
        const char* reason;
    };
    const Row rows[] = {
        {"master, no HLS", "/plain/hls.m3u8", "", 404, "HLS is not enabled on this stream"},
        {"media, no HLS", "/plain/hls.m3u8", "lsid=11", 404, "HLS is not enabled on this stream"},
        {"master, no segment yet", "/starting/hls.m3u8", "", 404, "Not Found"},
        {"media, no segment yet", "/starting/hls.m3u8", "lsid=12", 404, "Not Found"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        auto exchange = FakeExchange::forPath(row.path);
        // An empty query asks for the master playlist, one with an lsid for the media playlist.
        exchange->request.queryString = row.query;
        handleHLSPlaylist(*exchange, services);
        EXPECT_EQ(exchange->answer().status, row.status);
        EXPECT_EQ(exchange->answer().reason, row.reason);
        // Ids 11 and 12 are new and would normally be put to a credential check, so a count of
        // zero shows that the missing playlist is noticed first.
        EXPECT_EQ(exchange->credentialChecks, 0);
    }
}

TEST_F(HLSRoutesTest, ListenerIdsAreCheckedBeforeAnyWebhook) {
    setMount("/live");
    addSegmentingSource("/live");
    struct Row {
        const char* label;
        const char* lsid;
        bool accepted;
        int status;
    };
    // The second value is 2 to the power of 64, one more than a uint64_t can hold. It must be
    // refused, not wrapped round to 0 or cut to the largest id.
    const Row rows[] = {
        {"not a number", "12ab", true, 400},
        {"too large", "18446744073709551616", true, 400},
        // The fake makes no record, as when the address filled its share meanwhile.
        {"new id, admitted", "4242", true, 429},
        {"new id, refused", "4243", false, 401},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        auto exchange = FakeExchange::forPath("/live/hls.m3u8");
        exchange->request.queryString = std::string("lsid=") + row.lsid;
        exchange->credentialsAccepted = row.accepted;
        handleHLSPlaylist(*exchange, services);
        EXPECT_EQ(exchange->answer().status, row.status);
        // A malformed id is refused without a check, while a new one costs exactly one, whether it
        // ends as 429 or 401.
        EXPECT_EQ(exchange->credentialChecks, row.status == 400 ? 0 : 1);
    }
}

TEST_F(HLSRoutesTest, AddressHoldingItsShareOfRecordsGetsTooManyRequests) {
    setMount("/live");
    addSegmentingSource("/live");
    const std::string address = "10.7.7.7";
    std::vector<std::shared_ptr<HLSListenerSession>> records;
    // Fills the address exactly to its limit. The vector keeps the records alive until the test
    // ends, so they still exist when the request comes in.
    for (std::size_t i = 0; i < HLSListenerSession::maxRecordsPerAddress; ++i) {
        Request request = internalRequest("GET /live/hls.m3u8 HTTP/1.1", "/live/hls.m3u8");
        // Ids from 5000 upwards are distinct and cannot meet the 777 asked for below, which
        // therefore counts as a new listener.
        request.listenerId = 5000 + i;
        records.push_back(HLSListenerSession::create(
            &tavl::test::idleServer(), services.sourceMap.findSource("/live"), request, address));
        // The limit itself must still be reachable: a null here would mean that records are
        // refused too early, and the request below would prove nothing.
        ASSERT_NE(records.back(), nullptr);
    }
    auto exchange = FakeExchange::forPath("/live/hls.m3u8");
    exchange->address = address;
    exchange->request.queryString = "lsid=777";
    handleHLSPlaylist(*exchange, services);
    const auto& answer = exchange->answer();
    EXPECT_EQ(answer.status, 429);
    EXPECT_EQ(answer.extraHeaders, std::vector<std::string>{"Retry-After: 45"});
    // The full address is noticed before the credential check. In the test above the same 429
    // comes after one check, because there the record fails only when it is being made.
    EXPECT_EQ(exchange->credentialChecks, 0);
}

} // namespace
