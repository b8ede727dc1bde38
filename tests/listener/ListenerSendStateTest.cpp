// The send loop's chunk arithmetic without a socket: where the metadata blocks of a chunk fall, how a
// send taken in parts walks through them, and what a cut keeps.

#include "listener/ListenerSendState.h"

#include <algorithm>
#include <cstdint>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// Audio bytes 'a', 'b', ... and a first block "[##]" (size 4), so that the wire bytes read as text.
struct ChunkFixture {
    std::string audio;
    std::string firstBlock = "[##]";
    ListenerSendState state;

    int begin(int64_t countdown, uint64_t metaInt, int64_t length, bool waitsAfter = false) {
        audio.clear();
        for (int64_t i = 0; i < length; ++i) {
            audio += static_cast<char>('a' + i % 26);
        }
        state.setBytesUntilMetadataForTest(countdown);
        const int blocks = state.beginChunk(bytes(audio), length, 1000, false, false, waitsAfter, metaInt);
        if (blocks > 0) {
            state.setFirstBlock(bytes(firstBlock), firstBlock.size());
        }
        return blocks;
    }

    // The rest of the chunk as the gathered send lays it out.
    std::string gathered() const {
        std::string out;
        state.forEachUnsentPiece([&](const uint8_t* piece, std::size_t size) {
            EXPECT_GT(size, 0u);
            out.append(reinterpret_cast<const char*>(piece), size);
            return true;
        });
        return out;
    }

    // The rest of the chunk as the copy for an encrypted write lays it out.
    std::string copied() const {
        std::vector<uint8_t> out(audio.size() + firstBlock.size() + 64);
        const std::size_t size = state.copyUnsentChunk(out.data());
        return std::string(reinterpret_cast<const char*>(out.data()), size);
    }

    static const uint8_t* bytes(const std::string& text) {
        return reinterpret_cast<const uint8_t*>(text.data());
    }
};

// The wire bytes written out by hand: before audio byte i (and after the last) the block due there.
std::string expectedWire(const std::string& audio, const std::vector<int64_t>& offsets,
                         const std::string& first) {
    std::string out;
    for (int64_t i = 0; i <= static_cast<int64_t>(audio.size()); ++i) {
        const auto at = std::find(offsets.begin(), offsets.end(), i);
        if (at != offsets.end()) {
            out += at == offsets.begin() ? first : std::string(1, '\0');
        }
        if (i < static_cast<int64_t>(audio.size())) {
            out += audio[static_cast<std::size_t>(i)];
        }
    }
    return out;
}

TEST(ListenerSendStateTest, BlocksFallEveryIntervalFromTheCountdown) {
    const struct {
        const char* label;
        int64_t countdown;
        uint64_t metaInt;
        int64_t length;
        std::vector<int64_t> offsets;
        int64_t countdownAfter;
    } rows[] = {
        {"no metadata: the countdown only runs down", 5, 0, 12, {}, -7},
        {"the next block lies past the chunk", 20, 8, 12, {}, 8},
        {"a block due right after the last byte", 12, 8, 12, {12}, 8},
        {"a block due before the first byte", 0, 8, 12, {0, 8}, 4},
        {"an overdrawn countdown counts as due now", -3, 8, 12, {0, 8}, 4},
        {"several blocks inside the chunk", 3, 4, 12, {3, 7, 11}, 3},
        {"an interval of one byte", 0, 1, 3, {0, 1, 2, 3}, 1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        ChunkFixture f;
        ASSERT_EQ(static_cast<int>(row.offsets.size()), f.begin(row.countdown, row.metaInt, row.length));
        for (std::size_t k = 0; k < row.offsets.size(); ++k) {
            EXPECT_EQ(row.offsets[k], f.state.blockOffset(static_cast<int>(k))) << k;
        }
        EXPECT_EQ(row.countdownAfter, f.state.bytesUntilMetadata());
        EXPECT_TRUE(f.state.chunkConsistent());
        const std::string wire = expectedWire(f.audio, row.offsets, f.firstBlock);
        EXPECT_EQ(wire, f.gathered());
        EXPECT_EQ(wire, f.copied());
    }
}

TEST(ListenerSendStateTest, ASendTakenInPartsResumesInsideAudioAndBlocks) {
    // Blocks at 0, 4 and 8 of 10 audio bytes: parts of every size end inside the first block, between
    // blocks and right at them.
    for (const std::size_t part : {1u, 2u, 3u, 5u, 7u, 16u}) {
        SCOPED_TRACE(part);
        ChunkFixture f;
        f.begin(0, 4, 10);
        const std::string wire = f.gathered();
        std::string out;
        for (int sends = 0; f.state.chunkHasRest() && sends < 100; ++sends) {
            const std::string rest = f.gathered();
            const std::size_t taken = std::min(part, rest.size());
            out += rest.substr(0, taken);
            f.state.chunkPartSent(taken);
            ASSERT_TRUE(f.state.chunkConsistent());
        }
        EXPECT_EQ(wire, out);
        EXPECT_EQ(10, f.state.chunk().sent);
        EXPECT_EQ(3, f.state.chunk().blocksDone);
        EXPECT_EQ("", f.gathered());
    }
}

TEST(ListenerSendStateTest, ACutKeepsOnlyTheBlocksWithinTheNewEnd) {
    // Countdown 5, interval 4, 12 audio bytes: blocks after bytes 5 and 9. firstBlock "[##]".
    const struct {
        const char* label;
        std::size_t sentFirst;
        int64_t cutTo;
        int64_t length;
        int blocks;
        bool firstBlockDropped;
        int64_t givenBack;
        int64_t countdownAfter;
        std::string rest;
    } rows[] = {
        {"before every block: the text goes with the next block", 0, 3, 3, 0, true, 9, 2, "abc"},
        {"right at a block: it goes with the next chunk, due at once", 0, 9, 9, 1, false, 3, 0,
         "abcde[##]fghi"},
        {"between blocks", 0, 11, 11, 2, false, 1, 2, std::string("abcde[##]fghi\0jk", 16)},
        {"past the end changes nothing", 0, 50, 12, 2, false, 0, 1, std::string("abcde[##]fghi\0jkl", 17)},
        {"never before what went out", 3, 1, 3, 0, true, 9, 2, ""},
        {"a block under way stays", 7, 0, 5, 1, false, 7, 4, "#]"},
        {"a block that went out stays, the audio after it goes", 10, 6, 6, 1, false, 6, 3, ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        ChunkFixture f;
        ASSERT_EQ(2, f.begin(5, 4, 12, true));
        f.state.chunkPartSent(row.sentFirst);
        const ListenerSendState::Cut cut = f.state.cutChunk(row.cutTo);
        const ListenerSendState::PendingChunk& chunk = f.state.chunk();
        EXPECT_EQ(row.length, chunk.length);
        EXPECT_EQ(row.blocks, chunk.blocks);
        EXPECT_EQ(row.firstBlockDropped, cut.firstBlockDropped);
        EXPECT_EQ(row.givenBack, cut.givenBack);
        EXPECT_EQ(row.countdownAfter, f.state.bytesUntilMetadata());
        EXPECT_EQ(row.rest, f.gathered());
        // No block is left past the chunk's end.
        EXPECT_TRUE(chunk.blocks == 0 || f.state.blockOffset(chunk.blocks - 1) <= chunk.length);
        EXPECT_TRUE(f.state.chunkConsistent());
        // A chunk the stream changed under goes on at once after its write.
        EXPECT_EQ(row.givenBack == 0, chunk.waitsAfter);
    }
}

} // namespace
