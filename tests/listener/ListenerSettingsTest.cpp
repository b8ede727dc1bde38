// A listener's settings by its source's headers, its player's request and its mount: the hold-back, the
// metadata interval and the poll, the time limit, and extended metadata.

#include "listener/ListenerSettings.h"

#include <cstdint>
#include <gtest/gtest.h>
#include <map>
#include <string>

namespace {

using Headers = std::map<std::string, std::string>;

// The settings of listener 1049 (poll spread 49 ms) by default tunables.
ListenerSettings settingsOf(const Headers& source, const Headers& request, unsigned long icyMetadata = 0,
                            AudioCodec oggCodec = AudioCodec::Uninitialized, uint32_t mountTimeLimit = 0,
                            bool inlineExtended = false) {
    // Designated initializers have to follow the order in which the aggregate declares its fields,
    // so reordering them there breaks this call. The defaults of the helper mean no metadata asked
    // for, no Ogg codec known, no mount limit and extended metadata off, so a test passes only
    // what it varies, plus the arguments that stand before it.
    return ListenerSettings::of({.sourceHeaders = source,
                                 .requestHeaders = request,
                                 .icyMetadata = icyMetadata,
                                 .listenerId = 1049,
                                 .oggCodec = oggCodec,
                                 .mountTimeLimit = mountTimeLimit,
                                 .inlineExtendedMetadata = inlineExtended},
                                ListenerSessionOptions{});
}

// The accepted rates run from 32 to 512, both included. Within them the hold-back grows in
// proportion: 128 gives 128 * 213 / 8 = 3408 bytes, which is 213 ms of audio at 128 kbit/s. A
// missing header, a rate out of range or text after the digits falls back to 1024 bytes, while a
// leading plus sign is accepted.
TEST(ListenerSettingsTest, HoldBackFollowsTheDeclaredBitrate) {
    const struct {
        const char* label;
        // Null leaves the header out, which is a different case from a header with an unusable
        // value.
        const char* bitrate;
        int64_t holdBack;
    } rows[] = {
        {"no header", nullptr, 1024},     {"31 is too low", "31", 1024}, {"32", "32", 852},
        {"plus sign", "+128", 3408},      {"320", "320", 8520},          {"512", "512", 13632},
        {"513 is too high", "513", 1024}, {"negative", "-128", 1024},    {"unit suffix", "128k", 1024},
    };
    for (const auto& row : rows) {
        // Names the row in a failure message. EXPECT_EQ does not end the test, so the remaining
        // rows still run.
        SCOPED_TRACE(row.label);
        Headers headers = {{"content-type", "audio/mpeg"}};
        if (row.bitrate != nullptr) {
            headers["ice-bitrate"] = row.bitrate;
        }
        EXPECT_EQ(row.holdBack, settingsOf(headers, {}).holdBackBytes);
    }
}

// The content type is decisive for Ogg: its interval is 0 whoever asks. For the other formats the
// user agent picks between 16384 bytes for a browser and 1024 for a peer server or relay, provided
// that metadata was asked for.
TEST(ListenerSettingsTest, MetadataIntervalFollowsTheFormatAndThePlayer) {
    const struct {
        const char* label;
        const char* contentType;
        unsigned long icyMetadata;
        const char* userAgent;
        uint64_t metaInt;
    } rows[] = {
        {"mp3 to a browser", "audio/mpeg", 1, "Mozilla/5.0", 16384},
        {"mp3 to a peer server", "audio/mpeg", 1, "tavlostream", 1024},
        {"mp3 to an Icecast relay", "audio/mpeg", 1, "Icecast 2.4.4", 1024},
        {"native FLAC to a browser", "audio/flac", 1, "Mozilla/5.0", 16384},
        {"native FLAC to a peer server", "audio/flac", 1, "tavlostream", 1024},
        {"no metadata asked for", "audio/mpeg", 0, "tavlostream", 0},
        // Blocks would land inside the Ogg pages, which players and servers alike cannot read.
        {"Ogg to a browser", "application/ogg", 1, "Mozilla/5.0", 0},
        {"Ogg to mplayer", "application/ogg", 1, "MPlayer 1.5-12.2.0", 0},
        {"Ogg to streamripper", "audio/ogg", 1, "Streamripper/1.x", 0},
        {"Ogg to an Icecast relay", "application/ogg", 1, "Icecast 2.4.4", 0},
        {"Ogg declared audio/ogg to an Icecast relay", "audio/ogg", 1, "Icecast 2.4.4", 0},
        {"Ogg to a peer server", "application/ogg", 1, "tavlostream", 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        // The codec stays Uninitialized in these rows, so the Ogg ones must get their 0 from the
        // content type alone.
        const ListenerSettings settings =
            settingsOf({{"content-type", row.contentType}}, {{"user-agent", row.userAgent}}, row.icyMetadata);
        EXPECT_EQ(row.metaInt, settings.metaInt);
        // The flag and the interval have to agree: an interval of 0 goes with no blocks at all.
        EXPECT_EQ(row.metaInt != 0, settings.icyBlocks);
        // Spread by id over 300 to 349 ms.
        EXPECT_EQ(349, settings.pollIntervalMs);
    }
    // Only Ogg FLAC polls faster.
    EXPECT_EQ(150, settingsOf({{"content-type", "audio/ogg"}}, {}, 1, AudioCodec::FLAC).pollIntervalMs);
}

// A usable answer replaces the mount's limit, even with 0, which lifts it. An unusable one leaves
// the mount's value standing. The largest 32-bit value, 4294967295, is reached by "-1" through
// wrapping, whereas "4294967296" is one too many and is ignored.
TEST(ListenerSettingsTest, TimeLimitComesFromTheMountOrTheWebhookAnswer) {
    const struct {
        const char* label;
        uint32_t mountLimit;
        const char* answer;
        uint32_t limit;
    } rows[] = {
        {"mount setting", 3600, nullptr, 3600},
        {"answer replaces it", 3600, "60", 60},
        {"answer with plus sign", 3600, "+7", 7},
        {"answer of 0 means none", 3600, "0", 0},
        {"minus sign wraps", 3600, "-1", 4294967295U},
        {"not a number keeps the mount's", 3600, "abc", 3600},
        {"beyond 32 bits keeps the mount's", 3600, "4294967296", 3600},
        {"unconfigured mount", 0, nullptr, 0},
        {"unconfigured mount with an answer", 0, "60", 60},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        Headers headers;
        // The answer reaches the settings as one of the request's headers, so a null row must add
        // none for the mount's limit to apply.
        if (row.answer != nullptr) {
            headers["icecast-auth-timelimit"] = row.answer;
        }
        const ListenerSettings settings = settingsOf({{"content-type", "audio/mpeg"}}, headers, 0,
                                                     AudioCodec::Uninitialized, row.mountLimit);
        EXPECT_EQ(row.limit, settings.timeLimitSeconds);
    }
}

// A header that is present decides alone, so "true" turns the feature off even where the
// configuration has it on. The configured value counts only when the header is absent.
TEST(ListenerSettingsTest, ExtendedMetadataFollowsTheRequestThenTheConfiguration) {
    const struct {
        const char* label;
        const char* header;
        bool configured;
        bool extended;
    } rows[] = {
        {"asked for", "1", false, true},           {"declined", "0", true, false},
        {"only 1 counts", "true", true, false},    {"configured on", nullptr, true, true},
        {"configured off", nullptr, false, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        Headers headers;
        // Building a string from a null pointer is undefined, and an empty header would test
        // something else than an absent one.
        if (row.header != nullptr) {
            headers["icy-extmeta"] = row.header;
        }
        const ListenerSettings settings = settingsOf({{"content-type", "audio/mpeg"}}, headers, 1,
                                                     AudioCodec::Uninitialized, 0, row.configured);
        EXPECT_EQ(row.extended, settings.extendedMetadata);
    }
}

} // namespace
