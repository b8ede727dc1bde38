// Metadata against the real binary over loopback: titles from encoders (ezstream, liquidsoap, curl) by
// the legacy GET and the multipart POST, what listeners, mpv, the playlist log and the history show,
// artwork uploads and refused bodies, Server-Sent Events (Chromium's EventSource, many subscribers, the
// keep-alive comment), playlist files in mpv and VLC, and forwarding an update to the origin server.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <cstdlib>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "HttpHelpers.h"
#include "support/HTTPAnswer.h"
#include "support/LoopbackFrom.h"
#include "support/ServerFixture.h"
#include "support/TestSupport.h"

namespace {

using namespace tavl::test;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

const std::string successDocument = "<?xml version=\"1.0\"?>\n<iceresponse>\n  <message>Metadata update "
                                    "successful</message>\n  <return>1</return>\n</iceresponse>\n";

std::string percentEncode(const std::string& text) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (std::isalnum(byte) != 0) {
            out += c;
        } else {
            out += '%';
            out += hex[byte >> 4];
            out += hex[byte & 15];
        }
    }
    return out;
}

// The titles of the ICY blocks of a capture with a block after every metaint audio bytes, each block
// checked for its form: "StreamTitle='...';" and further fields, then zero padding.
struct IcyTitles {
    std::vector<std::string> titles;
    bool wellFormed = true;
};

IcyTitles icyTitles(const std::string& body, std::size_t metaint) {
    IcyTitles out;
    std::size_t pos = metaint;
    while (pos < body.size()) {
        const std::size_t length = static_cast<unsigned char>(body[pos]) * 16u;
        if (pos + 1 + length > body.size()) {
            break;
        }
        const std::string block = body.substr(pos + 1, length);
        pos += 1 + length + metaint;
        if (block.empty()) {
            continue;
        }
        const auto end = block.find('\0');
        const std::string text = block.substr(0, end);
        const bool padded = end != std::string::npos &&
                            std::all_of(block.begin() + static_cast<long>(end), block.end(), [](char c) { return c == '\0'; });
        if (!padded || text.rfind("StreamTitle='", 0) != 0 || text.size() < 15 ||
            text.compare(text.size() - 2, 2, "';") != 0) {
            out.wellFormed = false;
            continue;
        }
        const auto close = text.find("';", 13);
        out.titles.push_back(text.substr(13, close - 13));
    }
    return out;
}

// Answers the origin's place for any mount: "ok" with a Location line naming the origin, "none" without
// one, "slow" never within the client's time limit.
const char* const discoveryScript = R"PY(
import sys, time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

port, origin, mode, log_path = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]

class Discovery(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        with open(log_path, "a") as log:
            log.write(self.path + "\n")
        if mode == "slow":
            time.sleep(30)
        self.send_response(200)
        if mode == "ok":
            self.send_header("Location", origin + "/live")
        self.send_header("Content-Length", "0")
        self.end_headers()

    def log_message(self, *args):
        pass

ThreadingHTTPServer(("127.0.0.1", port), Discovery).serve_forever()
)PY";

class MetadataTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* tool : {"ffmpeg", "curl"}) {
            if (!haveTool(tool)) {
                GTEST_SKIP() << tool << " is needed";
            }
        }
        port = freePort();
    }

    void TearDown() override {
        peers.clear();
        for (auto& server : servers) {
            EXPECT_EQ(0, server->stop());
        }
    }

    RunningServer& startServer(const std::string& xml, int serverPort = 0, const std::string& confName = "tavlocast") {
        const int chosen = serverPort == 0 ? port : serverPort;
        const auto config = tree.conf() / (confName + ".xml");
        writeFile(config, ConfigBuilder(tree).listenSocket(chosen).extra(xml).text());
        servers.push_back(std::make_unique<RunningServer>(tree, config, chosen, ServerOptions{{}, timings}));
        return *servers.back();
    }
    RunningServer& server() { return *servers.front(); }

    // Shortened timers for the servers started after it is set.
    std::string timings;

    std::string url(const std::string& path, int serverPort = 0) const {
        return "http://127.0.0.1:" + std::to_string(serverPort == 0 ? port : serverPort) + path;
    }

    ChildProcess& spawn(const std::string& name, const std::string& program, const std::vector<std::string>& args,
                        const SpawnOptions& options = {}) {
        peers.push_back(std::make_unique<ChildProcess>(tree.root(), name, program, args, options));
        return *peers.back();
    }

    // ffmpeg pushing a generated tone as MP3 (or Ogg Opus) in real time.
    ChildProcess& encoder(const std::string& mount, int seconds, bool vorbis = false, int serverPort = 0) {
        std::vector<std::string> args = {"-hide_banner", "-nostdin", "-loglevel", "warning", "-re", "-f", "lavfi",
                                         "-i", "sine=frequency=440:sample_rate=44100", "-t", std::to_string(seconds)};
        if (vorbis) {
            args.insert(args.end(), {"-c:a", "libopus", "-b:a", "96k", "-content_type", "application/ogg", "-f", "ogg"});
        } else {
            args.insert(args.end(), {"-c:a", "libmp3lame", "-b:a", "128k", "-content_type", "audio/mpeg", "-f", "mp3"});
        }
        args.push_back("icecast://source:hackme@127.0.0.1:" + std::to_string(serverPort == 0 ? port : serverPort) +
                       mount);
        return spawn("encoder" + mount.substr(1), "ffmpeg", args);
    }

    // Waits until the mount answers its history route (it has a live source).
    bool waitForSource(const std::string& mount, int serverPort = 0) {
        const int p = serverPort == 0 ? port : serverPort;
        return waitUntil([&] {
            return statusLineOf(rawExchange(p, "GET " + mount + "/metadata-history HTTP/1.0\r\n\r\n", 2s)) ==
                   "HTTP/1.1 200 OK";
        }, 15s, 200ms);
    }

    std::string legacyUpdate(const std::string& mount, const std::string& song, const std::string& credentials =
                                                                                      "source:hackme",
                             const std::string& more = {}, int serverPort = 0) {
        return rawExchange(serverPort == 0 ? port : serverPort,
                           "GET /admin/metadata?mount=" + mount + "&mode=updinfo&song=" + percentEncode(song) + more +
                               " HTTP/1.0\r\n" + basicAuthorization(credentials) + "\r\n");
    }

    std::string curl(const std::string& name, const std::vector<std::string>& args) {
        std::vector<std::string> all = {"-sS", "-i", "--max-time", "20"};
        all.insert(all.end(), args.begin(), args.end());
        ChildProcess& child = spawn(name, "curl", all);
        child.wait(30s);
        return child.stdoutText();
    }

    // curl as a player asking for ICY metadata; the body goes to a file.
    ChildProcess& icyListener(const std::string& name, const std::string& mount, int seconds) {
        return spawn(name, "curl", {"-sS", "-N", "--max-time", std::to_string(seconds), "-H", "Icy-MetaData: 1", "-D",
                                    (tree.root() / (name + ".head")).string(), "-o",
                                    (tree.root() / (name + ".body")).string(), url(mount)});
    }
    std::string peerFile(const std::string& name) const { return readFile(tree.root() / name); }
    // The titles an icyListener of that name has heard so far, one a block.
    std::vector<std::string> heardTitles(const std::string& name) const {
        return icyTitles(peerFile(name + ".body"), 16384).titles;
    }
    // The title of the last block it has heard, or nothing before its first.
    std::optional<std::string> lastHeard(const std::string& name) const {
        const auto titles = heardTitles(name);
        return titles.empty() ? std::nullopt : std::optional<std::string>(titles.back());
    }

    std::string history(const std::string& mount) { return bodyOf(rawExchange(port, "GET " + mount + "/metadata-history HTTP/1.0\r\n\r\n")); }

    std::string playlistLog() const { return readFile(tree.log() / "playlist.log"); }

    // Every file under the tree's root, as paths relative to it.
    std::vector<std::string> filesUnder(const std::filesystem::path& dir) const {
        std::vector<std::string> out;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
            if (entry.is_regular_file()) {
                out.push_back(std::filesystem::relative(entry.path(), dir).string());
            }
        }
        return out;
    }

    TempTree tree;
    int port = 0;
    std::vector<std::unique_ptr<RunningServer>> servers;
    std::vector<std::unique_ptr<ChildProcess>> peers;
};

// ---- Updates from encoders and automation

TEST_F(MetadataTest, LegacyUpdatesReachIcyListenersHistoryAndThePlaylistLog) {
    startServer(mountXml("/live"));
    encoder("/live", 30);
    ASSERT_TRUE(waitForSource("/live"));
    ChildProcess& listener = icyListener("icy", "/live", 20);
    // The listener is in once its first block has come.
    ASSERT_TRUE(waitUntil([&] { return !heardTitles("icy").empty(); }, 10s)) << peerFile("icy.head");
    // At 128 kbit/s a block follows every second of audio: each update waits until its title is heard.
    for (const std::string title : {"First Song", "It's \"quoted\" | piped", "Third Song"}) {
        EXPECT_EQ(successDocument, bodyOf(legacyUpdate("/live", title)));
        EXPECT_TRUE(waitUntil([&] { return lastHeard("icy") == title; }, 10s)) << title;
    }
    listener.stop();
    const auto icy = icyTitles(peerFile("icy.body"), 16384);
    EXPECT_TRUE(icy.wellFormed);
    std::vector<std::string> changes;
    for (const auto& title : icy.titles) {
        // Before the first update the title is empty.
        if (!title.empty() && (changes.empty() || changes.back() != title)) {
            changes.push_back(title);
        }
    }
    EXPECT_THAT(changes, ::testing::ElementsAre("First Song", "It's \"quoted\" | piped", "Third Song"));

    for (int i = 1; i <= 12; ++i) {
        ASSERT_EQ(successDocument, bodyOf(legacyUpdate("/live", "Track " + std::to_string(i))));
    }
    const auto entries = nlohmann::json::parse(history("/live"));
    ASSERT_EQ(10u, entries.size());
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ("Track " + std::to_string(12 - i), entries[static_cast<std::size_t>(i)]["metadata"]["song"]);
    }
    // The log is flushed every 5 seconds.
    ASSERT_TRUE(waitUntil([&] { return playlistLog().find("|Track 12") != std::string::npos; }, 10s));
    EXPECT_THAT(playlistLog(), HasSubstr("|/live|1|First Song\n"));
    EXPECT_THAT(playlistLog(), HasSubstr("|It's \"quoted\" \\| piped\n"));
}

TEST_F(MetadataTest, HostileTitlesKeepBlocksAndLogLinesWellFormed) {
    startServer(mountXml("/live"));
    encoder("/live", 20);
    ASSERT_TRUE(waitForSource("/live"));
    ChildProcess& listener = icyListener("icy", "/live", 20);
    ASSERT_TRUE(waitUntil([&] { return !heardTitles("icy").empty(); }, 10s)) << peerFile("icy.head");
    const std::string hostile = std::string("bad\x01\x1b[2Jline\nbreak\r") + "\xff\xfe" + "'; StreamUrl='x";
    // A block repeating the last text is empty: the next block with a text is the update's.
    const std::size_t blocksBefore = heardTitles("icy").size();
    EXPECT_EQ(successDocument, bodyOf(legacyUpdate("/live", hostile)));
    EXPECT_TRUE(waitUntil([&] { return heardTitles("icy").size() > blocksBefore; }, 10s));
    // As long as a field of an update may be, and longer than a block holds.
    const std::string longTitle(4096, 'L');
    EXPECT_EQ(successDocument, bodyOf(curl("long", {"-u", "source:hackme", "-F", "song=" + longTitle, url("/live/metadata")})));
    EXPECT_TRUE(waitUntil([&] { return lastHeard("icy").value_or("").rfind("LLLL", 0) == 0; }, 10s));
    listener.stop();
    const auto icy = icyTitles(peerFile("icy.body"), 16384);
    EXPECT_TRUE(icy.wellFormed);
    ASSERT_FALSE(icy.titles.empty());
    // The over-long title is cut so that its block still closes.
    EXPECT_EQ(std::string(4079 - 13 - 2, 'L'), icy.titles.back());

    // The server keeps serving; the documents parse.
    const auto entries = nlohmann::json::parse(history("/live"));
    EXPECT_EQ(2u, entries.size());
    // A flush can land inside the long line: wait for both lines to be complete.
    ASSERT_TRUE(waitUntil(
        [&] {
            const std::string text = playlistLog();
            return text.find("LLLL") != std::string::npos && std::count(text.begin(), text.end(), '\n') >= 2;
        },
        10s));
    const std::string log = playlistLog();
    // Control bytes of a title become spaces where it enters, the text that is not UTF-8 is read as Latin-1.
    EXPECT_THAT(log, HasSubstr("|bad  [2Jline break \xC3\xBF\xC3\xBE'; StreamUrl='x\n"));
    EXPECT_EQ(2, std::count(log.begin(), log.end(), '\n'));
}

// An encoder that writes its own request head, then an MP3 file at about its real-time rate (16 KB/s).
class RawEncoder {
public:
    RawEncoder(int port, const std::string& head, std::string audio) : bytes(std::move(audio)) {
        fd = connectLoopback(port);
        if (fd >= 0 && ::send(fd, head.data(), head.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(head.size())) {
            ::close(fd);
            fd = -1;
        }
        if (fd >= 0) {
            feeder = std::thread([this] {
                for (std::size_t at = 0; at < bytes.size() && !stopping; at += 4000) {
                    const std::size_t n = std::min<std::size_t>(4000, bytes.size() - at);
                    if (::send(fd, bytes.data() + at, n, MSG_NOSIGNAL) != static_cast<ssize_t>(n)) {
                        return;
                    }
                    std::this_thread::sleep_for(250ms);
                }
            });
        }
    }
    ~RawEncoder() {
        stopping = true;
        if (feeder.joinable()) {
            feeder.join();
        }
        if (fd >= 0) {
            ::close(fd);
        }
    }
    RawEncoder(const RawEncoder&) = delete;
    RawEncoder& operator=(const RawEncoder&) = delete;
    bool ok() const { return fd >= 0; }

private:
    std::string bytes;
    int fd = -1;
    std::atomic<bool> stopping{false};
    std::thread feeder;
};

// An encoder's names with a NUL and an ESC once made curl refuse every listener's head; a Latin-1 title
// ("song=Caf%E9" from older encoders) made the XML status documents ill-formed and showed U+FFFD in
// status-json; titles had no length bound. Text from outside is cleaned where it enters.
TEST_F(MetadataTest, OutsideTextReachesHeadsAndDocumentsAsCleanUtf8) {
    if (!haveTool("xmllint")) {
        GTEST_SKIP() << "xmllint is needed";
    }
    startServer("<emulation><icecast-status-page>1</icecast-status-page></emulation><authentication>"
                "<admin-password>adminpw</admin-password></authentication>" +
                mountXml("/put") + mountXml("/source"));
    const auto mp3 = tree.root() / "tone.mp3";
    ChildProcess make(tree.root(), "make-mp3", "ffmpeg",
                      {"-hide_banner", "-nostdin", "-v", "error", "-f", "lavfi", "-i", "sine=frequency=440", "-t", "8",
                       "-c:a", "libmp3lame", "-b:a", "128k", "-y", mp3.string()});
    ASSERT_EQ(0, make.wait(30s));
    const std::string names = std::string("Ice-Name: a") + '\0' + "b\x1b[31m\r\nIce-Description: Caf\xE9\r\n";
    const std::string common =
        basicAuthorization("source:hackme") + "Content-Type: audio/mpeg\r\nIce-Bitrate: 128\r\n" + names;
    struct Row {
        const char* label;
        std::string mount;
        std::string head;
    };
    const Row rows[] = {
        {"PUT", "/put", "PUT /put HTTP/1.1\r\nHost: 127.0.0.1\r\n" + common + "\r\n"},
        {"SOURCE", "/source", "SOURCE /source HTTP/1.0\r\n" + common + "\r\n"},
    };
    std::vector<std::unique_ptr<RawEncoder>> encoders;
    for (const auto& row : rows) {
        encoders.push_back(std::make_unique<RawEncoder>(port, row.head, readFile(mp3)));
        ASSERT_TRUE(encoders.back()->ok()) << row.label;
    }
    std::vector<ChildProcess*> listeners;
    for (const auto& row : rows) {
        ASSERT_TRUE(waitForSource(row.mount)) << row.label;
        const std::string name = std::string("listener-") + row.label;
        listeners.push_back(&spawn(name, "curl",
                                   {"-sS", "-N", "--max-time", "3", "-D", (tree.root() / (name + ".head")).string(),
                                    "-o", (tree.root() / (name + ".body")).string(), url(row.mount)}));
    }
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        SCOPED_TRACE(rows[i].label);
        // curl takes the head and plays until its time limit.
        EXPECT_EQ(28, listeners[i]->wait(20s)) << listeners[i]->stderrText();
        const std::string name = std::string("listener-") + rows[i].label;
        const std::string head = peerFile(name + ".head");
        EXPECT_THAT(head, HasSubstr("\r\nicy-name: a b [31m\r\n"));
        EXPECT_THAT(head, HasSubstr("\r\nicy-description: Caf\xC3\xA9\r\n"));
        EXPECT_FALSE(std::any_of(head.begin(), head.end(), [](char c) {
            return (static_cast<unsigned char>(c) < 0x20 && c != '\r' && c != '\n') || c == 0x7f;
        })) << head;
        EXPECT_GT(peerFile(name + ".body").size(), 8000u);
    }

    EXPECT_EQ(successDocument, bodyOf(legacyUpdate("/put", "Caf\xE9")));
    // "artist - title" is cut at 4096 bytes, never inside a character (each field keeps within the 4096
    // bytes of a field): 4001 + 3 + 2 * 46 bytes are kept.
    std::string artist = "x";
    for (int i = 0; i < 2000; ++i) {
        artist += "\xC3\xA9";
    }
    std::string title;
    std::string cutTitle = artist + " - ";
    for (int i = 0; i < 1000; ++i) {
        title += "\xC3\xA9";
        cutTitle += i < 46 ? "\xC3\xA9" : "";
    }
    EXPECT_EQ(successDocument, bodyOf(curl("long", {"-u", "source:hackme", "-F", "artist=" + artist, "-F",
                                                    "title=" + title, url("/source/metadata")})));

    const auto status = nlohmann::json::parse(bodyOf(rawExchange(port, "GET /status-json.xsl HTTP/1.0\r\n\r\n")));
    std::map<std::string, nlohmann::json> byMount;
    for (const auto& source : status["icestats"]["source"]) {
        const std::string listenUrl = source["listenurl"];
        byMount[listenUrl.substr(listenUrl.rfind('/'))] = source;
    }
    ASSERT_EQ(2u, byMount.size()) << status.dump();
    EXPECT_EQ("Caf\xC3\xA9", byMount["/put"]["title"]);
    EXPECT_EQ("a b [31m", byMount["/put"]["server_name"]);
    EXPECT_EQ("Caf\xC3\xA9", byMount["/put"]["server_description"]);
    EXPECT_EQ(cutTitle, byMount["/source"]["title"]);
    EXPECT_EQ(cutTitle, nlohmann::json::parse(history("/source"))[0]["metadata"]["song"]);

    // Both XML documents declare UTF-8 and must be well-formed as such (xmllint stops at a byte that is not).
    std::vector<std::string> documents;
    for (const auto& [path, credentials] : {std::pair<std::string, std::string>{"/status.xsl", ""},
                                            {"/admin/stats", basicAuthorization("admin:adminpw")}}) {
        const std::string body = bodyOf(rawExchange(port, "GET " + path + " HTTP/1.0\r\n" + credentials + "\r\n"));
        EXPECT_NE(std::string::npos, body.find(">Caf\xC3\xA9<")) << path;
        documents.push_back((tree.root() / ("document" + std::to_string(documents.size()) + ".xml")).string());
        writeFile(documents.back(), body);
    }
    documents.insert(documents.begin(), "--noout");
    ChildProcess check(tree.root(), "xmllint", "xmllint", documents);
    EXPECT_EQ(0, check.wait(20s)) << check.stderrText();
}

TEST_F(MetadataTest, EzstreamUpdatesTheTitleOfItsMp3Stream) {
    if (!haveTool("ezstream")) {
        GTEST_SKIP() << "ezstream is needed";
    }
    startServer(mountXml("/live"));
    std::string list;
    for (const char* title : {"Ez One", "Ez Two"}) {
        const std::string file = (tree.root() / (std::string(title).substr(3) + ".mp3")).string();
        ChildProcess clip(tree.root(), "clip", "ffmpeg",
                          {"-hide_banner", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i", "sine=frequency=330",
                           "-t", "4", "-c:a", "libmp3lame", "-b:a", "128k", "-metadata", std::string("title=") + title,
                           "-metadata", "artist=Tester", "-y", file});
        ASSERT_EQ(0, clip.wait(30s));
        list += file + "\n";
    }
    writeFile(tree.root() / "list.txt", list);
    const auto config = tree.root() / "ezstream.xml";
    writeFile(config, "<ezstream><servers><server><protocol>HTTP</protocol><hostname>127.0.0.1</hostname><port>" +
                          std::to_string(port) +
                          "</port><user>source</user><password>hackme</password></server></servers>"
                          "<streams><stream><mountpoint>/live</mountpoint><format>MP3</format></stream></streams>"
                          "<intakes><intake><type>playlist</type><filename>" +
                          (tree.root() / "list.txt").string() +
                          "</filename><stream_once>yes</stream_once></intake></intakes></ezstream>");
    std::filesystem::permissions(config, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    spawn("ezstream", "ezstream", {"-c", config.string()});
    ASSERT_TRUE(waitUntil([&] { return history("/live").find("Ez Two") != std::string::npos; }, 20s))
        << history("/live");
    EXPECT_THAT(history("/live"), HasSubstr("Tester - Ez One"));
}

TEST_F(MetadataTest, LiquidsoapUpdatesTheTitleOfItsMp3Stream) {
    if (!haveTool("liquidsoap")) {
        GTEST_SKIP() << "liquidsoap is needed";
    }
    startServer(mountXml("/live"));
    const std::string file = (tree.root() / "song.mp3").string();
    ChildProcess clip(tree.root(), "clip", "ffmpeg",
                      {"-hide_banner", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i", "sine=frequency=330", "-t",
                       "5", "-c:a", "libmp3lame", "-metadata", "title=Liq Song", "-metadata", "artist=Soap", "-y", file});
    ASSERT_EQ(0, clip.wait(30s));
    writeFile(tree.root() / "list.m3u", file + "\n");
    writeFile(tree.root() / "radio.liq",
              "settings.init.allow_root.set(true)\nsettings.log.stdout.set(true)\n"
              "output.icecast(%mp3, host=\"127.0.0.1\", port=" + std::to_string(port) +
                  ", password=\"hackme\", mount=\"/live\", protocol=\"http\", method=\"source\", "
                  "mksafe(playlist(mode=\"normal\", reload_mode=\"never\", \"" + (tree.root() / "list.m3u").string() +
                  "\")))\n");
    spawn("liquidsoap", "liquidsoap", {(tree.root() / "radio.liq").string()});
    ASSERT_TRUE(waitUntil([&] { return history("/live").find("Liq Song") != std::string::npos; }, 30s))
        << history("/live");
    EXPECT_THAT(history("/live"), HasSubstr("Soap - Liq Song"));
}

TEST_F(MetadataTest, PostFormTitleShowsInMpv) {
    if (!haveTool("mpv")) {
        GTEST_SKIP() << "mpv is needed";
    }
    startServer(mountXml("/live"));
    encoder("/live", 30);
    ASSERT_TRUE(waitForSource("/live"));
    ChildProcess& mpv = spawn("mpv", "mpv", {"--no-config", "--no-video", "--ao=null", "--length=8", url("/live")});
    std::this_thread::sleep_for(2s);
    const std::string answer =
        curl("post", {"-u", "source:hackme", "-F", "artist=Posted Artist", "-F", "title=Posted Title", url("/live/metadata")});
    EXPECT_THAT(answer, StartsWith("HTTP/1.1 200 OK"));
    EXPECT_EQ(successDocument, bodyOf(answer));
    mpv.waitFor(20s);
    EXPECT_THAT(mpv.stdoutText() + mpv.stderrText(), HasSubstr("Posted Artist - Posted Title"));
    EXPECT_THAT(history("/live"), HasSubstr("\"artist\": \"Posted Artist\""));
}

// A player asking for metadata on an Ogg mount used to get ICY blocks inside the Ogg pages, which mplayer
// and streamripper cannot read; the titles go to the documents and the history instead.
TEST_F(MetadataTest, OggSourceTitlesReachStatusAndHistoryWithoutIcyBlocks) {
    startServer("<emulation><icecast-status-page>1</icecast-status-page></emulation>" + mountXml("/ogg"));
    encoder("/ogg", 20, true);
    ASSERT_TRUE(waitForSource("/ogg"));
    ChildProcess& listener = icyListener("icy", "/ogg", 20);
    ASSERT_TRUE(waitUntil([&] { return !peerFile("icy.body").empty(); }, 10s)) << peerFile("icy.head");
    EXPECT_EQ(successDocument, bodyOf(legacyUpdate("/ogg", "Ogg Title")));
    // Pages enough, and some 2 s of audio sent after the update.
    const std::size_t bytesThen = peerFile("icy.body").size();
    EXPECT_TRUE(waitUntil(
        [&] {
            const std::string body = peerFile("icy.body");
            return countOf(body, "OggS") >= 6 && body.size() >= bytesThen + 24000;
        },
        10s));
    listener.stop();
    const std::string head = peerFile("icy.head");
    EXPECT_THAT(head, StartsWith("HTTP/1.1 200 OK"));
    EXPECT_THAT(head, Not(HasSubstr("icy-metaint:")));
    // The encoder gave no URL.
    EXPECT_THAT(head, Not(HasSubstr("icy-url:")));
    // Page after page with nothing between them, up to the one the time limit cut.
    const std::string body = peerFile("icy.body");
    std::size_t at = 0;
    int pages = 0;
    while (at + 27 <= body.size()) {
        ASSERT_EQ(0, body.compare(at, 4, "OggS")) << "no page at byte " << at << " of " << body.size();
        const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(body[at + i]); };
        const std::size_t segments = byte(26);
        std::size_t length = 27 + segments;
        for (std::size_t i = 0; i < segments && at + 27 + i < body.size(); ++i) {
            length += byte(27 + i);
        }
        at += length;
        ++pages;
    }
    // ffmpeg writes about a page a second.
    EXPECT_GE(pages, 5);
    EXPECT_EQ(std::string::npos, body.find("StreamTitle="));
    EXPECT_THAT(history("/ogg"), HasSubstr("Ogg Title"));
    const auto status = nlohmann::json::parse(bodyOf(rawExchange(port, "GET /status-json.xsl HTTP/1.0\r\n\r\n")));
    EXPECT_EQ("Ogg Title", status["icestats"]["source"]["title"]) << status.dump();
}

TEST_F(MetadataTest, BadUpdatesGetClearAnswersAndTheServerKeepsServing) {
    startServer(mountXml("/live") + mountXml("/idle"));
    encoder("/live", 20);
    ASSERT_TRUE(waitForSource("/live"));
    struct Row {
        const char* label;
        std::string request;
        const char* status;
    };
    const std::string auth = basicAuthorization("source:hackme");
    const Row rows[] = {
        {"no mount", "GET /admin/metadata?mode=updinfo&song=x HTTP/1.0\r\n" + auth + "\r\n", "HTTP/1.1 400 Bad Request"},
        {"bad mount name", "GET /admin/metadata?mount=/a/../b&mode=updinfo&song=x HTTP/1.0\r\n" + auth + "\r\n",
         "HTTP/1.1 400 Bad Request"},
        {"wrong password", "GET /admin/metadata?mount=/live&mode=updinfo&song=x HTTP/1.0\r\n" +
                               basicAuthorization("source:wrong") + "\r\n", "HTTP/1.1 401 Unauthorized"},
        {"no credentials", "GET /admin/metadata?mount=/live&mode=updinfo&song=x HTTP/1.0\r\n\r\n",
         "HTTP/1.1 401 Unauthorized"},
        {"administrator", "GET /admin/metadata?mount=/live&mode=updinfo&song=x HTTP/1.0\r\n" +
                              basicAuthorization("admin:hackme") + "\r\n", "HTTP/1.1 401 Unauthorized"},
        {"no mode", "GET /admin/metadata?mount=/live&song=x HTTP/1.0\r\n" + auth + "\r\n", "HTTP/1.1 401 Unauthorized"},
        {"check only", "GET /admin/metadata?mount=/live&mode=updinfo_auth HTTP/1.0\r\n" + auth + "\r\n",
         "HTTP/1.1 200 OK"},
        {"no live source", "GET /admin/metadata?mount=/idle&mode=updinfo&song=x HTTP/1.0\r\n" + auth + "\r\n",
         "HTTP/1.1 404 Not Found"},
        {"unknown mount", "GET /admin/metadata?mount=/nowhere&mode=updinfo&song=x HTTP/1.0\r\n" + auth + "\r\n",
         "HTTP/1.1 404 Not Found"},
        {"already proxied", "GET /admin/metadata?mount=/idle&mode=updinfo&song=x&x-tavl-proxied=1 HTTP/1.0\r\n" + auth +
                                "\r\n", "HTTP/1.1 500 Internal Server Error"},
        {"post without live source", "POST /idle/metadata HTTP/1.0\r\n" + auth + "Content-Length: 4\r\n\r\nabcd",
         "HTTP/1.1 404 Not Found"},
        {"history without source", "GET /idle/metadata-history HTTP/1.0\r\n\r\n", "HTTP/1.1 404 Not Found"},
        {"subscription without source", "GET /idle/metadata HTTP/1.0\r\n\r\n", "HTTP/1.1 404 Not Found"},
        {"preflight", "OPTIONS /anything/at/all HTTP/1.0\r\n\r\n", "HTTP/1.1 204 No Content"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        EXPECT_EQ(row.status, statusLineOf(rawExchange(port, row.request)));
    }
    // The line comes through the logger's own thread, maybe after the answer.
    EXPECT_TRUE(waitUntil(
        [&] {
            return server().output().find(
                       "/idle: Metadata request already proxied to us and no source is connected, ignoring.") !=
                   std::string::npos;
        },
        5s));
    // None of the refused updates changed the title.
    EXPECT_EQ("null", history("/live").substr(0, 4));
    EXPECT_EQ(successDocument, bodyOf(legacyUpdate("/live", "Still serving")));
}

// ---- POST bodies and artwork

class ArtworkTest : public MetadataTest {
protected:
    void SetUp() override {
        MetadataTest::SetUp();
        if (IsSkipped()) {
            return;
        }
        startServer(mountXml("/live"));
        encoder("/live", 40);
        ASSERT_TRUE(waitForSource("/live"));
    }

    nlohmann::json currentMetadata() {
        return nlohmann::json::parse(bodyOf(rawExchange(port, "GET /live/metadata HTTP/1.0\r\n\r\n")));
    }

    // A raw POST of a multipart body; the head's Content-Length is the body's unless given.
    std::string rawPost(const std::string& body, const std::string& extraHead = {},
                        std::optional<std::size_t> length = std::nullopt, const std::string& boundaryLine =
                            "Content-Type: multipart/form-data; boundary=XYZ\r\n") {
        return rawExchange(port, "POST /live/metadata HTTP/1.0\r\n" + basicAuthorization("source:hackme") + boundaryLine +
                                     "Content-Length: " + std::to_string(length.value_or(body.size())) + "\r\n" +
                                     extraHead + "\r\n" + body,
                           20s);
    }

    static std::string part(const std::string& name, const std::string& value, const std::string& more = {}) {
        return "--XYZ\r\nContent-Disposition: form-data; name=\"" + name + "\"" + more + "\r\n\r\n" + value + "\r\n";
    }

    std::vector<std::string> artFiles() { return filesUnder(tree.webroot() / "art"); }
};

TEST_F(ArtworkTest, UploadedImagesAreStoredAndPublishedWithTheTextFields) {
    const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(3000, '\x07') + "IEND";
    const std::string jpeg = "\xFF\xD8\xFF\xE0" + std::string(5000, '\x01') + "\xFF\xD9";
    writeFile(tree.root() / "cover.png", png);
    writeFile(tree.root() / "cover.jpg", jpeg);
    struct Row {
        const char* file;
        const char* type;
        const char* extension;
        const std::string* bytes;
    };
    const Row rows[] = {{"cover.png", "image/png", ".png", &png}, {"cover.jpg", "image/jpeg", ".jpg", &jpeg}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.file);
        const std::string answer =
            curl(std::string("post-") + (row.extension + 1),
                 {"-u", "source:hackme", "-F", "song=With Art", "-F", "album=Covers",
                  "-F", "art=@" + (tree.root() / row.file).string() + ";type=" + row.type, url("/live/metadata")});
        ASSERT_EQ(successDocument, bodyOf(answer));
        const auto metadata = currentMetadata();
        EXPECT_EQ("With Art", metadata["metadata"]);
        EXPECT_EQ("Covers", metadata["metadata_ext"]["album"]);
        EXPECT_EQ(row.type, metadata["metadata_ext"]["art_content_type"]);
        EXPECT_FALSE(metadata["metadata_ext"].contains("local_art_path"));
        const std::string artworkUrl = metadata["metadata_ext"]["artwork_url"];
        std::smatch match;
        ASSERT_TRUE(std::regex_match(artworkUrl, match,
                                     std::regex("http://127\\.0\\.0\\.1:\\d+(/art/live/[0-9A-F]{32}\\" +
                                                std::string(row.extension) + ")")))
            << artworkUrl;
        const std::string urlPath = match[1];
        EXPECT_EQ(*row.bytes, readFile(tree.webroot() / urlPath.substr(1)));
        // Served back by the static-file route of the web root, where that route is built.
        const std::string served = rawExchange(port, "GET " + urlPath + " HTTP/1.0\r\n\r\n");
        if (statusLineOf(served) == "HTTP/1.1 200 OK") {
            EXPECT_EQ(*row.bytes, bodyOf(served));
        } else {
            RecordProperty("artwork_served", statusLineOf(served));
        }
    }
    // The first image's metadata has been replaced, but the history still names it.
    EXPECT_EQ(2u, artFiles().size());
}

TEST_F(ArtworkTest, RefusedAndIgnoredBodiesLeaveNothingBehind) {
    // A file outside the art directory that a sender might try to have deleted.
    writeFile(tree.root() / "precious.txt", "keep me");
    const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "data";
    struct Row {
        const char* label;
        std::string answer;
        const char* status;
    };
    std::vector<Row> rows;
    rows.push_back({"not an image",
                    rawPost(part("song", "Text Art") +
                            part("art", "<html>not an image</html>", "; filename=\"x.png\"\r\nContent-Type: image/png") +
                            "--XYZ--\r\n"),
                    "HTTP/1.1 200 OK"});
    rows.push_back({"local_art_path field",
                    rawPost(part("song", "Sneaky") + part("local_art_path", (tree.root() / "precious.txt").string()) +
                            "--XYZ--\r\n"),
                    "HTTP/1.1 200 OK"});
    rows.push_back({"file name with ../",
                    rawPost(part("song", "Traversal") +
                            part("art", png, "; filename=\"../../../escape.png\"\r\nContent-Type: image/png") +
                            "--XYZ--\r\n"),
                    "HTTP/1.1 200 OK"});
    rows.push_back({"oversized", rawPost("x", {}, 10485761), "HTTP/1.1 400 Bad Request"});
    rows.push_back({"zero length", rawPost("", {}, 0), "HTTP/1.1 400 Bad Request"});
    rows.push_back({"not a number",
                    rawExchange(port, "POST /live/metadata HTTP/1.0\r\n" + basicAuthorization("source:hackme") +
                                          "Content-Type: multipart/form-data; boundary=XYZ\r\nContent-Length: 3x\r\n\r\nabc"),
                    "HTTP/1.1 400 Bad Request"});
    rows.push_back({"missing boundary", rawPost(part("song", "x"), {}, std::nullopt, "Content-Type: multipart/form-data\r\n"),
                    "HTTP/1.1 400 Bad Request"});
    rows.push_back({"url-encoded", rawPost("song=x", {}, std::nullopt, "Content-Type: application/x-www-form-urlencoded\r\n"),
                    "HTTP/1.1 400 Bad Request"});
    rows.push_back({"no content type", rawPost("song=x", {}, std::nullopt, ""), "HTTP/1.1 400 Bad Request"});
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        EXPECT_EQ(row.status, statusLineOf(row.answer));
    }
    // A body that ends before its declared length: the sender closes its side after part of it.
    {
        const int fd = connectLoopback(port);
        ASSERT_GE(fd, 0);
        const std::string head = "POST /live/metadata HTTP/1.0\r\n" + basicAuthorization("source:hackme") +
                                 "Content-Type: multipart/form-data; boundary=XYZ\r\nContent-Length: 500\r\n\r\n" +
                                 part("song", "Short Body");
        ASSERT_EQ(static_cast<ssize_t>(head.size()), ::send(fd, head.data(), head.size(), MSG_NOSIGNAL));
        ::shutdown(fd, SHUT_WR);
        std::string answer;
        char buffer[4096];
        pollfd p{fd, POLLIN, 0};
        while (::poll(&p, 1, 5000) > 0) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) {
                break;
            }
            answer.append(buffer, static_cast<std::size_t>(n));
        }
        ::close(fd);
        EXPECT_EQ("HTTP/1.1 400 Bad Request", statusLineOf(answer));
    }

    const auto entries = nlohmann::json::parse(history("/live"));
    std::vector<std::string> songs;
    for (const auto& entry : entries) {
        songs.push_back(entry["metadata"]["song"]);
        EXPECT_FALSE(entry["metadata"]["metadata_ext"].contains("local_art_path"));
    }
    EXPECT_THAT(songs, ::testing::ElementsAre("Traversal", "Sneaky", "Text Art"));
    EXPECT_FALSE(entries[2]["metadata"]["metadata_ext"].contains("artwork_url"));
    // Only the one real image was stored, under its own name; no temporary file stays.
    const auto files = artFiles();
    ASSERT_EQ(1u, files.size());
    EXPECT_TRUE(std::regex_match(files[0], std::regex("live/[0-9A-F]{32}\\.png"))) << files[0];
    EXPECT_FALSE(std::filesystem::exists(tree.root() / "escape.png"));
    EXPECT_FALSE(std::filesystem::exists(tree.webroot() / "escape.png"));
    // Replacing the metadata naming the sender's path must not delete that file.
    for (int i = 0; i < 11; ++i) {
        legacyUpdate("/live", "Flush " + std::to_string(i));
    }
    EXPECT_EQ("keep me", readFile(tree.root() / "precious.txt"));
    EXPECT_TRUE(artFiles().empty());
}

TEST_F(ArtworkTest, ABodySentTooSlowlyIsRefusedAfterFifteenSeconds) {
    const int fd = connectLoopback(port);
    ASSERT_GE(fd, 0);
    const std::string head = "POST /live/metadata HTTP/1.0\r\n" + basicAuthorization("source:hackme") +
                             "Content-Type: multipart/form-data; boundary=XYZ\r\nContent-Length: 400\r\n\r\n";
    ASSERT_EQ(static_cast<ssize_t>(head.size()), ::send(fd, head.data(), head.size(), MSG_NOSIGNAL));
    std::string answer;
    const auto start = std::chrono::steady_clock::now();
    // One byte a second, never reaching the declared length.
    while (answer.empty() && std::chrono::steady_clock::now() - start < 25s) {
        ::send(fd, "-", 1, MSG_NOSIGNAL);
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 1000) > 0) {
            char buffer[4096];
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) {
                break;
            }
            answer.append(buffer, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    EXPECT_EQ("HTTP/1.1 408 Request Timeout", statusLineOf(answer));
    EXPECT_EQ("null", history("/live").substr(0, 4));
}

// ---- Server-Sent Events

TEST_F(MetadataTest, ChromiumEventSourceGetsTheCurrentTitleAndEachUpdate) {
    const std::string chromium = "/usr/lib/chromium/chromium";
    if (!std::filesystem::exists(chromium)) {
        if (haveTool("chromium")) {
            FAIL() << chromium << " is missing";
        }
        GTEST_SKIP() << "chromium is needed";
    }
    startServer(mountXml("/live"));
    encoder("/live", 40);
    ASSERT_TRUE(waitForSource("/live"));
    ASSERT_EQ(successDocument, bodyOf(legacyUpdate("/live", "Before Page")));
    const std::string page = R"HTML(<!doctype html><html><body><script>
const seen = [];
const source = new EventSource(")HTML" + url("/live/metadata") + R"HTML(");
source.onmessage = (event) => {
  seen.push({t: Date.now(), song: JSON.parse(event.data).metadata, id: event.lastEventId});
  console.log("EVENT " + JSON.stringify(seen[seen.length - 1]));
  if (seen.length === 4) { console.log("DONE " + JSON.stringify(seen)); source.close(); }
};
</script></body></html>)HTML";
    writeFile(tree.webroot() / "sse.html", page);
    // The page comes from the web root; where the static-file route is not there, from a second origin
    // (the event stream's CORS headers allow that).
    std::string pageUrl = url("/sse.html");
    if (statusLineOf(rawExchange(port, "GET /sse.html HTTP/1.0\r\n\r\n")) != "HTTP/1.1 200 OK") {
        const int pagePort = freePort();
        spawn("pages", "python3", {"-m", "http.server", std::to_string(pagePort), "--bind", "127.0.0.1", "--directory",
                                   tree.webroot().string()});
        ASSERT_TRUE(waitUntil([&] { return canConnect(pagePort); }, 10s));
        pageUrl = "http://127.0.0.1:" + std::to_string(pagePort) + "/sse.html";
    }
    ChildProcess& browser =
        spawn("chromium", chromium,
              {"--headless=new", "--no-sandbox", "--disable-gpu", "--user-data-dir=" + (tree.root() / "chrome").string(),
               "--enable-logging=stderr", "--v=0", pageUrl});
    ASSERT_TRUE(waitUntil([&] { return browser.stderrText().find("Before Page") != std::string::npos; }, 30s))
        << browser.stderrText();
    std::vector<std::chrono::steady_clock::time_point> sent;
    for (const char* title : {"Update One", "Update Two", "Update Three"}) {
        const std::string name = title;
        sent.push_back(std::chrono::steady_clock::now());
        ASSERT_EQ(successDocument, bodyOf(legacyUpdate("/live", title)));
        // Each update arrives within a second.
        EXPECT_TRUE(waitUntil([&] { return browser.stderrText().find("\\\"" + name + "\\\"") != std::string::npos ||
                                           browser.stderrText().find("\"" + name + "\"") != std::string::npos; },
                              1s, 20ms))
            << title;
    }
    ASSERT_TRUE(waitUntil([&] { return browser.stderrText().find("DONE ") != std::string::npos; }, 5s));
    const std::string log = browser.stderrText();
    const auto done = log.find("DONE ");
    EXPECT_THAT(log.substr(done), HasSubstr("Before Page"));
    const auto first = log.find("Update One", done);
    const auto second = log.find("Update Two", done);
    const auto third = log.find("Update Three", done);
    EXPECT_TRUE(first < second && second < third);
}

// A now-playing page across an encoder reconnect, with the npm EventSource library: the stream stays open
// while the encoder is away, a page opened meanwhile is accepted and waits, and both get the next
// encoder's titles. Before, the source's stop closed every subscriber, the library reconnected into a 404
// and gave up for good.
TEST_F(MetadataTest, EventSourceKeepsReceivingTitlesAcrossAnEncoderReconnect) {
    const char* nodeDirText = std::getenv("TAVL_NODE_DIR");
    const std::string nodeDir = nodeDirText != nullptr ? nodeDirText : "/opt/tavl-node";
    if (!haveTool("node") || !std::filesystem::exists(nodeDir + "/node_modules/eventsource")) {
        if (std::getenv("TAVL_CI") != nullptr) {
            FAIL() << "node and the npm package eventsource are needed";
        }
        GTEST_SKIP() << "node and the npm package eventsource are needed";
    }
    startServer(mountXml("/live"));
    ChildProcess& first = encoder("/live", 6);
    ASSERT_TRUE(waitForSource("/live"));
    ASSERT_EQ(successDocument, bodyOf(legacyUpdate("/live", "First Title")));
    writeFile(tree.root() / "page.js", R"JS(
const EventSource = require("eventsource");
const source = new EventSource(process.argv[2]);
source.onmessage = (event) => console.log("TITLE " + JSON.parse(event.data).metadata);
source.onerror = (event) => console.log("ERROR " + (event.status || "") + " state " + source.readyState);
setTimeout(() => { source.close(); process.exit(0); }, 40000);
)JS");
    SpawnOptions options;
    options.env.emplace_back("NODE_PATH", nodeDir + "/node_modules");
    const auto page = [&](const std::string& name) -> ChildProcess& {
        return spawn(name, "node", {(tree.root() / "page.js").string(), url("/live/metadata")}, options);
    };
    const auto saw = [](ChildProcess& child, const std::string& text) {
        return [&child, text] { return child.stdoutText().find(text) != std::string::npos; };
    };
    ChildProcess& early = page("early");
    ASSERT_TRUE(waitUntil(saw(early, "TITLE First Title"), 10s)) << early.stdoutText() << early.stderrText();

    ASSERT_EQ(0, first.wait(20s));
    ASSERT_TRUE(waitUntil([&] { return server().output().find("/live: Source disconnected") != std::string::npos; },
                          10s));
    // Opened while the mount has no source: accepted, and it waits.
    ChildProcess& late = page("late");
    std::this_thread::sleep_for(2s);
    EXPECT_EQ("HTTP/1.1 404 Not Found",
              statusLineOf(rawExchange(port, "GET /nowhere/metadata HTTP/1.0\r\nAccept: text/event-stream\r\n\r\n")));

    encoder("/live", 20);
    ASSERT_TRUE(waitForSource("/live"));
    ASSERT_EQ(successDocument, bodyOf(legacyUpdate("/live", "Second Title")));
    for (ChildProcess* child : {&early, &late}) {
        EXPECT_TRUE(waitUntil(saw(*child, "TITLE Second Title"), 10s)) << child->stdoutText() << child->stderrText();
        // The connection was never dropped, so the library never had to reconnect.
        EXPECT_THAT(child->stdoutText(), Not(HasSubstr("ERROR"))) << child->stdoutText();
    }
}

TEST_F(MetadataTest, ClientWithoutEventStreamGetsJsonOnce) {
    startServer(mountXml("/live"));
    encoder("/live", 20);
    ASSERT_TRUE(waitForSource("/live"));
    ASSERT_EQ(successDocument,
              bodyOf(legacyUpdate("/live", "Json Song", "source:hackme", "&json=" + percentEncode("{\"album\":\"A\"}"))));
    const std::string answer = rawExchange(port, "GET /live/metadata HTTP/1.1\r\nHost: x\r\nAccept: application/json\r\n\r\n");
    EXPECT_THAT(answer, StartsWith("HTTP/1.1 200 OK"));
    EXPECT_THAT(answer, HasSubstr("Content-Type: application/json; charset=UTF-8\r\n"));
    EXPECT_THAT(answer, HasSubstr("Content-Length: "));
    EXPECT_EQ("{\"metadata\":\"Json Song\",\"metadata_ext\":{\"album\":\"A\"}}", bodyOf(answer));
}

// Subscribers read by hand: each connection's events in arrival order.
struct Subscriber {
    int fd = -1;
    std::string data;
};

std::vector<std::string> eventSongs(const std::string& data) {
    std::vector<std::string> songs;
    std::size_t pos = 0;
    while ((pos = data.find("data: ", pos)) != std::string::npos) {
        const auto end = data.find('\n', pos);
        if (end == std::string::npos) {
            break;
        }
        songs.push_back(nlohmann::json::parse(data.substr(pos + 6, end - pos - 6))["metadata"]);
        pos = end;
    }
    return songs;
}

TEST_F(MetadataTest, TwoHundredSubscribersGetEveryEventOnceInOrderBesideOneThatNeverReads) {
    startServer(mountXml("/live"));
    encoder("/live", 60);
    ASSERT_TRUE(waitForSource("/live"));
    ASSERT_EQ(successDocument, bodyOf(legacyUpdate("/live", "Start")));
    const std::string request = "GET /live/metadata HTTP/1.1\r\nHost: x\r\nAccept: text/event-stream\r\n\r\n";
    // One subscriber never reads what it is sent.
    const int never = connectLoopback(port);
    ASSERT_GE(never, 0);
    ::send(never, request.data(), request.size(), MSG_NOSIGNAL);

    // One address holds at most 64 subscriptions: the 200 come from four addresses.
    std::vector<Subscriber> subscribers(200);
    for (std::size_t i = 0; i < subscribers.size(); ++i) {
        Subscriber& subscriber = subscribers[i];
        subscriber.fd = connectLoopbackFrom(port, "127.0.0." + std::to_string(2 + i / 50));
        ASSERT_GE(subscriber.fd, 0);
        ASSERT_EQ(static_cast<ssize_t>(request.size()), ::send(subscriber.fd, request.data(), request.size(), MSG_NOSIGNAL));
    }
    const auto readAll = [&](std::chrono::milliseconds budget, std::size_t wanted) {
        const auto until = std::chrono::steady_clock::now() + budget;
        while (std::chrono::steady_clock::now() < until) {
            std::vector<pollfd> fds;
            for (auto& s : subscribers) {
                fds.push_back({s.fd, POLLIN, 0});
            }
            if (::poll(fds.data(), fds.size(), 100) > 0) {
                for (std::size_t i = 0; i < fds.size(); ++i) {
                    if ((fds[i].revents & POLLIN) != 0) {
                        char buffer[65536];
                        const ssize_t n = ::recv(fds[i].fd, buffer, sizeof buffer, 0);
                        if (n > 0) {
                            subscribers[i].data.append(buffer, static_cast<std::size_t>(n));
                        }
                    }
                }
            }
            if (std::all_of(subscribers.begin(), subscribers.end(),
                            [&](const Subscriber& s) { return eventSongs(s.data).size() >= wanted; })) {
                return true;
            }
        }
        return false;
    };
    ASSERT_TRUE(readAll(15s, 1));
    std::vector<std::string> expected = {"Start"};
    const std::string padding(1500, 'p');
    for (int i = 1; i <= 15; ++i) {
        expected.push_back("Event " + std::to_string(i) + " " + padding);
        ASSERT_EQ(successDocument, bodyOf(legacyUpdate("/live", expected.back())));
    }
    EXPECT_TRUE(readAll(20s, expected.size()));
    for (std::size_t i = 0; i < subscribers.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(expected, eventSongs(subscribers[i].data));
        ::close(subscribers[i].fd);
    }
    ::close(never);
}

TEST_F(MetadataTest, SilentEventStreamGetsAKeepaliveCommentAfterTheKeepaliveInterval) {
    timings = "sse_keepalive_ms=2000";
    startServer(mountXml("/live"));
    encoder("/live", 20);
    ASSERT_TRUE(waitForSource("/live"));
    const int fd = connectLoopback(port);
    ASSERT_GE(fd, 0);
    const std::string request = "GET /live/metadata HTTP/1.1\r\nHost: x\r\nAccept: text/event-stream\r\n\r\n";
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string data;
    const auto start = std::chrono::steady_clock::now();
    std::optional<std::chrono::steady_clock::duration> firstEvent;
    std::optional<std::chrono::steady_clock::duration> comment;
    while (!comment && std::chrono::steady_clock::now() - start < 12s) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 200) > 0) {
            char buffer[4096];
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) {
                break;
            }
            data.append(buffer, static_cast<std::size_t>(n));
        }
        if (!firstEvent && data.find("data: ") != std::string::npos) {
            firstEvent = std::chrono::steady_clock::now() - start;
        }
        if (data.find(": keepalive\n\n") != std::string::npos) {
            comment = std::chrono::steady_clock::now() - start;
        }
    }
    ::close(fd);
    ASSERT_TRUE(firstEvent.has_value());
    ASSERT_TRUE(comment.has_value()) << data;
    EXPECT_GE(*comment - *firstEvent, 1900ms);
    EXPECT_THAT(data, HasSubstr("\r\n\r\ndata: {\"metadata\":\"\",\"metadata_ext\":{}}\nid: "));
}

// ---- Playlist files

TEST_F(MetadataTest, PlaylistFilesPointAtTheStream) {
    startServer(mountXml("/live"));
    const auto get = [&](const std::string& kind) {
        return rawExchange(port, "GET /live/listen." + kind + " HTTP/1.0\r\nHost: radio.example:8443\r\n\r\n");
    };
    EXPECT_EQ("http://radio.example:8443/live\r\n", bodyOf(get("m3u")));
    EXPECT_THAT(get("m3u"), HasSubstr("Content-Type: audio/x-mpegurl; charset=UTF-8\r\n"));
    EXPECT_EQ("[playlist]\r\nFile1=http://radio.example:8443/live\r\nTitle1=\r\nNumberOfEntries=1\r\n", bodyOf(get("pls")));
    const std::string xspf = bodyOf(get("xspf"));
    EXPECT_THAT(xspf, HasSubstr("<playlist xmlns=\"http://xspf.org/ns/0/\" version=\"1\">\r\n"));
    EXPECT_THAT(xspf, HasSubstr("      <location>http://radio.example:8443/live</location>\r\n"));
    EXPECT_THAT(xspf, HasSubstr("Peak Listeners: 0\r\n"));
    // Without a Host header: the configured host name and the listen port.
    EXPECT_EQ("http://127.0.0.1:" + std::to_string(port) + "/live\r\n",
              bodyOf(rawExchange(port, "GET /live/listen.m3u HTTP/1.0\r\n\r\n")));
    // Behind a proxy that terminated TLS.
    EXPECT_EQ("https://radio.example/live\r\n",
              bodyOf(rawExchange(port, "GET /live/listen.m3u HTTP/1.0\r\nHost: radio.example\r\nX-Forwarded-Proto: https\r\n\r\n")));
}

TEST_F(MetadataTest, PlaylistFilesOpenInMpvAndVlc) {
    startServer(mountXml("/live"));
    encoder("/live", 40);
    ASSERT_TRUE(waitForSource("/live"));
    EXPECT_THAT(bodyOf(rawExchange(port, "GET /live/listen.xspf HTTP/1.0\r\n\r\n")), HasSubstr("Current Listeners: 0"));
    struct Row {
        const char* player;
        const char* kind;
    };
    // mpv reads no XSPF.
    const Row rows[] = {{"mpv", "m3u"}, {"mpv", "pls"}, {"cvlc", "m3u"}, {"cvlc", "pls"}, {"cvlc", "xspf"}};
    const auto streamsPlayed = [&](const std::string& agent) {
        const std::string log = readFile(tree.log() / "access.log");
        static const std::regex played("\"GET /live HTTP/1\\.[01]\" 200 ([1-9][0-9]{4,}) \"-\" \"([^\"]*)\"");
        int count = 0;
        for (auto it = std::sregex_iterator(log.begin(), log.end(), played); it != std::sregex_iterator(); ++it) {
            count += (*it)[2].str().find(agent) != std::string::npos ? 1 : 0;
        }
        return count;
    };
    // The players run at the same time; each one that follows its playlist to the stream and receives audio
    // from it leaves a line of the stream with its agent when it leaves.
    std::map<std::string, int> rowsOf;
    std::vector<ChildProcess*> players;
    for (const auto& row : rows) {
        if (!haveTool(row.player)) {
            continue;
        }
        const std::string name = std::string(row.player) + "-" + row.kind;
        const std::string playlist = url("/live/listen." + std::string(row.kind));
        if (std::string(row.player) == "mpv") {
            ++rowsOf["libmpv"];
            players.push_back(&spawn(name, "mpv", {"--no-config", "--no-video", "--ao=null", "--length=3", playlist}));
        } else {
            // VLC refuses to run as root.
            ++rowsOf["VLC"];
            players.push_back(&spawn(name, "runuser", {"-u", "nobody", "--", "cvlc", "-I", "dummy", "--play-and-exit",
                                                       "--run-time=3", "--no-video", "--aout", "dummy", playlist}));
        }
    }
    for (ChildProcess* player : players) {
        player->waitFor(20s);
        player->stop();
    }
    for (const auto& [agent, count] : rowsOf) {
        SCOPED_TRACE(agent);
        EXPECT_TRUE(waitUntil([&, &agent = agent, count = count] { return streamsPlayed(agent) >= count; }, 10s))
            << readFile(tree.log() / "access.log");
    }
}

// ---- Forwarding to the origin

class ForwardingTest : public MetadataTest {
protected:
    // The origin with a live source on its own port, a discovery service in the given mode, and this
    // server relaying /live without a source of its own.
    void startAll(const std::string& discoveryMode) {
        originPort = freePort();
        const int discoveryPort = freePort();
        writeFile(tree.root() / "discovery.py", discoveryScript);
        spawn("discovery", "python3",
              {(tree.root() / "discovery.py").string(), std::to_string(discoveryPort),
               "http://127.0.0.1:" + std::to_string(originPort), discoveryMode, (tree.root() / "discovery.log").string()});
        ASSERT_TRUE(waitUntil([&] { return canConnect(discoveryPort); }, 10s));
        startServer(mountXml("/live"), originPort, "origin");
        encoder("/live", 40, false, originPort);
        ASSERT_TRUE(waitForSource("/live", originPort));
        startServer("<mount type=\"relay\"><mount-name>/live</mount-name><username>source</username>"
                    "<password>relaypw</password></mount>"
                    "<stream-origin-discovery-url>http://127.0.0.1:" + std::to_string(discoveryPort) +
                    "/where?mount=</stream-origin-discovery-url>",
                    port, "relay");
    }
    std::string originHistory() {
        return bodyOf(rawExchange(originPort, "GET /live/metadata-history HTTP/1.0\r\n\r\n"));
    }

    int originPort = 0;
};

TEST_F(ForwardingTest, AnUpdateWithoutALiveSourceReachesTheOriginAndItsAnswerComesBack) {
    startAll("ok");
    const std::string request = "GET /admin/metadata?mount=/live&mode=updinfo&song=Forwarded%20Song HTTP/1.0\r\n" +
                                basicAuthorization("source:hackme") + "\r\n";
    const std::string forwarded = rawExchange(port, request);
    EXPECT_THAT(originHistory(), HasSubstr("Forwarded Song"));
    EXPECT_EQ(successDocument, bodyOf(forwarded));
    // Byte for byte what the origin answers the same request marked as forwarded, but for the date.
    const std::string direct = rawExchange(
        originPort, "GET /admin/metadata?mount=/live&mode=updinfo&song=Forwarded%20Song&x-tavl-proxied=1 HTTP/1.1\r\n"
                    "Host: 127.0.0.1\r\n" + basicAuthorization("source:hackme") + "\r\n");
    const std::regex date("(Date|Expires): [^\r]*");
    EXPECT_EQ(std::regex_replace(direct, date, "$1: -"), std::regex_replace(forwarded, date, "$1: -"));
    EXPECT_THAT(readFile(tree.root() / "discovery.log"), HasSubstr("/where?mount=/live"));
    // The log is written by its own thread: wait for the line, bounded.
    const std::string proxying =
        "/live: Proxying metadata \"Forwarded Song\" to: http://127.0.0.1:" + std::to_string(originPort) +
        "/admin/metadata";
    EXPECT_TRUE(waitUntil([&] { return servers.back()->output().find(proxying) != std::string::npos; }, 10s))
        << servers.back()->output();

    // The origin checks the credentials: its 401 comes back as it is.
    EXPECT_EQ("HTTP/1.1 401 Unauthorized",
              statusLineOf(rawExchange(port, "GET /admin/metadata?mount=/live&mode=updinfo&song=x HTTP/1.0\r\n" +
                                                 basicAuthorization("source:wrong") + "\r\n")));
    // A marked update is never forwarded again.
    EXPECT_EQ("HTTP/1.1 500 Internal Server Error",
              statusLineOf(rawExchange(port, "GET /admin/metadata?mount=/live&mode=updinfo&song=x&x-tavl-proxied=1 "
                                             "HTTP/1.0\r\n" + basicAuthorization("source:hackme") + "\r\n")));
}

TEST_F(ForwardingTest, DiscoveryFailuresAnswerBadGateway) {
    startAll("none");
    EXPECT_EQ("HTTP/1.1 502 Bad Gateway",
              statusLineOf(rawExchange(port, "GET /admin/metadata?mount=/live&mode=updinfo&song=x HTTP/1.0\r\n" +
                                                 basicAuthorization("source:hackme") + "\r\n")));
    EXPECT_TRUE(waitUntil(
        [&] { return servers.back()->output().find("Malformed response from") != std::string::npos; }, 10s))
        << servers.back()->output();
    // A discovery service that is not there at all.
    peers.front()->stop();
    EXPECT_EQ("HTTP/1.1 502 Bad Gateway",
              statusLineOf(rawExchange(port, "GET /admin/metadata?mount=/live&mode=updinfo&song=x HTTP/1.0\r\n" +
                                                 basicAuthorization("source:hackme") + "\r\n")));
    EXPECT_THAT(originHistory(), Not(HasSubstr("\"x\"")));
}

TEST_F(ForwardingTest, ADiscoveryThatNeverAnswersGivesGatewayTimeout) {
    timings = "one_shot_request_ms=2000";
    startAll("slow");
    EXPECT_EQ("HTTP/1.1 504 Gateway Timeout",
              statusLineOf(rawExchange(port, "GET /admin/metadata?mount=/live&mode=updinfo&song=x HTTP/1.0\r\n" +
                                                 basicAuthorization("source:hackme") + "\r\n", 25s)));
}

} // namespace
