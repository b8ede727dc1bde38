// Requests made inside the server: the version read from their line, and the access-log header fields.

#include "http/Request.h"

#include <gtest/gtest.h>
#include <string>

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

} // namespace
