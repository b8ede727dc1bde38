// ICY blocks on the wire without a socket: the listener's block writer and its send state together turn
// audio and the current metadata into the bytes a player receives, blocks every interval.

#include "listener/IcyBlockWriter.h"
#include "listener/ListenerSendState.h"
#include "stream/SourceMetadata.h"

#include <cstdint>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// The block a player decodes: the length byte, then the text padded with zeros to units of 16.
std::string block(const std::string& text, std::size_t units) {
    std::string out(1, static_cast<char>(units));
    out += text;
    out.resize(1 + 16 * units, '\0');
    return out;
}
const std::string unchanged(1, '\0');

// One listener's send loop without the socket: each send is a chunk of audio with the blocks that fall
// due in it, the first built from the metadata current at that send.
struct IcyWire {
    ListenerSendState state;
    IcyBlockWriter writer;
    uint64_t total = 0;

    explicit IcyWire(uint64_t metaInt) {
        writer.enable();
        state.restartCountdown(metaInt);
    }

    std::string send(const std::string& audio, uint64_t metaInt, uint64_t stamp, const std::string& text) {
        const auto* data = reinterpret_cast<const uint8_t*>(audio.data());
        const auto length = static_cast<int64_t>(audio.size());
        if (state.beginChunk(data, length, total, false, false, false, metaInt) > 0) {
            state.setFirstBlock(writer.data(), writer.build(stamp, [&] { return text; }));
        }
        total += audio.size();
        std::string out;
        state.forEachUnsentPiece([&](const uint8_t* piece, std::size_t size) {
            out.append(reinterpret_cast<const char*>(piece), size);
            return true;
        });
        state.chunkSentWhole();
        return out;
    }
};

TEST(IcyBlockWriterTest, AudioAndMetadataBecomeTheWireBytes) {
    const std::string titleA = "StreamTitle='A';";
    const std::string titleB = "StreamTitle='B';";
    struct Send {
        std::string audio;
        uint64_t stamp;
        std::string text;
    };
    const struct {
        const char* label;
        uint64_t metaInt;
        std::vector<Send> sends;
        std::string wire;
    } rows[] = {
        {"blocks every interval, the repeat a zero byte", 4, {{"aaaabbbbcc", 1, titleA}},
         "aaaa" + block(titleA, 2) + "bbbb" + unchanged + "cc"},
        {"a block due at the end of a send goes with it", 4, {{"aaaa", 1, titleA}, {"bbbb", 1, titleA}},
         "aaaa" + block(titleA, 2) + "bbbb" + unchanged},
        {"an interval spanning sends", 6, {{"aaaa", 1, titleA}, {"bbbb", 1, titleA}},
         "aaaabb" + block(titleA, 2) + "bb"},
        {"a change between blocks goes in the next block", 4, {{"aaaa", 1, titleA}, {"bbbb", 2, titleB}},
         "aaaa" + block(titleA, 2) + "bbbb" + block(titleB, 2)},
        {"a change mid-interval waits for the block", 4, {{"aaaabb", 1, titleA}, {"bbcc", 2, titleB}},
         "aaaa" + block(titleA, 2) + "bbbb" + block(titleB, 2) + "cc"},
        {"a new stamp with the same text repeats it as a zero byte", 4,
         {{"aaaa", 1, titleA}, {"bbbb", 2, titleA}}, "aaaa" + block(titleA, 2) + "bbbb" + unchanged},
        {"no title: said once, then zero bytes", 4, {{"aaaa", 1, "StreamTitle='';"}, {"bbbb", 1, "x"}},
         "aaaa" + block("StreamTitle='';", 2) + "bbbb" + unchanged},
        {"a text of 14 bytes fits one unit with its zero", 4, {{"aaaa", 1, "StreamTitle=''"}},
         "aaaa" + block("StreamTitle=''", 1)},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        IcyWire wire(row.metaInt);
        std::string out;
        for (const Send& send : row.sends) {
            out += wire.send(send.audio, row.metaInt, send.stamp, send.text);
        }
        EXPECT_EQ(row.wire, out);
    }
}

TEST(IcyBlockWriterTest, TheLongestTextFillsTheLargestBlockAndEndsWithItsQuote) {
    const std::string text = IcyBlockWriter::blockText(std::string(5000, 't'), nullptr, false);
    ASSERT_EQ(IcyBlockWriter::metadataTextLimit, text.size());
    EXPECT_EQ("';", text.substr(text.size() - 2));
    IcyWire wire(4);
    const std::string out = wire.send("aaaa", 4, 1, text);
    // 255 units of 16 bytes: the text and its terminating zero.
    ASSERT_EQ(4u + 1 + 4080, out.size());
    EXPECT_EQ(255, static_cast<uint8_t>(out[4]));
    EXPECT_EQ(text + '\0', out.substr(5));
}

TEST(IcyBlockWriterTest, TheTextCarriesTitleArtworkAndOnRequestTheMetadata) {
    SourceMetadataMap metadata;
    metadata["title"] = "Song";
    const struct {
        const char* label;
        std::string title;
        bool artwork;
        bool json;
        std::string text;
    } rows[] = {
        {"title only", "Artist - Song", false, false, "StreamTitle='Artist - Song';"},
        {"zero bytes left out", std::string("A\0B", 3), false, false, "StreamTitle='AB';"},
        {"artwork as the stream URL", "T", true, false, "StreamTitle='T';StreamUrl='http://a/1.jpg';"},
        {"extended metadata", "T", false, true, "StreamTitle='T';json='{\"title\":\"Song\"}';"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        SourceMetadataMap map;
        map["title"] = "Song";
        if (row.artwork) {
            map["artwork_url"] = "http://a/1.jpg";
        }
        EXPECT_EQ(row.text, IcyBlockWriter::blockText(row.title, &map, row.json));
    }
    EXPECT_EQ("StreamTitle='T';", IcyBlockWriter::blockText("T", nullptr, true));
}

TEST(IcyBlockWriterTest, ABlockThatNeverWentOutIsBuiltAgain) {
    IcyBlockWriter writer;
    writer.enable();
    const auto text = [] { return std::string("StreamTitle='A';"); };
    EXPECT_EQ(33u, writer.build(1, text));
    EXPECT_EQ(1u, writer.build(1, text));
    // A cut dropped the block with the text: the next one carries it again.
    writer.forget();
    EXPECT_EQ(33u, writer.build(1, text));
    EXPECT_EQ(2, writer.data()[0]);
    // A text that needs a larger buffer than the first one grows it.
    const std::string longer = "StreamTitle='" + std::string(200, 'x') + "';";
    EXPECT_EQ(1u + 16 * 14, writer.build(2, [&] { return longer; }));
    EXPECT_EQ(longer, std::string(reinterpret_cast<const char*>(writer.data() + 1)));
}

} // namespace
