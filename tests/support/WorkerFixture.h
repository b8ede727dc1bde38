#pragma once

// What the session tests and the load benchmark share: a worker (an io_context on its own thread with one
// listening server on an ephemeral loopback port), a loopback connection whose server end a session
// takes, and a log sink that the test thread can read while the workers write to it. Free of GoogleTest,
// so the benchmarks use it too; tests include <gtest/gtest.h> before it.

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <spdlog/sinks/base_sink.h>

#include "NetworkConfig.h"
#include "WorkerIoContext.h"
#include "client/tls_socket.h"
#include "http/HTTPStreamingServer.h"

class SourceSessionMap;
class ListenerRegistry;

namespace tavl::test {

// One worker: an io_context on its own thread with one listening server.
struct Worker {
    // The server reaches the services given, when given (see ProcessServices).
    Worker(SourceSessionMap* sources, ListenerRegistry* registry, const ProcessServices* services = nullptr)
        : guard(boost::asio::make_work_guard(io)),
          server(std::make_shared<HTTPStreamingServer>(io, ListenSocketConfig{"127.0.0.1", 0, false, nullptr}, sources,
                                                       registry, ConnectionHandlerMaker{}, services)),
          thread([this] { io.run(); }) {}
    explicit Worker(ListenerRegistry* registry) : Worker(nullptr, registry) {}
    ~Worker() { stop(); }
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    // Ends the thread; the server and the context stay until the worker is destroyed. Where sessions of
    // one worker use sockets or strands of another, every worker is stopped before any is destroyed.
    void stop() {
        guard.reset();
        io.stop();
        if (thread.joinable()) {
            thread.join();
        }
    }

    // Runs fn on the server's strand and waits for it. In a GoogleTest program a hand-off that has not
    // run after 10 s is a failure of the running test; elsewhere the wait has no end.
    template <typename Fn> void onStrand(Fn fn) {
        auto done = std::make_shared<std::atomic<bool>>(false);
        boost::asio::post(server->strand, [fn = std::move(fn), done]() mutable {
            fn();
            done->store(true);
        });
        [[maybe_unused]] const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!done->load()) {
#ifdef ADD_FAILURE
            if (std::chrono::steady_clock::now() > deadline) {
                ADD_FAILURE() << "the worker's strand did not run the hand-off within 10 s";
                return;
            }
#endif
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    }

    // CPU time (user + system) of this worker's thread so far.
    double cpuSeconds() {
        double seconds = 0;
        onStrand([&] {
            rusage usage{};
            getrusage(RUSAGE_THREAD, &usage);
            seconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                      static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
        });
        return seconds;
    }

    WorkerIoContext io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard;
    std::shared_ptr<HTTPStreamingServer> server;
    std::thread thread;
};

// The peer's end of a loopback connection to a worker's server (a player or an encoder, read without
// blocking) and the server's accepted end, which a session takes. Small buffers (0: the system's) make a
// peer that stops reading block the server's writes quickly.
struct LoopbackConnection {
    explicit LoopbackConnection(HTTPStreamingServer& server, int clientReceiveBuffer = 0, int serverSendBuffer = 0)
        : client(clientIo) {
        client.open(boost::asio::ip::tcp::v4());
        if (clientReceiveBuffer > 0) {
            client.set_option(boost::asio::socket_base::receive_buffer_size(clientReceiveBuffer));
        }
        client.connect(server.acceptor.local_endpoint());
        boost::asio::ip::tcp::socket accepted(server.ioContext);
        server.acceptor.accept(accepted);
        if (serverSendBuffer > 0) {
            accepted.set_option(boost::asio::socket_base::send_buffer_size(serverSendBuffer));
        }
        serverDescriptor = accepted.native_handle();
        serverEnd = std::make_unique<tls_socket_t>(std::move(accepted), server.serverTLSContext, false);
        client.non_blocking(true);
    }

    // Writes all the bytes, waiting for room as a blocking peer would.
    template <typename Bytes> void send(const Bytes& bytes) {
        client.non_blocking(false);
        boost::asio::write(client, boost::asio::buffer(bytes));
        client.non_blocking(true);
    }

    // Reads what has arrived, waiting up to the timeout until `atLeast` bytes have come in all.
    const std::string& receive(std::size_t atLeast, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (received.size() < atLeast && !peerClosed && std::chrono::steady_clock::now() < deadline) {
            readSome();
        }
        return received;
    }

    // Reads until the server closes the connection (true) or the timeout passes (false).
    bool receiveUntilClosed(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!peerClosed && std::chrono::steady_clock::now() < deadline) {
            readSome();
        }
        return peerClosed;
    }

    // Reads for a while, whatever comes.
    const std::string& receiveFor(std::chrono::milliseconds duration) {
        const auto deadline = std::chrono::steady_clock::now() + duration;
        while (!peerClosed && std::chrono::steady_clock::now() < deadline) {
            readSome();
        }
        return received;
    }

    // Bytes the server's end holds that the peer has not taken (its send queue), -1 when unknown. Valid
    // while the session that took the server's end holds it.
    int serverUnsent() const {
        int unsent = 0;
        return ::ioctl(serverDescriptor, SIOCOUTQ, &unsent) == 0 ? unsent : -1;
    }
    // Bytes that arrived and have not been read.
    int clientQueued() {
        int queued = 0;
        return ::ioctl(client.native_handle(), FIONREAD, &queued) == 0 ? queued : -1;
    }
    // The server's writes are blocked by this peer, which reads nothing: bytes wait in the server's send
    // queue and neither queue moves over a short look.
    bool serverBlocked() {
        const int unsent = serverUnsent();
        const int queued = clientQueued();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return unsent > 0 && unsent == serverUnsent() && queued == clientQueued();
    }

    void readSome() {
        char buffer[65536];
        boost::system::error_code error;
        const std::size_t n = client.read_some(boost::asio::buffer(buffer), error);
        if (error == boost::asio::error::would_block) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            return;
        }
        if (error) {
            peerClosed = true;
            return;
        }
        received.append(buffer, n);
    }

    boost::asio::io_context clientIo;
    boost::asio::ip::tcp::socket client;
    std::unique_ptr<tls_socket_t> serverEnd;
    int serverDescriptor = -1;
    std::string received;
    bool peerClosed = false;
};

// Every log line as the logger's pattern formats it, kept under the sink's lock, so the test thread reads
// while workers write.
class LogCapture : public spdlog::sinks::base_sink<std::mutex> {
  public:
    std::string text() {
        std::lock_guard lock(mutex_);
        return captured;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        captured.clear();
    }

  protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        spdlog::memory_buf_t formatted;
        formatter_->format(msg, formatted);
        captured.append(formatted.data(), formatted.size());
    }
    void flush_() override {}

  private:
    std::string captured;
};

} // namespace tavl::test
