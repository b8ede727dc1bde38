// Static files: the negotiation of ETag, If-None-Match and byte ranges as a table, and the route over a
// fake exchange with a small web root (paths kept inside it, the negotiated answer handed to the transfer).

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "routing/routes/FakeExchange.h"
#include "routing/routes/StaticRoutes.h"
#include "support/TestSupport.h"

namespace {

using tavl::test::FakeExchange;
using tavl::test::FakeRouteServices;
using Headers = std::map<std::string, std::string>;
using Lines = std::vector<std::string>;

TEST(StaticFileNegotiationTest, ConditionsAndRangesDecideTheAnswer) {
    const std::string etag = "0123abcd";
    struct Row {
        const char* label;
        Headers headers;
        int status;
        uint64_t offset;
        // A number of bytes, not the last position: bytes=0-99 is offset 0 and count 100, and
        // bytes=-100 of 1000 bytes starts at 1000 - 100 = 900.
        uint64_t count;
        Lines lines;
    };
    // The lines are compared as a list, so their order is part of the result.
    // ConditionalAndUnsatisfiableRequestsAreAnsweredWithoutTheFile relies on it when it takes the
    // ETag from the third place.
    const Lines whole = {"Content-Length: 1000", "Accept-Ranges: bytes", "ETag: " + etag};
    // Positions run from 0 to 999. An end of 5000 is cut to 999, which leaves 500 bytes from
    // offset 500, but a start of 1000 is already past the last byte and gives 416 with the size in
    // Content-Range. A range form that is not served, such as a list or another unit, is ignored
    // and not refused. The 304 carries the ETag line alone, and it is chosen before the range is
    // considered.
    const std::vector<Row> rows = {
        {"no condition", {}, 200, 0, 1000, whole},
        {"If-None-Match names the ETag", {{"if-none-match", etag}}, 304, 0, 0, {"ETag: " + etag}},
        {"If-None-Match names another", {{"if-none-match", "other"}}, 200, 0, 1000, whole},
        // Only the exact ETag text matches: a weak or quoted form, or "*", sends the file.
        {"weak form", {{"if-none-match", "W/\"" + etag + "\""}}, 200, 0, 1000, whole},
        {"quoted form", {{"if-none-match", "\"" + etag + "\""}}, 200, 0, 1000, whole},
        {"any", {{"if-none-match", "*"}}, 200, 0, 1000, whole},
        {"If-Modified-Since is not a condition here", {{"if-modified-since", "Thu, 01 Jan 2099 00:00:00 GMT"}}, 200,
         0, 1000, whole},
        {"closed range", {{"range", "bytes=0-99"}}, 206, 0, 100,
         {"Content-Length: 100", "Accept-Ranges: bytes", "ETag: " + etag, "Content-Range: bytes 0-99/1000"}},
        {"suffix range", {{"range", "bytes=-100"}}, 206, 900, 100,
         {"Content-Length: 100", "Accept-Ranges: bytes", "ETag: " + etag, "Content-Range: bytes 900-999/1000"}},
        {"open range", {{"range", "bytes=990-"}}, 206, 990, 10,
         {"Content-Length: 10", "Accept-Ranges: bytes", "ETag: " + etag, "Content-Range: bytes 990-999/1000"}},
        {"end past the file", {{"range", "bytes=500-5000"}}, 206, 500, 500,
         {"Content-Length: 500", "Accept-Ranges: bytes", "ETag: " + etag, "Content-Range: bytes 500-999/1000"}},
        {"range past the end", {{"range", "bytes=1000-"}}, 416, 0, 0, {"Content-Range: bytes */1000"}},
        {"list of ranges sends the whole file", {{"range", "bytes=0-1,5-6"}}, 200, 0, 1000, whole},
        {"other unit sends the whole file", {{"range", "items=0-1"}}, 200, 0, 1000, whole},
        {"a matching ETag wins over a range", {{"if-none-match", etag}, {"range", "bytes=0-99"}}, 304, 0, 0,
         {"ETag: " + etag}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        const auto answer = negotiateStaticFile(row.headers, "/web/a.mp3", 1000, etag, 5, {});
        EXPECT_EQ(row.status, answer.status);
        EXPECT_EQ(row.lines, answer.headerLines);
        // Only these two statuses send bytes of the file. The zeros in the 304 and 416 rows are
        // not compared.
        if (row.status == 200 || row.status == 206) {
            EXPECT_EQ(row.offset, answer.offset);
            EXPECT_EQ(row.count, answer.count);
            // The call passes 5 seconds, but that value is for playlists; an .mp3 gets the fixed
            // 300.
            EXPECT_EQ(300, answer.cacheSeconds);
            // rfind with position 0 can match only at the start, so a result of 0 means that the
            // line begins with this text.
            EXPECT_EQ(0u, answer.contentTypeLine.rfind("Content-Type: ", 0));
        } else {
            EXPECT_EQ(0, answer.cacheSeconds);
        }
    }
}

TEST(StaticFileNegotiationTest, PlaylistsKeepTheirCachingAndExtraLinesComeLast) {
    // bytes=0-0 is the shortest range, one byte, because both ends are included.
    const auto playlist = negotiateStaticFile({{"range", "bytes=0-0"}}, "/hls/radio/hls.m3u8", 10, "e", 2,
                                              {"Cache-Status: hit"});
    EXPECT_EQ(206, playlist.status);
    // The 2 seconds passed in also hold for a partial answer; it is the .m3u8 extension that
    // selects them.
    EXPECT_EQ(2, playlist.cacheSeconds);
    EXPECT_EQ((Lines{"Content-Length: 1", "Accept-Ranges: bytes", "ETag: e", "Content-Range: bytes 0-0/10",
                     "Cache-Status: hit"}),
              playlist.headerLines);
    // A dot in a folder name is no extension.
    const auto plain = negotiateStaticFile({}, "/v1.m3u8/file", 10, "e", 2, {});
    EXPECT_EQ(300, plain.cacheSeconds);
    // An empty file without a range is sent with a count of 0.
    EXPECT_EQ(0u, negotiateStaticFile({}, "/empty", 0, "e", 2, {}).count);
}

// The route negotiates into one answer per thread again and again: nothing of an answer may stay in the
// next (a Content-Range, an extra line, the last file's Content-Type or caching).
TEST(StaticFileNegotiationTest, AReusedAnswerCarriesNothingOfTheLastOne) {
    struct Row {
        const char* label;
        Headers headers;
        const char* path;
        Lines extra;
    };
    // The order of the rows matters, as each leaves something behind that the next must not show:
    // the ranged playlist its Content-Range, extra line and 2 seconds, the page its two extra
    // lines. For a size of 10, bytes=50- is past the end and gives 416.
    const std::vector<Row> rows = {
        {"range of a playlist with an extra line", {{"range", "bytes=0-0"}}, "/hls/a.m3u8", {"Cache-Status: hit"}},
        {"whole audio file", {}, "/a.mp3", {}},
        {"not modified", {{"if-none-match", "e"}}, "/a.mp3", {}},
        {"unsatisfiable", {{"range", "bytes=50-"}}, "/a.mp3", {}},
        {"page with two extra lines", {}, "/index.html", {"X-A: 1", "X-B: 2"}},
        {"playlist again", {}, "/hls/a.m3u8", {}},
    };
    // Declared outside the loop so that each row writes over the answer of the row before.
    StaticFileAnswer reused;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        // The reference is built from nothing for the same input, so any difference below must
        // come from what the reused answer still held.
        const auto fresh = negotiateStaticFile(row.headers, row.path, 10, "e", 2, row.extra);
        negotiateStaticFileInto(row.headers, row.path, 10, "e", 2, row.extra, reused);
        EXPECT_EQ(fresh.status, reused.status);
        EXPECT_EQ(fresh.reason, reused.reason);
        EXPECT_EQ(fresh.contentTypeLine, reused.contentTypeLine);
        EXPECT_EQ(fresh.cacheSeconds, reused.cacheSeconds);
        EXPECT_EQ(fresh.headerLines, reused.headerLines);
        // Compared for every status here, unlike in the table above: an old offset or count must
        // not survive into a 304 or 416 either.
        EXPECT_EQ(fresh.offset, reused.offset);
        EXPECT_EQ(fresh.count, reused.count);
    }
    // The last row is a playlist, so the type is also checked against fixed text and not only
    // against the other function. This line carries its own CRLF, while the entries of headerLines
    // do not.
    EXPECT_EQ("Content-Type: application/vnd.apple.mpegurl\r\n", reused.contentTypeLine);
}

class StaticRoutesTest : public ::testing::Test {
protected:
    void SetUp() override {
        root = tree.root() / "web";
        std::filesystem::create_directories(root / "sub");
        tavl::test::writeFile(root / "sub" / "a.txt", "hello");
        tavl::test::writeFile(tree.root() / "secret.txt", "outside");
        std::filesystem::create_symlink(tree.root() / "secret.txt", root / "out.txt");
        // A folder beside the root whose name starts with the root's: outside all the same.
        std::filesystem::create_directories(tree.root() / "web2");
        tavl::test::writeFile(tree.root() / "web2" / "s.txt", "beside");
        // As text, the target's path ".../web2/s.txt" begins with ".../web", so a bare prefix
        // comparison would let this link through. The comparison has to respect the end of the
        // folder name.
        std::filesystem::create_symlink(tree.root() / "web2" / "s.txt", root / "beside.txt");
        std::filesystem::create_symlink(root / "sub" / "a.txt", root / "in.txt");
    }

    std::shared_ptr<FakeExchange> serve(const std::string& path, const Headers& headers = {},
                                        const std::string& method = "GET") {
        auto exchange = FakeExchange::forPath(path, method);
        // Replaces the whole map, so the request carries just the headers that the test names.
        exchange->request.headers = headers;
        // The route is called directly, without the chain before it, so these tests see only its
        // own decisions.
        handleStaticFile(*exchange, services, path, root.string(), {}, 300);
        return exchange;
    }

    tavl::test::TempTree tree;
    std::filesystem::path root;
    FakeRouteServices services;
};

TEST_F(StaticRoutesTest, AFileInsideTheRootGoesToTheTransfer) {
    const auto exchange = serve("/sub/a.txt", {{"range", "bytes=1-"}});
    // Later lines dereference sentFile, so the test has to stop if no file was handed over.
    ASSERT_TRUE(exchange->sentFile);
    EXPECT_TRUE(exchange->answers.empty());
    EXPECT_EQ(206, exchange->sentFile->status);
    // The file holds "hello", five bytes: bytes=1- skips the first one and leaves four, from
    // offset 1.
    EXPECT_EQ(1u, exchange->sentFile->offset);
    EXPECT_EQ(4u, exchange->sentFile->count);
    EXPECT_EQ(std::filesystem::canonical(root / "sub" / "a.txt").string(), exchange->sentFile->path);
    EXPECT_TRUE(exchange->sentFile->linkFree);

    // HEAD gets the same head; the transfer leaves the body out.
    const auto head = serve("/sub/a.txt", {{"range", "bytes=1-"}}, "HEAD");
    ASSERT_TRUE(head->sentFile);
    EXPECT_EQ(exchange->sentFile->headerLines, head->sentFile->headerLines);
    EXPECT_EQ(4u, head->sentFile->count);

    // A link that leads to a file inside the root is followed.
    const auto linked = serve("/in.txt");
    ASSERT_TRUE(linked->sentFile);
    EXPECT_EQ(std::filesystem::canonical(root / "sub" / "a.txt").string(), linked->sentFile->path);
    // The path sent is the resolved one, the same as for /sub/a.txt. linkFree is what tells the
    // transfer that this request came through a link.
    EXPECT_FALSE(linked->sentFile->linkFree);
}

TEST_F(StaticRoutesTest, PathsOutsideTheRootOrNotFilesAreNotFound) {
    // The first four paths lead to files that do exist outside the root, so their 404 comes from
    // the check and not from a missing file. /sub is a folder inside the root, with and without
    // its slash. All get the same status as /missing, so the answer does not reveal what lies
    // outside.
    for (const char* path : {"/../secret.txt", "/sub/../../secret.txt", "/out.txt", "/beside.txt", "/sub", "/sub/",
                             "/missing"}) {
        SCOPED_TRACE(path);
        const auto exchange = serve(path);
        EXPECT_FALSE(exchange->sentFile);
        EXPECT_EQ(404, exchange->answer().status);
    }
}

TEST_F(StaticRoutesTest, ConditionalAndUnsatisfiableRequestsAreAnsweredWithoutTheFile) {
    const auto first = serve("/sub/a.txt");
    ASSERT_TRUE(first->sentFile);
    // The third line of a whole-file answer, after Content-Length and Accept-Ranges. The check
    // below stops the test if that order changes.
    const std::string etagLine = first->sentFile->headerLines.at(2);
    ASSERT_EQ(0u, etagLine.rfind("ETag: ", 0));

    // Six characters are "ETag: "; the rest is sent back untouched, since only the exact text
    // matches.
    const auto again = serve("/sub/a.txt", {{"if-none-match", etagLine.substr(6)}});
    EXPECT_FALSE(again->sentFile);
    EXPECT_EQ(304, again->answer().status);
    EXPECT_EQ(Lines{etagLine}, again->answer().extraHeaders);

    // Position 10 is past the end of a five-byte file. The 304 above and this 416 are ordinary
    // answers, and the transfer is not used for them.
    const auto past = serve("/sub/a.txt", {{"range", "bytes=10-"}});
    EXPECT_EQ(416, past->answer().status);
    EXPECT_EQ(Lines{"Content-Range: bytes */5"}, past->answer().extraHeaders);
}

} // namespace
