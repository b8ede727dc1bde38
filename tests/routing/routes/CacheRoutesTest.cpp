// The origin-cache answers over a fake exchange and fake route services: which requests reach the cache
// (only objects of the mount's own relay upstream, only the player's negotiation headers), how each outcome
// of the cache is answered (a hit or a finished download as a file of the cache directory, a missing
// object, a timeout, any other failure), the playlist rewrite, and the playlist of a mount that no relay
// feeds.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "MountConfig.h"
#include "ServerConfig.h"
#include "relay/CachingProxy.h"
#include "routing/routes/CacheRoutes.h"
#include "routing/routes/MountRouteTest.h"
#include "support/TestSupport.h"

namespace {

using tavl::test::FakeExchange;

class CacheRoutesTest : public tavl::test::MountRouteTest {
  protected:
    void SetUp() override {
        MountRouteTest::SetUp();
        cacheDirectory = tree.root() / "cache";
        std::filesystem::create_directories(cacheDirectory);
        tavl::test::writeFile(cacheDirectory / "KEY.m3u8", "segment");
        config.apply([&](ServerConfig& c) {
            c.proxyCachePath = cacheDirectory.string();
            c.hostname = "radio.example";
        });
        MountConfig& mount = setMount("/relayed");
        mount.relayUrl = "http://origin.example:8000/live";
        mount.hlsRelay = true;
        mountConfig = getConfig()->findMountConfig("/relayed");
    }

    std::shared_ptr<FakeExchange> ask(const std::string& url, bool rewrite = false) {
        auto exchange = FakeExchange::forPath("/hls/relayed/a.ts");
        exchange->request.headers = {{"accept-language", "de"}, {"authorization", "Basic eDp5"}, {"cookie", "c=1"}};
        EXPECT_TRUE(handleResponseFromCache(*exchange, services, url, false, rewrite, mountConfig, {}));
        return exchange;
    }

    // Runs what the cache's callbacks posted to the connection's strand.
    static void runPosted(FakeExchange& exchange) {
        auto& context = exchange.executor().context();
        context.restart();
        context.run();
    }

    tavl::test::TempTree tree;
    std::filesystem::path cacheDirectory;
    std::shared_ptr<MountConfig> mountConfig;
};

TEST_F(CacheRoutesTest, OnlyObjectsOfTheRelaysOwnUpstreamAreFetched) {
    for (const char* url : {"http://elsewhere.example:8000/hls/live/a.ts", "http://origin.example:9000/hls/live/a.ts",
                            "https://origin.example:8000/hls/live/a.ts"}) {
        SCOPED_TRACE(url);
        const auto exchange = ask(url);
        EXPECT_EQ(exchange->answer().status, 404);
    }
    EXPECT_TRUE(services.originFetches.empty());

    const auto exchange = ask("http://origin.example:8000/hls/live/a.ts");
    EXPECT_TRUE(exchange->answers.empty());
    ASSERT_EQ(services.originFetches.size(), 1u);
    EXPECT_EQ(services.originFetches[0].url, "http://origin.example:8000/hls/live/a.ts");
    // The player's credentials and cookies stay here.
    EXPECT_EQ(services.originFetches[0].headers, (CachingProxy::Headers{{"accept-language", "de"}}));
}

TEST_F(CacheRoutesTest, EachOutcomeOfTheCacheIsAnsweredOnce) {
    struct Row {
        const char* label;
        std::function<void(OriginCallbacks&)> outcome;
        int status;
        const char* cacheStatus;
    };
    // The cache names its files below its directory; a playlist keeps the age the origin allows.
    const std::string file = "/KEY.m3u8";
    const std::vector<Row> rows = {
        {"hit", [&](OriginCallbacks& c) { c.onCached(file, 6); }, 200, "Cache-Status: hit"},
        {"downloaded", [&](OriginCallbacks& c) { c.onDownloaded(file, 6); }, 200, "Cache-Status: miss"},
        {"not found", [](OriginCallbacks& c) { c.onError(CacheFailure::NotFound); }, 404, nullptr},
        {"timeout", [](OriginCallbacks& c) { c.onError(CacheFailure::Timeout); }, 504, nullptr},
        {"other failure", [](OriginCallbacks& c) { c.onError(CacheFailure::BadGateway); }, 502, nullptr},
        // A second outcome after the first is not a second answer.
        {"hit then failure", [&](OriginCallbacks& c) {
             c.onCached(file, 6);
             c.onError(CacheFailure::Timeout);
         }, 200, "Cache-Status: hit"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        services.originFetches.clear();
        const auto exchange = ask("http://origin.example:8000/hls/live/a.ts");
        ASSERT_EQ(services.originFetches.size(), 1u);
        row.outcome(services.originFetches[0].callbacks);
        runPosted(*exchange);
        if (row.cacheStatus != nullptr) {
            ASSERT_TRUE(exchange->sentFile);
            EXPECT_TRUE(exchange->answers.empty());
            EXPECT_EQ(exchange->sentFile->status, row.status);
            EXPECT_EQ(exchange->sentFile->path, std::filesystem::canonical(cacheDirectory / "KEY.m3u8").string());
            EXPECT_EQ(exchange->sentFile->headerLines.back(), row.cacheStatus);
            EXPECT_EQ(exchange->sentFile->cacheSeconds, 6);
        } else {
            EXPECT_FALSE(exchange->sentFile);
            EXPECT_EQ(exchange->answer().status, row.status);
        }
    }
}

TEST_F(CacheRoutesTest, OutcomeAfterTheConnectionClosedIsNotAnswered) {
    const auto exchange = ask("http://origin.example:8000/hls/live/a.ts");
    exchange->closed = true;
    services.originFetches[0].callbacks.onError(CacheFailure::NotFound);
    runPosted(*exchange);
    EXPECT_TRUE(exchange->answers.empty());
}

TEST_F(CacheRoutesTest, PlaylistsArePointedAtThisServerBeforeTheyAreKept) {
    const auto plain = ask("http://origin.example:8000/hls/live/hls.m3u8");
    EXPECT_FALSE(services.originFetches[0].callbacks.transform);

    services.originFetches.clear();
    const auto rewritten = ask("http://origin.example:8000/hls/live/hls.m3u8", true);
    auto& transform = services.originFetches[0].callbacks.transform;
    ASSERT_TRUE(transform);
    std::string text = "#EXTM3U\nhttp://origin.example:8000/hls/live/1.ts\n";
    transform(text);
    EXPECT_EQ(text, "#EXTM3U\nhttp://radio.example:8000/hls/relayed/1.ts\n");
}

TEST_F(CacheRoutesTest, PlaylistOfAMountWithoutARelayIsNotTheCaches) {
    setMount("/local");
    auto local = FakeExchange::forPath("/local/hls.m3u8");
    EXPECT_FALSE(handleHLSPlaylistResponseFromCache(*local, services, "/local"));
    EXPECT_TRUE(local->answers.empty());

    // An HLS relay mount without a live source has nothing to take the playlist from.
    auto away = FakeExchange::forPath("/relayed/hls.m3u8");
    EXPECT_TRUE(handleHLSPlaylistResponseFromCache(*away, services, "/relayed"));
    EXPECT_EQ(away->answer().status, 404);

    // Nor has one that an encoder feeds.
    addSource("/relayed");
    auto encoder = FakeExchange::forPath("/relayed/hls.m3u8");
    EXPECT_TRUE(handleHLSPlaylistResponseFromCache(*encoder, services, "/relayed"));
    EXPECT_EQ(encoder->answer().status, 502);
    EXPECT_TRUE(services.playlistLookups.empty());
}

TEST_F(CacheRoutesTest, SegmentsAndArtworkOfMountsWithoutALiveRelayAreLocalFiles) {
    addSource("/relayed");
    for (const char* path : {"/hls/relayed/a.ts", "/hls/relayed/../x.ts", "/hls/other/a.ts", "/hls/"}) {
        SCOPED_TRACE(path);
        auto exchange = FakeExchange::forPath(path);
        EXPECT_FALSE(handleHLSSegmentResponseFromCache(*exchange, services, path));
        EXPECT_TRUE(exchange->answers.empty());
    }
    auto artwork = FakeExchange::forPath("/relayed/cover.jpg");
    EXPECT_FALSE(handleArtworkResponseFromCache(*artwork, services, "/relayed/cover.jpg"));
    EXPECT_TRUE(services.originFetches.empty());
}

} // namespace
