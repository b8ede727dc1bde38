// Load program: one source fed at 128 kbit/s with MP3 frames, N listener sessions over real loopback TCP
// connections on two workers, and an epoll load client that drains its sockets in batches every 5 ms.
// Prints the server threads' CPU time per listener-second, the memory per listener (resident set growth
// / N) and the heap allocations per listener-second while streaming.
//
// The load client runs on its own thread in a process of its own (this program, started again with
// --client), so that the server's 10000 descriptors and the players' 10000 each fit the open-file limit.
//
//   ListenerLoadBench [--icy 0|1] [seconds] [listener counts...]     defaults: --icy 1 10 1000 10000
// (--icy 1: the listeners ask for ICY metadata, so the blocks go out in the sends between the audio)

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <spdlog/spdlog.h>

#include "MountConfig.h"
#include "ServerConfig.h"
#include "http/HTTPStreamingServer.h"
#include "http/ListenerRegistry.h"
#include "listener/HTTPListenerSession.h"
#include "http/Request.h"
#include "stream/HTTPSourceSession.h"
#include "support/ConfigOverride.h"
#include "support/WorkerFixture.h"

namespace {

// Counted by the operator new overloads below, on whichever thread allocates. runLoad takes the
// difference of two readings, so the setup before its measuring window does not enter the result.
// The default array and nothrow forms of new end up in these overloads and are counted too.
std::atomic<uint64_t> allocations{0};

// Out of line, so that the compiler does not pair an inlined new with free.
[[gnu::noinline]] void release(void* p) noexcept { std::free(p); }

} // namespace

// Every heap allocation of the process is counted, so that the steady stream's share can be shown.
void* operator new(std::size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    // malloc(0) may return null, which would look like exhausted memory here, and operator new has
    // to return a non-null pointer, so an empty request asks for one byte.
    if (void* p = std::malloc(size == 0 ? 1 : size)) {
        return p;
    }
    throw std::bad_alloc();
}
void* operator new(std::size_t size, std::align_val_t alignment) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    const auto align = static_cast<std::size_t>(alignment);
    // aligned_alloc wants a size that is a multiple of the alignment, so it is rounded up: 100
    // bytes at alignment 64 become 163 / 64 * 64 = 128.
    if (void* p = std::aligned_alloc(align, (size + align - 1) / align * align)) {
        return p;
    }
    throw std::bad_alloc();
}
// Memory from malloc and from aligned_alloc is both given back with free, so the four forms can
// share one release.
void operator delete(void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete(void* p, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { release(p); }

namespace {

using namespace std::chrono_literals;
using boost::asio::ip::tcp;
using Clock = std::chrono::steady_clock;

using tavl::test::Worker;

// MPEG-1 layer III at 128 kbit/s and 44100 Hz: 417 or 418 bytes (padding) every 1152 samples.
class Mp3Feeder {
  public:
    Mp3Feeder(Worker& worker, std::shared_ptr<HTTPSourceSession> source)
        : worker(worker), source(std::move(source)), timer(worker.io) {}

    // Writes the frames of the given duration in one go, without pacing. The integer division
    // rounds down: 3000 ms give 3000 * 44100 / 1152 / 1000 = 114 frames. The lambda refers to the
    // local frame count, so this relies on onStrand returning only after it has run.
    void feedFor(std::chrono::milliseconds duration) {
        const auto frames = duration.count() * 44100 / 1152 / 1000;
        worker.onStrand([&] {
            for (int64_t i = 0; i < frames; ++i) {
                writeFrame();
            }
        });
    }
    void start() {
        next = Clock::now();
        worker.onStrand([this] { schedule(); });
    }
    void stop() {
        // Cancelling is not enough by itself: a wait that has already expired may have its handler
        // queued with a success code, and the flag is what stops that one from writing and arming
        // the timer again.
        worker.onStrand([this] {
            stopped = true;
            timer.cancel();
        });
    }

  private:
    // 26122448 ns, about 26.12 ms. The division drops less than one nanosecond per frame.
    static constexpr std::chrono::nanoseconds framePeriod{1152LL * 1000000000LL / 44100};

    // An absolute schedule: every frame that is due is written, however late a wake-up is.
    void schedule() {
        // Advancing from the previous due time, not from now, keeps the delay of one wake-up from
        // shifting the frames after it.
        next += framePeriod;
        timer.expires_at(next);
        timer.async_wait(boost::asio::bind_executor(worker.server->strand, [this](const boost::system::error_code& e) {
            if (e || stopped) {
                return;
            }
            writeFrame();
            // Catches up after a late wake-up. If the handler runs 60 ms after its due time, it
            // writes the due frame, then those due at 26.12 and 52.24 ms, and schedule() arms the
            // timer for 78.37 ms.
            while (Clock::now() >= next + framePeriod) {
                next += framePeriod;
                writeFrame();
            }
            schedule();
        }));
    }
    void writeFrame() {
        // 144 * 128000 / 44100 = 417.96 bytes: pad when the running remainder asks for it.
        remainder += 144 * 128000 % 44100;
        const bool pad = remainder >= 44100;
        if (pad) {
            remainder -= 44100;
        }
        frame.assign(417 + (pad ? 1 : 0), 0x55);
        frame[0] = 0xFF;
        frame[1] = 0xFB;
        // The padding bit has to agree with the length chosen above, because an MP3 parser works
        // out from the header where the next frame begins.
        frame[2] = static_cast<uint8_t>(0x90 | (pad ? 0x02 : 0x00));
        frame[3] = 0x44;
        source->processAudio(frame.data(), frame.size());
    }

    Worker& worker;
    std::shared_ptr<HTTPSourceSession> source;
    boost::asio::steady_timer timer;
    Clock::time_point next;
    int64_t remainder = 0;
    // Kept between frames so that its storage is reused; otherwise the feeder's own allocations
    // would show up in the listeners' figure.
    std::vector<uint8_t> frame;
    // Read and written on the worker's strand, so it needs no atomic.
    bool stopped = false;
};

// The players' side, in the child process: connects `count` sockets round-robin to the ports, then drains
// them in batches every 5 ms. Each line on standard input asks for the byte total so far; end of input
// ends it.
int runPlayers(const std::vector<int>& ports, std::size_t count) {
    const int epoll = epoll_create1(0);
    for (std::size_t i = 0; i < count; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        // The order matters: runLoad accepts in the same round-robin, so with two ports
        // connections 0, 2, 4 belong to the first worker and 1, 3, 5 to the second.
        address.sin_port = htons(static_cast<uint16_t>(ports[i % ports.size()]));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            std::perror("connect");
            return 1;
        }
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.fd = fd;
        epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &event);
    }
    // The read at the end of a round must not block, or the sockets would go undrained until the
    // parent asks for a total.
    fcntl(STDIN_FILENO, F_SETFL, O_NONBLOCK);
    std::vector<epoll_event> events(4096);
    std::vector<char> buffer(65536);
    uint64_t received = 0;
    for (;;) {
        std::this_thread::sleep_for(5ms);
        for (;;) {
            // A zero timeout only collects what is ready. A full batch of 4096 may have left more
            // behind, so the inner loop goes round again; a shorter one ends the round, and so
            // does a failed wait with its -1.
            const int n = epoll_wait(epoll, events.data(), static_cast<int>(events.size()), 0);
            for (int i = 0; i < n; ++i) {
                const int fd = events[i].data.fd;
                ssize_t got = 0;
                // Reads until the socket is empty. The sockets themselves are blocking, hence
                // MSG_DONTWAIT.
                while ((got = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT)) > 0) {
                    received += static_cast<uint64_t>(got);
                }
                if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
                    // The server closed it: it would be reported readable for ever.
                    epoll_ctl(epoll, EPOLL_CTL_DEL, fd, nullptr);
                    ::close(fd);
                }
            }
            if (n < static_cast<int>(events.size())) {
                break;
            }
        }
        char request[64];
        const ssize_t got = ::read(STDIN_FILENO, request, sizeof request);
        if (got == 0) {
            return 0;
        }
        if (got > 0) {
            std::printf("%llu\n", static_cast<unsigned long long>(received));
            // Standard output is a pipe here and so fully buffered; without the flush the parent
            // would stay blocked in bytes().
            std::fflush(stdout);
        }
    }
}

// The child process of the players, talked to through two pipes.
class PlayerProcess {
  public:
    PlayerProcess(const std::vector<int>& ports, std::size_t count) {
        int toChild[2];
        int fromChild[2];
        if (pipe(toChild) != 0 || pipe(fromChild) != 0) {
            std::perror("pipe");
            std::exit(1);
        }
        std::vector<std::string> args = {"/proc/self/exe", "--client", std::to_string(count)};
        for (const int port : ports) {
            args.push_back(std::to_string(port));
        }
        // These pointers lead into the strings of args, which must stay unchanged until
        // posix_spawn has returned.
        std::vector<char*> argv;
        for (auto& arg : args) {
            argv.push_back(arg.data());
        }
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, toChild[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, fromChild[1], STDOUT_FILENO);
        // If the child kept the write end of its own standard input, it would never see end of
        // input there and the destructor would wait for it for ever.
        posix_spawn_file_actions_addclose(&actions, toChild[1]);
        posix_spawn_file_actions_addclose(&actions, fromChild[0]);
        if (posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv.data(), environ) != 0) {
            std::perror("posix_spawn");
            std::exit(1);
        }
        posix_spawn_file_actions_destroy(&actions);
        ::close(toChild[0]);
        ::close(fromChild[1]);
        requests = toChild[1];
        // The parent has closed its copy of the write end, so when the child exits, fscanf in
        // bytes() meets end of file instead of waiting.
        answers = fdopen(fromChild[0], "r");
    }
    // The request pipe has to be closed before the wait, since end of input is what makes the
    // child return. If running() has already reaped the child, waitpid fails at once and nothing
    // blocks.
    ~PlayerProcess() {
        ::close(requests);
        int status = 0;
        waitpid(pid, &status, 0);
        std::fclose(answers);
    }

    bool running() {
        int status = 0;
        // With WNOHANG the result is 0 while the child lives. Once it has exited, the first call
        // reaps it and returns its pid, and later calls return -1, so both count as not running.
        return waitpid(pid, &status, WNOHANG) == 0;
    }

    // Sends one request line and blocks until the child answers, which it does after its current
    // sleep and drain. A failed exchange also gives 0.
    uint64_t bytes() {
        if (::write(requests, "\n", 1) != 1) {
            return 0;
        }
        unsigned long long total = 0;
        if (std::fscanf(answers, "%llu", &total) != 1) {
            return 0;
        }
        return total;
    }

  private:
    pid_t pid = -1;
    int requests = -1;
    FILE* answers = nullptr;
};

// The second field of statm is the resident set in pages, hence the page size factor. The players'
// memory is not in it, as they are a separate process. An unreadable file gives 0.
long residentBytes() {
    long pages = 0;
    long resident = 0;
    if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2) {
            resident = 0;
        }
        std::fclose(statm);
    }
    return resident * sysconf(_SC_PAGESIZE);
}

// Raises the open-file limit to the hard limit, and the hard limit too when that is not enough and the
// process may (root). Returns the soft limit in force.
rlim_t raiseFileLimit(rlim_t needed) {
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_max < needed) {
        rlimit larger{needed, needed};
        if (setrlimit(RLIMIT_NOFILE, &larger) == 0) {
            return needed;
        }
    }
    // Raising the soft limit up to the hard one needs no privilege. With 10256 needed, a hard
    // limit of 4096 and no root, 4096 is returned and main skips the larger counts.
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
    getrlimit(RLIMIT_NOFILE, &limit);
    return limit.rlim_cur;
}

void runLoad(std::size_t count, int seconds, unsigned long icyMetadata) {
    // Declared before the workers and therefore destroyed after them, as they and the posted
    // handlers refer to it.
    ListenerRegistry registry;
    std::vector<std::unique_ptr<Worker>> workers;
    workers.push_back(std::make_unique<Worker>(&registry));
    workers.push_back(std::make_unique<Worker>(&registry));
    Worker& first = *workers.front();

    auto source = std::make_shared<HTTPSourceSession>(
        tls_socket_t(first.io, nullptr, false), first.server.get(),
        internalRequest("SOURCE /live HTTP/1.0", "/live",
                        std::map<std::string, std::string>{{"content-type", "audio/mpeg"}, {"ice-bitrate", "128"}}),
        std::string("127.0.0.1"));
    first.onStrand([&] { source->parseSourceHeaders(); });
    Mp3Feeder feeder(first, source);
    // Puts about 3 s of audio into the source before the first listener arrives; from start() on,
    // the frames come in real time.
    feeder.feedFor(3000ms);
    feeder.start();

    std::vector<int> ports;
    for (auto& worker : workers) {
        ports.push_back(worker->server->acceptor.local_endpoint().port());
    }
    // Weak, so that the sessions can be destroyed while the bench still tracks them; the wait at
    // the end depends on that.
    std::vector<std::weak_ptr<HTTPListenerSession>> sessions;
    const long residentBefore = residentBytes();
    PlayerProcess players(ports, count);
    for (auto& worker : workers) {
        // Lets the accept loop below look at the deadline and at the child between attempts
        // instead of hanging when a connection never comes.
        worker->server->acceptor.non_blocking(true);
    }
    bool connected = true;
    for (std::size_t i = 0; i < count && connected; ++i) {
        // The players connect round-robin, and each listen queue hands its connections over in order.
        Worker& worker = *workers[i % workers.size()];
        tcp::socket accepted(worker.io);
        boost::system::error_code error;
        const auto deadline = Clock::now() + 30s;
        while (worker.server->acceptor.accept(accepted, error), error == boost::asio::error::would_block) {
            if (!players.running() || Clock::now() > deadline) {
                // For instance when the loopback's ephemeral ports are taken by something else.
                std::printf("listeners %zu: the players could not connect (%zu did)\n", count, i);
                connected = false;
                break;
            }
            std::this_thread::sleep_for(200us);
        }
        if (!connected) {
            break;
        }
        Request request = internalRequest("GET /live HTTP/1.1", "/live",
                                          std::map<std::string, std::string>{{"user-agent", "ListenerLoadBench"}});
        request.listenerId = i + 1;
        auto session = std::make_shared<HTTPListenerSession>(
            tls_socket_t(std::move(accepted), nullptr, false), worker.io, worker.server->strand, worker.server.get(),
            source, icyMetadata, false, std::move(request), std::string("127.0.0.1"),
            StartMode::LiveEdge);
        sessions.push_back(session);
        // The handler owns a reference, which keeps the session alive until it has been registered
        // and started on its worker's strand.
        boost::asio::post(worker.server->strand, [&registry, session] {
            registry.addListener(session);
            session->start();
        });
    }
    if (!connected) {
        feeder.stop();
        for (const auto& weak : sessions) {
            if (const auto session = weak.lock()) {
                boost::asio::post(*session->strand, [session] { session->close(); });
            }
        }
        return;
    }
    // Gives the sessions time to start and take up their memory before the resident set is read,
    // and keeps the start-up cost out of the CPU and allocation figures.
    std::this_thread::sleep_for(3s);
    const long residentAfter = residentBytes();

    std::vector<double> cpuBefore;
    for (auto& worker : workers) {
        cpuBefore.push_back(worker->cpuSeconds());
    }
    const uint64_t bytesBefore = players.bytes();
    // Read after the vector above has been filled, and again directly after the sleep, so the
    // bench's own bookkeeping stays out of the count.
    const uint64_t allocationsBefore = allocations.load();
    const auto startedAt = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const double elapsed = std::chrono::duration<double>(Clock::now() - startedAt).count();
    const uint64_t allocationsDuring = allocations.load() - allocationsBefore;
    const uint64_t bytesDuring = players.bytes() - bytesBefore;
    double cpu = 0;
    for (std::size_t w = 0; w < workers.size(); ++w) {
        cpu += workers[w]->cpuSeconds() - cpuBefore[w];
    }
    std::size_t open = 0;
    for (const auto& weak : sessions) {
        if (const auto session = weak.lock(); session && !session->closed) {
            ++open;
        }
    }

    // Based on the requested count, not on the sessions still open. For example, 1000 listeners
    // over 10 s make 10000 listener-seconds, and 0.5 s of CPU time is then 50 us for each.
    const double listenerSeconds = static_cast<double>(count) * elapsed;
    std::printf("listeners %zu (open at the end %zu), %.1f s, 2 workers, icy-metadata %lu\n", count, open, elapsed,
                icyMetadata);
    std::printf("  server CPU            %.3f s (%.1f%% of one core)\n", cpu, 100.0 * cpu / elapsed);
    std::printf("  CPU per listener-s    %.2f us\n", 1e6 * cpu / listenerSeconds);
    std::printf("  memory per listener   %.1f KiB (resident set %+.1f MiB)\n",
                static_cast<double>(residentAfter - residentBefore) / 1024.0 / static_cast<double>(count),
                static_cast<double>(residentAfter - residentBefore) / 1048576.0);
    std::printf("  delivered             %.1f kbit/s per listener\n",
                static_cast<double>(bytesDuring) * 8 / 1000 / listenerSeconds);
    std::printf("  heap allocations      %.3f per listener-s (%llu in all)\n",
                static_cast<double>(allocationsDuring) / listenerSeconds,
                static_cast<unsigned long long>(allocationsDuring));
    std::fflush(stdout);

    // The audio stops first, then the sessions are closed, on their own strands because that is
    // where they run.
    feeder.stop();
    for (const auto& weak : sessions) {
        if (const auto session = weak.lock()) {
            boost::asio::post(*session->strand, [session] { session->close(); });
        }
    }
    // The closing handlers need running workers, so this waits until the last reference to each
    // session is gone before the locals are destroyed.
    for (const auto& weak : sessions) {
        while (!weak.expired()) {
            std::this_thread::sleep_for(1ms);
        }
    }
}

} // namespace

int main(int argc, char** argv) {
    // Has to come before the other parsing: the child started by PlayerProcess gets the listener
    // count and then the ports, and takes no part in the server setup.
    if (argc > 2 && std::string(argv[1]) == "--client") {
        std::vector<int> ports;
        for (int i = 3; i < argc; ++i) {
            ports.push_back(std::atoi(argv[i]));
        }
        return runPlayers(ports, static_cast<std::size_t>(std::strtoul(argv[2], nullptr, 10)));
    }
    spdlog::set_level(spdlog::level::off);
    tavl::test::ConfigOverride config([](ServerConfig& c) {
        auto mount = std::make_shared<MountConfig>();
        mount->name = "/live";
        c.mounts["/live"] = mount;
    });

    int seconds = 10;
    unsigned long icyMetadata = 1;
    std::vector<std::size_t> counts;
    int first = 1;
    // Recognised only as the first argument. With "--icy 0 5 100 2000", first becomes 3, so the
    // run lasts 5 s with 100 and then 2000 listeners.
    if (argc > 2 && std::string(argv[1]) == "--icy") {
        icyMetadata = std::strtoul(argv[2], nullptr, 10);
        first = 3;
    }
    if (argc > first) {
        // atoi gives 0 for text that is not a number; the minimum of 1 keeps the measuring window
        // from being empty.
        seconds = std::max(1, std::atoi(argv[first]));
    }
    for (int i = first + 1; i < argc; ++i) {
        counts.push_back(static_cast<std::size_t>(std::strtoul(argv[i], nullptr, 10)));
    }
    if (counts.empty()) {
        counts = {1000, 10000};
    }
    std::size_t largest = 0;
    for (const std::size_t count : counts) {
        largest = std::max(largest, count);
    }
    // One descriptor per connection, with 256 spare for the rest. The child inherits the limit, so
    // raising it once here, before the first spawn, serves both processes.
    const rlim_t limit = raiseFileLimit(static_cast<rlim_t>(largest + 256));
    std::printf("open-file limit %llu per process\n", static_cast<unsigned long long>(limit));
    for (const std::size_t count : counts) {
        if (count + 256 > limit) {
            std::printf("listeners %zu: skipped, needs %zu open files\n", count, count + 256);
            continue;
        }
        runLoad(count, seconds, icyMetadata);
    }
    return 0;
}
