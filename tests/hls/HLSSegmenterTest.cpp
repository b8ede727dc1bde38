// The byte format of the ID3 tags that open segment files, and the text of the two HLS playlists.

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hls/HLSSegmenter.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The result has no terminating zero, so the tag builders below add each 0x00 themselves.
Bytes hlsBytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Joins the pieces in the order given. The builders below use it to mix text and raw byte lists in
// one expression.
Bytes hlsConcat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& part : parts) {
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

// The 73-byte timestamp tag for the given 8 timestamp bytes.
Bytes timestampTag(const Bytes& stamp) {
    // Both lengths are fixed, so stamp must be exactly 8 bytes. The frame length 0x35 is 53: 44
    // characters of owner name, its zero and the 8 stamp bytes. The tag length 0x3F is 63: those
    // 53 and the frame's own 10-byte header. With the 10-byte tag header that makes 73.
    return hlsConcat({hlsBytesOf("ID3"), {0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x3F}, hlsBytesOf("PRIV"),
                   {0x00, 0x00, 0x00, 0x35, 0x00, 0x00}, hlsBytesOf("com.apple.streaming.transportStreamTimestamp"),
                   {0x00}, stamp});
}

// Builds one frame: a four-character id, the length, two zero flag bytes, the encoding byte 0x03,
// the text and a zero. The length counts the text plus 2, for the encoding byte and the closing
// zero, but not the 10-byte frame header: "abc" gives 5. It is split into four groups of 7 bits,
// high group first, so the top bit of each length byte stays clear.
Bytes textFrame(const std::string& id, const std::string& text) {
    const auto length = static_cast<uint32_t>(text.size() + 2);
    return hlsConcat({hlsBytesOf(id),
                   {static_cast<uint8_t>((length >> 21) & 0x7F), static_cast<uint8_t>((length >> 14) & 0x7F),
                    static_cast<uint8_t>((length >> 7) & 0x7F), static_cast<uint8_t>(length & 0x7F), 0x00, 0x00, 0x03},
                   hlsBytesOf(text),
                   {0x00}});
}

// Puts the 10-byte tag header in front of finished frames. Its length covers the frames only, in
// the same 7-bit groups as a frame's: one empty TIT2 frame of 12 bytes gives length 12 and a tag
// of 22 bytes.
Bytes textTag(const Bytes& frames) {
    const auto length = static_cast<uint32_t>(frames.size());
    return hlsConcat({hlsBytesOf("ID3"),
                   {0x04, 0x00, 0x00, static_cast<uint8_t>((length >> 21) & 0x7F),
                    static_cast<uint8_t>((length >> 14) & 0x7F), static_cast<uint8_t>((length >> 7) & 0x7F),
                    static_cast<uint8_t>(length & 0x7F)},
                   frames});
}

// The expected stamps are written out by hand, high byte first: 20897 is 0x51A1. Only the low 33
// bits of the ticks may reach the tag, so 2^33 reads as zero again while 2^33 - 1 still fills the
// lowest bit of the fourth byte and all of the last four.
TEST(HLSSegmenterTest, TimestampTagCarriesThirtyThreeBitNinetyKilohertzTicks) {
    struct Row {
        const char* label;
        uint64_t ticks;
        Bytes stamp;
    };
    const Row rows[] = {
        {"first segment", 0, {0, 0, 0, 0, 0, 0, 0, 0}},
        // Ten ADTS frames at 44100 Hz: 10240 / 44100 * 90000 = 20897.9, truncated.
        {"ten frames", static_cast<uint64_t>(10240.0 / 44100 * 90000.0), {0, 0, 0, 0, 0, 0, 0x51, 0xA1}},
        {"wraps at 2^33", uint64_t{1} << 33, {0, 0, 0, 0, 0, 0, 0, 0}},
        {"largest", (uint64_t{1} << 33) - 1, {0, 0, 0, 0x01, 0xFF, 0xFF, 0xFF, 0xFF}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        const Bytes tags = buildID3Tags(row.ticks, {}, "");
        // Must stop the test when it fails: the slice below would otherwise run past the end of a
        // shorter result.
        ASSERT_GE(tags.size(), 73u);
        EXPECT_EQ(timestampTag(row.stamp), Bytes(tags.begin(), tags.begin() + 73));
    }
}

// Pins segment timestamps that follow on exactly: each is the previous one's plus its frames' duration,
// with no rounding carried from segment to segment, whatever the frames' rate.
TEST(HLSSegmenterTest, ClockSumsFrameDurationsWithoutDrift) {
    struct Row {
        const char* label;
        int64_t samplesPerFrame;
        int64_t rate;
        uint64_t frames;
    };
    const Row rows[] = {
        {"MP3 at 44100 Hz, an hour", 1152, 44100, 137812},
        {"MP3 at 22050 Hz", 576, 22050, 50000},
        {"AAC at 44100 Hz", 1024, 44100, 155039},
        {"AAC at 48000 Hz", 1024, 48000, 10},
        {"HE-AAC counted at its 24000 Hz core rate", 1024, 24000, 3},
        {"ADTS frames of two blocks at 32000 Hz", 2048, 32000, 1001},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        TransportStreamClock clock;
        uint64_t previous = 0;
        // A sum of truncated durations would fail here. One frame of 1152 samples at 44100 Hz
        // lasts 2351 and 1/49 ticks, so after 49 frames the exact time is 115200 while 49 times
        // 2351 is only 115199. The reference multiplies before it divides, in 64-bit integers, so
        // it loses nothing but the final fraction.
        for (uint64_t frame = 1; frame <= row.frames; ++frame) {
            clock.add(row.samplesPerFrame, row.rate);
            // Every boundary: the time of all frames so far, truncated once.
            const uint64_t exact = frame * static_cast<uint64_t>(row.samplesPerFrame) * 90000 / row.rate;
            ASSERT_EQ(exact, clock.ticks) << frame;
            ASSERT_GE(clock.ticks, previous);
            previous = clock.ticks;
        }
    }
    // Fixed numbers worked out by hand, apart from the formula in the loop: 1024 * 90000 / 48000
    // is 1920, and half the rate doubles it to 3840. The rate may change from one call to the next
    // on the same clock.
    TransportStreamClock clock;
    clock.add(1024, 48000);
    EXPECT_EQ(1920u, clock.ticks);
    clock.add(1024, 24000);
    EXPECT_EQ(1920u + 3840u, clock.ticks);
    // A rate change keeps the fraction carried: 1152 at 44100 Hz is 2351.02 ticks, then 1152 at 48000 Hz
    // is exactly 2160.
    clock = {};
    clock.add(1152, 44100);
    clock.add(1152, 48000);
    EXPECT_EQ(2351u + 2160u, clock.ticks);
    // A frame without samples and a rate of 0 both leave the clock at 4511. The rate is a divisor,
    // so zero needs its own handling in add.
    clock.add(0, 48000);
    clock.add(1152, 0);
    EXPECT_EQ(2351u + 2160u, clock.ticks);
}

// The text tag starts right after the 73 bytes of the timestamp tag. A title frame is expected in
// every row: from the title key if it is present, even when empty, otherwise from the song. The
// map iterates its keys alphabetically, yet the last row expects the title first and the genre
// last, so the order of frames cannot come from the map.
TEST(HLSSegmenterTest, TextTagHoldsTheListedKeysInOrder) {
    struct Row {
        const char* label;
        std::map<std::string, std::string> metadata;
        std::string song;
        // The frames alone; textTag adds the tag header when the row is compared.
        Bytes frames;
    };
    const std::string url = "https://example.org/art.png";
    const Row rows[] = {
        {"empty map and song", {}, "", textFrame("TIT2", "")},
        {"title wins over song", {{"title", "abc"}}, "Other - Song",
         {0x54, 0x49, 0x54, 0x32, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x03, 0x61, 0x62, 0x63, 0x00}},
        {"song without title", {}, "Artist - Song", textFrame("TIT2", "Artist - Song")},
        {"empty title present", {{"title", ""}}, "Artist - Song", textFrame("TIT2", "")},
        {"unlisted keys give nothing", {{"song", "x"}, {"json", "{}"}}, "s", textFrame("TIT2", "s")},
        {"artwork as WXXX without description", {{"artwork_url", url}}, "", hlsConcat({textFrame("TIT2", ""), textFrame("WXXX", url)})},
        {"every key in table order",
         {{"genre", "g"}, {"label", "l"}, {"isrc", "i"}, {"artwork_url", "w"}, {"category", "c"}, {"year", "y"},
          {"album", "al"}, {"composer", "co"}, {"artist", "ar"}, {"title", "t"}},
         "",
         hlsConcat({textFrame("TIT2", "t"), textFrame("TPE1", "ar"), textFrame("TCOM", "co"), textFrame("TALB", "al"),
                 textFrame("TDRC", "y"), textFrame("TCON", "c"), textFrame("WXXX", "w"), textFrame("TSRC", "i"),
                 textFrame("TPUB", "l"), textFrame("TXXX", "g")})},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        const Bytes tags = buildID3Tags(0, row.metadata, row.song);
        // Compares up to the end of the result, so stray bytes after the last frame fail too.
        EXPECT_EQ(textTag(row.frames), Bytes(tags.begin() + 73, tags.end()));
    }
    // The empty tag is 22 bytes: header with length 12, then TIT2 with only the encoding and terminator.
    const Bytes empty = buildID3Tags(0, {}, "");
    // Literal bytes, since textFrame and textTag do their own length arithmetic and a mistake
    // shared with the code under test would pass the rows above.
    EXPECT_EQ(Bytes({'I', 'D', '3', 4, 0, 0, 0, 0, 0, 12, 'T', 'I', 'T', '2', 0, 0, 0, 2, 0, 0, 3, 0}),
              Bytes(empty.begin() + 73, empty.end()));
}

// Needs a text long enough to pass 127: 200 characters plus encoding byte and terminator are 202,
// which a plain big-endian length would write as 0xCA. The id 0x54495432 is "TIT2" in ASCII, and
// the length follows it in bytes 4 to 7.
TEST(HLSSegmenterTest, FrameLengthsAreSyncsafe) {
    BufferWriter out;
    ASSERT_TRUE(HLSSegmenter::appendTextFrame(0x54495432, std::string(200, 'x'), out));
    // 202 = 0x01 << 7 | 0x4A.
    EXPECT_EQ(Bytes({0x00, 0x00, 0x01, 0x4A}), Bytes(out.data.begin() + 4, out.data.begin() + 8));
}

// The input is nanoseconds since the Unix epoch. The second case pins the zero padding: the
// milliseconds keep three digits even at 0.
TEST(HLSSegmenterTest, ProgramDateTimeHasMillisecondsAndUtcOffset) {
    // 2026-12-14T00:36:36.123 UTC.
    const int64_t ns = (int64_t{1797208596} * 1000 + 123) * 1000000;
    EXPECT_EQ("2026-12-14T00:36:36.123+00:00", formatProgramDateTime(ns));
    EXPECT_EQ("1970-01-01T00:00:00.000+00:00", formatProgramDateTime(0));
}

// Makes segments from through to, both included. Each starts its own number of milliseconds after
// the same second, so segment 7 begins at .007 and the date line of a playlist shows which segment
// it was taken from.
std::vector<HLSSegment> numberedSegments(uint64_t from, uint64_t to, double duration) {
    std::vector<HLSSegment> out;
    for (uint64_t i = from; i <= to; ++i) {
        HLSSegment segment;
        segment.sequence = i;
        segment.fileName = "segment_1700000000_" + std::to_string(i) + ".aac";
        segment.path = "/w/hls/live/" + segment.fileName;
        segment.duration = duration;
        segment.startTime = (int64_t{1797208596} * 1000 + static_cast<int64_t>(i)) * 1000000;
        out.push_back(segment);
    }
    return out;
}

// Ten segments go in and five fit, so the list runs from 7 to 11, and both the media sequence and
// the date belong to segment 7. The line break at the end of the song must go, or it would split
// the #EXTINF entry. A whole duration is written without decimals, as 12.
TEST(HLSSegmenterTest, MediaPlaylistListsTheNewestSegmentsOfTheWindow) {
    MediaPlaylistParams params;
    params.targetDuration = 12;
    params.segmentsInPlaylist = 5;
    params.uriPrefix = "../hls/live/";
    params.song = "Artist - Song\r\n";
    std::string out;
    appendMediaPlaylist(out, numberedSegments(2, 11, 12.0), params);
    std::string expected = "#EXTM3U\n#EXT-X-TARGETDURATION:12\n#EXT-X-VERSION:3\n#EXT-X-MEDIA-SEQUENCE:7\n"
                           "#EXT-X-PROGRAM-DATE-TIME:2026-12-14T00:36:36.007+00:00\n"
                           "#EXT-X-DISCONTINUITY-SEQUENCE:0\n";
    for (int i = 7; i <= 11; ++i) {
        expected += "#EXTINF:12,Artist - Song\n../hls/live/segment_1700000000_" + std::to_string(i) + ".aac\n";
    }
    EXPECT_EQ(expected, out);
}

TEST(HLSSegmenterTest, MediaPlaylistEdgeCases) {
    struct Row {
        const char* label;
        std::vector<HLSSegment> segments;
        MediaPlaylistParams params;
        std::string expected;
    };
    MediaPlaylistParams plain;
    plain.targetDuration = 12;
    // Copied after the target duration is set, so both rows share the same head.
    MediaPlaylistParams discontinuity = plain;
    discontinuity.discontinuity = true;
    discontinuity.discontinuityCount = 2;
    discontinuity.uriPrefix = "http://h:8000/hls/live/";
    discontinuity.song = "a\nb";
    const std::string head = "#EXTM3U\n#EXT-X-TARGETDURATION:12\n#EXT-X-VERSION:3\n";
    const Row rows[] = {
        // No segment yet: sequence 1 and no date line at all.
        {"empty", {}, plain, head + "#EXT-X-MEDIA-SEQUENCE:1\n#EXT-X-DISCONTINUITY-SEQUENCE:0\n"},
        // 12.004353741496599 reads back from its shortest form, 12.0043537414966, which is what is written.
        {"discontinuity before the first entry, song joined, shortest durations",
         numberedSegments(3, 3, 12.004353741496599), discontinuity,
         head + "#EXT-X-MEDIA-SEQUENCE:3\n#EXT-X-PROGRAM-DATE-TIME:2026-12-14T00:36:36.003+00:00\n"
                "#EXT-X-DISCONTINUITY-SEQUENCE:2\n#EXT-X-DISCONTINUITY\n"
                "#EXTINF:12.0043537414966,ab\nhttp://h:8000/hls/live/segment_1700000000_3.aac\n"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        std::string out;
        appendMediaPlaylist(out, row.segments, row.params);
        EXPECT_EQ(row.expected, out);
    }
}

// Segments lost to failed writes: the segment after each gap carries a discontinuity inside the window,
// and gaps that reach or pass the window's first entry are counted in the discontinuity sequence.
TEST(HLSSegmenterTest, MediaPlaylistMarksLostSegmentsWithDiscontinuities) {
    struct Row {
        const char* label;
        std::vector<uint64_t> afterGap;
        uint64_t removed;
        uint64_t listenerCount;
        uint64_t sequence;
        std::vector<uint64_t> tagged;
    };
    // The segments are 2 to 11 and the window holds 7 to 11. In the second row the gap at 4 lies
    // before the window and is counted, while the gap at 10 is tagged. A gap at 7 itself is
    // counted and not tagged. The last row counts 3 + 2 = 5, and its gap at 8 shows only as a tag.
    const Row rows[] = {
        {"gap inside the window", {9}, 0, 0, 0, {9}},
        {"gaps inside and before the window", {4, 10}, 0, 0, 1, {10}},
        {"gap in front of the first entry", {7}, 0, 0, 1, {}},
        {"removed gaps and the listener's count add up", {8}, 3, 2, 5, {8}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        auto segments = numberedSegments(2, 11, 2.0);
        for (auto& segment : segments) {
            segment.discontinuity =
                std::find(row.afterGap.begin(), row.afterGap.end(), segment.sequence) != row.afterGap.end();
        }
        MediaPlaylistParams params;
        params.segmentsInPlaylist = 5;
        params.removedDiscontinuities = row.removed;
        params.discontinuityCount = row.listenerCount;
        std::string out;
        appendMediaPlaylist(out, segments, params);
        // The line end in the searched text keeps a sequence of 1 from matching 10 or more.
        EXPECT_NE(std::string::npos, out.find("#EXT-X-DISCONTINUITY-SEQUENCE:" + std::to_string(row.sequence) + "\n"))
            << out;
        // Recovers which segments were tagged from the text alone. The line end in the search
        // keeps the #EXT-X-DISCONTINUITY-SEQUENCE line out. The first segment name after a tag is
        // the one it applies to; its prefix is 19 characters long, and stoull stops at the dot of
        // ".aac".
        std::vector<uint64_t> tagged;
        for (std::size_t at = out.find("#EXT-X-DISCONTINUITY\n"); at != std::string::npos;
             at = out.find("#EXT-X-DISCONTINUITY\n", at + 1)) {
            const std::size_t name = out.find("segment_1700000000_", at);
            tagged.push_back(std::stoull(out.substr(name + 19)));
        }
        EXPECT_EQ(row.tagged, tagged) << out;
    }
}

// The bitrate goes in as kilobits and comes out as bits per second, 128 as 128000. An empty codec
// string drops the whole CODECS attribute with its comma. The URI is written as given, with its
// "&" unescaped.
TEST(HLSSegmenterTest, MasterPlaylistNamesOneVariant) {
    std::string aac;
    appendMasterPlaylist(aac, 128, "mp4a.40.2", "hls.m3u8?lsid=42&a=b");
    EXPECT_EQ("#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=128000,CODECS=\"mp4a.40.2\"\nhls.m3u8?lsid=42&a=b\n", aac);
    std::string mp3;
    appendMasterPlaylist(mp3, 128, "", "http://H:8000/live/hls.m3u8?lsid=42");
    EXPECT_EQ("#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=128000\nhttp://H:8000/live/hls.m3u8?lsid=42\n", mp3);
}

} // namespace
