// Reference sender for the listener benchmark: the least a streaming server can do per listener. It
// accepts HTTP listeners, answers each with a short response head, then sends it the bytes of a
// 128 kbit/s stream that have accrued since its last send, every 300 + (listener number mod 50) ms, from
// one static buffer: one send system call per listener and poll, nothing else. The worker threads each
// own a listening socket on the same port (SO_REUSEPORT) and a 20 ms wheel of due listeners.
//
// Its CPU time per listener-second, measured by ListenerLoad in the same run as a real server, is the
// floor that the server's send path is compared with.
//
//   BareSender --port P [--threads 8] [--kbps 128]

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace {

using Nanos = int64_t;
constexpr Nanos MS = 1'000'000;
constexpr Nanos slotLength = 20 * MS;
constexpr std::size_t slotCount = 128;

Nanos now() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<Nanos>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

std::vector<char> payload(256 * 1024, 0x55);
const char responseHead[] = "HTTP/1.0 200 OK\r\nContent-Type: audio/mpeg\r\nConnection: Close\r\n\r\n";

struct Listener {
    int fd = -1;
    bool streaming = false;
    Nanos lastSend = 0;
    int intervalMs = 300;
};

class Sender {
  public:
    Sender(int port, double bytesPerSecond) : bytesPerSecond(bytesPerSecond) {
        listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        const int one = 1;
        setsockopt(listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        setsockopt(listenFd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(listenFd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
            listen(listenFd, 4096) != 0) {
            std::perror("bind/listen");
            std::exit(1);
        }
        epollFd = epoll_create1(0);
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u64 = UINT64_MAX;
        epoll_ctl(epollFd, EPOLL_CTL_ADD, listenFd, &event);
    }

    void run() {
        epoch = now();
        std::array<epoll_event, 512> events{};
        for (;;) {
            const Nanos nextTick = epoch + slotLength * (nextSlot + 1);
            const Nanos wait = nextTick - now();
            const int n = epoll_wait(epollFd, events.data(), static_cast<int>(events.size()),
                                     wait > 0 ? static_cast<int>((wait + MS - 1) / MS) : 0);
            for (int i = 0; i < n; ++i) {
                if (events[i].data.u64 == UINT64_MAX) {
                    accept();
                } else {
                    onReadable(static_cast<std::size_t>(events[i].data.u64));
                }
            }
            tick();
        }
    }

  private:
    void accept() {
        for (;;) {
            const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK);
            if (fd < 0) {
                return;
            }
            const int one = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            const int sendBuffer = 196608;
            setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
            const std::size_t index = listeners.size();
            listeners.push_back(Listener{fd, false, 0, 300 + static_cast<int>(numbered++ % 50)});
            epoll_event event{};
            event.events = EPOLLIN | EPOLLRDHUP;
            event.data.u64 = index;
            epoll_ctl(epollFd, EPOLL_CTL_ADD, fd, &event);
        }
    }

    void onReadable(std::size_t index) {
        Listener& l = listeners[index];
        char buffer[2048];
        const ssize_t got = ::recv(l.fd, buffer, sizeof buffer, 0);
        if (got <= 0) {
            if (got < 0 && errno == EAGAIN) {
                return;
            }
            drop(l);
            return;
        }
        if (l.streaming) {
            return;
        }
        // The request is taken as whole once it has arrived: the response head, a first second of audio,
        // then the wheel.
        l.streaming = true;
        l.lastSend = now();
        if (::send(l.fd, responseHead, sizeof responseHead - 1, MSG_NOSIGNAL) < 0 ||
            ::send(l.fd, payload.data(), static_cast<std::size_t>(bytesPerSecond), MSG_NOSIGNAL) < 0) {
            drop(l);
            return;
        }
        schedule(index, l.intervalMs);
    }

    void drop(Listener& l) {
        if (l.fd >= 0) {
            ::close(l.fd);
            l.fd = -1;
        }
        l.streaming = false;
    }

    void schedule(std::size_t index, int delayMs) {
        const Nanos due = now() + delayMs * MS;
        const int64_t slot = std::max<int64_t>((due - epoch + slotLength - 1) / slotLength, nextSlot + 1);
        slots[static_cast<std::size_t>(slot) % slotCount].push_back(index);
    }

    void tick() {
        const int64_t last = (now() - epoch) / slotLength;
        while (nextSlot < last) {
            ++nextSlot;
            due.swap(slots[static_cast<std::size_t>(nextSlot) % slotCount]);
            const Nanos t = now();
            for (const std::size_t index : due) {
                Listener& l = listeners[index];
                if (l.fd < 0) {
                    continue;
                }
                auto bytes =
                    static_cast<std::size_t>(static_cast<double>(t - l.lastSend) * bytesPerSecond / 1e9);
                bytes = std::min(bytes, payload.size());
                const ssize_t sent = ::send(l.fd, payload.data(), bytes, MSG_NOSIGNAL | MSG_DONTWAIT);
                if (sent < 0 && errno != EAGAIN) {
                    drop(l);
                    continue;
                }
                l.lastSend = t;
                schedule(index, l.intervalMs);
            }
            due.clear();
        }
    }

    double bytesPerSecond;
    int listenFd = -1;
    int epollFd = -1;
    Nanos epoch = 0;
    int64_t nextSlot = 0;
    uint64_t numbered = 0;
    std::vector<Listener> listeners;
    std::array<std::vector<std::size_t>, slotCount> slots;
    std::vector<std::size_t> due;
};

} // namespace

int main(int argc, char** argv) {
    int port = 0;
    int threads = 8;
    double kbps = 128;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string key = argv[i];
        if (key == "--port") {
            port = std::atoi(argv[i + 1]);
        } else if (key == "--threads") {
            threads = std::max(1, std::atoi(argv[i + 1]));
        } else if (key == "--kbps") {
            kbps = std::atof(argv[i + 1]);
        }
    }
    if (port <= 0) {
        std::fprintf(stderr, "BareSender --port P [--threads 8] [--kbps 128]\n");
        return 2;
    }
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
    std::vector<std::thread> workers;
    for (int i = 0; i < threads; ++i) {
        workers.emplace_back([port, kbps] { Sender(port, kbps * 1000 / 8).run(); });
    }
    for (auto& worker : workers) {
        worker.join();
    }
    return 0;
}
