// A relay session in this process pulling from the real binary as its origin: once connected it finds
// the origin's HLS media playlist through the master playlist and keeps it; an origin that is not there
// gives a failure, not silence.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "MountConfig.h"
#include "ServerConfig.h"
#include "http/HTTPStreamingServer.h"
#include "http/ListenerRegistry.h"
#include "http/SourceSessionMap.h"
#include "relay/HTTPRelaySession.h"
#include "support/ConfigOverride.h"
#include "support/TestSupport.h"

namespace {

using namespace tavl::test;
using namespace std::chrono_literals;

std::string relayMountXml(const std::string& name) {
    return "<mount type=\"normal\"><mount-name>" + name +
           "</mount-name><username>source</username><password>hackme</password>"
           "<hls><enabled>1</enabled><segment-size>16kb</segment-size></hls></mount>";
}

class HTTPRelaySessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!haveTool("ffmpeg")) {
            GTEST_SKIP() << "ffmpeg is needed";
        }
        originPort = freePort();
        const auto config =
            ConfigBuilder(tree).listenSocket(originPort).extra(relayMountXml("/live")).write();
        origin = std::make_unique<RunningServer>(tree, config, originPort);
        encoder = std::make_unique<ChildProcess>(
            tree.root(), "encoder", "ffmpeg",
            std::vector<std::string>{"-hide_banner", "-nostdin", "-loglevel", "warning", "-re", "-f", "lavfi", "-i",
                                     "sine=frequency=440:sample_rate=44100", "-t", "30", "-c:a", "libmp3lame", "-b:a",
                                     "128k", "-content_type", "audio/mpeg", "-f", "mp3",
                                     "icecast://source:hackme@127.0.0.1:" + std::to_string(originPort) + "/live"});
        server = std::make_shared<HTTPStreamingServer>(io, ListenSocketConfig{"127.0.0.1", 0, false, nullptr},
                                                       &sources, &registry);
    }

    void TearDown() override {
        for (const auto& relay : relays) {
            boost::asio::post(server->strand, [relay] { relay->close(); });
        }
        io.restart();
        io.run_for(1s);
        relays.clear();
        encoder.reset();
        if (origin) {
            origin->process().stop(SIGTERM);
        }
    }

    // A relay of the URL under "/relayed", a mount with the hls-relay setting, run until its first
    // connection succeeded or failed.
    std::shared_ptr<HTTPRelaySession> startRelay(const std::string& relayUrl) {
        {
            auto mount = std::make_shared<MountConfig>();
            mount->name = "/relayed";
            mount->relayUrl = relayUrl;
            mount->relayEnabled = true;
            mount->hlsRelay = true;
            config.apply([&](ServerConfig& c) { c.mounts["/relayed"] = mount; });
        }
        auto relay = std::make_shared<HTTPRelaySession>(io, server.get(), relayUrl, "/relayed", "INTERNAL/1.0 RELAY",
                                                        nullptr, nullptr);
        relays.push_back(relay);
        relay->start();
        runUntil([&] {
            const SourceState state = relay->getState();
            return state == SourceState::Active || state == SourceState::Stopped;
        }, 15s);
        return relay;
    }

    std::string originUrl(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(originPort) + path;
    }

    // Asks the relay for the origin's media playlist URL; empty optional on failure.
    std::optional<std::string> discover(const std::shared_ptr<HTTPRelaySession>& relay) {
        bool done = false;
        std::optional<std::string> found;
        boost::asio::post(server->strand, [&] {
            relay->getActiveHLSRelayURL(
                server->clientTLSContext,
                [&](const std::string& url) {
                    found = url;
                    done = true;
                },
                [&](int) { done = true; });
        });
        runUntil([&] { return done; }, 20s);
        EXPECT_TRUE(done) << "discovery gave no answer";
        return found;
    }

    void runUntil(const std::function<bool()>& predicate, std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!predicate() && std::chrono::steady_clock::now() < deadline) {
            io.restart();
            io.run_for(50ms);
        }
    }

    ConfigOverride config;
    TempTree tree;
    int originPort = 0;
    std::unique_ptr<RunningServer> origin;
    std::unique_ptr<ChildProcess> encoder;
    boost::asio::io_context io;
    SourceSessionMap sources;
    ListenerRegistry registry;
    std::shared_ptr<HTTPStreamingServer> server;
    std::vector<std::shared_ptr<HTTPRelaySession>> relays;
};

TEST_F(HTTPRelaySessionTest, DiscoveryFindsAndKeepsTheOriginsMediaPlaylist) {
    // The origin answers its playlists once it has cut a segment.
    ASSERT_TRUE(waitUntil([&] {
        return rawExchange(originPort, "GET /live/hls.m3u8 HTTP/1.0\r\n\r\n", 2s).rfind("HTTP/1.1 200 OK", 0) == 0;
    }, 15s, 200ms)) << origin->output();
    const auto relay = startRelay(originUrl("/live"));
    ASSERT_EQ(relay->getState(), SourceState::Active);
    const auto url = discover(relay);
    ASSERT_TRUE(url.has_value());
    static const std::regex form("http://127\\.0\\.0\\.1:(\\d+)/live/hls\\.m3u8\\?lsid=([1-9]\\d*)");
    std::smatch match;
    ASSERT_TRUE(std::regex_match(*url, match, form)) << *url;
    EXPECT_EQ(match[1].str(), std::to_string(originPort));

    // It is the origin's media playlist for that listener id (once the origin has cut a segment).
    const std::string request = "GET /live/hls.m3u8?lsid=" + match[2].str() + " HTTP/1.0\r\n\r\n";
    std::string media;
    EXPECT_TRUE(waitUntil([&] {
        media = rawExchange(originPort, request, 2s);
        return media.rfind("HTTP/1.1 200 OK", 0) == 0;
    }, 10s, 250ms)) << media;
    EXPECT_NE(media.find("#EXT-X-MEDIA-SEQUENCE"), std::string::npos) << media;

    // Kept: the next request is answered with the same URL, the same origin listener id.
    EXPECT_EQ(discover(relay), url);
}

TEST_F(HTTPRelaySessionTest, DiscoveryFailsWhenTheOriginIsNotThere) {
    const auto relay = startRelay("http://127.0.0.1:" + std::to_string(freePort()) + "/live");
    ASSERT_EQ(relay->getState(), SourceState::Stopped);
    EXPECT_EQ(discover(relay), std::nullopt);
}

} // namespace
