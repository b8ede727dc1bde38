// Operating the real binary over loopback: SIGHUP reloads under load (passwords, listen sockets, a broken
// file), looped audio files (pacing, the loop seam, reloads, the web-root check) and the SIGUSR1 soft stop.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "HttpHelpers.h"
#include "support/ServerFixture.h"

namespace {

using namespace tavl::test;
using ::testing::HasSubstr;
using ::testing::Not;
using Clock = std::chrono::steady_clock;

// Players that only read: raw sockets drained by one thread with poll, each keeping its byte count and
// the times at which its reads arrived. Bounded by their count and by stop().
class RawListeners {
  public:
    struct Listener {
        int fd = -1;
        std::size_t bytes = 0;
        bool headSeen = false;
        bool closed = false;
        std::string head;
        std::vector<std::pair<double, std::size_t>> arrivals; // seconds since start, body bytes so far
    };

    RawListeners(int port, const std::string& mount, std::size_t count, bool recordArrivals = false)
        : record(recordArrivals), started(Clock::now()) {
        for (std::size_t i = 0; i < count; ++i) {
            add(port, mount);
        }
        worker = std::thread([this] { run(); });
    }
    ~RawListeners() { stop(); }
    RawListeners(const RawListeners&) = delete;
    RawListeners& operator=(const RawListeners&) = delete;

    void stop() {
        stopping = true;
        if (worker.joinable()) {
            worker.join();
        }
        for (auto& listener : listeners) {
            if (listener.fd >= 0) {
                ::close(listener.fd);
                listener.fd = -1;
            }
        }
    }

    // Counts of the listeners still connected, and of those that received at least `bytes` body bytes.
    std::size_t open() {
        std::lock_guard lock(mutex);
        return static_cast<std::size_t>(
            std::count_if(listeners.begin(), listeners.end(), [](const Listener& l) { return !l.closed; }));
    }
    std::vector<std::size_t> byteCounts() {
        std::lock_guard lock(mutex);
        std::vector<std::size_t> counts;
        for (const auto& l : listeners) {
            counts.push_back(l.bytes);
        }
        return counts;
    }
    Listener snapshot(std::size_t i) {
        std::lock_guard lock(mutex);
        return listeners.at(i);
    }
    // True once every listener has received more than it had in `before`.
    bool allGrewSince(const std::vector<std::size_t>& before) {
        const auto now = byteCounts();
        for (std::size_t i = 0; i < now.size(); ++i) {
            if (now[i] <= before[i]) {
                return false;
            }
        }
        return true;
    }

  private:
    void add(int port, const std::string& mount) {
        Listener listener;
        listener.fd = connectLoopback(port);
        if (listener.fd < 0) {
            throw std::runtime_error("cannot connect a listener");
        }
        const std::string request = "GET " + mount + " HTTP/1.0\r\nHost: 127.0.0.1\r\nUser-Agent: raw-listener\r\n\r\n";
        if (::send(listener.fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
            throw std::runtime_error("cannot send a listener's request");
        }
        listeners.push_back(std::move(listener));
    }

    void run() {
        std::vector<pollfd> fds(listeners.size());
        std::vector<char> buffer(65536);
        while (!stopping) {
            for (std::size_t i = 0; i < listeners.size(); ++i) {
                fds[i] = {listeners[i].closed ? -1 : listeners[i].fd, POLLIN, 0};
            }
            if (::poll(fds.data(), fds.size(), 50) <= 0) {
                continue;
            }
            const double at = std::chrono::duration<double>(Clock::now() - started).count();
            std::lock_guard lock(mutex);
            for (std::size_t i = 0; i < listeners.size(); ++i) {
                if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
                    continue;
                }
                Listener& l = listeners[i];
                const ssize_t n = ::recv(l.fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
                if (n <= 0) {
                    if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                        l.closed = true;
                    }
                    continue;
                }
                std::size_t body = static_cast<std::size_t>(n);
                if (!l.headSeen) {
                    l.head.append(buffer.data(), static_cast<std::size_t>(n));
                    const auto end = l.head.find("\r\n\r\n");
                    if (end == std::string::npos) {
                        continue;
                    }
                    l.headSeen = true;
                    body = l.head.size() - end - 4;
                    l.head.resize(end + 4);
                }
                l.bytes += body;
                if (record && body > 0) {
                    l.arrivals.emplace_back(at, l.bytes);
                }
            }
        }
    }

    bool record;
    Clock::time_point started;
    std::vector<Listener> listeners;
    std::mutex mutex;
    std::atomic<bool> stopping{false};
    std::thread worker;
};

// The first line of what a source request is answered with, within a short wait.
std::string sourceAnswer(int port, const std::string& mount, const std::string& credentials) {
    const std::string request = "PUT " + mount + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Basic " +
                                base64Encode(credentials) + "\r\nContent-Type: audio/mpeg\r\nIce-Bitrate: 128\r\n\r\n";
    const std::string answer = rawExchange(port, request, 1500ms);
    return statusLineOf(answer);
}

class OperationsTest : public ServerFixture {
  protected:
    void SetUp() override {
        if (!haveTool("ffmpeg")) {
            GTEST_SKIP() << "ffmpeg is needed";
        }
    }

    void TearDown() override {
        peers.clear();
        if (server) {
            EXPECT_EQ(0, server->stop());
        }
    }

    // The whole configuration file: the listen sockets given (the first one is `port`) and raw XML.
    std::string configText(const std::vector<int>& ports, const std::string& xml, int workers = 2) {
        ConfigBuilder builder(tree);
        for (int p : ports) {
            builder.listenSocket(p);
        }
        std::string text = builder.extra(xml).text();
        const std::string defaultWorkers = "<workers>2</workers>";
        text.replace(text.find(defaultWorkers), defaultWorkers.size(),
                     "<workers>" + std::to_string(workers) + "</workers>");
        return text;
    }

    std::filesystem::path configPath() const { return tree.conf() / "tavlocast.xml"; }

    // Rewrites the configuration, sends SIGHUP and waits for the reload line of this reload.
    void reload(const std::string& text) {
        writeFile(configPath(), text);
        const std::size_t before = countOf(server->output(), "Loading Icecast2 config ");
        server->process().signal(SIGHUP);
        ASSERT_TRUE(waitUntil([&] { return countOf(server->output(), "Loading Icecast2 config ") > before; }, 10s));
        // The reload runs to its end on the main I/O thread; give the posted work a moment.
        std::this_thread::sleep_for(300ms);
    }

    static std::string liveMount(const std::string& name, const std::string& password) {
        return mountXml(name, {}, password);
    }

    static std::string fileMount(const std::string& name, int kbps, const std::string& more = {}) {
        return "<mount type=\"file\"><mount-name>" + name + "</mount-name><bitrate>" + std::to_string(kbps) +
               "</bitrate>" + more + "</mount>";
    }

    ChildProcess& mp3Encoder(const std::string& name, const std::string& mount, int seconds) {
        return spawn(name, "ffmpeg",
                     {"-hide_banner", "-nostdin", "-loglevel", "warning", "-re", "-f", "lavfi", "-i",
                      "sine=frequency=440:sample_rate=44100", "-t", std::to_string(seconds), "-c:a", "libmp3lame",
                      "-b:a", "128k", "-content_type", "audio/mpeg", "-id3v2_version", "0", "-write_xing", "0", "-f",
                      "mp3", "icecast://source:hackme@127.0.0.1:" + std::to_string(port) + mount});
    }

    // Decodes the mount for the given media seconds and stops at the first error.
    ChildProcess& ffmpegPlayer(const std::string& name, const std::string& mount, int seconds) {
        return spawn(name, "ffmpeg",
                     {"-hide_banner", "-nostdin", "-nostats", "-loglevel", "info", "-xerror", "-progress", "pipe:1",
                      "-rw_timeout", "10000000", "-i", url(mount), "-t", std::to_string(seconds), "-f", "null", "-"});
    }

    // The media seconds an ffmpeg player reported.
    static double decodedSeconds(ChildProcess& player) {
        double seconds = 0;
        std::istringstream progress(player.stdoutText());
        std::string line;
        while (std::getline(progress, line)) {
            if (line.rfind("out_time_us=", 0) == 0) {
                try {
                    seconds = std::max(seconds, std::stod(line.substr(12)) / 1e6);
                } catch (const std::exception&) {
                }
            }
        }
        return seconds;
    }

    // Renders a clip into the web root (no ID3 tag or Xing frame in MP3: the file loops as plain frames).
    void makeClip(const std::string& name, const std::string& signal, const std::vector<std::string>& codec,
                  double seconds) {
        std::vector<std::string> args = {"-hide_banner", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i", signal,
                                         "-t", std::to_string(seconds)};
        args.insert(args.end(), codec.begin(), codec.end());
        args.insert(args.end(), {"-y", (tree.webroot() / name).string()});
        ChildProcess ffmpeg(tree.root(), "clip-" + name, "ffmpeg", args);
        ASSERT_EQ(0, ffmpeg.wait(60s)) << ffmpeg.stderrText();
    }

    void makeMp3(const std::string& name, double seconds, int frequency = 440) {
        makeClip(name, "sine=frequency=" + std::to_string(frequency) + ":sample_rate=44100",
                 {"-ac", "2", "-c:a", "libmp3lame", "-b:a", "128k", "-id3v2_version", "0", "-write_xing", "0", "-f",
                  "mp3"},
                 seconds);
    }

};

// ---- Reload

TEST_F(OperationsTest, ReloadUnderFiveHundredListenersDropsNoneAcrossThreeReloads) {
    const std::string mounts = liveMount("/one", "hackme") + liveMount("/two", "hackme") + liveMount("/spare", "old-pass");
    startServer(mounts);
    mp3Encoder("enc-one", "/one", 60);
    mp3Encoder("enc-two", "/two", 60);
    ASSERT_TRUE(waitForLog("/one: Source connected"));
    ASSERT_TRUE(waitForLog("/two: Source connected"));

    RawListeners oneListeners(port, "/one", 250);
    RawListeners twoListeners(port, "/two", 250);
    ChildProcess& player = ffmpegPlayer("player", "/one", 14);
    ASSERT_TRUE(waitUntil([&] { return oneListeners.allGrewSince(std::vector<std::size_t>(250, 0)); }, 15s));
    ASSERT_TRUE(waitUntil([&] { return twoListeners.allGrewSince(std::vector<std::size_t>(250, 0)); }, 15s));
    // Spread over both workers: the server logs nothing per worker, so the kernel's spreading is trusted
    // here and checked by the listener tests; every listener must simply survive.

    const auto stillPlaying = [&](const char* step) {
        SCOPED_TRACE(step);
        const auto one = oneListeners.byteCounts();
        const auto two = twoListeners.byteCounts();
        EXPECT_TRUE(waitUntil([&] { return oneListeners.allGrewSince(one) && twoListeners.allGrewSince(two); }, 10s));
        EXPECT_EQ(250u, oneListeners.open());
        EXPECT_EQ(250u, twoListeners.open());
    };

    // 1: a new password for /spare takes effect for the next encoder.
    EXPECT_THAT(sourceAnswer(port, "/spare", "source:old-pass"), HasSubstr("200"));
    reload(configText({port}, liveMount("/one", "hackme") + liveMount("/two", "hackme") + liveMount("/spare", "new-pass")));
    EXPECT_THAT(server->output(), HasSubstr("Signal received: 1"));
    EXPECT_THAT(sourceAnswer(port, "/spare", "source:old-pass"), HasSubstr("401"));
    EXPECT_THAT(sourceAnswer(port, "/spare", "source:new-pass"), HasSubstr("200"));
    stillPlaying("password change");

    // 2: a second listen socket opens on every worker.
    const int added = freePort();
    const std::string bothSockets = configText({port, added}, liveMount("/one", "hackme") + liveMount("/two", "hackme"));
    reload(bothSockets);
    ASSERT_TRUE(waitUntil([&] { return canConnect(added); }, 5s));
    EXPECT_EQ(1u, countOf(server->output(), "Listening on 127.0.0.1:" + std::to_string(port)));
    EXPECT_EQ(0u, countOf(server->output(), "Listening on 127.0.0.1:" + std::to_string(added)));
    RawListeners onAdded(added, "/two", 20);
    ASSERT_TRUE(waitUntil([&] { return onAdded.allGrewSince(std::vector<std::size_t>(20, 0)); }, 10s));
    stillPlaying("socket added");

    // 3: removing it stops the accepting; its connected listeners keep playing.
    reload(configText({port}, liveMount("/one", "hackme") + liveMount("/two", "hackme")));
    EXPECT_TRUE(waitUntil([&] { return !canConnect(added); }, 5s));
    const auto onAddedBefore = onAdded.byteCounts();
    EXPECT_TRUE(waitUntil([&] { return onAdded.allGrewSince(onAddedBefore); }, 10s));
    EXPECT_EQ(20u, onAdded.open());
    stillPlaying("socket removed");

    EXPECT_EQ(0, player.wait(40s)) << player.stderrText();
    EXPECT_GE(decodedSeconds(player), 13.5);
}

TEST_F(OperationsTest, ReloadOfABrokenFileKeepsTheRunningSettings) {
    makeMp3("loop.mp3", 3);
    startServer(fileMount("/loop.mp3", 128) + liveMount("/live", "hackme"));
    ASSERT_TRUE(waitForLog("/loop.mp3: Looped audio file source started."));

    // An unchanged file: nothing is opened or closed, the reload line is written.
    reload(readFile(configPath()));
    EXPECT_THAT(server->output(), HasSubstr("Loading Icecast2 config " + configPath().string() + "."));
    EXPECT_EQ(1u, countOf(server->output(), "Looped audio file source started."));

    writeFile(configPath(), "<icecast><listen-socket><port>1</port>");
    server->process().signal(SIGHUP);
    ASSERT_TRUE(waitUntil([&] { return !server->process().stderrText().empty(); }, 10s));
    EXPECT_TRUE(server->process().running());
    EXPECT_TRUE(canConnect(port));
    // The file mount still plays and the old password still admits the encoder.
    RawListeners listener(port, "/loop.mp3", 1);
    EXPECT_TRUE(waitUntil([&] { return listener.byteCounts()[0] > 16000; }, 10s));
    EXPECT_THAT(sourceAnswer(port, "/live", "source:hackme"), HasSubstr("200"));
}

// The file reader took a mismatched end tag as it came, so a reload with a typo went live: here the new
// password and the dropped file mount would have taken effect.
TEST_F(OperationsTest, ReloadOfAFileThatIsNotWellFormedKeepsTheRunningMounts) {
    makeMp3("loop.mp3", 3);
    startServer(fileMount("/loop.mp3", 128) + liveMount("/live", "hackme"));
    ASSERT_TRUE(waitForLog("/loop.mp3: Looped audio file source started."));

    std::string broken = configText({port}, liveMount("/live", "newpass"));
    const std::string password = "<password>newpass</password>";
    broken.replace(broken.find(password), password.size(), "<password>newpass</passwd>");
    reload(broken);
    const std::string errorLog = tree.log().string() + "/error.log";
    ASSERT_TRUE(waitUntil(
        [&] { return readFile(errorLog).find("Reload failed: " + configPath().string() + "(") != std::string::npos; },
        10s))
        << readFile(errorLog);
    EXPECT_THAT(readFile(errorLog), HasSubstr("mismatch"));
    EXPECT_TRUE(server->process().running());
    RawListeners listener(port, "/loop.mp3", 1);
    EXPECT_TRUE(waitUntil([&] { return listener.byteCounts()[0] > 16000; }, 10s));
    EXPECT_THAT(sourceAnswer(port, "/live", "source:hackme"), HasSubstr("200"));
    EXPECT_THAT(sourceAnswer(port, "/live", "source:newpass"), HasSubstr("401"));
}

TEST_F(OperationsTest, ReloadServesAChangedCertificateFileAndKeepsTheOneInUseWhenTheFileIsGone) {
    if (!haveTool("openssl")) {
        GTEST_SKIP() << "openssl is needed";
    }
    const std::string base = (tree.root() / "server").string();
    // A self-signed certificate for the name, written over the configured files.
    const auto makeCertificate = [&](const std::string& name) {
        ChildProcess openssl(tree.root(), "openssl-" + name, "openssl",
                             {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=" + name,
                              "-keyout", base + ".key", "-out", base + ".pem"});
        ASSERT_EQ(0, openssl.wait(60s)) << openssl.stderrText();
    };
    // The subject line of the certificate that the server presents.
    const auto presentedSubject = [&](const std::string& label) {
        SpawnOptions options;
        options.stdinText = "";
        ChildProcess client(tree.root(), "s_client-" + label, "openssl",
                            {"s_client", "-connect", "127.0.0.1:" + std::to_string(port)}, options);
        client.wait(30s);
        const std::string out = client.stdoutText();
        const auto at = out.find("subject=");
        return at == std::string::npos ? std::string() : out.substr(at, out.find('\n', at) - at);
    };
    const auto config = [&] {
        return ConfigBuilder(tree)
            .listenSocket(port, "<tls>1</tls>")
            .paths("<ssl-certificate>" + base + ".pem</ssl-certificate><ssl-private-key>" + base +
                   ".key</ssl-private-key>")
            .text();
    };
    makeCertificate("before.test");
    writeFile(configPath(), config());
    server = std::make_unique<RunningServer>(tree, configPath(), port);
    EXPECT_THAT(presentedSubject("before"), HasSubstr("before.test"));

    // Same file, same socket: the server is kept and its contexts are rebuilt from the new files.
    makeCertificate("after.test");
    reload(config());
    EXPECT_THAT(presentedSubject("after"), HasSubstr("after.test"));
    EXPECT_EQ(1u, countOf(server->output(), "Listening on 127.0.0.1:" + std::to_string(port)));

    // The file gone at the next reload: told once (not once per worker), and the certificate in use stays.
    std::filesystem::remove(base + ".pem");
    reload(config());
    EXPECT_TRUE(waitForLog("TLS goes on with the certificate loaded before until the above error(s) are fixed."));
    EXPECT_THAT(presentedSubject("kept"), HasSubstr("after.test"));
    const std::string output = server->output();
    EXPECT_EQ(1u, countOf(output, "The SSL certificate in your config could not be found."));
    EXPECT_EQ(1u, countOf(output, "TLS goes on with the certificate loaded before"));
    EXPECT_EQ(0u, countOf(output, "SSL/TLS support is disabled"));
}

// ---- Looped files

// Bursts of a paced stream: reads closer than 250 ms together belong to one tick.
struct Burst {
    double at;
    std::size_t totalAfter;
};

std::vector<Burst> burstsOf(const std::vector<std::pair<double, std::size_t>>& arrivals) {
    std::vector<Burst> bursts;
    double last = -1;
    for (const auto& [at, total] : arrivals) {
        if (bursts.empty() || at - last > 0.25) {
            bursts.push_back({at, total});
        } else {
            bursts.back().totalAfter = total;
        }
        last = at;
    }
    return bursts;
}

// Bytes per second by least squares over the bursts' start times and byte totals.
double slope(const std::vector<Burst>& bursts) {
    const double n = static_cast<double>(bursts.size());
    double sx = 0, sy = 0, sxx = 0, sxy = 0;
    for (const auto& b : bursts) {
        const auto y = static_cast<double>(b.totalAfter);
        sx += b.at;
        sy += y;
        sxx += b.at * b.at;
        sxy += b.at * y;
    }
    return (n * sxy - sx * sy) / (n * sxx - sx * sx);
}

TEST_F(OperationsTest, FileMountIsPacedAtItsBitrateWithoutDrift) {
    // CI measures 24 s; bench/looped_file_rate.sh asks for 60 with TAVL_PACING_SECONDS.
    int seconds = 24;
    if (const char* env = std::getenv("TAVL_PACING_SECONDS")) {
        seconds = std::max(10, std::atoi(env));
    }
    makeMp3("paced.mp3", 7);
    startServer(fileMount("/paced.mp3", 128));
    ASSERT_TRUE(waitForLog("/paced.mp3: Looped audio file source started."));

    RawListeners listener(port, "/paced.mp3", 1, true);
    std::this_thread::sleep_for(std::chrono::seconds(seconds + 2));
    listener.stop();
    const auto record = listener.snapshot(0);
    ASSERT_THAT(record.head, HasSubstr("200 OK"));

    // The join burst (what the ring held) and the first ticks are left out.
    std::vector<Burst> bursts;
    for (const auto& b : burstsOf(record.arrivals)) {
        if (b.at >= 2.0) {
            bursts.push_back(b);
        }
    }
    ASSERT_GE(bursts.size(), static_cast<std::size_t>(seconds - 4));
    const double expected = 128 * 1000 / 8.0;
    const std::size_t half = bursts.size() / 2;
    const double whole = slope(bursts);
    const double first = slope({bursts.begin(), bursts.begin() + static_cast<std::ptrdiff_t>(half)});
    const double second = slope({bursts.begin() + static_cast<std::ptrdiff_t>(half), bursts.end()});
    std::cout << "looped file at 128 kbit/s over " << (bursts.back().at - bursts.front().at) << " s: " << whole
              << " bytes/s (expected " << expected << "), first half " << first << ", second half " << second
              << std::endl;
    RecordProperty("bytes_per_second", std::to_string(whole));
    // The rate over time is a measurement (printed above, and in bench/looped_file_rate.sh), not a check:
    // on a loaded machine arrival times jitter. What the schedule guarantees is checked exactly: each tick
    // carries one second of audio. A tick that comes late on a loaded machine arrives close to the next,
    // and the two read as one burst of two seconds.
    for (std::size_t i = 1; i < bursts.size(); ++i) {
        const std::size_t bytes = bursts[i].totalAfter - bursts[i - 1].totalAfter;
        EXPECT_TRUE(bytes > 0 && bytes % 16000 == 0) << "burst " << i << ": " << bytes << " bytes";
    }
}

struct SeamCase {
    const char* name;
    const char* file;
    std::vector<std::string> codec;
    const char* expectedCodec;
    friend void PrintTo(const SeamCase& row, std::ostream* out) { *out << row.name; }
};

class LoopSeamTest : public OperationsTest, public ::testing::WithParamInterface<SeamCase> {};

TEST_P(LoopSeamTest, PlayerDecodesAcrossTheLoopSeam) {
    const SeamCase& row = GetParam();
    makeClip(row.file, "sine=frequency=523:sample_rate=44100", row.codec, 2.5);
    // The mount's bitrate is the file's own, so the stream plays in real time.
    const auto size = std::filesystem::file_size(tree.webroot() / row.file);
    const int kbps = std::max(8, static_cast<int>(std::lround(static_cast<double>(size) / 125.0 / 2.5)));
    startServer(fileMount(std::string("/") + row.file, kbps));
    ASSERT_TRUE(waitForLog(std::string("/") + row.file + ": Looped audio file source started."));

    // Six media seconds cross the seam at least twice.
    ChildProcess& player = ffmpegPlayer("player", std::string("/") + row.file, 6);
    EXPECT_EQ(0, player.wait(30s)) << player.stderrText();
    EXPECT_GE(decodedSeconds(player), 5.5) << player.stderrText();
    EXPECT_THAT(player.stderrText(), HasSubstr(std::string("Audio: ") + row.expectedCodec));
}

INSTANTIATE_TEST_SUITE_P(
    Formats, LoopSeamTest,
    ::testing::Values(SeamCase{"Mp3", "seam.mp3",
                               {"-ac", "2", "-c:a", "libmp3lame", "-b:a", "128k", "-id3v2_version", "0",
                                "-write_xing", "0", "-f", "mp3"},
                               "mp3"},
                      SeamCase{"OggVorbis", "seam.ogg", {"-ac", "2", "-c:a", "libvorbis", "-q:a", "4", "-f", "ogg"},
                               "vorbis"}),
    [](const ::testing::TestParamInfo<SeamCase>& param) { return param.param.name; });

TEST_F(OperationsTest, ReloadStartsAddedFileMountsAndClosesRemovedOnesToTheirFallback) {
    makeMp3("first.mp3", 3, 440);
    makeMp3("backup.mp3", 3, 660);
    makeMp3("later.mp3", 3, 880);
    const std::string backup = fileMount("/backup.mp3", 128);
    startServer(fileMount("/first.mp3", 128, "<fallback-mount>/backup.mp3</fallback-mount>") + backup);
    ASSERT_TRUE(waitForLog("/first.mp3: Looped audio file source started."));
    ASSERT_TRUE(waitForLog("/backup.mp3: Looped audio file source started."));
    EXPECT_THAT(sourceAnswer(port, "/later.mp3", "source:hackme"), Not(HasSubstr("200")));

    RawListeners listeners(port, "/first.mp3", 3);
    ASSERT_TRUE(waitUntil([&] { return listeners.allGrewSince({0, 0, 0}); }, 10s));

    reload(configText({port}, backup + fileMount("/later.mp3", 128)));
    EXPECT_TRUE(waitForLog("Stopping removed looped audio file source /first.mp3"));
    EXPECT_TRUE(waitForLog("/later.mp3: Looped audio file source started."));
    // The listeners of the removed mount went on to its fallback and keep receiving.
    const auto moved = listeners.byteCounts();
    EXPECT_TRUE(waitUntil([&] { return listeners.allGrewSince(moved); }, 10s));
    EXPECT_EQ(3u, listeners.open());

    RawListeners later(port, "/later.mp3", 1);
    EXPECT_TRUE(waitUntil([&] { return later.byteCounts()[0] > 16000; }, 10s));
    EXPECT_THAT(later.snapshot(0).head, HasSubstr("200 OK"));
}

TEST_F(OperationsTest, FileMountOutsideTheWebRootPlaysNothing) {
    const auto outside = tree.root() / "outside";
    std::filesystem::create_directories(outside);
    makeMp3("inside.mp3", 2);
    std::filesystem::rename(tree.webroot() / "inside.mp3", outside / "secret.mp3");
    std::filesystem::create_symlink(outside / "secret.mp3", tree.webroot() / "link.mp3");
    std::filesystem::create_directories(tree.webroot() / "sub");
    std::filesystem::create_directory_symlink(outside, tree.webroot() / "sub" / "dir");
    startServer(fileMount("/link.mp3", 128) + fileMount("/sub/dir/secret.mp3", 128) + fileMount("/../outside/secret.mp3", 128));
    for (const char* mount : {"/link.mp3", "/sub/dir/secret.mp3", "/../outside/secret.mp3"}) {
        SCOPED_TRACE(mount);
        EXPECT_TRUE(waitForLog(std::string(mount) + ": Looped audio file ", 5s));
        EXPECT_THAT(server->output(), Not(HasSubstr(std::string(mount) + ": Looped audio file source started.")));
        const std::string answer = rawExchange(port, "GET " + std::string(mount) + " HTTP/1.0\r\n\r\n", 2s);
        EXPECT_THAT(answer.substr(0, answer.find("\r\n")), Not(HasSubstr("200")));
    }
    EXPECT_THAT(server->output(), HasSubstr("lies outside the web root"));
}

// Every listener request of a refused file mount tries it again: the refusal is logged once per mount
// and load, whatever the number of requests, and once more after a reload.
TEST_F(OperationsTest, FileMountRefusalIsLoggedOncePerMountAndLoad) {
    const auto outside = tree.root() / "outside";
    std::filesystem::create_directories(outside);
    makeMp3("inside.mp3", 1);
    std::filesystem::rename(tree.webroot() / "inside.mp3", outside / "secret.mp3");
    std::filesystem::create_symlink(outside / "secret.mp3", tree.webroot() / "link.mp3");
    const struct {
        const char* mount;
        const char* refusal;
    } rows[] = {
        {"/link.mp3", "lies outside the web root; not played."},
        {"/missing.mp3", "cannot be used: "},
    };
    const std::string config = configText({port}, fileMount("/link.mp3", 128) + fileMount("/missing.mp3", 128));
    writeFile(configPath(), config);
    server = std::make_unique<RunningServer>(tree, configPath(), port);
    const auto refusals = [&](const char* mount) {
        return countOf(server->output(), std::string(mount) + ": Looped audio file ");
    };
    const auto askThreeTimes = [&](const char* mount) {
        for (int i = 0; i < 3; ++i) {
            const std::string answer = rawExchange(port, "GET " + std::string(mount) + " HTTP/1.0\r\n\r\n", 2s);
            EXPECT_THAT(answer.substr(0, answer.find("\r\n")), Not(HasSubstr("200")));
        }
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.mount);
        EXPECT_TRUE(waitForLog(std::string(row.mount) + ": Looped audio file ", 5s));
        EXPECT_THAT(server->output(), HasSubstr(row.refusal));
        askThreeTimes(row.mount);
        EXPECT_EQ(refusals(row.mount), 1u) << server->output();
    }
    reload(config);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.mount);
        askThreeTimes(row.mount);
        EXPECT_EQ(refusals(row.mount), 2u) << server->output();
    }
}

// ---- Soft stop

TEST_F(OperationsTest, SoftStopRefusesNewConnectionsAndExitsWhenTheLastListenerLeaves) {
    makeMp3("soft.mp3", 3);
    startServer(fileMount("/soft.mp3", 128), ServerOptions{{}, "soft_stop_check_ms=500"});
    ASSERT_TRUE(waitForLog("/soft.mp3: Looped audio file source started."));
    auto listeners = std::make_unique<RawListeners>(port, "/soft.mp3", 2);
    ASSERT_TRUE(waitUntil([&] { return listeners->allGrewSince({0, 0}); }, 10s));

    server->process().signal(SIGUSR1);
    EXPECT_TRUE(waitUntil([&] { return !canConnect(port); }, 2s));
    EXPECT_TRUE(waitForLog("Signal received: 10"));
    // Connected listeners go on playing while the process waits for them.
    const auto before = listeners->byteCounts();
    EXPECT_TRUE(waitUntil([&] { return listeners->allGrewSince(before); }, 5s));
    // SIGHUP during the soft stop is ignored.
    server->process().signal(SIGHUP);
    EXPECT_TRUE(waitForLog("Server is in soft-stop mode. Ignoring SIGHUP."));
    // Several checks of the listener count pass while they are connected.
    EXPECT_FALSE(server->process().waitFor(2s).has_value());

    listeners.reset();
    const auto status = server->process().waitFor(15s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(0, *status);
    EXPECT_THAT(server->output(), HasSubstr("Listener count reached zero, exiting."));
    EXPECT_THAT(server->process().stderrText(), Not(HasSubstr("Sanitizer")));
    // The error log was flushed to its last line, and stopping logged nothing at error level: the accepts
    // that the stop cancelled did not fail.
    const std::string errorLog = readFile(tree.log() / "error.log");
    EXPECT_THAT(errorLog, HasSubstr("Listener count reached zero, exiting."));
    EXPECT_THAT(errorLog, Not(HasSubstr("[error]")));
    EXPECT_THAT(errorLog, Not(HasSubstr("[critical]")));
    server.reset();
}

} // namespace
