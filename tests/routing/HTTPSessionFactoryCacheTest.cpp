// The streamed answer of the origin cache over a loopback connection, with the origin played by the test
// through the transfer of the server's own cache: the first requester gets the body from the download's file as far as
// it is on disk, holds the listeners' send buffer, and is dropped when it takes nothing for the deadline.

#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/read.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "MountConfig.h"
#include "ServerConfig.h"
#include "listener/ListenerSessionOptions.h"
#include "relay/CachingProxy.h"
#include "relay/OriginDownload.h"
#include "Timings.h"
#include "routing/HTTPSessionFactory.h"
#include "routing/routes/CacheRoutes.h"
#include "support/ConfigOverride.h"
#include "support/ProcessMemory.h"
#include "support/TestCertificates.h"
#include "support/TestSupport.h"
#include "support/TimingsOverride.h"
#include "support/WorkerFixture.h"

namespace {

using namespace tavl::test;
using namespace std::chrono_literals;

const std::string cacheSegmentUrl = "http://origin:8000/hls/live/segment_1700000000_7.mp3";

// The bytes of the body at offset, so that any piece can be checked by its place.
std::string bodyPiece(std::size_t offset, std::size_t length) {
    std::string out(length, '\0');
    for (std::size_t i = 0; i < length; ++i) {
        out[i] = static_cast<char>(((offset + i) * 7 + (offset + i) / 4096) & 0xFF);
    }
    return out;
}

class HTTPSessionFactoryCacheTest : public ::testing::Test {
  protected:
    void SetUp() override {
        config.apply([this](ServerConfig& c) { c.proxyCachePath = tree.proxycache().string(); });
        OriginCacheOptions options;
        options.transfer = [this](const std::shared_ptr<OriginFetch>& fetch) { fetches.push_back(fetch); };
        cache.emplace(std::move(options));
        services.originCache = &*cache;
        mountConfig->name = "/radio";
        mountConfig->relayUrl = "http://origin:8000/live";
    }

    void TearDown() override {
        if (factory) {
            worker.onStrand([&] { factory->close(); });
        }
        factory.reset();
        fetches.clear();
        worker.stop();
    }

    // A factory on the server end of a player's connection that asks the cache for the segment.
    void requestSegment(int playerReceiveBuffer) {
        player = std::make_unique<LoopbackConnection>(*worker.server, playerReceiveBuffer);
        factory = std::make_shared<HTTPSessionFactory>(std::move(*player->serverEnd), worker.server.get(),
                                                       worker.server->clientTLSContext);
        worker.onStrand([&] {
            factory->request.method = "GET";
            factory->request.path = "/hls/radio/segment_1700000000_7.mp3";
            factory->request.requestLine = "GET " + factory->request.path + " HTTP/1.0";
            handleResponseFromCache(*factory, factory->routeServices(), cacheSegmentUrl, true, false, mountConfig, {});
        });
        ASSERT_EQ(fetches.size(), 1u);
    }

    void originHead(std::size_t length) {
        worker.onStrand([&] {
            CachingProxy::Headers head{{"content-type", "audio/mpeg"},
                                       {"content-length", std::to_string(length)}};
            ASSERT_TRUE(fetches[0]->onHead(head));
        });
    }

    void originBody(std::size_t offset, std::size_t length) {
        const std::string piece = bodyPiece(offset, length);
        worker.onStrand([&] { fetches[0]->onBody(piece.data(), piece.size()); });
    }

    void originEnd() {
        worker.onStrand([&] { fetches[0]->onEnd(boost::asio::error::eof, 200); });
    }

    bool factoryClosed() {
        bool closed = false;
        worker.onStrand([&] { closed = factory->isClosed(); });
        return closed;
    }

    bool segmentCached() { return !cache->getCacheFilePath(cacheSegmentUrl).empty(); }

    int serverSendBuffer() {
        int size = 0;
        socklen_t length = sizeof(size);
        worker.onStrand([&] {
            ::getsockopt(factory->socketForTest().lowest_layer()->native_handle(), SOL_SOCKET, SO_SNDBUF, &size,
                         &length);
        });
        return size;
    }

    ConfigOverride config;
    // A short no-progress deadline for streamed answers, set before the worker threads start and
    // restored after they stopped.
    TimingsOverride shortDeadline{[](tavl::Timings& t) { t.cacheAnswer = 300ms; }};
    TempTree tree;
    // The server's origin cache, made in SetUp over the test's cache directory.
    std::optional<CachingProxy> cache;
    ProcessServices services;
    Worker worker{nullptr, nullptr, &services};
    std::shared_ptr<MountConfig> mountConfig = std::make_shared<MountConfig>();
    std::vector<std::shared_ptr<OriginFetch>> fetches;
    std::unique_ptr<LoopbackConnection> player;
    std::shared_ptr<HTTPSessionFactory> factory;
};

// Over TLS the body passes through memory one chunk at a time, read back from the file.
TEST_F(HTTPSessionFactoryCacheTest, ATlsPlayerGetsTheWholeBody) {
    auto tlsContext = selfSignedServerContext("edge");
    boost::asio::io_context clientIo;
    boost::asio::ssl::context clientContext(boost::asio::ssl::context::tls_client);
    boost::asio::ssl::stream<boost::asio::ip::tcp::socket> client(clientIo, clientContext);
    client.next_layer().connect(worker.server->acceptor.local_endpoint());
    // Every read of the player ends within a few seconds.
    const timeval readLimit{5, 0};
    ::setsockopt(client.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &readLimit, sizeof(readLimit));
    boost::asio::ip::tcp::socket accepted(worker.server->ioContext);
    worker.server->acceptor.accept(accepted);
    auto serverEnd = std::make_shared<tls_socket_t>(std::move(accepted), tlsContext, true);
    std::atomic<bool> handshaken{false};
    boost::asio::post(worker.server->strand, [&] {
        serverEnd->sslStream->async_handshake(
            boost::asio::ssl::stream_base::server,
            [&](const boost::system::error_code& error) { handshaken = !error; });
    });
    client.handshake(boost::asio::ssl::stream_base::client);
    ASSERT_TRUE(waitUntil([&] { return handshaken.load(); }, 5s));
    factory = std::make_shared<HTTPSessionFactory>(std::move(*serverEnd), worker.server.get(),
                                                   worker.server->clientTLSContext);
    worker.onStrand([&] {
        factory->request.method = "GET";
        factory->request.requestLine = "GET /hls/radio/segment_1700000000_7.mp3 HTTP/1.0";
        handleResponseFromCache(*factory, factory->routeServices(), cacheSegmentUrl, true, false, mountConfig, {});
    });
    ASSERT_EQ(fetches.size(), 1u);
    constexpr std::size_t length = 100000;
    originHead(length);
    originBody(0, 40000);
    originBody(40000, length - 40000);
    originEnd();
    std::string received;
    boost::system::error_code error;
    char buffer[16384];
    while (!error) {
        received.append(buffer, client.read_some(boost::asio::buffer(buffer), error));
    }
    const auto end = received.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos) << error.message();
    EXPECT_TRUE(received.substr(end + 4) == bodyPiece(0, length))
        << received.size() - end - 4 << " bytes of body";
}

TEST_F(HTTPSessionFactoryCacheTest, APlayerGetsTheWholeBodyWhileItDownloadsThenTheConnectionEnds) {
    ASSERT_NO_FATAL_FAILURE(requestSegment(0));
    constexpr std::size_t length = 3 * 65536 + 100;
    originHead(length);
    // The origin slower than the player at first, then faster.
    for (std::size_t at = 0; at < length;) {
        const std::size_t piece = std::min<std::size_t>(at < 65536 ? 1000 : 65536, length - at);
        originBody(at, piece);
        at += piece;
        if (at < 65536) {
            player->receiveFor(2ms);
        }
    }
    originEnd();
    ASSERT_TRUE(player->receiveUntilClosed(5s));
    const auto end = player->received.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos);
    const std::string head = player->received.substr(0, end + 2);
    EXPECT_EQ(head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << head;
    EXPECT_NE(head.find("\r\ncontent-length: " + std::to_string(length) + "\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("\r\nCache-Proxied: streaming\r\n"), std::string::npos) << head;
    const std::string body = player->received.substr(end + 4);
    ASSERT_EQ(body.size(), length);
    EXPECT_TRUE(body == bodyPiece(0, length));
    EXPECT_TRUE(segmentCached());
}

// The answer used to queue every chunk the player had not taken in memory, and to wait for a player that
// never read for as long as it stayed connected, with the kernel's own choice of send buffer.
TEST_F(HTTPSessionFactoryCacheTest, APlayerThatStopsReadingCostsNoMemoryAndIsDroppedAtTheDeadline) {
    ASSERT_NO_FATAL_FAILURE(requestSegment(4096));
    EXPECT_EQ(serverSendBuffer(), 2 * ListenerSessionOptions::defaultSendBuffer)
        << "the kernel doubles what is set";
    constexpr std::size_t piece = 65536;
    constexpr std::size_t length = 512 * piece;
    originHead(length);
    const std::size_t before = heapInUse();
    for (std::size_t at = 0; at < length; at += piece) {
        originBody(at, piece);
    }
    const std::size_t grown = heapInUse() > before ? heapInUse() - before : 0;
    std::cout << "32 MiB from the origin to a player that reads nothing: the heap grew by " << grown
              << " bytes\n";
    EXPECT_LT(grown, 4u << 20);
    // The download goes on into the cache for other players.
    originEnd();
    EXPECT_TRUE(waitUntil([&] { return segmentCached(); }, 5s));
    // Nothing taken for the deadline: the connection goes.
    EXPECT_TRUE(waitUntil([&] { return factoryClosed(); }, 5s));
    EXPECT_LT(player->receiveFor(100ms).size(), length);
}

} // namespace
