// Feeds arbitrary bytes to the origin cache as an origin's answer: a loopback origin sends the input
// (after its first byte) as the whole answer to every request and closes, while the cache fetches a media
// playlist (rewritten before it is stored), a segment (streamed to the requester as it arrives) or an
// artwork file, as the first byte picks. This reaches the client's status line and header checks, the
// redirects, the cache's head checks (type, length, cache-control), the body and length checks and the
// playlist rewrite. A "Location" header is pointed back at the loopback origin, so that no input leads
// anywhere else. Each input ends with the cache emptied.

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/algorithm/string/predicate.hpp>
#include <boost/algorithm/string/trim.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/io_context_strand.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include "HttpHelpers.h"
#include "ServerConfig.h"
#include "relay/CachingProxy.h"
#include "routing/HTTPSessionFactory.h"
#include "routing/routes/CacheRoutes.h"
#include "support/ConfigOverride.h"

namespace {

using boost::asio::ip::tcp;
using namespace std::chrono_literals;

std::filesystem::path cacheRoot;

void removeCache() {
    std::error_code error;
    std::filesystem::remove_all(cacheRoot, error);
}

// Every run without a line end that the header parser would read as a "location" header now names a
// path of the loopback origin.
std::string pointRedirectsHome(const std::string& answer) {
    std::string out;
    std::size_t begin = 0;
    while (begin <= answer.size()) {
        std::size_t end = answer.find_first_of("\r\n", begin);
        if (end == std::string::npos) {
            end = answer.size();
        }
        const std::string run = answer.substr(begin, end - begin);
        const auto colon = run.find(':');
        const bool location =
            colon != std::string::npos &&
            boost::algorithm::to_lower_copy(boost::algorithm::trim_copy(run.substr(0, colon))) == "location";
        out += location ? "Location: /again" : run;
        if (end < answer.size()) {
            out += answer[end];
        }
        begin = end + 1;
    }
    return out;
}

// One connection of the origin: the request head is read, the answer sent, the connection closed.
struct OriginConnection : std::enable_shared_from_this<OriginConnection> {
    OriginConnection(tcp::socket s, std::shared_ptr<const std::string> a)
        : socket(std::move(s)), answer(std::move(a)) {}

    void start() {
        auto self = shared_from_this();
        boost::asio::async_read_until(
            socket, request, "\r\n\r\n", [self](const boost::system::error_code& error, std::size_t) {
                if (error) {
                    return;
                }
                boost::asio::async_write(self->socket, boost::asio::buffer(*self->answer),
                                         [self](const boost::system::error_code&, std::size_t) {
                                             boost::system::error_code ignored;
                                             self->socket.shutdown(tcp::socket::shutdown_send, ignored);
                                             self->socket.close(ignored);
                                         });
            });
    }

    tcp::socket socket;
    boost::asio::streambuf request;
    std::shared_ptr<const std::string> answer;
};

struct Harness {
    Harness()
        : guard(boost::asio::make_work_guard(io)), strand(io),
          acceptor(io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)) {
        auto logger =
            std::make_shared<spdlog::logger>("origin-fuzz", std::make_shared<spdlog::sinks::null_sink_mt>());
        logger->set_level(spdlog::level::info);
        spdlog::set_default_logger(logger);

        char pattern[] = "/tmp/tavl-origin-fuzz-XXXXXX";
        const char* made = ::mkdtemp(pattern);
        if (made == nullptr) {
            std::abort();
        }
        cacheRoot = made;
        std::atexit(removeCache);
        config.apply([](ServerConfig& c) {
            c.proxyCachePath = cacheRoot.string();
            c.hostname = "edge";
        });
        proxy = std::make_unique<CachingProxy>();
        base = "http://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
        accept();
    }

    void accept() {
        acceptor.async_accept([this](const boost::system::error_code& error, tcp::socket socket) {
            if (!error) {
                std::make_shared<OriginConnection>(std::move(socket), answer)->start();
            }
            accept();
        });
    }

    void runOne(const uint8_t* data, std::size_t size) {
        const unsigned pick = size > 0 ? data[0] : 0;
        answer = std::make_shared<const std::string>(pointRedirectsHome(
            size > 0 ? std::string(reinterpret_cast<const char*>(data) + 1, size - 1) : std::string()));
        const int kind = static_cast<int>(pick % 3);
        const std::string url = base + (kind == 0   ? "/live/hls.m3u8?lsid=1"
                                        : kind == 1 ? "/hls/live/segment_1.aac"
                                                    : "/art/live/a.png");

        auto done = std::make_shared<std::atomic<bool>>(false);
        auto streamed = std::make_shared<std::string>();
        CachingProxy::TransformCallback transform;
        CachingProxy::TypeCheck acceptType;
        CachingProxy::DataCallback onData;
        if (kind == 0) {
            transform = [](std::string& text) { rewriteOriginPlaylist(text, "/radio", false, "edge", 8000); };
            acceptType = [](const std::string& type) { return extensionForMimeType(type) == ".m3u8"; };
        } else if (kind == 1) {
            acceptType = [](const std::string& type) {
                return boost::algorithm::istarts_with(type, "audio/") ||
                       boost::algorithm::iequals(type, "video/mp2t");
            };
            onData = [streamed](std::string&, std::string& chunk) { *streamed += chunk; };
        } else {
            acceptType = [](const std::string& type) {
                return type == "image/png" || type == "image/jpeg" || type == "image/gif";
            };
        }
        const auto finished = [done](const std::string& path, int) {
            if (!path.empty() && !std::filesystem::exists(cacheRoot / path.substr(1))) {
                __builtin_trap();
            }
            *done = true;
        };
        boost::asio::post(strand, [&, finished, done] {
            proxy->httpGet(
                io, strand, nullptr, url, std::make_shared<CachingProxy::Headers>(), nullptr, finished,
                [done](int status) {
                    if (status != CacheFailure::NotFound && status != CacheFailure::BadGateway &&
                        status != CacheFailure::Timeout) {
                        __builtin_trap();
                    }
                    *done = true;
                },
                onData, finished, transform, acceptType);
        });
        runUntil(3s, [&] { return done->load(); });
        if (!done->load() && ++unfinished % 100 == 1) {
            std::fprintf(stderr, "origin fuzzer: %zu inputs left a fetch unfinished\n", unfinished);
        }
        // The next input starts from an empty cache.
        proxy->removeRecord(CachingProxy::cacheKey(url, "GET"));
        runUntil(
            20ms, [] { return false; }, true);
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(cacheRoot, error)) {
            std::filesystem::remove(entry.path(), error);
        }
    }

    template <typename Done>
    void runUntil(std::chrono::milliseconds limit, Done finished, bool idleStops = false) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline && !finished()) {
            if (io.poll() == 0) {
                if (idleStops) {
                    return;
                }
                io.run_one_for(1ms);
            }
        }
    }

    tavl::test::ConfigOverride config;
    boost::asio::io_context io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard;
    boost::asio::io_context::strand strand;
    tcp::acceptor acceptor;
    std::unique_ptr<CachingProxy> proxy;
    std::string base;
    std::shared_ptr<const std::string> answer = std::make_shared<const std::string>();
    std::size_t unfinished = 0;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Lives until the process ends: pending operations keep pointers into it.
    static Harness* harness = new Harness();
    harness->runOne(data, size);
    return 0;
}
