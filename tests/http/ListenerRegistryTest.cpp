// The process-wide listener registry over real listener sessions on one unstarted server. Posted work
// (closes, moves) runs when the test drains the server's io_context.

#include "http/ListenerRegistry.h"

#include "MountConfig.h"
#include "NetworkConfig.h"
#include "client/tls_socket.h"
#include "http/HTTPStreamingServer.h"
#include "listener/HTTPListenerSession.h"
#include "stream/HTTPSourceSession.h"
#include "support/SourceFixtures.h"

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/property_tree/ptree.hpp>
#include <chrono>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

// A source whose mount settings the test chooses (none: the real lookup, which finds no mount here) and
// which records its stops.
class TestSource : public HTTPSourceSession {
  public:
    // Leaving out mountConfig gives the source a fresh default MountConfig, so its mount counts as
    // configured. Passing nullptr explicitly is a different case: config stays null and
    // findMountConfig falls back to the base class.
    TestSource(tls_socket_t&& socket, HTTPStreamingServer* server, Request&& request, std::string&& address,
               std::shared_ptr<MountConfig> mountConfig = std::make_shared<MountConfig>())
        : HTTPSourceSession(std::move(socket), server, std::move(request), std::move(address)),
          config(std::move(mountConfig)) {}

    // A non-null config wins over the real lookup. The "mount no longer configured" row of the
    // relay test depends on the null branch.
    std::shared_ptr<MountConfig> findMountConfig() override {
        return config ? config : HTTPSourceSession::findMountConfig();
    }
    // Records the call without forwarding it to the base class, so a stop requested by the
    // registry leaves the test source as it was. The hook runs inside the call, on the caller's
    // thread, which lets a test look at the registry's state at that very moment.
    void postStop(bool keepListeners) override {
        stops.push_back(keepListeners);
        if (onStop) {
            onStop();
        }
    }

    // May be null, which means that the base class lookup decides.
    std::shared_ptr<MountConfig> config;
    // One entry per postStop call, holding its keepListeners argument, so the size is the number
    // of stops and the values show how each was asked for.
    std::vector<bool> stops;
    // Empty unless a test sets it. It runs after the stop has been recorded.
    std::function<void()> onStop;
};

// Stores the advert pointers it is handed and does nothing else with them. Because the advert is
// not dereferenced here, a test can pass a pointer that has no real MidrollAd behind it.
class AdRecordingListener : public HTTPListenerSession {
  public:
    using HTTPListenerSession::HTTPListenerSession;
    void insertAd(std::shared_ptr<MidrollAd> ad) override { ads.push_back(std::move(ad)); }
    std::vector<std::shared_ptr<MidrollAd>> ads;
};

// Builds a mount of type Relay whose three switches are chosen one by one, so that each row of the
// auto-stop test can turn off a single condition and leave the others on.
std::shared_ptr<MountConfig> relayConfig(bool enabled, bool onDemand, bool autoStop) {
    auto config = std::make_shared<MountConfig>();
    config->type = MountType::Relay;
    config->relayEnabled = enabled;
    config->relayOnDemand = onDemand;
    config->relayAutoStop = autoStop;
    return config;
}

// Gives each test its own registry, io_context and server, and catches what is logged through
// spdlog's default logger. Handlers run only when a test calls runPosted, so a test can check the
// state both before and after posted work.
class ListenerRegistryTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The default logger belongs to the whole process, so the old one is kept here and put
        // back in TearDown.
        previousLogger = spdlog::default_logger();
        // The sink keeps a reference to logText, not a copy, so this logger must stop being the
        // default before the fixture is destroyed.
        auto logger = std::make_shared<spdlog::logger>(
            "listener-registry-test", std::make_shared<spdlog::sinks::ostream_sink_mt>(logText));
        // Level and message only, with no time stamp, so that tests can compare whole lines, such
        // as "error|/live: ..." with its line end.
        logger->set_pattern("%l|%v");
        spdlog::set_default_logger(logger);

        ListenSocketConfig listenSocket;
        listenSocket.bindAddress = "127.0.0.1";
        // Port 0 asks the system for any free port, so the tests need no particular port to be
        // available.
        listenSocket.port = 0;
        server = std::make_shared<HTTPStreamingServer>(ioContext, listenSocket, nullptr, &registry);
        // Only the registry's own lines count; the first server of the process logs its socket set-up.
        takeLog();
    }

    // Handlers still queued run here, while the server, the registry and the log stream still
    // exist. The logger goes back afterwards, so what those handlers log still lands in logText.
    void TearDown() override {
        runPosted();
        spdlog::set_default_logger(previousLogger);
    }

    // Builds a session without registering it; the test decides whether and when to call
    // addListener. The Listener parameter lets a test substitute a recording subclass. The user
    // agent matters beyond display, since servesServer() follows it.
    template <typename Listener = HTTPListenerSession>
    std::shared_ptr<Listener> makeListener(uint64_t id, const std::shared_ptr<HTTPSourceSession>& source,
                                           const std::string& userAgent = "VLC/3.0.18",
                                           const std::string& address = "10.0.0.1") {
        std::map<std::string, std::string> headers;
        // An empty user agent means that the header is absent, not present with an empty value.
        if (!userAgent.empty()) {
            headers["user-agent"] = userAgent;
        }
        auto listener = std::make_shared<Listener>(
            tls_socket_t(ioContext, nullptr, false), ioContext, server->strand, server.get(), source, 0, false,
            internalRequest("GET " + source->mountName + " HTTP/1.1", source->mountName, std::move(headers)),
            std::string(address), StartMode::LiveEdge);
        // The id is not a constructor argument. It has to be set before addListener, because
        // lookup, removal and the duplicate check go by it.
        listener->listenerId = id;
        // The move test compares this field with the destination source once the posted work has
        // run.
        listener->source = source;
        return listener;
    }

    // Runs everything posted so far; returns as soon as nothing is left.
    void runPosted() {
        // An io_context that has run out of work stays stopped, and run_for would return at once
        // without running later handlers. The restart makes repeated calls within one test work.
        ioContext.restart();
        // The ten seconds are an upper limit for work that stays pending, not a delay that a
        // normal run pays.
        ioContext.run_for(std::chrono::seconds(10));
    }

    // Returns the text logged since the last call and empties the stream, so each check sees only
    // the lines of the step before it.
    std::string takeLog() {
        std::string text = logText.str();
        logText.str("");
        return text;
    }

    // Target of the test logger's sink, which refers to this object directly.
    std::ostringstream logText;
    std::shared_ptr<spdlog::logger> previousLogger;
    boost::asio::io_context ioContext;
    std::shared_ptr<HTTPStreamingServer> server;
    // Declared last so that it releases its listeners before the server and io_context go.
    ListenerRegistry registry;
};

using HTTPListenerSessionTest = ListenerRegistryTest;

// The rows pin two different rules: "tavlostream" has to be the whole user agent, so
// "tavlostream/1.0" does not count, while "Icecast" may stand anywhere in it but is
// case-sensitive.
TEST_F(HTTPListenerSessionTest, ServerTypeClientFollowsUserAgent) {
    const struct {
        const char* label;
        const char* userAgent;
        bool serverType;
    } rows[] = {
        {"tavlostream exactly", "tavlostream", true},
        {"tavlostream with a version", "tavlostream/1.0", false},
        {"Icecast at the start", "Icecast 2.4.4", true},
        {"Icecast inside", "Mozilla/5.0 (compatible; Icecast)", true},
        {"lower-case icecast", "icecast 2.4", false},
        {"a player", "VLC/3.0.18", false},
        {"no user agent", "", false},
    };
    const auto source = tavl::test::makeIdleSource<TestSource>("/live");
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        // These listeners are not registered, so using id 1 for each row causes no duplicate.
        EXPECT_EQ(row.serverType, makeListener(1, source, row.userAgent)->servesServer());
    }
}

// Two separate sessions share id 7. The second must be turned away without replacing the first or
// adding to the mount's count.
TEST_F(ListenerRegistryTest, DuplicateIdIsRefusedAndLoggedAndFirstStays) {
    const auto source = tavl::test::makeIdleSource<TestSource>("/live");
    const auto first = makeListener(7, source);
    const auto second = makeListener(7, source);

    EXPECT_TRUE(registry.addListener(first));
    EXPECT_FALSE(registry.addListener(second));

    EXPECT_EQ("error|/live: Creation of duplicate listener with ID 7 blocked\n", takeLog());
    // Compares pointers, so it shows which of the two sessions is registered and not merely that
    // id 7 exists.
    EXPECT_EQ(first, registry.findListener(7));
    EXPECT_EQ(1u, registry.getListenerCount("/live"));
    EXPECT_EQ(std::vector{first}, registry.getListenersForTest());
}

// A session can close before it gets registered. The server-type user agent is chosen so that the
// relay count is put to the test as well as the mount's own entry.
TEST_F(ListenerRegistryTest, ClosedSessionIsRefusedSilently) {
    const auto listener = makeListener(3, tavl::test::makeIdleSource<TestSource>("/live"), "tavlostream");
    // Set directly, without a real close, so no posted work is involved in the refusal.
    listener->closed = true;

    EXPECT_FALSE(registry.addListener(listener));

    EXPECT_EQ("", takeLog());
    EXPECT_TRUE(registry.getListenersForTest().empty());
    // The refusal must come before a mount entry is created. A mount that once had listeners
    // behaves differently and keeps its entry after they leave.
    EXPECT_FALSE(registry.hasMountEntryForTest("/live"));
    EXPECT_EQ(0u, registry.getRelayListenerCountForTest("/live"));
}

TEST_F(ListenerRegistryTest, CountsFollowEachMountAndDropToZeroWhenAllLeave) {
    const auto a = tavl::test::makeIdleSource<TestSource>("/a");
    const auto b = tavl::test::makeIdleSource<TestSource>("/b");
    // Asking about a mount that has had no listener gives zero.
    EXPECT_EQ(0u, registry.getListenerCount("/never"));

    ASSERT_TRUE(registry.addListener(makeListener(1, a)));
    // A server-type listener counts twice over: as one of the two listeners of /a and as its
    // single relay listener.
    ASSERT_TRUE(registry.addListener(makeListener(2, a, "tavlostream")));
    ASSERT_TRUE(registry.addListener(makeListener(3, b)));
    EXPECT_EQ(2u, registry.getListenerCount("/a"));
    EXPECT_EQ(1u, registry.getListenerCount("/b"));
    EXPECT_EQ(1u, registry.getRelayListenerCountForTest("/a"));
    EXPECT_EQ(3u, registry.getTotalListenerCount());

    // Removing an unknown id must change nothing; the three registered listeners stay.
    registry.removeListener(99);
    EXPECT_EQ(3u, registry.getListenersForTest().size());

    registry.removeListener(1);
    // The relay listener leaves through the same call as a player, and the relay count of /a must
    // fall from 1 to 0 with it.
    registry.removeListener(2);
    EXPECT_EQ(0u, registry.getListenerCount("/a"));
    EXPECT_EQ(1u, registry.getListenerCount("/b"));
    EXPECT_EQ(nullptr, registry.findListener(2));
    EXPECT_EQ(0u, registry.getRelayListenerCountForTest("/a"));
    EXPECT_EQ(1u, registry.getTotalListenerCount());
    // The emptied mount keeps its entry.
    EXPECT_TRUE(registry.hasMountEntryForTest("/a"));
}

// Pins the process teardown that emptied only two of the three maps, so downstream relays outlived it.
TEST_F(ListenerRegistryTest, ClearLetsGoOfEveryListenerDownstreamRelaysToo) {
    const auto source = tavl::test::makeIdleSource<TestSource>("/live");
    // Weak pointers watch the two sessions without keeping them alive. The inner scope then ends
    // the test's own strong references, so a session that survives clear() is being held somewhere
    // else.
    std::weak_ptr<HTTPListenerSession> player;
    std::weak_ptr<HTTPListenerSession> relay;
    {
        const auto playerListener = makeListener(1, source);
        const auto relayListener = makeListener(2, source, "tavlostream");
        ASSERT_TRUE(registry.addListener(playerListener));
        ASSERT_TRUE(registry.addListener(relayListener));
        player = playerListener;
        relay = relayListener;
    }

    // The checks follow without runPosted, so clear() has to release the sessions itself and not
    // through posted work.
    registry.clear();

    EXPECT_TRUE(player.expired());
    EXPECT_TRUE(relay.expired());
    EXPECT_EQ(0u, registry.getTotalListenerCount());
    EXPECT_EQ(nullptr, registry.findListener(2));
}

// Bytes held by what CountingAllocator allocated: a listener made with it, and its control block.
std::size_t countedBytes = 0;

// Used with std::allocate_shared, which places the object and its control block in one allocation.
// That memory is returned only when the last weak pointer has gone too, so countedBytes reveals a
// leftover weak reference that an expired() check would miss.
template <typename T>
struct CountingAllocator {
    using value_type = T;
    CountingAllocator() = default;
    // allocate_shared rebinds the allocator to an internal type of its own and needs this
    // conversion to do so.
    template <typename U>
    CountingAllocator(const CountingAllocator<U>&) {}
    T* allocate(std::size_t n) {
        countedBytes += n * sizeof(T);
        return std::allocator<T>().allocate(n);
    }
    void deallocate(T* p, std::size_t n) {
        countedBytes -= n * sizeof(T);
        std::allocator<T>().deallocate(p, n);
    }
    // The allocator has no state, so memory taken through one instance may be given back through
    // another.
    template <typename U>
    bool operator==(const CountingAllocator<U>&) const {
        return true;
    }
};

// A thread answers a repeated lookup from what it found before: that answer must end with the registration,
// wherever it ends, and must keep no memory of the listener once the listener is gone.
TEST_F(ListenerRegistryTest, AListenerFoundBeforeIsFoundOnlyWhileItsRegistrationLasts) {
    const auto source = tavl::test::makeIdleSource<TestSource>("/live");
    auto first = std::allocate_shared<HTTPListenerSession>(
        CountingAllocator<HTTPListenerSession>(), tls_socket_t(ioContext, nullptr, false), ioContext,
        server->strand, server.get(), source, 0, false,
        internalRequest("GET /live HTTP/1.1", "/live", std::map<std::string, std::string>{}), "10.0.0.1",
        StartMode::LiveEdge);
    first->listenerId = 5;
    // Shows that the counter really sees the allocation; without this, the zero expected further
    // down would prove nothing.
    ASSERT_NE(0u, countedBytes);
    ASSERT_TRUE(registry.addListener(first));
    ASSERT_EQ(first, registry.findListener(5));
    // The same lookup again on the same thread, so this one can be answered from what the thread
    // remembered.
    EXPECT_EQ(first, registry.findListener(5));
    {
        // Another registry made on this thread answers only from its own entries.
        ListenerRegistry other;
        // This thread has just found id 5 in the fixture's registry. A remembered answer must
        // therefore be tied to the registry it came from and not to the id alone.
        EXPECT_EQ(nullptr, other.findListener(5));
    }
    // Using and destroying the other registry must not disturb the answers of this one.
    EXPECT_EQ(first, registry.findListener(5));

    // Removed by another thread (a session ends on its own strand).
    std::thread([this] { registry.removeListener(5); }).join();
    EXPECT_EQ(nullptr, registry.findListener(5));
    // Drops the last strong reference. The count reaches zero only if no weak reference is left
    // either, since either kind would keep the shared block allocated.
    first.reset();
    EXPECT_EQ(0u, countedBytes);

    // A new listener under the same id, then the same one registered again (a move between mounts).
    const auto second = makeListener(5, source);
    // Same id, different object: an answer left over from the first listener would show up here as
    // a wrong or null pointer.
    ASSERT_TRUE(registry.addListener(second));
    EXPECT_EQ(second, registry.findListener(5));
    registry.removeListener(5);
    EXPECT_EQ(nullptr, registry.findListener(5));
    // The same object returns under the same id, so the lookup must recover after the null answer
    // just before it.
    ASSERT_TRUE(registry.addListener(second));
    EXPECT_EQ(second, registry.findListener(5));

    // clear() ends registrations without naming ids, and remembered answers have to end with them.
    registry.clear();
    EXPECT_EQ(nullptr, registry.findListener(5));
}

// The test holds the source throughout, so the null result at the end comes from the last listener
// leaving and not from the source having been destroyed.
TEST_F(ListenerRegistryTest, AttachedSourceIsTheListenersSourceWhileAnyListens) {
    const auto source = tavl::test::makeIdleSource<TestSource>("/live");
    EXPECT_EQ(nullptr, registry.getAttachedSource("/live"));

    ASSERT_TRUE(registry.addListener(makeListener(1, source)));
    EXPECT_EQ(source, registry.getAttachedSource("/live"));
    EXPECT_EQ(nullptr, registry.getAttachedSource("/other"));

    registry.removeListener(1);
    EXPECT_EQ(nullptr, registry.getAttachedSource("/live"));
}

// Two mounts with both kinds of listener, so each stop is checked for what it closes and for what
// it must leave open.
TEST_F(ListenerRegistryTest, StopsCloseOnlyTheMountsListenersAndRelayStopOnlyServerTypes) {
    const auto live = tavl::test::makeIdleSource<TestSource>("/live");
    const auto other = tavl::test::makeIdleSource<TestSource>("/other");
    const auto player = makeListener(1, live);
    const auto relay = makeListener(2, live, "tavlostream");
    const auto icecast = makeListener(3, live, "Icecast 2.4.4");
    const auto otherPlayer = makeListener(4, other);
    const auto otherRelay = makeListener(5, other, "tavlostream");
    for (const auto& listener : {player, relay, icecast, otherPlayer, otherRelay}) {
        ASSERT_TRUE(registry.addListener(listener));
    }

    registry.stopRelayListeners("/live");
    // A mount without listeners is accepted and has no effect.
    registry.stopRelayListeners("/nobody");
    // The closes are posted, so the closed flags can be checked only after the queue has been run.
    runPosted();
    EXPECT_FALSE(player->closed);
    EXPECT_TRUE(relay->closed);
    // Both server-type user agents are affected, not only "tavlostream".
    EXPECT_TRUE(icecast->closed);
    EXPECT_FALSE(otherPlayer->closed);
    EXPECT_FALSE(otherRelay->closed);

    // The player is the one listener of /live still open at this point, and this call must close
    // it too.
    registry.stopListeners("/live");
    registry.stopListeners("/nobody");
    runPosted();
    EXPECT_TRUE(player->closed);
    EXPECT_FALSE(otherPlayer->closed);
    EXPECT_FALSE(otherRelay->closed);
}

// When the destination has the same mount name, the move is logged as a reconnect. Otherwise the
// line names both mounts, even when there is nobody to move.
TEST_F(ListenerRegistryTest, MoveHandsEveryListenerToTheDestination) {
    const struct {
        const char* label;
        int listeners;
        const char* destinationMount;
        const char* log;
    } rows[] = {
        {"source reconnected", 3, "/live", "info|/live: Source reconnected - keeping 3 listeners\n"},
        {"fallback source", 3, "/fallback", "info|/live: Moving 3 listeners from /live to /fallback\n"},
        {"nobody listening", 0, "/fallback", "info|/live: Moving 0 listeners from /live to /fallback\n"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        const auto oldSource = tavl::test::makeIdleSource<TestSource>("/live");
        const auto destination = tavl::test::makeIdleSource<TestSource>(row.destinationMount);
        std::vector<std::shared_ptr<HTTPListenerSession>> listeners;
        for (int i = 0; i < row.listeners; ++i) {
            // The first listener of a row is server-type and the others are players, so three
            // listeners should give a relay count of 1 at the destination.
            listeners.push_back(makeListener(100 + i, oldSource, i == 0 ? "tavlostream" : "VLC/3.0.18"));
            ASSERT_TRUE(registry.addListener(listeners.back()));
        }

        registry.moveListeners("/live", destination);
        // Checked before runPosted: the line is written during the call itself, with the number of
        // listeners at that time.
        EXPECT_EQ(row.log, takeLog());
        runPosted();

        for (const auto& listener : listeners) {
            EXPECT_EQ(destination, listener->source);
            // A moved listener keeps its id and can still be found under it.
            EXPECT_EQ(listener, registry.findListener(listener->listenerId));
        }
        EXPECT_EQ(static_cast<std::size_t>(row.listeners), registry.getListenerCount(row.destinationMount));
        // With nobody moved there is no listener to bring an attached source or a relay count, so
        // these two checks apply only to the rows with listeners.
        if (row.listeners > 0) {
            EXPECT_EQ(1u, registry.getRelayListenerCountForTest(row.destinationMount));
            EXPECT_EQ(destination, registry.getAttachedSource(row.destinationMount));
        }
        // The registry is shared by the rows. Removing the listeners frees ids 100 to 102 for the
        // next row and leaves its counts to start from zero.
        for (const auto& listener : listeners) {
            registry.removeListener(listener->listenerId);
        }
        // Discards whatever the clean-up logged, since the next row compares its log text exactly.
        takeLog();
    }
}

// The relay stops only if it is enabled, on demand and set to auto-stop. Each of the next three
// rows turns off one of these, and the last row has no mount settings at all.
TEST_F(ListenerRegistryTest, LastListenerLeavingStopsOnlyAnOnDemandAutoStopRelay) {
    const struct {
        const char* label;
        std::shared_ptr<MountConfig> config;
        bool stops;
    } rows[] = {
        {"on-demand relay with auto-stop", relayConfig(true, true, true), true},
        {"auto-stop off", relayConfig(true, true, false), false},
        {"not on demand", relayConfig(true, false, true), false},
        {"relay disabled", relayConfig(false, true, true), false},
        {"mount no longer configured", nullptr, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        const auto source = tavl::test::makeIdleSource<TestSource>("/relay", row.config);
        bool registryLockedDuringStop = false;
        // Runs inside postStop, and so inside the removeListener call that caused it. The join
        // ensures that the probe's result is stored before the hook returns.
        source->onStop = [&] {
            // The stop must come after the registry's lock is released; probe it from another thread.
            std::thread probe([&] { registryLockedDuringStop = registry.isLockedForTest(); });
            probe.join();
        };
        ASSERT_TRUE(registry.addListener(makeListener(1, source)));
        ASSERT_TRUE(registry.addListener(makeListener(2, source)));

        // One of two listeners remains, so even the row that should stop must not do so yet.
        registry.removeListener(1);
        EXPECT_TRUE(source->stops.empty());

        registry.removeListener(2);
        if (row.stops) {
            // Exactly one stop, with keepListeners true. It is visible without runPosted because
            // the registry calls postStop before removeListener returns.
            EXPECT_EQ(std::vector<bool>{true}, source->stops);
            EXPECT_EQ("info|/relay: Zero listeners reached. Stopping relay.\n", takeLog());
            // Means something only in this branch, because the flag keeps its initial false when
            // the hook has not run.
            EXPECT_FALSE(registryLockedDuringStop);
        } else {
            EXPECT_TRUE(source->stops.empty());
            EXPECT_EQ("", takeLog());
        }
    }
}

// One of the two listeners on /live is server-type, which shows that adverts are not limited to
// players.
TEST_F(ListenerRegistryTest, AdvertGoesToEveryListenerOfTheMountOnly) {
    const auto live = tavl::test::makeIdleSource<TestSource>("/live");
    const auto first = makeListener<AdRecordingListener>(1, live);
    const auto second = makeListener<AdRecordingListener>(2, live, "tavlostream");
    const auto elsewhere = makeListener<AdRecordingListener>(3, tavl::test::makeIdleSource<TestSource>("/other"));
    for (const auto& listener : {first, second, elsewhere}) {
        ASSERT_TRUE(registry.addListener(listener));
    }
    // The advert stays opaque here: an aliasing pointer gives a distinct non-null one.
    const auto owner = std::make_shared<int>(0);
    // The pointer shares ownership with owner but carries its address under another type. It may
    // be compared and copied but not dereferenced, which is why the listeners here are
    // AdRecordingListener.
    const std::shared_ptr<MidrollAd> ad(owner, reinterpret_cast<MidrollAd*>(owner.get()));

    registry.insertAdForMount("/live", ad);

    // A vector with a single element checks both that the very same pointer arrived and that it
    // arrived once.
    EXPECT_EQ(std::vector<std::shared_ptr<MidrollAd>>{ad}, first->ads);
    EXPECT_EQ(std::vector<std::shared_ptr<MidrollAd>>{ad}, second->ads);
    EXPECT_TRUE(elsewhere->ads.empty());
}

// Both calls write into the same tree, so the result must be one icestats node with two source
// children and not two separate icestats nodes.
TEST_F(ListenerRegistryTest, ListClientsWritesOneSourceNodePerMount) {
    const auto live = tavl::test::makeIdleSource<TestSource>("/live");
    ASSERT_TRUE(registry.addListener(makeListener(11, live, "VLC/3.0.18", "10.0.0.1")));
    ASSERT_TRUE(registry.addListener(makeListener(12, live, "", "10.0.0.2")));

    boost::property_tree::ptree out;
    registry.writeListClients("/live", out);
    // A mount without listeners still gets its source node, with a count of 0.
    registry.writeListClients("/empty", out);

    ASSERT_EQ(1u, out.size());
    const auto& icestats = out.get_child("icestats");
    ASSERT_EQ(2u, icestats.count("source"));
    // A ptree keeps children in the order they were added, so /live comes first and /empty second.
    auto sourceIt = icestats.begin();

    const auto& liveNode = (sourceIt++)->second;
    EXPECT_EQ("/live", liveNode.get<std::string>("<xmlattr>.mount"));
    EXPECT_EQ(2, liveNode.get<int>("listeners"));
    // Keyed by address, so the test does not depend on the order in which the listeners are
    // written.
    std::map<std::string, std::pair<std::string, uint64_t>> clientsByAddress;
    for (const auto& [name, node] : liveNode) {
        // The source node also holds its attributes and the listeners count, which have no client
        // fields to read.
        if (name != "listener") {
            continue;
        }
        clientsByAddress[node.get<std::string>("IP")] = {node.get<std::string>("UserAgent"),
                                                         node.get<uint64_t>("ID")};
        EXPECT_GE(node.get<int64_t>("Connected"), 0);
    }
    using Client = std::pair<std::string, uint64_t>;
    // The client without a user-agent header must still have a UserAgent element, with empty text.
    EXPECT_EQ((std::map<std::string, Client>{{"10.0.0.1", {"VLC/3.0.18", 11}}, {"10.0.0.2", {"", 12}}}),
              clientsByAddress);
    // Counted separately, because two nodes with the same address would have merged into one map
    // entry.
    EXPECT_EQ(2u, liveNode.count("listener"));

    const auto& emptyNode = sourceIt->second;
    EXPECT_EQ("/empty", emptyNode.get<std::string>("<xmlattr>.mount"));
    EXPECT_EQ(0, emptyNode.get<int>("listeners"));
    EXPECT_EQ(0u, emptyNode.count("listener"));
}

// Eight threads repeatedly fill and empty two mounts. Each thread works with ids of its own, so
// the final state is known even though the order of the calls is not.
TEST_F(ListenerRegistryTest, ConcurrentAddsAndRemovesOfDistinctIdsLeaveItConsistent) {
    constexpr int kThreads = 8;
    constexpr int kPerThread = 50;
    constexpr int kRounds = 5;
    const auto a = tavl::test::makeIdleSource<TestSource>("/a");
    const auto b = tavl::test::makeIdleSource<TestSource>("/b");
    std::vector<std::vector<std::shared_ptr<HTTPListenerSession>>> perThread(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        for (int i = 0; i < kPerThread; ++i) {
            // Ids are unique across threads: thread 3 at index 7 gets 3008, and fifty per thread
            // stay well within the step of 1000. Even threads use /a and odd ones /b, so four
            // threads compete for each mount. Every fifth listener is server-type.
            perThread[t].push_back(makeListener(static_cast<uint64_t>(t * 1000 + i + 1), t % 2 == 0 ? a : b,
                                                i % 5 == 0 ? "tavlostream" : "VLC/3.0.18"));
        }
    }

    // Atomic because the worker threads all add to it; the result is checked after they have been
    // joined.
    std::atomic<int> refused{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < kRounds; ++round) {
                for (const auto& listener : perThread[t]) {
                    if (!registry.addListener(listener)) {
                        ++refused;
                    }
                }
                boost::property_tree::ptree out;
                // Reads run while other threads are adding and removing, so they overlap with
                // changes to the same mounts.
                registry.writeListClients(t % 2 == 0 ? "/a" : "/b", out);
                (void)registry.getAttachedSource("/a");
                for (const auto& listener : perThread[t]) {
                    registry.removeListener(listener->listenerId);
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }

    // No two sessions share an id and each is removed before its next round, so no add has a
    // reason to be refused.
    EXPECT_EQ(0, refused.load());
    EXPECT_TRUE(registry.getListenersForTest().empty());
    EXPECT_EQ(0u, registry.getListenerCount("/a"));
    EXPECT_EQ(0u, registry.getListenerCount("/b"));
    EXPECT_EQ(0u, registry.getRelayListenerCountForTest("/a"));
    EXPECT_EQ(0u, registry.getRelayListenerCountForTest("/b"));
    // The mount may become empty several times during the run, but with its default settings that
    // must not stop the source.
    EXPECT_TRUE(a->stops.empty());
    EXPECT_EQ("", takeLog());
}

} // namespace
