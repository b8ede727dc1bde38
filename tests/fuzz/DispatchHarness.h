#pragma once

// The harness of the fuzzers that send each input over a loopback connection to a real request factory
// and its sessions: a server with a few mounts (one always live), a web root and the templates. Each
// input is one connection: the bytes are written, the client half-closes, the io_context runs until the
// factory is done or a short deadline passes, and then every session the input left registered is closed,
// so that no state carries over to the next input.

#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include "MountConfig.h"
#include "ServerConfig.h"
#include "client/tls_socket.h"
#include "http/HTTPStreamingServer.h"
#include "http/ListenerRegistry.h"
#include "http/SourceSessionMap.h"
#include "listener/HTTPListenerSession.h"
#include "listener/HTTPSSEMetadataSession.h"
#include "routing/HTTPSessionFactory.h"
#include "stream/HTTPSourceSession.h"
#include "support/ConfigOverride.h"

#ifndef TAVL_SOURCE_DIR
#error "TAVL_SOURCE_DIR must name the source tree"
#endif

namespace {

using boost::asio::ip::tcp;
using namespace std::chrono_literals;

// The mount that always has a live source; "/live" falls back to it.
const std::string liveMount = "/backup";

// MPEG-1 layer III frames of 313 bytes (96 kbit/s, 44100 Hz) with a body that never holds a frame header.
std::string mp3Frames(int count) {
    std::string out;
    for (int i = 0; i < count; ++i) {
        std::string frame(313, '\0');
        const unsigned char header[4] = {0xFF, 0xFB, 0x70, 0x44};
        std::memcpy(frame.data(), header, 4);
        for (std::size_t j = 4; j < frame.size(); ++j) {
            frame[j] = static_cast<char>((j * 7 + static_cast<std::size_t>(i)) & 0x7F);
        }
        out += frame;
    }
    return out;
}

std::shared_ptr<MountConfig> mountConfig(const std::string& name, const std::string& user,
                                         const std::string& password) {
    auto mount = std::make_shared<MountConfig>();
    mount->name = name;
    mount->username = user;
    mount->password = password;
    return mount;
}

std::filesystem::path treeRoot;

void removeTree() {
    std::error_code error;
    std::filesystem::remove_all(treeRoot, error);
}

// A temporary tree with webroot/ (a page and a stylesheet) and templates/ (copied from the source tree).
std::filesystem::path makeTree() {
    char pattern[] = "/tmp/tavl-dispatch-fuzz-XXXXXX";
    const char* made = ::mkdtemp(pattern);
    if (made == nullptr) {
        std::abort();
    }
    const std::filesystem::path root(made);
    std::filesystem::create_directories(root / "webroot" / "sub");
    std::ofstream(root / "webroot" / "index.html") << "<html><body>index</body></html>\n";
    std::ofstream(root / "webroot" / "style.css") << "body { color: black; }\n";
    std::ofstream(root / "webroot" / "sub" / "a.txt") << "a\n";
    std::filesystem::copy(std::filesystem::path(TAVL_SOURCE_DIR) / "templates", root / "templates",
                          std::filesystem::copy_options::recursive);
    treeRoot = root;
    std::atexit(removeTree);
    return root;
}

struct Harness {
    Harness()
        : guard(boost::asio::make_work_guard(io)), clientIo(),
          server(std::make_shared<HTTPStreamingServer>(io, ListenSocketConfig{"127.0.0.1", 0, false, nullptr},
                                                       &sources, &registry)) {
        // Log lines are still formatted (escaping included), then dropped.
        auto logger = std::make_shared<spdlog::logger>("dispatch-fuzz", std::make_shared<spdlog::sinks::null_sink_mt>());
        logger->set_level(spdlog::level::info);
        spdlog::set_default_logger(logger);

        tree = makeTree();
        config.apply([this](ServerConfig& c) {
            c.setWebroot((tree / "webroot").string());
            c.hostname = "127.0.0.1";
            c.icecastStatusPage = true;
            c.sourcePassword = "hackme";
            c.adminPassword = "hackme";
            c.healthPassword = "hackme";
            c.maxClients = 100;
            auto live = mountConfig("/live", "source", "hackme");
            live->fallbackMount = liveMount;
            live->fallbackOverride = true;
            c.mounts["/live"] = live;
            c.mounts[liveMount] = mountConfig(liveMount, "source", "hackme");
            auto limited = mountConfig("/small", "", "other");
            limited->maxListeners = 1;
            limited->hidden = true;
            limited->fallbackMount = "/nowhere";
            c.mounts["/small"] = limited;
            c.mounts["/*"] = mountConfig("/*", "source", "hackme");
        });
        ensureLiveSource();
    }

    // The live mount's source: a session without a connection, fed a few frames, as a connected encoder
    // would have left it. Made again when an input kicked or stopped it.
    void ensureLiveSource() {
        if (liveSource && !liveSource->closed) {
            try {
                if (sources.getSource(liveMount) == liveSource) {
                    return;
                }
            } catch (const std::exception&) {
            }
        }
        liveSource = std::make_shared<HTTPSourceSession>(
            tls_socket_t(io, nullptr, false), server.get(),
            internalRequest("SOURCE " + liveMount + " HTTP/1.0", liveMount,
                            std::map<std::string, std::string>{{"content-type", "audio/mpeg"}, {"ice-name", "fuzz"}}),
            std::string("127.0.0.1"));
        const auto source = liveSource;
        const std::string audio = mp3Frames(40);
        boost::asio::post(server->strand, [this, source, audio] {
            source->parseSourceHeaders();
            source->processAudio(reinterpret_cast<const uint8_t*>(audio.data()), audio.size());
            sources.setSource(liveMount, source);
        });
        runFor(20ms, [] { return false; }, true);
    }

    // Runs the loop until done() holds or the time is up; with idleStops, also once nothing was ready.
    template <typename Done> void runFor(std::chrono::milliseconds limit, Done done, bool idleStops = false) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            const std::size_t ran = io.poll();
            drainClient();
            if (done()) {
                return;
            }
            if (ran == 0) {
                if (idleStops) {
                    return;
                }
                io.run_one_for(1ms);
            }
        }
    }

    // Reads what the server sent, so that its writes never block on a full buffer.
    void drainClient() {
        if (!client || !client->is_open()) {
            return;
        }
        char buffer[65536];
        for (int i = 0; i < 64; ++i) {
            boost::system::error_code error;
            const std::size_t n = client->read_some(boost::asio::buffer(buffer), error);
            if (error || n == 0) {
                return;
            }
        }
    }

    void runOne(const uint8_t* data, std::size_t size) {
        // libFuzzer's timeout alarm interrupts blocking calls: each is retried on EINTR.
        boost::system::error_code error;
        client = std::make_unique<tcp::socket>(clientIo);
        do {
            client->close(error);
            client->connect(server->acceptor.local_endpoint(), error);
        } while (error == boost::asio::error::interrupted);
        tcp::socket accepted(io);
        do {
            server->acceptor.accept(accepted, error);
        } while (error == boost::asio::error::interrupted);
        if (error) {
            std::fprintf(stderr, "dispatch fuzzer: loopback connection failed: %s\n", error.message().c_str());
            std::abort();
        }
        accepted.set_option(tcp::no_delay(true), error);
        std::weak_ptr<HTTPSessionFactory> factory;
        {
            auto made = std::make_shared<HTTPSessionFactory>(
                tls_socket_t(std::move(accepted), server->serverTLSContext, false), server.get(),
                server->clientTLSContext);
            factory = made;
            made->start();
        }
        std::size_t written = 0;
        while (written < size && (!error || error == boost::asio::error::interrupted)) {
            error.clear();
            written += client->write_some(boost::asio::buffer(data + written, size - written), error);
        }
        client->shutdown(tcp::socket::shutdown_send, error);
        client->non_blocking(true, error);

        runFor(50ms, [&] { return factory.expired(); });
        cleanUp(factory);
    }

    // Closes every session the input left registered, then runs the loop until they are released.
    void cleanUp(const std::weak_ptr<HTTPSessionFactory>& factory) {
        std::vector<std::weak_ptr<HTTPSession>> closing;
        std::vector<std::shared_ptr<HTTPSession>> toClose;
        for (const auto& listener : registry.getListenersForTest()) {
            toClose.push_back(listener);
        }
        sources.forEachSource([&](const std::string&, const std::shared_ptr<HTTPSourceSession>& source) {
            if (source != liveSource) {
                toClose.push_back(source);
            }
        });
        if (liveSource) {
            for (const auto& subscriber : liveSource->getMetadataSubscribersForTest()) {
                if (auto session = std::dynamic_pointer_cast<HTTPSSEMetadataSession>(subscriber)) {
                    toClose.push_back(session);
                }
            }
        }
        for (const auto& session : toClose) {
            closing.push_back(session);
            boost::asio::post(*session->strand, [session] { session->close(); });
        }
        toClose.clear();
        client.reset();

        const auto released = [&] {
            if (!factory.expired()) {
                return false;
            }
            for (const auto& session : closing) {
                if (!session.expired()) {
                    return false;
                }
            }
            return true;
        };
        runFor(200ms, released);
        if (!released()) {
            // A session that outlives its close is held by a pending operation: say so once in a while,
            // since the next inputs would pile up behind it.
            if (++unreleased % 100 == 1) {
                std::fprintf(stderr, "dispatch fuzzer: %zu inputs left a session alive after close\n", unreleased);
            }
        }
        ensureLiveSource();
    }

    tavl::test::ConfigOverride config;
    SourceSessionMap sources;
    ListenerRegistry registry;
    boost::asio::io_context io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard;
    boost::asio::io_context clientIo;
    std::shared_ptr<HTTPStreamingServer> server;
    std::shared_ptr<HTTPSourceSession> liveSource;
    std::unique_ptr<tcp::socket> client;
    std::filesystem::path tree;
    std::size_t unreleased = 0;
};

} // namespace
