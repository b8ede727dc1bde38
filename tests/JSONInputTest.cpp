// The nesting bound of JSON from outside: the scanner, and each reader of outside JSON at, just over
// and far beyond the bound.

#include "JSONInput.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ads/AdInserter.h"
#include "stream/MetadataJSON.h"
#include "stream/SourceMetadata.h"

namespace {

// depth arrays, one inside the other, with a number in the innermost.
std::string nestedArrays(std::size_t depth) {
    return std::string(depth, '[') + "1" + std::string(depth, ']');
}

TEST(JSONInputTest, NestingIsCountedOutsideStringsOnly) {
    struct Row {
        const char* label;
        std::string text;
        std::size_t maxDepth;
        bool within;
    };
    const std::vector<Row> rows = {
        {"flat object", R"({"a": 1})", 1, true},
        {"object in array at the bound", R"([{"a": 1}])", 2, true},
        {"object in array over the bound", R"([{"a": 1}])", 1, false},
        {"brackets inside a string", R"({"a": "[[[[{{{{"})", 1, true},
        {"escaped quote keeps the string open", R"({"a": "\"[[[["})", 1, true},
        {"escaped backslash closes the string", R"(["\\", [[1]]])", 2, false},
        {"siblings do not add up", "[[1],[2],[3]]", 2, true},
        {"stray closers do not lend depth", "]]]][[1]]", 1, false},
        {"unclosed string counts nothing after it", R"(["[[[[)", 1, true},
        {"not JSON at all", "hello", 0, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        EXPECT_EQ(row.within, jsonNestingWithin(row.text, row.maxDepth));
    }
}

TEST(JSONInputTest, ParseRefusesDeeperThanTheBoundBeforeParsing) {
    EXPECT_NO_THROW(parseOutsideJSON(nestedArrays(maxJSONNesting)));
    try {
        // Unbalanced, so a parser that ran first would report a parse error instead.
        parseOutsideJSON(std::string(maxJSONNesting + 1, '['));
        FAIL() << "deeper JSON was parsed";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(jsonTooDeepText, e.what());
    }
}

// Regression: an "ads" member of 100000 nested arrays was copied recursively and overflowed the stack.
TEST(JSONInputTest, EveryOutsideReaderRefusesDeepNesting) {
    struct Row {
        const char* label;
        std::size_t depth; // of the whole document
        bool readable;
    };
    const std::vector<Row> rows = {
        {"at the bound", maxJSONNesting, true},
        {"one over the bound", maxJSONNesting + 1, false},
        {"100000 deep", 100000, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        // {"ads": [...]}: the object is one level, the arrays the rest; the innermost holds an advert.
        const std::size_t arrays = row.depth - 2;
        const std::string advert = R"({"url": "http://a/1", "duration_msec": 1000})";
        const std::string ads = R"({"ads": )" + std::string(arrays, '[') + advert + std::string(arrays, ']') + "}";
        std::string why;
        const auto document = parseAdsDocument(ads, "/live", &why);
        // Nested arrays are no list of adverts, so even within the bound the document is refused, only
        // for another reason.
        EXPECT_FALSE(document.has_value());
        EXPECT_EQ(!row.readable, why == jsonTooDeepText) << why;

        // {"a": [...]} with a string innermost: readable nesting still is no map of strings.
        const std::string metadata = R"({"a": )" + std::string(row.depth - 1, '[') + R"("x")" +
                                     std::string(row.depth - 1, ']') + "}";
        EXPECT_TRUE(metadataMapFromJSON(metadata).empty());
    }
    // The bound leaves ordinary documents alone.
    const auto plain = parseAdsDocument(R"({"ads": [{"url": "http://a/1", "duration_msec": 1000}]})", "/live");
    ASSERT_TRUE(plain.has_value());
    EXPECT_EQ(1000u, plain->totalMs);
    EXPECT_EQ("v", metadataMapFromJSON(R"({"k": "v"})")["k"]);
}

} // namespace
