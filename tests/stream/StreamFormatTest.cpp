// The stream-format table as each caller reads it: content types, stored names, framing, file names and HLS.

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "stream/StreamFormat.h"

namespace {

constexpr auto none = std::nullopt;

TEST(StreamFormatTest, ContentTypesGiveFormatStoredNameFramingAndHLS) {
    // The fields from ring onwards describe the format, so they are compared only in rows that
    // have one. Names of one format can still differ in stored, as audio/aac and audio/aacp do.
    const struct {
        const char* contentType;
        std::optional<StreamFormat> format;
        const char* stored;
        std::optional<SyncType> ring;
        const char* segmentExtension; // "" when the segmenter has no name for it
        bool segmentable;
        std::optional<std::string> codecs;
    } rows[] = {
        {"audio/mpeg", StreamFormat::MPEGAudio, "audio/mpeg", SyncType::MPEGAudio, "mp3", true, ""},
        {"audio/aac", StreamFormat::ADTS, "audio/aac", SyncType::ADTS, "aac", true, "mp4a.40.2"},
        // Sources keep this alias as sent; only a relay stores it under the format's own name.
        {"audio/aacp", StreamFormat::ADTS, "audio/aacp", SyncType::ADTS, "aac", true, "mp4a.40.2"},
        {"application/ogg", StreamFormat::Ogg, "application/ogg", SyncType::Ogg, "ogg", false, none},
        {"audio/ogg", StreamFormat::Ogg, "application/ogg", SyncType::Ogg, "ogg", false, none},
        // The Ogg names are one format in any letter case, with or without parameters.
        {"audio/x-ogg", StreamFormat::Ogg, "application/ogg", SyncType::Ogg, "ogg", false, none},
        {"Audio/OGG", StreamFormat::Ogg, "application/ogg", SyncType::Ogg, "ogg", false, none},
        {"application/ogg; codecs=opus", StreamFormat::Ogg, "application/ogg", SyncType::Ogg, "ogg", false, none},
        {" AUDIO/X-OGG ;rate=48000", StreamFormat::Ogg, "application/ogg", SyncType::Ogg, "ogg", false, none},
        {"audio/oggx", none, "audio/oggx", none, "", false, none},
        {"audio/flac", StreamFormat::FLAC, "audio/flac", SyncType::FLAC, "", false, none},
        // A transport stream is named for HLS but passed on unframed.
        {"video/MP2T", StreamFormat::MPEGTS, "video/MP2T", none, "ts", false, none},
        // Compared exactly, as encoders send them.
        {"audio/mpeg; charset=utf-8", none, "audio/mpeg; charset=utf-8", none, "", false, none},
        {"Audio/MPEG", none, "Audio/MPEG", none, "", false, none},
        {"video/mp2t", none, "video/mp2t", none, "", false, none},
        {"audio/opus", none, "audio/opus", none, "", false, none},
        {"", none, "", none, "", false, none},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.contentType);
        const auto format = formatOfContentType(row.contentType);
        EXPECT_EQ(row.format, format);
        EXPECT_EQ(row.stored, storedContentType(row.contentType));
        // The lookups below take a StreamFormat, so a content type without one has nothing more to
        // check; its stored name, compared above, is the name as given.
        if (!format) {
            continue;
        }
        EXPECT_EQ(row.ring, ringSyncType(*format));
        EXPECT_EQ(row.segmentExtension, hlsSegmentExtension(*format));
        EXPECT_EQ(row.segmentable, hlsSegmentable(*format));
        const auto codecs = hlsCodecs(*format);
        // Converted to an optional string so that the text is compared and a missing value stays
        // distinct from a present one.
        EXPECT_EQ(row.codecs, codecs ? std::optional<std::string>(*codecs) : std::nullopt);
        // The way back from framing to format is checked only where there is framing; the
        // transport stream has none.
        if (row.ring) {
            EXPECT_EQ(format, formatOfSyncType(*row.ring));
        }
    }
}

TEST(StreamFormatTest, EachFormatsOwnNameLeadsBackToIt) {
    for (const auto format : {StreamFormat::MPEGAudio, StreamFormat::ADTS, StreamFormat::Ogg, StreamFormat::FLAC,
                              StreamFormat::MPEGTS}) {
        SCOPED_TRACE(std::string(contentTypeOf(format)));
        EXPECT_EQ(format, formatOfContentType(contentTypeOf(format)));
        // A format's own name must be stored unchanged, or a name taken from the format would
        // change once stored.
        EXPECT_EQ(contentTypeOf(format), storedContentType(contentTypeOf(format)));
    }
    EXPECT_EQ("application/ogg", contentTypeOf(StreamFormat::Ogg));
    // The loop alone would accept audio/aacp as the name of ADTS, since it leads back to ADTS and
    // is stored as sent. The literal rules that out.
    EXPECT_EQ("audio/aac", contentTypeOf(StreamFormat::ADTS));
    EXPECT_EQ(std::nullopt, formatOfSyncType(SyncType::MPEGTS));
}

TEST(StreamFormatTest, LoopedFileNamesAndSegmentExtensions) {
    const struct {
        const char* name;
        std::optional<StreamFormat> format;
    } files[] = {
        {"/music.mp3", StreamFormat::MPEGAudio}, {"/a/b.aac", StreamFormat::ADTS},
        {"/x.ogg", StreamFormat::Ogg},           {"/x.opus", StreamFormat::Ogg},
        {"/x.flac", StreamFormat::FLAC},         {"/x.MP3", none},
        {"/x.m4a", none},                        {"/x.ts", none},
        {"/mp3", none},                          {"", none},
    };
    for (const auto& row : files) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.format, formatOfFileName(row.name));
    }
    // Having a segment extension does not make a format segmentable: ogg is accepted here while
    // hlsSegmentable() is false for Ogg.
    for (const char* extension : {"mp3", "aac", "ts", "ogg"}) {
        EXPECT_TRUE(isHLSSegmentExtension(extension)) << extension;
    }
    for (const char* extension : {"", "flac", "MP3", "mp3.tmp"}) {
        EXPECT_FALSE(isHLSSegmentExtension(extension)) << extension;
    }
}

TEST(StreamFormatTest, TargetDurationRoundsUpAndFallsBackWithoutBitrate) {
    // The seconds are segmentBytes * 8 / (bitrate * 1024), rounded up: 196608 * 8 / 131072 is
    // exactly 12, and one byte more gives 13. At 320, 98304 bytes last 2.4 seconds, which becomes
    // 3. A bitrate of 0 or -1 gives a fixed 6.
    const struct {
        uint64_t segmentBytes;
        int bitrate;
        int seconds;
    } rows[] = {
        {196608, 128, 12}, {196608, 129, 12}, {196609, 128, 13}, {1024, 128, 1},
        {98304, 320, 3},   {196608, 0, 6},    {196608, -1, 6},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::to_string(row.segmentBytes) + " bytes at " + std::to_string(row.bitrate));
        EXPECT_EQ(row.seconds, hlsTargetDuration(row.segmentBytes, row.bitrate));
    }
}

} // namespace
