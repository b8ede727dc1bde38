// Source registration through the listening server: fallback-override brings listeners back, a stopping
// source hands its listeners to the fallback mount, and a replaced source hands nothing on. The options
// accepted connections get, and the descriptor ceiling for connections.

#include <chrono>
#include <map>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "ServerConfig.h"
#include "http/HTTPStreamingServer.h"
#include "http/ListenerRegistry.h"
#include "http/SourceSessionMap.h"
#include "http/StreamingException.h"
#include "listener/HTTPListenerSession.h"
#include "stream/HTTPSourceSession.h"
#include "support/SourceFixtures.h"

namespace {

std::shared_ptr<HTTPSourceSession> makeSource(const std::string& mount) { return tavl::test::makeIdleSource(mount); }

class HTTPStreamingServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ServerConfig* config = getConfig();
        auto live = std::make_shared<MountConfig>();
        live->name = "/live";
        live->fallbackMount = "/backup";
        live->fallbackOverride = true;
        config->mounts["/live"] = live;
        auto backup = std::make_shared<MountConfig>();
        backup->name = "/backup";
        config->mounts["/backup"] = backup;
        server = std::make_shared<HTTPStreamingServer>(io, ListenSocketConfig{"127.0.0.1", 0, false, nullptr},
                                                       &sources, &registry);
    }
    void TearDown() override {
        io.restart();
        io.run_for(std::chrono::seconds(1));
        getConfig()->mounts.clear();
    }

    std::shared_ptr<HTTPListenerSession> listen(uint64_t id, const std::shared_ptr<HTTPSourceSession>& source) {
        auto listener = std::make_shared<HTTPListenerSession>(
            tls_socket_t(io, nullptr, false), io, server->strand, server.get(), source, 0, false,
            internalRequest("GET " + source->mountName + " HTTP/1.1", source->mountName), std::string("10.0.0.1"),
            StartMode::LiveEdge);
        listener->listenerId = id;
        listener->source = source;
        EXPECT_TRUE(registry.addListener(listener));
        return listener;
    }

    void runPosted() {
        io.restart();
        io.run_for(std::chrono::seconds(2));
    }

    boost::asio::io_context io;
    SourceSessionMap sources;
    std::shared_ptr<HTTPStreamingServer> server;
    ListenerRegistry registry;
};

TEST_F(HTTPStreamingServerTest, ReturningSourceWithFallbackOverrideTakesTheFallbackListeners) {
    const auto backup = makeSource("/backup");
    server->setSource("/backup", backup);
    listen(1, backup);
    listen(2, backup);

    const auto live = makeSource("/live");
    server->setSource("/live", live);
    runPosted();
    EXPECT_EQ(live, sources.getSource("/live"));
    EXPECT_EQ(2u, registry.getListenerCount("/live"));
    EXPECT_EQ(0u, registry.getListenerCount("/backup"));
}

TEST_F(HTTPStreamingServerTest, StoppingSourceHandsItsListenersToTheLiveFallback) {
    const auto backup = makeSource("/backup");
    const auto live = makeSource("/live");
    server->setSource("/backup", backup);
    server->setSource("/live", live);
    listen(1, live);

    server->removeSource(live, false);
    runPosted();
    EXPECT_THROW(sources.getSource("/live"), MountNotFoundException);
    EXPECT_EQ(1u, registry.getListenerCount("/backup"));
}

TEST_F(HTTPStreamingServerTest, KeepListenersOrAReplacedSourceMovesNobody) {
    const auto backup = makeSource("/backup");
    server->setSource("/backup", backup);
    const auto old = makeSource("/live");
    server->setSource("/live", old);
    listen(1, old);

    server->removeSource(old, true);
    runPosted();
    EXPECT_EQ(1u, registry.getListenerCount("/live")) << "kept for a reconnecting encoder";

    // A source that was replaced meanwhile leaves the new one and its listeners alone.
    const auto current = makeSource("/live");
    server->setSource("/live", current);
    server->removeSource(old, false);
    runPosted();
    EXPECT_EQ(current, sources.getSource("/live"));
    EXPECT_EQ(1u, registry.getListenerCount("/live"));
}

TEST_F(HTTPStreamingServerTest, SourceForAnUnconfiguredMountIsStillRegistered) {
    const auto other = makeSource("/elsewhere");
    server->setSource("/elsewhere", other);
    EXPECT_EQ(other, sources.getSource("/elsewhere"));
}

TEST(HTTPStreamingServerBindTest, HostNamesAreNotBindAddresses) {
    boost::asio::io_context io;
    EXPECT_THROW(HTTPStreamingServer(io, ListenSocketConfig{"localhost", 0, false, nullptr}, nullptr, nullptr),
                 boost::system::system_error);
    EXPECT_NO_THROW(HTTPStreamingServer(io, ListenSocketConfig{"::1", 0, false, nullptr}, nullptr, nullptr));
}

// The listening socket carries both options, so that every connection accepted from it has them
// without a call of its own.
TEST(HTTPStreamingServerBindTest, AcceptedConnectionsHaveNoDelayAndKeepAlive) {
    boost::asio::io_context io;
    HTTPStreamingServer server(io, ListenSocketConfig{"127.0.0.1", 0, false, nullptr}, nullptr, nullptr);
    boost::asio::ip::tcp::socket client(io);
    client.connect(server.acceptor.local_endpoint());
    boost::asio::ip::tcp::socket accepted = server.acceptor.accept();
    boost::asio::ip::tcp::no_delay noDelay;
    boost::asio::socket_base::keep_alive keepAlive;
    accepted.get_option(noDelay);
    accepted.get_option(keepAlive);
    EXPECT_TRUE(noDelay.value());
    EXPECT_TRUE(keepAlive.value());
}

TEST(DescriptorCeilingTest, ReserveIsASixteenthAtLeast128AndAtMostHalf) {
    struct Row {
        uint64_t limit;
        int ceiling;
        int answerLimit;
    };
    const Row rows[] = {
        {64, 32, 40},
        {256, 128, 160},
        {600, 472, 504},
        {1024, 896, 928},
        {65536, 61440, 62464},
        {uint64_t{1} << 40, 2013265920, 2046820351},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.limit);
        const DescriptorCeiling ceiling = descriptorCeilingFor(row.limit);
        EXPECT_EQ(row.ceiling, ceiling.ceiling);
        EXPECT_EQ(row.answerLimit, ceiling.answerLimit);
    }
}

} // namespace
