// Relays against the real binary over loopback: Debian's icecast2 and another instance of ours as
// upstreams fed by ffmpeg, icecast2 relaying one of our mounts, listeners at the end of each chain
// decoding with -xerror, titles from the upstream reaching our ICY blocks and history, upstream outages
// with and without a fallback, on-demand relays, broken upstreams (a small Python server), TLS upstreams
// and the health page's verdicts.

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "HttpHelpers.h"
#include "support/ServerFixture.h"
#include "support/TestSupport.h"

namespace {

using namespace tavl::test;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Ogg pages walked one after the other from the first capture pattern: how many whole pages follow each
// other directly, and whether a page was followed by anything but the next page.
struct OggWalk {
    std::size_t pages = 0;
    bool broken = false;
};

OggWalk walkOggPages(const std::string& body) {
    OggWalk walk;
    std::size_t at = body.find("OggS");
    while (at != std::string::npos && at + 27 <= body.size()) {
        if (body.compare(at, 4, "OggS") != 0) {
            walk.broken = true;
            break;
        }
        const std::size_t segments = static_cast<unsigned char>(body[at + 26]);
        if (at + 27 + segments > body.size()) {
            break;
        }
        std::size_t length = 27 + segments;
        for (std::size_t i = 0; i < segments; ++i) {
            length += static_cast<unsigned char>(body[at + 27 + i]);
        }
        if (at + length > body.size()) {
            break;
        }
        ++walk.pages;
        at += length;
    }
    return walk;
}

// The titles of the ICY blocks of a capture with a block after every metaint audio bytes.
std::vector<std::string> relayIcyTitles(const std::string& body, std::size_t metaint) {
    std::vector<std::string> titles;
    std::size_t pos = metaint;
    while (pos < body.size()) {
        const std::size_t length = static_cast<unsigned char>(body[pos]) * 16U;
        if (pos + 1 + length > body.size()) {
            break;
        }
        const std::string block = body.substr(pos + 1, length);
        pos += 1 + length + metaint;
        const auto start = block.find("StreamTitle='");
        if (start == std::string::npos) {
            continue;
        }
        const auto end = block.find("';", start);
        titles.push_back(block.substr(start + 13, end - start - 13));
    }
    return titles;
}

// The whole MPEG-1 layer III frames (44.1 kHz) a capture starts with, walked header to header from its
// first byte: each one's place and length.
std::vector<std::pair<std::size_t, std::size_t>> wholeFramesOf(const std::string& body) {
    static const unsigned kbps[] = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0};
    std::vector<std::pair<std::size_t, std::size_t>> frames;
    std::size_t at = 0;
    while (at + 4 <= body.size() && static_cast<unsigned char>(body[at]) == 0xFF &&
           (static_cast<unsigned char>(body[at + 1]) & 0xFE) == 0xFA) {
        const auto b2 = static_cast<unsigned char>(body[at + 2]);
        const std::size_t length = 144000U * kbps[b2 >> 4] / 44100U + ((b2 >> 1) & 1U);
        if (length == 0 || at + length > body.size()) {
            break;
        }
        frames.emplace_back(at, length);
        at += length;
    }
    return frames;
}

std::size_t metaintOf(const std::string& head) {
    const auto at = head.find("icy-metaint: ");
    return at == std::string::npos ? 0 : std::stoul(head.substr(at + 13));
}

// The status lines of `count` requests for the path sent at once, over connections opened beforehand, so
// that they arrive within a millisecond or so; "" for a connection that answered nothing within 15 s.
std::vector<std::string> burstOfRequests(int port, const std::string& path, int count) {
    std::vector<int> sockets;
    for (int i = 0; i < count; ++i) {
        sockets.push_back(connectLoopback(port));
    }
    const std::string request = "GET " + path + " HTTP/1.0\r\nUser-Agent: burst\r\n\r\n";
    for (const int fd : sockets) {
        if (fd >= 0) {
            ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        }
    }
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    std::vector<std::string> lines;
    for (const int fd : sockets) {
        std::string received;
        while (fd >= 0 && received.find("\r\n") == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd ready{fd, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0) {
                break;
            }
            char buffer[512];
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) {
                break;
            }
            received.append(buffer, static_cast<std::size_t>(n));
        }
        lines.push_back(received.substr(0, received.find("\r\n")));
        if (fd >= 0) {
            ::close(fd);
        }
    }
    return lines;
}

// A broken upstream: serves a prepared MP3 file as an ICY stream, or misbehaves as the mode says. In
// mode "longlink" it also answers HLS playlist requests: a media playlist whose one segment is named by
// the last argument.
const char* const upstreamScript = R"PY(
import socket, sys, threading, time

port, mode, mp3_path, target = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
audio = open(mp3_path, "rb").read()
served, served_lock = [0], threading.Lock()

def serve(conn):
    try:
        request = conn.recv(65536)
        if mode == "longlink" and b"/hls.m3u8" in request.split(b"\r\n")[0]:
            if b"lsid=" in request.split(b"\r\n")[0]:
                body = b"#EXTM3U\n#EXTINF:2.0,\nhttp://127.0.0.1:%d/hls/live/%s\n" % (port, target.encode())
            else:
                body = b"#EXTM3U\nhttp://127.0.0.1:%d/live/hls.m3u8?lsid=1\n" % port
            conn.sendall(b"HTTP/1.0 200 OK\r\nContent-Type: application/vnd.apple.mpegurl\r\nContent-Length: %d"
                         b"\r\n\r\n%s" % (len(body), body))
        elif mode == "404":
            conn.sendall(b"HTTP/1.0 404 Not Found\r\nContent-Type: text/html\r\n\r\nno such mount")
        elif mode == "302":
            conn.sendall(("HTTP/1.0 302 Found\r\nLocation: " + target + "\r\n\r\n").encode())
        elif mode == "garbage":
            conn.sendall(b"\x00\xffSPAM" * 4096)
            time.sleep(2)
        elif mode == "badogg":
            conn.sendall(b"HTTP/1.0 200 OK\r\nContent-Type: application/ogg\r\n\r\n" + b"\x00\xffSPAM" * 100000)
            time.sleep(10)
        elif mode == "bighead":
            head = b"HTTP/1.0 200 OK\r\nContent-Type: audio/mpeg\r\n"
            head += b"".join(b"X-Filler-%05d: %s\r\n" % (i, b"y" * 40) for i in range(400))
            conn.sendall(head + b"\r\n" + audio[:16384])
            time.sleep(2)
        elif mode == "resume":
            # A second of the file a connection, each from further on and inside a frame, as a server that
            # begins its listeners' streams anywhere (icecast2 does) sends them to a reconnecting relay.
            with served_lock:
                start = 777 + 20000 * served[0]
                served[0] += 1
            conn.sendall(b"HTTP/1.0 200 OK\r\nContent-Type: audio/mpeg\r\nicy-br: 128\r\n\r\n")
            for i in range(start, start + 16000, 2000):
                conn.sendall(audio[i:i + 2000])
                time.sleep(0.125)
        elif mode == "ctlstatus":
            conn.sendall(b"HTTP/1.0 404 Not\x1b[31m\x00Found\r\n\r\n")
        else:
            metaint = 8192
            names = b"icy-name: a\x00b\x1b[31m\r\nicy-description: Caf\xe9\r\n" if mode == "ctlname" else b""
            conn.sendall(b"HTTP/1.0 200 OK\r\nContent-Type: audio/mpeg\r\nicy-metaint: 8192\r\nicy-br: 128\r\n" +
                         names + b"\r\n")
            # 128 kbit/s: 16000 bytes a second, in pieces of 2000 bytes.
            pos, sent, start = 0, 0, time.time()
            while pos < len(audio):
                if mode == "stall" and pos >= 64000:
                    time.sleep(60)
                piece = audio[pos:pos + metaint]
                pos += metaint
                for i in range(0, len(piece), 2000):
                    conn.sendall(piece[i:i + 2000])
                    sent += len(piece[i:i + 2000])
                    delay = start + sent / 16000.0 - time.time()
                    if delay > 0:
                        time.sleep(delay)
                # A block of 0x90 units (2304 bytes): its length byte is above 127.
                text = b"StreamTitle='Long Block Title';"
                block = text + b"\0" * (0x90 * 16 - len(text))
                conn.sendall(bytes([0x90]) + block)
    except OSError:
        pass
    finally:
        conn.close()

listener = socket.socket()
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind(("127.0.0.1", port))
listener.listen(16)
while True:
    conn, _ = listener.accept()
    threading.Thread(target=serve, args=(conn,), daemon=True).start()
)PY";

class RelayTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* tool : {"ffmpeg", "curl"}) {
            if (!haveTool(tool)) {
                GTEST_SKIP() << tool << " is needed";
            }
        }
    }

    void TearDown() override {
        peers.clear();
        for (auto& server : servers) {
            if (server) {
                // A relay is a listener of its upstream, so a soft stop of an upstream would wait for it.
                server->process().stop(SIGTERM);
            }
        }
        servers.clear();
        serverTrees.clear();
        icecast.reset();
    }

    static std::string relayXml(const std::string& mount, const std::string& url, const std::string& more = {}) {
        return "<relay><local-mount>" + mount + "</local-mount><url>" + xmlEscape(url) + "</url>" + more + "</relay>";
    }

    // Each server has a tree of its own: its output and logs stay apart from the other servers'.
    RunningServer& startServer(const std::string& name, int port, const std::string& xml,
                               const std::string& listenExtra = {}, const std::string& pathsXml = {},
                               int secondPort = 0, const std::string& timings = {}) {
        serverTrees.push_back(std::make_unique<TempTree>());
        const TempTree& own = *serverTrees.back();
        const auto config = own.conf() / (name + ".xml");
        ConfigBuilder builder(own);
        if (secondPort != 0) {
            builder.listenSocket(secondPort);
        }
        builder.listenSocket(port, listenExtra).extra(xml);
        if (!pathsXml.empty()) {
            builder.paths(pathsXml);
        }
        writeFile(config, builder.text());
        servers.push_back(std::make_unique<RunningServer>(own, config, secondPort != 0 ? secondPort : port,
                                                          ServerOptions{.launcher = {}, .timings = timings}));
        return *servers.back();
    }

    static std::string url(int port, const std::string& path) {
        return "http://127.0.0.1:" + std::to_string(port) + path;
    }

    ChildProcess& spawn(const std::string& name, const std::string& program, const std::vector<std::string>& args,
                        const SpawnOptions& options = {}) {
        peers.push_back(std::make_unique<ChildProcess>(tree.root(), name, program, args, options));
        return *peers.back();
    }

    // ffmpeg pushing a generated tone as MP3 or Ogg Vorbis in real time.
    ChildProcess& encoder(const std::string& name, const std::string& target, int seconds, bool vorbis = false) {
        std::vector<std::string> args = {"-hide_banner", "-nostdin", "-loglevel", "warning", "-re", "-f", "lavfi",
                                         "-i", "sine=frequency=440:sample_rate=44100", "-t", std::to_string(seconds)};
        if (vorbis) {
            args.insert(args.end(), {"-c:a", "libvorbis", "-b:a", "96k", "-content_type", "application/ogg", "-f", "ogg"});
        } else {
            args.insert(args.end(), {"-c:a", "libmp3lame", "-b:a", "128k", "-content_type", "audio/mpeg", "-f", "mp3"});
        }
        args.push_back(target);
        return spawn(name, "ffmpeg", args);
    }
    static std::string sourceTarget(int port, const std::string& mount) {
        return "icecast://source:hackme@127.0.0.1:" + std::to_string(port) + mount;
    }

    // A player that must decode every byte it gets for the given seconds.
    ChildProcess& decoder(const std::string& name, const std::string& streamUrl, int seconds) {
        return spawn(name, "ffmpeg", {"-hide_banner", "-nostdin", "-v", "error", "-xerror", "-i", streamUrl, "-t",
                                      std::to_string(seconds), "-f", "null", "-"});
    }
    static void expectDecoded(ChildProcess& player, std::chrono::seconds limit) {
        const auto status = player.waitFor(limit);
        ASSERT_TRUE(status.has_value()) << "player still running";
        EXPECT_EQ(*status, 0) << player.stderrText();
        EXPECT_EQ(player.stderrText(), "");
    }
    // A file capture checked the same way.
    void expectFileDecodes(const std::filesystem::path& file) {
        ChildProcess& check = spawn("check-" + file.filename().string(), "ffmpeg",
                                    {"-hide_banner", "-nostdin", "-v", "error", "-xerror", "-f", "mp3", "-i",
                                     file.string(), "-f", "null", "-"});
        ASSERT_EQ(check.wait(30s), 0) << check.stderrText();
        EXPECT_EQ(check.stderrText(), "");
    }

    // The audio of a capture the test stopped, which ends inside a frame: ffmpeg reports such a cut last
    // frame ("invalid new backstep") however whole the rest is. The frames before it follow each other
    // from the first byte to within a frame of the end, and they decode.
    void expectWholeFramesDecode(const std::string& audio, const std::string& name) {
        const auto frames = wholeFramesOf(audio);
        const std::size_t end = frames.empty() ? 0 : frames.back().first + frames.back().second;
        EXPECT_GT(end + 1500, audio.size()) << "the frames break off at byte " << end << " of " << audio.size();
        writeFile(tree.root() / name, audio.substr(0, end));
        expectFileDecodes(tree.root() / name);
    }

    ChildProcess& capture(const std::string& name, const std::string& streamUrl, int seconds, bool icy = false) {
        std::vector<std::string> args = {"-sS", "-N", "--max-time", std::to_string(seconds), "-D",
                                         (tree.root() / (name + ".head")).string(), "-o",
                                         (tree.root() / (name + ".body")).string()};
        if (icy) {
            args.insert(args.end(), {"-H", "Icy-MetaData: 1"});
        }
        args.push_back(streamUrl);
        return spawn(name, "curl", args);
    }
    std::string peerFile(const std::string& name) const { return readFile(tree.root() / name); }

    bool waitForLog(RunningServer& server, const std::string& text, std::chrono::milliseconds limit,
                    std::size_t count = 1) {
        return waitUntil([&] { return countOf(server.output(), text) >= count; }, limit, 100ms);
    }

    // Waits until the mount answers its history route (it has a live source).
    static bool waitForSource(int port, const std::string& mount, std::chrono::milliseconds limit = 15s) {
        return waitUntil([&] {
            return statusLineOf(rawExchange(port, "GET " + mount + "/metadata-history HTTP/1.0\r\n\r\n", 2s)) ==
                   "HTTP/1.1 200 OK";
        }, limit, 200ms);
    }

    // Debian's icecast2 on its own port; it refuses root, so it changes to its own user. On a loaded machine
    // it now and then dies of a segmentation fault within a second or so of its first answers: it is up
    // once it has answered a request and still runs a second later, and is started again (on a fresh
    // port) when it died.
    int startIcecast(const std::string& extraXml = {}) {
        const auto dir = tree.root() / "icecast";
        std::filesystem::create_directories(dir / "log");
        for (const auto& path : {tree.root(), dir, dir / "log"}) {
            ::chmod(path.c_str(), 0777);
        }
        constexpr int attempts = 3;
        for (int attempt = 1;; ++attempt) {
            const int port = freePort();
            const std::string config =
                "<icecast><location>test</location><admin>t@example</admin><limits><clients>200</clients><sources>10"
                "</sources><burst-size>16000</burst-size></limits><authentication><source-password>hackme"
                "</source-password><admin-user>admin</admin-user><admin-password>adminpw</admin-password>"
                "</authentication><hostname>127.0.0.1</hostname><listen-socket><port>" +
                std::to_string(port) +
                "</port><bind-address>127.0.0.1</bind-address></listen-socket><paths><basedir>/usr/share/icecast2"
                "</basedir><logdir>" + (dir / "log").string() +
                "</logdir><webroot>/usr/share/icecast2/web</webroot><adminroot>/usr/share/icecast2/admin</adminroot>"
                "</paths><logging><accesslog>access.log</accesslog><errorlog>error.log</errorlog><loglevel>3</loglevel>"
                "</logging><security><chroot>0</chroot><changeowner><user>icecast2</user><group>icecast</group>"
                "</changeowner></security>" + extraXml + "</icecast>";
            writeFile(dir / "icecast.xml", config);
            ::chmod((dir / "icecast.xml").c_str(), 0644);
            icecast = std::make_unique<ChildProcess>(tree.root(), "icecast2", "icecast2",
                                                     std::vector<std::string>{"-c", (dir / "icecast.xml").string()});
            const bool answered = waitUntil([&] {
                if (!icecast->running()) {
                    return true;
                }
                try {
                    return statusLineOf(rawExchange(port, "GET /ready HTTP/1.0\r\n\r\n", 2s)).rfind("HTTP/", 0) == 0;
                } catch (const std::runtime_error&) {
                    return false;
                }
            }, 10s);
            if (answered && icecast->running() && !waitUntil([&] { return !icecast->running(); }, 1s)) {
                return port;
            }
            const auto status = icecast->waitFor(2s);
            if (!status || attempt == attempts) {
                throw std::runtime_error("icecast2 did not start: " + icecast->stderrText() +
                                         peerFile("icecast/log/error.log"));
            }
            std::cerr << "icecast2 ended at start-up with status " << *status << "; starting it again\n";
        }
    }

    // A prepared MP3 file of the given length, for the broken upstream. Plain frames, as a streaming server
    // sends them: without the tag and the header frame of a file, which a relay reconnecting to the upstream
    // would otherwise get again in the middle of its stream.
    std::filesystem::path mp3File(int seconds) {
        const auto file = tree.root() / "tone.mp3";
        ChildProcess& make = spawn("make-mp3", "ffmpeg", {"-hide_banner", "-nostdin", "-v", "error", "-f", "lavfi",
                                                         "-i", "sine=frequency=440:sample_rate=44100", "-t",
                                                         std::to_string(seconds), "-c:a", "libmp3lame", "-b:a", "128k",
                                                         "-id3v2_version", "0", "-write_xing", "0", "-f", "mp3", "-y",
                                                         file.string()});
        if (make.wait(30s) != 0) {
            throw std::runtime_error("ffmpeg could not make the MP3 file");
        }
        return file;
    }

    int startBrokenUpstream(const std::string& mode, const std::filesystem::path& mp3, const std::string& target) {
        const int port = freePort();
        writeFile(tree.root() / "upstream.py", upstreamScript);
        spawn("upstream-" + mode, "python3",
              {(tree.root() / "upstream.py").string(), std::to_string(port), mode, mp3.string(), target});
        if (!waitUntil([port] { return canConnect(port); }, 20s)) {
            throw std::runtime_error("the Python upstream did not start");
        }
        return port;
    }

    TempTree tree;
    std::vector<std::unique_ptr<TempTree>> serverTrees;
    std::vector<std::unique_ptr<RunningServer>> servers;
    std::vector<std::unique_ptr<ChildProcess>> peers;
    std::unique_ptr<ChildProcess> icecast;
};

// ---- Icecast2 and our own server as upstreams

TEST_F(RelayTest, IcecastMp3UpstreamReachesDecodingListenersWithItsTitles) {
    if (!haveTool("icecast2")) {
        GTEST_SKIP() << "icecast2 is needed";
    }
    const int upstream = startIcecast();
    encoder("encoder", sourceTarget(upstream, "/live"), 40);
    ASSERT_TRUE(waitUntil([&] {
        return statusLineOf(rawExchange(upstream, "GET /live HTTP/1.0\r\n\r\n", 1s)).find(" 200") != std::string::npos;
    }, 15s, 200ms));
    const int port = freePort();
    RunningServer& server = startServer("relay", port, relayXml("/relayed", url(upstream, "/live")));
    ASSERT_TRUE(waitForLog(server, "/relayed: Relay connected to", 15s)) << server.output();

    ChildProcess& player = decoder("player", url(port, "/relayed"), 12);
    ChildProcess& listener = capture("icy", url(port, "/relayed"), 14, true);
    std::this_thread::sleep_for(3s);
    const auto update = rawExchange(upstream, "GET /admin/metadata?mount=/live&mode=updinfo&song=Relayed%20Title "
                                              "HTTP/1.0\r\nAuthorization: Basic " +
                                                  base64Encode("admin:adminpw") + "\r\n\r\n");
    ASSERT_THAT(statusLineOf(update), HasSubstr("200")) << update;

    expectDecoded(player, 30s);
    listener.wait(30s);
    const auto titles = relayIcyTitles(peerFile("icy.body"), metaintOf(peerFile("icy.head")));
    EXPECT_THAT(titles, ::testing::Contains("Relayed Title"));
    const auto history = bodyOf(rawExchange(port, "GET /relayed/metadata-history HTTP/1.0\r\n\r\n"));
    EXPECT_THAT(history, HasSubstr("Relayed Title"));
}

TEST_F(RelayTest, IcecastOggVorbisUpstreamReachesDecodingListeners) {
    if (!haveTool("icecast2")) {
        GTEST_SKIP() << "icecast2 is needed";
    }
    const int upstream = startIcecast();
    encoder("encoder", sourceTarget(upstream, "/live.ogg"), 40, true);
    ASSERT_TRUE(waitUntil([&] {
        return statusLineOf(rawExchange(upstream, "GET /live.ogg HTTP/1.0\r\n\r\n", 1s)).find(" 200") !=
               std::string::npos;
    }, 15s, 200ms));
    const int port = freePort();
    RunningServer& server = startServer("relay", port, relayXml("/relayed.ogg", url(upstream, "/live.ogg")));
    ASSERT_TRUE(waitForLog(server, "/relayed.ogg: Relay connected to", 15s)) << server.output();
    std::this_thread::sleep_for(2s);
    ChildProcess& player = decoder("player", url(port, "/relayed.ogg"), 10);
    expectDecoded(player, 30s);
}

TEST_F(RelayTest, OurServerFeedsAChainOfOurServers) {
    const int origin = freePort();
    startServer("origin", origin, mountXml("/live"));
    encoder("encoder", sourceTarget(origin, "/live"), 40);
    ASSERT_TRUE(waitForSource(origin, "/live"));
    const int middle = freePort();
    RunningServer& relay = startServer("middle", middle, relayXml("/relayed", url(origin, "/live")));
    ASSERT_TRUE(waitForLog(relay, "/relayed: Relay connected to", 15s)) << relay.output();
    const int edge = freePort();
    RunningServer& last = startServer("edge", edge, relayXml("/edge", url(middle, "/relayed")));
    ASSERT_TRUE(waitForLog(last, "/edge: Relay connected to", 15s)) << last.output();
    ChildProcess& player = decoder("player", url(edge, "/edge"), 10);
    expectDecoded(player, 30s);
}

TEST_F(RelayTest, IcecastRelaysOurMountToDecodingListeners) {
    if (!haveTool("icecast2")) {
        GTEST_SKIP() << "icecast2 is needed";
    }
    const int origin = freePort();
    startServer("origin", origin, mountXml("/live"));
    encoder("encoder", sourceTarget(origin, "/live"), 40);
    ASSERT_TRUE(waitForSource(origin, "/live"));
    const int upstream = startIcecast("<relay><server>127.0.0.1</server><port>" + std::to_string(origin) +
                                      "</port><mount>/live</mount><local-mount>/relayed</local-mount></relay>");
    ASSERT_TRUE(waitUntil([&] {
        return statusLineOf(rawExchange(upstream, "GET /relayed HTTP/1.0\r\n\r\n", 1s)).find(" 200") !=
               std::string::npos;
    }, 20s, 250ms)) << peerFile("icecast/log/error.log");
    ChildProcess& player = decoder("player", url(upstream, "/relayed"), 10);
    // icecast2 asks us for ICY blocks and strips them: what its listener gets must decode whole.
    expectDecoded(player, 30s);
}

// icecast2 asks for ICY blocks but strips them from MP3 only: our Ogg mount answers it without any, from
// its first byte on, so that its listeners get whole pages that decode.
TEST_F(RelayTest, IcecastRelaysOurOggMountAsPlainOgg) {
    if (!haveTool("icecast2")) {
        GTEST_SKIP() << "icecast2 is needed";
    }
    const int origin = freePort();
    startServer("origin", origin, mountXml("/live.ogg"));
    encoder("encoder", sourceTarget(origin, "/live.ogg"), 40, true);
    ASSERT_TRUE(waitForSource(origin, "/live.ogg"));
    // The mount sends audio once its Ogg header pages are collected, after the first 15000 bytes: a few
    // seconds of this tone. icecast2 gives up on a relay that gets nothing for seconds, so it starts then.
    ASSERT_TRUE(waitUntil([&] {
        return rawExchange(origin, "GET /live.ogg HTTP/1.0\r\n\r\n", 1s).size() > 8192;
    }, 20s, 250ms));
    const int upstream = startIcecast("<relay><server>127.0.0.1</server><port>" + std::to_string(origin) +
                                      "</port><mount>/live.ogg</mount><local-mount>/relayed.ogg</local-mount>"
                                      "</relay>");
    ASSERT_TRUE(waitUntil([&] {
        return statusLineOf(rawExchange(upstream, "GET /relayed.ogg HTTP/1.0\r\n\r\n", 1s)).find(" 200") !=
               std::string::npos;
    }, 20s, 250ms)) << peerFile("icecast/log/error.log");
    ChildProcess& player = decoder("player", url(upstream, "/relayed.ogg"), 8);
    ChildProcess& grab = capture("relayed", url(upstream, "/relayed.ogg"), 6);
    expectDecoded(player, 30s);
    grab.waitFor(20s);
    // A generated tone compresses well: a few pages a second.
    const std::string relayed = peerFile("relayed.body");
    const OggWalk walk = walkOggPages(relayed);
    EXPECT_FALSE(walk.broken);
    EXPECT_GE(walk.pages, 5u) << relayed.size() << " bytes";

    // A player that asks for blocks gets none on an Ogg mount either.
    ChildProcess& direct = capture("direct", url(origin, "/live.ogg"), 2, true);
    direct.waitFor(20s);
    EXPECT_THAT(peerFile("direct.head"), StartsWith("HTTP/1.1 200 OK"));
    EXPECT_THAT(peerFile("direct.head"), Not(HasSubstr("icy-metaint:")));
}

// ---- Upstream outages

TEST_F(RelayTest, PersistentRelayKeepsItsListenersAcrossAnUpstreamRestart) {
    const int origin = freePort();
    startServer("origin", origin, mountXml("/live"));
    encoder("encoder1", sourceTarget(origin, "/live"), 40);
    ASSERT_TRUE(waitForSource(origin, "/live"));
    const int port = freePort();
    RunningServer& relay = startServer("relay", port, relayXml("/relayed", url(origin, "/live")));
    ASSERT_TRUE(waitForLog(relay, "/relayed: Relay connected to", 15s)) << relay.output();
    ChildProcess& listener = capture("listener", url(port, "/relayed"), 90);
    ASSERT_TRUE(waitUntil([&] { return peerFile("listener.body").size() > 16000; }, 15s)) << relay.output();

    // The upstream goes away for a few watchdog ticks and comes back on the same port.
    servers.front()->process().stop(SIGTERM);
    servers.front().reset();
    ASSERT_TRUE(waitForLog(relay, "/relayed: Relay disconnected from", 10s)) << relay.output();
    ASSERT_TRUE(waitForLog(relay, "/relayed: Relay reconnecting to", 12s, 2)) << relay.output();
    const auto sizeDuringOutage = peerFile("listener.body").size();
    startServer("origin2", origin, mountXml("/live"));
    encoder("encoder2", sourceTarget(origin, "/live"), 40);
    ASSERT_TRUE(waitForLog(relay, "/relayed: Relay connected to", 20s, 2)) << relay.output();
    // The listener, still connected, gets the new upstream's audio.
    EXPECT_TRUE(waitUntil([&] { return peerFile("listener.body").size() > sizeDuringOutage + 32000; }, 30s))
        << peerFile("listener.body").size() << " bytes, " << sizeDuringOutage << " during the outage";
    listener.stop();
    expectWholeFramesDecode(peerFile("listener.body"), "whole.mp3");

    // The drop and the reconnects are warnings that say what happened: no thread number, and no error
    // text that does not apply (it was "Bad address" for protocol faults).
    std::istringstream errorLog(readFile(serverTrees[1]->log() / "error.log"));
    std::size_t seen = 0;
    for (std::string line; std::getline(errorLog, line);) {
        if (line.find("/relayed: Relay disconnected from") == std::string::npos &&
            line.find("/relayed: Relay reconnecting to") == std::string::npos) {
            continue;
        }
        ++seen;
        EXPECT_THAT(line, HasSubstr("[warning]"));
        EXPECT_THAT(line, Not(HasSubstr("Thread:")));
        EXPECT_THAT(line, Not(HasSubstr("Bad address")));
    }
    EXPECT_GE(seen, 3u);
}

// An edge without a fallback whose origin loses its source for a few seconds: the edge tries again at
// short intervals, so it is back within about a second of the source's return wherever that falls in its
// 5-second watchdog cycle, and its listeners, kept throughout, play on with a stream that decodes.
TEST_F(RelayTest, EdgeIsBackWithinASecondOfItsOriginsReturnAndKeepsItsListeners) {
    const int origin = freePort();
    RunningServer& upstream = startServer("origin", origin, mountXml("/live"));
    ChildProcess& first = encoder("encoder1", sourceTarget(origin, "/live"), 40);
    ASSERT_TRUE(waitForSource(origin, "/live"));
    const int port = freePort();
    RunningServer& edge = startServer("edge", port, relayXml("/relayed", url(origin, "/live")));
    ASSERT_TRUE(waitForLog(edge, "/relayed: Relay connected to", 15s)) << edge.output();
    constexpr int listeners = 4;
    for (int i = 0; i < listeners; ++i) {
        capture("listener" + std::to_string(i), url(port, "/relayed"), 30);
    }
    std::this_thread::sleep_for(1500ms);

    // The origin's source goes; the edge's first tries fail.
    first.stop(SIGKILL);
    ASSERT_TRUE(waitForLog(edge, "/relayed: Relay disconnected from", 15s, 3)) << edge.output();
    encoder("encoder2", sourceTarget(origin, "/live"), 40);
    const auto countIs = [](RunningServer& server, const std::string& text, std::size_t count) {
        return [&server, text, count] { return countOf(server.output(), text) >= count; };
    };
    ASSERT_TRUE(waitUntil(countIs(upstream, "/live: Source connected from", 2), 15s, 10ms)) << upstream.output();
    const auto back = std::chrono::steady_clock::now();
    ASSERT_TRUE(waitUntil(countIs(edge, "/relayed: Relay connected to", 2), 15s, 10ms)) << edge.output();
    const auto gap = std::chrono::steady_clock::now() - back;
    EXPECT_LT(gap, 1500ms) << std::chrono::duration_cast<std::chrono::milliseconds>(gap).count() << " ms";

    std::vector<std::size_t> sizes;
    for (int i = 0; i < listeners; ++i) {
        sizes.push_back(peerFile("listener" + std::to_string(i) + ".body").size());
    }
    std::this_thread::sleep_for(2s);
    for (int i = 0; i < listeners; ++i) {
        SCOPED_TRACE(i);
        EXPECT_GT(peerFile("listener" + std::to_string(i) + ".body").size(), sizes[static_cast<std::size_t>(i)] + 16000);
    }
    peers.clear();
    // The capture ends inside a frame; the frames before it go to the decoder.
    const std::string body = peerFile("listener0.body");
    std::size_t end = 0;
    while (end + 4 <= body.size() && static_cast<unsigned char>(body[end]) == 0xFF) {
        const auto b2 = static_cast<unsigned char>(body[end + 2]);
        static const int kbps[] = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0};
        const std::size_t length = 144000U * static_cast<unsigned>(kbps[b2 >> 4]) / 44100U + ((b2 >> 1) & 1U);
        if (length == 0 || end + length > body.size()) {
            break;
        }
        end += length;
    }
    // Whole frames all through, across the edge's reconnect.
    EXPECT_GT(end + 1500, body.size());
    writeFile(tree.root() / "whole.mp3", body.substr(0, end));
    expectFileDecodes(tree.root() / "whole.mp3");
}

// An upstream that stops sending without closing (the origin process stopped for 10 s): the edge counts it
// as dropped after 5 s of silence and reconnects, its listeners are kept while it does, and they get audio
// again right after the stall. Before, the edge waited 15 s, the same moment its listeners' inactivity
// rule fired.
TEST_F(RelayTest, EdgeCountsASilentUpstreamAsDroppedAndKeepsItsListenersThroughAStall) {
    const int origin = freePort();
    RunningServer& upstream = startServer("origin", origin, mountXml("/live"));
    encoder("encoder", sourceTarget(origin, "/live"), 60);
    ASSERT_TRUE(waitForSource(origin, "/live"));
    const int port = freePort();
    RunningServer& edge = startServer("edge", port, relayXml("/relayed", url(origin, "/live")));
    ASSERT_TRUE(waitForLog(edge, "/relayed: Relay connected to", 15s)) << edge.output();
    constexpr int listeners = 4;
    for (int i = 0; i < listeners; ++i) {
        capture("listener" + std::to_string(i), url(port, "/relayed"), 40);
    }
    const auto sizeOf = [&](int i) { return peerFile("listener" + std::to_string(i) + ".body").size(); };
    ASSERT_TRUE(waitUntil([&] { return sizeOf(listeners - 1) > 32000; }, 10s));

    upstream.process().signal(SIGSTOP);
    const auto stalled = std::chrono::steady_clock::now();
    std::vector<std::size_t> lastSize(listeners, 0);
    std::vector<std::chrono::steady_clock::time_point> lastGrowth(listeners, stalled);
    std::vector<std::chrono::steady_clock::duration> longestSilence(listeners, std::chrono::steady_clock::duration::zero());
    const auto watch = [&](std::chrono::steady_clock::duration span) {
        const auto until = std::chrono::steady_clock::now() + span;
        while (std::chrono::steady_clock::now() < until) {
            const auto now = std::chrono::steady_clock::now();
            for (int i = 0; i < listeners; ++i) {
                const std::size_t size = sizeOf(i);
                if (size != lastSize[static_cast<std::size_t>(i)]) {
                    lastSize[static_cast<std::size_t>(i)] = size;
                    lastGrowth[static_cast<std::size_t>(i)] = now;
                }
                longestSilence[static_cast<std::size_t>(i)] =
                    std::max(longestSilence[static_cast<std::size_t>(i)], now - lastGrowth[static_cast<std::size_t>(i)]);
            }
            std::this_thread::sleep_for(50ms);
        }
    };
    for (int i = 0; i < listeners; ++i) {
        lastSize[static_cast<std::size_t>(i)] = sizeOf(i);
    }
    // The drop is counted within the 5 s of silence, not at the 15-second client limit.
    EXPECT_TRUE(waitForLog(edge, "/relayed: Relay disconnected from", 7s)) << edge.output();
    watch(10s - (std::chrono::steady_clock::now() - stalled));
    upstream.process().signal(SIGCONT);
    watch(6s);

    for (int i = 0; i < listeners; ++i) {
        SCOPED_TRACE(i);
        const auto silence = std::chrono::duration_cast<std::chrono::milliseconds>(longestSilence[static_cast<std::size_t>(i)]);
        EXPECT_LT(silence, 12s) << silence.count() << " ms";
        EXPECT_LT(std::chrono::steady_clock::now() - lastGrowth[static_cast<std::size_t>(i)], 1s) << "no audio after the stall";
    }
    EXPECT_TRUE(waitForLog(edge, "/relayed: Relay connected to", 1s, 2)) << edge.output();
    // Every capture is still connected.
    for (auto& peer : peers) {
        EXPECT_TRUE(peer->running()) << peer->stderrPath();
    }
}

// An Ogg relay gives up when its upstream drops; its listeners go to the fallback mount when that has a
// live source, else they are let go at once, so that their players reconnect instead of waiting in silence.
// The upstream is icecast2, which ends its listeners' connections when its source goes.
TEST_F(RelayTest, ListenersOfAnOggRelayThatGivesUpGoToTheFallbackOrAreLetGoAtOnce) {
    if (!haveTool("icecast2")) {
        GTEST_SKIP() << "icecast2 is needed";
    }
    const std::vector<std::string> noisyVorbis = {"-hide_banner", "-nostdin", "-loglevel", "warning", "-re", "-f",
                                                  "lavfi", "-i", "anoisesrc=color=pink:sample_rate=44100:amplitude=0.3",
                                                  "-t", "40", "-c:a", "libvorbis", "-b:a", "96k", "-content_type",
                                                  "application/ogg", "-f", "ogg"};
    const auto vorbisEncoder = [&](const std::string& name, const std::string& target) -> ChildProcess& {
        std::vector<std::string> args = noisyVorbis;
        args.push_back(target);
        return spawn(name, "ffmpeg", args);
    };
    const int origin = startIcecast();
    ChildProcess& upstreamEncoder = vorbisEncoder("encoder", sourceTarget(origin, "/live.ogg"));
    ASSERT_TRUE(waitUntil([&] {
        return statusLineOf(rawExchange(origin, "GET /live.ogg HTTP/1.0\r\n\r\n", 1s)).find(" 200") !=
               std::string::npos;
    }, 15s, 200ms));
    const int port = freePort();
    RunningServer& edge = startServer(
        "edge", port,
        mountXml("/backup.ogg") + mountXml("/covered.ogg", "<fallback-mount>/backup.ogg</fallback-mount>") +
            relayXml("/alone.ogg", url(origin, "/live.ogg")) + relayXml("/covered.ogg", url(origin, "/live.ogg")));
    vorbisEncoder("backup", sourceTarget(port, "/backup.ogg"));
    ASSERT_TRUE(waitForSource(port, "/backup.ogg"));
    ASSERT_TRUE(waitForLog(edge, "Relay connected to", 15s, 2)) << edge.output();
    ChildProcess& alone = capture("alone", url(port, "/alone.ogg"), 30);
    ChildProcess& covered = capture("covered", url(port, "/covered.ogg"), 30);
    ASSERT_TRUE(waitUntil([&] { return peerFile("alone.body").size() > 4000 && peerFile("covered.body").size() > 4000; },
                          15s, 100ms));

    upstreamEncoder.stop(SIGKILL);
    ASSERT_TRUE(waitForLog(edge, "Giving up due to Ogg container", 10s, 2)) << edge.output();
    const auto gaveUp = std::chrono::steady_clock::now();
    // The listener without a fallback is let go at once, not after its 15-second deadline.
    const auto status = alone.waitFor(5s);
    EXPECT_TRUE(status.has_value()) << "still waiting " << std::chrono::duration_cast<std::chrono::milliseconds>(
                                                              std::chrono::steady_clock::now() - gaveUp).count() << " ms";
    // The other plays on from the fallback (whose encoder sends its first audio page about 2 s after its
    // header pages).
    const auto coveredSize = peerFile("covered.body").size();
    EXPECT_TRUE(waitUntil([&] { return peerFile("covered.body").size() > coveredSize + 4000; }, 6s, 100ms));
    EXPECT_TRUE(covered.running());
}

TEST_F(RelayTest, RelayLendsItsListenersToALiveFallbackAndTakesThemBack) {
    const int origin = freePort();
    startServer("origin", origin, mountXml("/live"));
    encoder("encoder1", sourceTarget(origin, "/live"), 40);
    ASSERT_TRUE(waitForSource(origin, "/live"));
    const int port = freePort();
    RunningServer& relay = startServer(
        "relay", port,
        mountXml("/backup") + mountXml("/relayed", "<fallback-mount>/backup</fallback-mount><fallback-override>1"
                                                   "</fallback-override>") +
            relayXml("/relayed", url(origin, "/live")));
    encoder("backup", sourceTarget(port, "/backup"), 60);
    ASSERT_TRUE(waitForSource(port, "/backup"));
    ASSERT_TRUE(waitForLog(relay, "/relayed: Relay connected to", 15s)) << relay.output();
    ChildProcess& listener = capture("listener", url(port, "/relayed"), 60);
    // A second of the relay's audio past what the listener got first.
    ASSERT_TRUE(waitUntil([&] { return !peerFile("listener.body").empty(); }, 10s, 50ms));
    const auto sizeAtStart = peerFile("listener.body").size();
    ASSERT_TRUE(waitUntil([&] { return peerFile("listener.body").size() > sizeAtStart + 16000; }, 10s, 100ms));

    servers.front()->process().stop(SIGTERM);
    servers.front().reset();
    ASSERT_TRUE(waitForLog(relay, "/relayed: Relay dropped and fallback is active (/backup). Moving listeners to fallback.",
                           10s))
        << relay.output();
    startServer("origin2", origin, mountXml("/live"));
    encoder("encoder2", sourceTarget(origin, "/live"), 40);
    // Back on the relay: moved from the fallback, or kept where it was when the relay returned before the
    // listener's move to the fallback had come to its frame end.
    ASSERT_TRUE(waitUntil([&] {
        const std::string output = relay.output();
        return output.find("/backup: Moving 1 listeners from /backup to /relayed") != std::string::npos ||
               output.find("/relayed: Source reconnected - keeping 1 listeners") != std::string::npos;
    }, 20s, 100ms)) << relay.output();
    EXPECT_TRUE(listener.running());
    const auto sizeAtReturn = peerFile("listener.body").size();
    // The listener plays on from the relay again; its stream spans two moves between rings and decodes.
    EXPECT_TRUE(waitUntil([&] { return peerFile("listener.body").size() > sizeAtReturn + 32000; }, 20s, 100ms));
    listener.stop();
    EXPECT_GT(peerFile("listener.body").size(), sizeAtReturn + 16000);
    expectWholeFramesDecode(peerFile("listener.body"), "whole.mp3");
    EXPECT_THAT(relay.output(), ::testing::Not(HasSubstr("A glitch may be heard")));
}

// An upstream that is back at once (a Python one that ends each connection after two seconds of audio,
// retried after 20 ms): the listener's move to the fallback still waits for its frame end when the relay
// is back, and must not land on the fallback after the fallback's listeners were taken back. A listener
// left there would no longer be the relay's, and the relay's next drops would find nobody to move.
TEST_F(RelayTest, RelayBackBeforeItsListenerReachedTheFallbackKeepsIt) {
    if (!haveTool("python3")) {
        GTEST_SKIP() << "python3 is needed";
    }
    const int upstream = startBrokenUpstream("stream", mp3File(2), "");
    const int port = freePort();
    RunningServer& relay = startServer(
        "relay", port,
        mountXml("/backup") + mountXml("/relayed", "<fallback-mount>/backup</fallback-mount><fallback-override>1"
                                                   "</fallback-override>") +
            relayXml("/relayed", url(upstream, "/live")),
        {}, {}, 0, "relay_first_retry_ms=20");
    encoder("backup", sourceTarget(port, "/backup"), 60);
    ASSERT_TRUE(waitForSource(port, "/backup"));
    ChildProcess& listener = capture("listener", url(port, "/relayed"), 60);
    ASSERT_TRUE(waitUntil([&] { return !peerFile("listener.body").empty(); }, 10s, 50ms));

    ASSERT_TRUE(waitForLog(relay, "/relayed: Relay reconnecting to", 20s, 4)) << relay.output();
    // Each drop before a reconnect found the listener on the relay's mount to move.
    const std::string log = relay.output();
    EXPECT_GE(countOf(log, "/relayed: Relay dropped and fallback is active (/backup)."),
              countOf(log, "/relayed: Relay reconnecting to"))
        << log;
    EXPECT_TRUE(listener.running());
    EXPECT_THAT(log, ::testing::Not(HasSubstr("A glitch may be heard")));
}

TEST_F(RelayTest, OnDemandRelayStartsWithItsFirstListenerAndStopsWithItsLast) {
    const int origin = freePort();
    startServer("origin", origin, mountXml("/live"));
    encoder("encoder", sourceTarget(origin, "/live"), 40);
    ASSERT_TRUE(waitForSource(origin, "/live"));
    const int port = freePort();
    RunningServer& relay = startServer(
        "relay", port,
        relayXml("/relayed", url(origin, "/live"), "<on-demand>1</on-demand><auto-stop>1</auto-stop>") +
            relayXml("/away", url(freePort(), "/live"), "<on-demand>1</on-demand>"));
    std::this_thread::sleep_for(1s);
    EXPECT_THAT(relay.output(), ::testing::Not(HasSubstr("Relay connecting")));

    ChildProcess& player = decoder("player", url(port, "/relayed"), 6);
    expectDecoded(player, 30s);
    EXPECT_TRUE(waitForLog(relay, "/relayed: Zero listeners reached. Stopping relay.", 10s)) << relay.output();
    EXPECT_TRUE(waitUntil([&] {
        return statusLineOf(rawExchange(port, "GET /relayed/metadata-history HTTP/1.0\r\n\r\n", 2s)) !=
               "HTTP/1.1 200 OK";
    }, 10s));

    // An upstream that is not there: the waiting listener is told at once, the relay gives up.
    const auto answer = rawExchange(port, "GET /away HTTP/1.0\r\n\r\n", 10s);
    EXPECT_EQ(statusLineOf(answer), "HTTP/1.1 503 Service Unavailable");
    EXPECT_TRUE(waitForLog(relay, "/away: Relay stream has never connected, giving up immediately", 10s))
        << relay.output();
    EXPECT_TRUE(waitForLog(relay, "/away: Relay disconnected from", 1s));
}

// Listeners that arrive together at an on-demand relay not yet running wait for its first connection as
// the first of them does: all get the audio, or all get the give-up answer; none is told the mount is not there.
TEST_F(RelayTest, ABurstOfListenersWaitsForTheOnDemandRelayToConnect) {
    const int origin = freePort();
    startServer("origin", origin, mountXml("/live"));
    encoder("encoder", sourceTarget(origin, "/live"), 40);
    ASSERT_TRUE(waitForSource(origin, "/live"));
    const int port = freePort();
    RunningServer& relay = startServer("relay", port,
                                       relayXml("/relayed", url(origin, "/live"), "<on-demand>1</on-demand>") +
                                           relayXml("/away", url(freePort(), "/live"), "<on-demand>1</on-demand>"));
    const struct {
        const char* mount;
        const char* status;
    } rows[] = {{"/relayed", "HTTP/1.1 200 OK"}, {"/away", "HTTP/1.1 503 Service Unavailable"}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.mount);
        const auto lines = burstOfRequests(port, row.mount, 50);
        EXPECT_EQ(static_cast<std::size_t>(std::count(lines.begin(), lines.end(), row.status)), lines.size())
            << ::testing::PrintToString(lines);
    }
    EXPECT_EQ(1u, countOf(relay.output(), "/relayed: Relay connecting to")) << relay.output();
}

// ---- Broken upstreams

TEST_F(RelayTest, OnDemandRelayEndingBeforeItsAudioAnswersItsWaitingListener) {
    if (!haveTool("python3")) {
        GTEST_SKIP() << "python3 is needed";
    }
    // An Ogg upstream whose header pages never come: the relay closes before any listener is started.
    const int upstream = startBrokenUpstream("badogg", mp3File(2), "");
    const int port = freePort();
    RunningServer& relay =
        startServer("relay", port, relayXml("/badogg", url(upstream, "/live"), "<on-demand>1</on-demand>"));
    const auto answer = rawExchange(port, "GET /badogg HTTP/1.0\r\n\r\n", 10s);
    EXPECT_EQ(statusLineOf(answer), "HTTP/1.1 503 Service Unavailable") << relay.output();
    EXPECT_TRUE(waitForLog(relay, "Closing relay due to bad Ogg header sync.", 5s)) << relay.output();
    EXPECT_THAT(relay.output(), ::testing::Not(HasSubstr("Aborting source session")));
    EXPECT_EQ(statusLineOf(rawExchange(port, "GET /health HTTP/1.0\r\n\r\n")), "HTTP/1.1 200 OK");
}

TEST_F(RelayTest, LongIcyBlocksAndAStallingUpstreamGiveListenersOnlyWholeFrames) {
    if (!haveTool("python3")) {
        GTEST_SKIP() << "python3 is needed";
    }
    const auto mp3 = mp3File(20);
    const int stalling = startBrokenUpstream("stall", mp3, "");
    const int port = freePort();
    RunningServer& relay = startServer("relay", port, relayXml("/relayed", url(stalling, "/live")));
    ASSERT_TRUE(waitForLog(relay, "/relayed: Relay connected to", 15s)) << relay.output();
    ChildProcess& listener = capture("listener", url(port, "/relayed"), 40, true);
    // The upstream stalls after 4 s; its silence ends the exchange, and the relay connects again.
    ASSERT_TRUE(waitForLog(relay, "/relayed: Relay disconnected from", 25s)) << relay.output();
    ASSERT_TRUE(waitForLog(relay, "/relayed: Relay connected to", 15s, 2)) << relay.output();
    // The capture goes on for two seconds of audio (and ICY blocks) past the reconnect.
    const std::size_t atReconnect = peerFile("listener.body").size();
    EXPECT_TRUE(waitUntil([&] { return peerFile("listener.body").size() >= atReconnect + 36000; }, 15s, 100ms))
        << relay.output();
    listener.stop();
    const std::size_t metaint = metaintOf(peerFile("listener.head"));
    const auto titles = relayIcyTitles(peerFile("listener.body"), metaint);
    EXPECT_THAT(titles, ::testing::Contains("Long Block Title"));
    // Strip our ICY blocks for the decode check.
    std::string audio;
    const std::string body = peerFile("listener.body");
    for (std::size_t pos = 0; pos < body.size();) {
        audio += body.substr(pos, metaint);
        pos += metaint;
        if (pos < body.size()) {
            pos += 1 + static_cast<unsigned char>(body[pos]) * 16U;
        }
    }
    expectWholeFramesDecode(audio, "audio.mp3");
}

// An upstream that ends each connection after a second and begins the next one inside a frame, retried
// after 20 ms: the relay's listener gets whole frames of the upstream's audio throughout, each in order
// and once, every reconnect going on at the next stream's first whole frame.
TEST_F(RelayTest, ListenerGetsWholeFramesAcrossReconnectsToStreamsBeginningInsideAFrame) {
    if (!haveTool("python3")) {
        GTEST_SKIP() << "python3 is needed";
    }
    const auto mp3 = mp3File(20);
    const int upstream = startBrokenUpstream("resume", mp3, "");
    const int port = freePort();
    RunningServer& relay =
        startServer("relay", port, relayXml("/relayed", url(upstream, "/live")), {}, {}, 0, "relay_first_retry_ms=20");
    ASSERT_TRUE(waitForLog(relay, "/relayed: Relay connected to", 15s)) << relay.output();
    ChildProcess& listener = capture("listener", url(port, "/relayed"), 30);
    // Three reconnects while the listener plays, then half a second of audio after the last.
    ASSERT_TRUE(waitForLog(relay, "/relayed: Relay connected to", 15s, 4)) << relay.output();
    const auto atLast = peerFile("listener.body").size();
    ASSERT_TRUE(waitUntil([&] { return peerFile("listener.body").size() > atLast + 8000; }, 10s, 100ms));
    listener.stop();

    const std::string body = peerFile("listener.body");
    const std::string file = readFile(mp3);
    std::size_t inFile = 0;
    for (const auto& [at, length] : wholeFramesOf(body)) {
        const std::size_t found = file.find(body.substr(at, length), inFile);
        ASSERT_NE(std::string::npos, found) << "the frame at byte " << at << " is none of the file's after the one before";
        inFile = found + length;
    }
    expectWholeFramesDecode(body, "whole.mp3");
}

// A segment link of 30000 characters in the origin's media playlist used to overflow the stack of the
// edge's playlist rewrite at the first player request.
TEST_F(RelayTest, HlsRelayRewritesAnOriginPlaylistWithAVeryLongSegmentLink) {
    if (!haveTool("python3")) {
        GTEST_SKIP() << "python3 is needed";
    }
    const std::string segment = "segment_" + std::string(30000, '7') + ".aac";
    const int upstream = startBrokenUpstream("longlink", mp3File(10), segment);
    const int port = freePort();
    RunningServer& edge =
        startServer("edge", port, mountXml("/radio") + relayXml("/radio", url(upstream, "/live"), "<hls-relay>1</hls-relay>"));
    ASSERT_TRUE(waitForSource(port, "/radio")) << edge.output();
    const std::string master = rawExchange(port, "GET /radio/hls.m3u8 HTTP/1.0\r\n\r\n", 10s);
    const auto lsid = master.find("lsid=");
    ASSERT_NE(std::string::npos, lsid) << master;
    const std::string id = master.substr(lsid + 5, master.find_first_not_of("0123456789", lsid + 5) - lsid - 5);
    const std::string media = rawExchange(port, "GET /radio/hls.m3u8?lsid=" + id + " HTTP/1.0\r\n\r\n", 10s);
    ASSERT_EQ("HTTP/1.1 200 OK", statusLineOf(media)) << media.substr(0, 200) << edge.output();
    EXPECT_EQ("#EXTM3U\n#EXTINF:2.0,\nhttp://127.0.0.1:" + std::to_string(port) + "/hls/radio/" + segment + "\n",
              bodyOf(media));
    EXPECT_TRUE(edge.process().running());
}

TEST_F(RelayTest, FailingUpstreamsEndCleanlyAndTheServerKeepsServing) {
    if (!haveTool("python3")) {
        GTEST_SKIP() << "python3 is needed";
    }
    const auto mp3 = mp3File(20);
    const int good = startBrokenUpstream("stream", mp3, "");
    struct Row {
        const char* mode;
        const char* expect;
    };
    const std::vector<Row> rows = {
        {"404", "Bad status code"},
        {"garbage", "Relay disconnected from"},
        {"bighead", "Relay disconnected from"},
        {"302", "Relay connected to"},
        // The status line reaches the log escaped.
        {"ctlstatus", "Not\\x1b[31m\\x00Found"},
        {"ctlname", "Relay connected to"},
    };
    std::string xml = mountXml("/ok");
    std::vector<int> ports;
    for (const auto& row : rows) {
        const int upstream = startBrokenUpstream(row.mode, mp3, url(good, "/live"));
        xml += relayXml(std::string("/") + row.mode, url(upstream, "/live"));
    }
    const int port = freePort();
    RunningServer& relay = startServer("relay", port, xml);
    // The upstream's names reach listeners' heads as UTF-8 without a control byte: curl takes the head and plays.
    ASSERT_TRUE(waitForLog(relay, "/ctlname: Relay connected to", 15s)) << relay.output();
    ChildProcess& named = capture("named", url(port, "/ctlname"), 3);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.mode);
        EXPECT_TRUE(waitUntil([&] {
            const std::string out = relay.output();
            for (auto pos = out.find(std::string("/") + row.mode + ": "); pos != std::string::npos;
                 pos = out.find(std::string("/") + row.mode + ": ", pos + 1)) {
                const auto end = out.find('\n', pos);
                if (out.substr(pos, end - pos).find(row.expect) != std::string::npos) {
                    return true;
                }
            }
            return false;
        }, 20s)) << relay.output();
    }
    // The redirected relay plays; the server still answers everything else.
    ChildProcess& player = decoder("player", url(port, "/302"), 5);
    EXPECT_EQ(named.wait(20s), 28) << named.stderrText();
    const std::string head = peerFile("named.head");
    EXPECT_THAT(head, HasSubstr("\r\nicy-name: a b [31m\r\n"));
    EXPECT_THAT(head, HasSubstr("\r\nicy-description: Caf\xC3\xA9\r\n"));
    EXPECT_FALSE(std::any_of(head.begin(), head.end(), [](char c) {
        return (static_cast<unsigned char>(c) < 0x20 && c != '\r' && c != '\n') || c == 0x7f;
    })) << head;
    EXPECT_GT(peerFile("named.body").size(), 16000u);
    expectDecoded(player, 30s);
    EXPECT_THAT(relay.output(), HasSubstr("/302: Relay connected to"));
    EXPECT_EQ(statusLineOf(rawExchange(port, "GET /health HTTP/1.0\r\n\r\n")), "HTTP/1.1 200 OK");
}

// ---- TLS upstreams

TEST_F(RelayTest, TlsUpstreamIsVerifiedByNameAndTrust) {
    if (!haveTool("openssl")) {
        GTEST_SKIP() << "openssl is needed";
    }
    const auto cert = tree.root() / "cert.pem";
    const auto key = tree.root() / "key.pem";
    ChildProcess& make = spawn("openssl", "openssl",
                               {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                                "-days", "1", "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost",
                                "-keyout", key.string(), "-out", cert.string()});
    ASSERT_EQ(make.wait(30s), 0) << make.stderrText();
    // The origin takes its encoder in plain and serves relays over TLS.
    const int origin = freePort();
    const int originTls = freePort();
    startServer("origin", originTls, mountXml("/live"), "<tls>1</tls>",
                "<ssl-certificate>" + cert.string() + "</ssl-certificate><ssl-private-key>" + key.string() +
                    "</ssl-private-key>",
                origin);
    encoder("encoder", sourceTarget(origin, "/live"), 40);
    ASSERT_TRUE(waitForSource(origin, "/live"));

    const std::string byName = "https://localhost:" + std::to_string(originTls) + "/live";
    const std::string byAddress = "https://127.0.0.1:" + std::to_string(originTls) + "/live";
    // The relay server trusts the test certificate through the trust store it reads at start-up.
    ::setenv("SSL_CERT_FILE", cert.c_str(), 1);
    const int port = freePort();
    RunningServer& trusting = startServer("trusting", port, relayXml("/secure", byName) + relayXml("/wrongname", byAddress));
    ::unsetenv("SSL_CERT_FILE");
    const int other = freePort();
    RunningServer& untrusting = startServer("untrusting", other, relayXml("/untrusted", byName));

    ASSERT_TRUE(waitForLog(trusting, "/secure: Relay connected to", 15s)) << trusting.output();
    ChildProcess& player = decoder("player", url(port, "/secure"), 6);
    expectDecoded(player, 30s);
    EXPECT_TRUE(waitForLog(trusting, "/wrongname: Relay disconnected from", 15s)) << trusting.output();
    EXPECT_TRUE(waitForLog(untrusting, "/untrusted: Relay disconnected from", 15s)) << untrusting.output();
    EXPECT_THAT(trusting.output(), ::testing::Not(HasSubstr("/wrongname: Relay connected")));
    EXPECT_THAT(untrusting.output(), ::testing::Not(HasSubstr("/untrusted: Relay connected")));
}

// ---- The health page

TEST_F(RelayTest, HealthPageFollowsTheUpstreamAndReportsLoopbackBandwidth) {
    const int origin = freePort();
    const int port = freePort();
    RunningServer& server = startServer(
        "health", port,
        "<health-checker><rr-health-url>" + url(origin, "/live") +
            "</rr-health-url><nic>lo</nic><bandwidth-limit-mbps>100000</bandwidth-limit-mbps></health-checker>");
    ASSERT_TRUE(waitUntil([&] {
        const auto answer = rawExchange(port, "GET /health HTTP/1.0\r\n\r\n", 2s);
        return statusLineOf(answer) == "HTTP/1.1 403 Replication Failure";
    }, 10s, 250ms)) << server.output();
    EXPECT_THAT(server.output(), HasSubstr("Relay health check failed (0/1) - No response from"));

    startServer("origin", origin, mountXml("/live"));
    encoder("encoder", sourceTarget(origin, "/live"), 30);
    ASSERT_TRUE(waitUntil([&] {
        return statusLineOf(rawExchange(port, "GET /health HTTP/1.0\r\n\r\n", 2s)) == "HTTP/1.1 200 OK";
    }, 15s, 250ms)) << server.output();
    EXPECT_THAT(server.output(), HasSubstr("Relay health checks exceeded success threshold of 1, marking upstream as OK."));
    // The loopback interface carries at least the encoder's and the probes' traffic.
    EXPECT_TRUE(waitUntil([&] {
        const auto document = bodyOf(rawExchange(port, "GET /health HTTP/1.0\r\n\r\n", 2s));
        const auto at = document.find("\"bandwidth_mbps\"");
        const auto colon = document.find(':', at);
        return at != std::string::npos && colon != std::string::npos && std::stod(document.substr(colon + 1)) > 0;
    }, 25s, 500ms)) << rawExchange(port, "GET /health HTTP/1.0\r\n\r\n", 2s);
}

} // namespace
