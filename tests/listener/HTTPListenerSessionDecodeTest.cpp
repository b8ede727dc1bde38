// What players receive from real encoded streams, made by ffmpeg at test time: with the metadata blocks
// taken out at the interval, the audio decodes without an error from its first byte, for a listener at the
// start of the ring and one joining in the middle; Ogg listeners get the header pages first.

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "listener/ListenerFixtures.h"

namespace {

using namespace tavl::test::listener;
using tavl::test::waitUntil;

// Length of the MPEG-1 layer III frame whose header is at `at`, 0 when there is none.
std::size_t mp3FrameLength(const std::string& data, std::size_t at) {
    if (at + 4 > data.size()) {
        return 0;
    }
    const auto b1 = static_cast<uint8_t>(data[at + 1]);
    const auto b2 = static_cast<uint8_t>(data[at + 2]);
    if (static_cast<uint8_t>(data[at]) != 0xFF || (b1 & 0xFE) != 0xFA) {
        return 0;
    }
    static const int kbps[16] = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0};
    static const int rates[4] = {44100, 48000, 32000, 0};
    const int bitrate = kbps[b2 >> 4];
    const int rate = rates[(b2 >> 2) & 3];
    if (bitrate == 0 || rate == 0) {
        return 0;
    }
    return static_cast<std::size_t>(144 * bitrate * 1000 / rate + ((b2 >> 1) & 1));
}

// The bytes of the run of whole frames that starts at the first byte.
std::size_t wholeMp3Frames(const std::string& audio) {
    std::size_t at = 0;
    while (const std::size_t length = mp3FrameLength(audio, at)) {
        if (at + length > audio.size()) {
            break;
        }
        at += length;
    }
    return at;
}

// The bytes of the run of whole Ogg pages that starts at the first byte.
std::size_t wholeOggPages(const std::string& audio) {
    std::size_t at = 0;
    while (at + 27 <= audio.size() && audio.compare(at, 4, "OggS") == 0) {
        const auto segments = static_cast<uint8_t>(audio[at + 26]);
        if (at + 27 + segments > audio.size()) {
            break;
        }
        std::size_t length = 27 + segments;
        for (std::size_t i = 0; i < segments; ++i) {
            length += static_cast<uint8_t>(audio[at + 27 + i]);
        }
        if (at + length > audio.size()) {
            break;
        }
        at += length;
    }
    return at;
}

class HTTPListenerSessionDecodeTest : public ListenerSessionFixture {
  protected:
    void SetUp() override {
        ListenerSessionFixture::SetUp();
        if (!tavl::test::haveTool("ffmpeg")) {
            GTEST_SKIP() << "ffmpeg is not installed";
        }
    }

    // Six seconds of a sine (or of noise, which no encoder shrinks much) in the codec and container.
    std::string encode(const std::string& name, const std::vector<std::string>& codec, const std::string& format,
                       bool noise = false) {
        const std::filesystem::path output = tree.root() / (name + "." + format);
        const std::string input = noise ? "anoisesrc=duration=6:sample_rate=44100:amplitude=0.3"
                                        : "sine=frequency=440:sample_rate=44100:duration=6";
        std::vector<std::string> args = {"-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i", input, "-ac", "2"};
        args.insert(args.end(), codec.begin(), codec.end());
        args.insert(args.end(), {"-f", format, output.string()});
        tavl::test::ChildProcess ffmpeg(tree.root(), "encode-" + name, "ffmpeg", args);
        EXPECT_EQ(0, ffmpeg.wait(60s)) << ffmpeg.stderrText();
        return tavl::test::readFile(output);
    }

    // Decodes the bytes with ffmpeg, failing on the first error.
    void expectDecodes(const std::string& name, const std::string& bytes) {
        const std::filesystem::path input = tree.root() / name;
        tavl::test::writeFile(input, bytes);
        tavl::test::ChildProcess ffmpeg(tree.root(), "decode-" + name, "ffmpeg",
                                        {"-hide_banner", "-v", "error", "-xerror", "-i", input.string(), "-f",
                                         "null", "-"});
        EXPECT_EQ(0, ffmpeg.wait(60s)) << name << ": " << ffmpeg.stderrText();
        EXPECT_EQ("", ffmpeg.stderrText()) << name;
    }

    // Reads until the player has had at least `audio` bytes of audio and then nothing for a while.
    std::string audioOf(Player& player, uint64_t metaInt, std::size_t audio) {
        const auto received = [&] {
            const std::string body = splitHead(player.connection->received).second;
            return metaInt != 0 ? parseIcy(body, metaInt).audio : body;
        };
        EXPECT_TRUE(waitUntil(
            [&] {
                player.connection->receiveFor(20ms);
                return received().size() >= audio;
            },
            10s));
        player.connection->receiveFor(700ms);
        if (metaInt != 0) {
            const IcyStream stream = parseIcy(splitHead(player.connection->received).second, metaInt);
            EXPECT_TRUE(stream.problems.empty());
            EXPECT_EQ(stream.audio.size() / metaInt, stream.blocks.size());
        }
        return received();
    }

    tavl::test::TempTree tree;
};

TEST_F(HTTPListenerSessionDecodeTest, Mp3ListenersDecodeFromTheirFirstByte) {
    const std::string mp3 =
        encode("sine", {"-c:a", "libmp3lame", "-b:a", "128k", "-id3v2_version", "0", "-write_xing", "0"}, "mp3");
    ASSERT_GT(mp3.size(), 90000u);
    const auto source = makeSource("/live", {{"content-type", "audio/mpeg"}, {"ice-bitrate", "128"}});
    const std::size_t half = mp3.size() / 2;
    feed(source, mp3.substr(0, half), 4096);

    ListenOptions fromStart;
    fromStart.icyMetadata = 1;
    fromStart.userAgent = "Mozilla/5.0";
    Player& early = listen(source, fromStart);
    // Joins in the middle, 1024 bytes behind the newest audio.
    ListenOptions midStream;
    midStream.startMode = StartMode::LiveEdge;
    Player& late = listen(source, midStream);
    // Its place is taken once its response head is written, which completes on the strand after the start:
    // the rest of the audio must not come first.
    ASSERT_TRUE(waitUntil(
        [&] { return late.connection->receiveFor(5ms).find("\r\n\r\n") != std::string::npos; }, 5s));
    letLastWriteComplete(late);
    feed(source, mp3.substr(half), 4096);

    // Everything but the hold-back of a 128 kbit/s source and the frame cut at the start.
    const std::size_t holdBack = 3408;
    const struct {
        const char* label;
        Player& player;
        uint64_t metaInt;
        std::size_t atLeast;
        const char* file;
    } rows[] = {
        {"from the oldest audio", early, 16384, mp3.size() - holdBack - 1500, "early.mp3"},
        {"joining mid-stream", late, 0, mp3.size() - half - holdBack, "late.mp3"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        const std::string audio = audioOf(row.player, row.metaInt, row.atLeast);
        ASSERT_GE(audio.size(), row.atLeast);
        // The mount's bytes, unchanged, from a frame start on.
        const std::size_t offset = mp3.find(audio.substr(0, 64));
        ASSERT_NE(std::string::npos, offset);
        EXPECT_EQ(mp3.substr(offset, audio.size()), audio);
        const std::size_t whole = wholeMp3Frames(audio);
        EXPECT_GT(whole + 1441, audio.size());
        expectDecodes(row.file, audio.substr(0, whole));
    }
}

TEST_F(HTTPListenerSessionDecodeTest, OggListenerGetsTheHeaderPagesFirstAndDecodes) {
    const struct {
        const char* label;
        std::vector<std::string> codec;
        AudioCodec detected;
    } rows[] = {
        {"vorbis", {"-c:a", "libvorbis"}, AudioCodec::Vorbis},
        {"opus", {"-c:a", "libopus", "-b:a", "96k"}, AudioCodec::Opus},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        const std::string ogg = encode(row.label, row.codec, "ogg", true);
        ASSERT_GT(ogg.size(), 40000u);
        const auto source = makeSource("/live", {{"content-type", "audio/ogg"}});
        // Joins as soon as the header pages are known, while they are still the oldest bytes of the ring:
        // it gets them once, from the collector, and the ring's audio after them.
        const std::size_t early = 20000;
        feed(source, ogg.substr(0, early), 4096);
        Player& first = listen(source, {});
        const std::size_t part = ogg.size() * 3 / 5;
        feed(source, ogg.substr(early, part - early), 4096);
        ASSERT_EQ(row.detected, source->oggHeaderCollector.getCodec());
        const std::string pages(reinterpret_cast<const char*>(source->oggHeaderCollector.getHeaderPages()->data()),
                                source->oggHeaderCollector.getHeaderPages()->size());

        // A player asking for blocks, joining mid-stream: an Ogg mount sends none.
        ListenOptions options;
        options.icyMetadata = 1;
        options.userAgent = "Mozilla/5.0";
        options.startMode = StartMode::LiveEdge;
        Player& player = listen(source, options);
        feed(source, ogg.substr(part), 4096);

        const std::string audio = audioOf(player, 0, pages.size() + (ogg.size() - part) - 1024);
        ASSERT_GT(audio.size(), pages.size());
        EXPECT_EQ(pages, audio.substr(0, pages.size()));
        // Then the mount's bytes from a page start.
        const std::string rest = audio.substr(pages.size());
        ASSERT_EQ(0, rest.compare(0, 4, "OggS"));
        const std::size_t offset = ogg.find(rest.substr(0, 64));
        ASSERT_NE(std::string::npos, offset);
        EXPECT_EQ(ogg.substr(offset, rest.size()), rest);
        expectDecodes(std::string(row.label) + "-late.ogg", audio.substr(0, pages.size() + wholeOggPages(rest)));

        const std::string fromStart = audioOf(first, 0, ogg.size() - 2048);
        ASSERT_GT(fromStart.size(), pages.size());
        EXPECT_EQ(ogg.substr(0, fromStart.size()), fromStart) << "the stream as the encoder sent it, headers once";
        expectDecodes(std::string(row.label) + "-early.ogg", fromStart.substr(0, wholeOggPages(fromStart)));
    }
}

// An Ogg FLAC source moves to a larger ring once its headers are read; a listener of the first ring follows.
TEST_F(HTTPListenerSessionDecodeTest, OggFlacListenersFollowTheLargerRing) {
    const std::string flac = encode("flac", {"-c:a", "flac"}, "ogg");
    ASSERT_GT(flac.size(), 40000u);
    const auto source = makeSource("/live", {{"content-type", "application/ogg"}});
    feed(source, flac.substr(0, 10000), 2000);
    const auto firstRing = source->getAudioBuffer();
    Player& early = listen(source, {});

    feed(source, flac.substr(10000), 4096);
    ASSERT_NE(firstRing, source->getAudioBuffer());
    EXPECT_EQ(AudioCodec::FLAC, source->oggHeaderCollector.getCodec());
    bool followed = false;
    ASSERT_TRUE(waitUntil(
        [&] {
            early.connection->receiveFor(20ms);
            worker->onStrand(
                [&] { followed = early.session->follower.reader().getBuffer() == source->getAudioBuffer(); });
            return followed;
        },
        5s));
    // It goes on with audio the first ring never held.
    early.connection->receiveFor(700ms);
    EXPECT_GT(splitHead(early.connection->received).second.size(), 10000u);

    ListenOptions options;
    options.icyMetadata = 1;
    options.userAgent = "Mozilla/5.0";
    Player& late = listen(source, options);
    late.connection->receiveFor(300ms);
    EXPECT_FALSE(splitHead(late.connection->received).first.empty());
    EXPECT_EQ(std::string::npos, splitHead(late.connection->received).first.find("\r\nicy-metaint:"));
}

} // namespace
