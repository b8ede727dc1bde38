// Adverts on the real binary: a small advert server (MP3 adverts made with ffmpeg at the stream's format,
// served with ETags, every request logged) that also answers the listener_add and mid-roll webhooks, a
// redis-server for the pre-roll impressions, ffmpeg as encoder, curl as players and for the manage API.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "HttpHelpers.h"
#include "support/LoopbackPeers.h"
#include "support/ServerFixture.h"

namespace {

using namespace tavl::test;

// Serves the files of its directory under /ads/ with Content-Length and an ETag, redirects /moved/<name>
// there with 302, answers 404 for any other GET, answers POST /listener (listener_add) with admission and the pre-roll named in the file
// "preroll_url", and POST /midroll with the document in "midroll.json". Every request is one log line.
const char* const advertServerScript = R"PY(
import hashlib, os, sys, urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

port, root = int(sys.argv[1]), sys.argv[2]

def read(name):
    try:
        with open(os.path.join(root, name), "rb") as f:
            return f.read()
    except OSError:
        return None

class Ads(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"

    def log_request(self, code="-", size="-"):
        with open(os.path.join(root, "requests.log"), "a") as log:
            log.write(self.command + " " + self.path + "\n")

    def do_GET(self):
        if self.path.startswith("/moved/"):
            self.send_response(302)
            self.send_header("Location", "/ads/" + self.path[7:])
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        body = read(self.path[5:]) if self.path.startswith("/ads/") else None
        if body is None:
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        self.send_response(200)
        self.send_header("Content-Type", "audio/mpeg")
        self.send_header("Content-Length", str(len(body)))
        self.send_header("ETag", '"' + hashlib.md5(body).hexdigest() + '"')
        self.end_headers()
        self.wfile.write(body)

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        self.rfile.read(length)
        body = b""
        self.send_response(200)
        if self.path == "/listener":
            self.send_header("icecast-auth-user", "1")
            url = read("preroll_url")
            if url:
                self.send_header("preroll", url.decode().strip())
        elif self.path == "/midroll":
            body = read("midroll.json") or b""
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass

ThreadingHTTPServer(("127.0.0.1", port), Ads).serve_forever()
)PY";

// An encoder that sends the first bytes of an MP3 file, cut inside a frame, then pauses and sends the
// rest at 128 kbit/s: a listener that arrives in the pause finds a ring shorter than a frame and its follower.
const char* const pausingSourceScript = R"PY(
import base64, socket, sys, time

port, path, first, pause = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), float(sys.argv[4])
data = open(path, "rb").read()
s = socket.create_connection(("127.0.0.1", port))
auth = base64.b64encode(b"source:hackme").decode()
s.sendall(("PUT /live HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Basic " + auth +
           "\r\nContent-Type: audio/mpeg\r\nice-bitrate: 128\r\n\r\n").encode())
s.recv(4096)
s.sendall(data[:first])
time.sleep(pause)
start = time.monotonic()
sent = first
while sent < len(data):
    s.sendall(data[sent:sent + 1600])
    sent += 1600
    delay = start + (sent - first) / 16000.0 - time.monotonic()
    if delay > 0:
        time.sleep(delay)
s.close()
)PY";

// The audio of an ICY stream and whether every block sat exactly at its place and was well formed.
struct AdvertIcyAudio {
    std::string audio;
    std::size_t blocks = 0;
    bool wellFormed = true;
};

AdvertIcyAudio splitAdvertIcy(const std::string& body, std::size_t metaint) {
    AdvertIcyAudio out;
    std::size_t pos = 0;
    while (pos < body.size()) {
        const std::size_t take = std::min(metaint, body.size() - pos);
        out.audio.append(body, pos, take);
        pos += take;
        if (take < metaint || pos >= body.size()) {
            break;
        }
        const std::size_t length = static_cast<unsigned char>(body[pos]) * 16u;
        if (pos + 1 + length > body.size()) {
            break;
        }
        const std::string block = body.substr(pos + 1, length);
        if (!block.empty()) {
            const std::string text = block.substr(0, block.find('\0'));
            if (text.rfind("StreamTitle='", 0) != 0 || text.size() < 2 || text.compare(text.size() - 2, 2, "';") != 0) {
                out.wellFormed = false;
            }
        }
        ++out.blocks;
        pos += 1 + length;
    }
    return out;
}

// Frames of an MPEG audio capture chained header to header; a loss of the chain after the first frame is
// a break (a seam that is not on a frame boundary).
int mp3ChainBreaks(const std::string& data) {
    auto frameLength = [&](std::size_t pos) -> std::size_t {
        if (pos + 4 > data.size()) {
            return 0;
        }
        const auto b1 = static_cast<unsigned char>(data[pos + 1]);
        const auto b2 = static_cast<unsigned char>(data[pos + 2]);
        if (static_cast<unsigned char>(data[pos]) != 0xFF || (b1 & 0xFE) != 0xFA) {
            return 0; // MPEG-1 layer III only: the adverts and the stream are 44.1 kHz MP3
        }
        static const int rates[] = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0};
        const int kbps = rates[b2 >> 4];
        if (kbps == 0 || ((b2 >> 2) & 3) != 0) {
            return 0;
        }
        return static_cast<std::size_t>(144000 * kbps / 44100 + ((b2 >> 1) & 1));
    };
    std::size_t pos = 0;
    while (pos < data.size() && frameLength(pos) == 0) {
        ++pos;
    }
    int breaks = 0;
    while (pos < data.size()) {
        const std::size_t length = frameLength(pos);
        if (length == 0) {
            ++breaks;
            while (pos < data.size() && frameLength(pos) == 0) {
                ++pos;
            }
            continue;
        }
        if (pos + length >= data.size()) {
            break;
        }
        pos += length;
    }
    return breaks;
}

class AdvertsTest : public SoftStopServerFixture {
  protected:
    void SetUp() override {
        for (const char* tool : {"ffmpeg", "curl", "python3"}) {
            if (!haveTool(tool)) {
                GTEST_SKIP() << tool << " is needed";
            }
        }
        adPort = freePort();
        adRoot = tree.root() / "adserver";
        std::filesystem::create_directories(adRoot);
        writeFile(tree.root() / "adserver.py", advertServerScript);
        spawn("adserver", "python3", {(tree.root() / "adserver.py").string(), std::to_string(adPort), adRoot.string()});
        ASSERT_TRUE(waitUntil([&] { return canConnect(adPort); }, 30s)) << readFile(tree.root() / "adserver.stderr");
    }

    // An MP3 advert at the stream's format (44.1 kHz stereo, 128 kbit/s), bare frames, in the ad server's root.
    std::string makeAdvert(const std::string& name, int frequency, double seconds) {
        ChildProcess& make = spawn("make-" + name, "ffmpeg",
                                   {"-hide_banner", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
                                    "sine=frequency=" + std::to_string(frequency) + ":sample_rate=44100", "-t",
                                    std::to_string(seconds), "-ac", "2", "-c:a", "libmp3lame", "-b:a", "128k",
                                    "-write_xing", "0", "-id3v2_version", "0", "-f", "mp3",
                                    (adRoot / name).string()});
        EXPECT_EQ(0, make.wait(30s));
        return readFile(adRoot / name);
    }
    std::string adUrl(const std::string& name) const { return "http://127.0.0.1:" + std::to_string(adPort) + "/ads/" + name; }
    std::string hookUrl(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(adPort) + path; }
    std::size_t requestsFor(const std::string& line) const {
        std::istringstream log(readFile(adRoot / "requests.log"));
        std::size_t count = 0;
        for (std::string l; std::getline(log, l);) {
            count += l == line ? 1 : 0;
        }
        return count;
    }

    void startServer(const std::string& mountMore, const std::string& extraXml = {}) {
        const std::string xml = mountXml("/live", mountMore) + mountXml("/other") + extraXml;
        std::string text = ConfigBuilder(tree).listenSocket(port).extra(xml).text();
        // The bench run of the mid-roll case spreads its listeners over more workers.
        if (const char* workers = std::getenv("TAVL_ADVERTS_WORKERS"); workers != nullptr && std::atoi(workers) > 0) {
            const std::string two = "<workers>2</workers>";
            if (const auto at = text.find(two); at != std::string::npos) {
                text.replace(at, two.size(), "<workers>" + std::to_string(std::atoi(workers)) + "</workers>");
            }
        }
        startServerWithText(text);
    }

    ChildProcess& encoder(const std::string& mount, int seconds) {
        return spawn("encoder" + mount.substr(1) + std::to_string(++encoders), "ffmpeg",
                     toneEncoderArgs(port, mount, seconds, "source:hackme", 440, "128k", 2));
    }

    // curl as a player; the body (ICY framed when metadata is asked for) goes to <name>.body.
    ChildProcess& player(const std::string& name, int seconds, bool icy = true, const std::string& agent = "AdTest/1",
                         const std::string& mount = "/live") {
        std::vector<std::string> args = {"-sS", "-N", "--max-time", std::to_string(seconds), "-A", agent, "-o",
                                         (tree.root() / (name + ".body")).string()};
        if (icy) {
            args.insert(args.end(), {"-H", "Icy-MetaData: 1"});
        }
        args.push_back("http://127.0.0.1:" + std::to_string(port) + mount);
        return spawn(name, "curl", args);
    }
    std::string body(const std::string& name) const { return readFile(tree.root() / (name + ".body")); }
    // The player's capture once enough(body) holds (false when the player ended or the timeout passed
    // first); the player is ended then.
    bool captureUntil(ChildProcess& player, const std::function<bool(const std::string&)>& enough,
                      std::chrono::milliseconds timeout = 30s) {
        const std::string name = player.stdoutPath().stem().string();
        waitUntil([&] { return enough(body(name)) || !player.running(); }, timeout, 100ms);
        const bool held = enough(body(name));
        player.stop(SIGTERM);
        return held;
    }
    static std::function<bool(const std::string&)> icyAudioOver(std::size_t bytes) {
        return [bytes](const std::string& captured) { return splitAdvertIcy(captured, 16384).audio.size() > bytes; };
    }

    // ffmpeg -xerror over the whole capture: true when every frame decodes.
    bool decodes(const std::string& name, const std::string& audio) {
        const auto file = tree.root() / (name + ".mp3");
        writeFile(file, audio);
        ChildProcess& check = spawn("decode-" + name, "ffmpeg",
                                    {"-hide_banner", "-nostdin", "-v", "error", "-xerror", "-i", file.string(), "-f", "null", "-"});
        return check.wait(60s) == 0;
    }

    // POST /live/manage with a form; the status line and body of the answer.
    std::string manage(const std::vector<std::string>& fields, const std::string& credentials = "source:hackme") {
        std::vector<std::string> args = {"-sS", "-i", "--max-time", "10", "-u", credentials};
        for (const auto& field : fields) {
            args.insert(args.end(), {"--data-urlencode", field});
        }
        args.push_back("http://127.0.0.1:" + std::to_string(port) + "/live/manage");
        ChildProcess& call = spawn("manage" + std::to_string(++calls), "curl", args);
        call.wait(20s);
        return call.stdoutText();
    }

    std::string adsDocument(const std::vector<std::pair<std::string, int>>& ads) const {
        std::string json = "{\"ads\": [";
        for (std::size_t i = 0; i < ads.size(); ++i) {
            json += (i ? ", " : "") + std::string("{\"url\": \"") + adUrl(ads[i].first) + "\", \"duration_msec\": " +
                    std::to_string(ads[i].second) + ", \"title\": \"" + ads[i].first + "\"}";
        }
        return json + "]}";
    }

    int adPort = 0;
    std::filesystem::path adRoot;
    int encoders = 0;
    int calls = 0;
};

TEST_F(AdvertsTest, PrerollFromTheWebhookPlaysThenLiveWithIcySpacingAndAnImpression) {
    if (!haveTool("redis-server") || !haveTool("redis-cli")) {
        GTEST_SKIP() << "redis-server and redis-cli are needed";
    }
    const int redisPort = freePort();
    spawn("redis", "redis-server", {"--port", std::to_string(redisPort), "--bind", "127.0.0.1", "--save", "", "--appendonly", "no"});
    auto redisCli = [&](const std::vector<std::string>& command) {
        std::vector<std::string> args = {"-p", std::to_string(redisPort)};
        args.insert(args.end(), command.begin(), command.end());
        ChildProcess& cli = spawn("cli" + std::to_string(++calls), "redis-cli", args);
        cli.wait(10s);
        std::string out = cli.stdoutText();
        while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) {
            out.pop_back();
        }
        return out;
    };
    ASSERT_TRUE(waitUntil([&] { return redisCli({"PING"}) == "PONG"; }, 10s));
    const std::string advert = makeAdvert("pre.mp3", 880, 2.0);
    writeFile(adRoot / "preroll_url", adUrl("pre.mp3"));
    startServer("<preroll-holdoff>600</preroll-holdoff><authentication type=\"url\"><option name=\"listener_add\" value=\"" +
                    hookUrl("/listener") + "\"/></authentication>",
                "<redis><hostname>127.0.0.1</hostname><port>" + std::to_string(redisPort) + "</port></redis>");
    encoder("/live", 20);
    ASSERT_TRUE(waitForSource(port, "/live"));

    // Two ICY blocks and more than the advert and a block of live audio after it.
    EXPECT_TRUE(captureUntil(player("first", 30), icyAudioOver(std::max<std::size_t>(advert.size() + 20480, 3 * 16384))));
    const AdvertIcyAudio first = splitAdvertIcy(body("first"), 16384);
    ASSERT_GT(first.audio.size(), advert.size() + 16384);
    // The advert first, byte for byte, then the live audio; blocks exactly every icy-metaint bytes.
    EXPECT_EQ(advert, first.audio.substr(0, advert.size()));
    EXPECT_TRUE(first.wellFormed);
    EXPECT_GE(first.blocks, 2u);
    EXPECT_EQ(0, mp3ChainBreaks(first.audio));
    EXPECT_TRUE(decodes("first", first.audio));

    const std::string key = "/live^127.0.0.1^AdTest/1^last_preroll_imp_ts";
    ASSERT_TRUE(waitUntil([&] { return !redisCli({"GET", key}).empty(); }, 10s));
    const long long ttl = std::stoll(redisCli({"TTL", key}));
    EXPECT_GT(ttl, 86000);
    EXPECT_LE(ttl, 86400);

    // Returning more than 2 s later with the same address and agent: held off. Another agent hears it.
    std::this_thread::sleep_for(2500ms);
    EXPECT_TRUE(captureUntil(player("again", 30), icyAudioOver(8192)));
    EXPECT_TRUE(captureUntil(player("other", 30, true, "OtherAgent/2"), icyAudioOver(8192)));
    EXPECT_NE(advert.substr(0, 4096), splitAdvertIcy(body("again"), 16384).audio.substr(0, 4096));
    EXPECT_EQ(advert.substr(0, 4096), splitAdvertIcy(body("other"), 16384).audio.substr(0, 4096));
    EXPECT_EQ(1u, requestsFor("GET /ads/pre.mp3"));
}

// The pre-roll ends while the ring holds less than a frame and its follower: the live audio must still
// begin at a frame start, not inside the frame that the source has only partly sent.
TEST_F(AdvertsTest, PrerollEndingInTheSourcesFirstBytesJoinsTheLiveAudioAtAFrameStart) {
    const std::string advert = makeAdvert("short.mp3", 880, 0.3);
    writeFile(tree.webroot() / "short.mp3", advert);
    makeAdvert("live.mp3", 440, 6.0);
    startServer("<preroll>short.mp3</preroll>");
    writeFile(tree.root() / "source.py", pausingSourceScript);
    spawn("source", "python3", {(tree.root() / "source.py").string(), std::to_string(port),
                                (adRoot / "live.mp3").string(), "700", "2"});
    ASSERT_TRUE(waitForSource(port, "/live"));
    EXPECT_TRUE(captureUntil(player("seam", 30), icyAudioOver(advert.size() + 20480)));
    const AdvertIcyAudio capture = splitAdvertIcy(body("seam"), 16384);
    ASSERT_GT(capture.audio.size(), advert.size() + 16384);
    EXPECT_EQ(advert, capture.audio.substr(0, advert.size()));
    EXPECT_EQ(0, mp3ChainBreaks(capture.audio));
    EXPECT_TRUE(decodes("seam", capture.audio));
}

TEST_F(AdvertsTest, PostrollPlaysAtTheTimeLimitThenTheConnectionCloses) {
    const std::string advert = makeAdvert("post.mp3", 1320, 1.0);
    startServer("<max-listener-duration>3</max-listener-duration><postroll>" + adUrl("post.mp3") + "</postroll>");
    encoder("/live", 20);
    ASSERT_TRUE(waitForSource(port, "/live"));
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(0, player("post", 15, false).wait(20s)); // curl's own time limit would end with 28
    EXPECT_LT(std::chrono::steady_clock::now() - started, 12s);
    const std::string audio = body("post");
    ASSERT_GT(audio.size(), advert.size());
    EXPECT_EQ(advert, audio.substr(audio.size() - advert.size()));
    EXPECT_EQ(0, mp3ChainBreaks(audio));
    EXPECT_TRUE(decodes("post", audio));
}

TEST_F(AdvertsTest, PostrollOutsideTheWebrootClosesAtOnce) {
    writeFile(tree.root() / "outside.mp3", "not served");
    startServer("<max-listener-duration>2</max-listener-duration><postroll>../outside.mp3</postroll>");
    encoder("/live", 20);
    ASSERT_TRUE(waitForSource(port, "/live"));
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(0, player("outside", 15, false).wait(20s));
    // Closed at the limit, not by the 15-second inactivity deadline.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 8s);
    EXPECT_EQ(std::string::npos, body("outside").find("not served"));
}

// Listeners of the mid-roll case: 10 here; bench/midroll_listeners.sh runs it with 100 on more workers.
int midrollListeners() {
    const char* text = std::getenv("TAVL_MIDROLL_LISTENERS");
    const int count = text != nullptr ? std::atoi(text) : 0;
    return count > 0 && count <= 500 ? count : 10;
}

// MPEG-1 layer III frames in a piece of a capture, walked header to header from its first byte.
std::size_t mp3FramesIn(const std::string& data) {
    static const int rates[] = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0};
    std::size_t frames = 0;
    std::size_t pos = 0;
    while (pos + 4 <= data.size() && static_cast<unsigned char>(data[pos]) == 0xFF) {
        const auto b2 = static_cast<unsigned char>(data[pos + 2]);
        const int kbps = rates[b2 >> 4];
        if (kbps == 0) {
            break;
        }
        pos += static_cast<std::size_t>(144000 * kbps / 44100 + ((b2 >> 1) & 1));
        ++frames;
    }
    return pos == data.size() ? frames : 0;
}

TEST_F(AdvertsTest, MidrollFromTheManageApiReachesEveryListenerInOrderAtFrameBoundaries) {
    // The document names each advert's length as its frames of 1152 samples play, so the break's length
    // in the capture can be held to the document within one frame (26.1 ms).
    constexpr double frameMs = 1152 * 1000.0 / 44100;
    const std::string first = makeAdvert("one.mp3", 660, 2.0);
    const std::string second = makeAdvert("two.mp3", 990, 2.0);
    const int firstMs = static_cast<int>(std::lround(static_cast<double>(mp3FramesIn(first)) * frameMs));
    const int secondMs = static_cast<int>(std::lround(static_cast<double>(mp3FramesIn(second)) * frameMs));
    ASSERT_GT(firstMs, 1900);
    ASSERT_GT(secondMs, 1900);
    startServer("");
    encoder("/live", 30);
    ASSERT_TRUE(waitForSource(port, "/live"));
    const int listeners = midrollListeners();
    std::vector<ChildProcess*> players;
    for (int i = 0; i < listeners; ++i) {
        players.push_back(&player("mid" + std::to_string(i), 30));
    }
    ASSERT_TRUE(waitUntil([&] {
        for (int i = 0; i < listeners; ++i) {
            if (body("mid" + std::to_string(i)).size() < 20000) {
                return false;
            }
        }
        return true;
    }, 15s));
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ("HTTP/1.1 200 OK", statusLineOf(manage({"action=midroll", "json=" + adsDocument({{"one.mp3", firstMs}, {"two.mp3", secondMs}})})));
    // A second break while this one runs is refused.
    const std::string again = manage({"action=midroll", "json=" + adsDocument({{"one.mp3", 1000}})});
    EXPECT_EQ("HTTP/1.1 500 An ad break is already playing", statusLineOf(again));
    // A listener joining 2.5 s into the break starts inside the second advert and never hears the first.
    std::this_thread::sleep_for(2500ms);
    ChildProcess& joinerPlayer = player("joiner", 30);
    // The captures end once each holds the end of the break and live audio after it.
    const auto heardThrough = [&](const std::string& name, const std::string& last) {
        const std::string audio = splitAdvertIcy(body(name), 16384).audio;
        const auto at = audio.find(last);
        return at != std::string::npos && audio.size() > at + last.size() + 8192;
    };
    const std::string tail = second.substr(second.size() - 8192);
    EXPECT_TRUE(waitUntil([&] {
        for (int i = 0; i < listeners; ++i) {
            if (!heardThrough("mid" + std::to_string(i), second)) {
                return false;
            }
        }
        return heardThrough("joiner", tail);
    }, 30s, 100ms));
    players.push_back(&joinerPlayer);
    for (ChildProcess* p : players) {
        p->stop(SIGTERM);
    }
    double shortest = 1e9;
    double longest = 0;
    int decoded = 0;
    for (int i = 0; i < listeners; ++i) {
        SCOPED_TRACE("listener " + std::to_string(i));
        const AdvertIcyAudio capture = splitAdvertIcy(body("mid" + std::to_string(i)), 16384);
        const auto at = capture.audio.find(first);
        ASSERT_NE(std::string::npos, at);
        // The second advert follows the first at once, and the live audio follows the second.
        EXPECT_EQ(second, capture.audio.substr(at + first.size(), second.size()));
        const std::size_t end = at + first.size() + second.size();
        EXPECT_GT(capture.audio.size(), end + 4096);
        EXPECT_NE(second.substr(0, 4096), capture.audio.substr(end, 4096));
        // The break as heard: the frames from the first advert byte to the first live byte after it.
        const double breakMs = static_cast<double>(mp3FramesIn(capture.audio.substr(at, end - at))) * frameMs;
        EXPECT_NEAR(firstMs + secondMs, breakMs, frameMs);
        shortest = std::min(shortest, breakMs);
        longest = std::max(longest, breakMs);
        EXPECT_TRUE(capture.wellFormed);
        // Both seams on frame boundaries: the chain of frames is never broken.
        EXPECT_EQ(0, mp3ChainBreaks(capture.audio));
        const bool ok = decodes("mid" + std::to_string(i), capture.audio);
        EXPECT_TRUE(ok);
        decoded += ok ? 1 : 0;
    }
    std::cout << "midroll: " << listeners << " listeners, break heard " << shortest << " to " << longest
              << " ms for a document of " << firstMs + secondMs << " ms, " << decoded << " captures decode with -xerror\n";
    const AdvertIcyAudio joiner = splitAdvertIcy(body("joiner"), 16384);
    EXPECT_EQ(std::string::npos, joiner.audio.find(first.substr(first.size() / 2, 4096)));
    EXPECT_NE(std::string::npos, joiner.audio.find(tail));
    EXPECT_EQ(std::string::npos, joiner.audio.find(second.substr(0, 4096)));
    EXPECT_EQ(0, mp3ChainBreaks(joiner.audio));
    // Each advert was downloaded once for all listeners.
    EXPECT_EQ(1u, requestsFor("GET /ads/one.mp3"));
    EXPECT_EQ(1u, requestsFor("GET /ads/two.mp3"));
}

TEST_F(AdvertsTest, MidrollFromAMetadataMarkerAsksTheWebhook) {
    const std::string advert = makeAdvert("hook.mp3", 770, 1.5);
    writeFile(adRoot / "midroll.json", adsDocument({{"hook.mp3", 1500}}));
    startServer("<midroll-webhook>" + hookUrl("/midroll") + "</midroll-webhook>");
    encoder("/live", 20);
    ASSERT_TRUE(waitForSource(port, "/live"));
    ChildProcess& listener = player("marker", 30);
    // The marker comes once the listener plays live audio; the capture ends on live audio after the advert.
    ASSERT_TRUE(waitUntil([&] { return splitAdvertIcy(body("marker"), 16384).audio.size() > 16000; }, 15s));
    rawExchange(port, "GET /admin/metadata?mount=/live&mode=updinfo&song=Break%20TAVD1500 HTTP/1.0\r\nAuthorization: Basic " +
                          base64Encode("source:hackme") + "\r\n\r\n");
    EXPECT_TRUE(captureUntil(listener, [&](const std::string& captured) {
        const std::string audio = splitAdvertIcy(captured, 16384).audio;
        const auto at = audio.find(advert);
        return at != std::string::npos && audio.size() > at + advert.size() + 8192;
    }));
    const AdvertIcyAudio capture = splitAdvertIcy(body("marker"), 16384);
    EXPECT_NE(std::string::npos, capture.audio.find(advert));
    EXPECT_EQ(0, mp3ChainBreaks(capture.audio));
    EXPECT_EQ(1u, requestsFor("POST /midroll"));
}

TEST_F(AdvertsTest, ManageApiRefusesBadRequestsAndKicksAndMoves) {
    makeAdvert("ok.mp3", 500, 0.5);
    startServer("");
    ChildProcess& source = encoder("/live", 30);
    ASSERT_TRUE(waitForSource(port, "/live"));
    const std::string ok = adsDocument({{"ok.mp3", 500}});
    EXPECT_EQ("HTTP/1.1 401 Unauthorized", statusLineOf(manage({"action=kick"}, "source:wrong")));
    struct Row {
        const char* label;
        std::vector<std::string> fields;
    };
    const std::vector<Row> rows = {
        {"no action", {"dest=/other"}},
        {"unknown action", {"action=Kick"}},
        {"movelisteners without dest", {"action=movelisteners"}},
        {"midroll without json", {"action=midroll"}},
        {"malformed document", {"action=midroll", "json={\"ads\": ["}},
        {"zero duration", {"action=midroll", "json=" + adsDocument({{"ok.mp3", 0}})}},
        {"negative duration", {"action=midroll", "json={\"ads\": [{\"url\": \"" + adUrl("ok.mp3") + "\", \"duration_msec\": -1}]}"}},
        {"over ten minutes", {"action=midroll", "json=" + adsDocument({{"ok.mp3", 300000}, {"ok.mp3", 300001}})}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        EXPECT_EQ("HTTP/1.1 400 Bad Request", statusLineOf(manage(row.fields)));
    }
    // Nothing was started: no advert fetched, and a valid break is still accepted.
    EXPECT_EQ(0u, requestsFor("GET /ads/ok.mp3"));
    EXPECT_EQ("HTTP/1.1 404 Not Found", statusLineOf(manage({"action=movelisteners", "dest=/other"})));
    EXPECT_EQ("HTTP/1.1 200 OK", statusLineOf(manage({"action=midroll", "json=" + ok})));

    // Moving to a live mount: the listener follows; then kicking ends the encoder.
    encoder("/other", 30);
    ASSERT_TRUE(waitForSource(port, "/other"));
    player("moved", 6, false);
    ASSERT_TRUE(waitUntil([&] { return body("moved").size() > 16000; }, 15s));
    EXPECT_EQ("HTTP/1.1 200 OK", statusLineOf(manage({"action=movelisteners", "dest=/other"})));
    EXPECT_TRUE(waitUntil([&] { return server->output().find("Moving 1 listeners from /live to /other") != std::string::npos ||
                                         readFile(tree.log() / "error.log").find("Moving 1 listeners from /live to /other") != std::string::npos; }, 5s));
    EXPECT_EQ("HTTP/1.1 200 OK", statusLineOf(manage({"action=kick"})));
    EXPECT_TRUE(source.waitFor(10s).has_value());
}

// The local ends of the connections to 127.0.0.1:port, established or opening, by /proc/net/tcp. The
// address counts too: tests running beside this one listen on other loopback addresses at any port.
std::set<std::string> connectionsTo(int port) {
    std::istringstream table(readFile("/proc/net/tcp"));
    std::string line;
    std::getline(table, line);
    char remote[16];
    std::snprintf(remote, sizeof(remote), "0100007F:%04X", port);
    std::set<std::string> ends;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, peer, state;
        fields >> slot >> local >> peer >> state;
        if (peer == remote && (state == "01" || state == "02")) {
            ends.insert(local);
        }
    }
    return ends;
}

std::size_t openDescriptors(pid_t pid) {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
        ++count;
    }
    return count;
}

// A document holds at most 32 adverts; a break of 32 adverts on a host that never answers opens at
// most 8 downloads at once, and the waiting ones start as those end at the client's deadline.
TEST_F(AdvertsTest, AdsDocumentBoundsAndDownloadsRunEightAtATime) {
    SilentPeer silent;
    startServer("");
    encoder("/live", 60);
    ASSERT_TRUE(waitForSource(port, "/live"));
    const auto document = [&](int count, const std::string& base) {
        std::string json = "{\"ads\": [";
        for (int i = 0; i < count; ++i) {
            json += (i ? ", " : "") + std::string("{\"url\": \"") + base + "/ads/" + std::to_string(i) +
                    ".mp3\", \"duration_msec\": 1000}";
        }
        return json + "]}";
    };
    const std::string refused = manage({"action=midroll", "json=" + document(33, "http://127.0.0.1:" + std::to_string(adPort))});
    EXPECT_EQ("HTTP/1.1 400 Bad Request", statusLineOf(refused));
    EXPECT_NE(std::string::npos, refused.find("At most 32 adverts per document")) << refused;
    EXPECT_EQ(0u, requestsFor("GET /ads/"));

    const pid_t pid = server->process().pid();
    const std::size_t baseline = openDescriptors(pid);
    EXPECT_EQ("HTTP/1.1 200 OK", statusLineOf(manage({"action=midroll", "json=" + document(32, silent.base())})));
    ASSERT_TRUE(waitUntil([&] { return connectionsTo(silent.port()).size() == 8; }, 5s))
        << connectionsTo(silent.port()).size();
    // The first downloads end at the client's deadline (15 s without an answer); only then do the next
    // ones start, never more than eight at a time.
    std::size_t most = 0;
    std::size_t descriptors = 0;
    std::set<std::string> seen;
    const auto until = std::chrono::steady_clock::now() + 25s;
    // /proc/net/tcp is no snapshot: one read can list a connection that closed during the read beside the
    // one that opened after it. Only the connections two reads in a row both list were open together.
    auto previous = connectionsTo(silent.port());
    while (seen.size() <= 8 && std::chrono::steady_clock::now() < until) {
        const auto now = connectionsTo(silent.port());
        std::size_t together = 0;
        for (const auto& end : now) {
            together += previous.count(end);
        }
        most = std::max(most, together);
        seen.insert(now.begin(), now.end());
        previous = now;
        descriptors = std::max(descriptors, openDescriptors(pid));
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(8u, most);
    EXPECT_GT(seen.size(), 8u) << "the waiting downloads never started";
    // The eight sockets and their files; nothing near one descriptor per advert.
    EXPECT_LT(descriptors, baseline + 20) << baseline;
}

TEST_F(AdvertsTest, StoppingTheSourceCancelsTheBreak) {
    makeAdvert("long.mp3", 500, 0.5);
    startServer("");
    ChildProcess& source = encoder("/live", 30);
    ASSERT_TRUE(waitForSource(port, "/live"));
    EXPECT_EQ("HTTP/1.1 200 OK", statusLineOf(manage({"action=midroll", "json=" + adsDocument({{"long.mp3", 600000}})})));
    source.stop(SIGTERM);
    encoder("/live", 30);
    ASSERT_TRUE(waitUntil([&] {
        return statusLineOf(manage({"action=midroll", "json=" + adsDocument({{"long.mp3", 1000}})})) == "HTTP/1.1 200 OK";
    }, 20s, 500ms));
}

// A pre-roll that cannot be played: the listeners get the live audio (after at most the 5-second wait
// for an advert that does not arrive), never silence, and the mount's log says so once for both.
TEST_F(AdvertsTest, PrerollThatCannotBePlayedIsSkippedForTheLiveAudio) {
    SilentPeer silent;
    const std::string advert = makeAdvert("pre.mp3", 880, 1.0);
    const struct {
        const char* mount;
        std::string preroll;
        const char* notice;
    } rows[] = {
        {"/moved", hookUrl("/moved/pre.mp3"), "could not be fetched; listeners start without it."},
        {"/silent", silent.base() + "/ads/pre.mp3", "did not arrive within 5 seconds; listeners start without it."},
        {"/slash", "/pre.mp3", "is not a file inside the web root; listeners start without it."},
    };
    std::string xml;
    for (const auto& row : rows) {
        xml += "<mount type=\"normal\"><mount-name>" + std::string(row.mount) +
               "</mount-name><username>source</username><password>hackme</password><preroll>" + xmlEscape(row.preroll) +
               "</preroll></mount>";
    }
    startServer("", xml);
    for (const auto& row : rows) {
        encoder(row.mount, 30);
    }
    for (const auto& row : rows) {
        ASSERT_TRUE(waitForSource(port, row.mount)) << row.mount;
    }
    std::vector<ChildProcess*> players;
    for (const auto& row : rows) {
        for (const char* which : {"-a", "-b"}) {
            players.push_back(&player(std::string(row.mount).substr(1) + which, 30, false, "AdTest/1", row.mount));
        }
    }
    // Two seconds of live audio each, the silent server's listeners after their 5-second wait.
    for (ChildProcess* p : players) {
        EXPECT_TRUE(captureUntil(*p, [](const std::string& audio) { return audio.size() > 32000; }));
    }
    for (const auto& row : rows) {
        SCOPED_TRACE(row.mount);
        for (const char* which : {"-a", "-b"}) {
            const std::string name = std::string(row.mount).substr(1) + which;
            const std::string audio = body(name);
            EXPECT_GT(audio.size(), 16000u) << name;
            EXPECT_NE(audio.substr(0, 4096), advert.substr(0, 4096)) << name;
        }
        const std::string output = server->output();
        const std::string line = std::string(row.mount) + ": Pre-roll ";
        std::size_t lines = 0;
        for (auto at = output.find(line); at != std::string::npos; at = output.find(line, at + 1)) {
            ++lines;
        }
        EXPECT_EQ(lines, 1u) << output;
        EXPECT_NE(output.find(row.notice), std::string::npos) << output;
    }
    // The listener that waited out the silent server joins the live audio on a frame.
    EXPECT_TRUE(decodes("silent-a", body("silent-a")));
    // The redirect was not followed to the advert.
    EXPECT_EQ(0u, requestsFor("GET /ads/pre.mp3"));
    EXPECT_GE(requestsFor("GET /moved/pre.mp3"), 1u);
}

TEST_F(AdvertsTest, FailedDownloadLeavesNoFileAndTheListenerOnLive) {
    startServer("<preroll>" + adUrl("missing.mp3") + "</preroll><preroll-holdoff>600</preroll-holdoff>",
                // Redis configured but away: nothing waits for it.
                "<redis><hostname>127.0.0.1</hostname><port>" + std::to_string(freePort()) + "</port></redis>");
    encoder("/live", 20);
    ASSERT_TRUE(waitForSource(port, "/live"));
    EXPECT_EQ("HTTP/1.1 200 OK", statusLineOf(manage({"action=midroll", "json=" + adsDocument({{"missing.mp3", 1500}})})));
    const std::string line = "/live: Failed to fetch advert " + adUrl("missing.mp3") + ", aborting ad insertion";
    ChildProcess& listener = player("live", 30);
    ASSERT_TRUE(waitForLog(line)) << server->output();
    const std::size_t failedAt = splitAdvertIcy(body("live"), 16384).audio.size();
    // Two seconds of audio after the failure.
    EXPECT_TRUE(captureUntil(listener, icyAudioOver(std::max<std::size_t>(failedAt + 32000, 30000 + 4096))));
    const AdvertIcyAudio capture = splitAdvertIcy(body("live"), 16384);
    EXPECT_GT(capture.audio.size(), 30000u);
    EXPECT_EQ(0, mp3ChainBreaks(capture.audio));
    EXPECT_TRUE(std::filesystem::is_empty(tree.adcache()));
    // The log names the advert that could not be had.
    EXPECT_NE(std::string::npos, server->output().find(line)) << server->output();
}

// Regression: an ads document naming a gopher: URL was fetched as plain HTTP from its host and port, and
// the answer played to the listeners.
TEST_F(AdvertsTest, AnAdvertOfAnotherSchemeIsNeitherFetchedNorPlayed) {
    const std::string advert = makeAdvert("gopher.mp3", 990, 1.5);
    startServer("");
    encoder("/live", 20);
    ASSERT_TRUE(waitForSource(port, "/live"));
    ChildProcess& listener = player("live", 30);
    ASSERT_TRUE(waitUntil([&] { return body("live").size() > 16384; }, 10s));
    const std::string url = "gopher://127.0.0.1:" + std::to_string(adPort) + "/ads/gopher.mp3";
    const std::string document =
        "{\"ads\": [{\"url\": \"" + url + "\", \"duration_msec\": 1500, \"title\": \"gopher\"}]}";
    EXPECT_EQ("HTTP/1.1 200 OK", statusLineOf(manage({"action=midroll", "json=" + document})));
    // Once the fetch has failed, two seconds more: time enough for an advert that was played to show.
    ASSERT_TRUE(waitForLog("/live: Failed to fetch advert " + url)) << server->output();
    const std::size_t failedAt = splitAdvertIcy(body("live"), 16384).audio.size();
    EXPECT_TRUE(captureUntil(listener, icyAudioOver(std::max<std::size_t>(failedAt + 32000, 30000 + 4096))));
    const AdvertIcyAudio capture = splitAdvertIcy(body("live"), 16384);
    EXPECT_GT(capture.audio.size(), 30000u);
    EXPECT_EQ(std::string::npos, capture.audio.find(advert.substr(advert.size() / 2, 4096)));
    EXPECT_EQ(0, mp3ChainBreaks(capture.audio));
    EXPECT_EQ(0u, requestsFor("GET /ads/gopher.mp3"));
    EXPECT_NE(std::string::npos, server->output().find("/live: Failed to fetch advert " + url)) << server->output();
}

} // namespace
