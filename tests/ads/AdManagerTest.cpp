// The advert cache's state machine, driven through the download events of each fetch: one fetch per URL,
// waiters answered in order, the response-head checks, no file left by a failed fetch, ETag revalidation
// after the age limit, eviction, and the start-up clean-up.

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <sstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/io_context_strand.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include "ServerConfig.h"
#include "ads/AdManager.h"
#include "hashing.h"
#include "support/ConfigOverride.h"
#include "support/TestSupport.h"

namespace {

using namespace tavl::test;
using namespace std::chrono_literals;
using Headers = std::map<std::string, std::string>;

class AdManagerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        config.apply([this](ServerConfig& c) { c.adCachePath = tree.adcache().string(); });
        thread = std::thread([this] { io.run(); });
    }
    void TearDown() override {
        // Every fetch a test left running ends here, so that none keeps a download slot past its test.
        endRunningFetches();
        guard.reset();
        io.stop();
        thread.join();
    }

    // A cache whose fetches the test drives (each one lands in fetches) and whose clock it moves on with
    // elapsed.
    AdCacheOptions options(std::size_t capacity = AdCacheOptions{}.capacity) {
        AdCacheOptions made;
        made.capacity = capacity;
        made.transfer = [this](const std::shared_ptr<AdFile>& record, const std::shared_ptr<AdDownload>& download) {
            fetches.push_back({record, download});
        };
        made.clock = [this] { return start + elapsed; };
        return made;
    }

    // Ends every fetch still running. A test whose answer lists live on its own stack calls it before they go:
    // an ended fetch answers its requesters.
    void endRunningFetches() {
        onStrand([&] {
            for (auto& [record, download] : fetches) {
                record->onDownloadEnd(download);
            }
        });
        fetches.clear();
    }

    // Runs fn on the strand and waits for it.
    template <typename Fn> void onStrand(Fn fn) {
        std::atomic<bool> done{false};
        boost::asio::post(strand, [&] {
            fn();
            done = true;
        });
        ASSERT_TRUE(waitUntil([&] { return done.load(); }, 5s, 1ms));
    }

    // A request whose answers are collected in order.
    void request(AdManager& manager, const std::string& url, std::vector<std::string>& answers) {
        onStrand([&] { manager.requestAdFile(io, strand, nullptr, url, [&](const std::string& p) { answers.push_back(p); }); });
    }

    // Delivers a whole 200 answer to the newest fetch, then its end.
    void answerFetch(std::size_t index, const Headers& headers, const std::string& body) {
        auto [record, download] = fetches.at(index);
        onStrand([&] {
            if (record->onDownloadHead(download, headers) && !body.empty()) {
                record->onDownloadData(download, body.data(), body.size());
            }
        });
        onStrand([&] { record->onDownloadEnd(download); });
    }

    std::vector<std::string> filesInCache() const {
        std::vector<std::string> out;
        for (const auto& entry : std::filesystem::directory_iterator(tree.adcache())) {
            out.push_back(entry.path().filename().string());
        }
        return out;
    }

    ConfigOverride config;
    TempTree tree;
    boost::asio::io_context io;
    boost::asio::io_context::strand strand{io};
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{io.get_executor()};
    std::thread thread;
    std::vector<std::pair<std::shared_ptr<AdFile>, std::shared_ptr<AdDownload>>> fetches;
    // The cache's clock; changed only between the steps run on the strand.
    const std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    std::chrono::steady_clock::duration elapsed{};
};

TEST_F(AdManagerTest, RequestsDuringADownloadShareItAndAreAnsweredInOrder) {
    AdManager manager(options());
    std::vector<std::string> answers;
    for (int i = 0; i < 10; ++i) {
        request(manager, "http://ads.example/a.mp3", answers);
    }
    ASSERT_EQ(1u, fetches.size());
    EXPECT_TRUE(answers.empty());
    answerFetch(0, {{"content-length", "5"}, {"etag", "\"v1\""}}, "abcde");
    ASSERT_TRUE(waitUntil([&] { return answers.size() == 10; }, 5s));
    const std::string path = answers.front();
    EXPECT_FALSE(path.empty());
    for (const auto& answer : answers) {
        EXPECT_EQ(path, answer);
    }
    EXPECT_EQ("abcde", readFile(path));
    EXPECT_EQ(md5Hex("http://ads.example/a.mp3\"v1\"") + ".tavlcache", std::filesystem::path(path).filename().string());
    // Cached now: answered at once, no further fetch.
    std::string again;
    onStrand([&] { manager.requestAdFile(io, strand, nullptr, "http://ads.example/a.mp3", [&](const std::string& p) { again = p; }); });
    EXPECT_EQ(path, again);
    EXPECT_EQ(1u, fetches.size());
}

TEST_F(AdManagerTest, AtMostEightFetchesRunAndTheNextStartsWhenOneEnds) {
    AdManager manager(options());
    constexpr int adverts = 11;
    std::vector<std::vector<std::string>> answers(adverts);
    const auto url = [](int i) { return "http://ads.example/" + std::to_string(i) + ".mp3"; };
    for (int i = 0; i < adverts; ++i) {
        request(manager, url(i), answers[i]);
    }
    const auto fetchCount = [&] {
        std::size_t count = 0;
        onStrand([&] { count = fetches.size(); });
        return count;
    };
    ASSERT_EQ(8u, fetchCount());

    // A fetch that fails without an answer frees its slot for the oldest waiting one.
    onStrand([&] { fetches[2].first->onDownloadEnd(fetches[2].second); });
    ASSERT_TRUE(waitUntil([&] { return fetchCount() == 9; }, 5s));
    EXPECT_EQ(url(8), fetches[8].second->url);
    EXPECT_EQ(std::vector<std::string>{""}, answers[2]);
    // So does one refused at its head, and one that completes.
    answerFetch(0, {}, "");
    ASSERT_TRUE(waitUntil([&] { return fetchCount() == 10; }, 5s));
    answerFetch(8, {{"content-length", "3"}}, "abc");
    ASSERT_TRUE(waitUntil([&] { return fetchCount() == 11; }, 5s));
    EXPECT_EQ(url(10), fetches[10].second->url);

    // Every slot comes back once its fetch has ended: eight new adverts all start at once.
    const std::size_t started = fetchCount();
    for (std::size_t i = 0; i < started; ++i) {
        onStrand([&] { fetches[i].first->onDownloadEnd(fetches[i].second); });
    }
    std::vector<std::vector<std::string>> later(maxConcurrentAdDownloads);
    for (std::size_t i = 0; i < later.size(); ++i) {
        request(manager, url(static_cast<int>(adverts + i)), later[i]);
    }
    EXPECT_EQ(started + maxConcurrentAdDownloads, fetchCount());
    // Each requester got exactly one outcome; only the completed fetch gave a file.
    for (int i = 0; i < adverts; ++i) {
        SCOPED_TRACE(url(i));
        ASSERT_EQ(1u, answers[i].size());
        EXPECT_EQ(i == 8, !answers[i][0].empty());
    }
    endRunningFetches();
}

TEST_F(AdManagerTest, ResponseHeadChecksDecideWhetherTheAdvertIsKept) {
    struct Row {
        const char* label;
        Headers headers;
        std::string body;
        bool kept;
    };
    const std::string tenMiB(AdFile::maxSize, 'x');
    const std::vector<Row> rows = {
        {"no content-length", {}, "abc", false},
        {"empty content-length", {{"content-length", ""}}, "abc", false},
        {"content-length not a number", {{"content-length", "12x"}}, "abc", false},
        {"negative content-length", {{"content-length", "-1"}}, "abc", false},
        {"one byte over 10 MiB", {{"content-length", "10485761"}}, "abc", false},
        {"body shorter than its length", {{"content-length", "10"}}, "abc", false},
        {"body longer than its length", {{"content-length", "2"}}, "abc", false},
        {"empty body", {{"content-length", "0"}}, "", true},
        {"exactly 10 MiB", {{"content-length", "10485760"}}, tenMiB, true},
    };
    AdManager manager(options());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i].label);
        std::vector<std::string> answers;
        request(manager, "http://ads.example/" + std::to_string(i), answers);
        ASSERT_EQ(i + 1, fetches.size());
        answerFetch(i, rows[i].headers, rows[i].body);
        ASSERT_TRUE(waitUntil([&] { return answers.size() == 1; }, 10s));
        EXPECT_EQ(rows[i].kept, !answers[0].empty());
        if (rows[i].kept) {
            EXPECT_EQ(rows[i].body.size(), std::filesystem::file_size(answers[0]));
        }
        // A failed fetch leaves no file behind, temporary or final.
        for (const auto& name : filesInCache()) {
            EXPECT_EQ(std::string::npos, name.find(".temp")) << name;
        }
    }
    EXPECT_EQ(2u, filesInCache().size());
}

TEST_F(AdManagerTest, OldFileIsRevalidatedWithItsValidator) {
    AdManager manager(options());
    std::vector<std::string> answers;
    const std::string url = "http://ads.example/r.mp3";
    request(manager, url, answers);
    answerFetch(0, {{"content-length", "3"}, {"etag", "\"one\""}}, "abc");
    ASSERT_TRUE(waitUntil([&] { return answers.size() == 1; }, 5s));
    const std::string first = answers[0];
    const auto record = fetches[0].first;

    // Up to the age limit the file is served without a check.
    elapsed += AdFile::maxAge;
    request(manager, url, answers);
    EXPECT_EQ(1u, fetches.size());

    // Past it, the requester gets the existing file at once and one revalidation starts.
    elapsed += 1s;
    request(manager, url, answers);
    request(manager, url, answers);
    ASSERT_EQ(2u, fetches.size());
    ASSERT_EQ(4u, answers.size());
    EXPECT_EQ(first, answers[3]);
    EXPECT_EQ(AdFileState::Refreshing, record->getState());
    answerFetch(1, {{"content-length", "3"}, {"etag", "\"one\""}}, "abc");
    EXPECT_EQ(AdFileState::Ready, record->getState());
    EXPECT_EQ(first, record->getPath());

    // Another validator replaces the file; requests during that download wait for it.
    elapsed += AdFile::maxAge + 1s;
    request(manager, url, answers);
    ASSERT_EQ(3u, fetches.size());
    auto [r, download] = fetches[2];
    onStrand([&] { EXPECT_TRUE(r->onDownloadHead(download, {{"content-length", "4"}, {"etag", "\"two\""}})); });
    request(manager, url, answers);
    EXPECT_EQ(5u, answers.size());
    onStrand([&] {
        r->onDownloadData(download, "wxyz", 4);
        r->onDownloadEnd(download);
    });
    ASSERT_TRUE(waitUntil([&] { return answers.size() == 6; }, 5s));
    EXPECT_NE(first, answers[5]);
    EXPECT_EQ("wxyz", readFile(answers[5]));
}

TEST_F(AdManagerTest, LeastRecentlyRequestedRecordIsEvictedWithItsFile) {
    AdManager manager(options(2));
    std::vector<std::string> answers;
    for (int i = 0; i < 2; ++i) {
        request(manager, "http://ads.example/" + std::to_string(i), answers);
        answerFetch(static_cast<std::size_t>(i), {{"content-length", "1"}}, "z");
    }
    ASSERT_TRUE(waitUntil([&] { return answers.size() == 2; }, 5s));
    fetches.clear();
    request(manager, "http://ads.example/0", answers); // 0 is the most recent now
    request(manager, "http://ads.example/2", answers);
    EXPECT_FALSE(std::filesystem::exists(answers[1]));
    EXPECT_TRUE(std::filesystem::exists(answers[0]));
    ASSERT_EQ(1u, fetches.size());
    // 0 is still cached: answered at once with its file. 1 left the index: it is fetched again.
    request(manager, "http://ads.example/0", answers);
    EXPECT_EQ(answers[0], answers.back());
    EXPECT_EQ(1u, fetches.size());
    request(manager, "http://ads.example/1", answers);
    EXPECT_EQ(2u, fetches.size());
    endRunningFetches();
}

TEST_F(AdManagerTest, StartUpRemovesLeftoverFilesOnly) {
    writeFile(tree.adcache() / "0123-4567-89ab-cdef.temp", "t");
    writeFile(tree.adcache() / "ABC.tavlcache", "c");
    writeFile(tree.adcache() / "keep.mp3", "k");
    std::filesystem::create_directory(tree.adcache() / "dir.tavlcache");
    AdManager manager(options());
    auto files = filesInCache();
    std::sort(files.begin(), files.end());
    EXPECT_EQ((std::vector<std::string>{"dir.tavlcache", "keep.mp3"}), files);
}

// The ad server's text reaches the error log escaped: raw control bytes would let it rewrite the terminal
// of whoever reads the log, or start a line of its own.
TEST_F(AdManagerTest, AnInvalidContentLengthIsLoggedEscaped) {
    auto previous = spdlog::default_logger();
    std::ostringstream lines;
    spdlog::set_default_logger(
        std::make_shared<spdlog::logger>("adlog-test", std::make_shared<spdlog::sinks::ostream_sink_mt>(lines)));
    {
        AdManager manager(options());
        std::vector<std::string> answers;
        request(manager, "http://ads.example/a.mp3", answers);
        ASSERT_EQ(1u, fetches.size());
        answerFetch(0, {{"content-length", std::string("5\x1b[2J\0\n", 7)}}, "abcde");
        ASSERT_TRUE(waitUntil([&] { return answers.size() == 1; }, 5s));
    }
    spdlog::set_default_logger(previous);
    const std::string text = lines.str();
    EXPECT_NE(std::string::npos,
              text.find("Ad download failed: http://ads.example/a.mp3 had invalid content-length of "
                        "\"5\\x1b[2J\\x00\\x0a\""))
        << text;
    EXPECT_EQ(std::string::npos, text.find('\x1b'));
    EXPECT_EQ(std::string::npos, text.find('\0'));
}

// The directory is never made by the program: its absence is reported when the manager is made, and
// downloads into it then fail (the requester gets no path) without creating it.
TEST_F(AdManagerTest, AnAbsentDirectoryIsReportedAtStartAndDownloadsIntoItFail) {
    const auto absent = tree.root() / "absent";
    config.apply([&](ServerConfig& c) { c.adCachePath = absent.string(); });
    auto previous = spdlog::default_logger();
    std::ostringstream lines;
    auto logger = std::make_shared<spdlog::logger>("adcache-test", std::make_shared<spdlog::sinks::ostream_sink_mt>(lines));
    logger->set_pattern("%l|%v");
    spdlog::set_default_logger(logger);
    {
        AdManager manager(options());
        EXPECT_NE(std::string::npos, lines.str().find("error|Failed to clean adcache - does not exist or is not a directory."));
        std::vector<std::string> answers;
        request(manager, "http://ads.example/a.mp3", answers);
        ASSERT_EQ(1u, fetches.size());
        answerFetch(0, {{"content-length", "5"}, {"etag", "\"v1\""}}, "abcde");
        ASSERT_TRUE(waitUntil([&] { return answers.size() == 1; }, 5s));
        EXPECT_EQ("", answers[0]);
    }
    spdlog::set_default_logger(previous);
    EXPECT_FALSE(std::filesystem::exists(absent));
}

} // namespace
