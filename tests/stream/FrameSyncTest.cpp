#include "stream/FrameParsers.h"
#include "stream/StreamAudioBuffer.h"
#include "support/TestSupport.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
using tavl::test::haveTool;
using tavl::test::TempTree;

// ---- Hand-built streams

// Filler that never holds a sync byte (0xFF), an "OggS" or a transport packet pair.
Bytes junk(int64_t length) {
    Bytes bytes(static_cast<std::size_t>(length));
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<uint8_t>(i % 251);
    }
    return bytes;
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const auto& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

Bytes repeatFrame(const Bytes& frame, int count) {
    Bytes all;
    for (int i = 0; i < count; ++i) {
        all.insert(all.end(), frame.begin(), frame.end());
    }
    return all;
}

// An ADTS frame (no CRC) with a zero payload.
Bytes adtsFrame(int objectType, int frequencyIndex, int channels, int length) {
    Bytes frame(static_cast<std::size_t>(length), 0);
    frame[0] = 0xFF;
    frame[1] = 0xF1;
    frame[2] = static_cast<uint8_t>(((objectType - 1) << 6) | (frequencyIndex << 2) | (channels >> 2));
    frame[3] = static_cast<uint8_t>(((channels & 3) << 6) | ((length >> 11) & 3));
    frame[4] = static_cast<uint8_t>((length >> 3) & 0xFF);
    frame[5] = static_cast<uint8_t>(((length & 7) << 5) | 0x1F);
    frame[6] = 0xFC;
    return frame;
}

constexpr unsigned SYNC_MPEG25 = 0, SYNC_MPEG2 = 2, SYNC_MPEG1 = 3;
constexpr unsigned SYNC_LAYER3 = 1, SYNC_LAYER2 = 2, SYNC_LAYER1 = 3;

// An MPEG audio frame with a zero payload; free-format headers (bitrate index 0) need a length.
Bytes mpegFrame(unsigned versionBits, unsigned layerBits, unsigned bitrateIndex, unsigned rateIndex,
                int freeLength = 0) {
    const std::array<uint8_t, 4> header = {
        0xFF, static_cast<uint8_t>(0xE0 | (versionBits << 3) | (layerBits << 1) | 1),
        static_cast<uint8_t>((bitrateIndex << 4) | (rateIndex << 2)), 0xC4};
    const int length = freeLength != 0 ? freeLength : mpegFrameLength(header.data());
    Bytes frame(static_cast<std::size_t>(length), 0);
    std::copy(header.begin(), header.end(), frame.begin());
    return frame;
}

const Bytes mp3Frame = mpegFrame(SYNC_MPEG1, SYNC_LAYER3, 9, 0); // 128 kbit/s, 44100 Hz: 417 bytes

// A FLAC frame header (fixed blocking, 4096 samples, 44100 Hz, stereo, 16 bits) and zero payload.
// Alignment checks only the sync and the block size, so the CRC-8 is left 0.
Bytes flacFrame(int length) {
    Bytes frame(static_cast<std::size_t>(length), 0);
    frame[0] = 0xFF;
    frame[1] = 0xF8;
    frame[2] = 0xC9;
    frame[3] = 0x18;
    return frame;
}

Bytes oggPage(int length) {
    Bytes page(static_cast<std::size_t>(length), 0);
    std::memcpy(page.data(), "OggS", 4);
    return page;
}

// An Ogg page whose segment table gives exactly its length (at least 28 bytes), body bytes from `fill`.
Bytes wholeOggPage(int length, uint8_t fill) {
    Bytes page(static_cast<std::size_t>(length), fill);
    std::memcpy(page.data(), "OggS", 4);
    std::fill(page.begin() + 4, page.begin() + 27, 0);
    for (int segments = 1; segments < 256; ++segments) {
        const int body = length - 27 - segments;
        if (body >= 0 && body / 255 + 1 == segments) {
            page[26] = static_cast<uint8_t>(segments);
            for (int i = 0; i < segments; ++i) {
                page[static_cast<std::size_t>(27 + i)] = static_cast<uint8_t>(i + 1 < segments ? 255 : body % 255);
            }
            return page;
        }
    }
    throw std::invalid_argument("no segment table for that page length");
}

std::shared_ptr<StreamAudioBuffer> ringWith(int64_t capacity, std::initializer_list<Bytes> writes) {
    auto buffer = std::make_shared<StreamAudioBuffer>(capacity);
    for (const auto& bytes : writes) {
        buffer->write(bytes.data(), static_cast<int64_t>(bytes.size()));
    }
    return buffer;
}

// A reader at a stream offset (a place in the ring's running total) still held in the ring.
StreamAudioBufferReader readerAt(const std::shared_ptr<StreamAudioBuffer>& buffer, uint64_t streamOffset) {
    StreamAudioBufferReader reader(buffer);
    if (buffer->totalWritten.load() > static_cast<uint64_t>(buffer->capacity())) {
        reader.setStartPosition(StartMode::Oldest);
    }
    reader.advance(static_cast<int64_t>(streamOffset - reader.getReadTotal()));
    return reader;
}

// A fresh ring is written from stream offset 0, so a stream offset maps to ring index offset % capacity.
void expectReaderAt(const StreamAudioBufferReader& reader, uint64_t streamOffset) {
    const auto& buffer = reader.getBuffer();
    EXPECT_EQ(reader.getReadTotal(), streamOffset);
    EXPECT_EQ(reader.getReadPosition(),
              static_cast<int64_t>(streamOffset % static_cast<uint64_t>(buffer->capacity())));
    EXPECT_FALSE(reader.isLapped());
    EXPECT_EQ(buffer->totalWritten.load() - reader.getReadTotal(),
              static_cast<uint64_t>(reader.bytesAvailable()));
}

// ---- Encoded audio, made with ffmpeg from its sine source

struct Encoding {
    const char* label;
    int sampleRate;
    std::string codecArgs;
    SyncType sync;
    AudioCodec codec;
    int bitrate;
    int bitrateTolerance;
};

// Six seconds of a 440 Hz stereo sine.
Bytes encode(const TempTree& tree, const Encoding& encoding) {
    const auto path = tree.root() / "audio.bin";
    std::vector<std::string> args = {"-hide_banner",
                                     "-loglevel",
                                     "error",
                                     "-nostdin",
                                     "-y",
                                     "-f",
                                     "lavfi",
                                     "-i",
                                     "sine=frequency=440:sample_rate=" + std::to_string(encoding.sampleRate) +
                                         ":duration=6",
                                     "-ac",
                                     "2"};
    std::string word;
    for (const char c : encoding.codecArgs + " ") {
        if (c != ' ') {
            word += c;
        } else if (!word.empty()) {
            args.push_back(word);
            word.clear();
        }
    }
    args.push_back(path.string());
    tavl::test::ChildProcess ffmpeg(tree.root(), "ffmpeg", "ffmpeg", args);
    if (ffmpeg.wait(std::chrono::seconds(60)) != 0) {
        throw std::runtime_error("ffmpeg failed: " + ffmpeg.stderrText());
    }
    const std::string text = tavl::test::readFile(path);
    return {text.begin(), text.end()};
}

const Encoding mp3At128 = {"MP3 128k 44100",
                           44100,
                           "-c:a libmp3lame -b:a 128k -f mp3",
                           SyncType::MPEGAudio,
                           AudioCodec::MP3,
                           128,
                           0};
const Encoding mp3At22050 = {"MP3 64k 22050 (MPEG-2)",
                             22050,
                             "-c:a libmp3lame -b:a 64k -f mp3",
                             SyncType::MPEGAudio,
                             AudioCodec::MP3,
                             64,
                             0};
const Encoding mp2At48000 = {
    "MP2 192k 48000", 48000, "-c:a mp2 -b:a 192k -f mp2", SyncType::MPEGAudio, AudioCodec::MP2, 192, 0};
const Encoding aacAt44100 = {
    "AAC-LC 128k 44100", 44100, "-c:a aac -b:a 128k -f adts", SyncType::ADTS, AudioCodec::AACLC, 128, 32};
const Encoding flacAt44100 = {
    "FLAC 44100", 44100, "-c:a flac -f flac", SyncType::FLAC, AudioCodec::FLAC, 0, 0};

struct Frame {
    uint64_t offset;
    int64_t length;
};

// Frame offsets of a whole file, found by walking it frame by frame with the header decoders.
std::vector<Frame> framesOf(const Bytes& file, SyncType sync) {
    std::vector<Frame> frames;
    std::size_t at = 0;
    if (sync == SyncType::MPEGAudio) {
        if (file.size() > 10 && std::memcmp(file.data(), "ID3", 3) == 0) {
            at = 10 + ((file[6] & 0x7Fu) << 21 | (file[7] & 0x7Fu) << 14 | (file[8] & 0x7Fu) << 7 |
                       (file[9] & 0x7Fu));
        }
        while (at + 4 <= file.size()) {
            const uint16_t length = mpegFrameLength(file.data() + at);
            if (length == 0) {
                break;
            }
            frames.push_back({at, length});
            at += length;
        }
    } else if (sync == SyncType::ADTS) {
        while (at + 9 <= file.size()) {
            const uint16_t length = adtsFrameLength(file.data() + at);
            if (length == 0) {
                break;
            }
            frames.push_back({at, length});
            at += length;
        }
    } else if (sync == SyncType::FLAC) {
        // Past "fLaC" and the metadata blocks, frames carry consecutive frame numbers: a header with
        // a matching CRC-8 and the next number is the next frame.
        at = 4;
        bool last = false;
        while (!last && at + 4 <= file.size()) {
            last = (file[at] & 0x80) != 0;
            at += 4 + (static_cast<std::size_t>(file[at + 1]) << 16 | file[at + 2] << 8 | file[at + 3]);
        }
        uint64_t number = 0;
        for (; at + 16 <= file.size(); ++at) {
            if (!isFlacFrameSync(file.data() + at)) {
                continue;
            }
            const auto header = parseFlacFrameHeader(file.data() + at, 16);
            if (header.valid && header.codedNumber == number) {
                if (!frames.empty()) {
                    frames.back().length = static_cast<int64_t>(at - frames.back().offset);
                }
                frames.push_back({at, 0});
                ++number;
            }
        }
    } else if (sync == SyncType::Ogg) {
        while (at + 27 <= file.size() && std::memcmp(file.data() + at, "OggS", 4) == 0) {
            const std::size_t segments = file[at + 26];
            std::size_t length = 27 + segments;
            for (std::size_t s = 0; s < segments && at + 27 + s < file.size(); ++s) {
                length += file[at + 27 + s];
            }
            frames.push_back({at, static_cast<int64_t>(length)});
            at += length;
        }
    }
    return frames;
}

// ---- Plain helpers

TEST(FrameLengthBoundTest, ScalesWithTheBitrateInSteps) {
    const std::pair<int, int64_t> rows[] = {{0, 750},    {-64, 750},  {127, 750},
                                            {128, 1500}, {191, 1500}, {320, 3750}};
    for (const auto& [bitrate, bound] : rows) {
        SCOPED_TRACE(bitrate);
        EXPECT_EQ(frameLengthBound(bitrate), bound);
    }
}

TEST(FindFrameStartTest, FindsTheFirstFrameFollowedByAPlausibleOne) {
    const Bytes aac = adtsFrame(2, 4, 2, 372);
    struct Row {
        const char* label;
        Bytes block;
        int64_t start;
        SyncType sync;
        int bitrate;
        int expected;
    };
    const Row rows[] = {
        {"MPEG after junk", concat({junk(37), mp3Frame, mp3Frame}), 0, SyncType::MPEGAudio, 128, 37},
        {"MPEG from a start past the first frame", concat({junk(37), mp3Frame, mp3Frame, mp3Frame}), 38,
         SyncType::MPEGAudio, 128, 37 + 417},
        {"MPEG frame running past the block counts",
         concat({junk(10), Bytes(mp3Frame.begin(), mp3Frame.begin() + 100)}), 0, SyncType::MPEGAudio, 128,
         10},
        // The follower's header lies partly past the block: it is not read.
        {"MPEG follower cut by the block's end", concat({junk(10), mp3Frame, Bytes{0xFF, 0xFB}}), 0,
         SyncType::MPEGAudio, 128, 10},
        {"MPEG lone header followed by junk", concat({junk(10), mp3Frame, junk(500)}), 0, SyncType::MPEGAudio,
         128, 0},
        {"ADTS after junk", concat({junk(21), aac, aac}), 0, SyncType::ADTS, 128, 21},
        {"ADTS follower cut by the block's end", concat({junk(21), aac, Bytes{0xFF, 0xF1, 0x50}}), 0,
         SyncType::ADTS, 128, 21},
        {"ADTS frame not shorter than the bound",
         concat({junk(21), adtsFrame(2, 4, 2, 800), adtsFrame(2, 4, 2, 800)}), 0, SyncType::ADTS, 0, 0},
        {"start offset equal to the length", concat({junk(37), mp3Frame, mp3Frame}), 37 + 2 * 417,
         SyncType::MPEGAudio, 128, 0},
        {"negative start offset", concat({junk(37), mp3Frame, mp3Frame}), -1, SyncType::MPEGAudio, 128, 0},
        {"other framing", concat({oggPage(100), oggPage(100)}), 0, SyncType::Ogg, 128, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        // A copy ends where its allocation ends, so the sanitizers catch a read past the block.
        const Bytes block(row.block);
        EXPECT_EQ(findFrameStart(block.data(), static_cast<int64_t>(block.size()), row.start, row.sync,
                                 row.bitrate),
                  row.expected);
    }
}

TEST(FindFrameStartTest, BlockLongerThanAnIntIsRefused) {
    const uint8_t byte = 0;
    // Refused before any byte is read.
    EXPECT_THROW(findFrameStart(&byte, int64_t{INT_MAX} + 1, 0, SyncType::MPEGAudio, 128),
                 std::overflow_error);
}

// ---- Header reads at a ring position

TEST(RingHeaderReadTest, JoinsAcrossTheRingEndButNeverPastTheWritePosition) {
    // Header bytes at the ring's end continue at its start.
    {
        auto buffer = ringWith(64, {junk(62), Bytes(mp3Frame.begin(), mp3Frame.begin() + 10)});
        StreamAudioBufferReader reader(buffer);
        EXPECT_EQ(reader.mpegFrameInfoAt(62), (std::pair<uint16_t, uint16_t>{1152, 417}));
        EXPECT_EQ(reader.mpegFrameInfoAt(62 + 64), (std::pair<uint16_t, uint16_t>{1152, 417}));
        const Bytes adtsFull = adtsFrame(2, 4, 2, 372);
        auto adts = ringWith(64, {junk(60), Bytes(adtsFull.begin(), adtsFull.begin() + 12)});
        EXPECT_EQ(StreamAudioBufferReader(adts).adtsFrameLengthAt(60), 372);
    }
    // A header cut by the write position is not completed with bytes from the ring's start, which
    // here would make a valid header of it.
    {
        const Bytes tail = {0xFF, 0xFB};
        auto buffer = ringWith(64, {Bytes{0x90, 0x00}, junk(20), tail});
        StreamAudioBufferReader reader(buffer);
        EXPECT_EQ(reader.mpegFrameInfoAt(22).second, 0);

        const Bytes adts = adtsFrame(2, 4, 2, 372);
        auto adtsBuffer = ringWith(
            64, {Bytes(adts.begin() + 3, adts.begin() + 9), junk(20), Bytes(adts.begin(), adts.begin() + 3)});
        EXPECT_EQ(StreamAudioBufferReader(adtsBuffer).adtsFrameLengthAt(26), 0);
    }
}

// ---- Format probe

TEST(ProbeFormatTest, AppliesTheProbeRules) {
    constexpr uint32_t untouchedRate = 777;
    constexpr int32_t untouchedBitrate = -7;
    struct Row {
        const char* label;
        int64_t capacity;
        std::vector<Bytes> writes;
        SyncType sync;
        AudioCodec codec;
        uint32_t sampleRate;
        uint32_t coreSampleRate;
        int32_t bitrate;
    };
    const Bytes lc44100 = adtsFrame(2, 4, 2, 372);
    const Row rows[] = {
        {"fewer than 16384 bytes",
         128000,
         {repeatFrame(lc44100, 44)},
         SyncType::ADTS,
         AudioCodec::Uninitialized,
         untouchedRate,
         untouchedRate,
         untouchedBitrate},
        // 372 bytes at 44100 Hz count 125 per frame: (1000 / 8 + 4) rounded down to a multiple of 8.
        {"ADTS AAC-LC 44100",
         128000,
         {repeatFrame(lc44100, 45)},
         SyncType::ADTS,
         AudioCodec::AACLC,
         44100,
         44100,
         128},
        {"ADTS 22050 stereo is HE-AAC v1",
         128000,
         {repeatFrame(adtsFrame(2, 7, 2, 300), 60)},
         SyncType::ADTS,
         AudioCodec::HEAACv1,
         44100,
         22050,
         48},
        {"ADTS 24000 mono is HE-AAC v2",
         128000,
         {repeatFrame(adtsFrame(2, 6, 1, 200), 90)},
         SyncType::ADTS,
         AudioCodec::HEAACv2,
         48000,
         24000,
         40},
        {"ADTS 22050 mono is HE-AAC v2",
         128000,
         {repeatFrame(adtsFrame(2, 7, 1, 200), 90)},
         SyncType::ADTS,
         AudioCodec::HEAACv2,
         44100,
         22050,
         32},
        {"ADTS AAC Main",
         128000,
         {repeatFrame(adtsFrame(1, 4, 2, 372), 45)},
         SyncType::ADTS,
         AudioCodec::Unknown,
         44100,
         44100,
         128},
        {"ADTS not starting on a header",
         128000,
         {junk(1), repeatFrame(lc44100, 45)},
         SyncType::ADTS,
         AudioCodec::Unknown,
         untouchedRate,
         untouchedRate,
         untouchedBitrate},
        // Eight frames of 2100 bytes, and the window ends before a ninth header: none is counted.
        {"ADTS with fewer than nine frames leaves the bitrate",
         128000,
         {repeatFrame(adtsFrame(2, 4, 2, 2100), 8), junk(3)},
         SyncType::ADTS,
         AudioCodec::AACLC,
         44100,
         44100,
         untouchedBitrate},
        // 1100-byte frames: 15 frames reached, the last 7 counted at 370 each.
        {"ADTS bitrate averages the frames counted",
         128000,
         {repeatFrame(adtsFrame(2, 4, 2, 1100), 15)},
         SyncType::ADTS,
         AudioCodec::AACLC,
         44100,
         44100,
         368},
        {"MPEG-1 layer III after junk",
         128000,
         {junk(1000), repeatFrame(mp3Frame, 50)},
         SyncType::MPEGAudio,
         AudioCodec::MP3,
         44100,
         44100,
         128},
        {"MPEG-2 layer II",
         128000,
         {repeatFrame(mpegFrame(SYNC_MPEG2, SYNC_LAYER2, 8, 1), 60)},
         SyncType::MPEGAudio,
         AudioCodec::MP2,
         24000,
         24000,
         64},
        {"MPEG-1 layer I",
         128000,
         {repeatFrame(mpegFrame(SYNC_MPEG1, SYNC_LAYER1, 8, 0), 60)},
         SyncType::MPEGAudio,
         AudioCodec::Unknown,
         44100,
         44100,
         256},
        {"MPEG 2.5",
         128000,
         {repeatFrame(mpegFrame(SYNC_MPEG25, SYNC_LAYER3, 8, 0), 60)},
         SyncType::MPEGAudio,
         AudioCodec::Unknown,
         11025,
         11025,
         64},
        {"MPEG free format",
         128000,
         {repeatFrame(mpegFrame(SYNC_MPEG1, SYNC_LAYER3, 0, 0, 400), 60)},
         SyncType::MPEGAudio,
         AudioCodec::Unknown,
         untouchedRate,
         untouchedRate,
         untouchedBitrate},
        {"FLAC",
         128000,
         {junk(20000)},
         SyncType::FLAC,
         AudioCodec::FLAC,
         untouchedRate,
         untouchedRate,
         untouchedBitrate},
        {"Ogg",
         128000,
         {repeatFrame(oggPage(4000), 5)},
         SyncType::Ogg,
         AudioCodec::Unknown,
         untouchedRate,
         untouchedRate,
         untouchedBitrate},
        {"transport stream",
         128000,
         {junk(20000)},
         SyncType::MPEGTS,
         AudioCodec::Unknown,
         untouchedRate,
         untouchedRate,
         untouchedBitrate},
        // Only the bytes from the ring's start to the write position are probed.
        {"wrapped ring reads from its start",
         40000,
         {repeatFrame(adtsFrame(2, 3, 2, 400), 100), repeatFrame(lc44100, 54)},
         SyncType::ADTS,
         AudioCodec::AACLC,
         44100,
         44100,
         128},
        {"wrapped ring with the write position below 16384",
         40000,
         {repeatFrame(lc44100, 135)},
         SyncType::ADTS,
         AudioCodec::Uninitialized,
         untouchedRate,
         untouchedRate,
         untouchedBitrate},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        StreamAudioBuffer buffer(row.capacity);
        for (const auto& bytes : row.writes) {
            buffer.write(bytes.data(), static_cast<int64_t>(bytes.size()));
        }
        uint32_t sampleRate = untouchedRate;
        uint32_t coreSampleRate = untouchedRate;
        int32_t bitrate = untouchedBitrate;
        EXPECT_EQ(buffer.probeFormat(row.sync, sampleRate, coreSampleRate, bitrate), row.codec);
        EXPECT_EQ(sampleRate, row.sampleRate);
        EXPECT_EQ(coreSampleRate, row.coreSampleRate);
        EXPECT_EQ(bitrate, row.bitrate);
    }
}

TEST(ProbeFormatTest, DetectsEncodedAudio) {
    if (!haveTool("ffmpeg")) {
        GTEST_SKIP() << "ffmpeg is not installed";
    }
    const Encoding rows[] = {
        {"MP3 64k 44100", 44100, "-c:a libmp3lame -b:a 64k -f mp3", SyncType::MPEGAudio, AudioCodec::MP3, 64,
         0},
        {"MP3 128k 48000", 48000, "-c:a libmp3lame -b:a 128k -f mp3", SyncType::MPEGAudio, AudioCodec::MP3,
         128, 0},
        {"MP3 320k 44100", 44100, "-c:a libmp3lame -b:a 320k -f mp3", SyncType::MPEGAudio, AudioCodec::MP3,
         320, 0},
        mp3At22050,
        {"MP3 32k 16000 (MPEG-2)", 16000, "-c:a libmp3lame -b:a 32k -f mp3", SyncType::MPEGAudio,
         AudioCodec::MP3, 32, 0},
        mp2At48000,
        {"MP2 64k 24000 (MPEG-2)", 24000, "-c:a mp2 -b:a 64k -f mp2", SyncType::MPEGAudio, AudioCodec::MP2,
         64, 0},
        aacAt44100,
        flacAt44100,
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        TempTree tree;
        const Bytes file = encode(tree, row);
        ASSERT_GT(file.size(), 20000u);
        StreamAudioBuffer buffer(row.sync == SyncType::FLAC ? 4194304 : 128000);
        buffer.write(file.data(),
                     std::min<int64_t>(static_cast<int64_t>(file.size()), buffer.capacity() - 1));
        uint32_t sampleRate = 0;
        uint32_t coreSampleRate = 0;
        int32_t bitrate = 0;
        EXPECT_EQ(buffer.probeFormat(row.sync, sampleRate, coreSampleRate, bitrate), row.codec);
        if (row.codec == AudioCodec::FLAC) {
            continue;
        }
        EXPECT_EQ(sampleRate, static_cast<uint32_t>(row.sampleRate));
        EXPECT_EQ(coreSampleRate, static_cast<uint32_t>(row.sampleRate));
        EXPECT_NEAR(bitrate, row.bitrate, row.bitrateTolerance);
    }
}

// ---- Read-position sync and look-ahead on encoded audio

// The first frame at or after a stream offset that the sync accepts: one whose follower is a frame
// too; ADTS frames and their followers must also be shorter than the bound and longer than 30.
std::optional<uint64_t> expectedFrame(const std::vector<Frame>& frames, uint64_t base, uint64_t from,
                                      const Encoding& encoding) {
    const int64_t bound = frameLengthBound(encoding.bitrate);
    for (std::size_t i = 0; i + 1 < frames.size(); ++i) {
        if (base + frames[i].offset < from) {
            continue;
        }
        if (encoding.sync == SyncType::ADTS &&
            (frames[i].length <= 30 || frames[i].length >= bound || frames[i + 1].length <= 30 ||
             frames[i + 1].length >= bound)) {
            continue;
        }
        return base + frames[i].offset;
    }
    return std::nullopt;
}

TEST(SyncToFrameTest, LandsOnFrameStartsOfEncodedAudio) {
    if (!haveTool("ffmpeg")) {
        GTEST_SKIP() << "ffmpeg is not installed";
    }
    constexpr int64_t capacity = 32768;
    for (const auto& encoding : {mp3At128, mp3At22050, mp2At48000, aacAt44100, flacAt44100}) {
        SCOPED_TRACE(encoding.label);
        TempTree tree;
        const Bytes file = encode(tree, encoding);
        const auto frames = framesOf(file, encoding.sync);
        ASSERT_GT(frames.size(), 20u);

        // After junk: a ring that has not wrapped, holding junk and the file's start.
        {
            SCOPED_TRACE("after junk");
            constexpr uint64_t junkLength = 5000;
            auto buffer = ringWith(capacity, {junk(junkLength), Bytes(file.begin(), file.begin() + 20000)});
            StreamAudioBufferReader reader(buffer);
            reader.syncToFrame(encoding.sync, encoding.bitrate);
            expectReaderAt(reader, junkLength + frames.front().offset);
        }

        // Across the ring's end: junk first, sized so that a frame in the file's second half starts
        // two bytes before the ring's end and its header continues at the ring's start.
        const auto target = std::find_if(frames.begin(), frames.end(), [&](const Frame& frame) {
            return frame.offset + static_cast<uint64_t>(capacity) / 2 >= file.size();
        });
        ASSERT_NE(target, frames.end());
        const uint64_t junkLength = (capacity - 2 - target->offset % capacity + capacity) % capacity;
        auto buffer = ringWith(capacity, {junk(static_cast<int64_t>(junkLength)), file});
        const uint64_t targetOffset = junkLength + target->offset;
        ASSERT_EQ(targetOffset % capacity, static_cast<uint64_t>(capacity - 2));
        const uint64_t oldest = buffer->totalWritten.load() - (capacity - 1);
        const uint64_t starts[] = {targetOffset - 100, targetOffset, oldest, targetOffset + 1};
        for (const uint64_t start : starts) {
            SCOPED_TRACE("from stream offset " + std::to_string(start));
            const auto expected = expectedFrame(frames, junkLength, start, encoding);
            ASSERT_TRUE(expected.has_value());
            StreamAudioBufferReader reader = readerAt(buffer, start);
            if (encoding.sync == SyncType::MPEGAudio || encoding.sync == SyncType::ADTS) {
                const FrameLocation next = reader.findNextFrame(encoding.sync, encoding.bitrate);
                const auto frame = std::find_if(frames.begin(), frames.end(), [&](const Frame& f) {
                    return junkLength + f.offset == *expected;
                });
                EXPECT_EQ(next.position, static_cast<int64_t>(*expected % capacity));
                EXPECT_EQ(next.frameLength, frame->length);
                EXPECT_EQ(next.samplesPerFrame, encoding.sync == SyncType::ADTS
                                                    ? 1024
                                                    : mpegSamplesPerFrame(file.data() + frame->offset));
                EXPECT_EQ(reader.getReadTotal(), start) << "the look-ahead does not move";
            }
            reader.syncToFrame(encoding.sync, encoding.bitrate);
            expectReaderAt(reader, *expected);
        }
    }
}

// A header whose CRC-8 does not match is no frame start: the sync goes on to the next frame.
TEST(SyncToFrameTest, SkipsFlacHeaderWithBadCrc) {
    if (!haveTool("ffmpeg")) {
        GTEST_SKIP() << "ffmpeg is not installed";
    }
    TempTree tree;
    Bytes file = encode(tree, flacAt44100);
    const auto frames = framesOf(file, SyncType::FLAC);
    ASSERT_GT(frames.size(), 12u);
    const Frame& broken = frames[10];
    const auto header = parseFlacFrameHeader(file.data() + broken.offset, 16);
    ASSERT_TRUE(header.valid);
    file[broken.offset + header.headerLength - 1] ^= 0x5A;

    auto buffer = ringWith(4194304, {file});
    StreamAudioBufferReader reader = readerAt(buffer, broken.offset - 10);
    reader.syncToFrame(SyncType::FLAC, 0);
    expectReaderAt(reader, frames[11].offset);
}

TEST(SyncToFrameTest, OggSyncMovesBackToThePageStart) {
    if (!haveTool("ffmpeg")) {
        GTEST_SKIP() << "ffmpeg is not installed";
    }
    TempTree tree;
    const Bytes file =
        encode(tree, {"Vorbis", 44100, "-c:a libvorbis -f ogg", SyncType::Ogg, AudioCodec::Vorbis, 0, 0});
    const auto pages = framesOf(file, SyncType::Ogg);
    ASSERT_GT(pages.size(), 6u);
    ASSERT_EQ(pages.back().offset + static_cast<uint64_t>(pages.back().length), file.size());

    // Junk first, so that a page's capture pattern crosses the ring's end.
    constexpr int64_t capacity = 16384;
    const Frame& page = pages[pages.size() / 2];
    const uint64_t junkLength = (capacity - 2 - page.offset % capacity + capacity) % capacity;
    auto buffer = ringWith(capacity, {junk(static_cast<int64_t>(junkLength)), file});
    const uint64_t pageOffset = junkLength + page.offset;
    ASSERT_LT(buffer->totalWritten.load() - pageOffset, static_cast<uint64_t>(capacity - 200));
    for (const uint64_t start : {pageOffset + 100, pageOffset + 1, pageOffset}) {
        SCOPED_TRACE(start);
        StreamAudioBufferReader reader = readerAt(buffer, start);
        reader.syncToFrame(SyncType::Ogg, 0);
        expectReaderAt(reader, pageOffset);
    }
}

// Backwards, the Ogg sync looks only at bytes still held behind the reader: never past the oldest
// byte into the newest ones, which lie ahead of the reader.
TEST(SyncToFrameTest, OggSyncStaysWithinTheBytesBehindTheReader) {
    // Ring of 1000 holding stream offsets 500 to 1499; the oldest byte is at ring index 500. A reader
    // there would be a whole ring behind: it would see nothing to read and be lapped by the next write.
    struct Row {
        const char* label;
        uint64_t captureAt;
        uint64_t readerAt;
        std::optional<uint64_t> expected;
    };
    const Row rows[] = {
        {"capture ahead of the reader only", 1300, 900, std::nullopt},
        {"capture at the oldest byte", 500, 900, std::nullopt},
        {"capture after the oldest byte", 501, 900, 501},
        {"capture behind the reader", 700, 900, 700},
        {"capture at the reader", 900, 900, 900},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        Bytes stream = junk(1500);
        std::memcpy(stream.data() + row.captureAt, "OggS", 4);
        auto buffer = ringWith(1000, {stream});
        StreamAudioBufferReader reader = readerAt(buffer, row.readerAt);
        reader.syncToFrame(SyncType::Ogg, 0);
        expectReaderAt(reader, row.expected.value_or(row.readerAt));
    }
}

// A capture pattern that is only partly written does not count, even where the byte after the write
// position (from an older lap) would complete it.
TEST(SyncToFrameTest, OggSyncNeedsTheWholeCapturePatternWritten) {
    Bytes stream = junk(1500);
    stream[500] = 'S'; // ring index 500 is the byte after the write position
    std::memcpy(stream.data() + 1497, "Ogg", 3);
    auto buffer = ringWith(1000, {stream});
    StreamAudioBufferReader reader = readerAt(buffer, 1497);
    reader.syncToFrame(SyncType::Ogg, 0);
    expectReaderAt(reader, 1497);
}

// The running total moves with the read position, so a synced reader is lapped exactly when the
// writer overwrites its next byte, whichever way the sync moved it.
TEST(SyncToFrameTest, SyncedReaderIsLappedExactlyWhenItsNextByteIsOverwritten) {
    struct Row {
        const char* label;
        Bytes stream;
        SyncType sync;
        uint64_t start;
        uint64_t frame;
    };
    const Row rows[] = {
        {"forward", concat({junk(300), repeatFrame(mp3Frame, 4)}), SyncType::MPEGAudio, 100, 300},
        {"backward", concat({junk(300), repeatFrame(oggPage(400), 3)}), SyncType::Ogg, 900, 700},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        constexpr int64_t capacity = 4096;
        auto buffer = ringWith(capacity, {row.stream});
        StreamAudioBufferReader reader = readerAt(buffer, row.start);
        reader.syncToFrame(row.sync, 128);
        expectReaderAt(reader, row.frame);
        const Bytes more = junk(static_cast<int64_t>(row.frame + capacity - buffer->totalWritten.load()));
        buffer->write(more.data(), static_cast<int64_t>(more.size()));
        EXPECT_FALSE(reader.isLapped());
        buffer->write(more.data(), 1);
        EXPECT_TRUE(reader.isLapped());
    }
}

TEST(SyncToFrameTest, TransportStreamSyncTakesTheSecondOfTwoPacketsAndPrintsTheirHeaders) {
    Bytes stream(1200, 0);
    const auto packet = [&](std::size_t at, std::array<uint8_t, 4> header) {
        std::copy(header.begin(), header.end(), stream.begin() + static_cast<std::ptrdiff_t>(at));
    };
    packet(300, {0x47, 0x00, 0x11, 0x10}); // no packet follows 188 bytes on
    packet(600, {0x47, 0x41, 0x00, 0x10}); // payload start, PID 256
    packet(788, {0x47, 0xA0, 0x21, 0x10}); // error and priority bits, PID 33
    packet(976, {0x47, 0x00, 0x21, 0x11});
    auto buffer = ringWith(4096, {stream});
    StreamAudioBufferReader reader(buffer);

    testing::internal::CaptureStdout();
    reader.syncToFrame(SyncType::MPEGTS, 0);
    const std::string printed = testing::internal::GetCapturedStdout();
    expectReaderAt(reader, 788);
    EXPECT_EQ(printed, "TEI:\t0\nPUSI:\t0\nTP:\t0\nPID:\t17\n"
                       "TEI:\t0\nPUSI:\t1\nTP:\t0\nPID:\t256\n"
                       "TEI:\t1\nPUSI:\t0\nTP:\t1\nPID:\t33\n");
}

// Pins a frame's duration read from its own header: segment timestamps add it up, so a declared rate that
// differs from the audio's, or an ADTS frame of several blocks, must not change it.
TEST(SyncToFrameTest, NextFrameCarriesItsOwnRateAndSamples) {
    Bytes twoBlocks = adtsFrame(2, 6, 2, 372);
    twoBlocks[6] = 0xFD;
    const struct {
        const char* label;
        Bytes frame;
        SyncType sync;
        int64_t samples;
        int64_t rate;
    } rows[] = {
        {"MPEG-1 layer III at 44100 Hz", mp3Frame, SyncType::MPEGAudio, 1152, 44100},
        {"MPEG-1 layer III at 48000 Hz", mpegFrame(SYNC_MPEG1, SYNC_LAYER3, 9, 1), SyncType::MPEGAudio, 1152, 48000},
        {"MPEG-2 layer III at 22050 Hz", mpegFrame(SYNC_MPEG2, SYNC_LAYER3, 8, 0), SyncType::MPEGAudio, 576, 22050},
        {"ADTS at 48000 Hz", adtsFrame(2, 3, 2, 372), SyncType::ADTS, 1024, 48000},
        {"ADTS of two blocks at 24000 Hz", twoBlocks, SyncType::ADTS, 2048, 24000},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        auto buffer = ringWith(16384, {concat({junk(10), repeatFrame(row.frame, 12)})});
        StreamAudioBufferReader reader = readerAt(buffer, 0);
        const FrameLocation next = reader.findNextFrame(row.sync, 128);
        ASSERT_EQ(static_cast<int64_t>(row.frame.size()), next.frameLength);
        EXPECT_EQ(row.samples, next.samplesPerFrame);
        EXPECT_EQ(row.rate, next.sampleRate);
    }
}

TEST(SyncToFrameTest, NothingFoundLeavesTheReaderWhereItWas) {
    struct Row {
        const char* label;
        Bytes stream;
        SyncType sync;
        uint64_t start;
    };
    const Row rows[] = {
        {"empty ring", {}, SyncType::MPEGAudio, 0},
        {"MPEG with 4 bytes buffered", Bytes(mp3Frame.begin(), mp3Frame.begin() + 4), SyncType::MPEGAudio, 0},
        {"MPEG frame whose follower is not written yet", concat({junk(50), mp3Frame, Bytes{0xFF}}),
         SyncType::MPEGAudio, 0},
        {"ADTS with no more than the bound available", concat({junk(10), repeatFrame(adtsFrame(2, 4, 2, 372), 2)}),
         SyncType::ADTS, 0},
        {"FLAC junk", junk(3000), SyncType::FLAC, 0},
        {"Ogg capture ahead of the reader", concat({junk(300), oggPage(400)}), SyncType::Ogg, 100},
        {"transport stream junk", junk(3000), SyncType::MPEGTS, 0},
        {"unknown framing", repeatFrame(mp3Frame, 4), static_cast<SyncType>(9), 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        auto buffer = ringWith(4096, {row.stream});
        StreamAudioBufferReader reader = readerAt(buffer, row.start);
        testing::internal::CaptureStdout();
        reader.syncToFrame(row.sync, 128);
        testing::internal::GetCapturedStdout();
        expectReaderAt(reader, row.start);
        const FrameLocation next = reader.findNextFrame(row.sync, 128);
        EXPECT_EQ(next.samplesPerFrame, 0);
        EXPECT_EQ(next.frameLength, 0);
        EXPECT_EQ(next.position, 0);
    }
}

// Past the write position of a ring that has lapped lie older bytes. A frame whose follower is not
// written yet must not be confirmed by a header that the previous lap left where the follower will go.
// The next-frame search is checked at 256 kbit/s, whose frames are longer than the bytes it keeps in view
// past a candidate.
TEST(SyncToFrameTest, MpegFollowerIsNeverReadFromThePreviousLap) {
    constexpr int64_t capacity = 4096;
    const Bytes frame256 = mpegFrame(SYNC_MPEG1, SYNC_LAYER3, 13, 0); // 835 bytes
    const auto lappedRing = [](const Bytes& frame) {
        Bytes older = junk(capacity);
        std::copy(frame.begin(), frame.begin() + 4, older.begin() + 50 + static_cast<std::ptrdiff_t>(frame.size()));
        const Bytes newer = concat({junk(50), Bytes(frame.begin(), frame.end() - 10)});
        return ringWith(capacity, {older, newer});
    };
    // Once the frame's end and its follower are written, the frame is found.
    const auto writeTheRest = [](StreamAudioBuffer& buffer, const Bytes& frame) {
        const Bytes rest = concat({Bytes(frame.end() - 10, frame.end()), frame});
        buffer.write(rest.data(), static_cast<int64_t>(rest.size()));
    };
    {
        SCOPED_TRACE("sync of a joining reader");
        auto buffer = lappedRing(mp3Frame);
        StreamAudioBufferReader reader = readerAt(buffer, capacity);
        EXPECT_FALSE(reader.syncToFrame(SyncType::MPEGAudio, 128));
        expectReaderAt(reader, capacity);
        writeTheRest(*buffer, mp3Frame);
        EXPECT_TRUE(reader.syncToFrame(SyncType::MPEGAudio, 128));
        expectReaderAt(reader, capacity + 50);
    }
    {
        SCOPED_TRACE("next-frame search");
        auto buffer = lappedRing(frame256);
        StreamAudioBufferReader reader = readerAt(buffer, capacity);
        EXPECT_EQ(reader.findNextFrame(SyncType::MPEGAudio, 256).frameLength, 0);
        writeTheRest(*buffer, frame256);
        const FrameLocation next = reader.findNextFrame(SyncType::MPEGAudio, 256);
        EXPECT_EQ(next.frameLength, 835);
        EXPECT_EQ(next.position, 50);
    }
}

TEST(FindNextFrameTest, NeedsMoreThan500BytesOfMpegAudio) {
    auto buffer = ringWith(4096, {junk(20), repeatFrame(mp3Frame, 2)});
    StreamAudioBufferReader reader = readerAt(buffer, 0);
    const FrameLocation next = reader.findNextFrame(SyncType::MPEGAudio, 128);
    EXPECT_EQ(next.position, 20);
    EXPECT_EQ(next.frameLength, 417);
    EXPECT_EQ(next.samplesPerFrame, 1152);

    StreamAudioBufferReader late = readerAt(buffer, 400); // 454 bytes left
    EXPECT_EQ(late.findNextFrame(SyncType::MPEGAudio, 128).frameLength, 0);
}

// The rest of the Ogg page a reader is in, which a listener sends before it changes streams.
TEST(BytesToOggPageEndTest, CountsToTheEndOfThePageTheReaderIsIn) {
    const Bytes first = wholeOggPage(300, 0x11);
    const Bytes second = wholeOggPage(600, 0x22);
    const Bytes secondStart(second.begin(), second.begin() + 400);
    const Bytes secondHeaderPart(second.begin(), second.begin() + 20);
    Bytes wrongVersion = second;
    wrongVersion[4] = 1;
    const struct {
        const char* name;
        int64_t capacity;
        Bytes stream;
        uint64_t reader;
        std::optional<int64_t> expected;
    } rows[] = {
        {"at a page start", 4096, concat({first, second}), 300, 0},
        {"inside a page", 4096, concat({first, second}), 450, 450},
        {"just past a page start", 4096, concat({first, second}), 1, 299},
        {"at the end of the last page", 4096, first, 300, 0},
        {"page end not written yet", 4096, concat({first, secondStart}), 500, 400},
        {"page header not written in full", 4096, concat({first, secondHeaderPart}), 305, std::nullopt},
        {"page crossing the ring's end", 1000, concat({second, second}), 900, 300},
        {"page start overwritten", 700, concat({second, second}), 550, std::nullopt},
        {"inside bytes that are no page", 4096, concat({first, junk(200)}), 400, std::nullopt},
        {"capture pattern of another version", 4096, concat({first, wrongVersion}), 450, std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto buffer = std::make_shared<StreamAudioBuffer>(row.capacity);
        buffer->write(row.stream.data(), static_cast<int64_t>(row.stream.size()));
        const StreamAudioBufferReader reader = readerAt(buffer, row.reader);
        EXPECT_EQ(reader.bytesToOggPageEnd(), row.expected);
    }
}

// ---- Write-position alignment

TEST(AlignWritePositionTest, MovesBackToTheLastFrameStart) {
    constexpr int64_t capacity = 4096;
    struct Row {
        const char* label;
        Bytes frame;
        SyncType sync;
    };
    const Row rows[] = {
        {"ADTS", adtsFrame(2, 4, 2, 372), SyncType::ADTS},
        {"MPEG audio", mp3Frame, SyncType::MPEGAudio},
        {"Ogg", oggPage(400), SyncType::Ogg},
        {"FLAC", flacFrame(400), SyncType::FLAC},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        const Bytes partial(row.frame.begin(), row.frame.begin() + 150);
        const auto length = static_cast<int64_t>(row.frame.size());
        struct Layout {
            const char* label;
            int64_t junkLength;
            int64_t expected;
        };
        // The last frame starts at junk + one frame; in the second layout it starts 2 bytes before
        // the ring's end, so its header continues at the ring's start.
        const Layout layouts[] = {{"contiguous", 1000, 1000 + length},
                                  {"header across the ring's end", 2 * capacity - 2 - length, capacity - 2}};
        for (const auto& layout : layouts) {
            SCOPED_TRACE(layout.label);
            auto buffer = ringWith(capacity, {junk(layout.junkLength), row.frame, partial});
            const int64_t fill = static_cast<int64_t>(buffer->snapshot().size());
            const uint64_t total = buffer->totalWritten.load();
            buffer->alignWritePositionToFrame(row.sync);
            EXPECT_EQ(buffer->writePositionForTest(), layout.expected);
            // The partial frame taken back leaves the fill (of a ring not yet full) and the total.
            const int64_t dropped = static_cast<int64_t>(partial.size());
            EXPECT_EQ(static_cast<int64_t>(buffer->snapshot().size()), fill < capacity ? fill - dropped : fill);
            EXPECT_EQ(buffer->totalWritten.load(), total - static_cast<uint64_t>(dropped));
            // Aligning again finds the same frame start.
            buffer->alignWritePositionToFrame(row.sync);
            EXPECT_EQ(buffer->writePositionForTest(), layout.expected);
        }
    }
}

TEST(AlignWritePositionTest, WithoutAFrameStartNothingChanges) {
    struct Row {
        const char* label;
        Bytes stream;
        SyncType sync;
    };
    const Row rows[] = {
        {"empty ring", {}, SyncType::MPEGAudio},
        {"junk", junk(3000), SyncType::ADTS},
        {"transport stream", concat({Bytes{0x47, 0x40, 0x00, 0x10}, junk(500)}), SyncType::MPEGTS},
        {"free-format MPEG has no length", mpegFrame(SYNC_MPEG1, SYNC_LAYER3, 0, 0, 400), SyncType::MPEGAudio},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        auto buffer = ringWith(4096, {row.stream});
        const int64_t before = buffer->writePositionForTest();
        buffer->alignWritePositionToFrame(row.sync);
        EXPECT_EQ(buffer->writePositionForTest(), before);
    }
}

// Audio data can hold bytes that look like a frame header; the write position must not stop there.
TEST(AlignWritePositionTest, SyncLikeBytesInsideAFrameAreNotAFrameStart) {
    Bytes partial(mp3Frame.begin(), mp3Frame.begin() + 300);
    // A plausible header (MPEG-1 layer III, 128 kbit/s, 44100 Hz) 200 bytes into the unfinished frame.
    std::copy(mp3Frame.begin(), mp3Frame.begin() + 4, partial.begin() + 200);
    auto buffer = ringWith(16384, {mp3Frame, mp3Frame, partial});
    const auto frameLength = static_cast<int64_t>(mp3Frame.size());
    buffer->alignWritePositionToFrame(SyncType::MPEGAudio);
    EXPECT_EQ(2 * frameLength, buffer->writePositionForTest());
    EXPECT_EQ(static_cast<uint64_t>(2 * frameLength), buffer->totalWritten.load());
}

// A stream that ends on a whole frame or page keeps every byte: the next source continues right after it,
// whatever the older lap left at the write position.
TEST(AlignWritePositionTest, AWholeLastFrameOrPageStays) {
    struct Row {
        const char* label;
        Bytes unit;
        SyncType sync;
    };
    const Row rows[] = {
        {"ADTS", adtsFrame(2, 4, 2, 372), SyncType::ADTS},
        {"MPEG audio", mp3Frame, SyncType::MPEGAudio},
        {"Ogg", wholeOggPage(3000, 0x11), SyncType::Ogg},
        {"Ogg page of one segment", wholeOggPage(58, 0x22), SyncType::Ogg},
    };
    constexpr int64_t capacity = 16384;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        // A full lap of whole units first, so that the bytes at the write position are an older unit's
        // start; then the stream ends on a whole unit, in the first lap and across the ring's end.
        for (const int64_t junkLength : {int64_t{100}, capacity - 40}) {
            SCOPED_TRACE(junkLength);
            auto buffer = ringWith(capacity, {repeatFrame(row.unit, static_cast<int>(capacity / row.unit.size()) + 1),
                                              junk(junkLength), row.unit, row.unit});
            const int64_t position = buffer->writePositionForTest();
            const uint64_t total = buffer->totalWritten.load();
            buffer->alignWritePositionToFrame(row.sync);
            EXPECT_EQ(buffer->writePositionForTest(), position);
            EXPECT_EQ(buffer->totalWritten.load(), total);
            EXPECT_EQ(buffer->takeBacks.load(), 0u);
        }
    }
}

// The write position moves back over the unfinished last frame: every reader past it follows it back
// and reads on with the next source's first byte, however much that source has written before the reader
// looks; a reader behind it reads the rest of the old stream and then the new one.
TEST(AlignWritePositionTest, ReadersPastTheNewWritePositionFollowItBack) {
    constexpr int64_t capacity = 16384;
    const Bytes partial(mp3Frame.begin(), mp3Frame.begin() + 300);
    const Bytes fresh = repeatFrame(mpegFrame(SYNC_MPEG1, SYNC_LAYER3, 11, 0), 10); // 192 kbit/s: not the old frames
    const auto frameLength = static_cast<uint64_t>(mp3Frame.size());
    const uint64_t oldStream = 20 * frameLength + partial.size();
    const uint64_t cut = 20 * frameLength;
    struct Row {
        const char* label;
        uint64_t readerAt;
        std::size_t writtenBeforeLooking;
    };
    const Row rows[] = {
        {"at the old live edge", oldStream, 0},
        {"inside the partial frame", cut + 100, 0},
        {"inside the partial frame, the new source well ahead", cut + 100, fresh.size()},
        {"at the live edge, the new source past the old one", oldStream, 2 * partial.size()},
        {"exactly at the new write position", cut, 400},
        {"a frame behind", cut - frameLength, 400},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        auto buffer = ringWith(capacity, {repeatFrame(mp3Frame, 20), partial});
        StreamAudioBufferReader reader = readerAt(buffer, row.readerAt);
        buffer->alignWritePositionToFrame(SyncType::MPEGAudio);
        ASSERT_EQ(buffer->totalWritten.load(), cut);
        EXPECT_EQ(buffer->takeBacks.load(), 1u);
        buffer->write(fresh.data(), static_cast<int64_t>(row.writtenBeforeLooking));

        // Until it follows, a reader past the cut counts as lapped; the read follows first.
        EXPECT_EQ(reader.isLapped(), row.readerAt > cut);
        const uint64_t expectedAt = std::min(row.readerAt, cut);
        buffer->write(fresh.data() + row.writtenBeforeLooking,
                      static_cast<int64_t>(fresh.size() - row.writtenBeforeLooking));
        Bytes out(fresh.size() + 1000);
        const auto result = reader.read(out.data(), static_cast<int64_t>(out.size()));
        EXPECT_FALSE(result.resynced);
        ASSERT_EQ(result.length, static_cast<int64_t>(cut - expectedAt + fresh.size()));
        EXPECT_TRUE(std::equal(fresh.begin(), fresh.end(), out.begin() + static_cast<long>(cut - expectedAt)));
        if (expectedAt < cut) {
            // The rest of the old stream first: here the last whole frame.
            EXPECT_TRUE(std::equal(mp3Frame.begin(), mp3Frame.end(), out.begin()));
        }
        EXPECT_EQ(reader.getReadTotal(), buffer->totalWritten.load());
    }
}

// Take-backs that a reader sleeps through: it follows the earliest one; past what is remembered it
// starts again at the live edge; a reader made or placed afterwards has nothing to follow.
TEST(AlignWritePositionTest, ReadersFollowTheEarliestTakeBackTheyMissed) {
    constexpr int64_t capacity = 16384;
    const Bytes partial(mp3Frame.begin(), mp3Frame.begin() + 300);
    const auto frameLength = static_cast<uint64_t>(mp3Frame.size());
    auto buffer = ringWith(capacity, {repeatFrame(mp3Frame, 20), partial});
    StreamAudioBufferReader sleeper = readerAt(buffer, 20 * frameLength + 200);
    // The second source writes a frame and a half and goes too: its half frame is taken back in turn.
    buffer->alignWritePositionToFrame(SyncType::MPEGAudio);
    buffer->write(mp3Frame.data(), static_cast<int64_t>(frameLength));
    buffer->write(partial.data(), static_cast<int64_t>(partial.size()));
    buffer->alignWritePositionToFrame(SyncType::MPEGAudio);
    EXPECT_EQ(buffer->totalWritten.load(), 21 * frameLength);
    EXPECT_EQ(buffer->takeBacks.load(), 2u);
    StreamAudioBufferReader late(buffer);
    late.setStartPosition(StartMode::Oldest);
    EXPECT_FALSE(late.followTakeBack());
    EXPECT_TRUE(sleeper.followTakeBack());
    expectReaderAt(sleeper, 20 * frameLength);
    EXPECT_FALSE(sleeper.followTakeBack());

    // More take-backs than are remembered: the reader goes to the live edge.
    StreamAudioBufferReader dreamer = readerAt(buffer, 21 * frameLength);
    for (int i = 0; i < 9; ++i) {
        buffer->write(partial.data(), static_cast<int64_t>(partial.size()));
        buffer->alignWritePositionToFrame(SyncType::MPEGAudio);
    }
    EXPECT_TRUE(dreamer.isLapped());
    EXPECT_TRUE(dreamer.followTakeBack());
    EXPECT_EQ(dreamer.getReadTotal(), buffer->totalWritten.load());
    EXPECT_FALSE(dreamer.isLapped());
}

// What a reader sees ahead of it without the lock is what it sees under it, wherever it stands against the
// write position: behind it, on it, exactly a ring behind, lapped, across the ring's end. While a take-back
// is unseen, or the reader stands past the writer, it gets nothing and must look under the lock.
TEST(AlignWritePositionTest, TheUnlockedViewAgreesWithTheLockedOne) {
    constexpr int64_t capacity = 1000;
    for (const uint64_t written : {2500u, 2917u, 3000u, 3999u}) {
        auto buffer = ringWith(capacity, {});
        while (buffer->totalWritten.load() < written) {
            const auto n = std::min<uint64_t>(mp3Frame.size(), written - buffer->totalWritten.load());
            buffer->write(mp3Frame.data(), static_cast<int64_t>(n));
        }
        for (const int64_t behind : {0, 1, 417, 998, 999, 1000, 1001, 1500}) {
            SCOPED_TRACE("written " + std::to_string(written) + ", behind " + std::to_string(behind));
            StreamAudioBufferReader reader(buffer);
            reader.resyncToLiveEdge();
            reader.moveBack(behind);
            const auto view = reader.viewUnlocked();
            ASSERT_TRUE(view.has_value());
            const uint8_t* data = nullptr;
            int64_t contiguous = 0;
            {
                const StreamAudioBuffer::ReadLock held(*buffer);
                buffer->getReadWindow(held, reader.getReadPosition(), data, contiguous);
            }
            EXPECT_EQ(view->total, reader.bytesAvailable());
            EXPECT_EQ(view->data, data);
            EXPECT_EQ(view->contiguous, contiguous);
            EXPECT_EQ(view->lapped, reader.isLapped());
            EXPECT_EQ(view->lapped, behind > capacity);
        }
    }

    // A reader past a place the writer went back to.
    const Bytes partial(mp3Frame.begin(), mp3Frame.begin() + 300);
    auto buffer = ringWith(16384, {repeatFrame(mp3Frame, 10), partial});
    StreamAudioBufferReader past = readerAt(buffer, 10 * mp3Frame.size() + 200);
    StreamAudioBufferReader before = readerAt(buffer, 5 * mp3Frame.size());
    buffer->alignWritePositionToFrame(SyncType::MPEGAudio);
    EXPECT_FALSE(past.viewUnlocked().has_value());
    EXPECT_FALSE(before.viewUnlocked().has_value());
    EXPECT_FALSE(before.followTakeBack());
    ASSERT_TRUE(before.viewUnlocked().has_value());
    EXPECT_EQ(before.viewUnlocked()->total, 5 * static_cast<int64_t>(mp3Frame.size()));
    // Seen but not followed (its place is gone): still nothing without the lock.
    StreamAudioBufferReader ahead = readerAt(buffer, 10 * mp3Frame.size());
    ahead.advance(100);
    EXPECT_FALSE(ahead.viewUnlocked().has_value());
    EXPECT_TRUE(past.followTakeBack());
    ASSERT_TRUE(past.viewUnlocked().has_value());
    EXPECT_EQ(past.viewUnlocked()->total, 0);
}

// After an encoder drops in the middle of an Ogg page, the next source's data starts where that
// partial page began.
TEST(AlignWritePositionTest, NextSourceOverwritesAPartialOggPage) {
    if (!haveTool("ffmpeg")) {
        GTEST_SKIP() << "ffmpeg is not installed";
    }
    TempTree tree;
    const Bytes file =
        encode(tree, {"Vorbis", 44100, "-c:a libvorbis -f ogg", SyncType::Ogg, AudioCodec::Vorbis, 0, 0});
    const auto pages = framesOf(file, SyncType::Ogg);
    ASSERT_GT(pages.size(), 6u);
    constexpr int64_t capacity = 128000;
    for (const std::size_t index : {std::size_t{1}, pages.size() / 2, pages.size() - 1}) {
        SCOPED_TRACE("page " + std::to_string(index));
        const Frame& page = pages[index];
        auto buffer = ringWith(
            capacity,
            {junk(capacity - 2),
             Bytes(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(page.offset + page.length / 2))});
        buffer->alignWritePositionToFrame(SyncType::Ogg);
        const auto pageIndex = static_cast<int64_t>((capacity - 2 + page.offset) % capacity);
        ASSERT_EQ(buffer->writePositionForTest(), pageIndex);

        buffer->write(file.data(), 4096);
        StreamAudioBufferReader reader(buffer);
        reader.setStartPosition(StartMode::Oldest);
        reader.advance((pageIndex - reader.getReadPosition() + capacity) % capacity);
        Bytes out(4096);
        ASSERT_EQ(reader.read(out.data(), 4096).length, 4096);
        EXPECT_EQ(out, Bytes(file.begin(), file.begin() + 4096));
    }
}

} // namespace
