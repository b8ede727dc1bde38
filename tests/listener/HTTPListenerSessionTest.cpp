// The listener session over loopback connections, fed by a real source session: its settings, the ICY
// head, the audio and metadata blocks a player receives, the deadlines that end it, and what a player
// that falls a whole ring behind receives.

#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "HttpHelpers.h"
#include "listener/ListenerFixtures.h"
#include "listener/ListenerStartup.h"
#include "stream/SourceMetadata.h"
#include "support/TestCertificates.h"
#include "support/TimingsOverride.h"

namespace {

using namespace tavl::test::listener;
using tavl::test::selfSignedServerContext;
using tavl::test::waitUntil;

class HTTPListenerSessionTest : public ListenerSessionFixture {
  protected:
    void setSong(const std::shared_ptr<HTTPSourceSession>& source, const std::string& song,
                 const Headers& entries = {}) {
        auto map = std::make_shared<SourceMetadataMap>();
        for (const auto& [key, value] : entries) {
            (*map)[key] = value;
        }
        worker->onStrand([&] { source->updateMetadata(song, map, 0); });
    }

    // A TLS player: the client end of a loopback connection, its handshake done with the server end, which
    // becomes a listener with startTlsListener.
    struct TlsClient {
        boost::asio::io_context io;
        boost::asio::ssl::context context{boost::asio::ssl::context::tls_client};
        boost::asio::ssl::stream<tcp::socket> stream{io, context};
        std::shared_ptr<tls_socket_t> serverEnd;
    };
    // receiveBuffer: the client's socket receive buffer, 0 for the system's.
    void connectTls(TlsClient& client, int receiveBuffer = 0) {
        client.stream.next_layer().open(tcp::v4());
        if (receiveBuffer > 0) {
            ::setsockopt(client.stream.next_layer().native_handle(), SOL_SOCKET, SO_RCVBUF, &receiveBuffer,
                         sizeof(receiveBuffer));
        }
        client.stream.next_layer().connect(worker->server->acceptor.local_endpoint());
        const timeval readLimit{5, 0};
        ::setsockopt(client.stream.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &readLimit,
                     sizeof(readLimit));
        tcp::socket accepted(worker->server->ioContext);
        worker->server->acceptor.accept(accepted);
        client.serverEnd = std::make_shared<tls_socket_t>(std::move(accepted), selfSignedServerContext(), true);
        std::atomic<bool> handshaken{false};
        worker->onStrand([&] {
            client.serverEnd->sslStream->async_handshake(
                boost::asio::ssl::stream_base::server,
                [&](const boost::system::error_code& error) { handshaken = !error; });
        });
        client.stream.handshake(boost::asio::ssl::stream_base::client);
        ASSERT_TRUE(waitUntil([&] { return handshaken.load(); }, 5s));
    }
    // The server end as a listener of the source from its oldest audio, ICY blocks every 1024 bytes
    // unless icyMetadata is 0; sendBuffer: the listener's socket send buffer, 0 for the session's own;
    // pollIntervalMs: the session's poll interval, 0 for its own.
    Player& startTlsListener(TlsClient& client, const std::shared_ptr<HTTPSourceSession>& source, uint64_t id,
                             int sendBuffer = 0, unsigned long icyMetadata = 1, int pollIntervalMs = 0) {
        Player& player = players.emplace_back();
        Request request = internalRequest("GET /live HTTP/1.1", "/live", Headers{{"user-agent", "tavlostream"}});
        request.listenerId = id;
        ListenerSessionOptions options;
        if (sendBuffer > 0) {
            options.sendBuffer = sendBuffer;
        }
        if (pollIntervalMs > 0) {
            options.pollIntervalMs = pollIntervalMs;
            options.pollSpreadMs = 0;
        }
        player.session = std::make_shared<HTTPListenerSession>(std::move(*client.serverEnd), worker->io,
                                                               worker->server->strand, worker->server.get(), source,
                                                               icyMetadata, false, std::move(request),
                                                               std::string("127.0.0.1"), StartMode::Oldest, options);
        worker->onStrand([&] {
            registry.addListener(player.session);
            player.session->start();
        });
        return player;
    }
    // Reads the player's ICY stream (1024-byte interval) until it holds audioBytes of audio or the time is
    // up, readSize bytes a read, pausing 1 ms every pauseEvery reads (0: never).
    static IcyStream readTlsIcy(TlsClient& client, std::size_t audioBytes, std::chrono::seconds limit,
                                std::size_t readSize, int pauseEvery = 0) {
        std::string received;
        IcyStream stream;
        std::vector<char> buffer(readSize);
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (int reads = 1; stream.audio.size() < audioBytes && std::chrono::steady_clock::now() < deadline;
             ++reads) {
            boost::system::error_code error;
            const std::size_t n = client.stream.read_some(boost::asio::buffer(buffer), error);
            if (error) {
                break;
            }
            received.append(buffer.data(), n);
            stream = parseIcy(splitHead(received).second, 1024);
            if (pauseEvery > 0 && reads % pauseEvery == 0) {
                std::this_thread::sleep_for(1ms);
            }
        }
        return stream;
    }
    // Every frame up to the last header received is whole and frames only go forward; only the read's
    // end may cut the last one.
    static void expectOnlyIntactFrames(const std::string& audio) {
        const std::string header(reinterpret_cast<const char*>(frameHeader), 4);
        const std::size_t last = audio.rfind(header);
        ASSERT_NE(std::string::npos, last);
        const FrameWalk walk = walkFrames(audio.substr(0, last));
        for (const auto& problem : walk.problems) {
            ADD_FAILURE() << problem;
        }
        EXPECT_TRUE(walk.cut.empty()) << walk.cut.size() << " frames cut short";
        const std::string end = audio.substr(last, std::min(audio.size() - last, frameSize));
        EXPECT_TRUE(walkFrames(end).problems.empty() && audio.size() - last < frameSize + 4)
            << "the last frame is not the start of a frame";
        EXPECT_EQ(0u, walk.leadingBytes);
        ASSERT_GE(walk.whole.size(), 2u);
        for (std::size_t i = 1; i < walk.whole.size(); ++i) {
            ASSERT_LT(walk.whole[i - 1].number, walk.whole[i].number);
        }
    }

    // A thread of its own writing bursts of every size against frames of 313 bytes, so that writes end
    // anywhere in a frame, about 2.3 MB/s in all, until stopped; frames numbered on from next.
    static std::thread startRacingWriter(const std::shared_ptr<StreamAudioBuffer>& ring, std::atomic<bool>& stop,
                                         uint32_t next) {
        return std::thread([ring, &stop, next]() mutable {
            constexpr std::size_t pieces[] = {1, 100, 313, 700, 1390};
            std::size_t turn = 0;
            for (int round = 0; round < 20000 && !stop.load(); ++round) {
                const std::string bytes = frames(2, next, 8);
                next += 8;
                for (std::size_t at = 0; at < bytes.size();) {
                    const std::size_t n = std::min(pieces[turn++ % std::size(pieces)], bytes.size() - at);
                    ring->write(reinterpret_cast<const uint8_t*>(bytes.data()) + at, static_cast<int64_t>(n));
                    at += n;
                }
                std::this_thread::sleep_for(1ms);
            }
        });
    }
};

// ---- Response head

std::string withoutDates(const std::string& head) {
    static const std::regex date("(Date|Expires): [^\r]*");
    return std::regex_replace(head, date, "$1: *");
}

TEST_F(HTTPListenerSessionTest, ResponseHeadCarriesTheSourceDescription) {
    const auto described = makeSource("/live", {{"content-type", "audio/mpeg"},
                                                {"ice-audio-info", "ice-samplerate=48000;ice-bitrate=192;ice-channels=2"},
                                                {"ice-bitrate", "192"},
                                                {"ice-name", "Ice Name"},
                                                {"icy-name", "Icy Name"},
                                                {"ice-public", "1"},
                                                {"ice-genre", "Rock"},
                                                {"icy-description", ""},
                                                {"ice-url", "http://radio.example"}});
    const auto bare = makeSource("/backup", {});
    const std::string describedLines = "Content-Type: audio/mpeg\r\n"
                                       "icy-br: 192\r\n"
                                       "ice-audio-info: ice-samplerate=48000;ice-bitrate=192;ice-channels=2\r\n"
                                       "icy-description: \r\n"
                                       "icy-genre: Rock\r\n"
                                       "icy-name: Icy Name\r\n"
                                       "icy-pub: 1\r\n"
                                       "icy-samplerate: 48000\r\n"
                                       "icy-channels: 2\r\n"
                                       "icy-url: http://radio.example\r\n";
    const std::string bareLines = "Content-Type: audio/mpeg\r\n"
                                  "icy-br: 128\r\n"
                                  "ice-audio-info: ice-samplerate=44100;ice-bitrate=128;ice-channels=2\r\n"
                                  "icy-description: \r\n"
                                  "icy-genre: \r\n"
                                  "icy-name: \r\n"
                                  "icy-pub: 0\r\n"
                                  "icy-samplerate: 44100\r\n"
                                  // No URL from the encoder: no empty "icy-url:" line.
                                  "icy-channels: 2\r\n";
    const struct {
        const char* label;
        std::shared_ptr<HTTPSourceSession> source;
        const std::string& lines;
        unsigned long icyMetadata;
        const char* userAgent;
        bool isHead;
        const char* metaintLine;
    } rows[] = {
        {"player without metadata", described, describedLines, 0, "VLC/3.0.18", false, ""},
        {"browser with metadata", described, describedLines, 1, "Mozilla/5.0", false, "icy-metaint: 16384\r\n"},
        {"peer server with metadata", described, describedLines, 1, "tavlostream", false, "icy-metaint: 1024\r\n"},
        {"source without a description", bare, bareLines, 0, "VLC/3.0.18", false, ""},
        {"HEAD request", described, describedLines, 1, "Mozilla/5.0", true, "icy-metaint: 16384\r\n"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        ListenOptions options;
        options.icyMetadata = row.icyMetadata;
        options.userAgent = row.userAgent;
        options.isHead = row.isHead;
        Player& player = listen(row.source, options);
        const std::string expected = std::string("HTTP/1.1 200 OK\r\n"
                                                 "Server: tavlostream\r\n") +
                                     row.lines +
                                     "Accept-Ranges: none\r\n"
                                     "Connection: Close\r\n" +
                                     row.metaintLine +
                                     "Cache-Control: max-age=0, no-cache, no-store\r\n"
                                     "Date: *\r\n"
                                     "Expires: *\r\n"
                                     "Pragma: no-cache\r\n"
                                     "Access-Control-Allow-Origin: *\r\n"
                                     "Access-Control-Expose-Headers: Content-Type, icy-metaint, icy-br, "
                                     "ice-audio-info, icy-description, icy-genre, icy-name, icy-samplerate, "
                                     "icy-url\r\n"
                                     "Connection: close\r\n\r\n";
        if (row.isHead) {
            // The head alone, then the connection ends.
            EXPECT_TRUE(player.connection->receiveUntilClosed());
            EXPECT_EQ(expected, withoutDates(player.connection->received));
            EXPECT_TRUE(isClosed(player));
        } else {
            const std::string received = player.connection->receive(expected.size());
            EXPECT_EQ(expected, withoutDates(splitHead(received).first));
            EXPECT_FALSE(isClosed(player));
        }
    }
}

// ---- Audio and metadata blocks

TEST_F(HTTPListenerSessionTest, ListenerGetsWholeFramesUpToTheHoldBackWithABlockEveryInterval) {
    const auto source = makeSource("/live", {{"content-type", "audio/mpeg"}});
    const std::string first = frames(1, 0, 60);
    feed(source, first);

    // A peer server: interval 1024, and blocks carry the map as JSON.
    ListenOptions options;
    options.icyMetadata = 1;
    options.userAgent = "tavlostream";
    Player& player = listen(source, options);
    // The oldest audio, moved on to the first whole frame; the newest 1024 bytes stay back.
    const std::size_t audioStart = frameSize;
    std::size_t expectedAudio = first.size() - 1024 - audioStart;
    const auto audioReceived = [&] {
        return parseIcy(splitHead(player.connection->received).second, 1024).audio.size();
    };
    ASSERT_TRUE(waitUntil(
        [&] {
            player.connection->receiveFor(20ms);
            return audioReceived() >= expectedAudio;
        },
        5s));

    setSong(source, "Song A", {{"artwork_url", "/art/a.png"}});
    const std::string second = frames(1, 60, 60);
    feed(source, second);
    expectedAudio += second.size();
    ASSERT_TRUE(waitUntil(
        [&] {
            player.connection->receiveFor(20ms);
            return audioReceived() >= expectedAudio;
        },
        5s));
    // Nothing of the held-back bytes follows, however long the player waits.
    player.connection->receiveFor(800ms);

    const IcyStream stream = parseIcy(splitHead(player.connection->received).second, 1024);
    EXPECT_TRUE(stream.problems.empty());
    const std::string fed = first + second;
    EXPECT_EQ(fed.substr(audioStart, expectedAudio), stream.audio);
    const FrameWalk walk = walkFrames(stream.audio);
    EXPECT_EQ(0u, walk.leadingBytes);
    ASSERT_FALSE(walk.whole.empty());
    EXPECT_EQ((FrameId{1, 1}), walk.whole.front());

    // The first block after the first 1024 bytes, then a zero byte per interval until the song changes.
    ASSERT_EQ(expectedAudio / 1024, stream.blocks.size());
    const std::size_t changedAt = (first.size() - 1024 - audioStart) / 1024;
    for (std::size_t i = 0; i < stream.blocks.size(); ++i) {
        SCOPED_TRACE(i);
        if (i == 0) {
            EXPECT_EQ("StreamTitle='';json='{}';", stream.blocks[i]);
        } else if (i == changedAt) {
            EXPECT_EQ("StreamTitle='Song A';StreamUrl='/art/a.png';json='{\"artwork_url\":\"/art/a.png\"}';",
                      stream.blocks[i]);
        } else {
            EXPECT_EQ("", stream.blocks[i]);
        }
    }
    EXPECT_FALSE(isClosed(player));
}

// Over TLS the blocks travel in the records of the audio around them, as they share a plain send: a
// peer server's 1024-byte interval costs no record of its own per block.
TEST_F(HTTPListenerSessionTest, TlsListenerGetsItsBlocksInTheRecordsOfTheAudio) {
    const auto source = makeSource("/live", {{"content-type", "audio/mpeg"}});
    const std::string fed = frames(1, 0, 60);
    feed(source, fed);

    TlsClient client;
    connectTls(client);

    // Every record the player receives from here on.
    static int records = 0;
    records = 0;
    SSL_set_msg_callback(client.stream.native_handle(),
                         [](int written, int, int contentType, const void*, size_t, SSL*, void*) {
                             if (written == 0 && contentType == SSL3_RT_HEADER) {
                                 ++records;
                             }
                         });
    startTlsListener(client, source, 900);

    // The oldest audio from the first whole frame on, the newest 1024 bytes held back.
    const std::size_t expectedAudio = fed.size() - 1024 - frameSize;
    const IcyStream stream = readTlsIcy(client, expectedAudio, 5s, 65536);
    EXPECT_TRUE(stream.problems.empty());
    EXPECT_EQ(fed.substr(frameSize, expectedAudio), stream.audio);
    ASSERT_EQ(expectedAudio / 1024, stream.blocks.size());
    EXPECT_EQ("StreamTitle='';json='{}';", stream.blocks.front());
    // The head, the audio in chunks of up to eight intervals, and the session tickets of the handshake.
    EXPECT_LE(records, 8);
}

// A slow TLS player behind small socket buffers: the listener's records are often left half sent and
// finished when the socket takes more, and the ICY stream still arrives byte for byte.
TEST_F(HTTPListenerSessionTest, TlsListenerStreamStaysExactBehindASmallSendBuffer) {
    const auto source = makeSource("/live", {{"content-type", "audio/mpeg"}});
    const std::string fed = frames(1, 0, 300);
    feed(source, fed);

    const int smallBuffer = 4096;
    TlsClient client;
    connectTls(client, smallBuffer);
    Player& player = startTlsListener(client, source, 901, smallBuffer);

    const std::size_t expectedAudio = fed.size() - 1024 - frameSize;
    const IcyStream stream = readTlsIcy(client, expectedAudio, 10s, 1500, 8);
    EXPECT_TRUE(stream.problems.empty());
    EXPECT_TRUE(fed.substr(frameSize, expectedAudio) == stream.audio);
    EXPECT_EQ(expectedAudio / 1024, stream.blocks.size());
    EXPECT_FALSE(isClosed(player));
}

TEST_F(HTTPListenerSessionTest, MetadataBlocksCarryChangesOnlyAndStayWellFormed) {
    const auto source = makeSource("/live", {{"content-type", "audio/mpeg"}});
    const std::string longTitle(5000, 'x');
    const std::string longText = "StreamTitle='" + std::string(4077 - 13, 'x') + "';";
    struct Step {
        const char* label;
        std::string song;
        Headers entries;
        std::string text;  // "" for the single zero byte
        std::size_t units;
    };
    const std::vector<Step> plainPlayer = {
        {"first block carries the title", "A", {}, "StreamTitle='A';", 2},
        {"unchanged", "A", {}, "", 0},
        {"changed", "B", {}, "StreamTitle='B';", 2},
        {"changed back", "A", {}, "StreamTitle='A';", 2},
        {"artwork as a relative path", "A", {{"artwork_url", "/art/x.png"}},
         "StreamTitle='A';StreamUrl='/art/x.png';", 3},
        {"a zero byte in the title is dropped", std::string("A\0B", 3), {}, "StreamTitle='AB';", 2},
        {"a text too long for a block is cut before its closing quote", longTitle, {}, longText, 255},
        {"the cut text unchanged", longTitle, {}, "", 0},
    };
    const std::vector<Step> peerServer = {
        {"peer gets the map as JSON", "A", {{"artwork_url", "/art/x.png"}},
         "StreamTitle='A';StreamUrl='/art/x.png';json='{\"artwork_url\":\"/art/x.png\"}';", 5},
    };
    const struct {
        const char* label;
        const char* userAgent;
        const std::vector<Step>& steps;
        int64_t metaInt;
    } players[] = {{"plain player", "VLC/3.0.18", plainPlayer, 16384},
                   {"peer server", "tavlostream", peerServer, 1024}};

    for (const auto& who : players) {
        SCOPED_TRACE(who.label);
        ListenOptions options;
        options.icyMetadata = 1;
        options.userAgent = who.userAgent;
        // Unstarted: the test asks for each block itself, one write at a time.
        Player& player = listen(source, options, false);
        std::size_t expectedBytes = 0;
        for (const Step& step : who.steps) {
            SCOPED_TRACE(step.label);
            setSong(source, step.song, step.entries);
            std::atomic<bool> continued{false};
            worker->onStrand([&] { player.session->sendIcyMetadata([&] { continued = true; }); });
            expectedBytes += 1 + 16 * step.units;
            const std::string& received = player.connection->receive(expectedBytes);
            ASSERT_EQ(expectedBytes, received.size());
            const std::string block = received.substr(expectedBytes - 1 - 16 * step.units);
            EXPECT_EQ(step.units, static_cast<uint8_t>(block[0]));
            // The text, its terminating zero, then zero padding up to the unit boundary.
            EXPECT_EQ(step.text, block.substr(1, step.text.size()));
            EXPECT_EQ(std::string(16 * step.units - step.text.size(), '\0'), block.substr(1 + step.text.size()));
            EXPECT_TRUE(waitUntil([&] { return continued.load(); }, 2s, 1ms));
        }
    }
}

// ---- What ends a listener

TEST_F(HTTPListenerSessionTest, PlayerThatTakesNothingIsClosedByTheInactivityDeadline) {
    // The session's deadline, armed at its start and pushed on by each write that completes, comes from the
    // process's timers (15 s by default, TimingsTest), shortened here.
    tavl::test::TimingsOverride timers([](tavl::Timings& t) {
        t.sessionInactivity = 3000ms;
        t.listenerInactivity = 3000ms;
    });
    const auto source = makeSource("/live", {{"content-type", "audio/mpeg"}});
    feed(source, frames(1, 0, 300));
    ListenOptions options;
    options.playerReceiveBuffer = 4096;
    options.serverSendBuffer = 4096;
    Player& player = listen(source, options);
    // The first chunk fills the socket and stays under way; no write completes from then on.
    ASSERT_TRUE(waitUntil([&] { return writeBlocked(player); }, 5s, 20ms));
    EXPECT_TRUE(waitUntil([&] { return isClosed(player); }, 10s, 50ms));
    // Closed first, then out of the registry in the same strand step.
    EXPECT_TRUE(waitUntil([&] { return registry.getListenerCount("/live") == 0; }, 5s, 5ms));
}

TEST_F(HTTPListenerSessionTest, TimeLimitEndsTheSession) {
    mountConfigs["/live"]->maxListenerDuration = 1;
    const auto source = makeSource("/live", {{"content-type", "audio/mpeg"}});
    feed(source, frames(1, 0, 40));
    Player& player = listen(source, {});
    EXPECT_TRUE(player.connection->receiveUntilClosed(10s));
    EXPECT_TRUE(isClosed(player));
    EXPECT_FALSE(splitHead(player.connection->received).second.empty());
}

TEST_F(HTTPListenerSessionTest, HangUpClosesOnceAndLeavesTheRegistry) {
    const auto source = makeSource("/live", {{"content-type", "audio/mpeg"}});
    Player& player = listen(source, {});
    player.connection->receive(100);
    EXPECT_EQ(1u, registry.getListenerCount("/live"));
    player.connection->client.close();
    ASSERT_TRUE(waitUntil([&] { return isClosed(player); }, 5s, 5ms));
    // The session is marked closed before it leaves the registry, in the same strand step.
    EXPECT_TRUE(waitUntil([&] { return registry.getListenerCount("/live") == 0; }, 5s, 5ms));
    bool again = true;
    worker->onStrand([&] { again = player.session->close(); });
    EXPECT_FALSE(again);
}

// A player that stops reading while the source goes on: the send under way is overtaken by the writer.
// What the player then receives must be whole, unaltered frames, and the stream resumes at the newest audio.
TEST_F(HTTPListenerSessionTest, LappedListenerGetsNoOverwrittenBytes) {
    const auto source = makeSource("/live", {{"content-type", "audio/mpeg"}});
    feed(source, frames(1, 0, 380));
    ListenOptions options;
    options.playerReceiveBuffer = 4096;
    options.serverSendBuffer = 4096;
    Player& player = listen(source, options);
    ASSERT_TRUE(waitUntil([&] { return writeBlocked(player); }, 5s, 20ms));
    // Well over three rings while the player reads nothing.
    feed(source, frames(1, 300, 1400));
    player.connection->receiveFor(1500ms);
    feed(source, frames(1, 1700, 60));
    player.connection->receiveFor(1500ms);

    const std::string audio = splitHead(player.connection->received).second;
    const FrameWalk walk = walkFrames(audio);
    for (const auto& problem : walk.problems) {
        ADD_FAILURE() << problem;
    }
    EXPECT_EQ(0u, walk.leadingBytes);
    ASSERT_GE(walk.whole.size(), 2u);
    std::size_t jumps = 0;
    for (std::size_t i = 1; i < walk.whole.size(); ++i) {
        ASSERT_LT(walk.whole[i - 1].number, walk.whole[i].number);
        jumps += walk.whole[i].number != walk.whole[i - 1].number + 1 ? 1 : 0;
    }
    EXPECT_GE(jumps, 1u);
    // Resumed at the newest audio and still streaming.
    EXPECT_GE(walk.whole.back().number, 1700u);
    EXPECT_FALSE(isClosed(player));
    EXPECT_NE(std::string::npos, log().find("/live: Listener fell a whole ring behind")) << log();
}

// Players overtaken by the writer: one stops reading while its send is under way (with and without
// metadata blocks falling inside frames), one waits at the live edge when a single write longer than the
// ring arrives. Each gets whole frames across its resync: the frame it was inside is finished from a copy
// taken while it was intact, then the stream goes on at a frame start of the newest audio.
TEST_F(HTTPListenerSessionTest, LappedListenerGetsWholeFramesAcrossTheResync) {
    const struct {
        const char* label;
        uint64_t metaInt;
        bool stalls;
    } rows[] = {
        {"send under way", 0, true},
        {"send under way, blocks inside frames", 1000, true},
        {"waiting for audio when one write laps the ring", 0, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        const auto source = makeSource("/live", {{"content-type", "audio/mpeg"}});
        feed(source, frames(1, 0, 380));
        ListenOptions options;
        options.icyMetadata = row.metaInt != 0 ? 1 : 0;
        if (row.stalls) {
            options.playerReceiveBuffer = 4096;
            options.serverSendBuffer = 4096;
        }
        if (row.metaInt != 0) {
            options.session.metaInt = row.metaInt;
        }
        options.session.pollIntervalMs = 20;
        options.session.pollSpreadMs = 0;
        Player& player = listen(source, options, false);
        worker->onStrand([&] {
            registry.addListener(player.session);
            player.session->start();
        });
        const auto audio = [&] {
            const std::string body = splitHead(player.connection->received).second;
            return row.metaInt != 0 ? parseIcy(body, row.metaInt).audio : body;
        };
        if (row.stalls) {
            ASSERT_TRUE(waitUntil([&] { return writeBlocked(player); }, 5s, 20ms));
            // Well over three rings while the player reads nothing.
            feed(source, frames(1, 380, 1400));
        } else {
            ASSERT_TRUE(waitUntil(
                [&] {
                    player.connection->receiveFor(20ms);
                    return audio().size() + 1024 + 2 * frameSize >= 380 * frameSize;
                },
                5s));
            const std::string burst = frames(1, 380, 500);
            feed(source, burst, burst.size());
        }
        player.connection->receiveFor(1500ms);
        feed(source, frames(1, 1780, 60));
        player.connection->receiveFor(1500ms);

        const std::string received = audio();
        const FrameWalk walk = walkFrames(received);
        for (const auto& problem : walk.problems) {
            ADD_FAILURE() << problem;
        }
        EXPECT_EQ(0u, walk.leadingBytes);
        // Only the last frame may be cut: there the newest bytes are held back.
        const std::size_t lastStart = received.rfind(std::string(reinterpret_cast<const char*>(frameHeader), 4));
        const bool lastCut = lastStart != std::string::npos && received.size() - lastStart < frameSize;
        EXPECT_EQ(lastCut ? 1u : 0u, walk.cut.size());
        ASSERT_GE(walk.whole.size(), 2u);
        std::size_t jumps = 0;
        for (std::size_t i = 1; i < walk.whole.size(); ++i) {
            ASSERT_LT(walk.whole[i - 1].number, walk.whole[i].number);
            jumps += walk.whole[i].number != walk.whole[i - 1].number + 1 ? 1 : 0;
        }
        EXPECT_GE(jumps, 1u);
        EXPECT_GE(walk.whole.back().number, 1780u);
        EXPECT_FALSE(isClosed(player));
        worker->onStrand([&] { player.session->close(); });
    }
    EXPECT_NE(std::string::npos, log().find("/live: Listener fell a whole ring behind")) << log();
}

// Slow players while a writer on another thread keeps lapping them: sends run close to the lap edge as the
// writer overwrites the ring beside them. Every byte a player gets must still be the frame it names, in
// order, and every frame whole across the resyncs (the frame a send was inside when the writer overtook the
// start of that frame too), however the sends and the writes fall.
TEST_F(HTTPListenerSessionTest, PlayersRacingAWriterOnAnotherThreadGetOnlyIntactFrames) {
    const auto source = makeSource("/live", {{"content-type", "audio/mpeg"}});
    feed(source, frames(1, 0, 380));
    constexpr int playerCount = 3;
    std::vector<Player*> racing;
    for (int k = 0; k < playerCount; ++k) {
        ListenOptions options;
        options.playerReceiveBuffer = 4096;
        options.serverSendBuffer = 4096;
        options.session.pollIntervalMs = 20;
        options.session.pollSpreadMs = 0;
        Player& player = listen(source, options, false);
        worker->onStrand([&] {
            registry.addListener(player.session);
            player.session->start();
        });
        racing.push_back(&player);
    }
    const std::shared_ptr<StreamAudioBuffer> ring = source->getAudioBuffer();
    std::atomic<bool> stop{false};
    std::thread writer = startRacingWriter(ring, stop, 380);
    const auto deadline = std::chrono::steady_clock::now() + 2500ms;
    while (std::chrono::steady_clock::now() < deadline) {
        for (Player* player : racing) {
            player->connection->readSome();
        }
        // Slower than the writer, but not so slow that a poll wait alone is lapped.
        std::this_thread::sleep_for(4ms);
    }
    stop.store(true);
    writer.join();

    for (int k = 0; k < playerCount; ++k) {
        SCOPED_TRACE("player " + std::to_string(k));
        const Player& player = *racing[static_cast<std::size_t>(k)];
        expectOnlyIntactFrames(splitHead(player.connection->received).second);
        EXPECT_FALSE(isClosed(player));
    }
    // The writer did lap the players (how often depends on the machine's load).
    EXPECT_NE(std::string::npos, log().find("/live: Listener fell a whole ring behind"));
}

// The same race over TLS without ICY blocks, where the audio is encrypted straight out of the ring: the
// records carry only bytes that were intact under the ring's lock, whole frames across every lap.
TEST_F(HTTPListenerSessionTest, TlsPlayersRacingAWriterGetOnlyIntactFrames) {
    const auto source = makeSource("/live", {{"content-type", "audio/mpeg"}});
    feed(source, frames(1, 0, 380));
    constexpr int playerCount = 3;
    std::vector<std::unique_ptr<TlsClient>> clients;
    std::vector<Player*> racing;
    for (int k = 0; k < playerCount; ++k) {
        auto& client = *clients.emplace_back(std::make_unique<TlsClient>());
        connectTls(client, 4096);
        racing.push_back(&startTlsListener(client, source, 910 + static_cast<uint64_t>(k), 4096, 0, 20));
        client.stream.next_layer().non_blocking(true);
    }
    std::vector<std::string> received(playerCount);
    std::atomic<bool> stop{false};
    std::thread writer = startRacingWriter(source->getAudioBuffer(), stop, 380);
    const auto deadline = std::chrono::steady_clock::now() + 2500ms;
    while (std::chrono::steady_clock::now() < deadline) {
        for (int k = 0; k < playerCount; ++k) {
            // What one read of a slow player's socket gives.
            char buffer[2048];
            boost::system::error_code error;
            const std::size_t n = clients[static_cast<std::size_t>(k)]->stream.read_some(boost::asio::buffer(buffer), error);
            received[static_cast<std::size_t>(k)].append(buffer, n);
        }
        std::this_thread::sleep_for(4ms);
    }
    stop.store(true);
    writer.join();

    for (int k = 0; k < playerCount; ++k) {
        SCOPED_TRACE("player " + std::to_string(k));
        expectOnlyIntactFrames(splitHead(received[static_cast<std::size_t>(k)]).second);
        EXPECT_FALSE(isClosed(*racing[static_cast<std::size_t>(k)]));
    }
    EXPECT_NE(std::string::npos, log().find("/live: Listener fell a whole ring behind"));
}

// An encoder that drops in the middle of a frame and comes back: the listener, which never sends into a
// frame not yet written in full, goes on with the new connection's first frame, never with older bytes.
TEST_F(HTTPListenerSessionTest, ListenerPastAnUnfinishedFrameGoesOnWithTheReturningEncoder) {
    const auto source = makeSource("/live", {{"content-type", "audio/mpeg"}});
    const std::string unfinished = frame(1, 60).substr(0, 150);
    feed(source, frames(1, 0, 60) + unfinished);
    ListenOptions options;
    // Nothing held back, so that the listener reaches into the unfinished frame.
    options.session.holdBackBytes = 0;
    options.session.pollIntervalMs = 20;
    options.session.pollSpreadMs = 0;
    Player& player = listen(source, options, false);
    worker->onStrand([&] {
        registry.addListener(player.session);
        player.session->start();
    });
    const auto audio = [&] { return splitHead(player.connection->received).second; };
    ASSERT_TRUE(waitUntil(
        [&] {
            player.connection->receiveFor(20ms);
            return audio().size() >= 59 * frameSize;
        },
        5s));
    worker->onStrand([&] { source->getAudioBuffer()->alignWritePositionToFrame(SyncType::MPEGAudio); });
    feed(source, frames(2, 0, 30));
    ASSERT_TRUE(waitUntil(
        [&] {
            player.connection->receiveFor(20ms);
            const FrameWalk walk = walkFrames(audio());
            return !walk.whole.empty() && walk.whole.back() == FrameId{2, 29};
        },
        5s));
    player.connection->receiveFor(200ms);

    const FrameWalk walk = walkFrames(audio());
    for (const auto& problem : walk.problems) {
        ADD_FAILURE() << problem;
    }
    EXPECT_EQ(0u, walk.leadingBytes);
    std::vector<FrameId> expected;
    for (uint32_t n = 1; n < 60; ++n) {
        expected.push_back({1, n});
    }
    for (uint32_t n = 0; n < 30; ++n) {
        expected.push_back({2, n});
    }
    EXPECT_EQ(expected, walk.whole);
    EXPECT_TRUE(walk.cut.empty());
    EXPECT_FALSE(isClosed(player));
}

// ---- Web root paths

TEST_F(HTTPListenerSessionTest, WebrootPathsResolveOnlyInsideTheWebroot) {
    // Pins the root being resolved as well as the file: a root written "./webroot" (as the shipped examples
    // write it), through a link or with dot segments refused every pre- and post-roll inside it.
    namespace fs = std::filesystem;
    tavl::test::TempTree tree;
    const fs::path webroot = tree.webroot();
    fs::create_directories(webroot / "ads");
    fs::create_directories(tree.root() / "webroot2");
    tavl::test::writeFile(webroot / "ads" / "a.mp3", "x");
    tavl::test::writeFile(tree.root() / "outside.mp3", "x");
    tavl::test::writeFile(tree.root() / "webroot2" / "b.mp3", "x");
    fs::create_symlink(tree.root() / "outside.mp3", webroot / "ads" / "link.mp3");
    fs::create_symlink("a.mp3", webroot / "ads" / "inner.mp3");
    fs::create_symlink(webroot, tree.root() / "site");
    const std::string inside = fs::canonical(webroot / "ads" / "a.mp3").string();

    // Each root spelling is how the load may hold it: a relative root is made absolute with its "." kept.
    const std::string relativeRoot = "./" + fs::relative(webroot, fs::current_path()).string();
    const std::vector<std::pair<std::string, std::string>> roots = {
        {"absolute", webroot.string()},
        {"relative, as loaded", (fs::current_path() / relativeRoot).string()},
        {"dot segments", (tree.root() / "." / "conf" / ".." / "webroot").string()},
        {"trailing slash", webroot.string() + "/"},
        {"root through a link", (tree.root() / "site").string()},
    };
    const struct {
        const char* label;
        std::string path;
        bool resolved;
    } rows[] = {
        {"a file inside", "ads/a.mp3", true},
        {"a link that stays inside", "ads/inner.mp3", true},
        {"climbing out", "../outside.mp3", false},
        {"climbing out from below", "ads/../../outside.mp3", false},
        {"a sibling sharing the root's prefix", "../webroot2/b.mp3", false},
        {"missing file", "ads/missing.mp3", false},
        {"a link that leaves", "ads/link.mp3", false},
    };
    for (const auto& [rootLabel, root] : roots) {
        for (const auto& row : rows) {
            SCOPED_TRACE(rootLabel + ": " + row.label);
            std::string path = row.path;
            EXPECT_EQ(row.resolved, resolveUnderWebroot(root, path));
            EXPECT_EQ(row.resolved ? inside : row.path, path);
        }
    }

    const struct {
        const char* path;
        const char* directory;
        bool within;
    } paths[] = {
        {"/a/b/c", "/a/b", true}, {"/a/b", "/a/b", true},   {"/a/bc", "/a/b", false},
        {"/a", "/a/b", false},    {"/a/b/c", "/a/b/", true}, {"/x/b/c", "/a/b", false},
    };
    for (const auto& row : paths) {
        SCOPED_TRACE(std::string(row.path) + " in " + row.directory);
        EXPECT_EQ(row.within, isPathWithin(row.path, row.directory));
    }
}

// The body of a stream whose first block comes after `first` audio bytes (0: before any audio), then one
// every metaInt bytes.
IcyStream parseIcyFrom(const std::string& body, uint64_t first, uint64_t metaInt) {
    if (first != 0) {
        return parseIcy(body, metaInt);
    }
    IcyStream leading;
    if (body.empty()) {
        return leading;
    }
    const std::size_t length = 1 + 16 * static_cast<std::size_t>(static_cast<uint8_t>(body[0]));
    const std::string raw = body.substr(1, length - 1);
    IcyStream rest = parseIcy(body.size() > length ? body.substr(length) : std::string(), metaInt);
    rest.blocks.insert(rest.blocks.begin(), raw.substr(0, raw.find('\0')));
    return rest;
}

TEST_F(HTTPListenerSessionTest, BlocksFallExactlyEveryIntervalWhereverTheyFallInASend) {
    const auto source = makeSource("/live", {{"content-type", "audio/mpeg"}});
    std::string fed = frames(1, 0, 60);
    feed(source, fed);
    // The first send carries at most eight blocks, so with these intervals it ends right after a block;
    // later sends of one feed each have blocks inside; the ring (128000 bytes) wraps during the feeds.
    const struct {
        const char* label;
        uint64_t metaInt;
        int64_t countdown;
    } rows[] = {
        {"block at the end of a send", 1024, 1024},
        {"blocks inside sends", 1000, 1000},
        {"one block in many sends", 16384, 16384},
    };
    std::vector<Player*> listeners;
    for (const auto& row : rows) {
        ListenOptions options;
        options.icyMetadata = 1;
        options.session.metaInt = row.metaInt;
        options.session.pollIntervalMs = 20;
        options.session.pollSpreadMs = 0;
        Player& player = listen(source, options, false);
        worker->onStrand([&] {
            registry.addListener(player.session);
            player.session->start();
        });
        listeners.push_back(&player);
    }
    const auto audioOf = [&](std::size_t i) {
        return parseIcyFrom(splitHead(listeners[i]->connection->received).second,
                            static_cast<uint64_t>(rows[i].countdown), rows[i].metaInt);
    };
    const auto catchUp = [&](std::size_t expected) {
        return waitUntil(
            [&] {
                for (std::size_t i = 0; i < listeners.size(); ++i) {
                    listeners[i]->connection->receiveFor(5ms);
                    if (audioOf(i).audio.size() < expected) {
                        return false;
                    }
                }
                return true;
            },
            5s);
    };
    // Audio starts at the first whole frame after the oldest; the newest 1024 bytes stay back.
    ASSERT_TRUE(catchUp(fed.size() - 1024 - frameSize));
    for (uint32_t round = 0; round < 12; ++round) {
        const std::string more = frames(1, 60 + 40 * round, 40);
        feed(source, more, more.size());
        fed += more;
        ASSERT_TRUE(catchUp(fed.size() - 1024 - frameSize)) << round;
    }
    ASSERT_GT(fed.size(), 128000u);
    const std::size_t expectedAudio = fed.size() - 1024 - frameSize;
    for (std::size_t i = 0; i < listeners.size(); ++i) {
        SCOPED_TRACE(rows[i].label);
        const IcyStream stream = audioOf(i);
        EXPECT_TRUE(stream.problems.empty());
        EXPECT_EQ(fed.substr(frameSize, expectedAudio), stream.audio);
        const std::size_t blocks = rows[i].countdown == 0 ? 1 + expectedAudio / rows[i].metaInt
                                                          : expectedAudio / rows[i].metaInt;
        ASSERT_EQ(blocks, stream.blocks.size());
        EXPECT_EQ("StreamTitle='';", stream.blocks.front());
        for (std::size_t b = 1; b < stream.blocks.size(); ++b) {
            EXPECT_EQ("", stream.blocks[b]) << b;
        }
        EXPECT_FALSE(isClosed(*listeners[i]));
    }
}

} // namespace
