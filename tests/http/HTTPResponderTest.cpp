// Response heads: their lines in order, custom headers and refused origins.

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "http/HTTPResponder.h"
#include "http/HeadWriter.h"
#include "support/ConfigOverride.h"

namespace {

// The writer's owner reduced to what building a head needs.
struct HeadOwner : std::enable_shared_from_this<HeadOwner>, HTTPResponder<HeadOwner> {
    // The writer fills writeBuffer, where the tests read the head back, so this owner needs a
    // request but no connection.
    HeadOwner() : HTTPResponder<HeadOwner>(internalRequest("GET /live HTTP/1.1", "/live")) {}
    HTTPStreamingServer* server = nullptr;
};

// The head with its date values replaced, so that the bytes can be compared.
std::string headWithoutDates(const std::string& buffer) {
    std::string out = buffer;
    for (const char* name : {"Date: ", "Expires: "}) {
        // The search resumes one character past the last hit, so a name that stays in the text is
        // not found again and the loop ends. Shortening the value behind it does not move that
        // point.
        for (auto pos = out.find(name); pos != std::string::npos; pos = out.find(name, pos + 1)) {
            const auto start = pos + std::string(name).size();
            const auto end = out.find("\r\n", start);
            // Four characters for the weekday and its comma, two for the day, three for the month,
            // four for the year, eight for the time and three for the zone make 24, and the five
            // spaces between them bring it to 29. Checking the length first keeps a malformed date
            // from vanishing into the "D".
            EXPECT_EQ(29u, end - start) << "an IMF-fixdate";
            out.replace(start, end - start, "D");
        }
    }
    return out;
}

class HTTPResponderTest : public ::testing::Test {};

TEST_F(HTTPResponderTest, HeadsCarryTheirLinesInOrder) {
    struct Row {
        const char* label;
        int cacheSeconds;
        bool headOnly;
        bool keepAlive;
        // Passed without line ends; the writer adds them and places these lines after
        // Content-Length when there is one, and before the cache lines.
        std::vector<std::string> extra;
        std::string expected;
    };
    const std::vector<Row> rows = {
        {"cached string response", 300, false, false, {},
         "HTTP/1.1 200 OK\r\nServer: tavlostream\r\nContent-Type: text/plain; charset=UTF-8\r\n"
         "Content-Length: 5\r\nCache-Control: max-age=300\r\nDate: D\r\nAccess-Control-Allow-Origin: *\r\n"
         "Access-Control-Expose-Headers: \r\nConnection: close\r\n\r\nhello"},
        {"uncached", 0, false, false, {},
         "HTTP/1.1 200 OK\r\nServer: tavlostream\r\nContent-Type: text/plain; charset=UTF-8\r\n"
         "Content-Length: 5\r\nCache-Control: max-age=0, no-cache, no-store\r\nDate: D\r\nExpires: D\r\n"
         "Pragma: no-cache\r\nAccess-Control-Allow-Origin: *\r\nAccess-Control-Expose-Headers: \r\n"
         "Connection: close\r\n\r\nhello"},
        {"negative cache seconds", -1, false, false, {},
         "HTTP/1.1 200 OK\r\nServer: tavlostream\r\nContent-Type: text/plain; charset=UTF-8\r\n"
         "Content-Length: 5\r\nDate: D\r\nExpires: D\r\nPragma: no-cache\r\nAccess-Control-Allow-Origin: *\r\n"
         "Access-Control-Expose-Headers: \r\nConnection: close\r\n\r\nhello"},
        {"head only with icy lines and keep-alive", 300, true, true, {"icy-br: 128", "ice-caps: kick, art"},
         "HTTP/1.1 200 OK\r\nServer: tavlostream\r\nContent-Type: text/plain; charset=UTF-8\r\n"
         "icy-br: 128\r\nice-caps: kick, art\r\nCache-Control: max-age=300\r\nDate: D\r\n"
         "Access-Control-Allow-Origin: *\r\nAccess-Control-Expose-Headers: Content-Type, icy-metaint, icy-br, "
         "ice-audio-info, icy-description, icy-genre, icy-name, icy-samplerate, icy-url\r\n"
         "Keep-Alive: timeout=15\r\nConnection: Keep-Alive\r\n\r\n"},
        {"ice-caps alone exposes nothing", 300, true, false, {"ice-caps: kick, art"},
         "HTTP/1.1 200 OK\r\nServer: tavlostream\r\nContent-Type: text/plain; charset=UTF-8\r\n"
         "ice-caps: kick, art\r\nCache-Control: max-age=300\r\nDate: D\r\nAccess-Control-Allow-Origin: *\r\n"
         "Access-Control-Expose-Headers: \r\nConnection: close\r\n\r\n"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        // A new owner for each row keeps the buffer and the counts of one row out of the next.
        HeadOwner owner;
        owner.request.keepAlive = row.keepAlive;
        owner.writeResponseHeaders(200, "OK", "hello", CONTENT_TYPE_TEXT, row.cacheSeconds, row.headOnly, row.extra);
        EXPECT_EQ(row.expected, headWithoutDates(owner.writeBuffer));
        EXPECT_EQ(200, owner.request.statusCode);
        // The count covers the body alone: "hello" gives 5, and a head-only answer gives 0
        // although the same body was passed in.
        EXPECT_EQ(row.headOnly ? 0u : 5u, owner.request.bodyBytes);
    }
}

TEST_F(HTTPResponderTest, CustomHeadersAndRefusedOriginsShapeTheHead) {
    // The object lives to the end of the test, so both heads below are built under these settings.
    tavl::test::ConfigOverride cfg([](ServerConfig& c) {
        c.customHeaders.addHeader("X-Station", "tavl");
        c.customHeaders.allowedOrigins = {"https://player.example"};
        c.customHeaders.exposeHeaders = "X-Station";
    });

    HeadOwner allowed;
    allowed.requestHeaders["origin"] = "https://player.example";
    // The empty body still yields "Content-Length: 0" because this is not a head-only answer,
    // while CONTENT_TYPE_NONE leaves out the Content-Type line. The custom header goes ahead of
    // the extra line, and the configured exposed name follows the icy names that "icy-name" brings
    // in.
    allowed.writeResponseHeaders(404, "Not Found", "", CONTENT_TYPE_NONE, -1, false, {"icy-name: x"});
    EXPECT_EQ("HTTP/1.1 404 Not Found\r\nServer: tavlostream\r\nContent-Length: 0\r\nX-Station: tavl\r\n"
              "icy-name: x\r\nDate: D\r\nExpires: D\r\nPragma: no-cache\r\n"
              "Access-Control-Allow-Origin: https://player.example\r\nAccess-Control-Expose-Headers: Content-Type, "
              "icy-metaint, icy-br, ice-audio-info, icy-description, icy-genre, icy-name, icy-samplerate, "
              "icy-url, X-Station\r\nConnection: close\r\n\r\n",
              headWithoutDates(allowed.writeBuffer));

    HeadOwner refused;
    refused.requestHeaders["origin"] = "https://other.example";
    // The origin is not on the configured list, so the line that would admit it is missing, while
    // the answer itself is still written with its 200.
    refused.writeResponseHeaders(200, "OK", "", CONTENT_TYPE_NONE, 1, true, {});
    EXPECT_EQ(std::string::npos, refused.writeBuffer.find("Access-Control-Allow-Origin"));
    // No icy line was passed, so the configured name stands alone; the line end in the searched
    // text proves that nothing follows it.
    EXPECT_NE(std::string::npos, refused.writeBuffer.find("Access-Control-Expose-Headers: X-Station\r\n"));
}

// A head's room is a guess: parts past it must still land whole and in order, after what the string held.
TEST(HeadWriterTest, PartsPastTheGuessedRoomLandWhole) {
    std::string out = "kept|";
    std::string expected = out;
    {
        // "HTTP/1.1 " is nine characters long, so the very first part already exceeds a room of 4.
        // The block ends the writer's life before the string is compared.
        tavl::HeadWriter head(out, 4);
        head.put("HTTP/1.1 ");
        head.putDecimal(206);
        head.put(' ');
        const std::string longLine(5000, 'x');
        head.put(longLine);
        // The largest 64-bit value has 20 digits, the widest a number of this type can be.
        head.putDecimal(uint64_t{18446744073709551615u});
        expected += "HTTP/1.1 206 " + longLine + "18446744073709551615";
    }
    EXPECT_EQ(expected, out);
}

} // namespace

