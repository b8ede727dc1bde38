// HLS listener records without a connection: what one record costs, the share of records one client
// address may hold, and the memory of ended records handed back to the system.

#include <chrono>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hls/HLSListenerSession.h"
#include "listener/ListenerFixtures.h"
#include "support/ProcessMemory.h"
#include "support/TimingsOverride.h"

namespace {

using namespace tavl::test;
using namespace tavl::test::listener;

// What hls.js in Chromium sends with a media-playlist request.
Headers playerHeaders() {
    return {{"host", "radio.example.net:8000"},
            {"connection", "keep-alive"},
            {"sec-ch-ua", "\"Chromium\";v=\"120\", \"Not?A_Brand\";v=\"8\""},
            {"sec-ch-ua-mobile", "?0"},
            {"user-agent", "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
                           "Chrome/120.0.0.0 Safari/537.36"},
            {"sec-ch-ua-platform", "\"Linux\""},
            {"accept", "*/*"},
            {"origin", "https://player.example.net"},
            {"sec-fetch-site", "cross-site"},
            {"sec-fetch-mode", "cors"},
            {"sec-fetch-dest", "empty"},
            {"referer", "https://player.example.net/"},
            {"accept-encoding", "gzip, deflate, br"},
            {"accept-language", "en-US,en;q=0.9"}};
}

class HLSListenerSessionTest : public ListenerSessionFixture {
  protected:
    void TearDown() override {
        closeAll();
        ListenerSessionFixture::TearDown();
    }

    // A record made, registered and started as a first media-playlist request does it.
    std::shared_ptr<HLSListenerSession> admit(const std::shared_ptr<HTTPSourceSession>& source,
                                              const std::string& address, uint64_t id) {
        std::shared_ptr<HLSListenerSession> record;
        worker->onStrand([&] {
            Request request = internalRequest("GET /live/hls.m3u8?lsid=" + std::to_string(id) + " HTTP/1.1",
                                              "/live/hls.m3u8", playerHeaders());
            request.queryString = "lsid=" + std::to_string(id);
            request.listenerId = id;
            record = HLSListenerSession::create(worker->server.get(), source, request, address);
            if (record && registry.addListener(record)) {
                record->start();
            }
        });
        if (record) {
            records.push_back(record);
        }
        return record;
    }

    void closeAll() {
        std::vector<std::weak_ptr<HLSListenerSession>> gone(records.begin(), records.end());
        worker->onStrand([&] {
            for (auto& record : records) {
                record->close();
            }
        });
        records.clear();
        EXPECT_TRUE(waitUntil(
            [&] {
                for (const auto& record : gone) {
                    if (!record.expired()) {
                        return false;
                    }
                }
                return true;
            },
            5s, 5ms));
    }

    static std::string address(int i) {
        return "127.0." + std::to_string(i / 64) + "." + std::to_string(i % 64 + 1);
    }

    // Made before SetUp starts the worker: ended records hand their memory back 100 ms later.
    tavl::test::TimingsOverride trimSoon{[](tavl::Timings& t) { t.allocatorTrim = 100ms; }};
    std::vector<std::shared_ptr<HLSListenerSession>> records;
};

// A record used to hold an unconnected TLS stream (about 54 KB) and every header of the request.
TEST_F(HLSListenerSessionTest, ARecordTakesAtMostSixKilobytes) {
    const auto source = makeSource("/live", {{"content-type", "audio/mpeg"}});
    constexpr int count = 1000;
    records.reserve(count);
    const std::size_t before = heapInUse();
    for (int i = 0; i < count; ++i) {
        ASSERT_TRUE(admit(source, address(i), 5000 + static_cast<uint64_t>(i)));
    }
    const std::size_t perRecord = (heapInUse() - before) / count;
    std::cout << "HLS listener record: " << sizeof(HLSListenerSession) << " bytes of object, " << perRecord
              << " bytes in all (object, headers, registry entries, timer)\n";
    EXPECT_LE(perRecord, 6u * 1024u);
    EXPECT_EQ(static_cast<std::size_t>(count), registry.getListenerCount("/live"));
    // The record keeps the headers it reads, and nothing of a TLS engine.
    const auto& record = *records.front();
    EXPECT_EQ(record.requestHeaders.size(), 2u);
    EXPECT_EQ(record.requestHeaders.count("user-agent"), 1u);
    EXPECT_EQ(record.requestHeaders.count("referer"), 1u);
    EXPECT_FALSE(record.socket.useTLS);
    EXPECT_EQ(record.socket.sslStream, nullptr);
}

TEST_F(HLSListenerSessionTest, OneAddressHoldsAtMostItsShareUntilARecordCloses) {
    const auto source = makeSource("/live", {{"content-type", "audio/mpeg"}});
    const std::size_t share = HLSListenerSession::maxRecordsPerAddress;
    for (std::size_t i = 0; i < share; ++i) {
        ASSERT_TRUE(admit(source, "127.0.0.9", 100 + i)) << i;
    }
    EXPECT_EQ(HLSListenerSession::recordsOfAddress("127.0.0.9"), share);
    EXPECT_FALSE(admit(source, "127.0.0.9", 900));
    EXPECT_TRUE(admit(source, "127.0.0.10", 901));
    // A closed record gives its place back.
    worker->onStrand([&] { records.front()->close(); });
    EXPECT_TRUE(admit(source, "127.0.0.9", 902));
    closeAll();
    EXPECT_EQ(HLSListenerSession::recordsOfAddress("127.0.0.9"), 0u);
    EXPECT_EQ(HLSListenerSession::recordsOfAddress("127.0.0.10"), 0u);
}

// After a flood of records ends, the allocator kept the memory they freed: the resident set stayed at its
// peak. Small blocks that outlive the records (as other sessions' do on a server) keep the freed memory
// from the heap's end, where the allocator would give it back by itself.
TEST_F(HLSListenerSessionTest, MemoryOfEndedRecordsIsHandedBackToTheSystem) {
    if (!allocatorTrims()) {
        GTEST_SKIP() << "the sanitizer's allocator keeps its memory";
    }
    const auto source = makeSource("/live", {{"content-type", "audio/mpeg"}});
    constexpr int count = 4000;
    records.reserve(count);
    std::vector<std::unique_ptr<char[]>> survivors;
    survivors.reserve(count / 8);
    const std::size_t baseline = residentBytes();
    for (int i = 0; i < count; ++i) {
        ASSERT_TRUE(admit(source, address(i), 10000 + static_cast<uint64_t>(i)));
        if (i % 8 == 7) {
            worker->onStrand([&] { survivors.push_back(std::make_unique<char[]>(64)); });
        }
    }
    const std::size_t peak = residentBytes();
    ASSERT_GT(peak, baseline + 4u * 1024u * 1024u) << "the records should take some megabytes";
    closeAll();
    const std::size_t grown = peak - baseline;
    const bool handedBack = waitUntil([&] { return residentBytes() < peak - grown / 2; }, 3s, 20ms);
    EXPECT_TRUE(handedBack) << "resident before " << baseline << ", at peak " << peak << ", after "
                            << residentBytes();
}

} // namespace
