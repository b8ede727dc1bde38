// Classification of request lines, the query parameters and the keep-alive rule: pure functions of a
// line, a header map and the settings, checked without any connection.

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ServerConfig.h"
#include "routing/RequestClassifier.h"

namespace {

using C = RequestCode;

// Each row feeds one raw request line to classifyRequest and checks both the code and the state
// left in the request. Refused lines are checked in full too: "DELETE /stream" gives BadRequest
// but still has its path and version filled in.
TEST(RequestTest, RequestLinesGetTheirCodeAndRequestState) {
    struct Row {
        const char* label;
        std::string line;
        RequestCode code;
        std::string path;
        // The mount is filled in for SOURCE, PUT and the POST routes. For GET routes below a mount
        // it stays empty, and the path itself is shortened to the mount: "/stream/listen.m3u"
        // leaves "/stream" as path.
        std::string mount;
        std::string version;
        std::string query;
    };
    // The query is cut off before the route is chosen, so "/foo?x=/admin/metadata" is a plain GET,
    // while escapes are decoded first, so "/x%2Fadmin/metadata" counts as legacy metadata. For
    // POST, the last segment selects the route and the rest is the mount: "/a/b/manage" gives
    // "/a/b", and "/metadata" alone leaves no mount and is refused. For GET, the second segment
    // decides: "/stream/metadata/extra" is a subscription, "/a/b/metadata" is not. Rows with a NUL
    // pass an explicit length, because a string built from the bare literal would end at that
    // byte.
    const std::vector<Row> rows = {
        {"SOURCE", "SOURCE /live HTTP/1.0\r\n", C::Source, "/live", "/live", "HTTP/1.0", ""},
        {"PUT", "PUT /live/hq HTTP/1.1\r\n", C::Source, "/live/hq", "/live/hq", "HTTP/1.1", ""},
        {"legacy metadata", "GET /admin/metadata?mount=/live&song=x HTTP/1.1\r\n", C::LegacyMetadata,
         "/admin/metadata", "", "HTTP/1.1", "mount=/live&song=x"},
        {"legacy metadata below a prefix", "HEAD /x/admin/metadata HTTP/1.1\r\n", C::LegacyMetadata,
         "/x/admin/metadata", "", "HTTP/1.1", ""},
        {"legacy metadata after decoding", "GET /x%2Fadmin/metadata HTTP/1.1\r\n", C::LegacyMetadata,
         "/x/admin/metadata", "", "HTTP/1.1", ""},
        {"query is not part of the path", "GET /foo?x=/admin/metadata HTTP/1.1\r\n", C::Get, "/foo", "", "HTTP/1.1",
         "x=/admin/metadata"},
        {"modern metadata", "POST /radio/metadata HTTP/1.1\r\n", C::ModernMetadata,
         "/radio/metadata", "/radio", "HTTP/1.1", ""},
        {"POST with two segments", "POST /metadata HTTP/1.1\r\n", C::BadRequest, "/metadata", "", "HTTP/1.1", ""},
        {"POST to another resource", "POST /radio/other HTTP/1.1\r\n", C::BadRequest,
         "/radio/other", "", "HTTP/1.1", ""},
        {"manage", "POST /a/b/manage HTTP/1.1\r\n", C::Manage, "/a/b/manage", "/a/b", "HTTP/1.1", ""},
        {"plain GET", "GET /stream HTTP/1.1\r\n", C::Get, "/stream", "", "HTTP/1.1", ""},
        {"HEAD", "HEAD /stream HTTP/1.1\r\n", C::Get, "/stream", "", "HTTP/1.1", ""},
        {"only three playlist names", "GET /stream/listen.mp3 HTTP/1.1\r\n", C::Get, "/stream/listen.mp3", "",
         "HTTP/1.1", ""},
        {"subscription with a tail", "GET /stream/metadata/extra HTTP/1.1\r\n", C::SSEMetadata,
         "/stream", "", "HTTP/1.1", ""},
        {"third segment decides", "GET /a/b/metadata HTTP/1.1\r\n", C::Get, "/a/b/metadata", "", "HTTP/1.1", ""},
        {"runs of slashes", "GET //stream//health HTTP/1.1\r\n", C::MountHealth, "/stream", "", "HTTP/1.1", ""},
        {"metadata history", "GET /stream/metadata-history HTTP/1.1\r\n", C::MetadataHistory,
         "/stream", "", "HTTP/1.1", ""},
        {"m3u", "GET /stream/listen.m3u HTTP/1.1\r\n", C::PlaylistM3U, "/stream", "", "HTTP/1.1", ""},
        {"pls", "HEAD /stream/listen.pls HTTP/1.1\r\n", C::PlaylistPLS, "/stream", "", "HTTP/1.1", ""},
        {"xspf", "GET /stream/listen.xspf?x=1 HTTP/1.1\r\n", C::PlaylistXSPF, "/stream", "", "HTTP/1.1", "x=1"},
        {"status json", "GET /status-json.xsl HTTP/1.1\r\n", C::StatusJSON, "/status-json.xsl", "", "HTTP/1.1", ""},
        {"status page", "GET /status.xsl HTTP/1.1\r\n", C::StatusXSL, "/status.xsl", "", "HTTP/1.1", ""},
        {"listclients", "GET /admin/listclients?mount=/live HTTP/1.1\r\n", C::ListClients, "/admin/listclients", "",
         "HTTP/1.1", "mount=/live"},
        {"listmounts", "GET /admin/listmounts HTTP/1.1\r\n", C::ListMounts, "/admin/listmounts", "", "HTTP/1.1", ""},
        {"stats", "HEAD /admin/stats HTTP/1.1\r\n", C::Stats, "/admin/stats", "", "HTTP/1.1", ""},
        {"other admin page", "GET /admin/other HTTP/1.1\r\n", C::Get, "/admin/other", "", "HTTP/1.1", ""},
        {"OPTIONS", "OPTIONS /anything/at/all HTTP/1.1\r\n", C::CORSPreflight,
         "/anything/at/all", "", "HTTP/1.1", ""},
        {"OPTIONS asterisk", "OPTIONS * HTTP/1.1\r\n", C::CORSPreflight, "/*", "", "HTTP/1.1", ""},
        {"lower-case method", "get /stream HTTP/1.1\r\n", C::BadRequest, "/stream", "", "HTTP/1.1", ""},
        {"unknown method", "DELETE /stream HTTP/1.1\r\n", C::BadRequest, "/stream", "", "HTTP/1.1", ""},
        {"empty line", "\r\n", C::BadRequest, "/index.html", "", "", ""},
        {"bad escape", "GET /a%zz HTTP/1.1\r\n", C::BadRequest, "/a%zz", "", "HTTP/1.1", ""},
        {"escaped percent", "GET /a%25b HTTP/1.1\r\n", C::BadRequest, "/a%25b", "", "HTTP/1.1", ""},
        {"short escape at the end kept", "GET /a%4 HTTP/1.1\r\n", C::Get, "/a%4", "", "HTTP/1.1", ""},
        {"escaped line feed dropped", "GET /a%0Ab HTTP/1.1\r\n", C::Get, "/ab", "", "HTTP/1.1", ""},
        {"two words", "GET /stream\r\n", C::Get, "/index.html", "", "", ""},
        {"line feed only", "GET /stream HTTP/1.1\n", C::Get, "/stream", "", "HTTP/1.1", ""},
        {"target without slash", "GET stream HTTP/1.1\r\n", C::Get, "/stream", "", "HTTP/1.1", ""},
        {"target without slash, with a query", "GET live?a=1 HTTP/1.1\r\n", C::Get, "/live", "", "HTTP/1.1", "a=1"},
        {"query without a path", "GET ?a=1 HTTP/1.1\r\n", C::Get, "/index.html", "", "HTTP/1.1", "a=1"},
        {"root without status emulation", "GET / HTTP/1.1\r\n", C::Get, "/index.html", "", "HTTP/1.1", ""},
        // Mount names that could leave a directory or confuse a peer are refused where they enter.
        {"source dot-dot segment", "SOURCE /a/../b HTTP/1.0\r\n", C::BadRequest,
         "/a/../b", "/a/../b", "HTTP/1.0", ""},
        {"source empty segment", "PUT /a//b HTTP/1.1\r\n", C::BadRequest, "/a//b", "/a//b", "HTTP/1.1", ""},
        {"source NUL", "SOURCE /a%00b HTTP/1.0\r\n", C::BadRequest, std::string("/a\0b", 4), std::string("/a\0b", 4),
         "HTTP/1.0", ""},
        {"source backslash", "SOURCE /a%5Cb HTTP/1.0\r\n", C::BadRequest, "/a\\b", "/a\\b", "HTTP/1.0", ""},
        {"source control byte", "SOURCE /a%01 HTTP/1.0\r\n", C::BadRequest, "/a\x01", "/a\x01", "HTTP/1.0", ""},
        {"source trailing slash", "SOURCE /live/ HTTP/1.0\r\n", C::BadRequest, "/live/", "/live/", "HTTP/1.0", ""},
        {"POST mount with dot segment", "POST /./x/metadata HTTP/1.1\r\n", C::BadRequest, "/./x/metadata", "/./x",
         "HTTP/1.1", ""},
        {"mount route with dot-dot", "GET /../health HTTP/1.1\r\n", C::BadRequest, "/../health", "", "HTTP/1.1", ""},
        {"GET path with dot-dot", "GET /a/../b HTTP/1.1\r\n", C::BadRequest, "/a/../b", "", "HTTP/1.1", ""},
    };
    // The rows rely on the default settings: no alias for "/" and no status page emulation, so
    // "GET /" ends at "/index.html". The test after next covers the other settings.
    const ServerConfig config;
    for (const auto& row : rows) {
        // The label names the failing row, since the line itself may hold control bytes.
        SCOPED_TRACE(row.label);
        const auto classified = classifyRequest(row.line, config);
        const Request& request = classified.request;
        EXPECT_EQ(row.code, classified.code);
        EXPECT_EQ(row.path, request.path);
        EXPECT_EQ(row.mount, request.mount);
        EXPECT_EQ(row.version, request.httpVersion);
        EXPECT_EQ(row.query, request.queryString);
        // The flag is checked against the parsed method instead of a column of its own, so each
        // row tests it: true for the HEAD rows, false for the rest, including those with an empty
        // method.
        EXPECT_EQ(request.method == "HEAD", request.headRequest);
    }
}

// The stored line is trimmed at both ends, but the words are taken from the line as it arrived.
// The two differ only when blanks come first, which is why the input starts with two.
TEST(RequestTest, TheRequestLineIsKeptTrimmedWithTheMethodAsSent) {
    const ServerConfig config;
    const auto classified = classifyRequest("  GET /stream HTTP/1.1 \r\n", config);
    EXPECT_EQ("GET /stream HTTP/1.1", classified.request.requestLine);
    // A leading blank gives an empty first word, so the method is empty and the line is refused.
    EXPECT_EQ("", classified.request.method);
    // The stored line looks like a valid GET, so the code shows that the decision was not made
    // from the trimmed text.
    EXPECT_EQ(RequestCode::BadRequest, classified.code);
}

// The third row fixes the order of the two steps. Emulation and an alias for "/" are both on, and
// the result must be "/live": the alias has already replaced the root when the rewrite looks for
// it. In the reverse order "/" would become "/status.xsl" first and the alias would no longer
// match.
TEST(RequestTest, AliasesApplyBeforeTheRootIsRewritten) {
    struct Row {
        const char* label;
        bool statusPage;
        bool aliasRoot;
        RequestCode code;
        std::string path;
    };
    const Row rows[] = {
        {"emulation on", true, false, C::StatusXSL, "/status.xsl"},
        {"emulation off", false, false, C::Get, "/index.html"},
        {"alias for the root", true, true, C::Get, "/live"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        // A new configuration for each row keeps an alias set for one row out of the others.
        ServerConfig config;
        config.icecastStatusPage = row.statusPage;
        if (row.aliasRoot) {
            // The alias is keyed by the path as requested, "/", not by the "/index.html" that the
            // root becomes later.
            config.aliases["/"] = AliasRule{"/", "/live"};
        }
        const auto classified = classifyRequest("GET / HTTP/1.1\r\n", config);
        EXPECT_EQ(row.code, classified.code);
        EXPECT_EQ(row.path, classified.request.path);
    }
}

// The code is passed in directly, so the rule is tested apart from classification, including pairs
// such as a source that asks for keep-alive.
TEST(RequestTest, KeepAliveFollowsVersionAndConnectionHeaderExceptWhereTheRouteCloses) {
    struct Row {
        const char* label;
        RequestCode code;
        std::string version;
        // Null means that the request has no Connection header at all, which is not the same as an
        // empty value.
        const char* connection;
        bool keepAlive;
    };
    // HTTP/1.1 keeps the connection unless the header says close; HTTP/1.0 closes it unless the
    // header says keep-alive. The header value is compared as a whole and without regard to case:
    // "Close" closes, but "close, upgrade" and "closed" do not, and "keep-alive, upgrade" does not
    // keep a 1.0 connection. The version is compared with regard to case, so "http/1.1" does not
    // get the 1.1 default. Source, legacy metadata and bad request close whatever the header says.
    const Row rows[] = {
        {"1.1 without header", C::Get, "HTTP/1.1", nullptr, true},
        {"1.1 close", C::Get, "HTTP/1.1", "Close", false},
        {"1.1 token list", C::Get, "HTTP/1.1", "close, upgrade", true},
        {"1.1 longer token", C::Get, "HTTP/1.1", "closed", true},
        {"1.0 without header", C::Get, "HTTP/1.0", nullptr, false},
        {"1.0 keep-alive", C::Get, "HTTP/1.0", "KEEP-ALIVE", true},
        {"1.0 token list", C::Get, "HTTP/1.0", "keep-alive, upgrade", false},
        {"no version", C::Get, "", nullptr, false},
        {"version in lower case", C::Get, "http/1.1", nullptr, false},
        {"subscription", C::SSEMetadata, "HTTP/1.1", nullptr, true},
        {"manage", C::Manage, "HTTP/1.0", "keep-alive", true},
        // The encoder's audio follows a source's head; legacy updates are read to the end of the connection.
        {"source", C::Source, "HTTP/1.1", nullptr, false},
        {"source asking for keep-alive", C::Source, "HTTP/1.0", "keep-alive", false},
        {"legacy metadata", C::LegacyMetadata, "HTTP/1.1", nullptr, false},
        {"bad request", C::BadRequest, "HTTP/1.1", "keep-alive", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        Request request;
        request.httpVersion = row.version;
        if (row.connection != nullptr) {
            // Header names are stored in lower case, and keepAliveFor looks the header up under
            // that spelling.
            request.headers["connection"] = row.connection;
        }
        EXPECT_EQ(row.keepAlive, keepAliveFor(row.code, request));
    }
}

// The pieces between "&" are handled one by one, and one that cannot be used is skipped without
// spoiling its neighbours.
TEST(RequestTest, QueryStringsGiveLowerCaseDecodedParameters) {
    struct Row {
        const char* label;
        std::string query;
        std::map<std::string, std::string> params;
    };
    // In "A=1&a=2&b&c=x=y" both first keys become "a" and the later value wins; "b" has no "=" and
    // "c=x=y" has two, so neither is stored. Lower-casing comes before decoding, so "%41" passes
    // through it unchanged and then decodes to an upper-case "A". The empty piece in "&&" is
    // ignored. Of an encoded line break the carriage return is dropped and the line feed kept,
    // whereas a request path loses its line feed as well.
    const std::vector<Row> rows = {
        {"last wins, malformed pieces skipped", "A=1&a=2&b&c=x=y", {{"a", "2"}}},
        {"keys lower-cased before decoding", "%41=3", {{"A", "3"}}},
        {"plus and escapes", "song=a+b%20c&&mount=%2Flive", {{"song", "a b c"}, {"mount", "/live"}}},
        {"encoded line break", "t=x%0D%0Ay", {{"t", "x\ny"}}},
        {"decoded NUL ends the value", "t=a%00b", {{"t", "a"}}},
        {"blanks trimmed", " Key = v ", {{"key", "v"}}},
        {"empty value", "k=", {{"k", ""}}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        // parseQueryString writes into the map it is given, so each row starts with an empty one
        // and cannot see parameters from the row before.
        std::map<std::string, std::string> params;
        parseQueryString(row.query, params);
        EXPECT_EQ(row.params, params);
    }
}

// A valid name starts with "/" and has no empty, "." or ".." segment, no backslash and no control
// byte, with 0x7f counted among those. Dots are refused only as a whole segment of one or two:
// "/a.b" and "/..." pass, "/.." does not. The root alone is not a mount, because its single
// segment is empty.
TEST(MountNameTest, OnlyPlainSegmentsAreValid) {
    struct Row {
        std::string mount;
        bool valid;
    };
    // The last row needs its length of 3: without it the string would stop at the NUL and become
    // "/a", which is a valid name.
    const std::vector<Row> rows = {
        {"/live", true},     {"/a/b", true},      {"/a.b", true},       {"/...", true},  {"", false},
        {"/", false},        {"live", false},     {"/a/", false},       {"//a", false},  {"/a/./b", false},
        {"/..", false},      {"/a\\b", false},    {"/a\tb", false},     {"/a\x7f", false},
        {std::string("/a\0", 3), false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.mount);
        EXPECT_EQ(row.valid, isValidMountName(row.mount));
    }
}

} // namespace
