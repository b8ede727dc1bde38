// The origin cache driven through the events of each fetch: one fetch per object, waiters answered with
// the same file, the head and length checks with no file left behind, expiry and refresh, pruning, the
// rebuild from the directory, the playlist rewrite and the header allow-list.

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/io_context_strand.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "ServerConfig.h"
#include "relay/CachingProxy.h"
#include "relay/OriginDownload.h"
#include "routing/HTTPSessionFactory.h"
#include "routing/routes/CacheRoutes.h"
#include "support/ConfigOverride.h"
#include "support/TestSupport.h"

namespace {

using namespace tavl::test;
using namespace std::chrono_literals;
using Headers = std::map<std::string, std::string>;

const std::string proxySegmentUrl = "http://origin:8000/hls/live/segment_1700000000_42.aac";

// What one request was answered with.
struct ProxyOutcome {
    std::string how; // "downloaded", "cached" or "error"
    std::string path;
    int seconds = -1;
    int status = 0;
    std::string streamed;
};

class CachingProxyTest : public ::testing::Test {
  protected:
    void SetUp() override {
        config.apply([this](ServerConfig& c) { c.proxyCachePath = tree.proxycache().string(); });
        thread = std::thread([this] { io.run(); });
    }
    void TearDown() override {
        proxy.reset();
        guard.reset();
        io.stop();
        thread.join();
    }

    // A proxy of its own (rebuilt from the directory now) whose fetches are collected, not run.
    CachingProxy& makeProxy(uint64_t objectBytes = CachingProxy::maxObjectBytes,
                            uint64_t cacheBytes = CachingProxy::maxCacheBytes) {
        OriginCacheOptions options;
        options.transfer = [this](const std::shared_ptr<OriginFetch>& fetch) { fetches.push_back(fetch); };
        options.objectBytes = objectBytes;
        options.cacheBytes = cacheBytes;
        proxy = std::make_unique<CachingProxy>(std::move(options));
        return *proxy;
    }

    template <typename Fn> void onStrand(Fn fn) {
        std::atomic<bool> done{false};
        boost::asio::post(strand, [&] {
            fn();
            done = true;
        });
        ASSERT_TRUE(waitUntil([&] { return done.load(); }, 5s, 1ms));
    }

    // A request whose outcome lands in the slot; stream gives it the body as it arrives.
    void request(const std::string& url, ProxyOutcome& out, bool stream = false,
                 CachingProxy::TransformCallback transform = {}, CachingProxy::TypeCheck accept = {}) {
        CachingProxy::DataCallback onData;
        if (stream) {
            // Read back from the download's file, as a streamed answer does.
            onData = [&out](const std::string& file, uint64_t onDisk, uint64_t) {
                out.streamed = readFile(file).substr(0, onDisk);
            };
        }
        onStrand([&] {
            proxy->httpGet(
                io, strand, nullptr, url, std::make_shared<Headers>(), nullptr,
                [&out](const std::string& p, int s) { out = {"downloaded", p, s, 0, out.streamed}; },
                [&out](int status) { out = {"error", "", -1, status, out.streamed}; }, std::move(onData),
                [&out](const std::string& p, int s) { out = {"cached", p, s, 0, out.streamed}; }, std::move(transform),
                std::move(accept));
        });
    }

    // Head (when given), body pieces and end of a fetch, each step on the strand, then the file writes.
    void answer(std::size_t index, const Headers& head, const std::vector<std::string>& body,
                boost::system::error_code end = boost::asio::error::eof, int status = 200) {
        auto fetch = fetches.at(index);
        onStrand([&] {
            Headers copy = head;
            if (head.empty() || !fetch->onHead(copy)) {
                return;
            }
            for (const auto& piece : body) {
                fetch->onBody(piece.data(), piece.size());
            }
        });
        onStrand([&] { fetch->onEnd(end, status); });
        // Let queued file writes and the completion settle.
        for (int i = 0; i < 20; ++i) {
            onStrand([] {});
        }
    }

    std::vector<std::string> filesInCache() const {
        std::vector<std::string> out;
        for (const auto& entry : std::filesystem::directory_iterator(tree.proxycache())) {
            out.push_back(entry.path().filename().string());
        }
        return out;
    }

    static Headers head(const std::string& type, const std::string& length, const std::string& cacheControl = {}) {
        Headers h{{"content-type", type}, {"content-length", length}};
        if (!cacheControl.empty()) {
            h["cache-control"] = cacheControl;
        }
        return h;
    }

    ConfigOverride config;
    TempTree tree;
    boost::asio::io_context io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{io.get_executor()};
    boost::asio::io_context::strand strand{io};
    std::thread thread;
    std::unique_ptr<CachingProxy> proxy;
    std::vector<std::shared_ptr<OriginFetch>> fetches;
};

TEST_F(CachingProxyTest, OneFetchServesTheRequesterAndEveryWaiterWithTheSameFile) {
    makeProxy();
    std::vector<ProxyOutcome> outcomes(5);
    for (auto& out : outcomes) {
        request(proxySegmentUrl, out);
    }
    ASSERT_EQ(fetches.size(), 1u);
    for (std::size_t i = 1; i < outcomes.size(); ++i) {
        EXPECT_EQ(outcomes[i].how, "") << "waits while the fetch runs";
    }
    answer(0, head("audio/aac", "10", "max-age=30"), {"01234", "56789"});

    const std::string key = CachingProxy::cacheKey(proxySegmentUrl, "GET");
    const std::string expected = "/" + key + ".aac";
    EXPECT_EQ(outcomes[0].how, "downloaded");
    EXPECT_EQ(outcomes[0].path, expected);
    EXPECT_GE(outcomes[0].seconds, 29);
    for (std::size_t i = 1; i < outcomes.size(); ++i) {
        EXPECT_EQ(outcomes[i].how, "cached");
        EXPECT_EQ(outcomes[i].path, expected);
    }
    EXPECT_EQ(readFile(tree.proxycache() / (key + ".aac")), "0123456789");
    EXPECT_EQ(filesInCache(), std::vector<std::string>{key + ".aac"});

    // Later requests are hits and start no fetch.
    ProxyOutcome hit;
    request(proxySegmentUrl, hit);
    EXPECT_EQ(hit.how, "cached");
    EXPECT_EQ(hit.path, expected);
    EXPECT_EQ(fetches.size(), 1u);
}

TEST_F(CachingProxyTest, StreamedRequesterGetsTheBodyThenAnEmptyPathWhileWaitersGetTheFile) {
    makeProxy();
    ProxyOutcome first;
    ProxyOutcome waiter;
    request(proxySegmentUrl, first, true);
    request(proxySegmentUrl, waiter);
    answer(0, head("audio/aac", "6"), {"abc", "def"});
    EXPECT_EQ(first.how, "downloaded");
    EXPECT_EQ(first.path, "");
    EXPECT_EQ(first.seconds, 0);
    EXPECT_EQ(first.streamed, "abcdef");
    EXPECT_EQ(waiter.how, "cached");
    EXPECT_FALSE(waiter.path.empty());
}

TEST_F(CachingProxyTest, AFetchThatCannotBeCachedFailsEveryRequestAndLeavesNoFile) {
    struct Case {
        const char* name;
        Headers head;
        std::vector<std::string> body;
        boost::system::error_code end;
        int originStatus;
        int expected;
    };
    const boost::system::error_code eof = boost::asio::error::eof;
    const std::vector<Case> cases = {
        {"body one byte short", head("audio/aac", "6"), {"abcde"}, eof, 200, 502},
        {"body one byte long", head("audio/aac", "6"), {"abcdefg"}, eof, 200, 502},
        {"cut half-way", head("audio/aac", "100"), {"abc"}, boost::asio::error::connection_reset, 200, 502},
        {"timed out half-way", head("audio/aac", "100"), {"abc"}, boost::asio::error::timed_out, 200, 504},
        {"no content type", {{"content-length", "3"}}, {"abc"}, eof, 200, 502},
        {"unknown content type", head("application/x-whatever", "3"), {"abc"}, eof, 200, 502},
        {"no content length", {{"content-type", "audio/aac"}}, {"abc"}, eof, 200, 502},
        {"negative content length", head("audio/aac", "-3"), {"abc"}, eof, 200, 502},
        {"content length with letters", head("audio/aac", "3x"), {"abc"}, eof, 200, 502},
        {"content length beyond 64 bits", head("audio/aac", "18446744073709551616"), {}, eof, 200, 502},
        {"origin answers 404", {}, {}, eof, 404, 404},
        {"origin answers 500", {}, {}, eof, 500, 502},
        {"origin never answers", {}, {}, boost::asio::error::timed_out, 0, 504},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fetches.clear();
        makeProxy();
        ProxyOutcome first;
        ProxyOutcome waiter;
        request(proxySegmentUrl, first);
        request(proxySegmentUrl, waiter);
        answer(0, c.head, c.body, c.end, c.originStatus);
        EXPECT_EQ(first.how, "error");
        EXPECT_EQ(first.status, c.expected);
        EXPECT_EQ(waiter.how, "error");
        EXPECT_EQ(waiter.status, c.expected);
        EXPECT_TRUE(filesInCache().empty());
        // The next request starts over.
        ProxyOutcome again;
        request(proxySegmentUrl, again);
        EXPECT_EQ(fetches.size(), 2u);
    }
}

TEST_F(CachingProxyTest, AContentTypeTheRequesterCannotUseIsRefused) {
    makeProxy();
    ProxyOutcome out;
    request(proxySegmentUrl, out, false, {}, [](const std::string& type) { return type.rfind("audio/", 0) == 0; });
    answer(0, head("text/html; charset=UTF-8", "3"), {"<p>"});
    EXPECT_EQ(out.how, "error");
    EXPECT_EQ(out.status, 502);
    EXPECT_TRUE(filesInCache().empty());
}

// An origin that announces an object beyond what one object may take is refused at its head, before a
// byte is stored; a playlist, which is rewritten in memory, has the smaller limit.
TEST_F(CachingProxyTest, AnObjectLargerThanItsLimitIsRefusedAtItsHead) {
    struct Row {
        const char* label;
        uint64_t objectLimit; // 0: the built-in limits
        std::string length;
        bool playlist;
        std::string how;
    };
    const std::vector<Row> rows = {
        {"2 GB segment, built-in limits", 0, "2147483648", false, "error"},
        {"one byte above the built-in limit", 0, std::to_string(CachingProxy::maxObjectBytes + 1), false,
         "error"},
        {"playlist one byte above its limit", 0, std::to_string(CachingProxy::maxPlaylistBytes + 1), true,
         "error"},
        {"exactly the object limit", 4, "4", false, "downloaded"},
        {"one byte above a lowered limit", 4, "5", false, "error"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        for (const auto& file : filesInCache()) {
            std::filesystem::remove(tree.proxycache() / file);
        }
        fetches.clear();
        makeProxy(row.objectLimit != 0 ? row.objectLimit : CachingProxy::maxObjectBytes);
        ProxyOutcome out;
        request(proxySegmentUrl, out, true,
                row.playlist ? CachingProxy::TransformCallback([](std::string&) {}) : nullptr);
        answer(0, head(row.playlist ? "application/vnd.apple.mpegurl" : "audio/aac", row.length),
               {std::string(std::min<std::size_t>(std::stoull(row.length), 4), 'x')});
        EXPECT_EQ(out.how, row.how);
        if (row.how == "error") {
            EXPECT_EQ(out.status, 502);
            EXPECT_EQ(out.streamed, "");
            EXPECT_TRUE(filesInCache().empty());
        } else {
            EXPECT_EQ(out.streamed, "xxxx");
        }
    }
}

// The cache as a whole: a new object makes room by removing the cached objects that expire soonest; the
// announced lengths of downloads under way are kept, and an object they leave no room for is refused.
TEST_F(CachingProxyTest, TheWholeCacheStaysWithinItsLimit) {
    makeProxy(100, 250);
    const auto url = [](int i) {
        return "http://origin:8000/hls/live/segment_" + std::to_string(i) + ".aac";
    };
    const auto name = [&](int i) { return CachingProxy::cacheKey(url(i), "GET") + ".aac"; };
    const auto cached = [&] {
        auto files = filesInCache();
        std::sort(files.begin(), files.end());
        return files;
    };
    const auto sorted = [](std::vector<std::string> v) {
        std::sort(v.begin(), v.end());
        return v;
    };
    std::vector<ProxyOutcome> outs(6);
    request(url(0), outs[0]);
    answer(0, head("audio/aac", "100", "max-age=60"), {std::string(100, 'a')});
    request(url(1), outs[1]);
    answer(1, head("audio/aac", "100", "max-age=30"), {std::string(100, 'b')});
    ASSERT_EQ(cached(), sorted({name(0), name(1)}));
    // 200 cached and 100 more do not fit in 250: the one that expires first goes.
    request(url(2), outs[2]);
    answer(2, head("audio/aac", "100", "max-age=90"), {std::string(100, 'c')});
    EXPECT_EQ(outs[2].how, "downloaded");
    EXPECT_EQ(cached(), sorted({name(0), name(2)}));
    EXPECT_FALSE(proxy->hasCacheRecord(url(1)));

    // Two downloads under way hold 200 between them; each pushed out a cached object to get it.
    request(url(3), outs[3]);
    request(url(4), outs[4]);
    onStrand([&] {
        Headers h = head("audio/aac", "100");
        ASSERT_TRUE(fetches[3]->onHead(h));
        h = head("audio/aac", "100");
        ASSERT_TRUE(fetches[4]->onHead(h));
    });
    EXPECT_FALSE(proxy->hasCacheRecord(url(0)));
    EXPECT_FALSE(proxy->hasCacheRecord(url(2)));
    // Nothing cached is left to remove: a third is refused, and the two go on.
    request(url(5), outs[5]);
    answer(5, head("audio/aac", "100"), {std::string(100, 'f')});
    EXPECT_EQ(outs[5].how, "error");
    EXPECT_EQ(outs[5].status, 502);
    onStrand([&] {
        const std::string body(100, 'd');
        fetches[3]->onBody(body.data(), body.size());
        fetches[4]->onBody(body.data(), body.size());
    });
    for (std::size_t i : {3u, 4u}) {
        onStrand([&] { fetches[i]->onEnd(boost::asio::error::eof, 200); });
    }
    for (int i = 0; i < 20; ++i) {
        onStrand([] {});
    }
    EXPECT_EQ(outs[3].how, "downloaded");
    EXPECT_EQ(outs[4].how, "downloaded");
    EXPECT_EQ(cached(), sorted({name(3), name(4)}));
}

TEST_F(CachingProxyTest, CacheControlSetsTheLifetime) {
    const std::vector<std::pair<std::string, int>> cases = {
        {"max-age=30", 30}, {"max-age=30, public", 30}, {"public, max-age=30", 6},
        {"max-age=abc", 6}, {"max-age=-5", 0},          {"", 6},
    };
    for (const auto& [value, seconds] : cases) {
        SCOPED_TRACE(value);
        CacheRecord record("", "", CacheRecord::Downloading, 0, CacheRecord::Clock::now());
        Headers headers;
        if (!value.empty()) {
            headers["cache-control"] = value;
        }
        CachingProxy::applyCacheControl(headers, record);
        EXPECT_GE(record.secondsUntilExpiry(), seconds == 0 ? 0 : seconds - 1);
        EXPECT_LE(record.secondsUntilExpiry(), seconds);
    }
}

TEST_F(CachingProxyTest, AnExpiredObjectIsRefreshedOnceAndWaitersGetTheNewCopy) {
    makeProxy();
    ProxyOutcome first;
    request(proxySegmentUrl, first);
    answer(0, head("audio/aac", "3", "max-age=0"), {"old"});
    ASSERT_EQ(first.how, "downloaded");

    ProxyOutcome refresher;
    ProxyOutcome waiter;
    request(proxySegmentUrl, refresher);
    request(proxySegmentUrl, waiter);
    ASSERT_EQ(fetches.size(), 2u) << "one refresh for both";
    EXPECT_EQ(waiter.how, "");
    // Another type: the new copy gets its own name and the old one goes.
    answer(1, head("audio/mpeg", "3", "max-age=60"), {"new"});
    const std::string key = CachingProxy::cacheKey(proxySegmentUrl, "GET");
    EXPECT_EQ(refresher.path, "/" + key + ".mp3");
    EXPECT_EQ(waiter.how, "cached");
    EXPECT_EQ(waiter.path, "/" + key + ".mp3");
    EXPECT_EQ(filesInCache(), std::vector<std::string>{key + ".mp3"});
    EXPECT_EQ(readFile(tree.proxycache() / (key + ".mp3")), "new");
}

TEST_F(CachingProxyTest, AFailedRefreshDropsTheExpiredCopy) {
    makeProxy();
    ProxyOutcome first;
    request(proxySegmentUrl, first);
    answer(0, head("audio/aac", "3", "max-age=0"), {"old"});
    ProxyOutcome refresher;
    request(proxySegmentUrl, refresher);
    answer(1, {}, {}, boost::asio::error::connection_refused, 0);
    EXPECT_EQ(refresher.how, "error");
    EXPECT_EQ(refresher.status, 502);
    EXPECT_TRUE(filesInCache().empty());
    EXPECT_FALSE(proxy->hasCacheRecord(proxySegmentUrl));
}

TEST_F(CachingProxyTest, RebuildReadsTheDirectoryBackAndPruneDeletesExpiredFiles) {
    const std::string playlistKey = CachingProxy::cacheKey("http://origin/p.m3u8", "GET");
    const std::string segmentKey = CachingProxy::cacheKey(proxySegmentUrl, "GET");
    writeFile(tree.proxycache() / (playlistKey + ".m3u8"), "#EXTM3U\n");
    writeFile(tree.proxycache() / (segmentKey + ".aac"), "audio");
    writeFile(tree.proxycache() / (segmentKey + ".aac.0123.temp"), "partial");
    writeFile(tree.proxycache() / "notes.txt", "not ours");
    writeFile(tree.root() / "outside.aac", "outside");
    const std::string linkKey = CachingProxy::cacheKey("http://origin/link", "GET");
    std::filesystem::create_symlink(tree.root() / "outside.aac", tree.proxycache() / (linkKey + ".aac"));

    auto& cache = makeProxy();
    EXPECT_EQ(cache.recordCount(), 2u);
    EXPECT_TRUE(cache.hasCacheRecord(proxySegmentUrl));
    EXPECT_EQ(cache.getCacheFilePath(proxySegmentUrl), (tree.proxycache() / (segmentKey + ".aac")).string());
    EXPECT_EQ(cache.getCacheFilePath("http://origin/link"), "");
    EXPECT_FALSE(std::filesystem::exists(tree.proxycache() / (segmentKey + ".aac.0123.temp")));

    // A rebuilt segment is served from disk; the rebuilt playlist is stale at once.
    ProxyOutcome hit;
    request(proxySegmentUrl, hit);
    EXPECT_EQ(hit.how, "cached");
    EXPECT_EQ(hit.path, "/" + segmentKey + ".aac");
    EXPECT_TRUE(fetches.empty());

    std::this_thread::sleep_for(5ms);
    cache.pruneExpired();
    EXPECT_FALSE(std::filesystem::exists(tree.proxycache() / (playlistKey + ".m3u8")));
    EXPECT_TRUE(std::filesystem::exists(tree.proxycache() / (segmentKey + ".aac")));
    EXPECT_TRUE(std::filesystem::exists(tree.root() / "outside.aac"));
    EXPECT_EQ(cache.recordCount(), 1u);
}

TEST_F(CachingProxyTest, APlaylistIsRewrittenBeforeItIsStored) {
    makeProxy();
    const std::string url = "http://origin:8000/live/hls.m3u8?lsid=5";
    ProxyOutcome out;
    request(url, out, false, [](std::string& text) { text = "rewritten:" + text; });
    answer(0, head("audio/mpegurl", "8"), {"#EXTM3U\n"});
    const std::string key = CachingProxy::cacheKey(url, "GET");
    EXPECT_EQ(out.how, "downloaded");
    EXPECT_EQ(out.path, "/" + key + ".m3u8");
    EXPECT_EQ(readFile(tree.proxycache() / (key + ".m3u8")), "rewritten:#EXTM3U\n");
    EXPECT_EQ(filesInCache(), std::vector<std::string>{key + ".m3u8"});
}

TEST_F(CachingProxyTest, HostileUrlsMapToFixedLengthNamesInsideTheDirectory) {
    makeProxy();
    const std::vector<std::string> urls = {
        "http://origin/hls/../../../etc/passwd",
        "http://origin/hls/%2e%2e/%2e%2e/x",
        "http://origin/hls/" + std::string(5000, 'a'),
    };
    for (std::size_t i = 0; i < urls.size(); ++i) {
        ProxyOutcome out;
        request(urls[i], out);
        answer(i, head("audio/aac", "1"), {"x"});
        ASSERT_EQ(out.how, "downloaded");
        EXPECT_EQ(out.path.size(), 1u + 32u + 4u) << out.path;
        EXPECT_EQ(out.path.find(".."), std::string::npos);
    }
    EXPECT_EQ(filesInCache().size(), urls.size());
}

TEST(CachingProxyHelpers, CacheablePathsKeysAndRelativePaths) {
    EXPECT_TRUE(CachingProxy::isCacheablePath("/hls/x"));
    EXPECT_TRUE(CachingProxy::isCacheablePath("/art/x"));
    for (const char* path : {"/hls", "/HLS/x", "/hlsx", "/art", "/other/hls/x"}) {
        EXPECT_FALSE(CachingProxy::isCacheablePath(path)) << path;
    }
    const std::string key = CachingProxy::cacheKey("http://a/b", "GET");
    EXPECT_EQ(key.size(), 32u);
    EXPECT_EQ(key.find_first_not_of("0123456789ABCDEF"), std::string::npos);

    for (const std::string directory : {"/var/cache/p", "/var/cache/p/"}) {
        ConfigOverride cfg([&](ServerConfig& c) { c.proxyCachePath = directory; });
        EXPECT_EQ(CachingProxy::relativeCachePath(directory + "/ABC.m3u8"), "/ABC.m3u8");
    }
    EXPECT_EQ(CachingProxy::relativeCachePath(""), "");
}

TEST(CachingProxyHelpers, OnlyAllowListedHeadersGoUpstream) {
    const Headers request = {{"accept", "*/*"},         {"accept-language", "de"}, {"authorization", "Basic eDp5"},
                             {"cookie", "session=1"},   {"host", "edge:8000"},     {"proxy-authorization", "x"},
                             {"connection", "close"},   {"keep-alive", "5"},       {"te", "trailers"},
                             {"transfer-encoding", "x"}, {"upgrade", "h2c"},       {"range", "bytes=0-1"},
                             {"user-agent", "player"},  {"x-custom", "1"}};
    const auto forwarded = CachingProxy::filterUpstreamHeaders(request);
    EXPECT_EQ(*forwarded, (Headers{{"accept-language", "de"}}));
}

TEST(CachingProxyHelpers, OriginPlaylistLinksPointAtThisServer) {
    struct Case {
        std::string in;
        bool tls;
        uint16_t port;
        std::string out;
    };
    const std::vector<Case> cases = {
        {"#EXTM3U\nhttp://U:8000/hls/live/segment_1700000000_42.aac\n", false, 8000,
         "#EXTM3U\nhttp://H:8000/hls/radio/segment_1700000000_42.aac\n"},
        {"HTTPS://U/hls/live/segment_1.aac", true, 443, "https://H:443/hls/radio/segment_1.aac"},
        {"#EXTINF:2.0,\r\nsegment_1.aac\r\n", false, 80, "#EXTINF:2.0,\n\nsegment_1.aac\n\n"},
        // An origin mount whose name is a prefix of "/hls" is still the part after it.
        {"http://U:8000/hls/h/segment_1.aac", false, 8000, "http://H:8000/hls/radio/segment_1.aac"},
        {"http://U:8000/live/hls.m3u8?lsid=4", false, 8000, "http://H:8000/live"},
    };
    for (const auto& c : cases) {
        std::string text = c.in;
        rewriteOriginPlaylist(text, "/radio", c.tls, "H", c.port);
        EXPECT_EQ(text, c.out) << c.in;
    }
}

} // namespace
