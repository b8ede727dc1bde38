// The source session over real loopback connections: acknowledgement bytes, intake into the ring, the
// encoder leaving, header parsing, format detection, reconnect across two workers, and metadata updates.

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <set>
#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include "MountConfig.h"
#include "ServerConfig.h"
#include "http/HTTPStreamingServer.h"
#include "http/ListenerRegistry.h"
#include "http/SourceSessionMap.h"
#include "StreamingException.h"
#include "listener/HTTPListenerSession.h"
#include "listener/HTTPSSEMetadataSession.h"
#include "listener/MetadataSubscriberLobby.h"
#include "stream/HTTPSourceSession.h"
#include "stream/MetadataJSON.h"
#include "stream/MountSources.h"
#include "support/SourceFixtures.h"
#include "support/ConfigOverride.h"
#include "support/TestSupport.h"
#include "support/TimingsOverride.h"
#include "support/WorkerFixture.h"

namespace {

using boost::asio::ip::tcp;
using namespace std::chrono_literals;
using Headers = std::map<std::string, std::string>;

using tavl::test::Worker;
using Connection = tavl::test::LoopbackConnection;

// MPEG-1 layer III frames at 96 kbit/s and 44100 Hz (313 bytes each), with a running counter in the body.
std::vector<uint8_t> mp3Frames(int count, uint8_t seed = 0) {
    std::vector<uint8_t> out;
    for (int i = 0; i < count; ++i) {
        std::vector<uint8_t> frame(313, static_cast<uint8_t>(seed + i));
        frame[0] = 0xFF;
        frame[1] = 0xFB;
        frame[2] = 0x70;
        frame[3] = 0x44;
        out.insert(out.end(), frame.begin(), frame.end());
    }
    return out;
}

class HTTPSourceSessionTest : public ::testing::Test {
  protected:
    void SetUp() override {
        previousLogger = spdlog::default_logger();
        auto logger = std::make_shared<spdlog::logger>("source-test", logText);
        logger->set_pattern("%v");
        spdlog::set_default_logger(logger);
        playlist = std::make_shared<spdlog::logger>("playlist_logger", playlistText);
        playlist->set_pattern("%v");
        spdlog::drop("playlist_logger");
        spdlog::register_logger(playlist);

        config.apply([](ServerConfig& c) {
            auto live = std::make_shared<MountConfig>();
            live->name = "/live";
            c.mounts["/live"] = live;
            c.defaultMidrollTitle = "Advertisement";
        });
        workerA = std::make_unique<Worker>(&sources, &registry);
        workerB = std::make_unique<Worker>(&sources, &registry);
    }

    void TearDown() override {
        sources.clear();
        // A session that took over a connection of the other worker has its socket there and its strand
        // and timers here: both threads end, then the pending handlers of both (which may hold the last
        // reference to such a session) go, before either server or context goes.
        workerA->stop();
        workerB->stop();
        workerA->io.shutdown();
        workerB->io.shutdown();
        workerA.reset();
        workerB.reset();
        spdlog::drop("playlist_logger");
        spdlog::set_default_logger(previousLogger);
    }

    std::shared_ptr<HTTPSourceSession> makeSource(Worker& worker, Connection& connection, const std::string& line,
                                                  Headers headers = {{"content-type", "audio/mpeg"}}) {
        return std::make_shared<HTTPSourceSession>(std::move(*connection.serverEnd), worker.server.get(),
                                                   internalRequest(line, "/live", std::move(headers)),
                                                   std::string("192.0.2.7"));
    }

    // Request routing's part for a new encoder: register, parse, feed, start.
    void admit(Worker& worker, const std::shared_ptr<HTTPSourceSession>& source) {
        worker.onStrand([&] {
            MountSources(*worker.server).setSource("/live", source);
            source->parseSourceHeaders();
            source->processAudio(nullptr, 0);
            source->start();
        });
    }

    std::string log() {
        return logText->text();
    }

    static std::shared_ptr<HTTPSourceSession> idleSource(Headers headers) {
        auto& server = tavl::test::idleServer();
        return std::make_shared<HTTPSourceSession>(
            tls_socket_t(server.ioContext, nullptr, false), &server,
            internalRequest("SOURCE /live HTTP/1.0", "/live", std::move(headers)), std::string("127.0.0.1"));
    }

    // First, so that the workers have ended before the configuration goes back.
    tavl::test::ConfigOverride config;
    std::shared_ptr<spdlog::logger> previousLogger;
    std::shared_ptr<spdlog::logger> playlist;
    // Read by the test while the workers write.
    std::shared_ptr<tavl::test::LogCapture> logText = std::make_shared<tavl::test::LogCapture>();
    std::shared_ptr<tavl::test::LogCapture> playlistText = std::make_shared<tavl::test::LogCapture>();
    SourceSessionMap sources;
    ListenerRegistry registry;
    std::unique_ptr<Worker> workerA;
    std::unique_ptr<Worker> workerB;
};

// ---- Acknowledgement, intake, disconnect

TEST_F(HTTPSourceSessionTest, AcknowledgementBytesFollowTheRequest) {
    struct Case {
        const char* requestLine;
        Headers headers;
        const char* expectedStart;
        bool hasCaps;
    };
    const std::vector<Case> cases = {
        {"PUT /live HTTP/1.1", {{"expect", "100-continue"}}, "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n\r\n",
         false},
        {"PUT /live HTTP/1.0", {{"expect", "100-continue"}}, "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n\r\n",
         false},
        {"PUT /live HTTP/1.1", {{"expect", "100-Continue"}}, "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n\r\n",
         false},
        {"SOURCE /live HTTP/1.0", {}, "HTTP/1.0 200 OK\r\n", true},
        {"SOURCE /live HTTP/1.1", {}, "HTTP/1.1 200 OK\r\n", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.requestLine);
        Connection connection(*workerA->server);
        auto source = makeSource(*workerA, connection, c.requestLine, c.headers);
        admit(*workerA, source);
        const std::string expected = c.expectedStart;
        const std::string answer = connection.receive(c.hasCaps ? 100 : expected.size(), 3s);
        EXPECT_EQ(0u, answer.rfind(expected, 0)) << answer;
        EXPECT_EQ(c.hasCaps, answer.find("ice-caps: kick, art\r\n") != std::string::npos) << answer;
        EXPECT_EQ(SourceState::Active, source->getState());
        workerA->onStrand([&] { source->close(); });
    }
}

TEST_F(HTTPSourceSessionTest, AudioLandsInTheRingUntilTheEncoderLeaves) {
    config.apply([](ServerConfig& c) { c.realIpHeader = "x-real-ip"; });
    Connection connection(*workerA->server);
    auto source = makeSource(*workerA, connection, "SOURCE /live HTTP/1.0",
                             {{"content-type", "audio/mpeg"}, {"x-real-ip", "203.0.113.9"}});
    admit(*workerA, source);
    EXPECT_EQ(source, sources.getSource("/live"));

    const auto audio = mp3Frames(200);
    connection.send(audio);
    ASSERT_TRUE(tavl::test::waitUntil(
        [&] { return source->getAudioBuffer()->totalWritten.load() == audio.size(); }, 5s, 5ms));
    EXPECT_EQ(audio, source->getAudioBuffer()->snapshot());
    // Recognised from the audio once enough of it had arrived; the encoder declared nothing.
    EXPECT_EQ(AudioCodec::MP3, source->codec);
    EXPECT_EQ(96, source->bitrate);
    EXPECT_EQ(44100, source->sampleRate);

    connection.client.close();
    ASSERT_TRUE(tavl::test::waitUntil([&] { return source->getState() == SourceState::Stopped; }, 5s, 5ms));
    const std::string text = log();
    // The TCP peer, not the real-ip header, names an encoder.
    EXPECT_NE(std::string::npos, text.find("/live: Source connected from 127.0.0.1")) << text;
    EXPECT_NE(std::string::npos, text.find("/live: Source disconnected")) << text;
    EXPECT_THROW(sources.getSource("/live"), MountNotFoundException);
    // A second stop does nothing.
    bool again = true;
    workerA->onStrand([&] { again = source->stop(false); });
    EXPECT_FALSE(again);
}

// A relay's upstream that drops inside a frame and is joined again wherever its next stream happens to
// begin: the ring ends on the last whole frame and goes on with the next stream's first whole frame, so
// that listeners get neither a cut frame nor the bytes of no frame where the streams meet.
TEST_F(HTTPSourceSessionTest, StreamAfterADropGoesOnFromItsFirstWholeFrame) {
    const auto all = mp3Frames(40, 0x10);
    const auto from = [&](std::size_t at) { return std::vector<uint8_t>(all.begin() + static_cast<long>(at), all.end()); };
    // Bytes that look like a frame header with no frame after it.
    std::vector<uint8_t> falseHeader = {0xFF, 0xFB, 0x70, 0x44};
    falseHeader.resize(100, 0x01);
    falseHeader.insert(falseHeader.end(), all.begin() + 30 * 313, all.end());
    const std::vector<uint8_t> noFrames(20000, 0x01);
    const struct {
        const char* label;
        std::vector<uint8_t> next;
        std::size_t piece;
        std::vector<uint8_t> written;
    } rows[] = {
        {"where the last one was cut", from(20 * 313 + 150), 4096, from(21 * 313)},
        {"on a frame", from(25 * 313), 4096, from(25 * 313)},
        {"inside a frame", from(25 * 313 + 100), 4096, from(26 * 313)},
        {"inside a frame, a byte a read", from(25 * 313 + 100), 1, from(26 * 313)},
        {"after a lone header", falseHeader, 4096, from(30 * 313)},
        // The search is bounded: a stream of no frames goes in as it comes.
        {"with no frame in reach", noFrames, 4096, noFrames},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        const auto source = idleSource({{"content-type", "audio/mpeg"}});
        source->parseSourceHeaders();
        std::vector<uint8_t> first(all.begin(), all.begin() + 20 * 313 + 150);
        source->processAudio(first.data(), first.size());
        source->endStreamAtFrame();
        for (std::size_t at = 0; at < row.next.size(); at += row.piece) {
            source->processAudio(row.next.data() + at, std::min(row.piece, row.next.size() - at));
        }
        std::vector<uint8_t> expected(all.begin(), all.begin() + 20 * 313);
        expected.insert(expected.end(), row.written.begin(), row.written.end());
        const auto held = source->getAudioBuffer()->snapshot();
        EXPECT_EQ(expected.size(), held.size());
        EXPECT_TRUE(expected == held);
    }
}

TEST_F(HTTPSourceSessionTest, SilentEncoderIsDisconnectedAfterFifteenSeconds) {
    // The encoder's inactivity deadline is the process's timer (15 s by default, TimingsTest), shortened
    // here: the encoder goes once it has passed, not before, and not much later.
    tavl::test::TimingsOverride timers([](tavl::Timings& t) { t.sourceInactivity = 1500ms; });
    Connection connection(*workerA->server);
    auto source = makeSource(*workerA, connection, "SOURCE /live HTTP/1.0");
    admit(*workerA, source);
    connection.send(mp3Frames(4));
    const auto lastData = std::chrono::steady_clock::now();
    ASSERT_TRUE(tavl::test::waitUntil([&] { return source->getState() == SourceState::Stopped; }, 10s, 20ms));
    const auto silent = std::chrono::steady_clock::now() - lastData;
    EXPECT_GE(silent, 1400ms);
    EXPECT_NE(std::string::npos, log().find("/live: Source disconnected"));
}

// ---- Encoder headers

TEST_F(HTTPSourceSessionTest, StreamParametersFromHeaders) {
    struct Case {
        const char* name;
        Headers headers;
        int bitrate;
        int channels;
        int sampleRate;
        bool bitrateInvalid;
        bool sampleRateInvalid;
    };
    const std::vector<Case> cases = {
        {"icy headers apply after ice headers",
         {{"ice-bitrate", "128"}, {"icy-br", "64"}, {"ice-samplerate", "48000"}, {"ice-channels", "1"}},
         64, 1, 48000, false, false},
        {"a unit after the number does not convert",
         {{"ice-bitrate", "128kbps"}, {"ice-samplerate", "44100"}, {"ice-channels", "2"}}, 128, 2, 44100, true, false},
        {"audio info fills what was not declared",
         {{"ice-audio-info", "ice-samplerate=48000;ice-bitrate=96;ice-channels=1"}}, 96, 1, 48000, false, false},
        {"the plain key is applied after the ice key",
         {{"ice-bitrate", "128"}, {"ice-audio-info", "samplerate=22050;ice-samplerate=32000;;junk"}}, 128, 2, 22050,
         false, false},
        {"declared values win over audio info",
         {{"ice-bitrate", "128"}, {"ice-samplerate", "44100"}, {"ice-audio-info", "ice-bitrate=32;samplerate=8000"}},
         128, 2, 44100, false, false},
        {"lowest accepted values", {{"ice-bitrate", "2"}, {"ice-samplerate", "8000"}, {"ice-channels", "1"}}, 2, 1,
         8000, false, false},
        {"highest accepted values", {{"ice-bitrate", "1500"}, {"ice-samplerate", "192000"}, {"ice-channels", "2"}},
         1500, 2, 192000, false, false},
        {"just outside the ranges", {{"ice-bitrate", "1501"}, {"ice-samplerate", "7999"}, {"ice-channels", "3"}}, 128,
         2, 44100, true, true},
        {"negative values", {{"ice-bitrate", "-5"}, {"ice-samplerate", "192001"}, {"ice-channels", "0"}}, 128, 2, 44100,
         true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto source = idleSource(c.headers);
        source->parseSourceHeaders();
        EXPECT_EQ(c.bitrate, source->bitrate);
        EXPECT_EQ(c.channels, source->channels);
        EXPECT_EQ(c.sampleRate, source->sampleRate);
        EXPECT_EQ(c.sampleRate, source->coreSampleRate);
        EXPECT_EQ(c.bitrateInvalid, source->isBitrateInvalidForTest());
        EXPECT_EQ(c.sampleRateInvalid, source->isSampleRateInvalidForTest());
    }
}

TEST_F(HTTPSourceSessionTest, ContentTypeSetsFramingAndRing) {
    const auto fresh = idleSource({});
    EXPECT_EQ(SyncType::MPEGAudio, fresh->getSyncType());
    EXPECT_EQ(AudioCodec::Uninitialized, fresh->codec);
    EXPECT_EQ(0, fresh->bitrate);
    EXPECT_EQ("", fresh->getSong());
    EXPECT_EQ(HTTPSourceSession::defaultRingSize, fresh->getAudioBuffer()->capacity());

    struct Case {
        const char* contentType;
        SyncType sync;
        bool ogg;
    };
    for (const auto& c : std::vector<Case>{{"audio/aac", SyncType::ADTS, false},
                                           {"audio/aacp", SyncType::ADTS, false},
                                           {"audio/mpeg; charset=utf-8", SyncType::MPEGAudio, false},
                                           {"audio/ogg", SyncType::Ogg, true},
                                           {"application/ogg", SyncType::Ogg, true},
                                           {"audio/flac", SyncType::FLAC, false}}) {
        SCOPED_TRACE(c.contentType);
        const auto source = idleSource({{"content-type", c.contentType}});
        source->parseSourceHeaders();
        EXPECT_EQ(c.sync, source->getSyncType());
        EXPECT_EQ(c.ogg, source->isOggStream());
        EXPECT_EQ(c.ogg, source->isOggHeadersPendingForTest());
        if (c.ogg) {
            EXPECT_EQ("application/ogg", source->getFormatSignature());
        }
    }

    const auto flac = idleSource({{"content-type", "audio/flac"}});
    flac->parseSourceHeaders();
    const auto ring = flac->getAudioBuffer();
    EXPECT_EQ(HTTPSourceSession::flacRingSize, ring->capacity());
    flac->parseSourceHeaders();
    EXPECT_EQ(ring, flac->getAudioBuffer());
}

TEST_F(HTTPSourceSessionTest, SignatureAndHeaderDump) {
    const auto plain = idleSource({{"content-type", "audio/mpeg"}});
    EXPECT_EQ("audio/mpeg", plain->getFormatSignature());
    const auto full = idleSource({{"ice-audio-info", "a=1"},
                                  {"ice-samplerate", "44100"},
                                  {"ice-bitrate", "128"},
                                  {"ice-channels", "2"},
                                  {"icy-br", "64"},
                                  {"content-type", "audio/mpeg"}});
    EXPECT_EQ("a=1441001282audio/mpeg", full->getFormatSignature());

    // Regression: a reconnecting Ogg encoder's unparsed "audio/ogg" differed from the stored
    // "application/ogg", and every reconnect dropped the mount's listeners.
    for (const char* oggType : {"application/ogg", "audio/ogg", "audio/x-ogg", "Audio/OGG", "audio/ogg; codecs=opus"}) {
        SCOPED_TRACE(oggType);
        const auto unparsed = idleSource({{"ice-bitrate", "96"}, {"content-type", oggType}});
        EXPECT_EQ("96application/ogg", unparsed->getFormatSignature());
    }
    EXPECT_EQ("audio/aacp", idleSource({{"content-type", "audio/aacp"}})->getFormatSignature());

    // A bad bitrate dumps the headers, never a credential.
    const auto bad = idleSource({{"ice-bitrate", "128kbps"},
                                 {"authorization", "Basic c291cmNlOmhhY2ttZQ=="},
                                 {"cookie", "session=secret"},
                                 {"ice-name", "Radio"}});
    bad->parseSourceHeaders();
    const std::string text = log();
    EXPECT_NE(std::string::npos, text.find("/live: Bitrate header missing or outside acceptable range: 0 kbps"));
    EXPECT_NE(std::string::npos, text.find("/live: HTTP Headers sent by encoder were:"));
    EXPECT_NE(std::string::npos, text.find("/live:     authorization header redacted"));
    EXPECT_NE(std::string::npos, text.find("/live:     cookie header redacted"));
    EXPECT_NE(std::string::npos, text.find("/live:     ice-name: Radio"));
    EXPECT_EQ(std::string::npos, text.find("c291cmNl"));
    EXPECT_EQ(std::string::npos, text.find("secret"));
}

TEST_F(HTTPSourceSessionTest, DetectedBitrateReplacesABadHeaderOnlyOnceRecognised) {
    const auto source = idleSource({{"content-type", "audio/mpeg"}, {"ice-bitrate", "fast"}});
    source->parseSourceHeaders();
    EXPECT_EQ(128, source->bitrate);
    const auto audio = mp3Frames(80);
    // Less than the probe needs: nothing recognised, the substitute stays.
    source->processAudio(audio.data(), 313 * 10);
    EXPECT_EQ(AudioCodec::Uninitialized, source->codec);
    EXPECT_EQ(128, source->bitrate);
    source->processAudio(audio.data() + 3130, audio.size() - 3130);
    EXPECT_EQ(AudioCodec::MP3, source->codec);
    EXPECT_EQ(96, source->bitrate);
    EXPECT_EQ(2, source->channels);
    EXPECT_EQ(44100, source->sampleRate);
}

TEST_F(HTTPSourceSessionTest, StateNames) {
    EXPECT_EQ("Intialized", sourceStateName(SourceState::Initialized));
    EXPECT_EQ("Connecting", sourceStateName(SourceState::Connecting));
    EXPECT_EQ("Retrying", sourceStateName(SourceState::Retrying));
    EXPECT_EQ("Active", sourceStateName(SourceState::Active));
    EXPECT_EQ("Stopped", sourceStateName(SourceState::Stopped));
    EXPECT_EQ("Unknown", sourceStateName(static_cast<SourceState>(5)));
}

// ---- Reconnect

class FakeListener : public HTTPListenerSession {
  public:
    using HTTPListenerSession::HTTPListenerSession;
};

TEST_F(HTTPSourceSessionTest, ReconnectOnAnotherWorkerKeepsTheSessionAndItsReaders) {
    Connection first(*workerA->server);
    auto original = makeSource(*workerA, first, "SOURCE /live HTTP/1.0");
    admit(*workerA, original);
    // Whole frames, then half a frame the encoder never finishes.
    auto audio = mp3Frames(100);
    audio.resize(audio.size() + 150, 0x55);
    first.send(audio);
    ASSERT_TRUE(tavl::test::waitUntil(
        [&] { return original->getAudioBuffer()->totalWritten.load() == audio.size(); }, 5s, 5ms));

    Request listenerRequest = internalRequest("GET /live HTTP/1.1", "/live");
    listenerRequest.listenerId = 42;
    auto listener = std::make_shared<FakeListener>(tls_socket_t(workerA->io, nullptr, false), workerA->io,
                                                   workerA->server->strand, workerA->server.get(), original, 0, false,
                                                   std::move(listenerRequest), std::string("10.0.0.1"),
                                                   StartMode::Normal);
    ASSERT_TRUE(registry.addListener(listener));
    StreamAudioBufferReader reader(original->getAudioBuffer());
    reader.setStartPosition(StartMode::Oldest);
    const uint64_t readerTotal = reader.getReadTotal();
    // A reader at the live edge had already passed the unfinished frame that the reconnect takes back.
    StreamAudioBufferReader edge(original->getAudioBuffer());
    edge.resyncToLiveEdge();

    first.client.close();
    ASSERT_TRUE(tavl::test::waitUntil([&] { return original->getState() == SourceState::Stopped; }, 5s, 5ms));
    EXPECT_EQ(original, listener->source);

    // The encoder comes back through the other worker; request routing hands it to the attached session.
    Connection second(*workerB->server);
    auto incoming = makeSource(*workerB, second, "PUT /live HTTP/1.1",
                               {{"content-type", "audio/mpeg"}, {"expect", "100-continue"}});
    const auto resumed = mp3Frames(20, 0x80);
    workerB->onStrand([&] {
        const auto attached = registry.getAttachedSource("/live");
        ASSERT_EQ(original, attached);
        EXPECT_EQ(attached->getFormatSignature(), incoming->getFormatSignature());
        attached->reconnect(incoming, [attached, &resumed] { attached->processAudio(resumed.data(), 313); });
    });
    ASSERT_TRUE(tavl::test::waitUntil([&] { return original->getState() == SourceState::Active; }, 5s, 5ms));
    // The incoming connection's own session was never registered: the mount holds the adopter.
    EXPECT_EQ(original, sources.getSource("/live"));
    EXPECT_EQ(0u, second.receive(38, 3s).rfind("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n\r\n", 0));

    second.send(std::vector<uint8_t>(resumed.begin() + 313, resumed.end()));
    ASSERT_TRUE(tavl::test::waitUntil(
        [&] { return original->getAudioBuffer()->totalWritten.load() == 313 * 99 + resumed.size(); }, 5s, 5ms));
    // The new audio starts where the previous stream's last frame started.
    const auto held = original->getAudioBuffer()->snapshot();
    // What was taken back is gone from the ring and from its running total.
    EXPECT_EQ(313u * 99 + resumed.size(), held.size());
    const std::vector<uint8_t> wholeFrames(audio.begin(), audio.begin() + 313 * 99);
    ASSERT_GE(held.size(), wholeFrames.size() + resumed.size());
    EXPECT_TRUE(std::equal(wholeFrames.begin(), wholeFrames.end(), held.begin()));
    EXPECT_TRUE(std::equal(resumed.begin(), resumed.end(), held.begin() + static_cast<long>(wholeFrames.size())));

    // The reader made before the drop keeps going on the same ring.
    EXPECT_EQ(original->getAudioBuffer(), reader.getBuffer());
    EXPECT_FALSE(reader.isLapped());
    std::vector<uint8_t> out(held.size() + 1000);
    const auto result = reader.read(out.data(), static_cast<int64_t>(out.size()));
    EXPECT_FALSE(result.resynced);
    EXPECT_GT(reader.getReadTotal(), readerTotal);
    // The live-edge reader gets only new audio, never a ring's worth of old bytes.
    const auto fromEdge = edge.read(out.data(), static_cast<int64_t>(out.size()));
    ASSERT_LE(fromEdge.length, static_cast<int64_t>(resumed.size()));
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + fromEdge.length, resumed.end() - fromEdge.length));

    const std::string text = log();
    EXPECT_NE(std::string::npos, text.find("/live: Source reconnected from 127.0.0.1")) << text;

    // The surviving session can be closed again; a kick while connected stops the previous connection once.
    bool closedAgain = false;
    workerA->onStrand([&] { closedAgain = original->close(); });
    EXPECT_TRUE(closedAgain);
    registry.removeListener(42);
}

TEST_F(HTTPSourceSessionTest, KickWhileConnectedStopsThePreviousConnectionOnce) {
    Connection first(*workerA->server);
    auto original = makeSource(*workerA, first, "PUT /live HTTP/1.1");
    admit(*workerA, original);
    Connection second(*workerB->server);
    auto incoming = makeSource(*workerB, second, "SOURCE /live HTTP/1.0", {{"content-type", "audio/mpeg"}});
    workerB->onStrand([&] {
        original->reconnect(incoming, [] {});
    });
    ASSERT_TRUE(tavl::test::waitUntil([&] { return log().find("Source reconnected") != std::string::npos; }, 5s, 5ms));
    const std::string text = log();
    std::size_t disconnects = 0;
    for (auto at = text.find("/live: Source disconnected"); at != std::string::npos;
         at = text.find("/live: Source disconnected", at + 1)) {
        ++disconnects;
    }
    EXPECT_EQ(1u, disconnects);
    EXPECT_EQ(SourceState::Active, original->getState());
    // The new encoder's answer carries its own request's version, not the first connection's.
    EXPECT_EQ(0u, second.receive(20, 3s).rfind("HTTP/1.0 200 OK\r\n", 0));
    // The kicked encoder's connection is closed.
    EXPECT_TRUE(tavl::test::waitUntil(
        [&] {
            char byte;
            boost::system::error_code error;
            first.client.non_blocking(true);
            first.client.read_some(boost::asio::buffer(&byte, 1), error);
            return error == boost::asio::error::eof || error == boost::asio::error::connection_reset;
        },
        5s, 10ms));
    workerA->onStrand([&] { original->close(); });
}

// A reset before the answer used to throw from the peer-address lookup inside a posted handler and
// abort the process; now the vanished connection is dropped and the mount is left as it was.
TEST_F(HTTPSourceSessionTest, ATakeoverByAVanishedConnectionLeavesTheMountAsItWas) {
    struct Case {
        const char* label;
        bool liveSource;
    };
    for (const Case c : {Case{"kick of a live source", true}, Case{"reconnect to a waiting session", false}}) {
        SCOPED_TRACE(c.label);
        Connection first(*workerA->server);
        auto original = makeSource(*workerA, first, "SOURCE /live HTTP/1.0");
        admit(*workerA, original);
        if (!c.liveSource) {
            // Dropped with its listeners kept; admission claimed the mount for the coming encoder.
            workerA->onStrand([&] { original->stop(true); });
            ASSERT_TRUE(sources.setSourceIfAbsent("/live", original));
        }
        Connection second(*workerB->server);
        auto incoming = makeSource(*workerB, second, "SOURCE /live HTTP/1.0");
        // The encoder resets its connection before it is answered.
        second.client.set_option(boost::asio::socket_base::linger(true, 0));
        second.client.close();
        std::this_thread::sleep_for(20ms);
        workerB->onStrand([&] { original->reconnect(incoming, [] { FAIL() << "fed a vanished connection"; }); });
        ASSERT_TRUE(tavl::test::waitUntil([&] { return log().find("Encoder left before it was answered") != std::string::npos; },
                                          5s, 5ms));
        // The line is written before the handler gives the mount back; the handler ran on the original's
        // strand, so an empty hand-off there waits for its end.
        workerA->onStrand([] {});
        if (c.liveSource) {
            EXPECT_EQ(original, sources.getSource("/live"));
            EXPECT_EQ(SourceState::Active, original->getState());
            workerA->onStrand([&] { original->close(); });
        } else {
            EXPECT_THROW(sources.getSource("/live"), MountNotFoundException);
        }
        logText->clear();
    }
}

TEST_F(HTTPSourceSessionTest, ATakeoverOfAMountHeldByAnotherSessionLetsTheConnectionGo) {
    Connection first(*workerA->server);
    auto original = makeSource(*workerA, first, "SOURCE /live HTTP/1.0");
    admit(*workerA, original);
    workerA->onStrand([&] { original->stop(true); });
    // Another encoder took the mount while this takeover waited for the strand.
    Connection other(*workerA->server);
    auto taker = makeSource(*workerA, other, "SOURCE /live HTTP/1.0");
    admit(*workerA, taker);
    Connection second(*workerB->server);
    auto incoming = makeSource(*workerB, second, "SOURCE /live HTTP/1.0");
    workerB->onStrand([&] { original->reconnect(incoming, [] { FAIL() << "fed a refused connection"; }); });
    ASSERT_TRUE(tavl::test::waitUntil([&] { return log().find("Mount taken by another source") != std::string::npos; },
                                      5s, 5ms));
    EXPECT_EQ(taker, sources.getSource("/live"));
    EXPECT_EQ(SourceState::Stopped, original->getState());
    // The refused encoder's connection is closed.
    EXPECT_TRUE(tavl::test::waitUntil(
        [&] {
            char byte;
            boost::system::error_code error;
            second.client.non_blocking(true);
            second.client.read_some(boost::asio::buffer(&byte, 1), error);
            return error == boost::asio::error::eof || error == boost::asio::error::connection_reset;
        },
        5s, 10ms));
    workerA->onStrand([&] { taker->close(); });
}

// ---- Metadata

TEST_F(HTTPSourceSessionTest, MetadataUpdatesBecomeCurrentLoggedAndRemembered) {
    const auto source = idleSource({});
    const uint8_t bytes[100] = {};
    source->getAudioBuffer()->write(bytes, sizeof bytes);

    auto map = std::make_shared<SourceMetadataMap>();
    (*map)["artist"] = "Artist";
    source->updateMetadata("Artist - Song", map, 40);
    EXPECT_EQ("Artist - Song", source->getSong());
    EXPECT_EQ(map, source->getMetadata());
    EXPECT_EQ(60u, source->getMetadataPosition());

    // The same text and entries again change nothing.
    auto same = std::make_shared<SourceMetadataMap>();
    (*same)["artist"] = "Artist";
    source->updateMetadata("Artist - Song", same, 0);
    EXPECT_EQ(map, source->getMetadata());
    EXPECT_EQ(1u, source->getHistory().size());

    // A null map is an empty one; a negative or too large offset means the current end.
    source->updateMetadata("Next", nullptr, -5);
    EXPECT_TRUE(source->getMetadata()->empty());
    EXPECT_EQ(100u, source->getMetadataPosition());
    source->updateMetadata("Later", nullptr, 1000);
    EXPECT_EQ(100u, source->getMetadataPosition());

    for (int i = 0; i < 10; ++i) {
        source->updateMetadata("Song " + std::to_string(i), nullptr, 0);
    }
    const auto history = source->getHistory();
    ASSERT_EQ(10u, history.size());
    EXPECT_EQ("Song 9", history.front().song);
    EXPECT_EQ("Song 0", history.back().song);

    playlist->flush();
    const std::string lines = playlistText->text();
    EXPECT_NE(std::string::npos, lines.find("|/live|0|Artist - Song\n"));
    EXPECT_EQ(lines.find("Artist - Song"), lines.rfind("Artist - Song"));
    EXPECT_NE(std::string::npos, lines.find("|/live|0|Song 9\n"));
}

TEST_F(HTTPSourceSessionTest, MidrollMarkerShowsTheDefaultTitleAndKeepsTheTextInTheHistory) {
    struct Case {
        const char* song;
        bool marker;
    };
    // A run of 30000 digits used to overflow the stack of the marker's matcher.
    const std::string longRun = "TAVD" + std::string(30000, '1');
    for (const auto& c : std::vector<Case>{{"Artist - TAVD30000", true},
                                           {"TAVD99999999999 too large", false},
                                           {"TAVD0 empty break", false},
                                           {longRun.c_str(), false},
                                           {"no marker here", false}}) {
        SCOPED_TRACE(std::string(c.song).substr(0, 40));
        const auto source = idleSource({});
        source->updateMetadata(c.song, nullptr, 0);
        EXPECT_EQ(c.marker ? "Advertisement" : c.song, source->getSong());
        EXPECT_EQ(c.song, source->getHistory().front().song);
        // No advert can be prepared, so no break stays active.
        EXPECT_FALSE(source->isAdBreakActive());
        if (c.marker) {
            // A handled marker is processed in full every time.
            source->updateMetadata(c.song, nullptr, 0);
            EXPECT_EQ(2u, source->getHistory().size());
        }
    }
    // A mount without settings takes the marker as plain text.
    config.apply([](ServerConfig& c) { c.mounts.clear(); });
    const auto source = idleSource({});
    source->updateMetadata("Artist - TAVD30000", nullptr, 0);
    EXPECT_EQ("Artist - TAVD30000", source->getSong());
}

TEST_F(HTTPSourceSessionTest, SubscribersGetEachChangeAndWaitForTheNextSourceWhenItCloses) {
    Connection encoder(*workerA->server);
    auto source = makeSource(*workerA, encoder, "SOURCE /live HTTP/1.0");
    admit(*workerA, source);

    Connection subscriberConnection(*workerA->server);
    auto subscriber = std::make_shared<HTTPSSEMetadataSession>(
        std::move(*subscriberConnection.serverEnd), workerA->server.get(), source,
        internalRequest("GET /live/metadata HTTP/1.1", "/live/metadata", Headers{{"accept", "text/event-stream"}}),
        std::string("10.0.0.2"));
    workerA->onStrand([&] {
        source->addMetadataSubscriber(subscriber);
        subscriber->start();
    });
    // The current (empty) metadata first, then the change.
    // The head and the event may arrive in separate reads: wait for the event itself.
    const std::string firstEvent = "data: {\"metadata\":\"\",\"metadata_ext\":{}}\nid: ";
    EXPECT_TRUE(tavl::test::waitUntil(
        [&] {
            return subscriberConnection.receive(subscriberConnection.received.size() + 1, 100ms).find(firstEvent) !=
                   std::string::npos;
        },
        5s, 10ms))
        << subscriberConnection.received;
    auto map = std::make_shared<SourceMetadataMap>();
    (*map)["title"] = "Song";
    source->updateMetadata("Artist - Song", map, 0);
    const std::string json = "{\"metadata\":\"Artist - Song\",\"metadata_ext\":{\"title\":\"Song\"}}";
    const std::string event = formatSSEEvent(json);
    EXPECT_EQ("data: " + json + "\nid: " + std::to_string(std::hash<std::string>{}(json)) + "\n\n", event);
    const auto received = [&] { return subscriberConnection.receive(subscriberConnection.received.size() + 1, 100ms); };
    EXPECT_TRUE(tavl::test::waitUntil([&] { return received().find(event) != std::string::npos; }, 5s, 10ms));

    // Re-adding under the same id replaces; removing an unknown id does nothing.
    workerA->onStrand([&] {
        source->addMetadataSubscriber(subscriber);
        source->removeMetadataSubscriber(12345);
    });
    EXPECT_EQ(1u, source->getMetadataSubscribersForTest().size());

    workerA->onStrand([&] { source->close(); });
    EXPECT_TRUE(source->getMetadataSubscribersForTest().empty());
    // The subscriber stays connected, waiting for the mount's next source; closed, it leaves the wait.
    auto& lobby = MetadataSubscriberLobby::instance();
    EXPECT_FALSE(subscriber->closed.load());
    EXPECT_EQ(1u, lobby.waitingCountForTest("/live"));
    workerA->onStrand([&] { subscriber->close(); });
    EXPECT_TRUE(tavl::test::waitUntil([&] { return lobby.waitingCountForTest("/live") == 0; }, 2s, 10ms));
}

TEST(SourceMetadataMapTest, ArtworkFileIsOwnedByExactlyOneMap) {
    tavl::test::TempTree tree;
    const std::string art = (tree.root() / "art.png").string();
    tavl::test::writeFile(art, "png");
    {
        SourceMetadataMap original;
        original.localArtPath = art;
        original["title"] = "x";
        {
            SourceMetadataMap moved(std::move(original));
            EXPECT_TRUE(original.localArtPath.empty());
            EXPECT_EQ("x", moved.at("title"));
        }
        EXPECT_FALSE(std::filesystem::exists(art));
    }
    // A file that is already gone is no error.
    SourceMetadataMap gone;
    gone.localArtPath = art;
}

TEST(ListenerIdGeneratorTest, IdsAreNonZeroAndDistinctAcrossThreads) {
    std::vector<uint64_t> a(2000);
    std::vector<uint64_t> b(2000);
    std::thread first([&] {
        for (auto& id : a) {
            id = ListenerIdGenerator::instance().next();
        }
    });
    for (auto& id : b) {
        id = ListenerIdGenerator::instance().next();
    }
    first.join();
    std::set<uint64_t> all(a.begin(), a.end());
    all.insert(b.begin(), b.end());
    EXPECT_EQ(4000u, all.size());
    EXPECT_EQ(0u, all.count(0));
}

// A source's settings are its mount's entry, else the "/*" entry; with neither it has none, and the
// throwing lookup throws.
TEST(HTTPSourceSessionMountLookupTest, OwnEntryThenDefaultEntryThenNone) {
    auto own = std::make_shared<MountConfig>();
    own->name = "/live";
    auto fallback = std::make_shared<MountConfig>();
    fallback->name = "/*";
    const struct {
        const char* label;
        bool withOwn;
        bool withDefault;
        std::shared_ptr<MountConfig> expected;
    } rows[] = {
        {"own entry", true, true, own},
        {"default entry", false, true, fallback},
        {"neither", false, false, nullptr},
    };
    const auto source = tavl::test::makeIdleSource("/live");
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        tavl::test::ConfigOverride cfg([&](ServerConfig& c) {
            c.mounts.clear();
            if (row.withOwn) {
                c.mounts["/live"] = own;
            }
            if (row.withDefault) {
                c.mounts["/*"] = fallback;
            }
        });
        EXPECT_EQ(row.expected, source->findMountConfig());
        if (row.expected) {
            EXPECT_EQ(row.expected, source->getMountConfig());
        } else {
            EXPECT_THROW(source->getMountConfig(), MountNotConfiguredException);
        }
    }
}

} // namespace
