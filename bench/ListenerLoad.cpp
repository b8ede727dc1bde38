// Listener load client: opens many HTTP listeners on one mount of a streaming server on this machine,
// at a steady arrival rate, and measures what each listener receives, plus the server process's CPU
// time and memory read from /proc while they listen.
//
// The sockets are drained in batches: each worker thread sleeps for a few milliseconds outside
// epoll_wait, then collects every ready socket at once and reads all that is available from each.
// On loopback the receiving side's wake-ups are charged to the sending process, so a client that waits
// in epoll_wait for every packet would make the server look far more expensive than it is.
//
// Phases: ramp (listeners arrive at --rate per second), settle (until every listener has audio or
// failed, at most --settle seconds), warm-up (--warm seconds), the measured window (--window seconds),
// then teardown (every socket closed with a reset so no TIME_WAIT is left behind).
//
// With --tls the listeners speak HTTPS: a non-blocking TLS client on each socket in the same batched loop,
// the handshake made as the listener arrives (the server's certificate checked against --ca, or the file
// SSL_CERT_FILE names, and against the host address), and the decrypted audio bytes counted.
//
// The result is printed as key=value lines on stdout; progress goes to stderr.

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

namespace {

using Nanos = int64_t;
constexpr Nanos MS = 1'000'000;
constexpr Nanos SEC = 1'000'000'000;

Nanos now() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<Nanos>(ts.tv_sec) * SEC + ts.tv_nsec;
}

void sleepUntil(Nanos deadline) {
    timespec ts{};
    ts.tv_sec = deadline / SEC;
    ts.tv_nsec = deadline % SEC;
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
}

struct Options {
    std::string host = "127.0.0.1";
    int port = 8000;
    std::string path = "/live";
    int listeners = 1000;
    double rate = 1000.0;
    int threads = 4;
    int sourceAddresses = 8; // client sockets bind to 127.0.0.2 .. 127.0.0.(1+n)
    double settle = 45.0;
    double warm = 3.0;
    double window = 20.0;
    int rampWakeMs = 2;
    int wakeMs = 10;
    int stallMs = 2000;
    double expectKbps = 128.0;
    int serverPid = 0;
    bool pinClient = false; // thread i runs on the i-th allowed CPU only
    bool icy = false;       // the players ask for ICY metadata blocks
    int rssEvery = 0;       // seconds between resident-set readings during the window; 0 = none
    bool tls = false;       // HTTPS listeners
    std::string caFile;     // trusted certificates for --tls; default: $SSL_CERT_FILE
    std::string suites;     // TLS 1.3 cipher suites offered, in order; default: the library's
};

[[noreturn]] void usage() {
    std::fprintf(stderr,
                 "ListenerLoad --port P [--host 127.0.0.1] [--path /live] [--listeners N] [--rate PER_S]\n"
                 "             [--threads T] [--source-addresses K] [--settle S] [--warm S] [--window S]\n"
                 "             [--ramp-wake-ms MS] [--wake-ms MS] [--stall-ms MS] [--expect-kbps KBPS]\n"
                 "             [--server-pid PID] [--pin-client 0|1] [--icy 0|1] [--rss-every S]\n"
                 "             [--tls 0|1] [--ca FILE] [--ciphersuites LIST]\n");
    std::exit(2);
}

Options parseOptions(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string_view key = argv[i];
        if (key == "-h" || key == "--help") {
            usage();
        }
        if (i + 1 >= argc) {
            usage();
        }
        const std::string value = argv[++i];
        if (key == "--host") {
            o.host = value;
        } else if (key == "--port") {
            o.port = std::stoi(value);
        } else if (key == "--path") {
            o.path = value;
        } else if (key == "--listeners") {
            o.listeners = std::stoi(value);
        } else if (key == "--rate") {
            o.rate = std::stod(value);
        } else if (key == "--threads") {
            o.threads = std::stoi(value);
        } else if (key == "--source-addresses") {
            o.sourceAddresses = std::stoi(value);
        } else if (key == "--settle") {
            o.settle = std::stod(value);
        } else if (key == "--warm") {
            o.warm = std::stod(value);
        } else if (key == "--window") {
            o.window = std::stod(value);
        } else if (key == "--ramp-wake-ms") {
            o.rampWakeMs = std::stoi(value);
        } else if (key == "--wake-ms") {
            o.wakeMs = std::stoi(value);
        } else if (key == "--stall-ms") {
            o.stallMs = std::stoi(value);
        } else if (key == "--expect-kbps") {
            o.expectKbps = std::stod(value);
        } else if (key == "--server-pid") {
            o.serverPid = std::stoi(value);
        } else if (key == "--pin-client") {
            o.pinClient = value == "1";
        } else if (key == "--icy") {
            o.icy = value == "1";
        } else if (key == "--rss-every") {
            o.rssEvery = std::stoi(value);
        } else if (key == "--tls") {
            o.tls = value == "1";
        } else if (key == "--ca") {
            o.caFile = value;
        } else if (key == "--ciphersuites") {
            o.suites = value;
        } else {
            usage();
        }
    }
    if (o.listeners < 1 || o.threads < 1 || o.rate <= 0 || o.sourceAddresses < 1 || o.sourceAddresses > 250 ||
        o.wakeMs < 1 || o.rampWakeMs < 1 || o.window <= 0) {
        usage();
    }
    o.threads = std::min(o.threads, o.listeners);
    if (o.tls && o.caFile.empty()) {
        if (const char* file = std::getenv("SSL_CERT_FILE"); file != nullptr) {
            o.caFile = file;
        }
    }
    if (o.tls && o.caFile.empty()) {
        std::fprintf(stderr, "--tls needs --ca FILE or SSL_CERT_FILE\n");
        std::exit(2);
    }
    return o;
}

// ---- /proc readings of the server process ----

struct ProcTimes {
    long long ticks = 0; // utime + stime
    std::map<int, std::pair<std::string, long long>> threads; // tid -> (name, ticks)
};

// Fields 14 and 15 of a stat line (utime, stime), counted after the parenthesised name.
long long statTicks(const std::string& statLine) {
    const auto close = statLine.rfind(')');
    if (close == std::string::npos) {
        return 0;
    }
    std::istringstream in(statLine.substr(close + 2));
    std::string field;
    long long utime = 0;
    long long stime = 0;
    for (int index = 3; index <= 15 && in >> field; ++index) {
        if (index == 14) {
            utime = std::stoll(field);
        } else if (index == 15) {
            stime = std::stoll(field);
        }
    }
    return utime + stime;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

ProcTimes readTimes(int pid) {
    ProcTimes times;
    if (pid <= 0) {
        return times;
    }
    const std::string base = "/proc/" + std::to_string(pid);
    times.ticks = statTicks(readFile(base + "/stat"));
    if (DIR* dir = opendir((base + "/task").c_str())) {
        while (const dirent* entry = readdir(dir)) {
            if (entry->d_name[0] == '.') {
                continue;
            }
            const std::string task = base + "/task/" + entry->d_name;
            std::string name = readFile(task + "/comm");
            while (!name.empty() && (name.back() == '\n' || name.back() == ' ')) {
                name.pop_back();
            }
            // Name and allowed CPUs, so a worker pinned to one CPU shows as "name@3".
            std::istringstream status(readFile(task + "/status"));
            std::string line;
            while (std::getline(status, line)) {
                if (line.rfind("Cpus_allowed_list:", 0) == 0) {
                    const auto first = line.find_first_not_of(" \t", 18);
                    if (first != std::string::npos) {
                        name.push_back('@');
                        name.append(line, first, std::string::npos);
                    }
                }
            }
            times.threads[std::atoi(entry->d_name)] = {name, statTicks(readFile(task + "/stat"))};
        }
        closedir(dir);
    }
    return times;
}

long rssKb(int pid) {
    if (pid <= 0) {
        return 0;
    }
    std::istringstream in(readFile("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::atol(line.c_str() + 6);
        }
    }
    return 0;
}

long fdCount(int pid) {
    long count = 0;
    if (DIR* dir = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
        while (const dirent* entry = readdir(dir)) {
            count += entry->d_name[0] != '.';
        }
        closedir(dir);
    }
    return count;
}

// ---- listeners ----

enum class State : uint8_t { NotOpened, Connecting, Handshaking, AwaitingHeaders, Streaming, Done };
enum class Outcome : uint8_t { None, ConnectError, Rejected, ClosedBeforeAudio, Dropped, TimedOut, HandshakeError };
constexpr int OUTCOMES = 7;

struct Listener {
    int fd = -1;
    SSL* ssl = nullptr;
    State state = State::NotOpened;
    Outcome outcome = Outcome::None;
    int status = 0;
    Nanos started = 0;
    Nanos firstAudio = 0;
    Nanos lastData = 0;
    Nanos maxGap = 0;
    uint64_t bodyBytes = 0;
    uint64_t reads = 0; // reads that gave bytes: over TLS, one per record
    uint64_t windowStartReads = 0;
    uint64_t windowEndReads = 0;
    uint64_t windowStartBytes = 0;
    uint64_t windowEndBytes = 0;
    bool streamingAtWindowStart = false;
    bool streamingAtWindowEnd = false;
    std::string header;
};

enum Phase : int { RAMP = 0, STEADY = 1, WINDOW = 2, WINDOW_DONE = 3, STOP = 4 };

struct Shared {
    Options options;
    SSL_CTX* tls = nullptr;
    Nanos start = 0;
    std::atomic<int> phase{RAMP};
    std::atomic<long> opened{0};
    std::atomic<long> streaming{0};
    std::atomic<long> finished{0}; // failed or closed for good
    std::atomic<int> threadsAtWindowStart{0};
    std::atomic<int> threadsAtWindowEnd{0};
    std::atomic<int> threadsStopped{0};
};

class Worker {
public:
    Worker(Shared& shared, int index) : shared_(shared) {
        const Options& o = shared.options;
        for (int i = index; i < o.listeners; i += o.threads) {
            globalIndex_.push_back(i);
        }
        listeners_.resize(globalIndex_.size());
        events_.resize(std::max<size_t>(64, listeners_.size()));
        buffer_.resize(64 * 1024);
        request_ = "GET " + o.path + " HTTP/1.0\r\nHost: " + o.host + ":" + std::to_string(o.port) +
                   "\r\nUser-Agent: ListenerLoad/1.0\r\nAccept: */*\r\n" + (o.icy ? "Icy-MetaData: 1\r\n" : "") +
                   "\r\n";
        server_.sin_family = AF_INET;
        server_.sin_port = htons(static_cast<uint16_t>(o.port));
        inet_pton(AF_INET, o.host.c_str(), &server_.sin_addr);
    }

    void run() {
        epoll_ = epoll_create1(EPOLL_CLOEXEC);
        const Options& o = shared_.options;
        Nanos tick = now();
        Nanos lastScan = tick;
        int seenPhase = RAMP;
        while (true) {
            const int phase = shared_.phase.load(std::memory_order_acquire);
            const Nanos t = now();
            if (phase != seenPhase) {
                if (seenPhase < STEADY && phase >= STEADY) {
                    abandonPending(t);
                }
                if (seenPhase < WINDOW && phase >= WINDOW) {
                    drain(t);
                    snapshotWindowStart();
                    shared_.threadsAtWindowStart.fetch_add(1);
                }
                if (seenPhase < WINDOW_DONE && phase >= WINDOW_DONE) {
                    drain(t);
                    scanGaps(t);
                    snapshotWindowEnd();
                    shared_.threadsAtWindowEnd.fetch_add(1);
                }
                seenPhase = phase;
            }
            if (phase == STOP) {
                break;
            }
            if (phase == RAMP) {
                openDue(t);
            }
            const Nanos loopStart = now();
            drain(loopStart);
            if (phase < WINDOW_DONE && loopStart - lastScan >= 100 * MS) {
                scanGaps(loopStart);
                lastScan = loopStart;
            }
            const Nanos loopEnd = now();
            maxLoop_ = std::max(maxLoop_, loopEnd - loopStart);
            const Nanos wake = (phase == RAMP ? o.rampWakeMs : o.wakeMs) * MS;
            tick += wake;
            if (tick < loopEnd) {
                tick = loopEnd; // fell behind: do not try to catch up with a burst of loops
            }
            sleepUntil(tick);
        }
        for (auto& l : listeners_) {
            closeReset(l);
        }
        close(epoll_);
        shared_.threadsStopped.fetch_add(1);
    }

    const std::vector<Listener>& listeners() const { return listeners_; }
    const std::string& cipher() const { return cipher_; }
    const std::string& handshakeError() const { return handshakeError_; }
    Nanos maxLoop() const { return maxLoop_; }
    long connectCallErrors() const { return connectCallErrors_; }

private:
    void openDue(Nanos t) {
        const Options& o = shared_.options;
        const double elapsed = static_cast<double>(t - shared_.start) / SEC;
        const auto due = static_cast<long>(elapsed * o.rate) + 1; // listeners due overall by now
        while (next_ < listeners_.size() && globalIndex_[next_] < due) {
            open(listeners_[next_], globalIndex_[next_], t);
            ++next_;
        }
    }

    void open(Listener& l, int global, Nanos t) {
        const Options& o = shared_.options;
        shared_.opened.fetch_add(1, std::memory_order_relaxed);
        l.started = t;
        l.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (l.fd < 0) {
            fail(l, Outcome::ConnectError);
            ++connectCallErrors_;
            return;
        }
        const int one = 1;
        setsockopt(l.fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof(one));
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(0x7f000002u + static_cast<uint32_t>(global % o.sourceAddresses));
        if (bind(l.fd, reinterpret_cast<const sockaddr*>(&local), sizeof(local)) != 0) {
            fail(l, Outcome::ConnectError);
            ++connectCallErrors_;
            return;
        }
        const int rc = connect(l.fd, reinterpret_cast<const sockaddr*>(&server_), sizeof(server_));
        if (rc != 0 && errno != EINPROGRESS) {
            fail(l, Outcome::ConnectError);
            ++connectCallErrors_;
            return;
        }
        l.state = State::Connecting;
        epoll_event ev{};
        ev.events = EPOLLOUT | EPOLLIN | EPOLLRDHUP;
        ev.data.u64 = static_cast<uint64_t>(&l - listeners_.data());
        epoll_ctl(epoll_, EPOLL_CTL_ADD, l.fd, &ev);
    }

    void drain(Nanos t) {
        // Timeout zero: the thread is never parked in epoll_wait, so the sender does not wake it.
        const int n = epoll_wait(epoll_, events_.data(), static_cast<int>(events_.size()), 0);
        for (int i = 0; i < n; ++i) {
            Listener& l = listeners_[events_[i].data.u64];
            if (l.state == State::Connecting) {
                onConnected(l, events_[i].events);
            }
            if (l.state == State::Handshaking) {
                handshake(l, t);
                continue;
            }
            if (l.state == State::AwaitingHeaders || l.state == State::Streaming) {
                if (events_[i].events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) {
                    onReadable(l, t);
                }
            }
        }
    }

    void onConnected(Listener& l, uint32_t events) {
        if (!(events & (EPOLLOUT | EPOLLERR | EPOLLHUP))) {
            return;
        }
        int error = 0;
        socklen_t length = sizeof(error);
        getsockopt(l.fd, SOL_SOCKET, SO_ERROR, &error, &length);
        if (error != 0) {
            fail(l, Outcome::ConnectError);
            return;
        }
        if (shared_.tls != nullptr) {
            l.ssl = SSL_new(shared_.tls);
            if (l.ssl == nullptr || SSL_set_fd(l.ssl, l.fd) != 1 ||
                X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(l.ssl), shared_.options.host.c_str()) != 1) {
                ERR_clear_error();
                fail(l, Outcome::HandshakeError);
                return;
            }
            SSL_set_connect_state(l.ssl);
            l.state = State::Handshaking;
            return; // the caller goes on with the handshake
        }
        const ssize_t sent = send(l.fd, request_.data(), request_.size(), MSG_NOSIGNAL);
        if (sent != static_cast<ssize_t>(request_.size())) {
            fail(l, Outcome::ConnectError);
            return;
        }
        l.state = State::AwaitingHeaders;
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLRDHUP;
        ev.data.u64 = static_cast<uint64_t>(&l - listeners_.data());
        epoll_ctl(epoll_, EPOLL_CTL_MOD, l.fd, &ev);
    }

    void watch(Listener& l, uint32_t events) {
        epoll_event ev{};
        ev.events = events | EPOLLRDHUP;
        ev.data.u64 = static_cast<uint64_t>(&l - listeners_.data());
        epoll_ctl(epoll_, EPOLL_CTL_MOD, l.fd, &ev);
    }

    // One step of the TLS handshake; once it is done the request goes out and the first records are read.
    void handshake(Listener& l, Nanos t) {
        ERR_clear_error();
        const int rc = SSL_do_handshake(l.ssl);
        if (rc != 1) {
            const int code = SSL_get_error(l.ssl, rc);
            if (code == SSL_ERROR_WANT_READ) {
                watch(l, EPOLLIN);
            } else if (code == SSL_ERROR_WANT_WRITE) {
                watch(l, EPOLLIN | EPOLLOUT);
            } else {
                noteHandshakeError(code);
                fail(l, Outcome::HandshakeError);
            }
            return;
        }
        if (cipher_.empty()) {
            cipher_ = std::string(SSL_get_version(l.ssl)) + " " + SSL_get_cipher_name(l.ssl);
        }
        ERR_clear_error();
        // The request fits in the socket's empty send buffer: one record, written whole.
        if (SSL_write(l.ssl, request_.data(), static_cast<int>(request_.size())) !=
            static_cast<int>(request_.size())) {
            ERR_clear_error();
            fail(l, Outcome::ConnectError);
            return;
        }
        l.state = State::AwaitingHeaders;
        watch(l, EPOLLIN);
        onReadable(l, t); // records that came with the handshake's last flight are already read
    }

    void noteHandshakeError(int code) {
        if (handshakeError_.empty()) {
            char text[256] = "";
            if (const unsigned long reason = ERR_peek_error(); reason != 0) {
                ERR_error_string_n(reason, text, sizeof(text));
            }
            handshakeError_ = "ssl_error=" + std::to_string(code) + " " + text;
        }
        ERR_clear_error();
    }

    void onReadableTls(Listener& l, Nanos t) {
        // Each call gives at most one record; a listener in a batch has a few.
        for (int round = 0; round < 64; ++round) {
            ERR_clear_error();
            const int n = SSL_read(l.ssl, buffer_.data(), static_cast<int>(buffer_.size()));
            if (n > 0) {
                ++l.reads;
                consume(l, buffer_.data(), static_cast<size_t>(n), t);
                if (l.state == State::Done) {
                    return;
                }
                continue;
            }
            const int code = SSL_get_error(l.ssl, n);
            if (code == SSL_ERROR_WANT_READ) {
                return;
            }
            ERR_clear_error();
            endedByServer(l, t);
            return;
        }
    }

    // End of stream or an error from the server's side.
    void endedByServer(Listener& l, Nanos t) {
        if (l.state == State::Streaming) {
            noteGap(l, t);
            fail(l, Outcome::Dropped);
        } else {
            fail(l, Outcome::ClosedBeforeAudio);
        }
    }

    void onReadable(Listener& l, Nanos t) {
        if (l.ssl != nullptr) {
            onReadableTls(l, t);
            return;
        }
        for (int round = 0; round < 16; ++round) {
            const ssize_t n = recv(l.fd, buffer_.data(), buffer_.size(), 0);
            if (n > 0) {
                ++l.reads;
                consume(l, buffer_.data(), static_cast<size_t>(n), t);
                if (l.state == State::Done) {
                    return;
                }
                if (static_cast<size_t>(n) < buffer_.size()) {
                    return; // drained; level-triggered epoll reports the socket again when more arrives
                }
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
                return;
            }
            endedByServer(l, t);
            return;
        }
    }

    void consume(Listener& l, const char* data, size_t size, Nanos t) {
        if (l.state == State::AwaitingHeaders) {
            l.header.append(data, size);
            const auto end = l.header.find("\r\n\r\n");
            if (end == std::string::npos) {
                if (l.header.size() > 16384) {
                    fail(l, Outcome::Rejected);
                }
                return;
            }
            // "HTTP/1.x 200 ..." or "ICY 200 ..."
            const auto space = l.header.find(' ');
            if (space != std::string::npos && space + 4 <= l.header.size()) {
                std::from_chars(l.header.data() + space + 1, l.header.data() + space + 4, l.status);
            }
            const size_t body = l.header.size() - (end + 4);
            std::string().swap(l.header);
            if (l.status != 200) {
                fail(l, Outcome::Rejected);
                return;
            }
            l.state = State::Streaming;
            if (body == 0) {
                return; // headers only so far; first audio still to come
            }
            size = body;
        } else if (l.state != State::Streaming) {
            return;
        }
        if (l.firstAudio == 0) {
            l.firstAudio = t;
            l.lastData = t;
            shared_.streaming.fetch_add(1, std::memory_order_relaxed);
        }
        noteGap(l, t);
        l.lastData = t;
        l.bodyBytes += size;
    }

    static void noteGap(Listener& l, Nanos t) {
        if (l.firstAudio != 0) {
            l.maxGap = std::max(l.maxGap, t - l.lastData);
        }
    }

    void scanGaps(Nanos t) {
        for (auto& l : listeners_) {
            if (l.state == State::Streaming) {
                noteGap(l, t);
            }
        }
    }

    void fail(Listener& l, Outcome outcome) {
        if (l.firstAudio != 0 && l.state != State::Done) {
            shared_.streaming.fetch_sub(1, std::memory_order_relaxed);
        }
        l.outcome = outcome;
        l.state = State::Done;
        closeReset(l);
        std::string().swap(l.header);
        shared_.finished.fetch_add(1, std::memory_order_relaxed);
    }

    void abandonPending(Nanos t) {
        // Whoever has no audio by the end of the settle time is counted as having none.
        for (auto& l : listeners_) {
            if (l.state == State::Connecting || l.state == State::Handshaking || l.state == State::AwaitingHeaders ||
                (l.state == State::Streaming && l.firstAudio == 0)) {
                fail(l, Outcome::TimedOut);
            } else if (l.state == State::NotOpened) {
                l.started = t;
                l.outcome = Outcome::TimedOut;
                l.state = State::Done;
            }
        }
    }

    void snapshotWindowStart() {
        for (auto& l : listeners_) {
            l.streamingAtWindowStart = l.state == State::Streaming && l.firstAudio != 0;
            l.windowStartBytes = l.bodyBytes;
            l.windowStartReads = l.reads;
        }
    }

    void snapshotWindowEnd() {
        for (auto& l : listeners_) {
            l.streamingAtWindowEnd = l.state == State::Streaming && l.firstAudio != 0;
            l.windowEndBytes = l.bodyBytes;
            l.windowEndReads = l.reads;
        }
    }

    void closeReset(Listener& l) {
        if (l.fd < 0) {
            return;
        }
        if (l.ssl != nullptr) {
            SSL_free(l.ssl); // no close_notify: the reset ends the connection
            l.ssl = nullptr;
        }
        const linger reset{1, 0};
        setsockopt(l.fd, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
        close(l.fd); // also leaves the epoll set
        l.fd = -1;
    }

    Shared& shared_;
    int epoll_ = -1;
    std::vector<int> globalIndex_;
    std::vector<Listener> listeners_;
    std::vector<epoll_event> events_;
    std::vector<char> buffer_;
    std::string request_;
    sockaddr_in server_{};
    size_t next_ = 0;
    Nanos maxLoop_ = 0;
    long connectCallErrors_ = 0;
    std::string cipher_;         // version and cipher of this thread's first finished handshake
    std::string handshakeError_; // the first failed handshake's reason
};

double percentile(std::vector<double>& sorted, double p) {
    if (sorted.empty()) {
        return -1;
    }
    const auto rank = static_cast<size_t>(std::max(0.0, std::ceil(p / 100.0 * sorted.size()) - 1));
    return sorted[std::min(rank, sorted.size() - 1)];
}

void waitForThreads(const std::atomic<int>& counter, int threads) {
    const Nanos deadline = now() + 30 * SEC;
    while (counter.load() < threads && now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

} // namespace

int main(int argc, char** argv) {
    Shared shared;
    shared.options = parseOptions(argc, argv);
    const Options& o = shared.options;

    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
    if (static_cast<long>(files.rlim_cur) < o.listeners + 64) {
        std::fprintf(stderr, "file-descriptor limit %ld is too low for %d listeners\n",
                     static_cast<long>(files.rlim_cur), o.listeners);
        return 2;
    }

    if (o.tls) {
        // A player's client: full handshakes (no session kept between listeners), the server's certificate
        // verified, the library's default versions, ciphers (or --ciphersuites) and groups.
        shared.tls = SSL_CTX_new(TLS_client_method());
        if (shared.tls == nullptr || SSL_CTX_load_verify_locations(shared.tls, o.caFile.c_str(), nullptr) != 1) {
            std::fprintf(stderr, "cannot load the trusted certificates from %s\n", o.caFile.c_str());
            return 2;
        }
        if (!o.suites.empty() && SSL_CTX_set_ciphersuites(shared.tls, o.suites.c_str()) != 1) {
            std::fprintf(stderr, "cipher suites not accepted: %s\n", o.suites.c_str());
            return 2;
        }
        SSL_CTX_set_verify(shared.tls, SSL_VERIFY_PEER, nullptr);
        SSL_CTX_set_session_cache_mode(shared.tls, SSL_SESS_CACHE_OFF);
    }

    const long rssIdle = rssKb(o.serverPid);
    std::vector<Worker> workers;
    workers.reserve(static_cast<size_t>(o.threads));
    for (int i = 0; i < o.threads; ++i) {
        workers.emplace_back(shared, i);
    }
    shared.start = now();
    std::vector<int> cpus;
    if (o.pinClient) {
        cpu_set_t mask;
        CPU_ZERO(&mask);
        sched_getaffinity(0, sizeof(mask), &mask);
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
            if (CPU_ISSET(cpu, &mask)) {
                cpus.push_back(cpu);
            }
        }
    }
    std::vector<std::thread> threads;
    for (size_t i = 0; i < workers.size(); ++i) {
        threads.emplace_back([&w = workers[i]] { w.run(); });
        if (!cpus.empty()) {
            // The kernel handles a loopback connection's SYN on the CPU of the connecting thread; pinning
            // spreads arrivals over all CPUs whatever the scheduler does.
            cpu_set_t one;
            CPU_ZERO(&one);
            CPU_SET(cpus[i % cpus.size()], &one);
            pthread_setaffinity_np(threads.back().native_handle(), sizeof(one), &one);
        }
    }

    // Ramp and settle: until every listener has audio or has failed, or the settle time is over.
    const Nanos rampEnd = shared.start + static_cast<Nanos>(o.listeners / o.rate * SEC);
    const Nanos settleEnd = rampEnd + static_cast<Nanos>(o.settle * SEC);
    Nanos nextReport = shared.start + 5 * SEC;
    while (now() < settleEnd) {
        const long streaming = shared.streaming.load();
        const long finished = shared.finished.load();
        if (shared.opened.load() == o.listeners && streaming + finished >= o.listeners) {
            break;
        }
        if (now() >= nextReport) {
            std::fprintf(stderr, "  t=%5.1fs opened=%ld streaming=%ld failed=%ld\n",
                         static_cast<double>(now() - shared.start) / SEC, shared.opened.load(), streaming, finished);
            nextReport += 5 * SEC;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const double settled = static_cast<double>(now() - shared.start) / SEC;
    std::fprintf(stderr, "  t=%5.1fs settled: streaming=%ld failed=%ld\n", settled, shared.streaming.load(),
                 shared.finished.load());
    shared.phase.store(STEADY, std::memory_order_release);
    std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<long>(o.warm * 1000)));

    // Measured window.
    shared.phase.store(WINDOW, std::memory_order_release);
    waitForThreads(shared.threadsAtWindowStart, o.threads);
    const Nanos windowStart = now();
    const ProcTimes before = readTimes(o.serverPid);
    const long long clientBefore = statTicks(readFile("/proc/self/stat"));
    if (o.rssEvery > 0) {
        // Resident set of the server through the window, for a steady-load soak.
        std::printf("rss_at_0s_kb=%ld\n", rssKb(o.serverPid));
        std::fflush(stdout);
        for (int at = o.rssEvery; at <= static_cast<int>(o.window); at += o.rssEvery) {
            sleepUntil(windowStart + static_cast<Nanos>(at) * SEC);
            std::printf("rss_at_%ds_kb=%ld\n", at, rssKb(o.serverPid));
            std::fflush(stdout);
        }
        sleepUntil(windowStart + static_cast<Nanos>(o.window * SEC));
    } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<long>(o.window * 1000)));
    }
    const ProcTimes after = readTimes(o.serverPid);
    const long long clientAfter = statTicks(readFile("/proc/self/stat"));
    const Nanos windowEnd = now();
    const long rssLoaded = rssKb(o.serverPid);
    const long serverFds = fdCount(o.serverPid);
    const std::string serverStat = "/proc/" + std::to_string(o.serverPid) + "/stat";
    const bool serverGone = o.serverPid > 0 && (after.ticks == 0 || access(serverStat.c_str(), F_OK) != 0);
    shared.phase.store(WINDOW_DONE, std::memory_order_release);
    waitForThreads(shared.threadsAtWindowEnd, o.threads);
    shared.phase.store(STOP, std::memory_order_release);
    for (auto& t : threads) {
        t.join();
    }

    // Tally.
    long counts[OUTCOMES] = {};
    std::vector<double> listenerKbps; // over the window, of each listener streaming through it
    std::string cipher, handshakeError;
    long withAudio = 0, stalled = 0, atStart = 0, atEnd = 0, lagging = 0, connectCallErrors = 0;
    Nanos maxGap = 0, maxLoop = 0;
    uint64_t windowBytes = 0;
    uint64_t windowReads = 0;
    std::vector<double> ttfb;
    const double windowSeconds = static_cast<double>(windowEnd - windowStart) / SEC;
    const double expectedBytes = o.expectKbps * 1000.0 / 8.0 * windowSeconds;
    for (const auto& w : workers) {
        maxLoop = std::max(maxLoop, w.maxLoop());
        connectCallErrors += w.connectCallErrors();
        if (cipher.empty()) {
            cipher = w.cipher();
        }
        if (handshakeError.empty()) {
            handshakeError = w.handshakeError();
        }
        for (const auto& l : w.listeners()) {
            counts[static_cast<int>(l.outcome)]++;
            if (l.firstAudio != 0) {
                ++withAudio;
                ttfb.push_back(static_cast<double>(l.firstAudio - l.started) / MS);
                maxGap = std::max(maxGap, l.maxGap);
                stalled += l.maxGap > o.stallMs * MS;
            }
            atStart += l.streamingAtWindowStart;
            atEnd += l.streamingAtWindowEnd;
            if (l.streamingAtWindowStart && l.streamingAtWindowEnd) {
                const uint64_t got = l.windowEndBytes - l.windowStartBytes;
                windowBytes += got;
                windowReads += l.windowEndReads - l.windowStartReads;
                listenerKbps.push_back(static_cast<double>(got) * 8 / 1000 / windowSeconds);
                lagging += static_cast<double>(got) < 0.9 * expectedBytes;
            }
        }
    }
    std::sort(ttfb.begin(), ttfb.end());
    std::sort(listenerKbps.begin(), listenerKbps.end());
    const double tick = 1e6 / static_cast<double>(sysconf(_SC_CLK_TCK)); // µs per clock tick
    const double cpuUs = serverGone ? -1.0 : static_cast<double>(after.ticks - before.ticks) * tick;
    const double avgListeners = (atStart + atEnd) / 2.0;
    const long both = std::max(1L, std::min(atStart, atEnd));

    if (serverGone) {
        std::printf("server_exited=1\n");
    }
    std::printf("listeners=%d\n", o.listeners);
    std::printf("rate=%.0f\n", o.rate);
    std::printf("settled_s=%.1f\n", settled);
    std::printf("with_audio=%ld\n", withAudio);
    std::printf("no_audio=%ld\n", static_cast<long>(o.listeners) - withAudio);
    std::printf("timed_out=%ld\n", counts[static_cast<int>(Outcome::TimedOut)]);
    std::printf("connect_errors=%ld\n", counts[static_cast<int>(Outcome::ConnectError)]);
    std::printf("connect_call_errors=%ld\n", connectCallErrors);
    std::printf("rejected=%ld\n", counts[static_cast<int>(Outcome::Rejected)]);
    std::printf("closed_before_audio=%ld\n", counts[static_cast<int>(Outcome::ClosedBeforeAudio)]);
    std::printf("dropped=%ld\n", counts[static_cast<int>(Outcome::Dropped)]);
    std::printf("stalled=%ld\n", stalled);
    std::printf("max_gap_ms=%.0f\n", static_cast<double>(maxGap) / MS);
    std::printf("ttfb_p50_ms=%.1f\n", percentile(ttfb, 50));
    std::printf("ttfb_p99_ms=%.1f\n", percentile(ttfb, 99));
    std::printf("ttfb_max_ms=%.1f\n", ttfb.empty() ? -1.0 : ttfb.back());
    std::printf("window_s=%.2f\n", windowSeconds);
    std::printf("streaming_window_start=%ld\n", atStart);
    std::printf("streaming_window_end=%ld\n", atEnd);
    std::printf("window_kbps_per_listener=%.1f\n", static_cast<double>(windowBytes) * 8 / 1000 / windowSeconds / both);
    std::printf("lagging=%ld\n", lagging);
    // The slowest and the median listener, and those under 90% of the stream's rate with the ones that were
    // streaming at the window's start and gone at its end.
    std::printf("listener_kbps_min=%.1f\n", listenerKbps.empty() ? -1.0 : listenerKbps.front());
    std::printf("listener_kbps_median=%.1f\n", percentile(listenerKbps, 50));
    std::printf("under_90_percent=%ld\n", lagging + (atStart - static_cast<long>(listenerKbps.size())));
    // Over TLS each read gives one record: the records a listener gets per second, and their audio size.
    std::printf("reads_per_listener_s=%.2f\n",
                static_cast<double>(windowReads) / windowSeconds / std::max<size_t>(1, listenerKbps.size()));
    std::printf("bytes_per_read=%.0f\n", static_cast<double>(windowBytes) / std::max<uint64_t>(1, windowReads));
    std::printf("tls=%d\n", o.tls ? 1 : 0);
    if (o.tls) {
        std::printf("tls_cipher=%s\n", cipher.empty() ? "-" : cipher.c_str());
        std::printf("handshake_errors=%ld\n", counts[static_cast<int>(Outcome::HandshakeError)]);
        if (!handshakeError.empty()) {
            std::printf("first_handshake_error=%s\n", handshakeError.c_str());
        }
    }
    std::printf("server_cpu_s=%.2f\n", cpuUs / 1e6);
    std::printf("server_cpu_cores=%.3f\n", cpuUs / 1e6 / windowSeconds);
    std::printf("cpu_us_per_listener_s=%.2f\n", avgListeners > 0 ? cpuUs / (avgListeners * windowSeconds) : -1.0);
    std::printf("rss_idle_kb=%ld\n", rssIdle);
    std::printf("rss_loaded_kb=%ld\n", rssLoaded);
    std::printf("rss_per_listener_kb=%.2f\n", atEnd > 0 ? static_cast<double>(rssLoaded - rssIdle) / atEnd : -1.0);
    std::printf("server_fds=%ld\n", serverFds);
    std::printf("client_cpu_cores=%.3f\n", static_cast<double>(clientAfter - clientBefore) * tick / 1e6 / windowSeconds);
    std::printf("client_max_loop_ms=%.1f\n", static_cast<double>(maxLoop) / MS);
    // Busy threads of the server over the window, in percent of one CPU.
    std::string busy;
    for (const auto& [tid, entry] : after.threads) {
        const auto old = before.threads.find(tid);
        const long long ticks = entry.second - (old == before.threads.end() ? 0 : old->second.second);
        const double percent = static_cast<double>(ticks) * tick / 1e6 / windowSeconds * 100;
        if (percent >= 0.5) {
            char item[96];
            std::snprintf(item, sizeof(item), "%s%s/%d:%.0f%%", busy.empty() ? "" : ",", entry.first.c_str(), tid,
                          percent);
            busy += item;
        }
    }
    std::printf("server_threads=%s\n", busy.empty() ? "-" : busy.c_str());
    return 0;
}
