// The playlist routes over a fake exchange: the stream URL from the Host header or the configured host
// and the connection's local port, the scheme the client sees, the three formats, and the text of a
// live source escaped in XSPF.

#include <memory>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ServerConfig.h"
#include "routing/routes/FakeExchange.h"
#include "routing/routes/PlaylistRoutes.h"
#include "support/ConfigOverride.h"
#include "stream/HTTPSourceSession.h"
#include "stream/SourceMetadata.h"
#include "support/SourceFixtures.h"

namespace {

using ::testing::HasSubstr;
using tavl::test::FakeExchange;
using tavl::test::FakeRouteServices;

class PlaylistRoutesTest : public ::testing::Test {
protected:
    // baseUrl is cleared so that the stream URL has to be built from the Host header or, without
    // one, from this hostname and the connection's port.
    tavl::test::ConfigOverride config{[](ServerConfig& c) {
        c.hostname = "radio.example";
        c.baseUrl.clear();
    }};
    FakeRouteServices services;
};

TEST_F(PlaylistRoutesTest, StreamURLFollowsHostHeaderOrConfiguredHostAndScheme) {
    struct Row {
        const char* label;
        const char* hostHeader;
        bool secure;
        uint16_t localPort;
        const char* body;
    };
    // A Host header is used as it stands, so its port 8000 wins over the local port 9000. Without
    // the header the local port is appended to the configured host, except for 443 over TLS, which
    // is the default for https and is left out.
    const Row rows[] = {
        {"Host header with its own port", "player.example:8000", false, 9000, "http://player.example:8000/live\r\n"},
        {"no Host: configured host and local port", nullptr, false, 9000, "http://radio.example:9000/live\r\n"},
        {"no Host over TLS on the default port", nullptr, true, 443, "https://radio.example/live\r\n"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        auto exchange = FakeExchange::forPath("/live");
        // A null hostHeader leaves the header out altogether, which is not the same as sending an
        // empty one.
        if (row.hostHeader != nullptr) {
            exchange->request.headers["host"] = row.hostHeader;
        }
        exchange->secure = row.secure;
        exchange->port = row.localPort;
        handlePlaylistRequest(*exchange, services, RequestCode::PlaylistM3U);
        EXPECT_EQ(exchange->answer().status, 200);
        EXPECT_EQ(exchange->answer().contentTypeLine, CONTENT_TYPE_M3U);
        EXPECT_EQ(exchange->answer().body, row.body);
    }
}

TEST_F(PlaylistRoutesTest, FormatsCarryTheLiveSourcesTextEscaped) {
    auto source = tavl::test::makeIdleSource("/live");
    // The encoder's ice-name header supplies the title. Its "&" and "<" show the difference
    // between the formats: PLS is plain text and keeps them as they are, while XSPF is XML and
    // would be malformed unless they were escaped.
    source->requestHeaders = {{"ice-name", "Rock & <Roll>"}};
    services.sourceMap.setSource("/live", source);

    auto pls = FakeExchange::forPath("/live");
    pls->request.headers["host"] = "h";
    handlePlaylistRequest(*pls, services, RequestCode::PlaylistPLS);
    EXPECT_EQ(pls->answer().contentTypeLine, CONTENT_TYPE_PLS);
    EXPECT_EQ(pls->answer().body, "[playlist]\r\nFile1=http://h/live\r\nTitle1=Rock & <Roll>\r\nNumberOfEntries=1\r\n");

    auto xspf = FakeExchange::forPath("/live");
    xspf->request.headers["host"] = "h";
    handlePlaylistRequest(*xspf, services, RequestCode::PlaylistXSPF);
    EXPECT_EQ(xspf->answer().contentTypeLine, CONTENT_TYPE_XSPF);
    EXPECT_THAT(xspf->answer().body, HasSubstr("<location>http://h/live</location>"));
    EXPECT_THAT(xspf->answer().body, HasSubstr("Stream Title: Rock &amp; &lt;Roll&gt;"));
}

// A live source that has had no title yet still has a history to answer with, so it gets a 200.
// The 404 is for a mount without a source.
TEST_F(PlaylistRoutesTest, MetadataHistoryNeedsALiveSource) {
    auto idle = FakeExchange::forPath("/idle");
    handleMetadataHistoryRequest(*idle, services);
    EXPECT_EQ(idle->answer().status, 404);

    services.sourceMap.setSource("/live", tavl::test::makeIdleSource("/live"));
    auto live = FakeExchange::forPath("/live");
    handleMetadataHistoryRequest(*live, services);
    EXPECT_EQ(live->answer().status, 200);
    EXPECT_EQ(live->answer().contentTypeLine, CONTENT_TYPE_JSON);
}

// Regression: every reader of the history got a copy of its own, so slow readers of a large history
// multiplied the server's memory.
TEST_F(PlaylistRoutesTest, MetadataHistoryReadersShareOneDocumentPerChange) {
    const auto source = tavl::test::makeIdleSource("/live");
    services.sourceMap.setSource("/live", source);
    // Returns the body as the shared pointer that the route handed to the exchange, or null if it
    // sent no shared body. Comparing these pointers tells whether two readers got the same
    // document or equal copies.
    const auto read = [&] {
        auto exchange = FakeExchange::forPath("/live");
        handleMetadataHistoryRequest(*exchange, services);
        EXPECT_EQ(exchange->answer().status, 200);
        return exchange->sharedBodies.empty() ? nullptr : exchange->sharedBodies.front();
    };
    const auto first = read();
    // An assertion that ends the test here, because the next line dereferences the pointer.
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(*first, "null");
    // first is still held, so its address cannot be reused by a newer document, and equal pointers
    // do mean one shared document.
    EXPECT_EQ(read().get(), first.get());

    // A new title must replace the document instead of changing it in place, since a slow reader
    // may still be sending the old one. The next read therefore gets another pointer, and later
    // reads share that one until the history changes again.
    source->updateMetadata("New Song", std::make_shared<SourceMetadataMap>(), 0);
    const auto changed = read();
    ASSERT_NE(changed, nullptr);
    EXPECT_NE(changed.get(), first.get());
    EXPECT_THAT(*changed, HasSubstr("New Song"));
    EXPECT_EQ(read().get(), changed.get());
}

} // namespace
