// Encoders and players against the real binary over loopback: ffmpeg and shout pushing MP3, AAC and Ogg
// with PUT and SOURCE, credentials (plain and hashed), refusals, kicking, reconnecting and fallback
// mounts, players with and without ICY metadata, listener limits, and the authentication webhooks.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "HttpHelpers.h"
#include "support/DecodingPlayer.h"
#include "support/HTTPAnswer.h"
#include "support/ServerFixture.h"
#include "support/TestSupport.h"

namespace {

using namespace tavl::test;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// ---- MPEG audio frames

struct Mp3Frame {
    std::size_t offset = 0;
    std::size_t length = 0;
    int sampleRate = 0;
    bool mono = false;
};

std::optional<Mp3Frame> mp3FrameAt(const std::string& data, std::size_t pos) {
    if (pos + 4 > data.size()) {
        return std::nullopt;
    }
    const auto b1 = static_cast<unsigned char>(data[pos + 1]);
    const auto b2 = static_cast<unsigned char>(data[pos + 2]);
    const auto b3 = static_cast<unsigned char>(data[pos + 3]);
    if (static_cast<unsigned char>(data[pos]) != 0xFF || (b1 & 0xE0) != 0xE0) {
        return std::nullopt;
    }
    const int version = (b1 >> 3) & 3; // 3: MPEG-1, 2: MPEG-2, 0: MPEG-2.5
    const int layer = (b1 >> 1) & 3;   // 1: Layer III
    const int bitrateIndex = b2 >> 4;
    const int rateIndex = (b2 >> 2) & 3;
    if (version == 1 || layer != 1 || bitrateIndex == 0 || bitrateIndex == 15 || rateIndex == 3) {
        return std::nullopt;
    }
    static const int mpeg1Rates[] = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320};
    static const int mpeg2Rates[] = {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160};
    static const int sampleRates[4][3] = {{11025, 12000, 8000}, {0, 0, 0}, {22050, 24000, 16000}, {44100, 48000, 32000}};
    const bool mpeg1 = version == 3;
    const int kbps = (mpeg1 ? mpeg1Rates : mpeg2Rates)[bitrateIndex];
    const int sampleRate = sampleRates[version][rateIndex];
    Mp3Frame frame;
    frame.offset = pos;
    frame.sampleRate = sampleRate;
    frame.mono = (b3 >> 6) == 3;
    frame.length = static_cast<std::size_t>((mpeg1 ? 144000 : 72000) * kbps / sampleRate + ((b2 >> 1) & 1));
    return frame;
}

// The frames of an MPEG audio capture, each confirmed by the header that follows it. A capture that
// starts in the middle of a frame, or carries a tag, is searched up to its first frame; every later
// loss of the chain counts as a break.
struct Mp3Walk {
    std::vector<Mp3Frame> frames;
    int breaks = 0;
};

Mp3Walk walkMp3(const std::string& data) {
    Mp3Walk walk;
    std::size_t pos = 0;
    bool chained = false;
    while (pos + 4 <= data.size()) {
        const auto frame = mp3FrameAt(data, pos);
        if (frame && pos + frame->length > data.size()) {
            break; // the capture ends inside this frame
        }
        if (frame && (pos + frame->length + 4 > data.size() || mp3FrameAt(data, pos + frame->length))) {
            walk.frames.push_back(*frame);
            pos += frame->length;
            chained = true;
            continue;
        }
        if (chained) {
            ++walk.breaks;
            chained = false;
        }
        ++pos;
    }
    return walk;
}

// ---- ICY metadata

struct IcyCapture {
    std::string audio;
    std::vector<std::string> blocks;
};

// Splits a stream with a metadata block after every metaint audio bytes.
IcyCapture splitIcy(const std::string& body, std::size_t metaint) {
    IcyCapture capture;
    std::size_t pos = 0;
    while (pos < body.size()) {
        const std::size_t take = std::min(metaint, body.size() - pos);
        capture.audio.append(body, pos, take);
        pos += take;
        if (take < metaint || pos >= body.size()) {
            break;
        }
        const std::size_t length = static_cast<unsigned char>(body[pos]) * 16u;
        if (pos + 1 + length > body.size()) {
            break; // the capture ends inside the block
        }
        capture.blocks.push_back(body.substr(pos + 1, length));
        pos += 1 + length;
    }
    return capture;
}

// Empty, or "StreamTitle='...';" and further fields, padded with NUL bytes to the block's length.
bool wellFormedIcyBlock(const std::string& block) {
    if (block.empty()) {
        return true;
    }
    const auto end = block.find('\0');
    const std::string text = block.substr(0, end);
    const bool padding = end == std::string::npos ||
                         std::all_of(block.begin() + static_cast<long>(end), block.end(), [](char c) { return c == '\0'; });
    return padding && text.rfind("StreamTitle='", 0) == 0 && text.size() >= 2 && text.compare(text.size() - 2, 2, "';") == 0;
}

// ---- Peers

// What an ffmpeg player decoded, and the codec of its input as its log names it.
struct Decoded : PlayerDecode {
    std::string codec;
};

Decoded decodedBy(ChildProcess& player, std::chrono::milliseconds timeout) {
    Decoded result{playerDecode(player, timeout), {}};
    const auto stream = result.log.find("Stream #0:0");
    const auto audio = result.log.find(": Audio: ", stream);
    if (stream != std::string::npos && audio != std::string::npos) {
        const auto begin = audio + 9;
        const auto end = result.log.find_first_of(" ,(\n", begin);
        result.codec = result.log.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
    }
    return result;
}

// An encoder written by hand: the request head, then the audio at a steady rate from a thread, while
// whatever the server answers is collected. Bounded by the audio's length and by stop().
class PacedUpload {
public:
    PacedUpload(int port, const std::string& head, std::string audio, std::size_t bytesPerSecond)
        : data(std::move(audio)), rate(bytesPerSecond) {
        fd = connectLoopback(port);
        if (fd < 0) {
            throw std::runtime_error("cannot connect to the server");
        }
        sendAll(head);
        worker = std::thread([this] { run(); });
    }
    ~PacedUpload() { stop(); }
    PacedUpload(const PacedUpload&) = delete;
    PacedUpload& operator=(const PacedUpload&) = delete;

    void stop() {
        stopping = true;
        if (worker.joinable()) {
            worker.join();
        }
        if (fd >= 0) {
            ::close(fd);
            fd = -1;
        }
    }
    std::string received() const {
        std::lock_guard lock(mutex);
        return answer;
    }

private:
    void sendAll(const std::string& bytes) {
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) {
                failed = true;
                return;
            }
            sent += static_cast<std::size_t>(n);
        }
    }
    void run() {
        const std::size_t step = std::max<std::size_t>(rate / 10, 1);
        std::size_t offset = 0;
        auto next = std::chrono::steady_clock::now();
        while (!stopping && !failed) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 0) > 0) {
                char buffer[4096];
                const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
                if (n <= 0) {
                    break;
                }
                std::lock_guard lock(mutex);
                answer.append(buffer, static_cast<std::size_t>(n));
            }
            if (offset < data.size()) {
                const std::size_t count = std::min(step, data.size() - offset);
                sendAll(data.substr(offset, count));
                offset += count;
            } else {
                break;
            }
            next += 100ms;
            std::this_thread::sleep_until(next);
        }
    }

    std::string data;
    std::size_t rate;
    int fd = -1;
    std::thread worker;
    std::atomic<bool> stopping{false};
    std::atomic<bool> failed{false};
    mutable std::mutex mutex;
    std::string answer;
};

// Answers listener_add and stream_auth by the user name in the form, and logs every request as one
// JSON line (path, form, headers).
const char* const webhookScript = R"PY(
import json, sys, urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

port, log_path = int(sys.argv[1]), sys.argv[2]
ALLOW = [("Icecast-Auth-User", "1")]
ANSWERS = {
    ("stream_auth", "source"): {"headers": ALLOW},
    ("stream_auth", "banned"): {"headers": [("icecast-resp-status", "403"), ("icecast-resp-reason", "Banned here")]},
    ("stream_auth", "bodyonly"): {"headers": [], "body": "icecast-auth-user: 1"},
    ("listener_add", "fan"): {"headers": ALLOW},
    ("listener_add", "brief"): {"headers": ALLOW + [("icecast-auth-timelimit", "3")]},
    ("listener_add", "moved"): {"headers": [("icecast-auth-redirect", "http://127.0.0.1:9/elsewhere")]},
    ("listener_add", ""): {"headers": [("icecast-www-authenticate", 'Basic realm="members"')]},
}

class Hook(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        form = dict(urllib.parse.parse_qsl(self.rfile.read(length).decode(), keep_blank_values=True))
        with open(log_path, "a") as log:
            log.write(json.dumps({"path": self.path, "form": form,
                                  "headers": {k.lower(): v for k, v in self.headers.items()}}) + "\n")
        answer = ANSWERS.get((form.get("action"), form.get("user", "")), {"headers": []})
        if form.get("action") == "stream_auth" and form.get("user") == "source" and form.get("pass") != "letmein":
            answer = {"headers": []}
        body = answer.get("body", "").encode()
        self.send_response(200)
        for name, value in answer["headers"]:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass

ThreadingHTTPServer(("127.0.0.1", port), Hook).serve_forever()
)PY";

class StreamingTest : public ServerFixture {
protected:
    void SetUp() override {
        for (const char* tool : {"ffmpeg", "curl"}) {
            if (!haveTool(tool)) {
                GTEST_SKIP() << tool << " is needed";
            }
        }
    }

    void TearDown() override {
        // Players and encoders go first, so that the soft stop has nothing left to wait for.
        peers.clear();
        if (server) {
            EXPECT_EQ(0, server->stop());
        }
    }

    // Starts the server with the mounts (and other raw XML); workers as given.
    void startServer(const std::string& xml, int workers = 2) {
        std::string text = ConfigBuilder(tree).listenSocket(port).extra(xml).text();
        const std::string defaultWorkers = "<workers>2</workers>";
        text.replace(text.find(defaultWorkers), defaultWorkers.size(),
                     "<workers>" + std::to_string(workers) + "</workers>");
        startServerWithText(text);
    }

    // ffmpeg encoding a generated signal in real time and pushing it with PUT (or SOURCE when legacy).
    ChildProcess& ffmpegEncoder(const std::string& name, const std::string& mount, const std::string& credentials,
                                const std::string& signal, const std::vector<std::string>& codec, int seconds,
                                bool legacy = false) {
        std::vector<std::string> args = {"-hide_banner", "-nostdin", "-loglevel", "warning", "-re",
                                         "-f",           "lavfi",    "-i",        signal,    "-t",
                                         std::to_string(seconds)};
        args.insert(args.end(), codec.begin(), codec.end());
        if (legacy) {
            args.insert(args.end(), {"-legacy_icecast", "1"});
        }
        args.push_back("icecast://" + credentials + "@127.0.0.1:" + std::to_string(port) + mount);
        return spawn(name, "ffmpeg", args);
    }

    // An ffmpeg player that decodes the mount for the given media seconds and stops at the first error.
    ChildProcess& ffmpegPlayer(const std::string& name, const std::string& mount, int seconds) {
        return spawn(name, "ffmpeg",
                     {"-hide_banner", "-nostdin", "-nostats", "-loglevel", "info", "-xerror", "-progress", "pipe:1",
                      "-rw_timeout", "10000000", "-i", url(mount), "-t", std::to_string(seconds), "-f", "null", "-"});
    }

    // curl as a player: the response head and the body in files beside its output.
    ChildProcess& curlPlayer(const std::string& name, const std::string& mount, int maxSeconds,
                             const std::vector<std::string>& extra = {}) {
        std::vector<std::string> args = {"-sS",
                                         "-N",
                                         "--max-time",
                                         std::to_string(maxSeconds),
                                         "-D",
                                         (tree.root() / (name + ".head")).string(),
                                         "-o",
                                         (tree.root() / (name + ".body")).string()};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(url(mount));
        return spawn(name, "curl", args);
    }
    std::string playerHead(const std::string& name) const { return readFile(tree.root() / (name + ".head")); }
    std::string playerBody(const std::string& name) const { return readFile(tree.root() / (name + ".body")); }

    // A request of curl's whose whole answer (head and body) is returned; curl's exit status in status.
    std::string curlExchange(const std::string& name, const std::vector<std::string>& args, int* status = nullptr) {
        std::vector<std::string> all = {"-sS", "-i", "--max-time", "5"};
        all.insert(all.end(), args.begin(), args.end());
        ChildProcess& curl = spawn(name, "curl", all);
        const int exitStatus = curl.wait(20s);
        if (status != nullptr) {
            *status = exitStatus;
        }
        return curl.stdoutText();
    }

    // Renders a clip with ffmpeg into the temp tree and returns its bytes.
    std::string makeClip(const std::string& name, const std::string& signal, const std::vector<std::string>& codec,
                         int seconds) {
        const std::string path = (tree.root() / name).string();
        std::vector<std::string> args = {"-hide_banner", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i", signal,
                                         "-t", std::to_string(seconds)};
        args.insert(args.end(), codec.begin(), codec.end());
        args.insert(args.end(), {"-y", path});
        ChildProcess ffmpeg(tree.root(), "clip-" + name, "ffmpeg", args);
        EXPECT_EQ(0, ffmpeg.wait(60s)) << ffmpeg.stderrText();
        return readFile(path);
    }

};

const std::string tone = "sine=frequency=440:sample_rate=44100";
const std::string noise = "anoisesrc=color=pink:sample_rate=48000:amplitude=0.3";
// Without the ID3 tag and the Xing frame that ffmpeg puts at the start of a file: a reconnecting
// encoder's stream goes on with plain frames, as a live encoder's would.
const std::vector<std::string> mp3Codec = {"-c:a", "libmp3lame", "-b:a", "128k", "-content_type", "audio/mpeg",
                                           "-id3v2_version", "0", "-write_xing", "0", "-f", "mp3"};

TEST_F(StreamingTest, EveryKindOfEncoderFeedsPlayersThatDecodeTwentySeconds) {
    const bool withShout = haveTool("shout");
    std::string mounts;
    for (const char* mount : {"/mp3", "/aac", "/opus", "/vorbis"}) {
        mounts += mountXml(mount);
    }
    startServer(mounts);

    struct Row {
        const char* mount;
        const char* expectedCodec;
        const char* contentType;
        const char* method;
    };
    std::vector<Row> rows = {
        {"/mp3", "mp3", "audio/mpeg", "PUT"},
        {"/aac", "aac", "audio/aac", "SOURCE"},
        {"/opus", "opus", "application/ogg", "PUT"},
    };
    ffmpegEncoder("enc-mp3", "/mp3", "source:hackme", tone, mp3Codec, 40);
    ffmpegEncoder("enc-aac", "/aac", "source:hackme", tone,
                  {"-c:a", "aac", "-b:a", "128k", "-content_type", "audio/aac", "-f", "adts"}, 40, true);
    ffmpegEncoder("enc-opus", "/opus", "source:hackme", noise,
                  {"-c:a", "libopus", "-b:a", "96k", "-content_type", "application/ogg", "-f", "ogg"}, 40);
    if (withShout) {
        // shout paces an Ogg file read from standard input.
        makeClip("noise.ogg", noise, {"-c:a", "libvorbis", "-q:a", "4", "-f", "ogg"}, 40);
        spawn("enc-vorbis", "sh",
              {"-c", "exec shout --format ogg -H 127.0.0.1 -P " + std::to_string(port) +
                         " --mount /vorbis --user source --pass hackme < " + (tree.root() / "noise.ogg").string()});
        rows.push_back({"/vorbis", "vorbis", "application/ogg", "SOURCE"});
    }
    for (const auto& row : rows) {
        ASSERT_TRUE(waitForLog(std::string(row.mount) + ": Source connected from")) << row.mount << "\n"
                                                                                   << server->output();
    }
    // Ogg players need the header pages, which the server has once the stream's first pages are in: a
    // fresh listener's first bytes carry them.
    const std::vector<std::pair<std::string, std::vector<std::string>>> oggHeaders = {
        {"/opus", {"OpusHead", "OpusTags"}}, {"/vorbis", {"\x01vorbis", "\x03vorbis", "\x05vorbis"}}};
    for (const auto& [mount, headers] : oggHeaders) {
        if (mount == "/vorbis" && !withShout) {
            continue;
        }
        EXPECT_TRUE(waitUntil(
            [&, &headers = headers, &mount = mount] {
                const std::string body = bodyOf(rawExchange(port, "GET " + mount + " HTTP/1.0\r\n\r\n", 500ms));
                return std::all_of(headers.begin(), headers.end(),
                                   [&](const std::string& header) { return body.find(header) != std::string::npos; });
            },
            15s, 100ms))
            << mount;
    }

    std::vector<ChildProcess*> players;
    for (const auto& row : rows) {
        players.push_back(&ffmpegPlayer("play-" + std::string(row.mount).substr(1), row.mount, 20));
    }
    ChildProcess& icy = curlPlayer("icy", "/mp3", 6, {"-H", "Icy-MetaData: 1"});

    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i].mount);
        const Decoded decoded = decodedBy(*players[i], 60s);
        EXPECT_EQ(0, decoded.status) << decoded.log;
        EXPECT_GE(decoded.seconds, 19.9) << decoded.log;
        EXPECT_EQ(rows[i].expectedCodec, decoded.codec) << decoded.log;
        EXPECT_THAT(server->output(), HasSubstr(std::string(rows[i].mount) + ":     content-type: " +
                                                rows[i].contentType));
    }

    // ffmpeg's PUT waits for "100 Continue" before it sends audio.
    EXPECT_THAT(server->output(), HasSubstr("/mp3:     expect: 100-continue"));

    // A player that asks for metadata gets a block after every icy-metaint audio bytes.
    icy.wait(20s);
    const std::string head = playerHead("icy");
    ASSERT_THAT(head, StartsWith("HTTP/1.1 200 OK\r\n"));
    EXPECT_THAT(head, HasSubstr("\r\nContent-Type: audio/mpeg\r\n"));
    const auto metaint = headerValue(head, "icy-metaint");
    ASSERT_TRUE(metaint.has_value()) << head;
    const IcyCapture capture = splitIcy(playerBody("icy"), std::stoul(*metaint));
    EXPECT_GE(capture.blocks.size(), 3u);
    for (const auto& block : capture.blocks) {
        EXPECT_TRUE(wellFormedIcyBlock(block)) << block;
    }
    // Without the blocks the audio is one unbroken chain of frames.
    const Mp3Walk walk = walkMp3(capture.audio);
    EXPECT_GT(walk.frames.size(), 100u);
    EXPECT_EQ(0, walk.breaks);

    // A source's access-log line is written when it leaves.
    for (const char* name : {"enc-mp3", "enc-aac"}) {
        for (auto& peer : peers) {
            if (peer->stdoutPath().stem() == name) {
                peer->stop(SIGINT);
            }
        }
    }
    EXPECT_TRUE(waitUntil(
        [&] {
            const std::string log = readFile(tree.log() / "access.log");
            return log.find("\"PUT /mp3 HTTP/1.1\" 200") != std::string::npos &&
                   log.find("\"SOURCE /aac HTTP/1.1\" 200") != std::string::npos;
        },
        10s))
        << readFile(tree.log() / "access.log");
}

TEST_F(StreamingTest, EncodersAreRefusedOrAdmittedByCredentialsMountAndKick) {
    startServer("<authentication><admin-password>adm-pw</admin-password></authentication>" +
                mountXml("/live") + mountXml("/spare") + mountXml("/open"));
    const std::string clip = makeClip("clip.mp3", tone, {"-c:a", "libmp3lame", "-b:a", "128k", "-f", "mp3"}, 30);
    const std::string clipPath = (tree.root() / "clip.mp3").string();

    ChildProcess& first = ffmpegEncoder("enc-first", "/live", "source:hackme", tone, mp3Codec, 60);
    ASSERT_TRUE(waitForLog("/live: Source connected from")) << server->output();
    ChildProcess& player = curlPlayer("player", "/live", 30);

    const std::string page401 = readFile(tree.templates() / "401.html");
    const std::string page404 = readFile(tree.templates() / "404.html");
    struct Row {
        const char* label;
        std::vector<std::string> args;
        std::string statusLine;
        std::vector<std::string> headLines;
        std::optional<std::string> body;
    };
    const auto put = [&](const std::string& mount, std::vector<std::string> more) {
        std::vector<std::string> args = {"-X", "PUT", "-H", "Content-Type: audio/mpeg", "--data-binary",
                                         "@" + clipPath};
        args.insert(args.end(), more.begin(), more.end());
        args.push_back(url(mount));
        return args;
    };
    const std::vector<Row> rows = {
        {"wrong password", put("/spare", {"-u", "source:hackmee"}), "HTTP/1.1 401 Unauthorized", {}, page401},
        {"wrong user", put("/spare", {"-u", "dj:hackme"}), "HTTP/1.1 401 Unauthorized", {}, page401},
        {"no credentials", put("/spare", {}), "HTTP/1.1 401 Unauthorized", {}, page401},
        {"other scheme", put("/spare", {"-H", "Authorization: Bearer hackme"}), "HTTP/1.1 401 Unauthorized", {},
         page401},
        {"unconfigured mount", put("/nowhere", {"-u", "source:hackme"}), "HTTP/1.1 404 Not Found", {}, page404},
        {"mount in use", put("/live", {"-u", "source:hackme"}), "HTTP/1.1 403 Mountpoint in use",
         {"ice-caps: kick", "Content-Length: 0"}, ""},
        {"kick is exactly 1", put("/live", {"-u", "source:hackme", "-H", "ice-kick: true"}),
         "HTTP/1.1 403 Mountpoint in use", {"ice-caps: kick"}, ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        const std::string response = curlExchange(std::string("refused-") + std::to_string(&row - rows.data()), row.args);
        EXPECT_THAT(response, StartsWith(row.statusLine + "\r\n")) << response.substr(0, 300);
        for (const auto& line : row.headLines) {
            EXPECT_THAT(headOf(response), HasSubstr("\r\n" + line + "\r\n"));
        }
        if (row.body) {
            EXPECT_EQ(*row.body, bodyOf(response));
        }
    }

    // Admitted encoders: the administrator on any mount; "100 Continue" comes first when asked for.
    const std::string admitted = rawExchange(port,
                                             "PUT /open HTTP/1.1\r\nHost: 127.0.0.1\r\n" + basicAuthorization("admin:adm-pw") +
                                                 "Content-Type: audio/mpeg\r\nExpect: 100-continue\r\n\r\n",
                                             2s);
    EXPECT_EQ("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n\r\n", admitted);
    ASSERT_TRUE(waitForLog("/open: Source disconnected"));
    const std::string legacy = rawExchange(
        port, "SOURCE /spare HTTP/1.0\r\n" + basicAuthorization("source:hackme") + "Content-Type: audio/mpeg\r\n\r\n", 2s);
    // Answered in the request's version, as darkice needs.
    EXPECT_THAT(legacy, StartsWith("HTTP/1.0 200 OK\r\n"));
    EXPECT_THAT(headOf(legacy), HasSubstr("\r\nice-caps: kick, art\r\n"));

    // "ice-kick: 1" takes the mount over: the first encoder is cut off, the player stays.
    const std::size_t beforeKick = playerBody("player").size();
    PacedUpload kicker(port,
                       "PUT /live HTTP/1.1\r\nHost: 127.0.0.1\r\n" + basicAuthorization("source:hackme") +
                           "Content-Type: audio/mpeg\r\nice-kick: 1\r\n\r\n",
                       clip, 16000);
    EXPECT_TRUE(waitUntil([&] { return kicker.received().find("\r\n\r\n") != std::string::npos; }, 10s));
    EXPECT_THAT(kicker.received(), StartsWith("HTTP/1.1 200 OK\r\n"));
    EXPECT_TRUE(waitForLog("/live: User \"source\" is kicking existing source."));
    EXPECT_TRUE(first.waitFor(15s).has_value()) << "the kicked encoder is still connected";
    EXPECT_TRUE(waitUntil([&] { return playerBody("player").size() > beforeKick + 48000; }, 15s));
    EXPECT_TRUE(player.running());
    kicker.stop();
}

TEST_F(StreamingTest, PlayersAreServedUntilTheMountIsFull) {
    startServer(mountXml("/pop", "<max-listeners>3</max-listeners>"));
    ffmpegEncoder("enc", "/pop", "source:hackme", tone, mp3Codec, 60);
    ASSERT_TRUE(waitForLog("/pop: Source connected from")) << server->output();

    ChildProcess& plain = curlPlayer("plain", "/pop", 6);
    ChildProcess& optedOut = curlPlayer("opted-out", "/pop?no-icy-metadata=1", 6, {"-H", "Icy-MetaData: 1"});
    ChildProcess& asking = curlPlayer("asking", "/pop", 6, {"-H", "Icy-MetaData: 1"});
    // A player's head arrives once it is registered.
    ASSERT_TRUE(waitUntil(
        [&] {
            return !playerHead("plain").empty() && !playerHead("opted-out").empty() && !playerHead("asking").empty();
        },
        10s));

    // A fourth player while three are connected.
    const std::string refused = curlExchange("fourth", {url("/pop")});
    EXPECT_THAT(refused, StartsWith("HTTP/1.1 403 Max listeners reached\r\n"));
    EXPECT_EQ(readFile(tree.templates() / "403_maxlisteners.html"), bodyOf(refused));

    for (ChildProcess* curl : {&plain, &optedOut, &asking}) {
        curl->wait(20s);
    }
    for (const char* name : {"plain", "opted-out"}) {
        SCOPED_TRACE(name);
        EXPECT_THAT(playerHead(name), StartsWith("HTTP/1.1 200 OK\r\n"));
        EXPECT_FALSE(headerValue(playerHead(name), "icy-metaint").has_value());
        const Mp3Walk walk = walkMp3(playerBody(name));
        EXPECT_GT(walk.frames.size(), 100u);
        EXPECT_EQ(0, walk.breaks);
    }
    EXPECT_EQ("16384", headerValue(playerHead("asking"), "icy-metaint").value_or(""));

    // Once they left, there is room again.
    ChildProcess& decoder = ffmpegPlayer("decoder", "/pop", 6);
    const Decoded decoded = decodedBy(decoder, 30s);
    EXPECT_EQ(0, decoded.status) << decoded.log;
    EXPECT_GE(decoded.seconds, 5.9);
}

TEST_F(StreamingTest, AReconnectingEncoderKeepsItsPlayersAndALeavingOneHandsThemToTheFallback) {
    startServer(mountXml("/live") + mountXml("/show", "<fallback-mount>/backup</fallback-mount>") +
                mountXml("/backup"));
    // The fallback sounds different: MPEG-2 frames at 22050 Hz, mono.
    const std::vector<std::string> backupCodec = {"-ac", "1", "-ar", "22050", "-c:a", "libmp3lame", "-b:a", "64k",
                                                  "-content_type", "audio/mpeg", "-f", "mp3"};
    ChildProcess& dropping = ffmpegEncoder("enc-live-1", "/live", "source:hackme", tone, mp3Codec, 60);
    ffmpegEncoder("enc-backup", "/backup", "source:hackme", "sine=frequency=660:sample_rate=22050", backupCodec, 60);
    ChildProcess& leaving = ffmpegEncoder("enc-show", "/show", "source:hackme", tone, mp3Codec, 8);
    for (const char* mount : {"/live", "/backup", "/show"}) {
        ASSERT_TRUE(waitForLog(std::string(mount) + ": Source connected from")) << server->output();
    }
    std::this_thread::sleep_for(1s);

    // The players outlast the events by a few seconds each: the reconnect of /live about 5 s in, the end of
    // /show's encoder about 7 s in.
    ChildProcess& player = ffmpegPlayer("player-live", "/live", 10);
    ChildProcess& showPlayer = curlPlayer("player-show", "/show", 12);
    std::this_thread::sleep_for(3s);

    // The encoder drops without a word and comes back a moment later with the same stream.
    dropping.signal(SIGKILL);
    ASSERT_TRUE(dropping.waitFor(5s).has_value());
    ASSERT_TRUE(waitForLog("/live: Source disconnected"));
    std::this_thread::sleep_for(1500ms);
    ffmpegEncoder("enc-live-2", "/live", "source:hackme", tone, mp3Codec, 60);
    EXPECT_TRUE(waitForLog("/live: Source reconnected from")) << server->output();

    const Decoded decoded = decodedBy(player, 60s);
    EXPECT_EQ(0, decoded.status) << decoded.log;
    EXPECT_GE(decoded.seconds, 9.9) << decoded.log;

    // The /show encoder has left by now; its player went on with the fallback's audio.
    EXPECT_TRUE(leaving.waitFor(10s).has_value());
    EXPECT_EQ(28, showPlayer.wait(30s)) << "curl did not play until its time limit: " << showPlayer.stderrText();
    const Mp3Walk walk = walkMp3(playerBody("player-show"));
    ASSERT_FALSE(walk.frames.empty());
    EXPECT_EQ(44100, walk.frames.front().sampleRate);
    EXPECT_EQ(22050, walk.frames.back().sampleRate);
    const auto fallbackFrames = std::count_if(walk.frames.begin(), walk.frames.end(),
                                              [](const Mp3Frame& f) { return f.sampleRate == 22050 && f.mono; });
    // More than two seconds of the fallback (38 frames a second).
    EXPECT_GT(fallbackFrames, 76) << walk.frames.size() << " frames";
    EXPECT_EQ(0, walk.breaks);

    // A new player of the empty mount is sent on to the fallback.
    ChildProcess& late = curlPlayer("late-show", "/show", 3);
    late.wait(20s);
    EXPECT_THAT(playerHead("late-show"), StartsWith("HTTP/1.1 200 OK\r\n"));
    const Mp3Walk lateWalk = walkMp3(playerBody("late-show"));
    ASSERT_FALSE(lateWalk.frames.empty());
    EXPECT_EQ(22050, lateWalk.frames.front().sampleRate);
}

// The whole pages of an Ogg capture (a capture may end inside one) and how many streams begin in them.
std::string wholeOggPages(const std::string& data, int& streams) {
    std::size_t at = 0;
    streams = 0;
    while (at + 27 <= data.size() && data.compare(at, 4, "OggS") == 0) {
        const std::size_t segments = static_cast<unsigned char>(data[at + 26]);
        std::size_t length = 27 + segments;
        for (std::size_t i = 0; i < segments && at + 27 + i < data.size(); ++i) {
            length += static_cast<unsigned char>(data[at + 27 + i]);
        }
        if (at + length > data.size()) {
            break;
        }
        streams += (static_cast<unsigned char>(data[at + 5]) & 0x02) != 0 ? 1 : 0;
        at += length;
    }
    return data.substr(0, at);
}

// The whole MPEG audio frames at the start of a capture, which ends inside one.
std::string wholeMp3Frames(const std::string& data) {
    std::size_t at = 0;
    while (const auto frame = mp3FrameAt(data, at)) {
        if (at + frame->length > data.size()) {
            break;
        }
        at += frame->length;
    }
    return data.substr(0, at);
}

// An encoder that finishes and another that takes the mount over a moment later, with a listener kept
// throughout: what the listener receives decodes across the change, the second encoder's stream from its
// first byte (for Ogg its beginning-of-stream and header pages), with nothing of the ring's older bytes.
// MP3 at 320 kbit/s has frames longer than the bytes a listener holds back.
TEST_F(StreamingTest, AListenerKeptAcrossAnEncoderChangeDecodesBothStreams) {
    const std::vector<std::string> vorbis = {"-c:a", "libvorbis", "-b:a", "96k", "-content_type", "application/ogg",
                                             "-f", "ogg"};
    std::vector<std::string> mp3At320 = mp3Codec;
    mp3At320[3] = "320k";
    const struct {
        const char* mount;
        std::vector<std::string> codec;
        bool ogg;
    } rows[] = {{"/vorbis", vorbis, true}, {"/mp3", mp3At320, false}};
    startServer(mountXml("/vorbis") + mountXml("/mp3"));
    std::vector<ChildProcess*> firsts;
    for (const auto& row : rows) {
        firsts.push_back(&ffmpegEncoder(std::string("first-") + (row.mount + 1), row.mount, "source:hackme",
                                        "anoisesrc=color=pink:sample_rate=44100:amplitude=0.3", row.codec, 2));
    }
    for (const auto& row : rows) {
        ASSERT_TRUE(waitForLog(std::string(row.mount) + ": Source connected from")) << server->output();
    }
    std::vector<ChildProcess*> captures;
    for (const auto& row : rows) {
        captures.push_back(&curlPlayer(std::string("kept-") + (row.mount + 1), row.mount, 20));
    }
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        SCOPED_TRACE(rows[i].mount);
        EXPECT_EQ(0, firsts[i]->wait(15s)) << firsts[i]->stderrText();
        ASSERT_TRUE(waitForLog(std::string(rows[i].mount) + ": Source disconnected")) << server->output();
    }
    std::this_thread::sleep_for(300ms);
    std::vector<ChildProcess*> seconds;
    for (const auto& row : rows) {
        seconds.push_back(&ffmpegEncoder(std::string("second-") + (row.mount + 1), row.mount, "source:hackme",
                                         "anoisesrc=color=white:sample_rate=44100:amplitude=0.1", row.codec, 2));
    }
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        SCOPED_TRACE(rows[i].mount);
        EXPECT_TRUE(waitForLog(std::string(rows[i].mount) + ": Source reconnected from")) << server->output();
        EXPECT_EQ(0, seconds[i]->wait(15s)) << seconds[i]->stderrText();
    }
    std::this_thread::sleep_for(500ms);
    std::vector<ChildProcess*> decoders;
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        SCOPED_TRACE(rows[i].mount);
        captures[i]->stop(SIGTERM);
        std::string audio = playerBody(std::string("kept-") + (rows[i].mount + 1));
        const auto file = tree.root() / (std::string("kept-audio") + (rows[i].ogg ? ".ogg" : ".mp3"));
        if (rows[i].ogg) {
            int streams = 0;
            audio = wholeOggPages(audio, streams);
            EXPECT_EQ(2, streams);
        } else {
            audio = wholeMp3Frames(audio);
        }
        // Both encoders' audio: more than two seconds of it at 96 and 320 kbit/s.
        EXPECT_GT(audio.size(), rows[i].ogg ? 24000u : 80000u);
        writeFile(file, audio);
        decoders.push_back(&spawn(std::string("decode-") + (rows[i].mount + 1), "ffmpeg",
                                  {"-hide_banner", "-nostdin", "-v", "error", "-xerror", "-i", file.string(), "-f",
                                   "null", "-"}));
    }
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        SCOPED_TRACE(rows[i].mount);
        EXPECT_EQ(0, decoders[i]->wait(30s)) << decoders[i]->stderrText();
        // Each stream of a chain counts its time from 0; the null muxer's note about that is not a fault.
        std::istringstream lines(decoders[i]->stderrText());
        std::string line;
        std::string faults;
        while (std::getline(lines, line)) {
            if (line.find("non monotonically increasing dts to muxer") == std::string::npos) {
                faults += line + "\n";
            }
        }
        EXPECT_EQ("", faults);
    }
}

// A listener moved from one Ogg mount to another gets the rest of the page under way, then the
// destination's header pages before its audio, so that what it receives decodes across the move as a chain
// of two streams. Noise keeps the encoders near their bitrate, so that header pages are ready within a second.
TEST_F(StreamingTest, AListenerMovedToAnotherOggMountDecodesAcrossTheMove) {
    const std::vector<std::string> vorbis = {"-c:a", "libvorbis", "-b:a", "96k", "-content_type", "application/ogg",
                                             "-f", "ogg"};
    startServer(mountXml("/first") + mountXml("/second"));
    ffmpegEncoder("enc-first", "/first", "source:hackme", "anoisesrc=color=white:sample_rate=44100:amplitude=0.1",
                  vorbis, 30);
    ffmpegEncoder("enc-second", "/second", "source:hackme", "anoisesrc=color=pink:sample_rate=44100:amplitude=0.1",
                  vorbis, 30);
    for (const char* mount : {"/first", "/second"}) {
        ASSERT_TRUE(waitForLog(std::string(mount) + ": Source connected from")) << server->output();
    }
    ChildProcess& capture = curlPlayer("moved", "/first", 8);
    // The move comes once the listener has had the first stream's header pages and some of its audio.
    EXPECT_TRUE(waitUntil([&] { return playerBody("moved").size() > 30000; }, 6s));
    ChildProcess& move = spawn("move", "curl", {"-s", "-o", "/dev/null", "-w", "%{http_code}", "-u", "source:hackme",
                                                "-d", "action=movelisteners", "-d", "dest=/second",
                                                "http://127.0.0.1:" + std::to_string(port) + "/first/manage"});
    ASSERT_EQ(0, move.wait(10s)) << move.stderrText();
    EXPECT_EQ("200", move.stdoutText());
    capture.wait(15s);
    // Whole pages from the first byte on, up to the one the capture ends in: the first stream's last page
    // is whole, and the second stream begins with its own header pages.
    int streams = 0;
    const std::string audio = wholeOggPages(playerBody("moved"), streams);
    EXPECT_EQ(2, streams);
    writeFile(tree.root() / "moved.ogg", audio);
    ChildProcess& decoder = spawn("decode-moved", "ffmpeg", {"-hide_banner", "-nostdin", "-v", "error", "-xerror",
                                                             "-i", (tree.root() / "moved.ogg").string(), "-f", "null",
                                                             "-"});
    EXPECT_EQ(0, decoder.wait(30s)) << decoder.stderrText();
}

// A mount with Icecast's htpasswd authentication was open to everyone, with only a warning at start.
TEST_F(StreamingTest, MountWithAnAuthenticationItCannotCheckRefusesEveryListener) {
    writeFile(tree.conf() / "members.htpasswd", "member:secret\n");
    startServer(mountXml("/members",
                         "<authentication type=\"htpasswd\"><option name=\"filename\" value=\"" +
                             xmlEscape((tree.conf() / "members.htpasswd").string()) +
                             "\"/><option name=\"allow_duplicate_users\" value=\"1\"/></authentication>") +
                mountXml("/open"));
    EXPECT_THAT(server->output(), HasSubstr("Mount /members: authentication type \"htpasswd\" is not supported"));
    ffmpegEncoder("enc-members", "/members", "source:hackme", tone, mp3Codec, 30);
    ffmpegEncoder("enc-open", "/open", "source:hackme", tone, mp3Codec, 30);
    ASSERT_TRUE(waitForLog("/members: Source connected from")) << server->output();
    ASSERT_TRUE(waitForLog("/open: Source connected from")) << server->output();
    for (const auto& credentials : std::vector<std::vector<std::string>>{{}, {"-u", "member:secret"}}) {
        SCOPED_TRACE(credentials.empty() ? "without credentials" : "with the file's credentials");
        std::vector<std::string> args = credentials;
        args.push_back(url("/members"));
        EXPECT_THAT(curlExchange("members", args), StartsWith("HTTP/1.1 401 Unauthorized\r\n"));
    }
    ChildProcess& open = curlPlayer("open", "/open", 2);
    open.wait(10s);
    EXPECT_THAT(playerHead("open"), StartsWith("HTTP/1.1 200 OK\r\n"));
}

TEST_F(StreamingTest, WebhooksDecideWhoMayStreamAndListen) {
    if (!haveTool("python3")) {
        GTEST_SKIP() << "python3 is needed";
    }
    const int hookPort = freePort();
    const int deadPort = freePort();
    const auto hookLog = tree.root() / "webhook.jsonl";
    writeFile(tree.root() / "webhook.py", webhookScript);
    spawn("webhook", "python3", {(tree.root() / "webhook.py").string(), std::to_string(hookPort), hookLog.string()});
    ASSERT_TRUE(waitUntil([&] { return canConnect(hookPort); }, 10s));

    const std::string hook = "http://127.0.0.1:" + std::to_string(hookPort);
    const std::string dead = "http://127.0.0.1:" + std::to_string(deadPort);
    startServer(mountXml("/members",
                         "<authentication type=\"url\">"
                         "<option name=\"stream_auth\" value=\"" + hook + "/source\"/>"
                         "<option name=\"listener_add\" value=\"" + hook + "/listener\"/>"
                         "<option name=\"listener_remove\" value=\"" + hook + "/gone\"/>"
                         "<option name=\"headers\" value=\"X-Member-Tier\"/>"
                         "<option name=\"header_prefix\" value=\"hdr-\"/>"
                         "</authentication>",
                         "unused") +
                mountXml("/unreachable",
                         "<authentication type=\"url\"><option name=\"listener_add\" value=\"" + dead +
                             "/listener\"/></authentication>") +
                mountXml("/locked",
                         "<authentication type=\"url\"><option name=\"stream_auth\" value=\"" + dead +
                             "/source\"/></authentication>") +
                mountXml("/garbled",
                         "<authentication type=\"url\"><option name=\"stream_auth\" value=\"::no url::\"/>"
                         "</authentication>"));

    // Sources: only the webhook decides, and its refusal texts reach the encoder.
    ffmpegEncoder("enc-members", "/members", "source:letmein", tone, mp3Codec, 60);
    ffmpegEncoder("enc-unreachable", "/unreachable", "source:hackme", tone, mp3Codec, 60);
    const std::string clipPath = (tree.root() / "clip.mp3").string();
    makeClip("clip.mp3", tone, {"-c:a", "libmp3lame", "-b:a", "128k", "-f", "mp3"}, 2);
    const auto put = [&](const std::string& mount, const std::string& credentials) {
        return std::vector<std::string>{"-X", "PUT", "-u", credentials, "-H", "Content-Type: audio/mpeg",
                                        "-H", "ice-bitrate: 128", "--data-binary", "@" + clipPath, url(mount)};
    };
    const std::string bannedHere = curlExchange("banned-members", put("/members", "banned:x"));
    EXPECT_THAT(bannedHere, StartsWith("HTTP/1.1 403 Banned here\r\n"));
    EXPECT_THAT(headOf(bannedHere), HasSubstr("\r\nice-caps: kick\r\n"));
    EXPECT_EQ("", bodyOf(bannedHere));
    const std::string page401 = readFile(tree.templates() / "401.html");
    for (const auto& [label, mount, credentials] :
         std::vector<std::tuple<std::string, std::string, std::string>>{
             {"admitting text only in the body", "/members", "bodyonly:x"},
             {"wrong password", "/members", "source:unused"},
             {"webhook unreachable", "/locked", "source:hackme"},
             {"webhook address that does not parse", "/garbled", "source:hackme"},
         }) {
        SCOPED_TRACE(label);
        const std::string response = curlExchange("refused-" + credentials.substr(0, credentials.find(':')) + mount.substr(1),
                                                  put(mount, credentials));
        EXPECT_THAT(response, StartsWith("HTTP/1.1 401 Unauthorized\r\n"));
        EXPECT_EQ(page401, bodyOf(response));
    }
    ASSERT_TRUE(waitForLog("/members: Source connected from")) << server->output();
    ASSERT_TRUE(waitForLog("/unreachable: Source connected from")) << server->output();

    // Players: admitted, time-limited, redirected, challenged, or refused when the webhook is away.
    const auto started = std::chrono::steady_clock::now();
    ChildProcess& fan = curlPlayer("fan", "/members?seat=12", 6,
                                   {"-u", "fan:pw", "-H", "X-Member-Tier: gold", "-A", "TestPlayer/1.0"});
    // The player's own time limit header counts for nothing.
    ChildProcess& cheat = curlPlayer("cheat", "/members", 6, {"-u", "fan:pw", "-H", "Icecast-Auth-Timelimit: 1"});
    ChildProcess& brief = curlPlayer("brief", "/members", 25, {"-u", "brief:pw"});
    const std::string redirected = curlExchange("moved", {"-u", "moved:pw", url("/members")});
    EXPECT_THAT(redirected, StartsWith("HTTP/1.1 302 Found\r\n"));
    EXPECT_EQ("http://127.0.0.1:9/elsewhere", headerValue(headOf(redirected), "Location").value_or(""));
    const std::string challenged = curlExchange("anonymous", {url("/members")});
    EXPECT_THAT(challenged, StartsWith("HTTP/1.1 401 Unauthorized\r\n"));
    EXPECT_EQ("Basic realm=\"members\"", headerValue(headOf(challenged), "WWW-Authenticate").value_or(""));
    const std::string away = curlExchange("away", {"-u", "fan:pw", url("/unreachable")});
    EXPECT_THAT(away, StartsWith("HTTP/1.1 401 Unauthorized\r\n"));
    EXPECT_FALSE(headerValue(headOf(away), "WWW-Authenticate").has_value());

    // The time-limited player is ended by the server, after its three seconds and well before curl's own limit.
    EXPECT_EQ(0, brief.wait(20s)) << brief.stderrText();
    EXPECT_GE(std::chrono::steady_clock::now() - started, 2500ms);
    EXPECT_THAT(playerHead("brief"), StartsWith("HTTP/1.1 200 OK\r\n"));
    for (ChildProcess* player : {&fan, &cheat}) {
        EXPECT_EQ(28, player->wait(20s)) << "the player did not stream until curl's time limit";
    }
    EXPECT_THAT(playerHead("fan"), StartsWith("HTTP/1.1 200 OK\r\n"));
    EXPECT_GT(playerBody("cheat").size(), 64000u);

    // What the webhook was told; the players' listener_remove requests follow their ends.
    EXPECT_TRUE(waitUntil(
        [&] {
            const std::string text = readFile(hookLog);
            std::size_t removes = 0;
            for (auto at = text.find("\"listener_remove\""); at != std::string::npos;
                 at = text.find("\"listener_remove\"", at + 1)) {
                ++removes;
            }
            return removes >= 3;
        },
        10s));
    std::vector<nlohmann::json> requests;
    std::istringstream lines(readFile(hookLog));
    for (std::string line; std::getline(lines, line);) {
        requests.push_back(nlohmann::json::parse(line));
    }
    const auto find = [&](const std::string& action, const std::string& user,
                          const std::string& mount = {}) -> nlohmann::json {
        for (const auto& request : requests) {
            const auto& form = request["form"];
            if (form.value("action", "") == action && form.value("user", "?") == user &&
                (mount.empty() || form.value("mount", "") == mount)) {
                return request;
            }
        }
        return nlohmann::json::object();
    };
    // The encoder's request, not the wrong-password one that names the same user.
    nlohmann::json source = nlohmann::json::object();
    for (const auto& request : requests) {
        const auto& form = request["form"];
        if (form.value("action", "") == "stream_auth" && form.value("pass", "") == "letmein") {
            source = request;
        }
    }
    ASSERT_TRUE(source.contains("form")) << readFile(hookLog);
    EXPECT_EQ("/source", source["path"]);
    const std::map<std::string, std::string> sourceForm = source["form"];
    EXPECT_EQ("/members", sourceForm.at("mount"));
    EXPECT_EQ("letmein", sourceForm.at("pass"));
    EXPECT_EQ("0", sourceForm.at("admin"));
    EXPECT_EQ("127.0.0.1", sourceForm.at("ip"));
    EXPECT_EQ("127.0.0.1", sourceForm.at("server"));
    EXPECT_EQ(std::to_string(port), sourceForm.at("port"));
    EXPECT_EQ("PUT /members HTTP/1.1", sourceForm.at("http_status"));
    EXPECT_EQ("audio/mpeg", sourceForm.at("content-type"));
    EXPECT_EQ(0u, sourceForm.count("ice-bitrate"));
    const std::map<std::string, std::string> bannedForm = find("stream_auth", "banned")["form"];
    EXPECT_EQ("128", bannedForm.at("ice-bitrate"));

    const nlohmann::json listener = find("listener_add", "fan", "/members?seat=12");
    ASSERT_TRUE(listener.contains("form")) << readFile(hookLog);
    EXPECT_EQ("/listener", listener["path"]);
    const std::map<std::string, std::string> listenerForm = listener["form"];
    EXPECT_EQ("/members?seat=12", listenerForm.at("mount"));
    EXPECT_EQ("pw", listenerForm.at("pass"));
    EXPECT_EQ("http", listenerForm.at("protocol"));
    EXPECT_EQ("TestPlayer/1.0", listenerForm.at("agent"));
    EXPECT_EQ("127.0.0.1", listenerForm.at("ip"));
    EXPECT_EQ(std::to_string(port), listenerForm.at("port"));
    EXPECT_NE("0", listenerForm.at("client"));
    EXPECT_EQ("gold", listenerForm.at("hdr-x-member-tier"));
    EXPECT_EQ("gold", listener["headers"].value("hdr-x-member-tier", ""));
    EXPECT_TRUE(listenerForm.count("listener-count"));
    // The same player's removal names its mount and query, its id and how long it listened.
    std::map<std::string, std::string> removeForm;
    for (const auto& request : requests) {
        if (request["form"].value("action", "") == "listener_remove" &&
            request["form"].value("client", "") == listenerForm.at("client")) {
            removeForm = request["form"].get<std::map<std::string, std::string>>();
            EXPECT_EQ("/gone", request["path"]);
        }
    }
    ASSERT_FALSE(removeForm.empty()) << readFile(hookLog);
    EXPECT_EQ("/members?seat=12", removeForm.at("mount"));
    EXPECT_EQ("127.0.0.1", removeForm.at("ip"));
    EXPECT_EQ("127.0.0.1", removeForm.at("server"));
    EXPECT_EQ(std::to_string(port), removeForm.at("port"));
    EXPECT_GE(std::stoi(removeForm.at("duration")), 5);
    EXPECT_GE(std::stoi(removeForm.at("listener-count")), 1);
    EXPECT_EQ(1u, removeForm.count("song"));
    // Without credentials the webhook still hears of the player, with empty ones.
    const std::map<std::string, std::string> anonymousForm = find("listener_add", "")["form"];
    EXPECT_EQ("", anonymousForm.at("pass"));
}

TEST_F(StreamingTest, HashedPasswordsAdmitWithoutHoldingUpTheWorker) {
    const RunResult hashing = runTavlocast({"--hashpassword"}, 30s, SpawnOptions{{}, std::string("s3cret pass\n")});
    ASSERT_EQ(0, hashing.status) << hashing.err;
    std::smatch match;
    ASSERT_TRUE(std::regex_search(hashing.out, match, std::regex("Hash: (pbkdf2_sha256\\$[^\\s]+)"))) << hashing.out;
    const std::string hash = match[1];

    // One worker, so that every connection below shares the thread that a derivation could block.
    startServer("<authentication><source-password>" + xmlEscape(hash) + "</source-password></authentication>" +
                    mountXml("/hashed", {}, hash) + mountXml("/other", {}, hash),
                1);
    ChildProcess& encoder = ffmpegEncoder("enc", "/hashed", "source:s3cret pass", tone, mp3Codec, 60);
    ASSERT_TRUE(waitForLog("/hashed: Source connected from")) << server->output();
    // A mount without an entry of its own takes the source password, hashed as well.
    const std::string anyMount =
        rawExchange(port, "SOURCE /any HTTP/1.0\r\n" + basicAuthorization("source:s3cret pass") + "\r\n", 2s);
    EXPECT_THAT(anyMount, StartsWith("HTTP/1.0 200 OK\r\n"));

    // The hash text itself is not the password.
    for (const std::string& password : {hash, std::string("s3cret")}) {
        const std::string response = rawExchange(
            port, "SOURCE /other HTTP/1.0\r\n" + basicAuthorization("source:" + password) + "\r\n", 10s);
        EXPECT_THAT(response, StartsWith("HTTP/1.1 401 Unauthorized\r\n")) << password;
    }

    // Several encoders with wrong passwords keep the derivations busy; a player and a preflight that
    // arrive meanwhile are answered before any of them.
    struct Connection {
        std::string label;
        int fd;
        std::string received;
        int answeredAs = 0;
    };
    std::vector<Connection> connections;
    for (int i = 0; i < 4; ++i) {
        const int fd = connectLoopback(port);
        ASSERT_GE(fd, 0);
        const std::string request = "PUT /other HTTP/1.1\r\nHost: x\r\n" + basicAuthorization("source:guess" + std::to_string(i)) +
                                    "Content-Type: audio/mpeg\r\n\r\n";
        ASSERT_EQ(static_cast<ssize_t>(request.size()), ::send(fd, request.data(), request.size(), MSG_NOSIGNAL));
        connections.push_back({"encoder " + std::to_string(i), fd, {}, 0});
    }
    std::this_thread::sleep_for(50ms);
    for (const std::string& request : {std::string("OPTIONS /x HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"),
                                       std::string("GET /hashed HTTP/1.1\r\nHost: x\r\n\r\n")}) {
        const int fd = connectLoopback(port);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(static_cast<ssize_t>(request.size()), ::send(fd, request.data(), request.size(), MSG_NOSIGNAL));
        connections.push_back({request.substr(0, request.find(" ")), fd, {}, 0});
    }
    int answered = 0;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (answered < static_cast<int>(connections.size()) && std::chrono::steady_clock::now() < deadline) {
        std::vector<pollfd> polls;
        for (const auto& connection : connections) {
            polls.push_back({connection.fd, static_cast<short>(connection.answeredAs == 0 ? POLLIN : 0), 0});
        }
        if (::poll(polls.data(), polls.size(), 100) <= 0) {
            continue;
        }
        for (std::size_t i = 0; i < polls.size(); ++i) {
            if ((polls[i].revents & (POLLIN | POLLHUP)) == 0) {
                continue;
            }
            char buffer[4096];
            const ssize_t n = ::recv(connections[i].fd, buffer, sizeof buffer, 0);
            if (n > 0) {
                connections[i].received.append(buffer, static_cast<std::size_t>(n));
            }
            if (connections[i].received.find("\r\n\r\n") != std::string::npos || n <= 0) {
                connections[i].answeredAs = ++answered;
            }
        }
    }
    for (auto& connection : connections) {
        ::close(connection.fd);
    }
    for (std::size_t i = 0; i < connections.size(); ++i) {
        SCOPED_TRACE(connections[i].label);
        if (i < 4) {
            EXPECT_THAT(connections[i].received, StartsWith("HTTP/1.1 401 Unauthorized\r\n"));
            // Answered after both quick requests.
            EXPECT_GT(connections[i].answeredAs, 2);
        } else {
            EXPECT_LE(connections[i].answeredAs, 2);
        }
    }
    EXPECT_THAT(connections[4].received, StartsWith("HTTP/1.1 204 No Content\r\n"));
    EXPECT_THAT(connections[5].received, StartsWith("HTTP/1.1 200 OK\r\n"));
    EXPECT_TRUE(encoder.running());
}

} // namespace
