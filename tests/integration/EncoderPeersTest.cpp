// The encoders and players stations run, against the real binary over loopback: liquidsoap, ices2 and
// ezstream pushing chained Ogg streams (a new logical stream at every track) with listeners joining around
// the track changes, liquidsoap pushing MP3 with PUT and with SOURCE, darkice streaming from a capture
// device, mplayer and streamripper on an Ogg mount, and the logs written out when the process is stopped
// by SIGTERM or SIGINT.

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <chrono>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/EncoderPeersFixture.h"

namespace {

using namespace tavl::test;

// Seconds of audio in each track made for the encoders' playlists.
constexpr int trackSeconds = 3;

class EncoderPeersTest : public EncoderPeersFixture {
protected:
    // A tone of trackSeconds made with ffmpeg, in the format the extension names.
    std::string makeTrack(const std::string& name, int frequency, const std::vector<std::string>& codec = {}) {
        const auto path = tree.root() / name;
        std::vector<std::string> args = {"-hide_banner", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
                                         "sine=frequency=" + std::to_string(frequency) +
                                             ":duration=" + std::to_string(trackSeconds),
                                         "-ac", "2", "-ar", "44100"};
        args.insert(args.end(), codec.begin(), codec.end());
        args.insert(args.end(), {"-y", path.string()});
        ChildProcess ffmpeg(tree.root(), "make-" + name, "ffmpeg", args);
        if (ffmpeg.wait(60s) != 0) {
            throw std::runtime_error("ffmpeg could not make " + name + ":\n" + ffmpeg.stderrText());
        }
        return path.string();
    }

    std::string writePlaylist(const std::string& name, const std::vector<std::string>& files) {
        std::string text;
        for (const auto& file : files) {
            text += file + "\n";
        }
        const auto path = tree.root() / name;
        writeFile(path, text);
        return path.string();
    }

    // liquidsoap playing the playlist to the mount with the given format and method.
    ChildProcess& liquidsoap(const std::string& name, const std::string& format, const std::string& mount,
                             const std::string& method, const std::string& playlist) {
        const auto script = tree.root() / (name + ".liq");
        writeFile(script, "settings.init.allow_root.set(true)\n"
                          "settings.log.stdout.set(true)\n"
                          "settings.log.file.set(false)\n"
                          "output.icecast(" +
                              format + ", host=\"127.0.0.1\", port=" + std::to_string(port) +
                              ", password=\"hackme\", mount=\"" + mount + "\", protocol=\"http\", method=\"" + method +
                              "\",\n  mksafe(playlist(mode=\"normal\", reload_mode=\"never\", \"" + playlist +
                              "\")))\n");
        return spawn(name, "liquidsoap", {script.string()});
    }

    // liquidsoap type-checks its standard library before it connects: about 3 s of CPU time, which takes
    // far longer on a loaded machine.
    bool sourceConnected(const std::string& mount) { return waitForLog(mount + ": Source connected from", 60s); }

    void expectDecoded(ChildProcess& process, double seconds, const std::string& label) const {
        EncoderPeersFixture::expectDecoded(process, seconds, label, maxMeasuredSeconds);
    }

    // curl as a player, keeping what it received for a decoder run afterwards.
    ChildProcess& capture(const std::string& name, const std::string& mount, double seconds) {
        return spawn(name, "curl",
                     {"-sS", "-N", "--max-time", std::to_string(seconds), "-o", (tree.root() / (name + ".ogg")).string(),
                      url(mount)});
    }

    // A capture of a chained Opus stream, page by page: every logical stream starts with its two header
    // pages (OpusHead on the beginning-of-stream page, then OpusTags), each exactly once, and every other
    // page belongs to the stream whose headers came last. The capture may end inside a page.
    void expectOpusChainIsWhole(ChildProcess& curl, double seconds, const std::string& label) {
        const auto status = curl.waitFor(std::chrono::milliseconds(static_cast<int>(seconds * 1000)) + 30s);
        // 28: the time limit ended the capture, as intended.
        EXPECT_TRUE(status == 0 || status == 28) << label << ": " << curl.stderrText();
        const std::string data = readFile(tree.root() / (curl.stdoutPath().stem().string() + ".ogg"));
        std::size_t at = 0;
        int streams = 0;
        int audioPages = 0;
        uint32_t serial = 0;
        int headersSeen = 2;
        while (at + 27 <= data.size()) {
            ASSERT_EQ(0, data.compare(at, 4, "OggS")) << label << ": no page at byte " << at;
            const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(data[at + i]); };
            const std::size_t segments = byte(26);
            std::size_t length = 27 + segments;
            for (std::size_t i = 0; i < segments && at + 27 + i < data.size(); ++i) {
                length += byte(27 + i);
            }
            if (at + length > data.size()) {
                break;
            }
            const uint32_t pageSerial = byte(14) | byte(15) << 8 | byte(16) << 16 | static_cast<uint32_t>(byte(17)) << 24;
            const std::string body = data.substr(at + 27 + segments, 8);
            if ((byte(5) & 0x02) != 0) {
                EXPECT_EQ(2, headersSeen) << label << ": a stream begins inside the headers of the one before";
                EXPECT_EQ("OpusHead", body) << label;
                serial = pageSerial;
                headersSeen = 1;
                ++streams;
            } else {
                EXPECT_GT(streams, 0) << label << ": a page before any stream's headers";
                EXPECT_EQ(serial, pageSerial) << label << ": a page of a stream whose headers were not sent";
                EXPECT_NE("OpusHead", body) << label << ": an identification header twice";
                if (headersSeen == 1) {
                    EXPECT_EQ("OpusTags", body) << label;
                    headersSeen = 2;
                } else {
                    EXPECT_NE("OpusTags", body) << label << ": a comment header twice";
                    ++audioPages;
                }
            }
            at += length;
        }
        EXPECT_GE(audioPages, 3) << label;
    }

    // Once the encoder is on the mount: one listener from the start through two track changes, and
    // listeners joining one after another across two tracks (before, at and after each change, and well
    // after it), each decoding a short stretch. Opus captures are checked page by page instead: ffmpeg 5.1
    // (and libopusfile) refuse the start timestamps of liquidsoap's Opus streams, even in its own files.
    void expectListenersDecodeAcrossTrackChanges(const std::string& mount, bool opus = false) {
        ASSERT_TRUE(sourceConnected(mount)) << server->output();
        const double throughSeconds = 2 * trackSeconds + 1.5;
        auto listen = [&](const std::string& name, double seconds) -> ChildProcess& {
            return opus ? capture(name, mount, seconds) : player(name, mount, seconds);
        };
        auto check = [&](ChildProcess& process, double seconds, const std::string& label) {
            if (opus) {
                expectOpusChainIsWhole(process, seconds, label);
            } else {
                expectDecoded(process, seconds, label);
            }
        };
        ChildProcess& through = listen("through", throughSeconds);
        std::vector<ChildProcess*> joiners;
        constexpr int joinerCount = 10;
        for (int i = 0; i < joinerCount; ++i) {
            std::this_thread::sleep_for(600ms);
            joiners.push_back(&listen("join-" + std::to_string(i), 2));
        }
        check(through, throughSeconds, "the listener through two track changes");
        for (int i = 0; i < joinerCount; ++i) {
            check(*joiners[static_cast<std::size_t>(i)], 2,
                  "listener joining after " + std::to_string((i + 1) * 600) + " ms");
        }
    }

    // MP3 from liquidsoap with the given method for 20 s: one admission, no reconnect, a decoding listener.
    void expectMp3StreamsWithoutReconnecting(const std::string& method) {
        if (!haveTools({"ffmpeg", "liquidsoap"})) {
            GTEST_SKIP() << missing << " is needed";
        }
        const std::string mount = "/" + method;
        startMounts({mount});
        const auto playlist = writePlaylist(
            "list.m3u", {makeTrack("a.wav", 330), makeTrack("b.wav", 440), makeTrack("c.wav", 550)});
        ChildProcess& encoder = liquidsoap("liquidsoap", "%mp3", mount, method, playlist);
        ASSERT_TRUE(sourceConnected(mount)) << server->output() << encoder.stdoutText();
        ChildProcess& listener = player("listener", mount, 15);
        // The encoder is still on its first connection once the listener has decoded its 15 s of it.
        expectDecoded(listener, 15, "MP3 listener");
        EXPECT_TRUE(encoder.running()) << encoder.stdoutText();
        const std::string output = server->output();
        EXPECT_EQ(1u, countOf(output, mount + ": Source connected from")) << output;
        EXPECT_EQ(0u, countOf(output, mount + ": Source disconnected")) << output;
        EXPECT_EQ(0u, countOf(output, mount + ": Source reconnected")) << output;
        const std::string log = encoder.stdoutText();
        EXPECT_EQ(std::string::npos, log.find("Connection failed")) << log;
    }

    // ffmpeg's output clock restarts when a stream repeats with the same serial number (one file played
    // again), so its measured time can stay short of what was decoded.
    double maxMeasuredSeconds = 1000;
};

// ---- Chained Ogg streams

TEST_F(EncoderPeersTest, LiquidsoapVorbisPlaylistDecodesAcrossTrackChanges) {
    if (!haveTools({"ffmpeg", "liquidsoap"})) {
        GTEST_SKIP() << missing << " is needed";
    }
    startMounts({"/vorbis"});
    const auto playlist =
        writePlaylist("list.m3u", {makeTrack("a.wav", 330), makeTrack("b.wav", 440), makeTrack("c.wav", 550)});
    liquidsoap("liquidsoap", "%vorbis", "/vorbis", "source", playlist);
    expectListenersDecodeAcrossTrackChanges("/vorbis");
}

TEST_F(EncoderPeersTest, LiquidsoapOpusPlaylistDecodesAcrossTrackChanges) {
    if (!haveTools({"ffmpeg", "liquidsoap", "curl"})) {
        GTEST_SKIP() << missing << " is needed";
    }
    startMounts({"/opus"});
    const auto playlist =
        writePlaylist("list.m3u", {makeTrack("a.wav", 330), makeTrack("b.wav", 440), makeTrack("c.wav", 550)});
    liquidsoap("liquidsoap", "%opus", "/opus", "put", playlist);
    expectListenersDecodeAcrossTrackChanges("/opus", true);
}

TEST_F(EncoderPeersTest, Ices2PlaylistDecodesAcrossTrackChanges) {
    if (!haveTools({"ffmpeg", "ices2"})) {
        GTEST_SKIP() << missing << " is needed";
    }
    startMounts({"/ices"});
    const std::vector<std::string> vorbis = {"-c:a", "libvorbis", "-q:a", "2"};
    const auto playlist =
        writePlaylist("list.txt", {makeTrack("a.ogg", 330, vorbis), makeTrack("b.ogg", 550, vorbis)});
    const auto config = tree.root() / "ices.xml";
    writeFile(config, "<?xml version=\"1.0\"?>\n<ices>\n<background>0</background>\n<logpath>" +
                          xmlEscape(tree.root().string()) +
                          "</logpath>\n<logfile>ices.log</logfile>\n<loglevel>3</loglevel>\n<consolelog>1</consolelog>\n"
                          "<stream>\n<metadata><name>ices</name></metadata>\n<input>\n<module>playlist</module>\n"
                          "<param name=\"type\">basic</param>\n<param name=\"file\">" +
                          xmlEscape(playlist) +
                          "</param>\n<param name=\"random\">0</param>\n<param name=\"once\">0</param>\n</input>\n"
                          "<instance>\n<hostname>127.0.0.1</hostname>\n<port>" +
                          std::to_string(port) +
                          "</port>\n<password>hackme</password>\n<mount>/ices</mount>\n</instance>\n</stream>\n</ices>\n");
    spawn("ices2", "ices2", {config.string()});
    expectListenersDecodeAcrossTrackChanges("/ices");
}

TEST_F(EncoderPeersTest, EzstreamOggFileDecodesAcrossRepeats) {
    if (!haveTools({"ffmpeg", "ezstream"})) {
        GTEST_SKIP() << missing << " is needed";
    }
    startMounts({"/ez"});
    const auto file = makeTrack("tone.ogg", 440, {"-c:a", "libvorbis", "-q:a", "2"});
    const auto config = tree.root() / "ezstream.xml";
    writeFile(config, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ezstream>\n<servers><server>"
                      "<protocol>HTTP</protocol><hostname>127.0.0.1</hostname><port>" +
                          std::to_string(port) +
                          "</port><user>source</user><password>hackme</password><tls>None</tls>"
                          "</server></servers>\n<streams><stream><mountpoint>/ez</mountpoint><format>Ogg</format>"
                          "</stream></streams>\n<intakes><intake><type>file</type><filename>" +
                          xmlEscape(file) + "</filename><stream_once>No</stream_once></intake></intakes>\n</ezstream>\n");
    // ezstream refuses a configuration that others may read.
    ::chmod(config.c_str(), 0600);
    spawn("ezstream", "ezstream", {"-c", config.string()});
    maxMeasuredSeconds = 0.5;
    expectListenersDecodeAcrossTrackChanges("/ez");
}

// ---- Encoders that wait for "100 Continue", and the old SOURCE method

TEST_F(EncoderPeersTest, LiquidsoapPutMp3StreamsWithoutReconnecting) { expectMp3StreamsWithoutReconnecting("put"); }

TEST_F(EncoderPeersTest, LiquidsoapSourceMp3StreamsWithoutReconnecting) {
    expectMp3StreamsWithoutReconnecting("source");
}

// ---- darkice: an HTTP/1.0 SOURCE that takes only an HTTP/1.0 answer

// darkice gave up at once with "Unexpected response from server" when its HTTP/1.0 SOURCE was answered
// with an HTTP/1.1 status line.
TEST_F(EncoderPeersTest, DarkiceStreamsFromACaptureDevice) {
    if (!haveTools({"ffmpeg", "darkice"})) {
        GTEST_SKIP() << missing << " is needed";
    }
    startMounts({"/darkice"});
    // ALSA's file plugin reads the capture from a FIFO that ffmpeg fills with a tone in real time.
    const auto home = tree.root() / "home";
    std::filesystem::create_directories(home);
    const auto fifo = tree.root() / "capture.fifo";
    ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
    writeFile(home / ".asoundrc", "pcm.filein {\n    type file\n    slave.pcm \"null\"\n    file \"/dev/null\"\n"
                                  "    infile \"" + fifo.string() + "\"\n    format \"raw\"\n}\n");
    spawn("tone", "ffmpeg",
          {"-hide_banner", "-nostdin", "-loglevel", "error", "-re", "-f", "lavfi", "-i",
           "sine=frequency=440:sample_rate=44100:duration=60", "-ac", "2", "-f", "s16le", "-y", fifo.string()});
    const auto config = tree.root() / "darkice.cfg";
    writeFile(config, "[general]\nduration = 40\nbufferSecs = 1\nreconnect = no\n\n"
                      "[input]\ndevice = filein\nsampleRate = 44100\nbitsPerSample = 16\nchannel = 2\n\n"
                      "[icecast2-0]\nbitrateMode = cbr\nformat = mp3\nbitrate = 128\nserver = 127.0.0.1\nport = " +
                          std::to_string(port) + "\npassword = hackme\nmountPoint = darkice\nname = Studio A\n");
    SpawnOptions options;
    options.env = {{"HOME", home.string()}};
    ChildProcess& darkice = spawn("darkice", "darkice", {"-c", config.string()}, options);
    ASSERT_TRUE(sourceConnected("/darkice")) << server->output() << darkice.stdoutText() << darkice.stderrText();
    ChildProcess& listener = player("listener", "/darkice", 10);
    expectDecoded(listener, 10, "darkice listener");
    EXPECT_TRUE(darkice.running()) << darkice.stdoutText() << darkice.stderrText();
    EXPECT_EQ(std::string::npos, (darkice.stdoutText() + darkice.stderrText()).find("Unexpected response"));
}

// ---- Players that ask for ICY metadata, on an Ogg mount

// mplayer ("End of file") and streamripper (SR_ERROR_INVALID_METADATA) could not read an Ogg stream with
// ICY blocks inside it, which they had asked for.
TEST_F(EncoderPeersTest, MplayerAndStreamripperPlayAnOggVorbisMount) {
    if (!haveTools({"ffmpeg", "mplayer", "streamripper"})) {
        GTEST_SKIP() << missing << " is needed";
    }
    startMounts({"/vorbis"});
    spawn("encoder", "ffmpeg",
          {"-hide_banner", "-nostdin", "-loglevel", "error", "-re", "-f", "lavfi", "-i",
           "sine=frequency=440:sample_rate=44100:duration=40", "-ac", "2", "-c:a", "libvorbis", "-q:a", "2",
           "-content_type", "application/ogg", "-ice_name", "Ogg Station", "-f", "ogg",
           "icecast://source:hackme@127.0.0.1:" + std::to_string(port) + "/vorbis"});
    ASSERT_TRUE(sourceConnected("/vorbis")) << server->output();
    const auto ripped = tree.root() / "ripped";
    std::filesystem::create_directories(ripped);
    ChildProcess& ripper = spawn("streamripper", "streamripper", {url("/vorbis"), "-d", ripped.string(), "-s", "-l", "8"});
    ChildProcess& mplayer = spawn("mplayer", "mplayer",
                                  {"-really-quiet", "-nolirc", "-nocache", "-ao", "null", "-vo", "null", "-endpos", "6",
                                   "-msglevel", "demuxer=4:decaudio=4:statusline=0", "-identify", url("/vorbis")});
    ASSERT_TRUE(mplayer.waitFor(40s).has_value()) << mplayer.stdoutText();
    const std::string played = mplayer.stdoutText() + mplayer.stderrText();
    EXPECT_NE(std::string::npos, played.find("AUDIO:")) << played;
    EXPECT_NE(std::string::npos, played.find("ID_AUDIO_CODEC=ffvorbis")) << played;

    ASSERT_TRUE(ripper.waitFor(40s).has_value()) << ripper.stdoutText();
    const std::string rip = ripper.stdoutText() + ripper.stderrText();
    EXPECT_EQ(std::string::npos, rip.find("SR_ERROR")) << rip;
    std::uintmax_t recorded = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(ripped)) {
        if (entry.is_regular_file()) {
            recorded += entry.file_size();
        }
    }
    // A tone takes Vorbis about 2 kB a second; streamripper records nothing once it meets a block.
    EXPECT_GT(recorded, 8000u) << rip;
}

// ---- Logs on a stop signal

TEST_F(EncoderPeersTest, StopSignalsWriteOutEveryAccessLogLine) {
    for (const int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal);
        TempTree signalTree;
        const int signalPort = freePort();
        const auto config = ConfigBuilder(signalTree).listenSocket(signalPort).write();
        RunningServer stopped(signalTree, config, signalPort);
        constexpr int requests = 40;
        for (int i = 0; i < requests; ++i) {
            const std::string answer = rawExchange(
                signalPort, "GET /burst-" + std::to_string(i) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
            ASSERT_EQ(0u, answer.rfind("HTTP/1.1 ", 0)) << answer;
        }
        stopped.process().signal(signal);
        const auto status = stopped.process().waitFor(10s);
        ASSERT_TRUE(status.has_value()) << "still running after the signal";
        // The process still ends by the signal itself.
        EXPECT_EQ(-signal, *status);
        const std::string log = readFile(signalTree.log() / "access.log");
        for (int i = 0; i < requests; ++i) {
            EXPECT_NE(std::string::npos, log.find("\"GET /burst-" + std::to_string(i) + " HTTP/1.1\""))
                << "request " << i << " is missing from the access log:\n"
                << log;
        }
    }
}

} // namespace
