// Requests made inside the server: the version read from their line, and the access-log header fields;
// the header fields of a request, as read from its block and edited by the routes.

#include "http/Request.h"

#include <gtest/gtest.h>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "HttpHelpers.h"

namespace {

TEST(RequestTest, InternalRequestTakesTheThirdWordOfItsLineAsTheVersion) {
    const struct {
        const char* label;
        std::string line;
        std::string version;
    } rows[] = {
        {"plain", "GET /live HTTP/1.1", "HTTP/1.1"},
        {"runs of spaces and a line end", "GET   /live  HTTP/1.0\r\n", "HTTP/1.0"},
        {"a fourth word is ignored", "GET /live HTTP/1.1 extra", "HTTP/1.1"},
        {"leading space makes an empty first word", " GET /live HTTP/1.1", "/live"},
        {"two words", "GET /live", ""},
        {"trailing space after two words", "GET /live ", ""},
        {"empty line", "", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        const Request request = internalRequest(row.line, "/live", {{"host", "example"}});
        EXPECT_EQ(request.httpVersion, row.version);
        EXPECT_EQ(request.requestLine, row.line);
        EXPECT_EQ(request.path, "/live");
        EXPECT_EQ(headerOrDash(request, "host"), "example");
        EXPECT_EQ(headerOrDash(request, "user-agent"), "-");
    }
}

using FieldList = std::vector<std::pair<std::string, std::string>>;

FieldList listOf(const HeaderFields& fields) { return {fields.begin(), fields.end()}; }

// The request's fields hold what the map reading of the same block holds, and iterate in its order: that
// order reaches the webhooks' forms, the upstream requests and the status documents.
TEST(HeaderFieldsTest, ParsedBlockHoldsWhatTheMapReadingHoldsInNameOrder) {
    // Past the inline room and the small-count sort, names repeated out of order.
    std::string many;
    for (int i = 0; i < 40; ++i) {
        many += "X-" + std::to_string(i * 7 % 13) + ": " + std::to_string(i) + "\r\n";
    }
    const struct {
        const char* label;
        std::string block;
    } rows[] = {
        {"usual request", "Host: a\r\nUser-Agent: curl/8.5.0\r\nAccept: */*\r\n\r\n"},
        {"repeated name in any letter case, the last value stays", "X-A: 1\r\nAccept: b\r\nx-a: 2\r\nX-A: 3\r\n"},
        {"names trimmed and lower-cased, values trimmed", " \tIcy-MetaData:\t1\t \r\nContent-Type : audio/mpeg \r\n"},
        {"CR-only and LF-only lines", "B: 1\rA: 2\nC: 3"},
        {"lines without colon, empty name and value", "garbage\r\n: orphan\r\nZ:\r\n\r\n"},
        {"only ASCII letters lower-cased", "X-\xC4\xD6: v\r\nx-\xE4\xF6: w\r\n"},
        {"empty block", ""},
        {"many fields", many},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        std::map<std::string, std::string> expected;
        parseHeaderBlock(row.block, expected);
        const HeaderFields fields = parseRequestHeaders(row.block);
        EXPECT_EQ(listOf(fields), FieldList(expected.begin(), expected.end()));
        for (const auto& [name, value] : expected) {
            ASSERT_NE(fields.find(name), fields.end()) << name;
            EXPECT_EQ(fields.find(name)->second, value);
        }
        EXPECT_EQ(fields.find("absent"), fields.end());
    }
}

// The routes set the webhook's user name and control headers with [] and erase the answer-only fields: one
// value per name stays, in name order, and lookups compare the name as given (lower-cased by the caller).
TEST(HeaderFieldsTest, EditsKeepOneValuePerNameInNameOrder) {
    HeaderFields fields = parseRequestHeaders("Host: h\r\nUser-Agent: u\r\nPreroll: p\r\n\r\n");
    fields["username"] = "dj";
    fields["host"] = "other";
    EXPECT_FALSE(fields.emplace("username", "x").second);
    EXPECT_TRUE(fields.emplace("accept", "*/*").second);
    EXPECT_EQ(fields.eraseIf([](const auto& field) { return field.first == "preroll"; }), 1u);
    EXPECT_EQ(listOf(fields), (FieldList{{"accept", "*/*"}, {"host", "other"}, {"user-agent", "u"}, {"username", "dj"}}));
    EXPECT_EQ(fields.count("Host"), 0u);
    EXPECT_EQ(fields.count("host"), 1u);
    EXPECT_THROW((void)fields.at("preroll"), std::out_of_range);

    // Fields made by hand (internal requests): a repeated name keeps its last value.
    const HeaderFields byHand = {{"b", "1"}, {"a", "2"}, {"b", "3"}};
    EXPECT_EQ(listOf(byHand), (FieldList{{"a", "2"}, {"b", "3"}}));
}

} // namespace
