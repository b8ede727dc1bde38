// Reading ads documents, and the hand-over of a break only once all its adverts are ready, in document order.

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ServerConfig.h"
#include "ads/AdInserter.h"
#include "ads/MidrollAd.h"
#include "stream/SourceMetadata.h"
#include "support/ConfigOverride.h"
#include "support/SourceFixtures.h"

namespace {

// Checks two steps of an ad break: parseAdsDocument turns a JSON text into adverts and their total
// length, and AdInserter::fillSlot gathers prepared adverts in a pod until the source can take
// them. The first is checked with a table of texts, the second by filling the slots directly,
// without a download.
TEST(AdInserterTest, AdsDocumentsAreReadOrRefused) {
    // Must live as long as the parsing loop: an advert without a title is expected to get this
    // one.
    tavl::test::ConfigOverride cfg([](ServerConfig& c) { c.defaultMidrollTitle = "Advert"; });
    // The total and the titles count just for readable rows; refused rows leave them at 0 and
    // empty.
    struct Row {
        const char* label;
        std::string json;
        bool readable;
        uint64_t total;
        std::vector<std::string> titles;
    };
    // A missing or null list is an empty break, while a value of the wrong type refuses the whole
    // document. 4294967295 + 2 must give 4294967297, which does not fit in 32 bits, so the sum
    // needs a 64-bit type.
    const std::vector<Row> rows = {
        {"empty list", R"({"ads": []})", true, 0, {}},
        {"no ads member", "{}", true, 0, {}},
        {"null document", "null", true, 0, {}},
        {"null ads", R"({"ads": null})", true, 0, {}},
        {"two adverts, one titled", R"({"ads": [{"url": "http://a/1", "duration_msec": 15000},
            {"url": "http://a/2", "duration_msec": 30000, "title": "T"}]})", true, 45000, {"Advert", "T"}},
        {"fraction truncated", R"({"ads": [{"url": "http://a/1", "duration_msec": 15000.9}]})", true, 15000, {"Advert"}},
        {"boolean as one", R"({"ads": [{"url": "http://a/1", "duration_msec": true}]})", true, 1, {"Advert"}},
        {"object of adverts in key order", R"({"ads": {"b": {"url": "http://a/2", "duration_msec": 2, "title": "B"},
            "a": {"url": "http://a/1", "duration_msec": 1, "title": "A"}}})", true, 3, {"A", "B"}},
        {"totals summed without wrapping", R"({"ads": [{"url": "http://a/1", "duration_msec": 4294967295},
            {"url": "http://a/2", "duration_msec": 2}]})", true, 4294967297ULL, {"Advert", "Advert"}},
        {"top-level array", "[]", false, 0, {}},
        {"malformed text", R"({"ads": [)", false, 0, {}},
        {"comments are not allowed", R"({"ads": [] /* none */})", false, 0, {}},
        {"element not an object", R"({"ads": [1]})", false, 0, {}},
        {"single non-object ads value", R"({"ads": "x"})", false, 0, {}},
        {"missing url", R"({"ads": [{"duration_msec": 1}]})", false, 0, {}},
        {"missing duration", R"({"ads": [{"url": "http://a/1"}]})", false, 0, {}},
        {"duration as text", R"({"ads": [{"url": "http://a/1", "duration_msec": "15000"}]})", false, 0, {}},
        {"negative duration", R"({"ads": [{"url": "http://a/1", "duration_msec": -5}]})", false, 0, {}},
        {"url not a string", R"({"ads": [{"url": 5, "duration_msec": 1}]})", false, 0, {}},
        {"title not a string", R"({"ads": [{"url": "http://a/1", "duration_msec": 1, "title": 3}]})", false, 0, {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        const auto document = parseAdsDocument(row.json, "/live");
        // Fatal on a mismatch, because the code below reads the document's contents.
        ASSERT_EQ(row.readable, document.has_value());
        if (!document) {
            continue;
        }
        EXPECT_EQ(row.total, document->totalMs);
        std::vector<std::string> titles;
        for (const auto& ad : document->ads) {
            titles.push_back(ad.title);
        }
        // Comparing the whole list checks the number of adverts and their order as well.
        EXPECT_EQ(row.titles, titles);
    }
}

TEST(AdInserterTest, BreakIsHandedOverOnlyWhenCompleteAndInDocumentOrder) {
    auto source = tavl::test::makeIdleSource("/live");
    auto pod = std::make_shared<AdPod>();
    // The slots exist before any advert is ready, since fillSlot addresses them by index and they
    // are filled out of order.
    pod->ads.resize(3);
    // The fixed 1000 matches the step between the offsets 0, 1000 and 2000, so the adverts follow
    // one another without a gap.
    auto make = [](int32_t offset, const std::string& title) {
        return std::make_shared<MidrollAd>(std::make_shared<std::string>(title), 1000, offset, title);
    };
    const auto first = make(0, "first");
    const auto second = make(1000, "second");
    const auto third = make(2000, "third");
    // Filled from the last slot to the first, so that an order of arrival would give third,
    // second, first and be noticed.
    AdInserter::fillSlot(pod, 2, third, nullptr, "/live", source);
    AdInserter::fillSlot(pod, 1, second, nullptr, "/live", source);
    // Two of three slots are filled, and the source must not have seen either advert yet.
    EXPECT_TRUE(source->getMidrollAds().empty());
    AdInserter::fillSlot(pod, 0, first, nullptr, "/live", source);
    // Compares pointers: the source must hold these very objects.
    EXPECT_EQ((std::vector<std::shared_ptr<MidrollAd>>{first, second, third}), source->getMidrollAds());
    EXPECT_EQ("first", (*first->metadata)["title"]);
}

} // namespace
