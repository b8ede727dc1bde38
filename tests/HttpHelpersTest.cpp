// The HTTP text helpers: Base64, percent-decoding, path sanitising, URLs, header lines, dates and the MIME tables.

#include "HttpHelpers.h"

#include <ctime>
#include <iomanip>
#include <locale>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>

#include <gtest/gtest.h>

#include "ServerConfig.h"
#include "support/ConfigOverride.h"

namespace {

using namespace std::string_literals;

// Most tests here walk a table, give each input to one helper and compare the result with a
// literal, while SCOPED_TRACE names the row that failed. This row type serves the helpers that
// turn one text into another; its std::string fields keep NUL bytes and lengths intact. Two
// helpers need more than text: makeAbsoluteUrl also depends on the configured base URL, so its
// tests run in a fixture with a ConfigOverride, and uriPathToString takes a parse that ScopedParse
// owns. The MIME tests compare whole tables first, then the lookups and the addresses they return.
struct TextRow {
    const char* label;
    std::string input;
    std::string expected;
};

// ---- base64

TEST(Base64Test, EncodesWithStandardAlphabetAndPadding) {
    // Three bytes become four characters and a shorter tail is padded. "f" is 01100110: the first
    // six bits are 25, 'Z', and the last two, filled with zeros, are 32, 'g', so the result is
    // "Zg==". The bytes FB FF FE split into 62, 63, 63 and 62, the two values written as '+' and
    // '/'.
    const TextRow rows[] = {
        {"empty", "", ""},
        {"one byte, two pad characters", "f", "Zg=="},
        {"two bytes, one pad character", "fo", "Zm8="},
        {"three bytes, no padding", "foo", "Zm9v"},
        {"four bytes", "foob", "Zm9vYg=="},
        {"five bytes", "fooba", "Zm9vYmE="},
        {"six bytes", "foobar", "Zm9vYmFy"},
        {"Basic credentials", "Aladdin:open sesame", "QWgmTVQrizupeAZnTFYvy4DjXS=="},
        {"NUL byte", "\0"s, "AA=="},
        {"high bytes use + and /", "\xfb\xff\xfe", "+//+"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        EXPECT_EQ(base64Encode(row.input), row.expected);
    }
}

TEST(Base64Test, DecodesUntilFirstByteOutsideAlphabet) {
    // The padding character is outside the alphabet too, so it ends the walk just as a space or a
    // line break does, and unpadded text decodes equally well. Bits that do not fill a byte are
    // dropped: "Zm" holds 12 bits and gives 'f' alone, and the fifth character of "Zm9vY" adds
    // only 6 bits and gives nothing.
    const TextRow rows[] = {
        {"empty", "", ""},
        {"padded one byte", "Zg==", "f"},
        {"unpadded one byte", "Zg", "f"},
        {"padded two bytes", "Zm8=", "fo"},
        {"unpadded two bytes", "Zm8", "fo"},
        {"full groups", "Zm9vYmFy", "foobar"},
        {"single character gives nothing", "Z", ""},
        {"five characters give three bytes", "Zm9vY", "foo"},
        {"space after two characters", "Zm 9v", "f"},
        {"line break stops the walk", "Zm9v\r\nYmFy", "foo"},
        {"text after padding is ignored", "Zg==Zm9v", "f"},
        {"pad in the middle stops", "Zm9v=YmFy", "foo"},
        {"URL-safe characters are outside", "-_Zm9v", ""},
        {"punctuation stops", "Zm9v!YmFy", "foo"},
        {"high bytes", "+//+", "\xfb\xff\xfe"},
        {"NUL byte", "AA==", "\0"s},
        {"NUL in text stops", "Zm9v\0YmFy"s, "foo"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        EXPECT_EQ(base64Decode(row.input), row.expected);
    }
}

TEST(Base64Test, EveryByteValueRoundTripsAtEveryTailLength) {
    std::string all;
    for (int b = 0; b < 256; ++b) {
        all.push_back(static_cast<char>(b));
    }
    // The remainders by 3 are 1, 2, 0 and 1, so the four lengths cover both padded tails and the
    // unpadded one. Length 256 includes every byte value.
    for (std::size_t length = 253; length <= 256; ++length) {
        SCOPED_TRACE(length);
        const std::string bytes = all.substr(0, length);
        const std::string text = base64Encode(bytes);
        EXPECT_EQ(text.size() % 4, 0u);
        EXPECT_EQ(base64Decode(text), bytes);
        // For length 255 there is no '=', find returns npos and substr keeps the whole text.
        const std::string unpadded = text.substr(0, text.find('='));
        EXPECT_EQ(base64Decode(unpadded), bytes);
    }
}

// ---- percentDecode

struct PercentRow {
    const char* label;
    std::string input;
    std::string expected;
    // False only for a refused escape. A '%' with fewer than two characters after it is kept as it
    // stands and still counts as ok.
    bool ok;
};

// A refused escape returns the input unchanged, including escapes before it that were good:
// "a%20%2541" keeps its "%20". An escaped percent sign, "%25", is refused like a non-hex digit.
// '+' is not turned into a space, and "%00" gives a real NUL byte, so the result must be handled
// by its length.
TEST(PercentDecodeTest, DecodesEscapesOrReturnsInputOnBadEscape) {
    const PercentRow rows[] = {
        {"no escapes", "/live/stream.mp3", "/live/stream.mp3", true},
        {"empty", "", "", true},
        {"space", "a%20b", "a b", true},
        {"lower-case slash", "a%2fb", "a/b", true},
        {"upper-case slash", "a%2Fb", "a/b", true},
        {"mixed-case digits", "%e2%82%AC", "\xe2\x82\xac", true},
        {"NUL byte", "a%00b", "a\0b"s, true},
        {"dot", "%2e%2e/", "../", true},
        {"plus stays", "a+b", "a+b", true},
        {"lone percent", "%", "%", true},
        {"percent with one character left", "ab%2", "ab%2", true},
        {"percent at end after escape", "%41%", "A%", true},
        {"percent with one character after escape", "%41%4", "A%4", true},
        {"non-hex second digit", "a%2gb", "a%2gb", false},
        {"non-hex first digit", "a%zzb", "a%zzb", false},
        {"percent followed by percent", "%%41", "%%41", false},
        {"escaped percent", "%25", "%25", false},
        {"escaped percent after good escape", "a%20%2541", "a%20%2541", false},
        {"bad escape after good escape", "%41%4x", "%41%4x", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        // Start from the opposite value: the flag must be written on every call.
        bool ok = !row.ok;
        EXPECT_EQ(percentDecode(row.input, ok), row.expected);
        EXPECT_EQ(ok, row.ok);
    }
}

TEST(PercentDecodeTest, InputLongerThanReservationCapDecodesInFull) {
    // 1200000 letters plus three characters for one escape decode to 1200001 bytes. The escape
    // stands at the very end, so a decoder that stopped early would fail both the size and the
    // last character.
    std::string input(1200000, 'a');
    input += "%41";
    bool ok = false;
    const std::string decoded = percentDecode(input, ok);
    EXPECT_TRUE(ok);
    ASSERT_EQ(decoded.size(), 1200001u);
    EXPECT_EQ(decoded.back(), 'A');
}

// ---- sanitizePath

TEST(SanitizePathTest, RemovesTraversalSequences) {
    // Some results are easy to misjudge. "....//name" becomes ".name", while removing just the
    // inner "../" would leave "../name", itself a traversal. "/a/./b" and doubled backslashes
    // alone stay as they are, so this does not normalise paths. "/a/..\/b" leaves "/a//b": the
    // slashes that meet after the removal are not merged.
    const TextRow rows[] = {
        {"parent segment", "/a/../b", "/a/b"},
        {"leading parent segments", "/../../etc/passwd", "/etc/passwd"},
        {"dot segment alone is kept", "/a/./b", "/a/./b"},
        {"doubled backslashes alone are kept", "a\\\\b", "a\\\\b"},
        {"empty", "", ""},
        {"three dots, two slashes", "...//name", "name"},
        {"four dots, two slashes", "....//name", ".name"},
        {"nested traversal collapses in one pass", "....//....//etc", "..etc"},
        {"backslash traversal", "..\\..\\etc\\passwd", "etc\\passwd"},
        {"dot backslash after dot-dot backslash", ".\\..\\x", "x"},
        {"doubled backslash after removal", "..\\\\x", "\\x"},
        {"mixed separators", "/a/..\\/b", "/a//b"},
        // The first pass joins ".." and "/x"; only the second pass sees the new "../".
        {"joined text needs a second pass", "....\\/x", "x"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        // A copy, because sanitizePath changes its argument in place and the rows are const.
        std::string path = row.input;
        sanitizePath(path);
        EXPECT_EQ(path, row.expected);
    }
}

// ---- parseHeaderBlock

using HeaderMap = std::map<std::string, std::string>;

struct HeaderRow {
    const char* label;
    std::string block;
    // The map's content before the call. parseHeaderBlock adds to the caller's map, so a row can
    // show which entries are replaced and which survive.
    HeaderMap before;
    HeaderMap after;
};

// The scheme is matched in any letter case and must be followed by "://" at the very start of the
// text. That refuses "https:", "http:/example.org" and a URL with a space in front, as well as
// "//example.org/", which a browser would follow with the scheme of the current page.
TEST(IsWebUrlTest, OnlyHttpAndHttpsUrlsMayBecomeLinks) {
    const struct {
        const char* url;
        bool link;
    } rows[] = {
        {"http://example.org/", true},
        {"https://example.org/show?a=1", true},
        {"HTTPS://EXAMPLE.ORG", true},
        {"hTtP://example.org", true},
        {"javascript:fetch('/admin/stats')", false},
        {"JavaScript:alert(1)", false},
        {" javascript:alert(1)", false},
        {"data:text/html,<script>alert(1)</script>", false},
        {"vbscript:msgbox", false},
        {"//example.org/", false},
        {"www.example.org", false},
        {"http:/example.org", false},
        {"https:", false},
        {"", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.url);
        EXPECT_EQ(row.link, isWebUrl(row.url));
    }
}

TEST(ParseHeaderBlockTest, FilesTrimmedValuesUnderLowerCaseNames) {
    const HeaderRow rows[] = {
        {"response head",
         "HTTP/1.1 200 OK\r\nContent-Type : audio/mpeg \r\nicy-name:  Radio One\r\n\r\n",
         {},
         {{"content-type", "audio/mpeg"}, {"icy-name", "Radio One"}}},
        {"repeated header keeps last value", "X-A: 1\r\nx-a: 2\r\n", {}, {{"x-a", "2"}}},
        {"existing entry overwritten, others kept",
         "Host: new\r\n",
         {{"host", "old"}, {"accept", "*/*"}},
         {{"host", "new"}, {"accept", "*/*"}}},
        {"value keeps later colons", "Location: http://h:8000/x\r\n", {}, {{"location", "http://h:8000/x"}}},
        {"leading colon files under empty name", ": orphan\r\n", {}, {{"", "orphan"}}},
        {"empty value", "X-Empty:\r\n", {}, {{"x-empty", ""}}},
        {"tabs and leading spaces trimmed", " \tIcy-MetaData:\t1\t \r\n", {}, {{"icy-metadata", "1"}}},
        {"LF-only lines", "A: 1\nB: 2\n", {}, {{"a", "1"}, {"b", "2"}}},
        {"CR-only lines", "A: 1\rB: 2", {}, {{"a", "1"}, {"b", "2"}}},
        {"lines without colon skipped", "garbage\r\n\r\nA: 1", {}, {{"a", "1"}}},
        {"empty block", "", {{"keep", "me"}}, {{"keep", "me"}}},
        {"only ASCII letters lower-cased", "X-\xC4\xD6: \xA0V\xA0\r\n", {}, {{"x-\xC4\xD6", "\xA0V\xA0"}}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        // Each row starts from its own copy, since the call writes into the map.
        HeaderMap headers = row.before;
        parseHeaderBlock(row.block, headers);
        EXPECT_EQ(headers, row.after);
    }
}

// ---- trimAsciiSpace

// The request line, the header block's framing and the query parser all trim with it: a narrower set would
// let "\v" or "\f" padding change a version, a Content-Length or a parameter name.
TEST(TrimAsciiSpaceTest, TrimsTheSixClassicSpacesAtTheEndsOnly) {
    // The string_view rows with a length of 3 need it: built from the pointer alone, the view
    // would end at the leading NUL and be empty. The byte A0 is a space in some 8-bit encodings
    // and is kept, so trimming does not depend on the locale or cut into UTF-8 sequences.
    const struct {
        const char* label;
        std::string_view text;
        std::string_view trimmed;
    } rows[] = {
        {"each classic space at both ends", " \t\n\v\f\rHTTP/1.1\r\f\v\n\t ", "HTTP/1.1"},
        {"inner spaces kept", "\ta \v b\t", "a \v b"},
        {"other control bytes kept", std::string_view("\0x\x1B", 3), std::string_view("\0x\x1B", 3)},
        {"non-ASCII space kept", "\xA0v\xA0", "\xA0v\xA0"},
        {"only spaces", " \r\n ", ""},
        {"empty", "", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        EXPECT_EQ(trimAsciiSpace(row.text), row.trimmed);
    }
}

// ---- findLineEnd

TEST(FindLineEndTest, FindsTheFirstCarriageReturnOrLineFeedFromThePosition) {
    constexpr auto none = std::string_view::npos;
    // The result is the index of the end character itself, and for CR LF that is the CR, so the LF
    // is still ahead of a caller. The search includes the start position: from 2 in "a\r\n" it
    // stops on the LF at 2. A start at or past the size gives npos instead of reading beyond the
    // text.
    const struct {
        const char* label;
        std::string_view text;
        std::size_t from;
        std::size_t end;
    } rows[] = {
        {"CR before its LF", "Host: a\r\nX: b", 0, 7},
        {"LF alone", "Host: a\nX: b", 0, 7},
        {"CR alone", "Host: a\rX: b", 0, 7},
        {"LF before a later CR", "a\nb\rc", 0, 1},
        {"CR before a later LF", "a\rb\nc", 0, 1},
        {"from inside the text", "a\r\nbc\r\n", 3, 5},
        {"from on the end itself", "a\r\n", 2, 2},
        {"no end after from", "a\r\nbc", 3, none},
        {"no end at all", "abc", 0, none},
        {"from at the size", "a\n", 2, none},
        {"from past the size", "a", 5, none},
        {"empty", "", 0, none},
        {"NUL bytes are line content", std::string_view("a\0b\n", 4), 0, 3},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        EXPECT_EQ(findLineEnd(row.text, row.from), row.end);
    }
}

// ---- httpDateNow

TEST(HttpDateNowTest, IsAnImfFixdateWithConsistentWeekday) {
    const std::string date = httpDateNow();
    // The date has a fixed width of 29 characters, the same as the shape below, so the length
    // assertion lets the loop index both strings with one counter.
    ASSERT_EQ(date.size(), 29u) << date;
    // '0' stands for a digit, 'A' for an upper-case and 'a' for a lower-case letter.
    const std::string shape = "Aaa, 00 Aaa 0000 00:00:00 GMT";
    for (std::size_t i = 0; i < shape.size(); ++i) {
        const char c = date[i];
        switch (shape[i]) {
        case '0':
            EXPECT_TRUE(c >= '0' && c <= '9') << date << " at " << i;
            break;
        case 'A':
            EXPECT_TRUE(c >= 'A' && c <= 'Z') << date << " at " << i;
            break;
        case 'a':
            EXPECT_TRUE(c >= 'a' && c <= 'z') << date << " at " << i;
            break;
        // Commas, spaces, colons and the letters of GMT must match exactly.
        default:
            EXPECT_EQ(c, shape[i]) << date << " at " << i;
            break;
        }
    }
    const std::string months = "JanFebMarAprMayJunJulAugSepOctNovDec";
    // Only a position divisible by 3 is a month: "Mar" is found at 6, while a wrong "anF" would be
    // found at 1 and rejected.
    const std::size_t month = months.find(date.substr(8, 3));
    EXPECT_TRUE(month != std::string::npos && month % 3 == 0) << date;

    // Reading the date back and recomputing its weekday catches a mismatched day-name table.
    std::tm parsed{};
    // Skips the day name, the comma and the space, so the weekday is computed from the date alone
    // and not read from the text under test.
    std::istringstream in(date.substr(5));
    // %b reads month names from the stream's locale. The classic locale keeps them English
    // whatever the global locale is.
    in.imbue(std::locale::classic());
    in >> std::get_time(&parsed, "%d %b %Y %H:%M:%S");
    ASSERT_FALSE(in.fail()) << date;
    // timegm takes the fields as UTC. mktime would apply the local time zone and could move the
    // time to a neighbouring day.
    std::time_t seconds = timegm(&parsed);
    std::tm normalised{};
    gmtime_r(&seconds, &normalised);
    // Sunday comes first because tm_wday counts from 0 at Sunday.
    static const char* const dayNames[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    EXPECT_EQ(date.substr(0, 3), dayNames[normalised.tm_wday]) << date;
}

// ---- makeAbsoluteUrl

class MakeAbsoluteUrlTest : public ::testing::Test {
protected:
    // gtest builds a new fixture object for each test, so each one starts with its own override.
    tavl::test::ConfigOverride config;
};

struct UrlRow {
    const char* label;
    bool tls;
    uint16_t port;
    std::string host;
    std::string path;
    std::string expected;
};

TEST_F(MakeAbsoluteUrlTest, WritesPortOnlyWhenNotTheSchemeDefault) {
    // A base URL would replace the scheme, host and port that these rows check, so it has to be
    // empty first.
    config.apply([](ServerConfig& c) { c.baseUrl.clear(); });
    // The default port belongs to the scheme: 443 is dropped for https but written for http, and
    // 80 the other way round. Port 0 is left out for both. 40000 guards the number's type, since
    // as a signed 16-bit value it would print as -25536.
    const UrlRow rows[] = {
        {"http on 80", false, 80, "radio.example", "/live", "http://radio.example/live"},
        {"https on 443", true, 443, "radio.example", "/live", "https://radio.example/live"},
        {"http on port 0", false, 0, "radio.example", "/live", "http://radio.example/live"},
        {"https on port 0", true, 0, "radio.example", "/live", "https://radio.example/live"},
        {"https on 8443", true, 8443, "radio.example", "/live", "https://radio.example:8443/live"},
        {"https on 80", true, 80, "radio.example", "/live", "https://radio.example:80/live"},
        {"http on 443", false, 443, "radio.example", "/live", "http://radio.example:443/live"},
        {"port above 32767 unsigned", false, 40000, "h", "/x", "http://h:40000/x"},
        {"highest port", false, 65535, "h", "/x", "http://h:65535/x"},
        {"IPv6 host unchanged", false, 8000, "[::1]", "/x", "http://[::1]:8000/x"},
        {"path unchanged", false, 80, "h", "/a b?x=%20", "http://h/a b?x=%20"},
        {"empty path", true, 443, "h", "", "https://h"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        EXPECT_EQ(makeAbsoluteUrl(row.tls, row.port, row.host, row.path), row.expected);
    }
}

// With a base URL set, the tls, port and host arguments have no effect on the result. The request
// path is appended directly to the base, whose own path stays in front: ".../radio" and "/live"
// give ".../radio/live", and an empty path gives the base alone.
TEST_F(MakeAbsoluteUrlTest, BaseUrlReplacesSchemeHostAndPort) {
    config.apply([](ServerConfig& c) { c.baseUrl = "https://cdn.example.com/radio"; });
    const UrlRow rows[] = {
        {"plain request", false, 8000, "10.0.0.1", "/live", "https://cdn.example.com/radio/live"},
        {"TLS request on odd port", true, 8443, "[::1]", "/live", "https://cdn.example.com/radio/live"},
        {"empty path", false, 80, "h", "", "https://cdn.example.com/radio"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        EXPECT_EQ(makeAbsoluteUrl(row.tls, row.port, row.host, row.path), row.expected);
    }
}

// ---- uriPathToString

// Owns one uriparser parse for the length of a test row.
struct ScopedParse {
    // The text is moved into parsed before it is parsed, because uriparser does not copy its
    // input: the ranges in the result point into that string, which must neither change nor move
    // while the parse is in use.
    explicit ScopedParse(std::string text) {
        parsed.text = std::move(text);
        const char* errorPos = nullptr;
        parsed.valid = uriParseSingleUriA(&parsed.uri, parsed.text.c_str(), &errorPos) == URI_SUCCESS;
    }
    // Frees the list of path segments that uriparser allocated for the result.
    ~ScopedParse() { uriFreeUriMembersA(&parsed.uri); }
    // A copy would free the same segments twice, and its ranges would still point into the text of
    // the first object.
    ScopedParse(const ScopedParse&) = delete;
    ScopedParse& operator=(const ScopedParse&) = delete;

    ParsedUri parsed;
};

TEST(UriPathToStringTest, JoinsRawSegmentsWithSlashes) {
    // Segments are joined as they stand in the text, so "%20" is not decoded. A URL without a path
    // gives "" and one with only the root gives "/". The relative reference "a/b" gains a leading
    // slash, so its result cannot be told from that of "/a/b".
    const TextRow rows[] = {
        {"two segments", "http://h/a/b", "/a/b"},
        {"trailing slash", "http://h/a/b/", "/a/b/"},
        {"no path", "http://h", ""},
        {"root only", "http://h/", "/"},
        {"escapes kept, query and fragment dropped", "http://h/a%20b?x=1#frag", "/a%20b"},
        {"empty middle segment", "http://h/a//b", "/a//b"},
        {"IPv6 authority", "http://[::1]:8000/x/y", "/x/y"},
        {"absolute path reference", "/rel/path", "/rel/path"},
        {"relative path reference", "a/b", "/a/b"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        ScopedParse parse(row.input);
        ASSERT_TRUE(parse.parsed.valid);
        EXPECT_EQ(uriPathToString(parse.parsed), row.expected);
    }
}

// ---- MIME tables

TEST(MimeTablesTest, ExtensionTableHoldsTheNineteenRows) {
    // The whole map is compared, so a row added to the table, removed or changed fails here until
    // this list is updated as well.
    const std::map<std::string, std::string> expected = {
        {".txt", "text/plain"},
        {".html", "text/html"},
        {".css", "text/css"},
        {".xml", "text/xml"},
        {".gif", "image/gif"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".png", "image/png"},
        {".ico", "image/x-icon"},
        {".svg", "image/svg+xml"},
        {".m3u8", "application/vnd.apple.mpegurl"},
        {".m3u", "audio/mpegurl"},
        {".ts", "video/MP2T"},
        {".pls", "audio/x-scpls"},
        {".mp3", "audio/mpeg"},
        {".aac", "audio/aac"},
        {".ogg", "application/ogg"},
        {".opus", "audio/opus"},
        {".mp4", "video/mp4"},
    };
    EXPECT_EQ(mimeTypesByExtension(), expected);
}

TEST(MimeTablesTest, MimeTypeTableHoldsTheEighteenRows) {
    // Not a plain reversal of the table above. ".jpg" and ".jpeg" share image/jpeg, which accounts
    // for 18 rows against 19, and the type is filed under ".jpg". The extension ".m3u" has the
    // type audio/mpegurl, but that type leads back to ".m3u8".
    const std::map<std::string, std::string> expected = {
        {"application/ogg", ".ogg"},
        {"application/vnd.apple.mpegurl", ".m3u8"},
        {"audio/aac", ".aac"},
        {"audio/mpeg", ".mp3"},
        {"audio/mpegurl", ".m3u8"},
        {"audio/opus", ".opus"},
        {"audio/x-scpls", ".pls"},
        {"image/gif", ".gif"},
        {"image/jpeg", ".jpg"},
        {"image/png", ".png"},
        {"image/svg+xml", ".svg"},
        {"image/x-icon", ".ico"},
        {"text/css", ".css"},
        {"text/html", ".html"},
        {"text/plain", ".txt"},
        {"text/xml", ".xml"},
        {"video/MP2T", ".ts"},
        {"video/mp4", ".mp4"},
    };
    EXPECT_EQ(extensionsByMimeType(), expected);
}

TEST(MimeTablesTest, LookupsMatchExactlyAndFallBack) {
    // Keys need the dot and the exact letter case, so a caller has to bring an extension into this
    // form first. Anything else gets the general binary type.
    const TextRow byExtension[] = {
        {"mp3", ".mp3", "audio/mpeg"},
        {"jpeg", ".jpeg", "image/jpeg"},
        {"m3u8", ".m3u8", "application/vnd.apple.mpegurl"},
        {"upper-case extension", ".MP3", "application/octet-stream"},
        {"extension without dot", "mp3", "application/octet-stream"},
        {"empty", "", "application/octet-stream"},
    };
    for (const auto& row : byExtension) {
        SCOPED_TRACE(row.label);
        EXPECT_EQ(mimeTypeForExtension(row.input), row.expected);
    }
    // The type must come without parameters: "audio/mpeg; charset=x" is not found and gives
    // ".unknown".
    const TextRow byType[] = {
        {"mpeg", "audio/mpeg", ".mp3"},
        {"mpegurl", "audio/mpegurl", ".m3u8"},
        {"apple mpegurl", "application/vnd.apple.mpegurl", ".m3u8"},
        {"jpeg keeps the later extension", "image/jpeg", ".jpg"},
        {"unknown type", "audio/ogg", ".unknown"},
        {"type with parameters", "audio/mpeg; charset=x", ".unknown"},
        {"case matters", "Audio/MPEG", ".unknown"},
    };
    for (const auto& row : byType) {
        SCOPED_TRACE(row.label);
        EXPECT_EQ(extensionForMimeType(row.input), row.expected);
    }
    // Checked after the failed lookups on purpose: a lookup through operator[] would have inserted
    // the missing keys and made the tables grow.
    EXPECT_EQ(mimeTypesByExtension().size(), 19u);
    EXPECT_EQ(extensionsByMimeType().size(), 18u);
}

// Comparing addresses shows that a hit refers to the table's own entry and that misses share one
// fallback object. A reference to a temporary, or a new string for each call, would leave a caller
// who keeps the reference with a dangling one.
TEST(MimeTablesTest, LookupsReturnReferencesThatStayValid) {
    EXPECT_EQ(&mimeTypeForExtension(".mp3"), &mimeTypesByExtension().at(".mp3"));
    EXPECT_EQ(&extensionForMimeType("audio/mpeg"), &extensionsByMimeType().at("audio/mpeg"));
    EXPECT_EQ(&mimeTypeForExtension(".nope"), &mimeTypeForExtension(".other"));
    EXPECT_EQ(&extensionForMimeType("x/nope"), &extensionForMimeType("x/other"));
}

// ---- mimeTypeFromContentType

TEST(MimeTypeFromContentTypeTest, ReturnsFirstPieceWithoutCharset) {
    // The value is cut at each ';' and the first piece without "charset=" is returned, untrimmed:
    // "charset=UTF-8; text/html" gives " text/html" with its space. If every piece names a
    // charset, the whole value comes back. The match is case-sensitive, so "CHARSET=x" passes for
    // a type.
    const TextRow rows[] = {
        {"charset parameter", "text/html; charset=UTF-8", "text/html"},
        {"no parameters", "audio/mpeg", "audio/mpeg"},
        {"charset first keeps leading space", "charset=UTF-8; text/html", " text/html"},
        {"other parameter also cut", "text/plain;format=flowed", "text/plain"},
        {"piece not trimmed", " audio/aac ; charset=x", " audio/aac "},
        {"empty value", "", ""},
        {"empty first piece", ";charset=x", ""},
        {"only charset pieces give whole value", "charset=a;charset=b", "charset=a;charset=b"},
        {"case-sensitive charset", "CHARSET=x; text/plain", "CHARSET=x"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        EXPECT_EQ(mimeTypeFromContentType(row.input), row.expected);
    }
}

} // namespace
