// A mount's metadata entries as the JSON text that events and updates carry, and back.

#include "stream/MetadataJSON.h"

#include "stream/SourceMetadata.h"

#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <string>
#include <utility>

namespace {

// Taking the map by value lets the loop move each value out of it. The keys are const inside a
// std::map, so they are copied.
std::shared_ptr<SourceMetadataMap> metadataOf(std::map<std::string, std::string> entries) {
    auto map = std::make_shared<SourceMetadataMap>();
    for (auto& [key, value] : entries) {
        (*map)[key] = std::move(value);
    }
    return map;
}

TEST(MetadataMapJSONTest, ToJSONIsCompactSortedAndOnlyTheEntries) {
    const struct {
        const char* label;
        std::map<std::string, std::string> entries;
        std::string expected;
    } rows[] = {
        {"empty map", {}, "{}"},
        {"names in byte order", {{"title", "T"}, {"artist", "A"}, {"Zed", "z"}},
         R"({"Zed":"z","artist":"A","title":"T"})"},
        {"non-ASCII kept", {{"artist", "Bjørk"}}, R"({"artist":"Bjørk"})"},
        {"invalid UTF-8 replaced", {{"title", "a\xFF" "b"}}, R"({"title":"a�b"})"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        auto map = metadataOf(row.entries);
        // Sets the artwork address beside the entries. No row expects it in the text, so the empty
        // map must still give {} although this field is filled.
        map->originArtworkUrl = "http://origin.example/art/x.png";
        EXPECT_EQ(metadataMapToJSON(*map), row.expected);
    }
}

TEST(MetadataMapJSONTest, FromJSONAcceptsOnlyAnObjectOfStrings) {
    // A refused text and a valid empty object both come back as an empty map, so the result alone
    // does not tell them apart. Refusal covers the whole text: for {"a":"b","c":2} the good member
    // a is dropped too.
    const struct {
        const char* label;
        std::string text;
        std::map<std::string, std::string> expected;
    } rows[] = {
        {"one string member", R"({"title":"Song"})", {{"title", "Song"}}},
        {"escapes decoded", R"({"t":"\u00e9\n"})", {{"t", "é\n"}}},
        {"empty object", "{}", {}},
        {"array", R"(["a"])", {}},
        {"numeric member", R"({"a":1})", {}},
        {"one bad member empties the map", R"({"a":"b","c":2})", {}},
        {"not JSON", "song=abc", {}},
        {"comment refused", "{\"a\":\"b\"} // note", {}},
        {"empty text", "", {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        const SourceMetadataMap map = metadataMapFromJSON(row.text);
        // Copying the range into a plain std::map limits the comparison to the entries and leaves
        // out whatever else SourceMetadataMap holds.
        const std::map<std::string, std::string> entries(map.begin(), map.end());
        EXPECT_EQ(entries, row.expected);
    }
}

} // namespace
