/*
 * Checks the MPEG audio, ADTS and FLAC header decoders, first on headers built bit by bit and then
 * on frames from a real encoder. Small builder functions turn field values into header bytes, and
 * tables of labelled rows pair those bytes with the expected results, including refusals and what
 * a refusal leaves in the outputs. The last three tests run ffmpeg through a temporary file and
 * walk its output frame by frame, so that a wrong length or number breaks the chain. They are
 * skipped when ffmpeg is missing. No state passes from one test to another.
 */
#include "stream/FrameParsers.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

namespace {

using Bytes = std::vector<uint8_t>;

// ---- MPEG audio

constexpr unsigned MPEG25 = 0, MPEG_RESERVED = 1, MPEG2 = 2, MPEG1 = 3;
// These are the raw two-bit header codes, not layer numbers: for the valid codes the layer is 4
// minus the code, so LAYER3 is 1. The expected values in the rows use the real layer number.
constexpr unsigned LAYER_RESERVED = 0, LAYER3 = 1, LAYER2 = 2, LAYER1 = 3;

// Arguments are shifted into place without masking, so a bitrate index must stay within 0 to 15
// and the other codes within 0 to 3, or they spill into neighbouring fields. MPEG-1 layer III with
// bitrate index 9 and rate index 0 gives the bytes FF FB 90 C4.
std::array<uint8_t, 4> mpegHeader(unsigned versionBits, unsigned layerBits, unsigned bitrateIndex,
                                  unsigned sampleRateIndex, bool padding) {
    // 0xE0 supplies the last three of the eleven sync bits. The final 1 is the protection bit,
    // which when set means that no CRC follows the header.
    return {0xFF, static_cast<uint8_t>(0xE0 | (versionBits << 3) | (layerBits << 1) | 1),
            static_cast<uint8_t>((bitrateIndex << 4) | (sampleRateIndex << 2) | (padding ? 2 : 0)), 0xC4};
}

// Covers version, layer, bitrate and sample rate together, since the length formula depends on all
// four. MPEG 2.5 is reported as version 25.
TEST(MpegHeaderTest, DecodesLengthSamplesAndFields) {
    struct Row {
        const char* label;
        std::array<uint8_t, 4> header;
        unsigned length;
        unsigned samples;
        int version;
        int layer;
        int sampleRate;
        int bitrate;
    };
    const Row rows[] = {
        {"MPEG-1 III 128k 44100", mpegHeader(MPEG1, LAYER3, 9, 0, false), 417, 1152, 1, 3, 44100, 128},
        {"MPEG-1 III 128k 44100 padded", mpegHeader(MPEG1, LAYER3, 9, 0, true), 418, 1152, 1, 3, 44100, 128},
        {"MPEG-1 III 320k 48000", mpegHeader(MPEG1, LAYER3, 14, 1, false), 960, 1152, 1, 3, 48000, 320},
        {"MPEG-1 III 32k 32000", mpegHeader(MPEG1, LAYER3, 1, 2, false), 144, 1152, 1, 3, 32000, 32},
        {"MPEG-1 II 192k 48000", mpegHeader(MPEG1, LAYER2, 10, 1, false), 576, 1152, 1, 2, 48000, 192},
        {"MPEG-1 II 384k 32000", mpegHeader(MPEG1, LAYER2, 14, 2, false), 1728, 1152, 1, 2, 32000, 384},
        {"MPEG-1 II 128k 44100 padded", mpegHeader(MPEG1, LAYER2, 8, 0, true), 418, 1152, 1, 2, 44100, 128},
        {"MPEG-1 II 56k 44100 (table differs from III)", mpegHeader(MPEG1, LAYER2, 3, 0, false), 182, 1152, 1, 2,
         44100, 56},
        {"MPEG-2 III 64k 22050", mpegHeader(MPEG2, LAYER3, 8, 0, false), 208, 576, 2, 3, 22050, 64},
        {"MPEG-2 III 8k 16000 padded", mpegHeader(MPEG2, LAYER3, 1, 2, true), 37, 576, 2, 3, 16000, 8},
        {"MPEG-2 II 160k 24000", mpegHeader(MPEG2, LAYER2, 14, 1, false), 960, 1152, 2, 2, 24000, 160},
        {"MPEG 2.5 III 32k 8000", mpegHeader(MPEG25, LAYER3, 4, 2, false), 288, 576, 25, 3, 8000, 32},
        {"MPEG 2.5 III 32k 8000 padded", mpegHeader(MPEG25, LAYER3, 4, 2, true), 289, 576, 25, 3, 8000, 32},
        {"MPEG 2.5 II 64k 11025", mpegHeader(MPEG25, LAYER2, 8, 0, false), 835, 1152, 25, 2, 11025, 64},
        {"MPEG 2.5 III 16k 12000", mpegHeader(MPEG25, LAYER3, 2, 1, false), 96, 576, 25, 3, 12000, 16},
        // Layer I truncates the whole length rather than rounding per slot.
        {"MPEG-1 I 32k 44100", mpegHeader(MPEG1, LAYER1, 1, 0, false), 34, 384, 1, 1, 44100, 32},
        {"MPEG-1 I 32k 44100 padded by one slot", mpegHeader(MPEG1, LAYER1, 1, 0, true), 38, 384, 1, 1, 44100, 32},
        {"MPEG-1 I 448k 48000", mpegHeader(MPEG1, LAYER1, 14, 1, false), 448, 384, 1, 1, 48000, 448},
        {"MPEG-2 I 256k 16000", mpegHeader(MPEG2, LAYER1, 14, 2, false), 768, 384, 2, 1, 16000, 256},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        EXPECT_EQ(mpegFrameLength(row.header.data()), row.length);
        EXPECT_EQ(mpegSamplesPerFrame(row.header.data()), row.samples);
        // No valid header decodes to -1, so an output that the parser failed to write shows up in
        // the comparisons below.
        int version = -1, layer = -1, sampleRate = -1, bitrate = -1;
        ASSERT_TRUE(parseMpegHeader(row.header.data(), &version, &layer, &sampleRate, &bitrate));
        EXPECT_EQ(version, row.version);
        EXPECT_EQ(layer, row.layer);
        EXPECT_EQ(sampleRate, row.sampleRate);
        EXPECT_EQ(bitrate, row.bitrate);
    }
}

// A refused header has to leave the caller's variables as they were, besides returning false and a
// length of 0.
TEST(MpegHeaderTest, InvalidHeadersHaveNoLengthAndWriteNothing) {
    struct Row {
        const char* label;
        std::array<uint8_t, 4> header;
    };
    // The header is taken by value, so patching a byte leaves the shared good header intact for
    // the other rows.
    auto withByte = [](std::array<uint8_t, 4> header, size_t index, uint8_t value) {
        header[index] = value;
        return header;
    };
    const auto good = mpegHeader(MPEG1, LAYER3, 9, 0, false);
    // 0xDB is the good second byte 0xFB with bit 0x20 cleared: the version and layer bits still
    // hold, and just the eleventh sync bit is gone. The remaining rows keep the sync and break one
    // field, so each refusal has a single cause.
    const Row rows[] = {
        {"first byte not 0xFF", withByte(good, 0, 0xFE)},
        {"sync cut at 10 bits", withByte(good, 1, 0xDB)},
        {"reserved version", mpegHeader(MPEG_RESERVED, LAYER3, 9, 0, false)},
        {"reserved layer", mpegHeader(MPEG1, LAYER_RESERVED, 9, 0, false)},
        {"bitrate index 15", mpegHeader(MPEG1, LAYER3, 15, 0, false)},
        {"bitrate index 15, MPEG-2", mpegHeader(MPEG2, LAYER2, 15, 1, false)},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        EXPECT_EQ(mpegFrameLength(row.header.data()), 0);
        int version = -1, layer = -1, sampleRate = -1, bitrate = -1;
        EXPECT_FALSE(parseMpegHeader(row.header.data(), &version, &layer, &sampleRate, &bitrate));
        EXPECT_EQ(version, -1);
        EXPECT_EQ(layer, -1);
        EXPECT_EQ(sampleRate, -1);
        EXPECT_EQ(bitrate, -1);
    }
}

// Separates "readable header" from "known length": parsing succeeds and reports 0 for the value
// the header does not give, while the length is 0 because it cannot be computed. Code that steps
// by the length must therefore check for 0 even after a successful parse.
TEST(MpegHeaderTest, FreeFormatAndReservedRateParseButHaveNoLength) {
    struct Row {
        const char* label;
        std::array<uint8_t, 4> header;
        int sampleRate;
        int bitrate;
    };
    // Bitrate index 0 means free format and sample rate index 3 is reserved. The padded MPEG-2 row
    // also shows that the padding bit alone does not produce a length of 1.
    const Row rows[] = {
        {"free format", mpegHeader(MPEG1, LAYER3, 0, 0, false), 44100, 0},
        {"free format, MPEG-2 layer II", mpegHeader(MPEG2, LAYER2, 0, 1, true), 24000, 0},
        {"reserved sample rate", mpegHeader(MPEG1, LAYER3, 9, 3, false), 0, 128},
        {"reserved sample rate, MPEG 2.5", mpegHeader(MPEG25, LAYER3, 8, 3, false), 0, 64},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        EXPECT_EQ(mpegFrameLength(row.header.data()), 0);
        int sampleRate = -1, bitrate = -1;
        // The null pointers are part of the check: a caller may leave out the outputs it does not
        // need.
        EXPECT_TRUE(parseMpegHeader(row.header.data(), nullptr, nullptr, &sampleRate, &bitrate));
        EXPECT_EQ(sampleRate, row.sampleRate);
        EXPECT_EQ(bitrate, row.bitrate);
    }
}

TEST(MpegHeaderTest, SamplesPerFrameReadsOnlyByteOne) {
    // Bytes 0, 2 and 3 are garbage and the length would be 0: samples still come from byte 1.
    const std::array<uint8_t, 4> layer3Mpeg1 = {0x00, 0xFB, 0xF0, 0x00};
    // 0xF3 differs from 0xFB in one version bit, which turns MPEG-1 into MPEG-2 and halves the
    // layer III count from 1152 to 576.
    const std::array<uint8_t, 4> layer3Mpeg2 = {0x00, 0xF3, 0xF0, 0x00};
    // The sync and the bitrate are valid here, so the expected 0 comes from the layer bits alone,
    // which are 00 in 0xF9.
    const std::array<uint8_t, 4> reservedLayer = {0xFF, 0xF9, 0x90, 0x00};
    EXPECT_EQ(mpegSamplesPerFrame(layer3Mpeg1.data()), 1152);
    EXPECT_EQ(mpegSamplesPerFrame(layer3Mpeg2.data()), 576);
    EXPECT_EQ(mpegSamplesPerFrame(reservedLayer.data()), 0);
}

// ---- ADTS

struct AdtsFields {
    unsigned profile = 1; // object type - 1
    // An index into the standard rate table, where 4 is 44100 Hz and 12, for 7350 Hz, is the last
    // one used here with a rate. The parser reports 0 for the reserved index 13.
    unsigned sampleRateIndex = 4;
    unsigned channelConfig = 2;
    // Counts the whole frame, header included, in 13 bits, so 8191 is the largest value that fits.
    unsigned frameLength = 372;
    // True means no CRC. The builder just sets the bit and does not append CRC bytes, which is
    // enough because the decoders are handed the seven fixed bytes.
    bool protectionAbsent = true;
    bool mpeg2 = false;
};

// Two fields straddle bytes. The channel configuration puts its high bit in byte 2 and its low two
// bits in byte 3; the length is split into 2, 8 and 3 bits over bytes 3, 4 and 5. The default
// length 372 becomes 0, 46 and 4, so the default header is FF F1 50 80 2E 9F FC.
std::array<uint8_t, 7> adtsHeader(const AdtsFields& f) {
    return {0xFF,
            static_cast<uint8_t>(0xF0 | (f.mpeg2 ? 8 : 0) | (f.protectionAbsent ? 1 : 0)),
            static_cast<uint8_t>((f.profile << 6) | (f.sampleRateIndex << 2) | (f.channelConfig >> 2)),
            static_cast<uint8_t>(((f.channelConfig & 3) << 6) | ((f.frameLength >> 11) & 3)),
            static_cast<uint8_t>((f.frameLength >> 3) & 0xFF),
            static_cast<uint8_t>(((f.frameLength & 7) << 5) | 0x1F),
            0xFC};
}

TEST(AdtsHeaderTest, DecodesObjectTypeRateChannelsAndLength) {
    struct Row {
        const char* label;
        AdtsFields fields;
        int objectType;
        int sampleRate;
        int channels;
    };
    // Rows fill AdtsFields by position, so reordering its members would silently change their
    // meaning. 0x1555 splits into 10, 10101010 and 101, so a piece that is lost or shifted wrongly
    // changes the result. Configuration 7 needs the high channel bit, which the stereo and mono
    // rows leave at 0.
    const Row rows[] = {
        {"AAC-LC 44100 stereo, no CRC", {}, 2, 44100, 2},
        {"AAC-LC with CRC present", {1, 4, 2, 380, false, false}, 2, 44100, 2},
        {"MPEG-2 identifier", {1, 3, 2, 500, true, true}, 2, 48000, 2},
        {"MPEG-2 identifier with CRC", {1, 3, 1, 31, false, true}, 2, 48000, 1},
        // HE-AAC in ADTS announces its core: AAC-LC at half the output rate.
        {"HE-AAC v1 core: AAC-LC 22050 stereo", {1, 7, 2, 200, true, false}, 2, 22050, 2},
        {"HE-AAC v2 core: AAC-LC 24000 mono", {1, 6, 1, 150, true, false}, 2, 24000, 1},
        {"AAC Main 96000", {0, 0, 2, 1000, true, false}, 1, 96000, 2},
        {"AAC LTP 7350, 7.1 channels (high channel bit)", {3, 12, 7, 8191, true, false}, 4, 7350, 7},
        {"reserved sampling-frequency index 13", {1, 13, 2, 372, true, false}, 2, 0, 2},
        {"length using all 13 bits", {1, 4, 2, 0x1555, true, false}, 2, 44100, 2},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        const auto header = adtsHeader(row.fields);
        EXPECT_EQ(adtsFrameLength(header.data()), row.fields.frameLength);
        // The reserved rate row still has to parse, with 0 overwriting this -1; a refused header
        // would leave it.
        int objectType = -1, sampleRate = -1, channels = -1;
        ASSERT_TRUE(parseAdtsHeader(header.data(), objectType, sampleRate, channels));
        EXPECT_EQ(objectType, row.objectType);
        EXPECT_EQ(sampleRate, row.sampleRate);
        EXPECT_EQ(channels, row.channels);
    }
}

// ADTS needs twelve sync bits followed by layer bits 00. The layer check is what separates it from
// MPEG audio: FF FB is also how an MPEG-1 layer III frame without CRC begins.
TEST(AdtsHeaderTest, BadSyncOrLayerIsRefused) {
    struct Row {
        const char* label;
        uint8_t byte0;
        uint8_t byte1;
    };
    const Row rows[] = {
        {"layer bits set (0xF3)", 0xFF, 0xF3},
        {"layer bit 1 set (0xFB)", 0xFF, 0xFB},
        {"first byte 0xFE", 0xFE, 0xF1},
        {"sync short of 12 bits (0xE1)", 0xFF, 0xE1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        // Starts from a valid header, so the two replaced bytes are the sole reason for the
        // refusal.
        auto header = adtsHeader({});
        header[0] = row.byte0;
        header[1] = row.byte1;
        EXPECT_EQ(adtsFrameLength(header.data()), 0);
        int objectType = -1, sampleRate = -1, channels = -1;
        EXPECT_FALSE(parseAdtsHeader(header.data(), objectType, sampleRate, channels));
        EXPECT_EQ(objectType, -1);
        EXPECT_EQ(sampleRate, -1);
        EXPECT_EQ(channels, -1);
    }
}

// ---- FLAC

// Bitwise CRC-8 (x^8 + x^2 + x + 1), independent of the table the parser uses.
uint8_t crc8(const Bytes& bytes) {
    // Starts at 0 and is not inverted at the end. An empty input therefore gives 0.
    unsigned crc = 0;
    for (uint8_t byte : bytes) {
        crc ^= byte;
        for (int bit = 0; bit < 8; ++bit) {
            // The top bit is tested before the shift because it is the one that drops out; when
            // set, it is replaced by the polynomial's low terms, 0x07. For the single byte 0x01,
            // seven shifts lead to 0x80 and the eighth gives 0x07.
            crc = (crc & 0x80) != 0 ? ((crc << 1) ^ 0x07) & 0xFF : (crc << 1) & 0xFF;
        }
    }
    return static_cast<uint8_t>(crc);
}

// The defaults describe a valid six-byte header, FF F8 C9 18 00 and the CRC: 4096 samples, 44100
// Hz, stereo, 16 bits, frame 0. Tests change one field at a time from there. Members are also
// filled by position in the tables, so their order matters.
struct FlacFields {
    uint8_t byte1 = 0xF8;
    unsigned blockSizeCode = 12;
    unsigned sampleRateCode = 9;
    unsigned channelCode = 1;
    unsigned sampleSizeCode = 4;
    unsigned reserved = 0;
    // Already in the UTF-8-like form of the stream, not a plain number: 128 has to be given as C2
    // 80.
    Bytes codedNumber = {0x00};
    // Holds the block size minus one, high byte first: one byte for block size code 6, two for
    // code 7. The builder does not check that it matches the code, so the rows must keep the two
    // in step.
    Bytes blockSizeBytes = {};
};

// A frame header with a correct CRC-8 byte appended.
Bytes flacHeader(const FlacFields& f) {
    Bytes bytes = {0xFF, f.byte1, static_cast<uint8_t>((f.blockSizeCode << 4) | f.sampleRateCode),
                   static_cast<uint8_t>((f.channelCode << 4) | (f.sampleSizeCode << 1) | f.reserved)};
    bytes.insert(bytes.end(), f.codedNumber.begin(), f.codedNumber.end());
    bytes.insert(bytes.end(), f.blockSizeBytes.begin(), f.blockSizeBytes.end());
    // The CRC is computed before the byte is appended, so it covers everything in front of it and
    // not itself.
    bytes.push_back(crc8(bytes));
    return bytes;
}

TEST(CRC8Test, BitwiseReferenceMatchesKnownCheckValue) {
    // Guards the test's own reference: CRC-8 (poly 0x07, init 0) of "123456789" is 0xF4.
    const std::string check = "123456789";
    EXPECT_EQ(crc8(Bytes(check.begin(), check.end())), 0xF4);
}

// Covers the fixed code tables as well as the parts of variable length, where a longer coded
// number moves the stored block size and the CRC further back.
TEST(FlacFrameHeaderTest, ValidHeadersDecode) {
    struct Row {
        const char* label;
        FlacFields fields;
        int32_t blockSize;
        int32_t sampleRate;
        unsigned channels;
        unsigned bitsPerSample;
        unsigned strategy;
        uint64_t codedNumber;
    };
    // C2 80 decodes as 2 << 6 = 128, which puts the stored size at byte 6, where 0x3F means 64
    // samples. The stored 0x11FF means 4608. In the seven-byte number, 0xFE carries no value bits
    // and the six bytes after it carry six each, so 0x83 contributes 3 << 30. Channel codes up to
    // 7 mean one channel more than the code, while 8 to 10 are forms of stereo. Rate or sample
    // size code 0 is reported as 0.
    const Row rows[] = {
        {"4096 samples 44100 stereo 16 bit, frame 0", {}, 4096, 44100, 2, 16, 0, 0},
        {"192 samples, rate and size from stream info", {0xF8, 1, 0, 0, 0, 0, {0x05}, {}}, 192, 0, 1, 0, 0, 5},
        {"576 samples 88200", {0xF8, 2, 1, 0, 1, 0, {0x7F}, {}}, 576, 88200, 1, 8, 0, 127},
        {"4608 samples 8000", {0xF8, 5, 4, 1, 2, 0, {0x01}, {}}, 4608, 8000, 2, 12, 0, 1},
        {"256 samples 96000", {0xF8, 8, 11, 1, 5, 0, {0x00}, {}}, 256, 96000, 2, 20, 0, 0},
        {"32768 samples 192000 32 bit", {0xF8, 15, 3, 1, 7, 0, {0x00}, {}}, 32768, 192000, 2, 32, 0, 0},
        {"8 channels 24 bit", {0xF8, 12, 10, 7, 6, 0, {0x00}, {}}, 4096, 48000, 8, 24, 0, 0},
        {"left/side stereo", {0xF8, 12, 9, 8, 4, 0, {0x00}, {}}, 4096, 44100, 2, 16, 0, 0},
        {"mid/side stereo (code 10)", {0xF8, 12, 9, 10, 4, 0, {0x00}, {}}, 4096, 44100, 2, 16, 0, 0},
        {"2-byte frame number, 8-bit block size from byte 6",
         {0xF8, 6, 9, 1, 4, 0, {0xC2, 0x80}, {0x3F}}, 64, 44100, 2, 16, 0, 0x80},
        {"3-byte frame number, 16-bit block size",
         {0xF8, 7, 9, 1, 4, 0, {0xE1, 0x80, 0x81}, {0x11, 0xFF}}, 4608, 44100, 2, 16, 0, 0x1001},
        {"variable blocking, 7-byte sample number",
         {0xF9, 12, 9, 1, 4, 0, {0xFE, 0x83, 0x80, 0x80, 0x80, 0x80, 0x81}, {}}, 4096, 44100, 2, 16, 1,
         (uint64_t{3} << 30) | 1},
        {"reserved bit of byte 1 accepted", {0xFA, 12, 9, 1, 4, 0, {0x00}, {}}, 4096, 44100, 2, 16, 0, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        const Bytes bytes = flacHeader(row.fields);
        const FlacFrameHeader header = parseFlacFrameHeader(bytes.data(), bytes.size());
        EXPECT_TRUE(header.valid);
        EXPECT_EQ(header.blockSize, row.blockSize);
        EXPECT_EQ(header.sampleRate, row.sampleRate);
        EXPECT_EQ(header.channels, row.channels);
        EXPECT_EQ(header.channelAssignment, row.fields.channelCode);
        EXPECT_EQ(header.bitsPerSample, row.bitsPerSample);
        EXPECT_EQ(header.blockingStrategy, row.strategy);
        EXPECT_EQ(header.codedNumber, row.codedNumber);
        // The header length includes the CRC byte, so it is the offset at which the frame's
        // contents begin.
        EXPECT_EQ(header.headerLength, bytes.size());
    }
}

TEST(FlacFrameHeaderTest, InvalidHeadersAreRefused) {
    struct Row {
        const char* label;
        Bytes bytes;
    };
    // A fresh allocation of exactly size bytes, so that a sanitizer sees any read beyond it.
    auto truncated = [](const Bytes& bytes, size_t size) {
        // The size must not exceed the input's, since the end iterator is computed without a
        // check.
        return Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(size));
    };
    // The change is applied before the builder computes the CRC, so the CRC is correct for the
    // altered header and the refusal comes from the field itself.
    auto header = [](auto change) {
        FlacFields fields;
        change(fields);
        return flacHeader(fields);
    };
    // Byte 0 is patched afterwards because the builder always writes 0xFF there. The cuts are
    // chosen to pass the six-byte minimum and fail later: F0 announces four bytes and needs eight
    // in all, but seven are given. The missing-CRC row uses a two-byte number because with one
    // byte the header would already be too short at five.
    const Row rows[] = {
        {"byte 0 not 0xFF", [] { Bytes b = flacHeader({}); b[0] = 0xFE; return b; }()},
        {"sync 0xFFFC", header([](FlacFields& f) { f.byte1 = 0xFC; })},
        {"reserved bit of byte 3", header([](FlacFields& f) { f.reserved = 1; })},
        {"reserved block-size code 0", header([](FlacFields& f) { f.blockSizeCode = 0; })},
        {"sample-rate code 12 (rate in header)", header([](FlacFields& f) { f.sampleRateCode = 12; })},
        {"sample-rate code 14", header([](FlacFields& f) { f.sampleRateCode = 14; })},
        {"sample-rate code 15", header([](FlacFields& f) { f.sampleRateCode = 15; })},
        {"channel code 11", header([](FlacFields& f) { f.channelCode = 11; })},
        {"channel code 15", header([](FlacFields& f) { f.channelCode = 15; })},
        {"sample-size code 3", header([](FlacFields& f) { f.sampleSizeCode = 3; })},
        {"coded number starting 10xxxxxx", header([](FlacFields& f) { f.codedNumber = {0x80, 0x80}; })},
        {"coded number 0xFF", header([](FlacFields& f) { f.codedNumber = {0xFF, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80}; })},
        {"continuation byte not 10xxxxxx", header([](FlacFields& f) { f.codedNumber = {0xC2, 0x41}; })},
        {"fewer than 6 bytes", truncated(flacHeader({}), 5)},
        {"coded number past the end", truncated(header([](FlacFields& f) { f.codedNumber = {0xF0, 0x80, 0x80, 0x80}; }), 7)},
        {"8-bit block size past the end",
         truncated(header([](FlacFields& f) {
                       // The full header is eight bytes. Cutting it to six keeps the whole coded
                       // number and removes byte 6, where the stored size lies.
                       f.blockSizeCode = 6;
                       f.codedNumber = {0xC2, 0x80};
                       f.blockSizeBytes = {0x3F};
                   }),
                   6)},
        {"16-bit block size past the end",
         truncated(header([](FlacFields& f) { f.blockSizeCode = 7; f.blockSizeBytes = {0x11, 0xFF}; }), 6)},
        {"CRC byte missing", truncated(header([](FlacFields& f) { f.codedNumber = {0xC2, 0x80}; }), 6)},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        const FlacFrameHeader parsed = parseFlacFrameHeader(row.bytes.data(), row.bytes.size());
        EXPECT_FALSE(parsed.valid);
        EXPECT_EQ(parsed.headerLength, 0u);
    }
}

// A failed CRC is found only after the fields are decoded, so they stay filled in while valid is
// false and the header length is 0. Nonzero fields therefore do not mean that the header can be
// used: valid has to be checked.
TEST(FlacFrameHeaderTest, WrongCrcKeepsDecodedFields) {
    Bytes bytes = flacHeader({0xF9, 6, 10, 10, 6, 0, {0xC2, 0x80}, {0x3F}});
    bytes.back() ^= 0x01;
    const FlacFrameHeader header = parseFlacFrameHeader(bytes.data(), bytes.size());
    EXPECT_FALSE(header.valid);
    EXPECT_EQ(header.headerLength, 0u);
    EXPECT_EQ(header.blockSize, 64);
    EXPECT_EQ(header.sampleRate, 48000);
    EXPECT_EQ(header.channels, 2);
    EXPECT_EQ(header.channelAssignment, 10);
    EXPECT_EQ(header.bitsPerSample, 24);
    EXPECT_EQ(header.blockingStrategy, 1);
    EXPECT_EQ(header.codedNumber, 0x80u);
}

TEST(FlacFrameHeaderTest, CrcCoversEveryHeaderByte) {
    // Flipping any one byte before the CRC must be caught, the coded number and block size included.
    const Bytes good = flacHeader({0xF8, 7, 9, 1, 4, 0, {0xC2, 0x80}, {0x11, 0xFF}});
    // Without this, a header refused for some other reason would make the checks in the loop pass
    // without testing the CRC.
    ASSERT_TRUE(parseFlacFrameHeader(good.data(), good.size()).valid);
    // Runs from byte 2, after the sync bytes, up to the last byte before the CRC: bytes 2 to 7 of
    // nine. A CRC-8 changes for a single flipped bit, so no flip can go unnoticed by chance.
    for (size_t i = 2; i + 1 < good.size(); ++i) {
        SCOPED_TRACE("byte " + std::to_string(i));
        Bytes bad = good;
        bad[i] ^= 0x01;
        EXPECT_FALSE(parseFlacFrameHeader(bad.data(), bad.size()).valid);
    }
}

TEST(FlacFrameSyncTest, AcceptsFourteenBitSyncOnly) {
    struct Row {
        const char* label;
        uint8_t byte0;
        uint8_t byte1;
        bool sync;
    };
    // The low two bits of byte 1 are outside the sync, so F8 to FB all pass. FF FB can begin an
    // MPEG audio frame too, which is why a sync match needs the header parse to confirm it.
    const Row rows[] = {
        {"0xFFF8", 0xFF, 0xF8, true}, {"0xFFF9", 0xFF, 0xF9, true}, {"0xFFFA", 0xFF, 0xFA, true},
        {"0xFFFB", 0xFF, 0xFB, true}, {"0xFFFC", 0xFF, 0xFC, false}, {"0xFFF0", 0xFF, 0xF0, false},
        {"0xFEF8", 0xFE, 0xF8, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        const std::array<uint8_t, 2> bytes = {row.byte0, row.byte1};
        EXPECT_EQ(isFlacFrameSync(bytes.data()), row.sync);
    }
}

// The count passed in, not the vector's size, decides what may be read, and the bytes beyond it
// are really present in the last two rows, so reading them would give a wrong size and not just an
// overrun.
TEST(FlacBlockSizeTest, DecodesEveryCodeAndStoredSizes) {
    struct Row {
        const char* label;
        Bytes bytes;
        size_t count;
        int32_t blockSize;
        int extraBytes;
    };
    auto withCode = [](unsigned code, unsigned channelCode) {
        return flacHeader({0xF8, code, 9, channelCode, 4, 0, {0x00}, {}});
    };
    // 0xFF stands for 256, which no longer fits in a byte once the one is added.
    const Bytes stored8 = flacHeader({0xF8, 6, 9, 1, 4, 0, {0x05}, {0xFF}});
    // The two-byte number puts the stored size at bytes 6 and 7, and 0x0100 means 257. With a
    // count of 7 only its first half is in view, so the result is 0.
    const Bytes stored16 = flacHeader({0xF8, 7, 9, 1, 4, 0, {0xC2, 0x80}, {0x01, 0x00}});
    const Row rows[] = {
        {"code 0 reserved", withCode(0, 1), 6, 0, 0},
        {"code 1", withCode(1, 1), 6, 192, 0},
        {"code 2", withCode(2, 1), 6, 576, 0},
        {"code 5", withCode(5, 1), 6, 4608, 0},
        {"code 8", withCode(8, 1), 6, 256, 0},
        {"code 12", withCode(12, 1), 6, 4096, 0},
        {"code 15", withCode(15, 1), 6, 32768, 0},
        // The code is the high nibble of byte 2, whatever the channel nibble of byte 3 holds.
        {"code 12, mono", withCode(12, 0), 6, 4096, 0},
        {"8-bit stored after 1-byte number", stored8, stored8.size(), 256, 1},
        {"16-bit stored after 2-byte number", stored16, stored16.size(), 257, 2},
        {"16-bit stored beyond count", stored16, 7, 0, 0},
        {"8-bit stored beyond count", stored8, 5, 0, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        // Unlike the MPEG and ADTS parsers, this function writes its output on failure as well:
        // the rows without a block size expect 0, not the initial -1.
        int extra = -1;
        EXPECT_EQ(flacBlockSize(row.bytes.data(), row.count, extra), row.blockSize);
        EXPECT_EQ(extra, row.extraBytes);
    }
}

// ---- Real encoder output

bool haveFfmpeg() {
    if (std::system("command -v ffmpeg >/dev/null 2>&1") == 0) {
        return true;
    }
    // With this variable set, a missing ffmpeg counts as a failure. ADD_FAILURE does not return,
    // so the caller still skips the rest, but the test remains failed.
    if (std::getenv("TAVL_CI") != nullptr) {
        ADD_FAILURE() << "ffmpeg is missing";
    }
    return false;
}

// Encodes one second of a 440 Hz sine with the given output options; empty on failure.
Bytes encodeSine(const std::string& options) {
    // The process id and test name keep test processes running side by side apart. A test that
    // encodes several times reuses one path, which works because the file is removed after each
    // read. The name comes from the running test, so this must not be called outside one.
    const auto path = std::filesystem::temp_directory_path() /
                      ("tavl-frames-" + std::to_string(::getpid()) + "-" +
                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // The shell splits the options into words, so they can hold several arguments, and they stand
    // before the path because ffmpeg applies them to the output that follows.
    const std::string command = "ffmpeg -hide_banner -loglevel error -y -f lavfi -i sine=frequency=440:duration=1 " +
                                options + " '" + path.string() + "' </dev/null";
    Bytes bytes;
    if (std::system(command.c_str()) == 0) {
        std::ifstream in(path, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // The input stream is closed by now, at the end of the block above. Removing a file that
    // ffmpeg never created is not an error.
    std::filesystem::remove(path);
    return bytes;
}

TEST(EncodedAudioTest, MpegFramesChainToTheEndOfTheFile) {
    if (!haveFfmpeg()) {
        GTEST_SKIP() << "ffmpeg not found";
    }
    struct Row {
        const char* label;
        std::string options;
        int version;
        int layer;
        int sampleRate;
        int bitrate;
        unsigned samples;
    };
    // Without the ID3v2 tag and the Xing information frame, the file begins directly with an audio
    // frame, so the walk can start at offset 0.
    const std::string mp3 = "-c:a libmp3lame -id3v2_version 0 -write_xing 0 -f mp3 ";
    const Row rows[] = {
        {"MP3 128k 44100", mp3 + "-b:a 128k", 1, 3, 44100, 128, 1152},
        {"MP3 64k 22050", mp3 + "-ar 22050 -b:a 64k", 2, 3, 22050, 64, 576},
        {"MP3 32k 8000", mp3 + "-ar 8000 -b:a 32k", 25, 3, 8000, 32, 576},
        {"MP2 192k 48000", "-c:a mp2 -ar 48000 -b:a 192k -f mp2", 1, 2, 48000, 192, 1152},
        {"MP2 64k 24000", "-c:a mp2 -ar 24000 -b:a 64k -f mp2", 2, 2, 24000, 64, 1152},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        const Bytes data = encodeSine(row.options);
        // Also catches a failed encode, which returns no bytes and would otherwise skip the loop.
        ASSERT_GT(data.size(), 4u);
        size_t offset = 0;
        int frames = 0;
        while (offset + 4 <= data.size()) {
            SCOPED_TRACE("frame " + std::to_string(frames));
            int version = 0, layer = 0, sampleRate = 0, bitrate = 0;
            ASSERT_TRUE(parseMpegHeader(&data[offset], &version, &layer, &sampleRate, &bitrate));
            EXPECT_EQ(version, row.version);
            EXPECT_EQ(layer, row.layer);
            EXPECT_EQ(sampleRate, row.sampleRate);
            EXPECT_EQ(bitrate, row.bitrate);
            EXPECT_EQ(mpegSamplesPerFrame(&data[offset]), row.samples);
            const unsigned length = mpegFrameLength(&data[offset]);
            // Stops the test if the length is 0, which would leave the offset in place and loop
            // forever.
            ASSERT_GT(length, 30u);
            offset += length;
            ++frames;
        }
        // Equality catches both leftover bytes and a last frame that claims to run past the file.
        EXPECT_EQ(offset, data.size());
        EXPECT_GT(frames, 5);
    }
}

TEST(EncodedAudioTest, AdtsFramesChainToTheEndOfTheFile) {
    if (!haveFfmpeg()) {
        GTEST_SKIP() << "ffmpeg not found";
    }
    struct Row {
        const char* label;
        std::string options;
        int sampleRate;
        int channels;
    };
    const Row rows[] = {
        {"AAC-LC 44100 mono", "-c:a aac -b:a 128k -f adts", 44100, 1},
        {"AAC-LC 22050 stereo", "-c:a aac -ar 22050 -ac 2 -b:a 64k -f adts", 22050, 2},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        const Bytes data = encodeSine(row.options);
        ASSERT_GT(data.size(), 7u);
        size_t offset = 0;
        int frames = 0;
        // Seven bytes are the fixed ADTS header, so a header is parsed only when it lies wholly
        // inside the data.
        while (offset + 7 <= data.size()) {
            SCOPED_TRACE("frame " + std::to_string(frames));
            int objectType = 0, sampleRate = 0, channels = 0;
            ASSERT_TRUE(parseAdtsHeader(&data[offset], objectType, sampleRate, channels));
            EXPECT_EQ(objectType, 2);
            EXPECT_EQ(sampleRate, row.sampleRate);
            EXPECT_EQ(channels, row.channels);
            const unsigned length = adtsFrameLength(&data[offset]);
            // A frame cannot be shorter than its own header, and a length of at least 7 also
            // guarantees that the walk moves on.
            ASSERT_GE(length, 7u);
            offset += length;
            ++frames;
        }
        EXPECT_EQ(offset, data.size());
        EXPECT_GT(frames, 5);
    }
}

TEST(EncodedAudioTest, FlacFramesParseWithConsecutiveNumbers) {
    if (!haveFfmpeg()) {
        GTEST_SKIP() << "ffmpeg not found";
    }
    const Bytes data = encodeSine("-c:a flac -f flac");
    ASSERT_GT(data.size(), 8u);
    ASSERT_EQ(std::string(data.begin(), data.begin() + 4), "fLaC");
    // Skip the metadata blocks: a last-block flag, a type and a 24-bit length each.
    size_t offset = 4;
    bool last = false;
    while (!last) {
        ASSERT_LE(offset + 4, data.size());
        // The flag is read before the offset moves past this block. A 34-byte stream information
        // block, for instance, takes the offset from 4 to 42.
        last = (data[offset] & 0x80) != 0;
        offset += 4 + ((size_t{data[offset + 1]} << 16) | (size_t{data[offset + 2]} << 8) | data[offset + 3]);
    }
    ASSERT_LT(offset + 2, data.size());
    ASSERT_TRUE(isFlacFrameSync(&data[offset]));
    const FlacFrameHeader first = parseFlacFrameHeader(&data[offset], data.size() - offset);
    ASSERT_TRUE(first.valid);
    EXPECT_EQ(first.sampleRate, 44100);
    EXPECT_EQ(first.channels, 1);
    EXPECT_EQ(first.bitsPerSample, 16);
    EXPECT_EQ(first.blockingStrategy, 0);
    EXPECT_EQ(first.codedNumber, 0u);
    // Must come before the division below, which uses the block size as its divisor.
    ASSERT_GT(first.blockSize, 0);

    // Every following frame is found by its sync and a header whose CRC-8 holds.
    const uint64_t expectedFrames = (44100 + static_cast<uint64_t>(first.blockSize) - 1) /
                                    static_cast<uint64_t>(first.blockSize);
    // Frame 0 was checked above. The expected count rounds up because the last frame may be short:
    // with 4096 samples per block, 44100 samples take 11 frames.
    uint64_t next = 1;
    // Moves byte by byte because a FLAC header does not say how long its frame is.
    for (size_t i = offset + 1; i + 2 <= data.size() && next < expectedFrames; ++i) {
        if (!isFlacFrameSync(&data[i])) {
            continue;
        }
        const FlacFrameHeader header = parseFlacFrameHeader(&data[i], data.size() - i);
        // Compressed audio can imitate a sync, and a random eight-bit CRC matches about once in
        // 256 tries, so the number must also be the next in line. With fixed blocking it counts
        // frames, not samples.
        if (header.valid && header.codedNumber == next) {
            ++next;
        }
    }
    EXPECT_EQ(next, expectedFrames);
}

} // namespace
