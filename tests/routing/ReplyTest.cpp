// The reply value: header lines written back as they were given, and the makers' heads.
#include "routing/Reply.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/HTTPResponder.h"

namespace {

// headerLine has to cut at the first ": " only: "WWW-Authenticate: Basic realm="a: b"" splits
// after the name, and the second ": " stays inside the value, or headerLines could not join the
// same line again.
TEST(ReplyTest, HeaderLinesComeBackByteForByte) {
    // Values that hold ": " themselves, and an empty value, keep their bytes through the split.
    const std::vector<std::string> lines = {"WWW-Authenticate: Basic realm=\"a: b\"", "Retry-After: 45",
                                            "Location: http://host:8000/x", "X-Empty: "};
    Reply reply;
    for (const auto& line : lines) {
        reply.headerLine(line);
    }
    // The whole vector is compared, so order and count matter as well as bytes; "X-Empty: " must
    // return with its trailing blank.
    EXPECT_EQ(reply.headerLines(), lines);
    EXPECT_EQ(reply.headers[0].name, "WWW-Authenticate");
    EXPECT_EQ(reply.headers[0].value, "Basic realm=\"a: b\"");
}

TEST(ReplyTest, MakersCarryTheHeadsOfTheirAnswers) {
    struct Row {
        Reply reply;
        int status;
        std::string reason;
        std::string page;
        std::vector<std::string> lines;
        bool endsConnection;
    };
    // The 401 maker adds a WWW-Authenticate line only when it is given a challenge, and
    // adminChallenge supplies a fixed one. Of these replies, only the 400 ends the connection.
    const Row rows[] = {
        {Reply::badRequest(), 400, "Bad Request", "../templates/400.html", {}, true},
        {Reply::notFound(), 404, "Not Found", "404.html", {}, false},
        {Reply::unauthorized(), 401, "Unauthorized", "../templates/401.html", {}, false},
        {Reply::unauthorized("Basic realm=\"x\""), 401, "Unauthorized", "../templates/401.html",
         {"WWW-Authenticate: Basic realm=\"x\""}, false},
        {Reply::adminChallenge(), 401, "Unauthorized", "../templates/401.html",
         {"WWW-Authenticate: Basic realm=\"Icecast2 Server\""}, false},
        {Reply::serviceUnavailable(), 503, "Service Unavailable", "503.html", {}, false},
        {Reply::internalServerError(), 500, "Internal Server Error", "", {}, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.status);
        EXPECT_EQ(row.reply.status, row.status);
        EXPECT_EQ(row.reply.reason, row.reason);
        EXPECT_EQ(row.reply.page, row.page);
        // The expected content type is derived from the page: the 500 row has no page and must
        // carry CONTENT_TYPE_NONE, while the rows with a page must carry HTML.
        EXPECT_EQ(row.reply.contentTypeLine, row.page.empty() ? CONTENT_TYPE_NONE : CONTENT_TYPE_HTML);
        EXPECT_EQ(row.reply.headerLines(), row.lines);
        EXPECT_EQ(row.reply.endsConnection, row.endsConnection);
        EXPECT_EQ(row.reply.cacheSeconds, 0);
    }
}

TEST(ReplyTest, ASharedBodyIsTheTextSent) {
    auto shared = std::make_shared<const std::string>("{\"a\":1}");
    const Reply reply = Reply::okShared(shared, CONTENT_TYPE_JSON);
    // Comparing addresses instead of text shows that text() refers to the shared string itself; an
    // equal copy would fail here.
    EXPECT_EQ(&reply.text(), shared.get());
    EXPECT_TRUE(reply.body.empty());
}

} // namespace
