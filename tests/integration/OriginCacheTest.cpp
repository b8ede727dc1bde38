// The origin cache against the real binary over loopback: one server is the origin (an ffmpeg encoder,
// HLS on), a second the edge that relays it with "hls-relay". Players on the edge (ffmpeg, hls.js in
// headless Chromium, many plain clients at once) get the origin's playlist rewritten to point at the
// edge and the origin's segments, each fetched from the origin once. A small proxy between the two logs
// the edge's requests and can slow, cut, stall or falsify the origin's segment answers.

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "HttpHelpers.h"
#include "hashing.h"
#include "support/LoopbackPeers.h"
#include "support/HlsJsReport.h"
#include "support/ServerFixture.h"
#include "support/TestSupport.h"

namespace {

using namespace tavl::test;
using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;

std::string headerOf(const std::string& response, const std::string& name) {
    const std::regex line("\r\n" + name + ": ([^\r]*)\r\n", std::regex::icase);
    std::smatch match;
    const std::string head = response.substr(0, response.find("\r\n\r\n") + 2);
    return std::regex_search(head, match, line) ? match[1].str() : std::string();
}

std::string lowerText(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

std::string upperText(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
    return text;
}

// Between edge and origin: logs every request head to <log>, passes everything through, points the
// master playlist's link at the proxy (the edge's upstream), and treats the answers to "/hls/" requests
// as the file <mode> says: pass, slow (body in pieces over about a second), cut (half the body, then
// close), hang (never answer), badtype (text/html), badlength (a length ten bytes beyond the body), huge
// (a 2 GB answer sent as fast as the edge takes it), "redirect LOCATION" (a 302 there). "playlisttype
// TYPE" serves the media playlists as TYPE, stale at once; "foreign BASE" points the master playlist's
// link at BASE instead.
const char* const proxyScript = R"PY(
import socket, sys, threading, time
port, upstream, log_path, mode_path = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4]
lock = threading.Lock()

def mode():
    try:
        return open(mode_path).read().strip()
    except OSError:
        return "pass"

def read_head(sock):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(4096)
        if not chunk:
            return None, b""
        data += chunk
    head, rest = data.split(b"\r\n\r\n", 1)
    return head + b"\r\n\r\n", rest

def pipe(src, dst):
    try:
        while True:
            chunk = src.recv(65536)
            if not chunk:
                break
            dst.sendall(chunk)
    except OSError:
        pass
    finally:
        for s in (src, dst):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

def serve(client):
    try:
        head, rest = read_head(client)
        if head is None:
            return
        with lock:
            with open(log_path, "ab") as log:
                log.write(head.replace(b"\r\n\r\n", b"\r\n") + b"--\n")
        path = head.split(b" ")[1].decode()
        current = mode()
        link = b"http://127.0.0.1:%d" % port
        if path.endswith("/hls.m3u8"):
            if current.startswith("foreign "):
                link = current[len("foreign "):].encode()
            current = "masterviaproxy"
        elif current.startswith("playlisttype "):
            if "/hls.m3u8?" not in path:
                current = "pass"
        elif not path.startswith("/hls/"):
            current = "pass"
        if current.startswith("redirect "):
            client.sendall(b"HTTP/1.0 302 Found\r\nLocation: " + current[len("redirect "):].encode() +
                           b"\r\nContent-Length: 0\r\n\r\n")
            return
        if current == "hang":
            time.sleep(40)
            return
        if current == "huge":
            client.sendall(b"HTTP/1.0 200 OK\r\nContent-Type: audio/mpeg\r\nContent-Length: 2147483648\r\n\r\n")
            chunk = b"\0" * 65536
            end = time.time() + 30
            for _ in range(2147483648 // len(chunk)):
                if time.time() > end:
                    break
                client.sendall(chunk)
            return
        origin = socket.create_connection(("127.0.0.1", upstream))
        origin.sendall(head + rest)
        if current == "pass":
            threading.Thread(target=pipe, args=(client, origin), daemon=True).start()
            pipe(origin, client)
            return
        answer = b""
        while True:
            chunk = origin.recv(65536)
            if not chunk:
                break
            answer += chunk
        origin.close()
        ahead, body = answer.split(b"\r\n\r\n", 1)
        lines = [l for l in ahead.split(b"\r\n") if not l.lower().startswith(b"content-length:")]
        if current == "badtype":
            lines = [l for l in lines if not l.lower().startswith(b"content-type:")] + [b"Content-Type: text/html"]
        if current == "masterviaproxy":
            body = body.replace(b"http://127.0.0.1:%d" % upstream, link)
        if current.startswith("playlisttype "):
            lines = [l for l in lines if not l.lower().startswith((b"content-type:", b"cache-control:"))]
            lines += [b"Content-Type: " + current[len("playlisttype "):].encode(), b"Cache-Control: max-age=0"]
        length = len(body) + (10 if current == "badlength" else 0)
        out = b"\r\n".join(lines + [b"Content-Length: " + str(length).encode()]) + b"\r\n\r\n"
        if current == "cut":
            client.sendall(out + body[: len(body) // 2])
            time.sleep(0.3)
            return
        if current == "slow":
            client.sendall(out)
            step = max(1, len(body) // 10)
            for i in range(0, len(body), step):
                client.sendall(body[i:i + step])
                time.sleep(0.1)
            return
        client.sendall(out + body)
    except OSError:
        pass
    finally:
        client.close()

listener = socket.socket()
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind(("127.0.0.1", port))
listener.listen(256)
while True:
    conn, _ = listener.accept()
    threading.Thread(target=serve, args=(conn,), daemon=True).start()
)PY";

// Many players at once: <count> threads each GET <path> on the port at the same moment; prints one JSON
// object with every answer's status, a digest of its body and its length.
const char* const crowdScript = R"PY(
import hashlib, json, socket, sys, threading
port, path, count = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
results = [None] * count
gate = threading.Barrier(count)

def get(i):
    s = socket.create_connection(("127.0.0.1", port))
    gate.wait()
    s.sendall(("GET %s HTTP/1.0\r\nUser-Agent: crowd\r\n\r\n" % path).encode())
    data = b""
    s.settimeout(30)
    try:
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    except OSError:
        pass
    s.close()
    head, _, body = data.partition(b"\r\n\r\n")
    status = head.split(b"\r\n")[0].decode(errors="replace")
    results[i] = {"status": status, "md5": hashlib.md5(body).hexdigest(), "length": len(body),
                  "head": head.decode(errors="replace")}

threads = [threading.Thread(target=get, args=(i,)) for i in range(count)]
for t in threads:
    t.start()
for t in threads:
    t.join()
print(json.dumps(results))
)PY";

// A player loop per thread for a while: master playlist, then the media playlist again and again, and
// every segment it lists once. Prints the digests each thread saw per segment name.
const char* const playersScript = R"PY(
import hashlib, json, re, socket, sys, threading, time
port, mount, count, seconds = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), float(sys.argv[4])
seen = {}
errors = []
lock = threading.Lock()

def get(path):
    s = socket.create_connection(("127.0.0.1", port))
    s.settimeout(30)
    s.sendall(("GET %s HTTP/1.0\r\n\r\n" % path).encode())
    data = b""
    while True:
        chunk = s.recv(65536)
        if not chunk:
            break
        data += chunk
    s.close()
    head, _, body = data.partition(b"\r\n\r\n")
    return head.split(b"\r\n")[0].decode(), body

def play():
    try:
        _, master = get(mount + "/hls.m3u8")
        lsid = re.search(rb"lsid=(\d+)", master).group(1).decode()
        done = set()
        end = time.time() + seconds
        while time.time() < end:
            status, media = get(mount + "/hls.m3u8?lsid=" + lsid)
            if not status.endswith("200 OK"):
                with lock:
                    errors.append("playlist " + status)
            for line in media.decode().splitlines():
                if line.startswith("http") and line not in done:
                    done.add(line)
                    path = "/" + line.split("/", 3)[3]
                    status, body = get(path)
                    with lock:
                        if not status.endswith("200 OK"):
                            errors.append(path + " " + status)
                        seen.setdefault(path, set()).add(hashlib.md5(body).hexdigest())
            time.sleep(0.5)
    except Exception as e:
        with lock:
            errors.append(repr(e))

threads = [threading.Thread(target=play) for _ in range(count)]
for t in threads:
    t.start()
for t in threads:
    t.join()
print(json.dumps({"seen": {k: sorted(v) for k, v in seen.items()}, "errors": errors[:20]}))
)PY";

class OriginCacheTest : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const char* tool : {"ffmpeg", "python3"}) {
            if (!haveTool(tool)) {
                GTEST_SKIP() << tool << " is needed";
            }
        }
        originPort = freePort();
        proxyPort = freePort();
        edgePort = freePort();
        writeFile(edgeTree.root() / "proxy.py", proxyScript);
        writeFile(edgeTree.root() / "crowd.py", crowdScript);
        writeFile(edgeTree.root() / "players.py", playersScript);
        setMode("pass");
    }

    void TearDown() override {
        peers.clear();
        if (edge) {
            edge->process().stop(SIGTERM);
        }
        if (origin) {
            origin->process().stop(SIGTERM);
        }
    }

    ChildProcess& spawn(const std::string& name, const std::string& program, const std::vector<std::string>& args) {
        peers.push_back(std::make_unique<ChildProcess>(edgeTree.root(), name, program, args));
        return *peers.back();
    }

    void setMode(const std::string& mode) { writeFile(edgeTree.root() / "mode", mode); }

    // The origin with its encoder (two-second segments, three in the playlist) and the logging proxy.
    void startOrigin(int seconds = 60) {
        spawn("proxy", "python3",
              {(edgeTree.root() / "proxy.py").string(), std::to_string(proxyPort), std::to_string(originPort),
               (edgeTree.root() / "proxy.log").string(), (edgeTree.root() / "mode").string()});
        const auto config =
            ConfigBuilder(originTree)
                .listenSocket(originPort)
                .extra(mountXml("/live", "<hls><enabled>1</enabled><segment-size>32kb</segment-size>"
                                         "<max-segments-in-playlist>3</max-segments-in-playlist></hls>"))
                .write();
        origin = std::make_unique<RunningServer>(originTree, config, originPort);
        spawn("encoder", "ffmpeg",
              {"-hide_banner", "-nostdin", "-loglevel", "warning", "-re", "-f", "lavfi", "-i",
               "sine=frequency=440:sample_rate=44100", "-t", std::to_string(seconds), "-c:a", "libmp3lame", "-b:a",
               "128k", "-content_type", "audio/mpeg", "-id3v2_version", "0", "-write_xing", "0", "-f", "mp3",
               "icecast://source:hackme@127.0.0.1:" + std::to_string(originPort) + "/live"});
        ASSERT_TRUE(waitUntil([&] { return originSegments().size() >= 4; }, 30s)) << origin->output();
        ASSERT_TRUE(waitUntil([&] { return canConnect(proxyPort); }, 30s));
    }

    // The edge relays the origin's /live (through the proxy) as /radio with "hls-relay".
    void startEdge(bool onDemand = false, const std::string& timings = {}) {
        const auto config = ConfigBuilder(edgeTree)
                                .listenSocket(edgePort)
                                .extra("<mount type=\"normal\"><mount-name>/radio</mount-name></mount>"
                                       "<relay><local-mount>/radio</local-mount><url>http://127.0.0.1:" +
                                       std::to_string(proxyPort) + "/live</url><on-demand>" +
                                       (onDemand ? "1" : "0") + "</on-demand><hls-relay>1</hls-relay></relay>")
                                .write();
        edge = std::make_unique<RunningServer>(edgeTree, config, edgePort, ServerOptions{{}, timings});
        if (!onDemand) {
            ASSERT_TRUE(waitUntil([&] { return edge->output().find("/radio: Relay connected to") != std::string::npos; },
                                  15s))
                << edge->output();
        }
    }

    std::string edgeGet(const std::string& path, const std::string& headers = {}, std::chrono::milliseconds t = 10s) {
        return rawExchange(edgePort, "GET " + path + " HTTP/1.0\r\n" + headers + "\r\n", t);
    }

    // Segment names of the origin's files on disk, oldest first.
    std::vector<std::string> originSegments() const {
        std::vector<std::string> out;
        std::error_code error;
        for (fs::directory_iterator it(originTree.webroot() / "hls/live", error), end; !error && it != end;
             it.increment(error)) {
            out.push_back(it->path().filename().string());
        }
        std::sort(out.begin(), out.end(), [](const std::string& a, const std::string& b) {
            return a.size() != b.size() ? a.size() < b.size() : a < b;
        });
        return out;
    }

    // The newest complete segment the origin has (the one before the file being written).
    std::string completeSegment() const {
        const auto names = originSegments();
        return names.size() >= 2 ? names[names.size() - 2] : std::string();
    }

    std::size_t originFetches(const std::string& path) const {
        return countOf(readFile(originTree.log() / "access.log"), "GET " + path + " ");
    }

    // Until the origin's access log holds every line of the requests answered so far: its lines are written
    // in order, and out to the file every few seconds, so a request made now is seen last.
    bool originLogWrittenOut() {
        const std::string mark = "/written-out-" + std::to_string(++marks);
        rawExchange(originPort, "GET " + mark + " HTTP/1.0\r\n\r\n", 5s);
        return waitUntil([&] { return originFetches(mark) == 1; }, 15s, 100ms);
    }
    int marks = 0;

    // The edge's requests through the proxy for the path, or for every path that begins with it.
    std::vector<std::string> proxyRequestsFor(const std::string& path, bool prefix = false) const {
        std::vector<std::string> out;
        const std::string log = readFile(edgeTree.root() / "proxy.log");
        std::size_t begin = 0;
        while (begin < log.size()) {
            auto end = log.find("--\n", begin);
            if (end == std::string::npos) {
                break;
            }
            const std::string head = log.substr(begin, end - begin);
            if (head.rfind("GET " + path + (prefix ? "" : " "), 0) == 0) {
                out.push_back(head);
            }
            begin = end + 3;
        }
        return out;
    }

    nlohmann::json crowd(const std::string& path, int count) {
        ChildProcess& run = spawn("crowd-" + std::to_string(peers.size()), "python3",
                                  {(edgeTree.root() / "crowd.py").string(), std::to_string(edgePort), path,
                                   std::to_string(count)});
        EXPECT_EQ(0, run.wait(60s)) << run.stderrText();
        return nlohmann::json::parse(run.stdoutText(), nullptr, false);
    }

    std::vector<std::string> cacheFiles() const {
        std::vector<std::string> out;
        for (const auto& entry : fs::directory_iterator(edgeTree.proxycache())) {
            out.push_back(entry.path().filename().string());
        }
        return out;
    }

    static std::string segmentKey(int port, const std::string& name) {
        return md5Hex("http://127.0.0.1:" + std::to_string(port) + "/hls/live/" + name + "GET");
    }

    TempTree originTree;
    TempTree edgeTree;
    int originPort = 0;
    int proxyPort = 0;
    int edgePort = 0;
    std::unique_ptr<RunningServer> origin;
    std::unique_ptr<RunningServer> edge;
    std::vector<std::unique_ptr<ChildProcess>> peers;
};

// Seconds ffmpeg plays: 15 in CI; TAVL_HLS_SECONDS=60 gives the long run by hand.
int edgePlaySeconds() {
    const char* text = std::getenv("TAVL_HLS_SECONDS");
    return text != nullptr && std::atoi(text) > 0 ? std::atoi(text) : 15;
}

TEST_F(OriginCacheTest, FfmpegPlaysTheEdgeFromARewrittenPlaylistStartingItsOnDemandRelay) {
    ASSERT_NO_FATAL_FAILURE(startOrigin(edgePlaySeconds() + 40));
    ASSERT_NO_FATAL_FAILURE(startEdge(true));
    // The first playlist request starts the relay and is answered once it runs.
    const std::string master = edgeGet("/radio/hls.m3u8", {}, 20s);
    ASSERT_EQ("HTTP/1.1 200 OK", statusLineOf(master)) << master << edge->output();
    std::smatch match;
    const std::string masterText = bodyOf(master);
    ASSERT_TRUE(std::regex_search(masterText, match, std::regex("lsid=(\\d+)"))) << masterText;

    const std::string media = edgeGet("/radio/hls.m3u8?lsid=" + match[1].str());
    ASSERT_EQ("HTTP/1.1 200 OK", statusLineOf(media)) << media << edge->output();
    EXPECT_EQ("miss", headerOf(media, "Cache-Status"));
    const std::string text = bodyOf(media);
    EXPECT_THAT(text, HasSubstr("#EXTM3U"));
    const std::string edgePrefix = "http://127.0.0.1:" + std::to_string(edgePort) + "/hls/radio/segment_";
    EXPECT_GE(countOf(text, edgePrefix), 3u) << text;
    EXPECT_EQ(0u, countOf(text, std::to_string(originPort))) << text;
    EXPECT_EQ(0u, countOf(text, std::to_string(proxyPort))) << text;

    ChildProcess& player =
        spawn("player", "ffmpeg",
              {"-hide_banner", "-nostdin", "-loglevel", "error", "-xerror", "-i",
               "http://127.0.0.1:" + std::to_string(edgePort) + "/radio/hls.m3u8", "-t", std::to_string(edgePlaySeconds()),
               "-f", "null", "-"});
    EXPECT_EQ(0, player.wait(std::chrono::seconds(edgePlaySeconds() + 45))) << player.stderrText() << edge->output();

    // Each segment went to the origin once, whatever the players asked.
    const auto segments = proxyRequestsFor("/hls/live/segment_", true);
    std::set<std::string> distinct;
    for (const auto& head : segments) {
        distinct.insert(head.substr(0, head.find(' ', 4)));
    }
    EXPECT_GE(segments.size(), 3u);
    EXPECT_EQ(distinct.size(), segments.size());
}

TEST_F(OriginCacheTest, FiftyPlayersFetchEachSegmentFromTheOriginOnceWithHeadersOfTheOrigin) {
    ASSERT_NO_FATAL_FAILURE(startOrigin());
    ASSERT_NO_FATAL_FAILURE(startEdge());
    // One player's segment request with headers that must stay at the edge.
    const std::string name = completeSegment();
    ASSERT_FALSE(name.empty());
    const std::string origin = readFile(originTree.webroot() / "hls/live" / name);
    const std::string answer =
        edgeGet("/hls/radio/" + name, "Authorization: Basic c291cmNlOmhhY2ttZQ==\r\nCookie: session=secret\r\n"
                                      "Connection: keep-alive, x-private\r\nX-Private: 1\r\nProxy-Authorization: x\r\n"
                                      "Accept: */*\r\nRange: bytes=0-10\r\n");
    ASSERT_EQ("HTTP/1.1 200 OK", statusLineOf(answer)) << answer;
    EXPECT_EQ("audio/mpeg", headerOf(answer, "Content-Type"));
    EXPECT_EQ(std::to_string(origin.size()), headerOf(answer, "Content-Length"));
    EXPECT_EQ("streaming", headerOf(answer, "Cache-Proxied"));
    EXPECT_EQ(origin, bodyOf(answer));
    const auto heads = proxyRequestsFor("/hls/live/" + name);
    ASSERT_EQ(1u, heads.size());
    const std::string head = lowerText(heads[0]);
    for (const char* secret : {"authorization", "cookie", "x-private", "keep-alive", "range"}) {
        EXPECT_THAT(head, Not(HasSubstr(secret))) << heads[0];
    }
    EXPECT_EQ(1u, countOf(head, "\r\nhost: ")) << heads[0];

    // The next answer comes from the cache file, with the same type and length.
    const std::string hit = edgeGet("/hls/radio/" + name);
    EXPECT_EQ("hit", headerOf(hit, "Cache-Status"));
    EXPECT_EQ("audio/mpeg", headerOf(hit, "Content-Type"));
    EXPECT_EQ(origin, bodyOf(hit));

    // 50 players for a while: every segment fetched once from the origin, the same bytes for everybody.
    ChildProcess& players = spawn("players", "python3",
                                  {(edgeTree.root() / "players.py").string(), std::to_string(edgePort), "/radio",
                                   "50", "8"});
    ASSERT_EQ(0, players.wait(90s)) << players.stderrText();
    const auto result = nlohmann::json::parse(players.stdoutText(), nullptr, false);
    ASSERT_FALSE(result.is_discarded()) << players.stdoutText();
    EXPECT_TRUE(result["errors"].empty()) << result["errors"];
    ASSERT_GE(result["seen"].size(), 3u) << result;
    ASSERT_TRUE(originLogWrittenOut());
    for (const auto& [path, digests] : result["seen"].items()) {
        EXPECT_EQ(1u, digests.size()) << path;
        const std::string file = path.substr(path.rfind('/') + 1);
        EXPECT_EQ(1u, proxyRequestsFor("/hls/live/" + file).size()) << path;
        EXPECT_EQ(1u, originFetches("/hls/live/" + file)) << path;
    }
}

TEST_F(OriginCacheTest, PlaylistsAreFetchedAgainOnlyAsTheirMaxAgeSays) {
    ASSERT_NO_FATAL_FAILURE(startOrigin());
    ASSERT_NO_FATAL_FAILURE(startEdge());
    const std::string master = bodyOf(edgeGet("/radio/hls.m3u8"));
    std::smatch match;
    ASSERT_TRUE(std::regex_search(master, match, std::regex("lsid=(\\d+)"))) << master;
    const std::string path = "/radio/hls.m3u8?lsid=" + match[1].str();
    // Two-second segments give the origin's playlist a max-age of one second: of requests in quick
    // succession most are hits, and one after the max-age is fetched again.
    const std::string first = edgeGet(path);
    ASSERT_EQ("HTTP/1.1 200 OK", statusLineOf(first)) << first;
    EXPECT_EQ("miss", headerOf(first, "Cache-Status"));
    int hits = 0;
    for (int i = 0; i < 5; ++i) {
        hits += headerOf(edgeGet(path), "Cache-Status") == "hit" ? 1 : 0;
    }
    std::this_thread::sleep_for(2500ms);
    const std::string later = edgeGet(path);
    EXPECT_EQ("miss", headerOf(later, "Cache-Status")) << later;
    EXPECT_GE(hits, 3);
    ASSERT_TRUE(originLogWrittenOut());
    const auto fetches = countOf(readFile(originTree.log() / "access.log"), "GET /live/hls.m3u8?lsid=");
    EXPECT_GE(fetches, 2u);
    EXPECT_LE(fetches, 4u);
}

TEST_F(OriginCacheTest, PlayersWaitingForADownloadAllGetTheCompleteSegment) {
    ASSERT_NO_FATAL_FAILURE(startOrigin());
    ASSERT_NO_FATAL_FAILURE(startEdge());
    setMode("slow");
    const std::string name = completeSegment();
    const std::string origin = readFile(originTree.webroot() / "hls/live" / name);
    const auto answers = crowd("/hls/radio/" + name, 50);
    ASSERT_EQ(50u, answers.size()) << answers;
    for (const auto& answer : answers) {
        EXPECT_EQ("HTTP/1.1 200 OK", answer["status"]) << answer;
        EXPECT_EQ(origin.size(), answer["length"].get<std::size_t>());
        EXPECT_EQ(md5Hex(origin), upperText(answer["md5"].get<std::string>()));
    }
    EXPECT_EQ(1u, proxyRequestsFor("/hls/live/" + name).size());
}

TEST_F(OriginCacheTest, ADownloadCutHalfWayFailsEveryWaiterAndLeavesNoFile) {
    ASSERT_NO_FATAL_FAILURE(startOrigin());
    ASSERT_NO_FATAL_FAILURE(startEdge());
    setMode("cut");
    const std::string name = completeSegment();
    const std::string origin = readFile(originTree.webroot() / "hls/live" / name);
    const auto answers = crowd("/hls/radio/" + name, 10);
    ASSERT_EQ(10u, answers.size());
    std::size_t streamed = 0;
    for (const auto& answer : answers) {
        if (answer["status"] == "HTTP/1.1 200 OK") {
            // The one that got the head: the body ends short of its length and the connection closes.
            ++streamed;
            EXPECT_LT(answer["length"].get<std::size_t>(), origin.size()) << answer;
        } else {
            EXPECT_EQ("HTTP/1.1 502 Bad Gateway", answer["status"]) << answer;
        }
    }
    EXPECT_LE(streamed, 1u);
    EXPECT_TRUE(cacheFiles().empty()) << cacheFiles().front();
    // Once the origin answers whole again, the segment is fetched and cached.
    setMode("pass");
    const std::string again = edgeGet("/hls/radio/" + name);
    EXPECT_EQ(origin, bodyOf(again));
    EXPECT_EQ(std::vector<std::string>{segmentKey(proxyPort, name) + ".mp3"}, cacheFiles());
}

TEST_F(OriginCacheTest, BadOriginAnswersAndHostilePathsAreRefused) {
    ASSERT_NO_FATAL_FAILURE(startOrigin());
    ASSERT_NO_FATAL_FAILURE(startEdge());
    const auto names = originSegments();
    ASSERT_GE(names.size(), 3u);
    struct Case {
        const char* mode;
        std::string name;
    };
    for (const auto& [mode, name] :
         std::vector<Case>{{"badtype", names[0]}, {"badlength", names[1]}, {"huge", names[2]}}) {
        SCOPED_TRACE(mode);
        setMode(mode);
        const std::string answer = edgeGet("/hls/radio/" + name);
        if (std::string(mode) != "badlength") {
            // A 2 GB object is beyond what one object may take: refused at its head, nothing stored.
            EXPECT_EQ("HTTP/1.1 502 Bad Gateway", statusLineOf(answer)) << answer.substr(0, 300);
        } else {
            // The head went out with the length the origin claimed; the body ends short, with the connection.
            const std::string length = headerOf(answer, "Content-Length");
            ASSERT_FALSE(length.empty()) << answer;
            EXPECT_LT(bodyOf(answer).size(), std::stoul(length));
        }
        EXPECT_TRUE(cacheFiles().empty());
    }
    setMode("pass");
    // Hostile names never become origin requests or files outside the cache directory.
    for (const std::string& path : std::vector<std::string>{"/hls/radio/..%2f..%2f..%2fetc%2fpasswd", "/hls/radio/a%00b",
                                                            "/hls/radio/" + std::string(3000, 'a') + ".mp3",
                                                            "/hls/radio/x%20y.mp3"}) {
        const std::string answer = edgeGet(path);
        EXPECT_THAT(statusLineOf(answer), Not(HasSubstr("200"))) << path.substr(0, 80);
    }
    EXPECT_TRUE(proxyRequestsFor("/hls/live/x", true).empty());
    EXPECT_TRUE(cacheFiles().empty());
}

// Origins serve playlists under several names of the m3u8 type, in any case; the cache took only two.
TEST_F(OriginCacheTest, PlaylistsOfEveryM3u8TypeAreServed) {
    setMode("playlisttype audio/mpegurl");
    ASSERT_NO_FATAL_FAILURE(startOrigin());
    ASSERT_NO_FATAL_FAILURE(startEdge());
    const std::string master = bodyOf(edgeGet("/radio/hls.m3u8"));
    std::smatch match;
    ASSERT_TRUE(std::regex_search(master, match, std::regex("lsid=(\\d+)"))) << master;
    const std::string path = "/radio/hls.m3u8?lsid=" + match[1].str();
    struct Row {
        const char* type;
        const char* status;
    };
    const Row rows[] = {
        {"application/vnd.apple.mpegurl", "HTTP/1.1 200 OK"},
        {"application/x-mpegURL", "HTTP/1.1 200 OK"},
        {"APPLICATION/X-MPEGURL", "HTTP/1.1 200 OK"},
        {"Application/Vnd.Apple.MpegURL", "HTTP/1.1 200 OK"},
        {"audio/mpegurl", "HTTP/1.1 200 OK"},
        {"audio/x-mpegurl; charset=UTF-8", "HTTP/1.1 200 OK"},
        {"Audio/X-MpegUrl", "HTTP/1.1 200 OK"},
        {"text/plain", "HTTP/1.1 502 Bad Gateway"},
    };
    const std::size_t before = proxyRequestsFor("/live/hls.m3u8?lsid=", true).size();
    std::size_t served = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.type);
        setMode(std::string("playlisttype ") + row.type);
        const std::string answer = edgeGet(path);
        EXPECT_EQ(row.status, statusLineOf(answer)) << answer;
        if (statusLineOf(answer) == "HTTP/1.1 200 OK") {
            ++served;
            EXPECT_EQ("application/vnd.apple.mpegurl", headerOf(answer, "Content-Type"));
            EXPECT_THAT(bodyOf(answer),
                        HasSubstr("http://127.0.0.1:" + std::to_string(edgePort) + "/hls/radio/"));
        }
    }
    EXPECT_EQ(7u, served);
    // Each answer was a fresh fetch through the proxy.
    EXPECT_EQ(before + std::size(rows), proxyRequestsFor("/live/hls.m3u8?lsid=", true).size());
}

TEST_F(OriginCacheTest, AnOriginThatNeverAnswersGivesGatewayTimeout) {
    ASSERT_NO_FATAL_FAILURE(startOrigin());
    ASSERT_NO_FATAL_FAILURE(startEdge(false, "outgoing_request_ms=3000,cache_answer_ms=3000"));
    setMode("hang");
    const std::string name = completeSegment();
    const auto started = std::chrono::steady_clock::now();
    const std::string answer = edgeGet("/hls/radio/" + name, {}, 20s);
    EXPECT_EQ("HTTP/1.1 504 Gateway Timeout", statusLineOf(answer)) << answer;
    EXPECT_GE(std::chrono::steady_clock::now() - started, 2500ms);
    EXPECT_TRUE(cacheFiles().empty());
}

TEST_F(OriginCacheTest, TheCacheSurvivesARestartOfTheEdgeAndDropsStalePlaylists) {
    ASSERT_NO_FATAL_FAILURE(startOrigin());
    ASSERT_NO_FATAL_FAILURE(startEdge());
    const std::string name = completeSegment();
    ASSERT_EQ("HTTP/1.1 200 OK", statusLineOf(edgeGet("/hls/radio/" + name)));
    const std::string master = bodyOf(edgeGet("/radio/hls.m3u8"));
    std::smatch match;
    ASSERT_TRUE(std::regex_search(master, match, std::regex("lsid=(\\d+)")));
    ASSERT_EQ("HTTP/1.1 200 OK", statusLineOf(edgeGet("/radio/hls.m3u8?lsid=" + match[1].str())));
    const auto files = cacheFiles();
    ASSERT_EQ(2u, files.size());
    const auto playlist = std::find_if(files.begin(), files.end(), [](const std::string& f) {
        return f.ends_with(".m3u8");
    });
    ASSERT_NE(playlist, files.end());

    edge->process().stop(SIGTERM);
    edge.reset();
    ASSERT_NO_FATAL_FAILURE(startEdge());
    const std::string hit = edgeGet("/hls/radio/" + name);
    EXPECT_EQ("hit", headerOf(hit, "Cache-Status")) << hit;
    EXPECT_EQ(readFile(originTree.webroot() / "hls/live" / name), bodyOf(hit));
    EXPECT_EQ(1u, proxyRequestsFor("/hls/live/" + name).size());
    // The rebuilt playlist was stale at once: the first request's prune deleted it.
    EXPECT_FALSE(fs::exists(edgeTree.proxycache() / *playlist));
}

// Regression: the edge fetched whatever the upstream named (a playlist or artwork on another server, a
// redirect anywhere, a gopher: URL as plain HTTP) and served the answer to any player. A loopback peer
// stands in for an internal service the edge can reach: it must see no request.
TEST_F(OriginCacheTest, NothingIsFetchedFromAnotherOrigin) {
    RecordingServer internal(
        [](const std::string&, int) {
            return std::string("HTTP/1.0 200 OK\r\nContent-Type: application/vnd.apple.mpegurl\r\n"
                               "Content-Length: 8\r\n\r\nINTERNAL");
        },
        8, 120s);
    const std::string internalBase = "http://127.0.0.1:" + std::to_string(internal.port());
    ASSERT_NO_FATAL_FAILURE(startOrigin());
    ASSERT_NO_FATAL_FAILURE(startEdge());

    // The upstream's master playlist names a media playlist on the internal service.
    setMode("foreign " + internalBase);
    const std::string master = bodyOf(edgeGet("/radio/hls.m3u8"));
    std::smatch match;
    ASSERT_TRUE(std::regex_search(master, match, std::regex("lsid=(\\d+)"))) << master;
    for (int i = 0; i < 2; ++i) {
        const std::string answer = edgeGet("/radio/hls.m3u8?lsid=" + match[1].str());
        EXPECT_EQ("HTTP/1.1 404 Not Found", statusLineOf(answer)) << answer.substr(0, 300);
    }
    EXPECT_EQ(1u, countOf(edge->output(), "/radio: Refused HLS playlist " + internalBase + "/live/hls.m3u8?lsid="))
        << edge->output();

    // A segment answered with a redirect to another origin, or to another scheme.
    const std::string name = completeSegment();
    for (const std::string& location : {internalBase + "/hls/live/" + name, "gopher://127.0.0.1:" +
                                                                              std::to_string(internal.port()) +
                                                                              "/_SET%20k%20v"}) {
        SCOPED_TRACE(location);
        setMode("redirect " + location);
        const std::string answer = edgeGet("/hls/radio/" + name);
        EXPECT_EQ("HTTP/1.1 502 Bad Gateway", statusLineOf(answer)) << answer.substr(0, 300);
    }
    setMode("pass");
    EXPECT_EQ("HTTP/1.1 200 OK", statusLineOf(edgeGet("/hls/radio/" + name)));

    // Artwork the upstream names on another origin reaches the edge's listeners as it is and is never
    // fetched by the edge, whose own /art path for it stays empty.
    const std::string artwork = internalBase + "/art/radio/a.png";
    ASSERT_THAT(rawExchange(originPort, "GET /admin/metadata?mount=/live&mode=updinfo&song=Foreign&url=" +
                                            artwork + " HTTP/1.0\r\nAuthorization: Basic " +
                                            base64Encode("source:hackme") + "\r\n\r\n"),
                HasSubstr("200 OK"));
    std::string history;
    ASSERT_TRUE(waitUntil([&] {
        history = edgeGet("/radio/metadata-history");
        return history.find("\"Foreign\"") != std::string::npos;
    }, 20s, 200ms)) << history;
    const auto entries = nlohmann::json::parse(bodyOf(history), nullptr, false);
    ASSERT_TRUE(entries.is_array()) << history;
    const auto foreign = std::find_if(entries.begin(), entries.end(),
                                      [](const nlohmann::json& entry) { return entry["metadata"]["song"] == "Foreign"; });
    ASSERT_NE(foreign, entries.end()) << history;
    EXPECT_EQ(artwork, (*foreign)["metadata"]["metadata_ext"].value("artwork_url", ""));
    EXPECT_EQ("HTTP/1.1 404 Not Found", statusLineOf(edgeGet("/art/radio/a.png")));

    EXPECT_TRUE(internal.requests().empty()) << internal.requests().front();
}

TEST_F(OriginCacheTest, HlsJsPlaysTheEdge) {
    const std::string chromium = "/usr/lib/chromium/chromium";
    if (!fs::exists(chromium)) {
        if (haveTool("chromium")) {
            FAIL() << chromium << " is missing";
        }
        GTEST_SKIP() << "chromium is needed";
    }
    const char* nodeDirText = std::getenv("TAVL_NODE_DIR");
    const fs::path hlsJs = fs::path(nodeDirText != nullptr ? nodeDirText : "/opt/tavl-node") /
                           "node_modules/hls.js/dist/hls.min.js";
    if (!fs::exists(hlsJs)) {
        if (std::getenv("TAVL_CI") != nullptr) {
            FAIL() << hlsJs << " is missing (scripts/install-deps.sh)";
        }
        GTEST_SKIP() << "npm package hls.js is needed";
    }
    fs::copy_file(hlsJs, edgeTree.webroot() / "hls.min.js");
    const int seconds = edgePlaySeconds();
    writeFile(edgeTree.webroot() / "player.html", R"HTML(<!doctype html><html><body><audio id="a"></audio>
<script src="/hls.min.js"></script><script>
const out = {errors: [], frags: 0, playing: false};
const audio = document.getElementById('a');
const hls = new Hls({debug: false});
hls.on(Hls.Events.FRAG_LOADED, () => { out.frags++; console.log('FRAG ' + out.frags); });
hls.on(Hls.Events.ERROR, (e, d) => { out.errors.push(d.details + (d.fatal ? ' fatal' : '')); });
audio.addEventListener('playing', () => { out.playing = true; });
hls.loadSource('/radio/hls.m3u8');
hls.attachMedia(audio);
hls.on(Hls.Events.MANIFEST_PARSED, () => { audio.play(); });
// The result, once the audio has played past half the time from three segments, or at the full time.
)HTML" + hlsJsReportOnce("audio.currentTime > " + std::to_string(seconds / 2.0 + 0.5) + " && out.frags >= 3",
                               seconds) +
                  "</script></body></html>");
    ASSERT_NO_FATAL_FAILURE(startOrigin(seconds + 40));
    ASSERT_NO_FATAL_FAILURE(startEdge());
    ChildProcess& browser =
        spawn("chromium", chromium,
              {"--headless=new", "--no-sandbox", "--disable-gpu", "--autoplay-policy=no-user-gesture-required",
               "--user-data-dir=" + (edgeTree.root() / "chrome").string(), "--enable-logging=stderr", "--v=0",
               "http://127.0.0.1:" + std::to_string(edgePort) + "/player.html"});
    ASSERT_TRUE(waitUntil([&] { return browser.stderrText().find("HLSRESULT ") != std::string::npos; },
                          std::chrono::seconds(seconds + 40)))
        << browser.stderrText();
    const std::string log = browser.stderrText();
    const auto begin = log.find("HLSRESULT ") + 10;
    const auto end = log.find("\", source:", begin);
    std::string json = log.substr(begin, end - begin);
    auto result = nlohmann::json::parse(json, nullptr, false);
    if (result.is_discarded()) {
        json = std::regex_replace(json, std::regex("\\\\\""), "\"");
        result = nlohmann::json::parse(json, nullptr, false);
    }
    ASSERT_FALSE(result.is_discarded()) << log.substr(begin, 2000);
    EXPECT_TRUE(result["playing"].get<bool>()) << result;
    for (const auto& error : result["errors"]) {
        EXPECT_THAT(error.get<std::string>(), Not(HasSubstr("fatal"))) << result;
    }
    EXPECT_GT(result["currentTime"].get<double>(), seconds / 2.0) << result;
    EXPECT_GE(result["frags"].get<int>(), 3) << result;
}

} // namespace
