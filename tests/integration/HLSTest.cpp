// HLS against the real binary over loopback: MP3 and ADTS AAC mounts fed by ffmpeg and played from their
// playlists by ffmpeg and by hls.js in headless Chromium, the playlists read by a real parser, the segment
// files on disk (ID3 tags, gapless audio, the window, what a restart removes), encoder reconnects and
// fallbacks, HLS players as listeners (limits, webhooks, time limits, duplicates) and refused requests.

#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "HttpHelpers.h"
#include "support/HlsJsReport.h"
#include "support/ServerFixture.h"
#include "support/TestSupport.h"

namespace {

using namespace tavl::test;
using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;

std::string nodeDir() {
    const char* dir = std::getenv("TAVL_NODE_DIR");
    return dir != nullptr ? dir : "/opt/tavl-node";
}

bool haveNodeModule(const std::string& name) {
    return fs::exists(fs::path(nodeDir()) / "node_modules" / name / "package.json");
}

// Skips (or fails under CI) without the npm package.
bool needNodeModule(const std::string& name) {
    if (haveNodeModule(name)) {
        return true;
    }
    if (std::getenv("TAVL_CI") != nullptr) {
        ADD_FAILURE() << "npm package " << name << " is missing in " << nodeDir() << " (scripts/install-deps.sh)";
    }
    return false;
}

// The ID3 tags at the start of a segment file: the 8 timestamp bytes as a number, the title, and where
// the audio starts.
struct SegmentTags {
    bool valid = false;
    uint64_t timestamp = 0;
    std::string title;
    std::size_t audioStart = 0;
};

uint32_t syncsafe(const std::string& d, std::size_t at) {
    return (static_cast<uint32_t>(static_cast<uint8_t>(d[at])) << 21) |
           (static_cast<uint32_t>(static_cast<uint8_t>(d[at + 1])) << 14) |
           (static_cast<uint32_t>(static_cast<uint8_t>(d[at + 2])) << 7) |
           static_cast<uint32_t>(static_cast<uint8_t>(d[at + 3]));
}

SegmentTags readTags(const std::string& data) {
    SegmentTags tags;
    const std::string owner = "com.apple.streaming.transportStreamTimestamp";
    const std::string expectedHead = std::string("ID3\x04\x00\x00\x00\x00\x00\x3F" "PRIV\x00\x00\x00\x35\x00\x00", 20);
    if (data.size() < 73 || data.compare(0, 20, expectedHead) != 0 || data.compare(20, 44, owner) != 0 ||
        data[64] != 0) {
        return tags;
    }
    for (int i = 0; i < 8; ++i) {
        tags.timestamp = (tags.timestamp << 8) | static_cast<uint8_t>(data[65 + static_cast<std::size_t>(i)]);
    }
    if (data.size() < 83 || data.compare(73, 5, std::string("ID3\x04\x00", 5)) != 0) {
        return tags;
    }
    const std::size_t end = 83 + syncsafe(data, 79);
    std::size_t at = 83;
    while (at + 10 <= end && end <= data.size()) {
        const std::string id = data.substr(at, 4);
        const uint32_t length = syncsafe(data, at + 4);
        if (id == "TIT2" && length >= 2) {
            tags.title = data.substr(at + 11, length - 2);
        }
        at += 10 + length;
    }
    tags.audioStart = end;
    tags.valid = end <= data.size();
    return tags;
}

struct MediaEntry {
    double duration = 0;
    std::string title;
    std::string uri;
    // A discontinuity tag stands in front of this entry.
    bool discontinuity = false;
};

struct MediaPlaylist {
    bool wellFormed = false;
    int targetDuration = 0;
    uint64_t mediaSequence = 0;
    uint64_t discontinuitySequence = 0;
    bool discontinuity = false;
    std::string programDateTime;
    std::vector<MediaEntry> entries;
};

// Reads the playlist line by line in the exact form the server writes.
MediaPlaylist parseMedia(const std::string& text) {
    MediaPlaylist out;
    static const std::regex head("#EXTM3U\n#EXT-X-TARGETDURATION:(\\d+)\n#EXT-X-VERSION:3\n#EXT-X-MEDIA-SEQUENCE:(\\d+)\n"
                                 "(#EXT-X-PROGRAM-DATE-TIME:(\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}\\+00:00)\n)?"
                                 "#EXT-X-DISCONTINUITY-SEQUENCE:(\\d+)\n(#EXT-X-DISCONTINUITY\n)?");
    std::smatch match;
    if (!std::regex_search(text, match, head, std::regex_constants::match_continuous)) {
        return out;
    }
    out.targetDuration = std::stoi(match[1]);
    out.mediaSequence = std::stoull(match[2]);
    out.programDateTime = match[4];
    out.discontinuitySequence = std::stoull(match[5]);
    out.discontinuity = match[6].matched;
    std::string rest = match.suffix();
    static const std::regex entry("(#EXT-X-DISCONTINUITY\n)?#EXTINF:([0-9.e+-]+),([^\n]*)\n([^\n#]+)\n");
    while (!rest.empty()) {
        if (!std::regex_search(rest, match, entry, std::regex_constants::match_continuous)) {
            return out;
        }
        out.entries.push_back({std::stod(match[2]), match[3], match[4], match[1].matched});
        rest = match.suffix();
    }
    // An empty playlist carries no date; a filled one does.
    out.wellFormed = out.entries.empty() == out.programDateTime.empty();
    return out;
}

// Answers listener_add (slowly for the user agent "slow") and listener_remove, logging each as a JSON line.
const char* const hlsWebhookScript = R"PY(
import json, sys, time, urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

port, log_path = int(sys.argv[1]), sys.argv[2]

class Hook(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        form = dict(urllib.parse.parse_qsl(self.rfile.read(length).decode(), keep_blank_values=True))
        if form.get("agent") == "slow":
            time.sleep(1.5)
        with open(log_path, "a") as log:
            log.write(json.dumps(form) + "\n")
        self.send_response(200)
        self.send_header("Icecast-Auth-User", "1")
        self.send_header("Content-Length", "0")
        self.end_headers()

    def log_message(self, *args):
        pass

ThreadingHTTPServer(("127.0.0.1", port), Hook).serve_forever()
)PY";

// Parses a playlist file with m3u8-parser and prints the parts the tests compare as one JSON line.
const char* const parserScript = R"JS(
const fs = require('fs');
const { Parser } = require('m3u8-parser');
const parser = new Parser();
parser.push(fs.readFileSync(process.argv[2], 'utf8'));
parser.end();
const m = parser.manifest;
console.log(JSON.stringify({
  playlists: (m.playlists || []).map(p => ({uri: p.uri, attributes: p.attributes})),
  targetDuration: m.targetDuration, mediaSequence: m.mediaSequence,
  discontinuitySequence: m.discontinuitySequence, dateTimeString: m.dateTimeString || null,
  segments: (m.segments || []).map(s => ({uri: s.uri, duration: s.duration, title: s.title || ''}))
}));
)JS";

const std::string hlsTone = "sine=frequency=440:sample_rate=44100";

// Seconds the players play: 15 in CI; TAVL_HLS_SECONDS=60 gives the long run by hand.
int playSeconds() {
    const char* text = std::getenv("TAVL_HLS_SECONDS");
    return text != nullptr && std::atoi(text) > 0 ? std::atoi(text) : 15;
}

struct HlsCodec {
    std::string label;
    std::vector<std::string> args;
    std::string extension;
    std::string ffmpegFormat;
};

const HlsCodec hlsMp3Codec{"mp3",
                     {"-c:a", "libmp3lame", "-b:a", "128k", "-content_type", "audio/mpeg", "-id3v2_version", "0",
                      "-write_xing", "0", "-f", "mp3"},
                     "mp3",
                     "mp3"};
const HlsCodec aacCodec{"aac", {"-c:a", "aac", "-b:a", "128k", "-content_type", "audio/aac", "-f", "adts"}, "aac", "aac"};

class HLSTest : public ServerFixture {
protected:
    void SetUp() override {
        for (const char* tool : {"ffmpeg", "ffprobe", "curl"}) {
            if (!haveTool(tool)) {
                GTEST_SKIP() << tool << " is needed";
            }
        }
    }

    void TearDown() override {
        peers.clear();
        // HLS listener records live up to 57 seconds: the server is ended at once.
        if (server) {
            server->process().stop(SIGTERM);
        }
    }

    // One second of audio per segment at 128 kbit/s and a window of three segments.
    static std::string hlsMount(const std::string& name, const std::string& more = {},
                                const std::string& hls = "<hls><enabled>1</enabled><segment-size>16kb</segment-size>"
                                                         "<max-segments-in-playlist>3</max-segments-in-playlist></hls>") {
        return mountXml(name, hls + more);
    }

    void startServer(const std::string& xml, const std::string& timings = {}) {
        ServerFixture::startServer(xml, ServerOptions{{}, timings});
    }

    ChildProcess& encoder(const std::string& name, const std::string& mount, const HlsCodec& codec, int seconds) {
        std::vector<std::string> args = {"-hide_banner", "-nostdin", "-loglevel", "warning", "-re", "-f", "lavfi",
                                         "-i",           hlsTone,       "-t",        std::to_string(seconds)};
        args.insert(args.end(), codec.args.begin(), codec.args.end());
        args.push_back("icecast://source:hackme@127.0.0.1:" + std::to_string(port) + mount);
        return spawn(name, "ffmpeg", args);
    }

    fs::path segmentDir(const std::string& mount) const { return tree.webroot() / ("hls" + mount); }

    // Segment files of the mount by sequence number.
    std::map<uint64_t, fs::path> segmentFiles(const std::string& mount) const {
        std::map<uint64_t, fs::path> out;
        static const std::regex name("segment_(\\d+)_(\\d+)\\.(mp3|aac)");
        std::error_code error;
        for (fs::directory_iterator it(segmentDir(mount), error), end; !error && it != end; it.increment(error)) {
            std::smatch match;
            const std::string file = it->path().filename().string();
            if (std::regex_match(file, match, name)) {
                out[std::stoull(match[2])] = it->path();
            }
        }
        return out;
    }

    // Until the mount's newest segment file has at least this sequence number.
    bool waitForSegments(const std::string& mount, uint64_t sequence, std::chrono::milliseconds timeout = 30s) {
        return waitUntil(
            [&] {
                const auto files = segmentFiles(mount);
                return !files.empty() && files.rbegin()->first >= sequence;
            },
            timeout, 100ms);
    }

    // The listener id of a fresh master playlist.
    std::string newListenerId(const std::string& mount) {
        const std::string body = bodyOf(get(mount + "/hls.m3u8"));
        std::smatch match;
        static const std::regex lsid("lsid=(\\d+)");
        return std::regex_search(body, match, lsid) ? match[1].str() : std::string();
    }

    // Runs m3u8-parser over the text; an empty object when node fails.
    nlohmann::json parsePlaylist(const std::string& name, const std::string& text) {
        writeFile(tree.root() / "parse.js", parserScript);
        writeFile(tree.root() / (name + ".m3u8"), text);
        SpawnOptions options;
        options.env.emplace_back("NODE_PATH", nodeDir() + "/node_modules");
        ChildProcess& node = spawn("node-" + name, "node",
                                   {(tree.root() / "parse.js").string(), (tree.root() / (name + ".m3u8")).string()},
                                   options);
        EXPECT_EQ(0, node.wait(20s)) << node.stderrText();
        return nlohmann::json::parse(node.stdoutText(), nullptr, false);
    }

    std::size_t listenerCount(const std::string& mount) {
        const auto status = nlohmann::json::parse(bodyOf(get("/status-json.xsl")), nullptr, false);
        if (status.is_discarded()) {
            return 9999;
        }
        auto sources = status["icestats"]["source"];
        if (sources.is_object()) {
            sources = nlohmann::json::array({sources});
        }
        for (const auto& source : sources) {
            if (source.value("listenurl", std::string()).ends_with(mount)) {
                return source.value("listeners", 0);
            }
        }
        return 0;
    }

    std::vector<nlohmann::json> webhookLog() const {
        std::vector<nlohmann::json> out;
        std::string text = readFile(tree.root() / "webhook.log");
        std::size_t begin = 0;
        while (begin < text.size()) {
            const auto end = text.find('\n', begin);
            out.push_back(nlohmann::json::parse(text.substr(begin, end - begin), nullptr, false));
            begin = end == std::string::npos ? text.size() : end + 1;
        }
        return out;
    }

    bool sawWebhook(const std::string& action, const std::string& client) const {
        for (const auto& entry : webhookLog()) {
            if (entry.value("action", "") == action && entry.value("client", "") == client) {
                return true;
            }
        }
        return false;
    }

    int startWebhook() {
        const int hookPort = freePort();
        writeFile(tree.root() / "webhook.py", hlsWebhookScript);
        spawn("webhook", "python3",
              {(tree.root() / "webhook.py").string(), std::to_string(hookPort), (tree.root() / "webhook.log").string()});
        EXPECT_TRUE(waitUntil([&] { return canConnect(hookPort); }, 10s));
        return hookPort;
    }

    static std::string webhookAuth(int hookPort) {
        const std::string base = "http://127.0.0.1:" + std::to_string(hookPort);
        return "<authentication type=\"url\"><option name=\"listener_add\" value=\"" + base +
               "/add\"/><option name=\"listener_remove\" value=\"" + base + "/remove\"/></authentication>";
    }

    void playsFromPlaylists(const HlsCodec& codec);

};

void HLSTest::playsFromPlaylists(const HlsCodec& codec) {
    const std::string mount = "/" + codec.label;
    // What an earlier run left: the mount's own old segments go, and those of a mount that does not
    // segment go with its folder; everything else stays.
    fs::create_directories(segmentDir(mount));
    fs::create_directories(segmentDir("/other"));
    writeFile(segmentDir(mount) / "segment_1000_1.mp3", "old");
    writeFile(segmentDir(mount) / "notes.txt", "operator's file");
    writeFile(segmentDir("/other") / "segment_1000_1.mp3", "another mount's");
    writeFile(tree.webroot() / "hls" / "segment_1000_1.mp3", "beside the mounts");
    startServer(hlsMount(mount));
    encoder("encoder", mount, codec, playSeconds() + 25);
    ASSERT_TRUE(waitForSegments(mount, 5)) << server->output();
    EXPECT_FALSE(fs::exists(segmentDir(mount) / "segment_1000_1.mp3"));
    EXPECT_TRUE(fs::exists(segmentDir(mount) / "notes.txt"));
    EXPECT_FALSE(fs::exists(segmentDir("/other")));
    EXPECT_TRUE(fs::exists(tree.webroot() / "hls" / "segment_1000_1.mp3"));

    // The master playlist: one variant, the listener id, CODECS only for AAC; no listener is made.
    const std::string master = get(mount + "/hls.m3u8");
    ASSERT_EQ("HTTP/1.1 200 OK", statusLineOf(master)) << master;
    EXPECT_THAT(master, HasSubstr("Content-Type: audio/mpegurl\r\n"));
    EXPECT_THAT(master, HasSubstr("Cache-Control: max-age=6\r\n"));
    static const std::regex masterForm("#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=(\\d+)(,CODECS=\"mp4a.40.2\")?\n"
                                       "http://127\\.0\\.0\\.1:(\\d+)(/\\w+)/hls\\.m3u8\\?lsid=([1-9]\\d*)\n");
    std::smatch match;
    const std::string masterText = bodyOf(master);
    ASSERT_TRUE(std::regex_match(masterText, match, masterForm)) << masterText;
    EXPECT_EQ(codec.label == "aac", match[2].matched);
    EXPECT_EQ(std::to_string(port), match[3].str());
    EXPECT_EQ(mount, match[4].str());
    const int bandwidth = std::stoi(match[1]);
    const std::string lsid = match[5];

    // The media playlist of that listener, in the server's exact form.
    const std::string media = get(mount + "/hls.m3u8?lsid=" + lsid);
    ASSERT_EQ("HTTP/1.1 200 OK", statusLineOf(media)) << media;
    const MediaPlaylist playlist = parseMedia(bodyOf(media));
    ASSERT_TRUE(playlist.wellFormed) << bodyOf(media);
    // 16 KiB at the stream's bitrate, rounded up to whole seconds.
    const int targetDuration = static_cast<int>(std::ceil(16384 * 8 / (bandwidth / 1000 * 1024.0)));
    EXPECT_EQ(targetDuration, playlist.targetDuration);
    EXPECT_EQ(0u, playlist.discontinuitySequence);
    EXPECT_FALSE(playlist.discontinuity);
    ASSERT_EQ(3u, playlist.entries.size()) << bodyOf(media);
    for (std::size_t i = 0; i < playlist.entries.size(); ++i) {
        const std::string expectedPrefix = url("/hls" + mount + "/segment_");
        EXPECT_EQ(0u, playlist.entries[i].uri.rfind(expectedPrefix, 0)) << playlist.entries[i].uri;
        EXPECT_THAT(playlist.entries[i].uri,
                    HasSubstr("_" + std::to_string(playlist.mediaSequence + i) + "." + codec.extension));
    }

    // A real parser reads both texts the same way.
    if (needNodeModule("m3u8-parser")) {
        const auto parsedMaster = parsePlaylist("master", masterText);
        ASSERT_EQ(1u, parsedMaster["playlists"].size()) << parsedMaster;
        EXPECT_EQ(bandwidth, parsedMaster["playlists"][0]["attributes"]["BANDWIDTH"]);
        if (codec.label == "aac") {
            EXPECT_EQ("mp4a.40.2", parsedMaster["playlists"][0]["attributes"]["CODECS"]);
        } else {
            EXPECT_FALSE(parsedMaster["playlists"][0]["attributes"].contains("CODECS"));
        }
        const auto parsedMedia = parsePlaylist("media", bodyOf(media));
        EXPECT_EQ(targetDuration, parsedMedia["targetDuration"]);
        EXPECT_EQ(playlist.mediaSequence, parsedMedia["mediaSequence"].get<uint64_t>());
        EXPECT_EQ(0, parsedMedia["discontinuitySequence"]);
        EXPECT_EQ(playlist.programDateTime, parsedMedia["dateTimeString"]);
        ASSERT_EQ(3u, parsedMedia["segments"].size());
        for (std::size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(playlist.entries[i].uri, parsedMedia["segments"][i]["uri"]);
            EXPECT_DOUBLE_EQ(playlist.entries[i].duration, parsedMedia["segments"][i]["duration"].get<double>());
        }
    }

    // ffmpeg plays the mount from its playlist and decodes without an error.
    ChildProcess& player = spawn("player", "ffmpeg",
                                 {"-hide_banner", "-nostdin", "-loglevel", "error", "-xerror", "-i",
                                  url(mount + "/hls.m3u8"), "-t", std::to_string(playSeconds()), "-f", "null", "-"});
    EXPECT_EQ(0, player.wait(std::chrono::seconds(playSeconds() + 45))) << player.stderrText();

    // Segment files: the tags, the timestamps in 90 kHz units of each first sample, gapless audio.
    const auto listed = parseMedia(bodyOf(get(mount + "/hls.m3u8?lsid=" + lsid)));
    ASSERT_EQ(3u, listed.entries.size());
    std::string audio;
    double listedSeconds = 0;
    std::optional<uint64_t> previousStamp;
    double previousDuration = 0;
    for (const auto& entry : listed.entries) {
        const std::string fileName = entry.uri.substr(entry.uri.rfind('/') + 1);
        const std::string data = readFile(segmentDir(mount) / fileName);
        const SegmentTags tags = readTags(data);
        ASSERT_TRUE(tags.valid) << fileName;
        if (previousStamp) {
            const double expected = static_cast<double>(*previousStamp) + previousDuration * 90000;
            EXPECT_NEAR(expected, static_cast<double>(tags.timestamp), 1.0) << fileName;
        }
        previousStamp = tags.timestamp;
        previousDuration = entry.duration;
        audio += data.substr(tags.audioStart);
        listedSeconds += entry.duration;
        // The file is served as a static file of the web root.
        EXPECT_EQ("HTTP/1.1 200 OK", statusLineOf(get("/hls" + mount + "/" + fileName)));
    }
    const auto filesThen = segmentFiles(mount);
    const auto first = filesThen.begin();
    writeFile(tree.root() / ("joined." + codec.extension), audio);
    ChildProcess& decoder = spawn("joined", "ffmpeg",
                                  {"-hide_banner", "-nostdin", "-loglevel", "error", "-xerror", "-f",
                                   codec.ffmpegFormat, "-i", (tree.root() / ("joined." + codec.extension)).string(),
                                   "-f", "null", "-"});
    EXPECT_EQ(0, decoder.wait(30s)) << decoder.stderrText();
    ChildProcess& probe = spawn("probe", "ffprobe",
                                {"-v", "error", "-f", codec.ffmpegFormat, "-show_entries", "format=duration,bit_rate",
                                 "-of", "json", (tree.root() / ("joined." + codec.extension)).string()});
    ASSERT_EQ(0, probe.wait(30s));
    const auto probed = nlohmann::json::parse(probe.stdoutText(), nullptr, false);
    ASSERT_FALSE(probed.is_discarded()) << probe.stdoutText();
    EXPECT_NEAR(listedSeconds, std::stod(probed["format"]["duration"].get<std::string>()), 0.1);
    // BANDWIDTH is the stream's bitrate.
    const double measured = std::stod(probed["format"]["bit_rate"].get<std::string>());
    EXPECT_NEAR(measured, bandwidth, 0.2 * measured) << "BANDWIDTH " << bandwidth;

    // The window: the playlist's three, five more, and the one being written; the first left the disk.
    ASSERT_TRUE(waitForSegments(mount, 12));
    const auto files = segmentFiles(mount);
    EXPECT_LE(files.size(), 3u + 5u + 1u);
    EXPECT_GE(files.size(), 3u + 5u);
    EXPECT_EQ(0u, files.count(1));
    EXPECT_NE(first->first, 1u);
    const std::string deleted = "/hls" + mount + "/" + first->second.filename().string();
    EXPECT_TRUE(waitUntil([&] { return !fs::exists(first->second); }, 20s));
    EXPECT_EQ("HTTP/1.1 404 Not Found", statusLineOf(get(deleted)));
    EXPECT_TRUE(fs::exists(segmentDir(mount) / "notes.txt"));
}

TEST_F(HLSTest, Mp3MountPlaysFromItsPlaylistsAndKeepsItsWindow) { playsFromPlaylists(hlsMp3Codec); }

TEST_F(HLSTest, AdtsMountPlaysFromItsPlaylistsAndKeepsItsWindow) { playsFromPlaylists(aacCodec); }

TEST_F(HLSTest, HlsPlayersCountAsListenersWithLimitsWebhooksAndTimeLimits) {
    const int hookPort = startWebhook();
    startServer("<emulation><icecast-status-page>1</icecast-status-page></emulation>" +
                hlsMount("/limited", "<max-listeners>2</max-listeners>" + webhookAuth(hookPort)) +
                hlsMount("/brief", "<max-listener-duration>3</max-listener-duration>" + webhookAuth(hookPort)) +
                hlsMount("/plain", {}, {}));
    encoder("limited", "/limited", hlsMp3Codec, 40);
    encoder("brief", "/brief", hlsMp3Codec, 40);
    encoder("plain", "/plain", hlsMp3Codec, 40);
    ASSERT_TRUE(waitForSegments("/limited", 2)) << server->output();
    ASSERT_TRUE(waitForSegments("/brief", 2)) << server->output();

    // A master playlist alone makes no listener.
    ASSERT_FALSE(newListenerId("/limited").empty());
    EXPECT_EQ(0u, listenerCount("/limited"));

    const std::string firstId = newListenerId("/limited");
    EXPECT_EQ("HTTP/1.1 200 OK", statusLineOf(get("/limited/hls.m3u8?lsid=" + firstId)));
    EXPECT_EQ(1u, listenerCount("/limited"));
    // The same id again is the same listener.
    EXPECT_EQ("HTTP/1.1 200 OK", statusLineOf(get("/limited/hls.m3u8?lsid=" + firstId)));
    EXPECT_EQ(1u, listenerCount("/limited"));
    EXPECT_EQ("HTTP/1.1 200 OK", statusLineOf(get("/limited/hls.m3u8?lsid=1002")));
    EXPECT_EQ(2u, listenerCount("/limited"));
    const std::string full = get("/limited/hls.m3u8?lsid=1003");
    EXPECT_EQ("HTTP/1.1 403 Max listeners reached", statusLineOf(full));
    EXPECT_EQ(2u, listenerCount("/limited"));
    EXPECT_TRUE(waitUntil([&] { return sawWebhook("listener_add", firstId); }, 5s));
    for (const auto& entry : webhookLog()) {
        if (entry.value("client", "") == firstId) {
            EXPECT_EQ("hls", entry.value("protocol", ""));
            EXPECT_EQ(0u, entry.value("mount", "").rfind("/limited?", 0)) << entry;
        }
    }
    EXPECT_FALSE(sawWebhook("listener_add", "1003"));
    // A listener of one mount cannot ask for another's playlist.
    EXPECT_EQ("HTTP/1.1 400 Bad Request", statusLineOf(get("/brief/hls.m3u8?lsid=" + firstId)));

    // Past its listening-time limit the player is refused, also when it comes back later.
    EXPECT_EQ("HTTP/1.1 200 OK", statusLineOf(get("/brief/hls.m3u8?lsid=2001")));
    EXPECT_EQ(1u, listenerCount("/brief"));
    std::this_thread::sleep_for(3500ms);
    EXPECT_EQ("HTTP/1.1 403 Forbidden", statusLineOf(get("/brief/hls.m3u8?lsid=2001")));
    EXPECT_TRUE(waitUntil([&] { return listenerCount("/brief") == 0; }, 5s));
    EXPECT_EQ("HTTP/1.1 403 Forbidden", statusLineOf(get("/brief/hls.m3u8?lsid=2001")));
    EXPECT_TRUE(waitUntil([&] { return sawWebhook("listener_remove", "2001"); }, 5s));
    EXPECT_EQ(0u, listenerCount("/brief"));

    // Two first requests with one new id at once: one player is admitted, the other refused.
    std::vector<std::string> answers(2);
    std::vector<std::thread> racers;
    for (std::size_t i = 0; i < 2; ++i) {
        racers.emplace_back([&, i] { answers[i] = get("/brief/hls.m3u8?lsid=3001", "User-Agent: slow\r\n"); });
    }
    for (auto& racer : racers) {
        racer.join();
    }
    std::sort(answers.begin(), answers.end(), [](const std::string& a, const std::string& b) {
        return statusLineOf(a) > statusLineOf(b);
    });
    EXPECT_EQ("HTTP/1.1 400 Bad request", statusLineOf(answers[0])) << answers[0];
    EXPECT_EQ("Duplicate listener ID prevented", bodyOf(answers[0]));
    EXPECT_EQ("HTTP/1.1 200 OK", statusLineOf(answers[1])) << answers[1];
    EXPECT_EQ(1u, listenerCount("/brief"));

    // Bad input.
    struct Row {
        const char* label;
        std::string path;
        std::string status;
    };
    const Row rows[] = {
        {"lsid with letters", "/limited/hls.m3u8?lsid=12ab", "HTTP/1.1 400 Bad Request"},
        {"empty lsid", "/limited/hls.m3u8?lsid=", "HTTP/1.1 400 Bad Request"},
        {"lsid beyond 64 bits", "/limited/hls.m3u8?lsid=18446744073709551616", "HTTP/1.1 400 Bad Request"},
        {"no mount before the playlist", "/hls.m3u8", "HTTP/1.1 404 Not Found"},
        {"unknown mount", "/nowhere/hls.m3u8", "HTTP/1.1 404 Not Found"},
        {"traversal in the mount", "/limited/%2E%2E/hls.m3u8", "HTTP/1.1 400 Bad Request"},
        {"traversal to a segment", "/hls/limited/..%2F..%2F..%2Fconf%2Ftavlocast.xml", "HTTP/1.1 400 Bad Request"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        EXPECT_EQ(row.status, statusLineOf(get(row.path)));
    }
    // A mount without HLS gives neither playlist.
    EXPECT_EQ("HTTP/1.1 404 HLS is not enabled on this stream", statusLineOf(get("/plain/hls.m3u8")));
    EXPECT_EQ("HTTP/1.1 404 HLS is not enabled on this stream", statusLineOf(get("/plain/hls.m3u8?lsid=2002")));
    EXPECT_TRUE(server->process().running());
}

// Every new id used to make a listener record, so one client could take every listener slot of a mount.
TEST_F(HLSTest, OneClientAddressHoldsAtMostSixtyFourHlsListeners) {
    startServer("<emulation><icecast-status-page>1</icecast-status-page></emulation>" + hlsMount("/live"));
    encoder("live", "/live", hlsMp3Codec, 30);
    ASSERT_TRUE(waitForSegments("/live", 2)) << server->output();
    for (int i = 0; i < 64; ++i) {
        ASSERT_EQ("HTTP/1.1 200 OK", statusLineOf(get("/live/hls.m3u8?lsid=" + std::to_string(7000 + i))))
            << i;
    }
    const std::string refused = get("/live/hls.m3u8?lsid=7064");
    EXPECT_EQ("HTTP/1.1 429 Too Many Requests", statusLineOf(refused)) << refused;
    EXPECT_THAT(refused, HasSubstr("\r\nRetry-After: 45\r\n"));
    // The address's own players go on, and another address is admitted.
    EXPECT_EQ("HTTP/1.1 200 OK", statusLineOf(get("/live/hls.m3u8?lsid=7000")));
    ChildProcess& other = spawn("other-address", "curl",
                                {"-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "5",
                                 "--interface", "127.0.0.2", url("/live/hls.m3u8?lsid=7100")});
    EXPECT_EQ(0, other.wait(10s)) << other.stderrText();
    EXPECT_EQ("200", other.stdoutText());
    EXPECT_EQ(65u, listenerCount("/live"));
}

// Behind a proxy the client address came from the leftmost X-Forwarded-For item, which the client writes
// itself: forged items made one listener record per made-up address and filled the access log with them.
TEST_F(HLSTest, ForgedForwardedForItemsDoNotLiftThePerAddressBound) {
    startServer("<real-ip-header>X-Forwarded-For</real-ip-header>"
                "<emulation><icecast-status-page>1</icecast-status-page></emulation>" +
                hlsMount("/proxied"));
    encoder("proxied", "/proxied", hlsMp3Codec, 30);
    ASSERT_TRUE(waitForSegments("/proxied", 2)) << server->output();
    constexpr int requests = 80;
    int admitted = 0;
    int refused = 0;
    for (int i = 0; i < requests; ++i) {
        const std::string forged = "10.66." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
        const std::string answer = get("/proxied/hls.m3u8?lsid=" + std::to_string(8000 + i),
                                       "X-Forwarded-For: " + forged + ", 198.51.100.20\r\n");
        const std::string status = statusLineOf(answer);
        admitted += status == "HTTP/1.1 200 OK" ? 1 : 0;
        refused += status == "HTTP/1.1 429 Too Many Requests" ? 1 : 0;
    }
    EXPECT_EQ(64, admitted);
    EXPECT_EQ(requests - 64, refused);
    EXPECT_EQ(64u, listenerCount("/proxied"));
    const fs::path accessLog = tree.log() / "access.log";
    EXPECT_TRUE(waitUntil([&] { return readFile(accessLog).find("lsid=" + std::to_string(8000 + requests - 1)) !=
                                       std::string::npos; },
                          5s))
        << readFile(accessLog);
    const std::string log = readFile(accessLog);
    EXPECT_THAT(log, HasSubstr("198.51.100.20 - "));
    EXPECT_THAT(log, Not(HasSubstr("10.66.")));
}

TEST_F(HLSTest, HlsPlayerWithoutFurtherRequestsLeavesWhenItsRecordExpires) {
    const int hookPort = startWebhook();
    startServer("<emulation><icecast-status-page>1</icecast-status-page></emulation>" +
                    hlsMount("/idle", webhookAuth(hookPort)),
                "hls_first_request_ms=4000,hls_session_expiry_ms=6000");
    encoder("idle", "/idle", hlsMp3Codec, 70);
    ASSERT_TRUE(waitForSegments("/idle", 2)) << server->output();
    const auto created = std::chrono::steady_clock::now();
    ASSERT_EQ("HTTP/1.1 200 OK", statusLineOf(get("/idle/hls.m3u8?lsid=4001")));
    EXPECT_EQ(1u, listenerCount("/idle"));
    // A record without later requests lives for the first-request span from its creation.
    std::this_thread::sleep_until(created + 3s);
    EXPECT_EQ(1u, listenerCount("/idle"));
    EXPECT_TRUE(waitUntil([&] { return listenerCount("/idle") == 0; }, 15s));
    EXPECT_GE(std::chrono::steady_clock::now() - created, 3900ms);
    EXPECT_TRUE(waitUntil([&] { return sawWebhook("listener_remove", "4001"); }, 5s));
    // The access-log line shows the mount's path; the log is flushed every few seconds.
    EXPECT_TRUE(waitUntil(
        [&] { return readFile(tree.log() / "access.log").find("\"GET /idle?lsid=4001 HTTP/1.0\" 200") != std::string::npos; },
        10s))
        << readFile(tree.log() / "access.log");
}

// Players of one segment window share its playlist text, except for what is their own: the address of
// the listen socket they asked and the scheme they came by.
TEST_F(HLSTest, EachPlayersPlaylistNamesTheAddressItAsked) {
    const int otherPort = freePort();
    const auto config = ConfigBuilder(tree).listenSocket(port).listenSocket(otherPort).extra(hlsMount("/both")).write();
    server = std::make_unique<RunningServer>(tree, config, port);
    encoder("both", "/both", hlsMp3Codec, 30);
    ASSERT_TRUE(waitForSegments("/both", 3)) << server->output();
    const struct {
        int port;
        const char* headers;
        std::string prefix;
    } players[] = {
        {port, "", "http://127.0.0.1:" + std::to_string(port) + "/hls/both/segment_"},
        {otherPort, "", "http://127.0.0.1:" + std::to_string(otherPort) + "/hls/both/segment_"},
        {port, "X-Forwarded-Proto: https\r\n", "https://127.0.0.1:" + std::to_string(port) + "/hls/both/segment_"},
    };
    // Asked in turn, several times: most turns fall inside one window.
    for (int round = 0; round < 3; ++round) {
        for (std::size_t i = 0; i < std::size(players); ++i) {
            SCOPED_TRACE(players[i].prefix);
            const std::string answer =
                rawExchange(players[i].port,
                            "GET /both/hls.m3u8?lsid=" + std::to_string(8001 + i) + " HTTP/1.0\r\n" +
                                players[i].headers + "\r\n",
                            5s);
            ASSERT_EQ("HTTP/1.1 200 OK", statusLineOf(answer));
            const auto playlist = parseMedia(bodyOf(answer));
            ASSERT_FALSE(playlist.entries.empty()) << answer;
            for (const auto& entry : playlist.entries) {
                EXPECT_EQ(0u, entry.uri.rfind(players[i].prefix, 0)) << entry.uri;
            }
        }
    }
}

TEST_F(HLSTest, ReconnectingEncoderKeepsTheSequence) {
    startServer(hlsMount("/solo"));
    encoder("first", "/solo", hlsMp3Codec, 6);
    ASSERT_TRUE(waitForSegments("/solo", 4)) << server->output();
    // A player attached to the mount keeps its source session for the next encoder.
    ASSERT_EQ("HTTP/1.1 200 OK", statusLineOf(get("/solo/hls.m3u8?lsid=5001")));
    const auto before = segmentFiles("/solo");
    ASSERT_TRUE(waitUntil([&] { return server->output().find("/solo: Source disconnected") != std::string::npos; },
                          20s));
    const uint64_t lastBefore = segmentFiles("/solo").rbegin()->first;
    encoder("second", "/solo", hlsMp3Codec, 10);
    ASSERT_TRUE(waitUntil([&] { return server->output().find("/solo: Source reconnected") != std::string::npos; },
                          20s))
        << server->output();
    ASSERT_TRUE(waitForSegments("/solo", lastBefore + 4)) << server->output();
    const MediaPlaylist after = parseMedia(bodyOf(get("/solo/hls.m3u8?lsid=5001")));
    ASSERT_TRUE(after.wellFormed);
    EXPECT_GT(after.mediaSequence, before.begin()->first);
    EXPECT_FALSE(after.discontinuity);
    EXPECT_EQ(0u, after.discontinuitySequence);
    // The same segmenter: the same creation seconds in every name, numbers going on.
    const std::string stamp = before.begin()->second.filename().string().substr(0, 19);
    for (const auto& [sequence, file] : segmentFiles("/solo")) {
        EXPECT_EQ(stamp, file.filename().string().substr(0, 19));
    }
    EXPECT_THAT(server->output(), HasSubstr("/solo: Resuming HLS segmentation."));
}

// Pins segment timestamps that continue each other exactly: ffmpeg stamps each segment's packets from
// its ID3 timestamp, and warns of a dts going back when a segment's timestamp falls short of the audio
// before it. Segments of about a second each: a live AAC mount whose encoder a second one takes over
// halfway (the segmenter resumes as for a reconnect), and one whose encoder declares a sample rate
// (48000 Hz) that is not its audio's (44100 Hz).
TEST_F(HLSTest, SegmentTimestampsContinueEachOtherAcrossCutsAndAReconnect) {
    startServer(hlsMount("/flow") + hlsMount("/declared"));
    // The first encoder is replaced once the /flow player has read a few of its cuts (one a second); the
    // players' media seconds reach well past that point, so the /flow player reads across the reconnect
    // and several of the second encoder's segments.
    constexpr int mediaSeconds = 16;
    ChildProcess& first = encoder("first", "/flow", aacCodec, mediaSeconds + 60);
    // ffmpeg's plain HTTP output sends what its icecast output does, plus a header of the caller's.
    const auto aacPutEncoder = [&](const std::string& name, const std::string& mount, int seconds,
                                   const std::string& header) -> ChildProcess& {
        return spawn(name, "ffmpeg",
                     {"-hide_banner", "-nostdin", "-loglevel", "warning", "-re", "-f", "lavfi", "-i", hlsTone, "-t",
                      std::to_string(seconds), "-c:a", "aac", "-b:a", "128k", "-f", "adts", "-method", "PUT",
                      "-chunked_post", "0", "-auth_type", "basic", "-send_expect_100", "1", "-content_type",
                      "audio/aac", "-headers", header + "\r\n",
                      "http://source:hackme@127.0.0.1:" + std::to_string(port) + mount});
    };
    aacPutEncoder("declaring", "/declared", mediaSeconds + 60, "ice-samplerate: 48000");
    ASSERT_TRUE(waitForSegments("/flow", 3)) << server->output();
    ASSERT_TRUE(waitForSegments("/declared", 3)) << server->output();

    std::vector<ChildProcess*> players;
    for (const std::string mount : {"/flow", "/declared"}) {
        // At the info level ffmpeg names each segment it opens.
        players.push_back(&spawn("player" + mount.substr(1), "ffmpeg",
                                 {"-hide_banner", "-nostdin", "-v", "info", "-i", url(mount + "/hls.m3u8"), "-t",
                                  std::to_string(mediaSeconds), "-f", "null", "-"}));
    }
    // The highest segment number the /flow player has opened, and how many it opened.
    static const std::regex opened("Opening '[^']*segment_\\d+_(\\d+)\\.aac");
    const auto flowReads = [&] {
        std::pair<uint64_t, std::size_t> reads{0, 0};
        const std::string log = players.front()->stderrText();
        for (std::sregex_iterator it(log.begin(), log.end(), opened), end; it != end; ++it) {
            reads.first = std::max<uint64_t>(reads.first, std::stoull((*it)[1]));
            ++reads.second;
        }
        return reads;
    };
    ASSERT_TRUE(waitUntil([&] { return flowReads().second >= 5; }, 30s)) << players.front()->stderrText();
    // The second encoder takes the mount over ("ice-kick"): the first connection ends, and the segmenter pauses
    // and resumes on the second one as for an encoder that reconnects. There is no gap between the two in which
    // the mount has no playlist, which ffmpeg's player would end at (it stops at a playlist it cannot reload).
    const uint64_t lastBefore = segmentFiles("/flow").rbegin()->first;
    aacPutEncoder("second", "/flow", mediaSeconds + 30, "ice-kick: 1");
    ASSERT_TRUE(waitUntil([&] { return server->output().find("/flow: Resuming HLS segmentation.") != std::string::npos; },
                          30s))
        << server->output();
    EXPECT_THAT(server->output(), HasSubstr("/flow: Source disconnected"));
    first.stop(SIGTERM);
    for (ChildProcess* player : players) {
        const auto status = player->waitFor(std::chrono::seconds(mediaSeconds * 2 + 30));
        ASSERT_TRUE(status.has_value());
        EXPECT_EQ(0, *status) << player->stderrText();
        EXPECT_THAT(player->stderrText(), Not(HasSubstr("non monotonically increasing dts"))) << player->stderrPath();
    }
    // The /flow player read on past the reconnect: segments the second encoder's audio made.
    EXPECT_GE(flowReads().first, lastBefore + 3) << players.front()->stderrText();
}

// The guide's nginx cache configuration, taken from the page as written (only its ports and cache folder
// changed), in front of the server with the guide's settings: each player gets its own listener id, the
// playlists keep players on the cache, segments are served from it, and ffmpeg plays through it.
TEST_F(HLSTest, TheGuidesNginxCachePlaysHlsWithAListenerIdPerPlayer) {
    if (!haveTool("nginx")) {
        GTEST_SKIP() << "nginx is needed";
    }
    const std::string page = readFile(fs::path(TAVL_SOURCE_DIR) / "docs" / "hls.md");
    const std::size_t section = page.find("\n## Behind a CDN or cache");
    ASSERT_NE(std::string::npos, section);
    const std::size_t first = page.find("\n    proxy_cache_path", section);
    ASSERT_NE(std::string::npos, first);
    std::string block;
    for (std::size_t at = first + 1; at < page.size();) {
        const std::size_t end = std::min(page.find('\n', at), page.size());
        const std::string line = page.substr(at, end - at);
        if (!line.empty() && !line.starts_with("    ")) {
            break;
        }
        block += (line.empty() ? line : line.substr(4)) + "\n";
        at = end + 1;
    }
    const int cachePort = freePort();
    const fs::path cacheDir = tree.root() / "nginx";
    fs::create_directories(cacheDir / "cache");
    const std::vector<std::pair<std::string, std::string>> swaps = {
        {"/var/cache/nginx/tavlocast", (cacheDir / "cache").string()},
        {"listen 8080;", "listen 127.0.0.1:" + std::to_string(cachePort) + ";"},
        {"127.0.0.1:8000", "127.0.0.1:" + std::to_string(port)},
    };
    for (const auto& [from, to] : swaps) {
        ASSERT_THAT(block, HasSubstr(from));
        for (std::size_t at = block.find(from); at != std::string::npos; at = block.find(from, at + to.size())) {
            block.replace(at, from.size(), to);
        }
    }
    const std::string dir = cacheDir.string();
    writeFile(cacheDir / "nginx.conf",
              "user root;\nworker_processes 1;\npid " + dir + "/nginx.pid;\nerror_log " + dir +
                  "/error.log;\nevents {}\nhttp {\naccess_log " + dir + "/access.log;\nclient_body_temp_path " +
                  dir + "/body;\nproxy_temp_path " + dir + "/proxy;\nfastcgi_temp_path " + dir +
                  "/fastcgi;\nuwsgi_temp_path " + dir + "/uwsgi;\nscgi_temp_path " + dir + "/scgi;\n" + block +
                  "}\n");
    startServer("<real-ip-header>X-Real-IP</real-ip-header><hls><relative-paths>1</relative-paths></hls>" +
                hlsMount("/live"));
    // nginx's fast stop (SIGTERM) ends its worker and cache manager before the master exits; the SIGKILL
    // that ends the peers would end the master alone and leave those two running after the test.
    struct FastStop {
        ChildProcess& nginx;
        ~FastStop() {
            try {
                nginx.stop(SIGTERM, 10s);
            } catch (const std::exception& e) {
                ADD_FAILURE() << "nginx did not stop: " << e.what();
            }
        }
    } const fastStop{spawn("nginx", "nginx", {"-c", (cacheDir / "nginx.conf").string(), "-g", "daemon off;"})};
    ASSERT_TRUE(waitUntil([&] { return canConnect(cachePort); }, 10s)) << readFile(cacheDir / "error.log");
    encoder("encoder", "/live", hlsMp3Codec, 60);
    ASSERT_TRUE(waitForSegments("/live", 4)) << server->output();

    const std::string cache = "http://127.0.0.1:" + std::to_string(cachePort);
    const auto through = [&](const std::string& path, const std::string& headFile = {}) {
        const fs::path out = tree.root() / "through.body";
        std::vector<std::string> args = {"-s", "-m", "5", "-o", out.string()};
        if (!headFile.empty()) {
            args.insert(args.end(), {"-D", (tree.root() / headFile).string()});
        }
        args.push_back(cache + path);
        spawn("curl", "curl", args).wait(20s);
        return readFile(out);
    };
    // Two players asking within the master playlist's max-age get two ids.
    const std::string master = through("/live/hls.m3u8");
    const std::string second = through("/live/hls.m3u8");
    static const std::regex lsid("lsid=(\\d+)");
    std::smatch one;
    std::smatch two;
    ASSERT_TRUE(std::regex_search(master, one, lsid)) << master;
    ASSERT_TRUE(std::regex_search(second, two, lsid)) << second;
    EXPECT_NE(one[1].str(), two[1].str());
    EXPECT_THAT(master, Not(HasSubstr("http://")));

    const std::string media = through("/live/hls.m3u8?lsid=" + one[1].str());
    const MediaPlaylist playlist = parseMedia(media);
    ASSERT_TRUE(playlist.wellFormed) << media;
    ASSERT_FALSE(playlist.entries.empty()) << media;
    EXPECT_THAT(media, Not(HasSubstr("http://")));
    // A relative segment URI resolves against the playlist's folder on the cache.
    std::string uri = playlist.entries.back().uri;
    if (!uri.starts_with("/")) {
        uri = "/live/" + uri;
    }
    through(uri, "first.head");
    const std::string segment = through(uri, "again.head");
    EXPECT_FALSE(segment.empty());
    EXPECT_THAT(readFile(tree.root() / "first.head"), HasSubstr("X-Cache-Status: MISS"));
    EXPECT_THAT(readFile(tree.root() / "again.head"), HasSubstr("X-Cache-Status: HIT"));

    ChildProcess& player = spawn("player", "ffmpeg",
                                 {"-hide_banner", "-nostdin", "-v", "error", "-xerror", "-i", cache + "/live/hls.m3u8",
                                  "-t", std::to_string(playSeconds()), "-f", "null", "-"});
    EXPECT_EQ(0, player.wait(std::chrono::seconds(playSeconds() + 60))) << player.stderrText();
    // The player's media playlist requests went through the cache.
    EXPECT_THAT(readFile(cacheDir / "access.log"), HasSubstr("GET /live/hls.m3u8?lsid="));
}

TEST_F(HLSTest, LeavingSourceMovesHlsPlayersToTheFallbackWithADiscontinuity) {
    startServer(hlsMount("/main", "<fallback-mount>/backup</fallback-mount>") + hlsMount("/backup"));
    encoder("backup", "/backup", aacCodec, 40);
    encoder("main", "/main", hlsMp3Codec, 8);
    ASSERT_TRUE(waitForSegments("/main", 2)) << server->output();
    ASSERT_EQ("HTTP/1.1 200 OK", statusLineOf(get("/main/hls.m3u8?lsid=6001")));
    ASSERT_TRUE(waitForSegments("/backup", 6)) << server->output();
    // The player keeps asking at the mount it knows; the request follows the fallback once main is gone.
    std::vector<MediaPlaylist> seen;
    ASSERT_TRUE(waitUntil(
        [&] {
            const std::string answer = get("/main/hls.m3u8?lsid=6001");
            if (statusLineOf(answer) == "HTTP/1.1 200 OK") {
                seen.push_back(parseMedia(bodyOf(answer)));
            }
            return !seen.empty() && seen.back().discontinuitySequence == 1;
        },
        30s, 500ms))
        << server->output();
    const MediaPlaylist moved = seen.back();
    EXPECT_TRUE(moved.discontinuity);
    ASSERT_FALSE(moved.entries.empty());
    EXPECT_THAT(moved.entries.front().uri, HasSubstr("/hls/backup/segment_"));
    const MediaPlaylist next = parseMedia(bodyOf(get("/main/hls.m3u8?lsid=6001")));
    EXPECT_TRUE(next.wellFormed);
    EXPECT_EQ(1u, next.discontinuitySequence);
    EXPECT_FALSE(next.discontinuity);
    // Asked at its new mount directly, the listener is the same one.
    EXPECT_EQ("HTTP/1.1 200 OK", statusLineOf(get("/backup/hls.m3u8?lsid=6001")));
}

// Title changes faster than the segmenter's poll: a change that lands on a segment still holding only its
// tags rewrites that segment, so every listed segment carries audio and the timestamps keep rising.
TEST_F(HLSTest, TitleChangesRightAfterACutNeverLeaveASegmentWithoutAudio) {
    startServer(hlsMount("/quick", {}, "<hls><enabled>1</enabled><segment-size>16kb</segment-size></hls>"));
    encoder("encoder", "/quick", hlsMp3Codec, 30);
    ASSERT_TRUE(waitForSegments("/quick", 2)) << server->output();
    const std::string admin = "Authorization: Basic " + base64Encode("source:hackme") + "\r\n";
    for (int i = 0; i < 30; ++i) {
        ASSERT_THAT(get("/admin/metadata?mount=/quick&mode=updinfo&song=Title%20" + std::to_string(i), admin),
                    HasSubstr("Metadata update successful"));
        std::this_thread::sleep_for(130ms);
    }
    const uint64_t newest = segmentFiles("/quick").rbegin()->first;
    ASSERT_TRUE(waitForSegments("/quick", newest + 2)) << server->output();
    const MediaPlaylist playlist = parseMedia(bodyOf(get("/quick/hls.m3u8?lsid=7001")));
    ASSERT_TRUE(playlist.wellFormed);
    ASSERT_FALSE(playlist.entries.empty());
    std::optional<uint64_t> previous;
    for (const auto& [sequence, file] : segmentFiles("/quick")) {
        if (sequence >= segmentFiles("/quick").rbegin()->first) {
            break; // the segment still being written
        }
        const std::string data = readFile(file);
        const SegmentTags tags = readTags(data);
        ASSERT_TRUE(tags.valid) << file;
        EXPECT_GT(data.size(), tags.audioStart + 400) << file << " holds no audio";
        if (previous) {
            EXPECT_GT(tags.timestamp, *previous) << file;
        }
        previous = tags.timestamp;
    }
}

// A full disk under the segment folder: the failure is logged once, the segmenter goes on cutting while
// nothing can be written, and once space returns the playlist moves on within two target durations with
// a discontinuity where segments were lost. Before, the first failed write ended segmentation for good.
TEST_F(HLSTest, FullDiskLosesSegmentsAndThePlaylistMovesOnOnceSpaceReturns) {
    const fs::path dir = segmentDir("/full");
    fs::create_directories(dir);
    if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=1m") != 0) {
        const std::string why = std::strerror(errno);
        if (std::getenv("TAVL_CI") != nullptr) {
            FAIL() << "a small tmpfs is needed: " << why;
        }
        GTEST_SKIP() << "a small tmpfs is needed: " << why;
    }
    struct Unmount {
        fs::path dir;
        ~Unmount() { ::umount2(dir.c_str(), MNT_DETACH); }
    } unmount{dir};

    // 1.5 s segments, target duration 2.
    startServer(hlsMount("/full", {},
                         "<hls><enabled>1</enabled><segment-size>24kb</segment-size>"
                         "<max-segments-in-playlist>3</max-segments-in-playlist></hls>"));
    encoder("encoder", "/full", hlsMp3Codec, 60);
    ASSERT_TRUE(waitForSegments("/full", 3)) << server->output();
    const std::string playlistPath = "/full/hls.m3u8?lsid=8001";
    ASSERT_EQ("HTTP/1.1 200 OK", statusLineOf(get(playlistPath)));

    const fs::path filler = dir / "filler";
    {
        const std::string chunk(65536, 'x');
        FILE* out = std::fopen(filler.c_str(), "w");
        ASSERT_NE(nullptr, out);
        for (int i = 0; i < 64 && std::fwrite(chunk.data(), 1, chunk.size(), out) == chunk.size(); ++i) {
        }
        std::fclose(out);
    }
    const std::string failure = "/full: Error writing HLS file: No space left on device";
    ASSERT_TRUE(waitUntil([&] { return server->output().find(failure) != std::string::npos; }, 10s))
        << server->output();
    const MediaPlaylist frozen = parseMedia(bodyOf(get(playlistPath)));
    ASSERT_TRUE(frozen.wellFormed);
    ASSERT_FALSE(frozen.entries.empty());
    EXPECT_EQ(2, frozen.targetDuration);
    // Several segments' worth of audio meets the full disk.
    std::this_thread::sleep_for(5s);
    EXPECT_EQ(frozen.entries.back().uri, parseMedia(bodyOf(get(playlistPath))).entries.back().uri);

    fs::remove(filler);
    MediaPlaylist moved;
    ASSERT_TRUE(waitUntil(
        [&] {
            moved = parseMedia(bodyOf(get(playlistPath)));
            return moved.wellFormed && !moved.entries.empty() && moved.entries.back().uri != frozen.entries.back().uri;
        },
        std::chrono::seconds(2 * frozen.targetDuration), 100ms))
        << server->output();
    // Numbers go on without a gap; the first segment after the loss carries the discontinuity.
    EXPECT_TRUE(moved.entries.back().discontinuity);
    EXPECT_EQ(frozen.mediaSequence + frozen.entries.size(), moved.mediaSequence + moved.entries.size() - 1);
    const std::string output = server->output();
    EXPECT_EQ(output.find(failure), output.rfind(failure)) << output;
    EXPECT_THAT(output, HasSubstr("/full: HLS segment files are written again"));
    // Every listed segment is whole and under its own name; nothing temporary is listed.
    for (const auto& entry : moved.entries) {
        const std::string name = entry.uri.substr(entry.uri.rfind('/') + 1);
        EXPECT_THAT(name, Not(HasSubstr(".tmp")));
        const std::string data = readFile(dir / name);
        const SegmentTags tags = readTags(data);
        ASSERT_TRUE(tags.valid) << name;
        EXPECT_GT(data.size(), tags.audioStart + 10000) << name;
    }
}

TEST_F(HLSTest, MissingHostnameIsWarnedAbout) {
    std::string text = ConfigBuilder(tree).listenSocket(port).extra(hlsMount("/live")).text();
    const std::string hostname = "<hostname>127.0.0.1</hostname>";
    text.erase(text.find(hostname), hostname.size());
    writeFile(tree.conf() / "nohost.xml", text);
    const RunResult run = runTavlocast({"-c", (tree.conf() / "nohost.xml").string(), "-t"});
    EXPECT_EQ(0, run.status) << run.err;
    EXPECT_THAT(run.out + run.err, HasSubstr("<hostname> not set in your configuration. HLS will not work until is set."));
}

// hls.js from npm, served by the server from its web root, in headless Chromium: it plays the mount,
// reports each segment's PRIV timestamp and title, and a title update shows in the segment after it.
TEST_F(HLSTest, HlsJsPlaysTheMountAndReadsEachSegmentsTags) {
    const std::string chromium = "/usr/lib/chromium/chromium";
    if (!fs::exists(chromium)) {
        if (haveTool("chromium")) {
            FAIL() << chromium << " is missing";
        }
        GTEST_SKIP() << "chromium is needed";
    }
    if (!needNodeModule("hls.js")) {
        GTEST_SKIP() << "npm package hls.js is needed";
    }
    fs::copy_file(fs::path(nodeDir()) / "node_modules/hls.js/dist/hls.min.js", tree.webroot() / "hls.min.js");
    const int seconds = playSeconds();
    writeFile(tree.webroot() / "player.html", R"HTML(<!doctype html><html><body><audio id="a"></audio>
<script src="/hls.min.js"></script><script>
const out = {errors: [], stalls: 0, frags: [], playing: false};
function syncsafe(b, i) { return (b[i] << 21) | (b[i + 1] << 14) | (b[i + 2] << 7) | b[i + 3]; }
function tagsOf(b) {
  const r = {ts: null, title: null};
  let p = 0;
  while (p + 10 <= b.length && b[p] === 0x49 && b[p + 1] === 0x44 && b[p + 2] === 0x33) {
    const end = p + 10 + syncsafe(b, p + 6);
    let q = p + 10;
    while (q + 10 <= end) {
      const id = String.fromCharCode(b[q], b[q + 1], b[q + 2], b[q + 3]);
      const size = syncsafe(b, q + 4);
      const d = b.subarray(q + 10, q + 10 + size);
      if (id === 'PRIV') {
        const z = d.indexOf(0);
        const owner = new TextDecoder().decode(d.subarray(0, z));
        const t = d.subarray(z + 1);
        if (owner === 'com.apple.streaming.transportStreamTimestamp' && t.length === 8) {
          r.ts = (t[3] & 1) * 4294967296 + ((t[4] << 24) >>> 0) + (t[5] << 16) + (t[6] << 8) + t[7];
        }
      } else if (id === 'TIT2') {
        r.title = new TextDecoder().decode(d.subarray(1, d.length - 1));
      }
      q += 10 + size;
    }
    p = end;
  }
  return r;
}
const audio = document.getElementById('a');
const hls = new Hls({debug: false});
hls.on(Hls.Events.FRAG_PARSING_METADATA, (e, d) => {
  for (const s of d.samples) { const t = tagsOf(s.data); out.frags.push({sn: d.frag.sn, ts: t.ts, title: t.title}); }
  console.log('FRAG ' + d.frag.sn);
});
hls.on(Hls.Events.ERROR, (e, d) => { out.errors.push(d.details + (d.fatal ? ' fatal' : '')); });
audio.addEventListener('playing', () => { out.playing = true; });
audio.addEventListener('waiting', () => { if (out.playing) out.stalls++; });
hls.loadSource('/)HTML" + std::string("mp3") + R"HTML(/hls.m3u8');
hls.attachMedia(audio);
hls.on(Hls.Events.MANIFEST_PARSED, () => { audio.play(); });
// The result, once the audio has played past half the time with a segment of the new title parsed, or at
// the full time.
)HTML" + hlsJsReportOnce("audio.currentTime > " + std::to_string(seconds / 2.0 + 0.5) +
                                   " && out.frags.length >= 5 && out.frags.some(f => f.title === 'After Update')",
                               seconds) +
                  "</script></body></html>");
    startServer(hlsMount("/mp3", {},
                         "<hls><enabled>1</enabled><segment-size>16kb</segment-size>"
                         "<max-segments-in-playlist>3</max-segments-in-playlist></hls>"));
    encoder("encoder", "/mp3", hlsMp3Codec, seconds + 30);
    ASSERT_TRUE(waitForSegments("/mp3", 4)) << server->output();
    const std::string admin = "Authorization: Basic " + base64Encode("source:hackme") + "\r\n";
    ASSERT_THAT(get("/admin/metadata?mount=/mp3&mode=updinfo&song=Before%20Update", admin),
                HasSubstr("Metadata update successful"));
    ChildProcess& browser =
        spawn("chromium", chromium,
              {"--headless=new", "--no-sandbox", "--disable-gpu", "--autoplay-policy=no-user-gesture-required",
               "--user-data-dir=" + (tree.root() / "chrome").string(), "--enable-logging=stderr", "--v=0",
               url("/player.html")});
    ASSERT_TRUE(waitUntil([&] { return browser.stderrText().find("FRAG ") != std::string::npos; }, 30s))
        << browser.stderrText();
    std::this_thread::sleep_for(std::chrono::seconds(seconds / 2 - 2));
    ASSERT_THAT(get("/admin/metadata?mount=/mp3&mode=updinfo&song=After%20Update", admin),
                HasSubstr("Metadata update successful"));
    // The segment cut by the update is the first on disk whose title is the new one.
    uint64_t firstNew = 0;
    ASSERT_TRUE(waitUntil(
        [&] {
            for (const auto& [sequence, file] : segmentFiles("/mp3")) {
                const SegmentTags tags = readTags(readFile(file));
                if (tags.valid && tags.title == "After Update") {
                    firstNew = sequence;
                    return true;
                }
            }
            return false;
        },
        10s));
    ASSERT_TRUE(waitUntil([&] { return browser.stderrText().find("HLSRESULT ") != std::string::npos; },
                          std::chrono::seconds(seconds + 25)))
        << browser.stderrText();
    const std::string log = browser.stderrText();
    const auto begin = log.find("HLSRESULT ") + 10;
    const auto end = log.find("\", source:", begin);
    std::string json = log.substr(begin, end - begin);
    auto result = nlohmann::json::parse(json, nullptr, false);
    if (result.is_discarded()) {
        // Some builds print the console text with its quotes escaped.
        json = std::regex_replace(json, std::regex("\\\\\""), "\"");
        result = nlohmann::json::parse(json, nullptr, false);
    }
    ASSERT_FALSE(result.is_discarded()) << log.substr(begin, 2000);
    EXPECT_TRUE(result["playing"].get<bool>());
    EXPECT_EQ(0, result["stalls"]) << result;
    EXPECT_TRUE(result["errors"].empty()) << result["errors"];
    EXPECT_GT(result["currentTime"].get<double>(), seconds / 2.0);
    ASSERT_GE(result["frags"].size(), 5u) << result;
    std::optional<uint64_t> previous;
    bool sawNew = false;
    for (const auto& frag : result["frags"]) {
        const auto sn = frag["sn"].get<uint64_t>();
        ASSERT_TRUE(frag["ts"].is_number()) << frag;
        ASSERT_TRUE(frag["title"].is_string()) << frag;
        // Each segment's title is the one its file on disk carries, when that file is still there.
        if (const auto files = segmentFiles("/mp3"); files.count(sn) != 0) {
            const SegmentTags tags = readTags(readFile(files.at(sn)));
            EXPECT_EQ(tags.timestamp, frag["ts"].get<uint64_t>()) << frag;
            EXPECT_EQ(tags.title, frag["title"].get<std::string>()) << frag;
        }
        if (sn >= firstNew) {
            EXPECT_EQ("After Update", frag["title"].get<std::string>()) << frag;
        } else {
            EXPECT_NE("After Update", frag["title"].get<std::string>()) << frag;
        }
        sawNew = sawNew || sn == firstNew;
        if (previous) {
            EXPECT_GT(frag["ts"].get<uint64_t>(), *previous);
        }
        previous = frag["ts"].get<uint64_t>();
    }
    EXPECT_TRUE(sawNew) << "segment " << firstNew << " not reported: " << result["frags"];
}

} // namespace
