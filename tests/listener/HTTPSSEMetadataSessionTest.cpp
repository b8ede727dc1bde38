// Metadata subscribers over real loopback connections: one event object shared by every subscriber, a
// burst of changes to a subscriber that reads, and subscribers whose sockets stop taking bytes.

#include <sys/ioctl.h>
#include <sys/socket.h>
#include <linux/sockios.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "http/ListenerRegistry.h"
#include "http/SourceSessionMap.h"
#include "listener/HTTPListenerSession.h"
#include "listener/HTTPSSEMetadataSession.h"
#include "listener/MetadataSubscriberLobby.h"
#include "stream/HTTPSourceSession.h"
#include "stream/MetadataJSON.h"
#include "stream/SourceMetadata.h"
#include "support/TestSupport.h"
#include "support/TimingsOverride.h"
#include "support/WorkerFixture.h"
#include "Timings.h"

namespace {

using namespace std::chrono_literals;
using Connection = tavl::test::LoopbackConnection;
using tavl::test::waitUntil;

// The event a subscriber gets for a song without further metadata.
std::string eventOf(const std::string& song) {
    return formatSSEEvent(buildMetadataEventJSON(song, std::make_shared<SourceMetadataMap>()));
}

class HTTPSSEMetadataSessionTest : public ::testing::Test {
  protected:
    struct Subscriber {
        std::unique_ptr<Connection> connection;
        std::shared_ptr<HTTPSSEMetadataSession> session;
    };

    void SetUp() override {
        worker = std::make_unique<tavl::test::Worker>(&sources, &registry);
        source = std::make_shared<HTTPSourceSession>(tls_socket_t(worker->io, nullptr, false), worker->server.get(),
                                                     internalRequest("SOURCE /live HTTP/1.0", "/live"),
                                                     std::string("127.0.0.1"));
    }

    void TearDown() override {
        std::vector<std::weak_ptr<HTTPSSEMetadataSession>> sessions;
        for (auto& subscriber : subscribers) {
            sessions.push_back(subscriber.session);
            worker->onStrand([&] { subscriber.session->close(); });
        }
        subscribers.clear();
        EXPECT_TRUE(waitUntil(
            [&] {
                for (const auto& session : sessions) {
                    if (!session.expired()) {
                        return false;
                    }
                }
                return true;
            },
            5s, 5ms));
        source.reset();
        worker.reset();
    }

    // A subscriber made and started as request routing does it, with the options given.
    Subscriber& subscribe(int clientReceiveBuffer = 0, HTTPSSEMetadataSession::Options options = {}) {
        Subscriber& subscriber = subscribers.emplace_back();
        subscriber.connection = std::make_unique<Connection>(*worker->server, clientReceiveBuffer);
        subscriber.session = std::make_shared<HTTPSSEMetadataSession>(
            std::move(*subscriber.connection->serverEnd), worker->server.get(), source,
            internalRequest("GET /live/metadata HTTP/1.1", "/live/metadata", {{"accept", "text/event-stream"}}),
            std::string("127.0.0.1"), options);
        worker->onStrand([&] {
            source->addMetadataSubscriber(subscriber.session);
            subscriber.session->start();
        });
        return subscriber;
    }

    // Reads until what arrived ends with the text.
    static bool receiveUntilEndsWith(Connection& connection, const std::string& text,
                                     std::chrono::milliseconds timeout = 10s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        const auto endsWith = [&] {
            const std::string& got = connection.received;
            return got.size() >= text.size() && got.compare(got.size() - text.size(), text.size(), text) == 0;
        };
        while (!endsWith() && !connection.peerClosed && std::chrono::steady_clock::now() < deadline) {
            connection.readSome();
        }
        return endsWith();
    }

    // First, so that it is in place before the worker starts and back once every session has closed: a
    // mount's subscribers wait 1.5 s for its next source.
    tavl::test::TimingsOverride awaySoon{[](tavl::Timings& t) { t.subscriberAway = 1500ms; }};
    SourceSessionMap sources;
    ListenerRegistry registry;
    std::unique_ptr<tavl::test::Worker> worker;
    std::shared_ptr<HTTPSourceSession> source;
    std::deque<Subscriber> subscribers;
};

TEST_F(HTTPSSEMetadataSessionTest, SubscribersShareOneEventObject) {
    constexpr int count = 8;
    for (int i = 0; i < count; ++i) {
        Subscriber& subscriber = subscribe();
        ASSERT_TRUE(receiveUntilEndsWith(*subscriber.connection, eventOf(""))) << subscriber.connection->received;
    }
    // A title of 1 MB: a copy per subscriber would cost a megabyte each.
    const std::string song = "Artist - " + std::string(1 << 20, 'x');
    source->updateMetadata(song, nullptr, 0);
    const std::string event = eventOf(song);
    for (auto& subscriber : subscribers) {
        ASSERT_TRUE(receiveUntilEndsWith(*subscriber.connection, event));
    }
    std::set<const std::string*> held;
    worker->onStrand([&] {
        for (auto& subscriber : subscribers) {
            const std::string* last = subscriber.session->lastEventForTest();
            ASSERT_NE(nullptr, last);
            EXPECT_EQ(event, *last);
            held.insert(last);
        }
    });
    EXPECT_EQ(1u, held.size());

    // A subscriber that comes after the change starts with the same object.
    Subscriber& late = subscribe();
    ASSERT_TRUE(receiveUntilEndsWith(*late.connection, event));
    worker->onStrand([&] { held.insert(late.session->lastEventForTest()); });
    EXPECT_EQ(1u, held.size());
}

// The mount's source leaves: the subscriber stays connected and waits; the next source on the mount
// adopts it and its current title follows; a mount without a source for the away limit closes it.
TEST_F(HTTPSSEMetadataSessionTest, SubscriberWaitsForTheNextSourceAndClosesAfterTheAwayLimit) {
    auto& lobby = MetadataSubscriberLobby::instance();
    Subscriber& subscriber = subscribe();
    ASSERT_TRUE(receiveUntilEndsWith(*subscriber.connection, eventOf("")));
    const auto leave = [&](const std::shared_ptr<HTTPSourceSession>& from) {
        from->removeMetadataSubscriber(subscriber.session->getSubscriberId());
        lobby.sourceLeft("/live", {subscriber.session});
    };
    leave(source);
    EXPECT_EQ(1u, lobby.waitingCountForTest("/live"));
    EXPECT_FALSE(receiveUntilEndsWith(*subscriber.connection, "never", 1000ms));
    EXPECT_FALSE(subscriber.connection->peerClosed);

    auto next = std::make_shared<HTTPSourceSession>(tls_socket_t(worker->io, nullptr, false), worker->server.get(),
                                                    internalRequest("SOURCE /live HTTP/1.0", "/live"),
                                                    std::string("127.0.0.1"));
    next->updateMetadata("Next Song", nullptr, 0);
    lobby.adopt(next);
    EXPECT_EQ(0u, lobby.waitingCountForTest("/live"));
    ASSERT_TRUE(receiveUntilEndsWith(*subscriber.connection, eventOf("Next Song")));
    next->updateMetadata("Later Song", nullptr, 0);
    ASSERT_TRUE(receiveUntilEndsWith(*subscriber.connection, eventOf("Later Song")));

    leave(next);
    const auto left = std::chrono::steady_clock::now();
    receiveUntilEndsWith(*subscriber.connection, "never", 5000ms);
    EXPECT_TRUE(subscriber.connection->peerClosed);
    EXPECT_GE(std::chrono::steady_clock::now() - left, 1400ms);
    EXPECT_TRUE(waitUntil([&] { return lobby.waitingCountForTest("/live") == 0; }, 2s));
}

TEST_F(HTTPSSEMetadataSessionTest, BurstOfUpdatesLeavesAReadingSubscriberOpenWithTheNewestEvent) {
    struct Case {
        const char* name;
        bool workerBusy;
        int updates;
    };
    for (const Case& c : {Case{"worker busy during 1000 updates", true, 1000}, Case{"worker free", false, 1000},
                          Case{"worker busy during 30 updates", true, 30}}) {
        SCOPED_TRACE(c.name);
        Subscriber& subscriber = subscribe();
        Connection& connection = *subscriber.connection;
        ASSERT_TRUE(receiveUntilEndsWith(connection, eventOf(source->getSong())));
        const std::size_t before = connection.received.size();
        const std::string newest = "Song " + std::to_string(c.updates - 1);

        // A worker held up elsewhere finds the whole burst waiting at once.
        std::atomic<bool> release{!c.workerBusy};
        boost::asio::post(worker->io, [&release] {
            const auto deadline = std::chrono::steady_clock::now() + 10s;
            while (!release.load() && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(1ms);
            }
        });
        // The subscriber reads as fast as it can throughout.
        bool newestArrived = false;
        std::thread reader([&] { newestArrived = receiveUntilEndsWith(connection, eventOf(newest)); });
        source->updateMetadata("Burst start", nullptr, 0);
        for (int i = 0; i < c.updates; ++i) {
            source->updateMetadata("Song " + std::to_string(i), nullptr, 0);
        }
        release.store(true);
        reader.join();

        EXPECT_TRUE(newestArrived) << connection.received.size();
        EXPECT_FALSE(subscriber.session->closed.load());
        // Whole events, of songs in the order they were set: one far behind skips the oldest, never goes
        // back; one held up briefly gets them all.
        std::vector<int> songs;
        const std::string burst = connection.received.substr(before);
        for (std::size_t at = 0; at < burst.size();) {
            const std::size_t end = burst.find("\n\n", at);
            ASSERT_NE(std::string::npos, end);
            const std::string event = burst.substr(at, end + 2 - at);
            at = end + 2;
            if (event == eventOf("Burst start")) {
                EXPECT_TRUE(songs.empty());
                continue;
            }
            const std::size_t number = event.find("Song ");
            ASSERT_NE(std::string::npos, number) << event;
            const int song = std::stoi(event.substr(number + 5));
            EXPECT_EQ(eventOf("Song " + std::to_string(song)), event);
            EXPECT_TRUE(songs.empty() || song > songs.back());
            songs.push_back(song);
        }
        ASSERT_FALSE(songs.empty());
        EXPECT_EQ(c.updates - 1, songs.back());
        if (c.updates <= static_cast<int>(HTTPSSEMetadataSession::queueLimit)) {
            EXPECT_EQ(static_cast<std::size_t>(c.updates), songs.size());
        }

        // It goes on receiving.
        source->updateMetadata("After", nullptr, 0);
        EXPECT_TRUE(receiveUntilEndsWith(connection, eventOf("After")));
        EXPECT_FALSE(subscriber.session->closed.load());
    }
}

TEST_F(HTTPSSEMetadataSessionTest, OnlyASocketThatStopsTakingBytesIsClosed) {
    struct Case {
        const char* name;
        bool reads;
        std::size_t titleBytes;
    };
    for (const Case& c : {Case{"slow reader", true, 640 * 1024}, Case{"never reads", false, 4 << 20}}) {
        SCOPED_TRACE(c.name);
        HTTPSSEMetadataSession::Options options;
        // Wide enough that a loaded machine's scheduling gaps never pass for a stall.
        options.noProgressTimeout = c.reads ? 1200ms : 2s;
        if (c.reads) {
            // A small buffer, so that the event leaves in many writes, several no-progress times apart.
            options.sendBuffer = 16384;
        }
        Subscriber& subscriber = subscribe(16384, options);
        Connection& connection = *subscriber.connection;
        ASSERT_TRUE(receiveUntilEndsWith(connection, eventOf(source->getSong())));

        const std::string song = std::string(c.name) + " " + std::string(c.titleBytes, 'y');
        // Made before the update: the subscriber's reading starts as soon as its event goes out.
        const std::string event = c.reads ? eventOf(song) : std::string();
        source->updateMetadata(song, nullptr, 0);

        if (c.reads) {
            // About 200 KB/s: the event takes several times the no-progress time, but every write moves.
            const auto deadline = std::chrono::steady_clock::now() + 30s;
            while (!connection.received.ends_with(event) && !connection.peerClosed &&
                   std::chrono::steady_clock::now() < deadline) {
                char buffer[8192];
                boost::system::error_code error;
                const std::size_t n = connection.client.read_some(boost::asio::buffer(buffer), error);
                if (error && error != boost::asio::error::would_block) {
                    connection.peerClosed = true;
                    break;
                }
                connection.received.append(buffer, error ? 0 : n);
                std::this_thread::sleep_for(40ms);
            }
            EXPECT_TRUE(connection.received.ends_with(event)) << connection.received.size();
            EXPECT_FALSE(subscriber.session->closed.load());
            continue;
        }

        // The write stalls in a send buffer of the listeners' size, not one the kernel grew.
        std::this_thread::sleep_for(100ms);
        int sendBuffer = 0;
        int queued = 0;
        worker->onStrand([&] {
            ASSERT_FALSE(subscriber.session->closed.load());
            const int fd = subscriber.session->socket.lowest_layer()->native_handle();
            socklen_t length = sizeof sendBuffer;
            ASSERT_EQ(0, ::getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sendBuffer, &length));
            ASSERT_EQ(0, ::ioctl(fd, SIOCOUTQ, &queued));
        });
        EXPECT_GE(sendBuffer, ListenerSessionOptions::defaultSendBuffer);
        EXPECT_LE(sendBuffer, 2 * ListenerSessionOptions::defaultSendBuffer);
        EXPECT_LE(queued, 2 * ListenerSessionOptions::defaultSendBuffer);

        EXPECT_TRUE(waitUntil([&] { return subscriber.session->closed.load(); }, 10s, 10ms));
        // It left the source's map.
        EXPECT_TRUE(waitUntil(
            [&] {
                const auto subscribers = source->getMetadataSubscribersForTest();
                return std::find(subscribers.begin(), subscribers.end(), subscriber.session) ==
                       subscribers.end();
            },
            5s, 5ms));
        // The connection was reset, so the kernel holds nothing of it for a peer that stays: the client
        // reads what had reached it, then the reset, not the 4 MB event.
        boost::system::error_code error;
        std::size_t delivered = 0;
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (std::chrono::steady_clock::now() < deadline) {
            char buffer[65536];
            delivered += connection.client.read_some(boost::asio::buffer(buffer), error);
            if (error != boost::asio::error::would_block) {
                if (error) {
                    break;
                }
                continue;
            }
            std::this_thread::sleep_for(2ms);
        }
        EXPECT_EQ(boost::asio::error::connection_reset, error) << error.message();
        EXPECT_LT(delivered, c.titleBytes);
    }
}

} // namespace
