// The encoder road under hostile and flaky clients, against the real binary over loopback: encoders that
// reset at every stage of admission (plain, hashed and webhook passwords), kickers arriving in pairs,
// listeners joining and leaving meanwhile, players that never read, and floods of wrong logins.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <iostream>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "HttpHelpers.h"
#include "hashing.h"
#include "support/QuickPasswordHash.h"
#include "support/ServerFixture.h"

namespace {

using namespace tavl::test;
using ::testing::AnyOf;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// A raw client socket: optionally bound to another loopback address first, so that it counts as
// another host.
class RawClient {
public:
    explicit RawClient(int port, const char* fromAddress = nullptr, int receiveBuffer = 0) {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (receiveBuffer > 0) {
            ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        }
        if (fromAddress != nullptr) {
            sockaddr_in local{};
            local.sin_family = AF_INET;
            ::inet_pton(AF_INET, fromAddress, &local.sin_addr);
            ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
        }
        sockaddr_in server{};
        server.sin_family = AF_INET;
        server.sin_port = htons(static_cast<uint16_t>(port));
        server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) {
            ::close(fd);
            fd = -1;
        }
    }
    ~RawClient() { close(); }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool ok() const { return fd >= 0; }
    bool send(const std::string& bytes) {
        std::size_t sent = 0;
        while (fd >= 0 && sent < bytes.size()) {
            const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) {
                return false;
            }
            sent += static_cast<std::size_t>(n);
        }
        return fd >= 0;
    }
    // Reads until the text holds a blank line (a whole response head), the peer closes or the timeout.
    std::string readHead(std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (fd >= 0 && received.find("\r\n\r\n") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            if (!readSome(20ms)) {
                break;
            }
        }
        return received;
    }
    // One poll and read; false once the peer has closed or reset.
    bool readSome(std::chrono::milliseconds wait) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) {
            return true;
        }
        char buffer[16384];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
            return false;
        }
        bytesRead += static_cast<std::size_t>(n);
        if (received.size() < 4096) {
            received.append(buffer, static_cast<std::size_t>(n));
        }
        return true;
    }
    // Ends the connection with a reset (SO_LINGER 0), as a crashed or unplugged peer does.
    void reset() {
        if (fd >= 0) {
            linger hard{1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
            ::close(fd);
            fd = -1;
        }
    }
    void close() {
        if (fd >= 0) {
            ::close(fd);
            fd = -1;
        }
    }

    int fd = -1;
    std::string received;
    std::size_t bytesRead = 0;
};

std::string roadBasic(const std::string& userColonPassword) {
    return "Authorization: Basic " + base64Encode(userColonPassword) + "\r\n";
}

std::string sourceHead(const std::string& mount, const std::string& password, bool kick) {
    return "PUT " + mount + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + roadBasic("source:" + password) +
           "Content-Type: audio/mpeg\r\nIce-Bitrate: 128\r\nUser-Agent: stress-encoder\r\n" +
           (kick ? "Ice-Kick: 1\r\n" : "") + "\r\n";
}

// Open descriptors of a process.
int descriptorCount(pid_t pid) {
    int count = 0;
    std::error_code error;
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error);
         !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
        ++count;
    }
    return count;
}

// Admits stream_auth for user "source" with password "hook".
const char* const roadWebhookScript = R"PY(
import sys, urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

class Hook(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        form = dict(urllib.parse.parse_qsl(self.rfile.read(length).decode(), keep_blank_values=True))
        self.send_response(200)
        if form.get("user") == "source" and form.get("pass") == "hook":
            self.send_header("Icecast-Auth-User", "1")
        self.send_header("Content-Length", "0")
        self.end_headers()
    def log_message(self, *args):
        pass

ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), Hook).serve_forever()
)PY";

class EncoderRoadTest : public SoftStopServerFixture {
protected:
    void SetUp() override {
        if (!haveTool("ffmpeg")) {
            GTEST_SKIP() << "ffmpeg is needed";
        }
    }

    // MP3 audio made once: 128 kbit/s at 44100 Hz.
    std::string mp3Audio(int seconds, const std::string& bitrate = "128k") {
        const auto path = tree.root() / ("audio-" + bitrate + ".mp3");
        ChildProcess maker(tree.root(), "make-audio", "ffmpeg",
                           {"-hide_banner", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
                            "sine=frequency=440:sample_rate=44100", "-t", std::to_string(seconds), "-c:a", "libmp3lame",
                            "-b:a", bitrate, "-f", "mp3", path.string()});
        if (maker.wait(60s) != 0) {
            throw std::runtime_error("ffmpeg could not make the test audio");
        }
        return readFile(path);
    }

    ChildProcess& ffmpegEncoder(const std::string& name, const std::string& mount, const std::string& password,
                                int seconds, const std::string& bitrate = "128k") {
        return spawn(name, "ffmpeg", toneEncoderArgs(port, mount, seconds, "source:" + password, 330, bitrate));
    }

    // A fresh encoder without kick until it is admitted; the client stays connected while it streams.
    std::unique_ptr<RawClient> admittedEncoder(const std::string& mount, const std::string& password,
                                               std::chrono::milliseconds timeout = 30s) {
        std::unique_ptr<RawClient> admitted;
        waitUntil(
            [&] {
                auto client = std::make_unique<RawClient>(port);
                if (!client->ok() || !client->send(sourceHead(mount, password, false))) {
                    return false;
                }
                if (client->readHead(5s).rfind("HTTP/1.1 200 OK", 0) != 0) {
                    return false;
                }
                admitted = std::move(client);
                return true;
            },
            timeout, 200ms);
        return admitted;
    }
};

// Hundreds of encoders connecting and resetting before, during and after the answer, with plain, hashed
// and webhook passwords, while listeners come and go: the process stays up, every mount is usable again
// with exactly one live source, the long-running listener keeps receiving audio, and no descriptor leaks.
TEST_F(EncoderRoadTest, EncodersResettingAtEveryStageLeaveEveryMountUsable) {
    const std::string hashed = hashPassword("hashed pass");
    const int hookPort = freePort();
    writeFile(tree.root() / "hook.py", roadWebhookScript);
    spawn("webhook", "python3", {(tree.root() / "hook.py").string(), std::to_string(hookPort)});
    ASSERT_TRUE(waitUntil([&] { return canConnect(hookPort); }, 10s));
    const std::string fallback = "<fallback-mount>/fallback</fallback-mount><fallback-override>1</fallback-override>";
    startServer(mountXml("/plain", fallback) + mountXml("/hashed", fallback, hashed) +
                mountXml("/hooked",
                         fallback + "<authentication type=\"url\"><option name=\"stream_auth\" value=\"http://127.0.0.1:" +
                             std::to_string(hookPort) + "/auth\"/></authentication>",
                         "unused") +
                mountXml("/fallback"));
    const std::string audio = mp3Audio(20);

    ffmpegEncoder("fallback-encoder", "/fallback", "hackme", 300);
    ASSERT_TRUE(waitForLog("/fallback: Source connected from")) << server->output();
    // A listener that stays throughout: it plays /plain while a source is there, else the fallback.
    std::atomic<bool> listening{true};
    std::atomic<std::size_t> heard{0};
    std::atomic<bool> listenerDropped{false};
    struct JoinOnExit {
        std::atomic<bool>& flag;
        std::thread thread;
        ~JoinOnExit() {
            flag = false;
            if (thread.joinable()) {
                thread.join();
            }
        }
    };
    JoinOnExit steadyListener{listening, std::thread([&] {
        RawClient client(port);
        client.send("GET /plain HTTP/1.1\r\nHost: x\r\nUser-Agent: steady\r\n\r\n");
        while (listening) {
            if (!client.readSome(50ms)) {
                listenerDropped = true;
                break;
            }
            heard = client.bytesRead;
        }
    })};
    ASSERT_TRUE(waitUntil([&] { return heard.load() > 20000; }, 15s)) << "the steady listener hears nothing";
    const pid_t pid = server->process().pid();
    const int baseline = descriptorCount(pid);

    struct Mount {
        const char* name;
        const char* password;
    };
    const std::vector<Mount> mounts = {{"/plain", "hackme"}, {"/hashed", "hashed pass"}, {"/hooked", "hook"}};
    constexpr int threads = 8;
    constexpr int rounds = 40;
    std::atomic<int> answered{0};
    std::atomic<int> admitted{0};
    std::vector<std::thread> storm;
    for (int t = 0; t < threads; ++t) {
        storm.emplace_back([&, t] {
            std::mt19937 random(static_cast<unsigned>(1000 + t));
            for (int round = 0; round < rounds; ++round) {
                const Mount& mount = mounts[random() % mounts.size()];
                const int stage = static_cast<int>(random() % 7);
                // Wrong passwords come from an address of their own: the failed-login limit locks it out,
                // and the checks after the storm come from 127.0.0.1.
                RawClient client(port, stage == 5 ? "127.0.0.2" : nullptr);
                if (!client.ok()) {
                    continue;
                }
                const std::string head = sourceHead(mount.name, stage == 5 ? "wrong" : mount.password, stage == 4);
                switch (stage) {
                case 0: // inside the request head
                    client.send(head.substr(0, head.size() / 2));
                    client.reset();
                    break;
                case 1: // right after the head, before any answer
                    client.send(head);
                    client.reset();
                    break;
                case 2: // during admission, with early audio behind the head
                    client.send(head + audio.substr(0, 4000));
                    std::this_thread::sleep_for(std::chrono::milliseconds(random() % 5));
                    client.reset();
                    break;
                case 3:   // after the answer, in the middle of the audio
                case 4: { // the same, taking the mount over with a kick
                    client.send(head);
                    const std::string answer = client.readHead(10s);
                    if (!answer.empty()) {
                        ++answered;
                    }
                    if (answer.rfind("HTTP/1.1 200 OK", 0) == 0) {
                        ++admitted;
                        const std::size_t offset = (random() % 100) * 1000;
                        client.send(audio.substr(offset, 8000 + random() % 30000));
                        std::this_thread::sleep_for(std::chrono::milliseconds(random() % 300));
                    }
                    if (random() % 2 == 0) {
                        client.reset();
                    }
                    break;
                }
                case 5: { // a wrong password
                    client.send(head);
                    if (!client.readHead(10s).empty()) {
                        ++answered;
                    }
                    break;
                }
                default: { // a listener that joins for a moment
                    client.send(std::string("GET ") + mount.name + " HTTP/1.1\r\nHost: x\r\n\r\n");
                    for (int i = 0; i < 4 && client.readSome(50ms); ++i) {
                    }
                    if (random() % 2 == 0) {
                        client.reset();
                    }
                    break;
                }
                }
            }
        });
    }
    for (auto& thread : storm) {
        thread.join();
    }
    ASSERT_TRUE(server->process().running()) << server->output();
    EXPECT_GT(answered.load(), 0);
    EXPECT_GT(admitted.load(), 0);

    // Every mount is free again once its encoders are gone, takes a new encoder, and refuses a second.
    for (const Mount& mount : mounts) {
        SCOPED_TRACE(mount.name);
        auto first = admittedEncoder(mount.name, mount.password);
        ASSERT_TRUE(first) << "no encoder is admitted after the storm\n" << server->output();
        first->send(audio.substr(0, 32000));
        RawClient second(port);
        second.send(sourceHead(mount.name, mount.password, false));
        EXPECT_THAT(second.readHead(10s), StartsWith("HTTP/1.1 403 Mountpoint in use"));
        first->close();
    }

    EXPECT_FALSE(listenerDropped.load()) << "the steady listener was dropped";
    const std::size_t before = heard.load();
    EXPECT_TRUE(waitUntil([&] { return heard.load() > before + 16000; }, 10s)) << "the steady listener stalled";
    listening = false;
    steadyListener.thread.join();

    // No descriptor is left behind by the connections that came and went.
    EXPECT_TRUE(waitUntil([&] { return descriptorCount(pid) <= baseline; }, 30s, 200ms))
        << descriptorCount(pid) << " descriptors open, " << baseline << " before";
    ASSERT_TRUE(server->process().running());
    EXPECT_THAT(server->output(), Not(HasSubstr("Request failed: remote_endpoint")));
}

// Two encoders kicking at the same moment, round after round: neither crashes the server, each meets the
// live session, and the mount ends with one live source.
TEST_F(EncoderRoadTest, KickersInPairsLeaveOneLiveSource) {
    startServer(mountXml("/live"));
    const std::string audio = mp3Audio(10);
    auto holder = admittedEncoder("/live", "hackme");
    ASSERT_TRUE(holder);
    holder->send(audio.substr(0, 16000));

    constexpr int rounds = 25;
    std::barrier start(2);
    std::atomic<int> admitted{0};
    std::atomic<int> refused{0};
    std::vector<std::unique_ptr<RawClient>> lastOnes(2);
    auto kicker = [&](int index) {
        for (int round = 0; round < rounds; ++round) {
            auto client = std::make_unique<RawClient>(port);
            start.arrive_and_wait();
            client->send(sourceHead("/live", "hackme", true) + audio.substr(static_cast<std::size_t>(round) * 1000, 3000));
            const std::string answer = client->readHead(10s);
            if (answer.rfind("HTTP/1.1 200 OK", 0) == 0) {
                ++admitted;
                client->send(audio.substr(20000, 4000));
            } else if (answer.rfind("HTTP/1.1 403", 0) == 0) {
                ++refused;
            }
            lastOnes[static_cast<std::size_t>(index)] = std::move(client);
        }
    };
    std::thread a(kicker, 0);
    std::thread b(kicker, 1);
    a.join();
    b.join();
    ASSERT_TRUE(server->process().running()) << server->output();
    EXPECT_EQ(2 * rounds, admitted.load() + refused.load());
    EXPECT_GT(admitted.load(), rounds);
    EXPECT_THAT(server->output(), Not(HasSubstr("/invalid")));

    // One live source: an encoder without kick is refused while a kicker still streams.
    RawClient late(port);
    late.send(sourceHead("/live", "hackme", false));
    EXPECT_THAT(late.readHead(10s), StartsWith("HTTP/1.1 403 Mountpoint in use"));
    holder.reset();
    lastOnes.clear();
    auto fresh = admittedEncoder("/live", "hackme");
    EXPECT_TRUE(fresh) << server->output();
}

// Players that never read fill their bounded send buffer and are closed by the write deadline; a player
// that reads decodes on undisturbed.
TEST_F(EncoderRoadTest, ListenersThatNeverReadAreClosedWhileOthersPlayOn) {
    if (!haveTool("ffprobe")) {
        GTEST_SKIP() << "ffprobe is needed";
    }
    startServer(mountXml("/big"), ServerOptions{{}, "listener_inactivity_ms=4000"});
    // Twice the pace of playback: the server relays what comes, so the sleepers' buffers fill and the
    // player's 30 s arrive in half the time.
    std::vector<std::string> fast = toneEncoderArgs(port, "/big", 200, "source:hackme", 330, "320k");
    const auto re = std::find(fast.begin(), fast.end(), "-re");
    fast.insert(fast.erase(re), {"-readrate", "2"});
    spawn("encoder", "ffmpeg", fast);
    ASSERT_TRUE(waitForLog("/big: Source connected from")) << server->output();

    constexpr int stalled = 40;
    std::vector<std::unique_ptr<RawClient>> sleepers;
    for (int i = 0; i < stalled; ++i) {
        auto client = std::make_unique<RawClient>(port, nullptr, 4096);
        ASSERT_TRUE(client->ok());
        client->send("GET /big HTTP/1.1\r\nHost: x\r\nUser-Agent: never-reads\r\n\r\n");
        sleepers.push_back(std::move(client));
    }
    ChildProcess& player =
        spawn("player", "ffmpeg",
              {"-hide_banner", "-nostdin", "-nostats", "-loglevel", "error", "-xerror", "-rw_timeout", "10000000", "-i",
               "http://127.0.0.1:" + std::to_string(port) + "/big", "-t", "30", "-f", "null", "-"});

    // Each closed listener writes its access-log line; the sleepers' lines name their user agent.
    const auto accessLog = tree.log() / "access.log";
    EXPECT_TRUE(waitUntil([&] { return countOf(readFile(accessLog), "\"never-reads\"") >= stalled; }, 60s, 500ms))
        << countOf(readFile(accessLog), "\"never-reads\"") << " of " << stalled << " closed";
    EXPECT_TRUE(player.running()) << player.stderrText();
    EXPECT_EQ(0, player.waitFor(90s).value_or(-1000)) << player.stderrText();
}

// A flood of wrong logins against a hashed password is answered at once once its host's share of the
// derivation queue is full, and another host's first correct login is admitted meanwhile. Once ten of the
// flood's logins have failed, its host is locked out, and what it has not sent by then is answered 429.
TEST_F(EncoderRoadTest, WrongHashedLoginsDoNotHoldUpAnotherHostsFirstLogin) {
    // Derivations of over a hundred milliseconds: the flood is all sent long before its host's share is
    // derived, on a loaded machine too.
    const std::string hashed = quickPasswordHash("hashed pass", 160000);
    startServer(mountXml("/hashed", {}, hashed));
    constexpr int floodSize = 200;
    std::vector<std::unique_ptr<RawClient>> flood;
    for (int i = 0; i < floodSize; ++i) {
        auto client = std::make_unique<RawClient>(port);
        ASSERT_TRUE(client->ok());
        client->send(sourceHead("/hashed", "guess" + std::to_string(i), false));
        flood.push_back(std::move(client));
    }
    // The flood is queued or already answered; the other host's first login comes now.
    const auto started = std::chrono::steady_clock::now();
    RawClient encoder(port, "127.0.0.2");
    ASSERT_TRUE(encoder.ok());
    encoder.send(sourceHead("/hashed", "hashed pass", false));
    const std::string answer = encoder.readHead(30s);
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    EXPECT_THAT(answer, StartsWith("HTTP/1.1 200 OK")) << answer;
    std::cout << "[ MEASURED ] first correct login from another host admitted after " << waited.count() << " ms\n";

    int busy = 0;
    int unauthorized = 0;
    for (auto& client : flood) {
        const std::string head = client->readHead(60s);
        EXPECT_THAT(head, AnyOf(StartsWith("HTTP/1.1 401"), StartsWith("HTTP/1.1 503"), StartsWith("HTTP/1.1 429")))
            << head;
        if (head.rfind("HTTP/1.1 503", 0) == 0) {
            ++busy;
            EXPECT_THAT(head, HasSubstr("Retry-After: 1\r\n"));
        } else {
            ++unauthorized;
        }
    }
    EXPECT_GT(busy, 0);
    EXPECT_GT(unauthorized, 0);
}

} // namespace
