#pragma once

// Small in-process loopback peers for tests: an HTTP peer that records each request and answers it,
// and a port that takes connections and never answers.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tavl::test {

using namespace std::chrono_literals;

namespace loopback {

// A listening TCP socket on 127.0.0.1 with a port chosen by the kernel; throws when it cannot be made.
inline int listenOnLoopback(int& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || ::listen(fd, 64) != 0) {
        if (fd >= 0) {
            ::close(fd);
        }
        throw std::runtime_error("cannot listen on loopback");
    }
    socklen_t length = sizeof(address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
    return fd;
}

} // namespace loopback

// A loopback HTTP peer on its own thread: records every request's raw bytes (head and Content-Length
// body) and answers each with the text respond() gives, then closes. Bounded in connections and time
// (20 s unless told otherwise).
class RecordingServer {
public:
    using Responder = std::function<std::string(const std::string& request, int index)>;

    explicit RecordingServer(Responder responderIn, int maxConnections = 8,
                             std::chrono::milliseconds lifetime = std::chrono::seconds(20))
        : responder(std::move(responderIn)) {
        listenFd = loopback::listenOnLoopback(serverPort);
        worker = std::thread([this, maxConnections, lifetime] { serve(maxConnections, lifetime); });
    }

    ~RecordingServer() {
        stopping = true;
        worker.join();
        ::close(listenFd);
    }

    int port() const { return serverPort; }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(serverPort); }

    std::vector<std::string> requests() const {
        const std::lock_guard<std::mutex> lock(mutex);
        return received;
    }

private:
    void serve(int maxConnections, std::chrono::milliseconds lifetime) {
        const auto until = std::chrono::steady_clock::now() + lifetime;
        for (int index = 0; index < maxConnections && !stopping && std::chrono::steady_clock::now() < until;) {
            pollfd listening{listenFd, POLLIN, 0};
            if (::poll(&listening, 1, 50) <= 0) {
                continue;
            }
            const int fd = ::accept(listenFd, nullptr, nullptr);
            if (fd < 0) {
                continue;
            }
            const std::string request = readRequest(fd);
            {
                const std::lock_guard<std::mutex> lock(mutex);
                received.push_back(request);
            }
            const std::string answer = responder(request, index);
            std::size_t sent = 0;
            while (sent < answer.size()) {
                const ssize_t n = ::send(fd, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
                if (n <= 0) {
                    break;
                }
                sent += static_cast<std::size_t>(n);
            }
            ::shutdown(fd, SHUT_WR);
            drain(fd);
            ::close(fd);
            ++index;
        }
    }

    // Reads the head and as many body bytes as Content-Length names, for at most two seconds.
    static std::string readRequest(int fd) {
        std::string data;
        const auto until = std::chrono::steady_clock::now() + 2s;
        while (std::chrono::steady_clock::now() < until) {
            const std::size_t headEnd = data.find("\r\n\r\n");
            if (headEnd != std::string::npos) {
                std::size_t length = 0;
                const std::size_t field = data.find("Content-Length: ");
                if (field != std::string::npos && field < headEnd) {
                    length = std::stoul(data.substr(field + 16));
                }
                if (data.size() >= headEnd + 4 + length) {
                    break;
                }
            }
            pollfd peer{fd, POLLIN, 0};
            if (::poll(&peer, 1, 50) <= 0) {
                continue;
            }
            char chunk[4096];
            const ssize_t n = ::recv(fd, chunk, sizeof(chunk), 0);
            if (n <= 0) {
                break;
            }
            data.append(chunk, static_cast<std::size_t>(n));
        }
        return data;
    }

    // Waits briefly for the client to close, so that our close sends no reset over unread bytes.
    static void drain(int fd) {
        for (int i = 0; i < 20; ++i) {
            pollfd peer{fd, POLLIN, 0};
            if (::poll(&peer, 1, 50) > 0) {
                char chunk[512];
                if (::recv(fd, chunk, sizeof(chunk), 0) <= 0) {
                    return;
                }
            }
        }
    }

    Responder responder;
    int listenFd = -1;
    int serverPort = 0;
    std::atomic<bool> stopping{false};
    std::thread worker;
    mutable std::mutex mutex;
    std::vector<std::string> received;
};

// A loopback port that takes connections and never answers: the kernel completes each handshake into
// the listen backlog, and nothing ever reads or writes. Stands for a peer that hangs (stopped, or cut
// off by a silent partition) while its connections stay up.
class SilentPeer {
public:
    SilentPeer() : listenFd(loopback::listenOnLoopback(peerPort)) {}
    ~SilentPeer() { ::close(listenFd); }
    SilentPeer(const SilentPeer&) = delete;
    SilentPeer& operator=(const SilentPeer&) = delete;

    int port() const { return peerPort; }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(peerPort); }

private:
    int peerPort = 0;
    int listenFd = -1;
};

} // namespace tavl::test
