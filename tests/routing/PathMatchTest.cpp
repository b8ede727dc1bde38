/*
 * Runs the path matchers over tables of request paths, then the playlist rewrite over one long
 * link. The matchers differ in where a match may start, which slash ends the mount and whether the
 * mount keeps its leading slash, so each has its own table. Rows with line ends and with a name of
 * 30000 characters recur in the tables, since both must give an ordinary answer whatever the
 * length.
 */
#include "routing/PathMatch.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "routing/HTTPSessionFactory.h"
#include "routing/routes/CacheRoutes.h"

namespace {

// Long enough that a matcher recursing per character runs out of stack.
const std::string longName(30000, 'a');

TEST(PathMatchTest, SegmentPathsSplitAtTheFirstSlashAfterHls) {
    struct Row {
        const char* label;
        std::string path;
        std::optional<std::string> mount;
        std::string file;
    };
    // The mount ends at the first slash after "/hls/" and the rest is the file, further slashes
    // included. The file may not contain a line end: in "/hls/a/b\n/hls/c/d" the first start fails
    // for that reason and the second one gives "c" and "d". Mount and file may both be empty,
    // which is still a match and differs from no value.
    const Row rows[] = {
        {"plain", "/hls/radio/segment_1.aac", "radio", "segment_1.aac"},
        {"file with slashes", "/hls/radio/a/b.aac", "radio", "a/b.aac"},
        {"empty mount", "/hls//x", "", "x"},
        {"empty file", "/hls/radio/", "radio", ""},
        {"not at the start", "/x/hls/radio/f", "radio", "f"},
        {"first of two", "/hls/a/hls/b/f", "a", "hls/b/f"},
        {"mount named hls", "/hls/hls/f", "hls", "f"},
        {"no file slash", "/hls/radio", std::nullopt, ""},
        {"no prefix", "/live/segment_1.aac", std::nullopt, ""},
        {"prefix without slash", "/hlsradio/f", std::nullopt, ""},
        {"line end before", "/hls/a/b\n/hls/c/d", "c", "d"},
        {"line end inside", "/hls/a/b\nc", std::nullopt, ""},
        {"long file", "/hls/radio/" + longName, "radio", longName},
        {"long mount", "/hls/" + longName + "/f", longName, "f"},
        {"long without a match", "/hls/" + longName, std::nullopt, ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        const auto match = matchHLSSegmentPath(row.path);
        // An assertion, because the fields of the match are read below; a mismatch ends the whole
        // test and not just this row.
        ASSERT_EQ(row.mount.has_value(), match.has_value());
        if (match) {
            EXPECT_EQ(*row.mount, match->mount);
            EXPECT_EQ(row.file, match->file);
        }
    }
}

TEST(PathMatchTest, ArtworkPathsNeedAMountAndAFileWithAnExtension) {
    struct Row {
        const char* label;
        std::string path;
        std::optional<std::string> mount;
    };
    // The dot has to come after the slash that ends the mount. It may stand in a later directory
    // or begin the file name, but "/art/ra.dio/cover" has its only dot in the mount and does not
    // match. A carriage return counts as a line end just as a line feed does.
    const Row rows[] = {
        {"plain", "/art/radio/cover.png", "radio"},
        {"dot in a later directory", "/art/radio/a.b/c", "radio"},
        {"dot only in the mount", "/art/ra.dio/cover", std::nullopt},
        {"no file slash", "/art/radio.png", std::nullopt},
        {"empty name", "/art/radio/.png", "radio"},
        {"not at the start", "/x/art/radio/c.png", "radio"},
        {"line end before", "/art/a/b.c\r/art/d/e.f", "d"},
        {"line end inside", "/art/a/b\n.c", std::nullopt},
        {"long name", "/art/radio/" + longName + ".png", "radio"},
        {"long name without a dot", "/art/radio/" + longName, std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        EXPECT_EQ(row.mount, matchArtworkMount(row.path));
    }
}

TEST(PathMatchTest, PlaylistMountRunsFromTheFirstSlashToThePlaylistName) {
    struct Row {
        const char* label;
        std::string path;
        std::optional<std::string> mount;
    };
    // The mount starts after the first slash that allows a match and stops at the earliest
    // playlist name behind a further slash. "/hls.m3u8" has only one slash and so no mount, while
    // in "/hls.m3u8/x/hls.m3u8" the first name itself becomes part of the mount. The place of the
    // dot takes any character but a line end, and text after the name is ignored.
    const Row rows[] = {
        {"plain", "/live/hls.m3u8", "live"},
        {"nested", "/a/b/hls.m3u8", "a/b"},
        {"empty", "//hls.m3u8", ""},
        {"any character for the dot", "/live/hlsXm3u8", "live"},
        {"not at the end", "/live/hls.m3u8/more", "live"},
        {"first of two names", "/a/hls.m3u8/b/hls.m3u8", "a"},
        {"name right after the first slash", "/hls.m3u8", std::nullopt},
        {"name first, then a later one", "/hls.m3u8/x/hls.m3u8", "hls.m3u8/x"},
        {"no slash before the name", "live/hls.m3u8", std::nullopt},
        {"line end in the place of the dot", "/live/hls\nm3u8", std::nullopt},
        {"line end inside the mount", "/a\nb/hls.m3u8", std::nullopt},
        {"line end before the mount", "x\n/b/hls.m3u8", "b"},
        {"long mount", "/" + longName + "/hls.m3u8", longName},
        {"long without a name", "/" + longName + "/" + longName, std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        EXPECT_EQ(row.mount, matchHLSPlaylistMount(row.path));
    }
}

TEST(PathMatchTest, OriginMountLiesBetweenHlsAndTheLastSlash) {
    struct Row {
        const char* label;
        std::string path;
        std::optional<std::string> mount;
    };
    // Unlike the matchers above, this one is tied to the start of the path, keeps the mount's
    // leading slash and ends at the last slash, so a nested mount stays whole. An empty mount
    // therefore comes out as "/".
    const Row rows[] = {
        {"plain", "/hls/live/segment_1.aac", "/live"},
        {"nested", "/hls/a/b/segment_1.aac", "/a/b"},
        {"mount named like a prefix of hls", "/hls/h/s", "/h"},
        {"empty file", "/hls/live/", "/live"},
        {"empty mount", "/hls//f", "/"},
        {"no second slash", "/hls/live", std::nullopt},
        {"not at the start", "/x/hls/live/f", std::nullopt},
        {"no slash after hls", "/hlsx/live/f", std::nullopt},
        {"line end", "/hls/live/f\n", std::nullopt},
        {"long file", "/hls/live/" + longName, "/live"},
        {"long mount", "/hls/" + longName + "/f", "/" + longName},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        const auto span = originMountSpan(row.path);
        ASSERT_EQ(row.mount.has_value(), span.has_value());
        if (span) {
            // The span is a position and a length within the path, not a copy of the text. For
            // "/hls/live/segment_1.aac" the mount "/live" begins at 4 and is 5 long, so the span
            // is only meaningful together with the same string.
            EXPECT_EQ(*row.mount, row.path.substr(span->begin, span->length));
        }
    }
}

// A segment link of 30000 characters from an origin used to overflow the stack of the rewrite.
TEST(PathMatchTest, RewriteKeepsALongSegmentLinkOfTheOrigin) {
    std::string text = "#EXTM3U\n#EXTINF:2.0,\nhttp://origin:8000/hls/live/" + longName + ".aac\n";
    // The text is changed in place. Host, port and mount of the link are replaced, while the file
    // name and the lines before it must come through unaltered.
    rewriteOriginPlaylist(text, "/radio", false, "edge", 8001);
    EXPECT_EQ("#EXTM3U\n#EXTINF:2.0,\nhttp://edge:8001/hls/radio/" + longName + ".aac\n", text);
}

} // namespace
