#pragma once

// What the listener tests share besides the worker and connection of tests/support: frames that name
// themselves, readers of the ICY stream a player receives, and the session fixture.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <mutex>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include "MountConfig.h"
#include "NetworkConfig.h"
#include "ServerConfig.h"
#include "client/tls_socket.h"
#include "http/HTTPStreamingServer.h"
#include "http/ListenerRegistry.h"
#include "http/SourceSessionMap.h"
#include "listener/HTTPListenerSession.h"
#include "stream/HTTPSourceSession.h"
#include "support/ConfigOverride.h"
#include "support/TestSupport.h"
#include "support/WorkerFixture.h"

namespace tavl::test::listener {

using namespace std::chrono_literals;
using boost::asio::ip::tcp;

using PlayerConnection = tavl::test::LoopbackConnection;

// ---- Frames that name themselves

// MPEG-1 layer III frames of 313 bytes (96 kbit/s, 44100 Hz). After the header, one byte names the source
// and three hold the frame number in 7-bit groups; every later byte follows from those, so a frame mixed
// with bytes of another is noticed. No byte pair 0xFF 0xFB occurs inside a frame.
constexpr std::size_t frameSize = 313;
constexpr uint8_t frameHeader[4] = {0xFF, 0xFB, 0x70, 0x44};

inline std::string frame(uint8_t sourceId, uint32_t number) {
    std::string out(frameSize, '\0');
    std::memcpy(out.data(), frameHeader, 4);
    out[4] = static_cast<char>(sourceId);
    out[5] = static_cast<char>((number >> 14) & 0x7F);
    out[6] = static_cast<char>((number >> 7) & 0x7F);
    out[7] = static_cast<char>(number & 0x7F);
    for (std::size_t j = 8; j < frameSize; ++j) {
        out[j] = static_cast<char>((number * 31 + j + sourceId * 101U) & 0xFF);
    }
    return out;
}

inline std::string frames(uint8_t sourceId, uint32_t first, uint32_t count) {
    std::string out;
    for (uint32_t i = 0; i < count; ++i) {
        out += frame(sourceId, first + i);
    }
    return out;
}

struct FrameId {
    uint8_t source;
    uint32_t number;
    bool operator==(const FrameId&) const = default;
};

// The audio cut at every frame header. Whole frames are listed in order; a piece shorter than a frame
// (cut by a resync or by the end of what was received) must still be the start of the frame it names.
struct FrameWalk {
    std::vector<FrameId> whole;
    std::vector<FrameId> cut;
    std::size_t leadingBytes = 0;
    std::vector<std::string> problems;
};

inline FrameWalk walkFrames(const std::string& audio) {
    FrameWalk walk;
    std::vector<std::size_t> starts;
    for (std::size_t i = 0; i + 4 <= audio.size(); ++i) {
        if (std::memcmp(audio.data() + i, frameHeader, 4) == 0) {
            starts.push_back(i);
        }
    }
    walk.leadingBytes = starts.empty() ? audio.size() : starts.front();
    for (std::size_t k = 0; k < starts.size(); ++k) {
        const std::size_t begin = starts[k];
        const std::size_t end = k + 1 < starts.size() ? starts[k + 1] : audio.size();
        const std::string piece = audio.substr(begin, end - begin);
        if (piece.size() < 8) {
            walk.cut.push_back({0, 0});
            continue;
        }
        const FrameId id{static_cast<uint8_t>(piece[4]),
                         (static_cast<uint32_t>(piece[5]) << 14) | (static_cast<uint32_t>(piece[6]) << 7) |
                             static_cast<uint32_t>(piece[7])};
        const std::string expected = frame(id.source, id.number);
        if (piece.size() > frameSize || expected.compare(0, piece.size(), piece) != 0) {
            walk.problems.push_back("bytes at " + std::to_string(begin) + " are not frame " +
                                    std::to_string(id.number) + " of source " + std::to_string(id.source));
            continue;
        }
        (piece.size() == frameSize ? walk.whole : walk.cut).push_back(id);
    }
    return walk;
}

// ---- The ICY stream

// The response head and what follows it.
inline std::pair<std::string, std::string> splitHead(const std::string& received) {
    const auto end = received.find("\r\n\r\n");
    if (end == std::string::npos) {
        return {received, std::string()};
    }
    return {received.substr(0, end + 4), received.substr(end + 4)};
}

// A body cut at the metadata interval: the audio, and each block's text ("" for the single zero byte).
struct IcyStream {
    std::string audio;
    std::vector<std::string> blocks;
    std::vector<std::string> problems;
};

inline IcyStream parseIcy(const std::string& body, uint64_t metaInt) {
    IcyStream stream;
    std::size_t at = 0;
    while (at < body.size()) {
        const std::size_t take = std::min<std::size_t>(metaInt, body.size() - at);
        stream.audio.append(body, at, take);
        at += take;
        if (take < metaInt || at >= body.size()) {
            break;
        }
        const auto units = static_cast<uint8_t>(body[at]);
        const std::size_t length = 16 * static_cast<std::size_t>(units);
        if (at + 1 + length > body.size()) {
            break;
        }
        const std::string raw = body.substr(at + 1, length);
        at += 1 + length;
        const std::string text = raw.substr(0, raw.find('\0'));
        if (units != 0) {
            const bool padded = text.size() < raw.size() &&
                                raw.find_first_not_of('\0', text.size()) == std::string::npos;
            if (!padded || text.size() < 2 || text.compare(text.size() - 2, 2, "';") != 0) {
                stream.problems.push_back("malformed block " + std::to_string(stream.blocks.size()));
            }
        }
        stream.blocks.push_back(text);
    }
    return stream;
}

// ---- The fixture

using Headers = std::map<std::string, std::string>;

// Sources fed by the test on one worker's strand, and listeners over loopback connections whose player
// ends the test reads. Everything the test made is closed on the strand and released before the worker.
class ListenerSessionFixture : public ::testing::Test {
  protected:
    struct ListenOptions {
        unsigned long icyMetadata = 0;
        std::string userAgent = "VLC/3.0.18";
        bool isHead = false;
        StartMode startMode = StartMode::Oldest;
        Headers headers;
        int playerReceiveBuffer = 0;
        int serverSendBuffer = 0;
        uint64_t listenerId = 0;
        // The session's tunables (its send buffer is serverSendBuffer when that is set).
        ListenerSessionOptions session;
    };
    struct Player {
        std::unique_ptr<PlayerConnection> connection;
        std::shared_ptr<HTTPListenerSession> session;
    };

    void SetUp() override {
        previousLogger = spdlog::default_logger();
        // Every line as "level|message".
        capture = std::make_shared<LogCapture>();
        auto logger = std::make_shared<spdlog::logger>("listener-test", capture);
        logger->set_pattern("%l|%v");
        logger->set_level(spdlog::level::info);
        spdlog::set_default_logger(logger);
        for (const char* mount : {"/live", "/backup", "/other"}) {
            auto config = std::make_shared<MountConfig>();
            config->name = mount;
            mountConfigs[mount] = config;
        }
        serverConfig.apply([this](ServerConfig& c) {
            for (const auto& [mount, config] : mountConfigs) {
                c.mounts[mount] = config;
            }
        });
        worker = std::make_unique<Worker>(&sources, &registry);
    }

    void TearDown() override {
        std::vector<std::weak_ptr<HTTPListenerSession>> sessions;
        for (auto& player : players) {
            if (player.session) {
                sessions.push_back(player.session);
                worker->onStrand([&] { player.session->close(); });
            }
        }
        players.clear();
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
        // A source the test filed in the map holds timers of the worker's context.
        sources.clear();
        madeSources.clear();
        worker.reset();
        spdlog::set_default_logger(previousLogger);
    }

    std::shared_ptr<HTTPSourceSession> makeSource(const std::string& mount, Headers headers) {
        auto source = std::make_shared<HTTPSourceSession>(
            tls_socket_t(worker->io, nullptr, false), worker->server.get(),
            internalRequest("SOURCE " + mount + " HTTP/1.0", mount, std::move(headers)), std::string("127.0.0.1"));
        worker->onStrand([&] { source->parseSourceHeaders(); });
        madeSources.push_back(source);
        return source;
    }

    // Feeds the bytes in pieces, each its own strand handler, as an encoder's reads would arrive.
    void feed(const std::shared_ptr<HTTPSourceSession>& source, const std::string& bytes,
              std::size_t piece = 4 * frameSize) {
        for (std::size_t at = 0; at < bytes.size(); at += piece) {
            const std::size_t n = std::min(piece, bytes.size() - at);
            worker->onStrand(
                [&] { source->processAudio(reinterpret_cast<const uint8_t*>(bytes.data()) + at, n); });
        }
    }

    // A listener made and started as admission does it: construct, register, start.
    Player& listen(const std::shared_ptr<HTTPSourceSession>& source, ListenOptions options,
                   bool startIt = true) {
        Player& player = players.emplace_back();
        player.connection = std::make_unique<PlayerConnection>(*worker->server, options.playerReceiveBuffer,
                                                               options.serverSendBuffer);
        Headers headers = options.headers;
        if (!options.userAgent.empty()) {
            headers["user-agent"] = options.userAgent;
        }
        Request request = internalRequest(std::string(options.isHead ? "HEAD " : "GET ") + source->mountName +
                                              " HTTP/1.1",
                                          source->mountName, std::move(headers));
        request.listenerId = options.listenerId != 0 ? options.listenerId : ++lastListenerId;
        if (options.serverSendBuffer > 0) {
            options.session.sendBuffer = options.serverSendBuffer;
        }
        player.session = std::make_shared<HTTPListenerSession>(
            std::move(*player.connection->serverEnd), worker->io, worker->server->strand, worker->server.get(), source,
            options.icyMetadata, options.isHead, std::move(request), std::string("127.0.0.1"), options.startMode,
            options.session);
        if (startIt) {
            worker->onStrand([&] {
                registry.addListener(player.session);
                player.session->start();
            });
        }
        return player;
    }

    bool isClosed(const Player& player) { return player.session->closed.load(); }

    // The session's write is under way and stays so: the player reads nothing and its socket is full.
    bool writeBlocked(Player& player) { return player.connection->serverBlocked(); }

    // Once the player has everything the session wrote: the handlers the last write queued have run. The
    // worker has one thread, so the second turn of the strand comes after anything queued during the first.
    void letLastWriteComplete(Player& player) {
        EXPECT_TRUE(waitUntil([&] { return player.connection->serverUnsent() == 0; }, 5s, 5ms));
        worker->onStrand([] {});
        worker->onStrand([] {});
    }

    std::string log() { return capture->text(); }

    // First, so that the worker has ended before the configuration goes back. The tests change the mount
    // settings in mountConfigs in place: the current record holds these.
    ConfigOverride serverConfig;
    SourceSessionMap sources;
    ListenerRegistry registry;
    std::map<std::string, std::shared_ptr<MountConfig>> mountConfigs;
    std::unique_ptr<Worker> worker;
    std::vector<std::shared_ptr<HTTPSourceSession>> madeSources;
    std::deque<Player> players;
    uint64_t lastListenerId = 1000;
    std::shared_ptr<LogCapture> capture;
    std::shared_ptr<spdlog::logger> previousLogger;
};

} // namespace tavl::test::listener
