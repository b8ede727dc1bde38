// Source registration: fallback-override brings listeners back, a stopping source hands its listeners to
// the fallback mount, and a replaced source hands nothing on.

#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "ServerConfig.h"
#include "StreamingException.h"
#include "http/HTTPStreamingServer.h"
#include "http/ListenerRegistry.h"
#include "http/SourceSessionMap.h"
#include "listener/HTTPListenerSession.h"
#include "stream/HTTPSourceSession.h"
#include "stream/MountSources.h"
#include "support/ConfigOverride.h"
#include "support/SourceFixtures.h"

namespace {

std::shared_ptr<HTTPSourceSession> makeSource(const std::string& mount) { return tavl::test::makeIdleSource(mount); }

class MountSourcesTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Only /live names a fallback and sets the override; /backup has neither, so listeners
        // have one way to move in each direction.
        config.apply([](ServerConfig& c) {
            auto live = std::make_shared<MountConfig>();
            live->name = "/live";
            live->fallbackMount = "/backup";
            live->fallbackOverride = true;
            c.mounts["/live"] = live;
            auto backup = std::make_shared<MountConfig>();
            backup->name = "/backup";
            c.mounts["/backup"] = backup;
        });
        server = std::make_shared<HTTPStreamingServer>(io, ListenSocketConfig{"127.0.0.1", 0, false, nullptr},
                                                       &sources, &registry);
    }
    // Runs what the test left posted while the server, the sources and the registry still exist.
    // An io_context that ran out of work stays stopped, so without restart run_for would return at
    // once.
    void TearDown() override {
        io.restart();
        io.run_for(std::chrono::seconds(1));
    }

    // Builds a listener without a connected socket. Its id and source are filled in before
    // addListener, so the registry receives it complete.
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

    // Runs posted handlers for at most two seconds and returns earlier when no work is left. The
    // restart allows several calls within one test.
    void runPosted() {
        io.restart();
        io.run_for(std::chrono::seconds(2));
    }

    tavl::test::ConfigOverride config;
    boost::asio::io_context io;
    SourceSessionMap sources;
    std::shared_ptr<HTTPStreamingServer> server;
    ListenerRegistry registry;
};

// The order matters: both listeners are on /backup before /live is registered, so only that
// registration can be what moves them.
TEST_F(MountSourcesTest, ReturningSourceWithFallbackOverrideTakesTheFallbackListeners) {
    const auto backup = makeSource("/backup");
    MountSources(*server).setSource("/backup", backup);
    listen(1, backup);
    listen(2, backup);

    const auto live = makeSource("/live");
    MountSources(*server).setSource("/live", live);
    runPosted();
    EXPECT_EQ(live, sources.getSource("/live"));
    EXPECT_EQ(2u, registry.getListenerCount("/live"));
    EXPECT_EQ(0u, registry.getListenerCount("/backup"));
}

TEST_F(MountSourcesTest, StoppingSourceHandsItsListenersToTheLiveFallback) {
    const auto backup = makeSource("/backup");
    const auto live = makeSource("/live");
    MountSources(*server).setSource("/backup", backup);
    MountSources(*server).setSource("/live", live);
    listen(1, live);

    // The second argument says whether the listeners are kept on the mount. With false they go to
    // the fallback, which has to be registered already, as it is here.
    MountSources(*server).removeSource(live, false);
    runPosted();
    // An unregistered mount is reported by an exception, not by a null source.
    EXPECT_THROW(sources.getSource("/live"), MountNotFoundException);
    EXPECT_EQ(1u, registry.getListenerCount("/backup"));
}

TEST_F(MountSourcesTest, KeepListenersOrAReplacedSourceMovesNobody) {
    const auto backup = makeSource("/backup");
    MountSources(*server).setSource("/backup", backup);
    const auto old = makeSource("/live");
    MountSources(*server).setSource("/live", old);
    listen(1, old);

    // With true the source goes but its listener stays counted under /live, although /backup is
    // live and could take it.
    MountSources(*server).removeSource(old, true);
    runPosted();
    EXPECT_EQ(1u, registry.getListenerCount("/live")) << "kept for a reconnecting encoder";

    // A source that was replaced meanwhile leaves the new one and its listeners alone.
    const auto current = makeSource("/live");
    MountSources(*server).setSource("/live", current);
    // The old source is removed with false, which would normally send listeners to /backup. Since
    // /live now belongs to another source, the removal must go by the source object and not by its
    // mount name.
    MountSources(*server).removeSource(old, false);
    runPosted();
    EXPECT_EQ(current, sources.getSource("/live"));
    EXPECT_EQ(1u, registry.getListenerCount("/live"));
}

// This mount has no entry in the configured mounts, so registration must not depend on finding
// one.
TEST_F(MountSourcesTest, SourceForAnUnconfiguredMountIsStillRegistered) {
    const auto other = makeSource("/elsewhere");
    MountSources(*server).setSource("/elsewhere", other);
    EXPECT_EQ(other, sources.getSource("/elsewhere"));
}

} // namespace
