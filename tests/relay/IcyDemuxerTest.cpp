#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ServerConfig.h"
#include "relay/IcyDemuxer.h"
#include "stream/SourceMetadata.h"
#include "support/ConfigOverride.h"

namespace {

// An ICY stream: audio runs of metaint bytes, each followed by a block (length byte and padded text).
std::vector<uint8_t> icyStream(int metaint, const std::vector<std::string>& blocks, uint8_t audioByte = 'a') {
    std::vector<uint8_t> out;
    for (const auto& text : blocks) {
        out.insert(out.end(), static_cast<std::size_t>(metaint), audioByte);
        const std::size_t units = (text.size() + 15) / 16;
        out.push_back(static_cast<uint8_t>(units));
        out.insert(out.end(), text.begin(), text.end());
        out.insert(out.end(), units * 16 - text.size(), 0);
    }
    out.insert(out.end(), static_cast<std::size_t>(metaint), audioByte);
    return out;
}

struct Collected {
    std::string audio;
    std::vector<std::string> blocks;
};

Collected feedInPieces(int metaint, const std::vector<uint8_t>& stream, std::size_t pieceSize) {
    IcyDemuxer demuxer;
    demuxer.reset(metaint);
    Collected collected;
    for (std::size_t offset = 0; offset < stream.size(); offset += pieceSize) {
        const std::size_t length = std::min(pieceSize, stream.size() - offset);
        demuxer.feed(
            stream.data() + offset, length,
            [&collected](const uint8_t* data, std::size_t n) { collected.audio.append(reinterpret_cast<const char*>(data), n); },
            [&collected](const std::string& text) { collected.blocks.push_back(text); });
    }
    return collected;
}

std::string padded(const std::string& text) { return text + std::string((16 - text.size() % 16) % 16, '\0'); }

} // namespace

TEST(IcyDemuxerTest, AudioAndBlocksSurviveEverySplit) {
    // A 2032-byte block needs a length byte of 127; 4080 bytes one of 255 (read as unsigned).
    const std::string longTitle = "StreamTitle='" + std::string(4000, 'x') + "';";
    const std::vector<std::string> blocks = {"StreamTitle='One';", "", longTitle, std::string(2032, 'y')};
    const int metaint = 1000;
    const auto stream = icyStream(metaint, blocks);
    for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{999}, std::size_t{1000},
                                    std::size_t{1001}, std::size_t{4096}, stream.size()}) {
        SCOPED_TRACE("piece " + std::to_string(piece));
        const auto collected = feedInPieces(metaint, stream, piece);
        EXPECT_EQ(collected.audio, std::string(metaint * 5, 'a'));
        ASSERT_EQ(collected.blocks.size(), 4U);
        EXPECT_EQ(collected.blocks[0], padded(blocks[0]));
        EXPECT_EQ(collected.blocks[1], "");
        EXPECT_EQ(collected.blocks[2], padded(longTitle));
        EXPECT_EQ(collected.blocks[3], blocks[3]);
    }
}

TEST(IcyDemuxerTest, LengthByteAbove127IsAValidBlock) {
    // A length byte of 0x80 is 2048 text bytes, not a negative length.
    std::vector<uint8_t> stream(16, 'a');
    stream.push_back(0x80);
    const std::string text = padded("StreamTitle='Big';") + std::string(2048 - 32, '\0');
    stream.insert(stream.end(), text.begin(), text.end());
    stream.insert(stream.end(), 16, 'b');
    const auto collected = feedInPieces(16, stream, 4096);
    EXPECT_EQ(collected.audio, std::string(16, 'a') + std::string(16, 'b'));
    ASSERT_EQ(collected.blocks.size(), 1U);
    EXPECT_EQ(collected.blocks[0].size(), 2048U);
}

TEST(IcyDemuxerTest, WithoutMetaintEveryByteIsAudio) {
    const std::vector<uint8_t> stream = {1, 2, 3, 0, 5};
    const auto collected = feedInPieces(0, stream, 2);
    EXPECT_EQ(collected.audio.size(), 5U);
    EXPECT_TRUE(collected.blocks.empty());
}

TEST(IcyDemuxerTest, BlockTextsGiveTheirUpdates) {
    tavl::test::ConfigOverride cfg([](ServerConfig& c) {
        c.hostname = "relay.example";
        c.sslCertificate.clear();
        c.baseUrl.clear();
    });
    struct Row {
        const char* label;
        std::string text;
        bool update;
        std::string song;
        std::string artwork;
        std::size_t entries;
        // The URL the edge may fetch the artwork from (only one on the relay's upstream).
        std::string originArtwork = {};
    };
    const std::vector<Row> rows = {
        {"title and padding", padded("StreamTitle='Artist - Song';"), true, "Artist - Song", "", 0},
        {"empty block", "", false, "", "", 0},
        {"no semicolon, padded", padded("StreamTitle='Song'"), false, "", "", 0},
        {"no semicolon, unpadded", "StreamTitle='Song'", true, "Song", "", 0},
        {"title with quote", "StreamTitle='It's';", true, "It's", "", 0},
        {"url", "StreamTitle='S';StreamUrl='http://o/a.jpg';", true, "S", "http://o/a.jpg", 1},
        {"json replaced by url", R"(StreamTitle='S';StreamUrl='http://o/x/c.png';json='{"artwork_url":"z","k":"v"}';)",
         true, "S", "http://o/x/c.png", 2},
        {"json with content type rewrites",
         R"(StreamTitle='S';StreamUrl='http://origin:8000/art/live/c.png';json='{"art_content_type":"image/png"}';)",
         true, "S", "http://relay.example/art/relay/c.png", 2, "http://origin:8000/art/live/c.png"},
        {"upstream's scheme and host in another case",
         "StreamTitle='S';StreamUrl='HTTP://ORIGIN:8000/art/live/c.png';", true, "S",
         "HTTP://ORIGIN:8000/art/live/c.png", 1, "HTTP://ORIGIN:8000/art/live/c.png"},
        // Regression: artwork on any other origin was rewritten to this server and fetched by it.
        {"another port is passed on as it is",
         R"(StreamTitle='S';StreamUrl='http://origin:9000/art/relay/c.png';json='{"art_content_type":"image/png"}';)",
         true, "S", "http://origin:9000/art/relay/c.png", 2},
        {"another scheme is passed on as it is",
         R"(StreamTitle='S';StreamUrl='gopher://origin/art/relay/c.png';json='{"art_content_type":"image/png"}';)",
         true, "S", "gopher://origin/art/relay/c.png", 2},
        {"bad json", "StreamTitle='S';json='{nope';", true, "S", "", 0},
        {"garbage", padded("\x01\x02garbage;"), false, "", "", 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        const auto update = parseIcyMetadataBlock(row.text, "/relay", "http://origin:8000/live");
        ASSERT_EQ(update.has_value(), row.update);
        if (!update) {
            continue;
        }
        EXPECT_EQ(update->song, row.song);
        ASSERT_TRUE(update->metadata);
        EXPECT_EQ(update->metadata->size(), row.entries);
        if (!row.artwork.empty()) {
            EXPECT_EQ(update->metadata->at("artwork_url"), row.artwork);
        }
        EXPECT_EQ(update->metadata->originArtworkUrl, row.originArtwork);
    }
}

TEST(IcyDemuxerTest, ArtworkRewriteKeepsTheFileNameUnderTheMount) {
    tavl::test::ConfigOverride cfg([](ServerConfig& c) {
        c.hostname = "h";
        c.sslCertificate = "/etc/cert.pem";
        c.baseUrl.clear();
    });
    EXPECT_EQ(rewriteArtworkUrl("http://o:81/a/b/cover.jpg?x=1", "/m"), "https://h/art/m/cover.jpg");
    EXPECT_EQ(rewriteArtworkUrl("not a url at all", "/m"), "https://h/art/m");
    cfg.apply([](ServerConfig& c) { c.baseUrl = "https://cdn.example"; });
    EXPECT_EQ(rewriteArtworkUrl("http://o/c.png", "/m"), "https://cdn.example/art/m/c.png");
}
