// Outside text made clean UTF-8: control bytes dropped, cuts on character boundaries, maps cleaned value by value.

#include "TextSanitize.h"

#include <map>
#include <string>

#include <gtest/gtest.h>

namespace {

using namespace std::string_literals;

// Counts pieces, not bytes: 2048 times a two-byte character gives 4096 bytes. The fill constructor
// of std::string repeats a single char only, so multi-byte characters need this; 0 times gives an
// empty string.
std::string repeat(const std::string& piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) {
        out += piece;
    }
    return out;
}

// Text from encoders, upstreams and webhooks: valid UTF-8 stays, anything else is read as Latin-1, and no
// control byte survives (one would end a header line, make curl refuse a head or an XML document ill-formed).
TEST(TextSanitizeTest, OutsideTextBecomesUtf8WithoutControlBytes) {
    struct Row {
        const char* label;
        std::string input;
        std::string expected;
    };
    // The fallback works on the whole text, not on the bad byte alone: in C3 A9 E9 the last byte
    // breaks UTF-8, so each byte is converted by itself, giving C3 83, C2 A9 and C3 A9. Each
    // control byte turns into one space, so CR LF leaves two. Converted bytes from 80 to 9F are
    // kept, as C2 80 in the surrogate row shows. The s suffix on the NUL row keeps the bytes after
    // \0, which a plain literal would lose on conversion to std::string.
    const Row rows[] = {
        {"empty", "", ""},
        {"ASCII kept", "Radio One - 24/7", "Radio One - 24/7"},
        {"valid UTF-8 kept", "Caf\xC3\xA9 \xE2\x80\x94 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x8E\xB5",
         "Caf\xC3\xA9 \xE2\x80\x94 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x8E\xB5"},
        {"replacement character kept", "\xEF\xBF\xBD", "\xEF\xBF\xBD"},
        {"Latin-1 title converted", "Caf\xE9", "Caf\xC3\xA9"},
        {"Latin-1 top of range", "\xFF\xFE", "\xC3\xBF\xC3\xBE"},
        {"one stray byte makes the whole text Latin-1", "\xC3\xA9\xE9", "\xC3\x83\xC2\xA9\xC3\xA9"},
        {"overlong form is not UTF-8", "\xC0\xAF", "\xC3\x80\xC2\xAF"},
        {"surrogate is not UTF-8", "\xED\xA0\x80", "\xC3\xAD\xC2\xA0\xC2\x80"},
        {"above U+10FFFF is not UTF-8", "\xF4\x90\x80\x80", "\xC3\xB4\xC2\x90\xC2\x80\xC2\x80"},
        {"sequence cut short is not UTF-8", "ab\xE2\x82", "ab\xC3\xA2\xC2\x82"},
        {"lone continuation byte is not UTF-8", "\x80", "\xC2\x80"},
        {"CR and LF become spaces", "a\r\nb", "a  b"},
        {"NUL and ESC become spaces", "a\0b\x1b[31m"s, "a b [31m"},
        {"tab, bell and DEL become spaces", "a\tb\x07\x7F", "a b  "},
        {"control bytes of Latin-1 text too", "Caf\xE9\r\n", "Caf\xC3\xA9  "},
        {"non-characters U+FFFE and U+FFFF replaced", "x\xEF\xBF\xBEy\xEF\xBF\xBF", "x\xEF\xBF\xBDy\xEF\xBF\xBD"},
    };
    for (const auto& row : rows) {
        // Names the row in a failure message; the EXPECT checks don't stop the loop, so several
        // rows can fail in one run.
        SCOPED_TRACE(row.label);
        const std::string cleaned = cleanOutsideText(row.input);
        EXPECT_EQ(row.expected, cleaned);
        EXPECT_TRUE(isValidUtf8(cleaned));
    }
}

TEST(TextSanitizeTest, TitlesAreCutAtTheBoundOnACharacterBoundary) {
    struct Row {
        const char* label;
        std::string input;
        std::string expected;
    };
    const std::string eAcute = "\xC3\xA9";
    const std::string note = "\xF0\x9F\x8E\xB5";
    // Rows built from multi-byte characters count on a bound of 4096 bytes and must be recomputed
    // if maxTitleBytes changes. After "x", 2047 two-byte characters end at byte 4095 and the next
    // would need bytes 4096 and 4097, so it goes whole. After "ab", 1023 four-byte characters end
    // at 4098 - 4 = 4094. In the Latin-1 row 3000 bytes fit before conversion but become 6000
    // after it, so the cut has to come second.
    const Row rows[] = {
        {"short title kept", "Artist - Title", "Artist - Title"},
        {"exactly the bound kept", std::string(maxTitleBytes, 'a'), std::string(maxTitleBytes, 'a')},
        {"one byte over is cut", std::string(maxTitleBytes + 1, 'a'), std::string(maxTitleBytes, 'a')},
        {"two-byte character across the bound dropped whole", "x" + repeat(eAcute, 3000), "x" + repeat(eAcute, 2047)},
        {"four-byte characters ending on the bound kept", repeat(note, 1100), repeat(note, 1024)},
        {"four-byte character across the bound dropped whole", "ab" + repeat(note, 1100), "ab" + repeat(note, 1023)},
        {"Latin-1 is converted before the cut", std::string(3000, '\xE9'), repeat(eAcute, 2048)},
        {"control bytes replaced in a cut title", "\n" + std::string(5000, 'b'), " " + std::string(4095, 'b')},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        const std::string title = cleanTitle(row.input);
        // Compared first so that a wrong cut shows as two numbers ahead of the long strings.
        EXPECT_EQ(row.expected.size(), title.size());
        EXPECT_EQ(row.expected, title);
        EXPECT_TRUE(isValidUtf8(title));
    }
}

TEST(TextSanitizeTest, CutNeverSplitsACharacter) {
    struct Row {
        const char* label;
        std::string input;
        std::size_t maxBytes;
        std::string expected;
    };
    // The literal before "b" is split because a hex escape takes every hex digit that follows, and
    // b is one.
    const Row rows[] = {
        {"shorter than the bound", "abc", 5, "abc"},
        {"ASCII cut", "abcdef", 3, "abc"},
        {"bound inside the only character", "\xC3\xA9", 1, ""},
        {"bound inside the second character", "a\xE2\x82\xAC", 2, "a"},
        {"bound after a whole character", "a\xE2\x82\xAC" "b", 4, "a\xE2\x82\xAC"},
        {"bound 0", "abc", 0, ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        // The cut changes its argument in place, so it gets a copy of the const row.
        std::string text = row.input;
        cutAtCharacterBoundary(text, row.maxBytes);
        EXPECT_EQ(row.expected, text);
    }
}

TEST(TextSanitizeTest, MapsHaveEveryValueCleanedAndTheirNamesKept) {
    std::map<std::string, std::string> headers = {
        {"icy-name", "a\0b\x1b[31m"s}, {"ice-description", "Caf\xE9"}, {"content-type", "audio/mpeg"}};
    cleanHeaderValues(headers);
    const std::map<std::string, std::string> cleanHeaders = {
        {"icy-name", "a b [31m"}, {"ice-description", "Caf\xC3\xA9"}, {"content-type", "audio/mpeg"}};
    EXPECT_EQ(cleanHeaders, headers);

    // Unlike the header values above, these include one over the title bound: 5000 bytes come back
    // as maxTitleBytes, while the short Latin-1 value is only converted.
    std::map<std::string, std::string> entries = {{"artist", "Caf\xE9"}, {"title", std::string(5000, 't')}};
    cleanMetadataValues(entries);
    const std::map<std::string, std::string> cleanEntries = {{"artist", "Caf\xC3\xA9"},
                                                             {"title", std::string(maxTitleBytes, 't')}};
    EXPECT_EQ(cleanEntries, entries);
}

} // namespace
