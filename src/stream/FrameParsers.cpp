// Decoders of one frame header of MPEG audio, ADTS AAC and FLAC.

#include "stream/FrameParsers.h"

#include <array>

namespace {

// ---- MPEG audio tables

// Indexed by version bits (0 MPEG 2.5, 1 reserved, 2 MPEG-2, 3 MPEG-1) where it matters.
constexpr std::array<std::array<uint16_t, 16>, 3> MPEG1_BITRATES = {{
    {0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448, 0}, // layer I
    {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, 0},    // layer II
    {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0},     // layer III
}};

// Low sampling frequency tables, shared by MPEG-2 and MPEG 2.5.
constexpr std::array<std::array<uint16_t, 16>, 3> MPEG2_BITRATES = {{
    {0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256, 0}, // layer I
    {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0},      // layer II
    {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0},      // layer III
}};

// The column is the header's 2-bit rate index. Zeros mark reserved combinations:
// computeMpegFrameLength turns them into length 0, while parseMpegHeader still succeeds and
// reports a rate of 0.
constexpr std::array<std::array<int32_t, 4>, 4> MPEG_SAMPLE_RATES = {{
    {11025, 12000, 8000, 0},  // MPEG 2.5
    {0, 0, 0, 0},             // reserved
    {22050, 24000, 16000, 0}, // MPEG-2
    {44100, 48000, 32000, 0}, // MPEG-1
}};

// Raw header codes, not decoded values: layerBits 1 means layer III, for example.
struct MpegFields {
    unsigned versionBits;
    unsigned layerBits;
    unsigned bitrateIndex;
    unsigned sampleRateIndex;
    bool padding;
};

// Reads bytes 1 and 2 without checking them. FB 90 gives version bits 3, layer bits 1, bitrate
// index 9, rate index 0 and no padding: MPEG-1 layer III at 128 kbit/s and 44100 Hz.
MpegFields mpegFields(const uint8_t* header) {
    return {static_cast<unsigned>(header[1] >> 3) & 3u, static_cast<unsigned>(header[1] >> 1) & 3u,
            static_cast<unsigned>(header[2] >> 4), static_cast<unsigned>(header[2] >> 2) & 3u,
            (header[2] & 2) != 0};
}

// Must pass before mpegBitrate is called, since layer bits of 0 would index past its three rows.
// Bitrate index 0 (free format) and the reserved sample rate are let through, for callers to
// handle.
bool mpegValid(const uint8_t* header, const MpegFields& f) {
    return header[0] == 0xFF && header[1] >= 0xE0 && f.versionBits != 1 && f.layerBits != 0 &&
           f.bitrateIndex != 15;
}

// Layer bits 3 = layer I, 2 = layer II, 1 = layer III; the row is layer - 1.
unsigned mpegBitrate(const MpegFields& f) {
    const auto row = static_cast<size_t>(3 - f.layerBits);
    return f.versionBits == 3 ? MPEG1_BITRATES[row][f.bitrateIndex] : MPEG2_BITRATES[row][f.bitrateIndex];
}

// The reserved codes are tested here because mpegSamplesPerFrame calls this without validating the
// header. Layer III is the one layer whose count depends on the version: 1152 for MPEG-1,
// otherwise 576.
uint16_t samplesPerFrame(unsigned versionBits, unsigned layerBits) {
    if (versionBits == 1 || layerBits == 0) {
        return 0;
    }
    if (layerBits == 3) {
        return 384;
    }
    if (layerBits == 2 || versionBits == 3) {
        return 1152;
    }
    return 576;
}

// ---- ADTS

constexpr std::array<int32_t, 16> ADTS_SAMPLE_RATES = {96000, 88200, 64000, 48000, 44100, 32000,
                                                       24000, 22050, 16000, 12000, 11025, 8000,
                                                       7350,  0,     0,     0};

// Twelve one bits followed by layer bits of zero; the version and protection bits may be either.
// MPEG audio needs nonzero layer bits, so no header passes both this test and mpegValid.
bool adtsSync(const uint8_t* header) {
    return header[0] == 0xFF && (header[1] & 0xF0) == 0xF0 && (header[1] & 6) == 0;
}

// ---- FLAC

constexpr std::array<int32_t, 12> FLAC_SAMPLE_RATES = {0,     88200, 176400, 192000, 8000,  16000,
                                                       22050, 24000, 32000,  44100,  48000, 96000};

// Bits per sample by sample-size code; -1 marks the reserved code.
constexpr std::array<int, 8> FLAC_SAMPLE_SIZES = {0, 8, 12, -1, 16, 20, 24, 32};

// Each entry is the CRC of one byte with the polynomial 0x07, worked out at compile time. For 1,
// seven shifts give 0x80 and the eighth gives 0x107, so the entry is 7. Bits above the low eight
// are masked off at the end.
constexpr std::array<uint8_t, 256> makeCrc8Table() {
    std::array<uint8_t, 256> table{};
    for (unsigned i = 0; i < 256; ++i) {
        unsigned crc = i;
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 0x80) != 0 ? ((crc << 1) ^ 0x07) : (crc << 1);
        }
        table[i] = static_cast<uint8_t>(crc & 0xFF);
    }
    return table;
}

constexpr std::array<uint8_t, 256> CRC8_TABLE = makeCrc8Table();

// Starts from zero and applies no final inversion. Each byte costs one table lookup, and an empty
// range gives 0.
uint8_t flacCrc8(const uint8_t* data, size_t length) {
    uint8_t crc = 0;
    for (size_t i = 0; i < length; ++i) {
        crc = CRC8_TABLE[crc ^ data[i]];
    }
    return crc;
}

// Gives the length announced by the first byte of a FLAC coded number: 0xC4 has 2. The n < 8 test
// ends the loop for 0xFF.
int leadingOnes(uint8_t byte) {
    int n = 0;
    while (n < 8 && (byte & (0x80 >> n)) != 0) {
        ++n;
    }
    return n;
}

// Block size for the codes that need no bytes after the coded number; 0 for codes 0, 6 and 7.
int32_t fixedFlacBlockSize(unsigned code) {
    if (code == 1) {
        return 192;
    }
    if (code >= 2 && code <= 5) {
        return 576 << (code - 2);
    }
    // Powers of two from 256 for code 8 to 32768 for code 15; code 12 gives 4096.
    if (code >= 8) {
        return 256 << (code - 8);
    }
    return 0;
}

} // namespace

namespace {

// The direct calculation, run only to fill mpegLengthTable; mpegFrameLength looks its results up.
uint16_t computeMpegFrameLength(const uint8_t* header) {
    const MpegFields f = mpegFields(header);
    if (!mpegValid(header, f)) {
        return 0;
    }
    const unsigned bitrate = mpegBitrate(f);
    const int32_t sampleRate = MPEG_SAMPLE_RATES[f.versionBits][f.sampleRateIndex];
    const uint16_t samples = samplesPerFrame(f.versionBits, f.layerBits);
    const unsigned slotSize = f.layerBits == 3 ? 4 : 1;
    // Free format and reserved rates pass mpegValid and stop here, before the division by the
    // sample rate.
    if (bitrate == 0 || sampleRate == 0 || samples == 0) {
        return 0;
    }
    // Bits per second times samples, over eight times the sample rate. For layer III at 128 kbit/s
    // and 44100 Hz this is 128000 * 144 / 44100 = 417.96, cut to 417, or 418 with padding.
    float length = static_cast<float>(bitrate) * 1000.0f * (static_cast<float>(samples) * 0.125f) /
                   static_cast<float>(sampleRate);
    if (f.padding) {
        length += static_cast<float>(slotSize);
    }
    return static_cast<uint16_t>(length);
}

// The length depends on eleven header bits: version and layer (bits 4-1 of byte 1), bitrate, sample rate
// and padding (bits 7-1 of byte 2). Every listener send looks up the length of each frame it carries, so
// the lengths are worked out once for every combination.
constexpr std::size_t mpegLengthKey(const uint8_t* header) {
    // The lowest bits of both bytes are left out, as they do not affect the length. FB 90 gives 13
    // * 128 + 72 = 1736, and FA 90 shares that entry.
    return (static_cast<std::size_t>((header[1] >> 1) & 0x0F) << 7) | static_cast<std::size_t>(header[2] >> 1);
}

const std::array<uint16_t, 2048>& mpegLengthTable() {
    // Built on the first call, which C++ makes safe across threads for a local static, and
    // constant afterwards, so lookups need no lock.
    static const std::array<uint16_t, 2048> table = [] {
        std::array<uint16_t, 2048> lengths{};
        for (std::size_t key = 0; key < lengths.size(); ++key) {
            // Turns the key back into header bytes: 1736 becomes FA 90. This must stay the exact
            // inverse of mpegLengthKey, or some entries would be left at zero and others
            // overwritten.
            const std::array<uint8_t, 4> header = {0xFF, static_cast<uint8_t>(0xE0 | ((key >> 7) << 1)),
                                                   static_cast<uint8_t>((key & 0x7F) << 1), 0};
            lengths[mpegLengthKey(header.data())] = computeMpegFrameLength(header.data());
        }
        return lengths;
    }();
    return table;
}

} // namespace

uint16_t mpegFrameLength(const uint8_t* header) {
    // The key does not include the sync bits, so without this test ordinary data would be given
    // the length of some real header.
    if (header[0] != 0xFF || header[1] < 0xE0) {
        return 0;
    }
    return mpegLengthTable()[mpegLengthKey(header)];
}

uint16_t mpegSamplesPerFrame(const uint8_t* header) {
    return samplesPerFrame(static_cast<unsigned>(header[1] >> 3) & 3u, static_cast<unsigned>(header[1] >> 1) & 3u);
}

// A null output is skipped. Success does not mean the frame length is known: free format returns
// true with bitrate 0, while mpegFrameLength gives 0 for it.
bool parseMpegHeader(const uint8_t* header, int* version, int* layer, int* sampleRate, int* bitrate) {
    const MpegFields f = mpegFields(header);
    if (!mpegValid(header, f)) {
        return false;
    }
    if (version != nullptr) {
        *version = f.versionBits == 3 ? 1 : (f.versionBits == 2 ? 2 : 25);
    }
    if (layer != nullptr) {
        *layer = static_cast<int>(4 - f.layerBits);
    }
    if (sampleRate != nullptr) {
        *sampleRate = MPEG_SAMPLE_RATES[f.versionBits][f.sampleRateIndex];
    }
    if (bitrate != nullptr) {
        *bitrate = static_cast<int>(mpegBitrate(f));
    }
    return true;
}

uint16_t adtsFrameLength(const uint8_t* header) {
    if (!adtsSync(header)) {
        return 0;
    }
    // The 13 bits are the low two of byte 3, all of byte 4 and the top three of byte 5. Bytes 80
    // 2E 7F give 0 + 368 + 3 = 371.
    return static_cast<uint16_t>(((header[3] & 3u) << 11) | (static_cast<unsigned>(header[4]) << 3) |
                                 (static_cast<unsigned>(header[5]) >> 5));
}

bool parseAdtsHeader(const uint8_t* header, int& objectType, int& sampleRate, int& channelConfig) {
    if (!adtsSync(header)) {
        return false;
    }
    // The stored profile is one less than the object type, and the channel configuration straddles
    // bytes 2 and 3. Bytes 50 80 give object type 2, 44100 Hz and 2 channels.
    objectType = (header[2] >> 6) + 1;
    sampleRate = ADTS_SAMPLE_RATES[(header[2] >> 2) & 15];
    channelConfig = ((header[2] & 1) << 2) | (header[3] >> 6);
    return true;
}

// The second byte may be F8 to FB. F8 and F9 can also begin an ADTS header, and FA and FB an
// MPEG-1 layer III one, so a match alone does not settle the format.
bool isFlacFrameSync(const uint8_t* bytes) {
    return bytes[0] == 0xFF && (bytes[1] & 0xFC) == 0xF8;
}

// Reads the block size without checking the sync or the CRC, so the caller must already know that
// a frame starts here.
int32_t flacBlockSize(const uint8_t* header, size_t count, int& extraBytes) {
    extraBytes = 0;
    if (count < 4) {
        return 0;
    }
    const unsigned code = static_cast<unsigned>(header[2] >> 4);
    if (code != 6 && code != 7) {
        return fixedFlacBlockSize(code);
    }
    if (count < 5) {
        return 0;
    }
    // The stored size follows the coded number, whose first byte gives its length.
    const size_t at = 4 + static_cast<size_t>(leadingOnes(header[4]) == 0 ? 1 : leadingOnes(header[4]));
    const int extra = code == 6 ? 1 : 2;
    // With code 7, a one-byte coded number and count 6, the size would take bytes 5 and 6. That is
    // one too many, so the result is 0 and extraBytes stays 0.
    if (at + static_cast<size_t>(extra) > count) {
        return 0;
    }
    extraBytes = extra;
    if (code == 6) {
        return static_cast<int32_t>(header[at]) + 1;
    }
    // The size is stored less one, high byte first: 0F FF gives 4096.
    return ((static_cast<int32_t>(header[at]) << 8) | header[at + 1]) + 1;
}

// Fields are decoded in stream order, with an early return at the first bad one. Callers must test
// valid before relying on the result, because it is set only after the CRC has matched.
FlacFrameHeader parseFlacFrameHeader(const uint8_t* header, size_t count) {
    FlacFrameHeader result;
    // Six bytes is the shortest header: four fixed, one of coded number and the CRC.
    if (count < 6 || !isFlacFrameSync(header)) {
        return result;
    }
    result.blockingStrategy = header[1] & 1;
    result.channelAssignment = static_cast<uint8_t>(header[3] >> 4);
    if ((header[3] & 1) != 0) {
        return result;
    }

    const unsigned blockSizeCode = static_cast<unsigned>(header[2] >> 4);
    // Codes 6 and 7 keep their size after the coded number, so they are resolved further down,
    // once its length is known.
    if (blockSizeCode != 6 && blockSizeCode != 7) {
        result.blockSize = fixedFlacBlockSize(blockSizeCode);
        if (result.blockSize == 0) {
            return result;
        }
    }

    const unsigned sampleRateCode = header[2] & 15u;
    // The table ends at code 11. Higher codes end the decoding here, with valid still false.
    if (sampleRateCode >= FLAC_SAMPLE_RATES.size()) {
        return result;
    }
    result.sampleRate = FLAC_SAMPLE_RATES[sampleRateCode];

    // Assignments 0 to 7 are independent channels, one more than the code. 8 to 10 are the stereo
    // pairs coded with a side channel, and the rest are reserved.
    if (result.channelAssignment <= 7) {
        result.channels = static_cast<uint8_t>(result.channelAssignment + 1);
    } else if (result.channelAssignment <= 10) {
        result.channels = 2;
    } else {
        return result;
    }

    const int sampleSize = FLAC_SAMPLE_SIZES[(header[3] >> 1) & 7];
    // Tested while still signed, as -1 would become 255 in the unsigned field.
    if (sampleSize < 0) {
        return result;
    }
    result.bitsPerSample = static_cast<uint8_t>(sampleSize);

    // UTF-8-like coded number: n leading one bits announce n - 1 continuation bytes.
    size_t pos = 4;
    const uint8_t first = header[pos];
    if (first < 0x80) {
        result.codedNumber = first;
        pos += 1;
    } else {
        const int n = leadingOnes(first);
        // One leading one bit marks a continuation byte, which cannot come first, and eight is no
        // valid length. The count test covers all the bytes that the loop below reads.
        if (n < 2 || n > 7 || count < static_cast<size_t>(n) + 4) {
            return result;
        }
        uint64_t value = first & (0xFFu >> n);
        for (int i = 1; i < n; ++i) {
            const uint8_t next = header[pos + static_cast<size_t>(i)];
            if ((next & 0xC0) != 0x80) {
                return result;
            }
            // Each continuation byte adds six bits: C4 80 starts with 4 and becomes 4 * 64 + 0 =
            // 256. Seven bytes give at most 36 bits, well within the 64-bit value.
            value = (value << 6) | (next & 0x3Fu);
        }
        result.codedNumber = value;
        pos += static_cast<size_t>(n);
    }

    if (blockSizeCode == 6) {
        if (pos + 1 > count) {
            return result;
        }
        result.blockSize = static_cast<int32_t>(header[pos]) + 1;
        pos += 1;
    } else if (blockSizeCode == 7) {
        if (pos + 2 > count) {
            return result;
        }
        result.blockSize = ((static_cast<int32_t>(header[pos]) << 8) | header[pos + 1]) + 1;
        pos += 2;
    }

    // The checks so far cover only the bytes already consumed; the CRC byte needs one more.
    if (pos + 1 > count) {
        return result;
    }
    // The CRC covers everything from the sync up to the byte before it. On a mismatch headerLength
    // stays 0, though the other fields are filled in.
    if (flacCrc8(header, pos) == header[pos]) {
        result.valid = true;
        result.headerLength = pos + 1;
    }
    return result;
}
