// Listen-socket changes of a reload: a removed listen socket's server stops accepting and is freed, at
// once when idle, or after the last connection it accepted has ended.

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <gtest/gtest.h>

#include "ServerConfig.h"
#include "ServerProcess.h"
#include "WorkerIoContext.h"
#include "http/HTTPStreamingServer.h"
#include "support/ConfigOverride.h"
#include "support/TestSupport.h"

namespace {

using namespace std::chrono_literals;

class ListenSocketReloadTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto context = std::make_shared<WorkerIoContext>();
        process.workerIoContexts.push_back(context);
        worker = std::thread([context] {
            auto guard = boost::asio::make_work_guard(*context);
            context->run();
        });
    }

    void TearDown() override {
        auto& context = static_cast<WorkerIoContext&>(*process.workerIoContexts.front());
        context.stop();
        worker.join();
        // As the process's own teardown: handlers that never ran go first, then the servers.
        context.shutdown();
        process.servers.clear();
    }

    // As a reload leaves the configuration before it applies the listen-socket changes.
    void setSockets(const std::vector<int>& ports) {
        config.apply([&](ServerConfig& c) {
            c.listenSockets.clear();
            for (int port : ports) {
                c.listenSockets.push_back(ListenSocketConfig{"127.0.0.1", port, false, nullptr});
            }
        });
    }

    std::weak_ptr<HTTPStreamingServer> serverOn(int port) {
        for (const auto& server : process.servers) {
            if (server->listenSocket.port == port) {
                return server;
            }
        }
        ADD_FAILURE() << "no server on port " << port;
        return {};
    }

    // Sends one request on the connection and reads its answer's first line (blocking, 5 s at most).
    static std::string exchange(int fd, const std::string& request) {
        timeval timeout{5, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
        if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
            return {};
        }
        std::string answer;
        char buffer[4096];
        while (answer.find("\r\n\r\n") == std::string::npos) {
            const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
            if (n <= 0) {
                break;
            }
            answer.append(buffer, static_cast<std::size_t>(n));
        }
        return answer.substr(0, answer.find("\r\n"));
    }

    tavl::test::ConfigOverride config;
    ServerProcess process;
    std::thread worker;
};

TEST_F(ListenSocketReloadTest, RemovedServerIsFreedOnceItsLastConnectionHasEnded) {
    const int kept = tavl::test::freePort();
    const int idle = tavl::test::freePort();
    const int busy = tavl::test::freePort();
    setSockets({kept, idle, busy});
    process.startServers();
    ASSERT_EQ(3u, process.servers.size());
    const auto keptServer = serverOn(kept);
    const auto idleServer = serverOn(idle);
    const auto busyServer = serverOn(busy);

    // A keep-alive connection to the server that goes, answered once before the reload.
    const int connection = tavl::test::connectLoopback(busy);
    ASSERT_GE(connection, 0);
    const std::string request = "GET /favicon.ico HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    ASSERT_EQ("HTTP/1.1 404 Not Found", exchange(connection, request));

    setSockets({kept});
    process.applyListenSocketChanges();
    ASSERT_EQ(1u, process.servers.size());

    // The idle one goes once its stop and its cancelled accept have run.
    EXPECT_TRUE(tavl::test::waitUntil([&] { return idleServer.expired(); }, 5s, 10ms));
    EXPECT_TRUE(tavl::test::waitUntil([&] { return !tavl::test::canConnect(busy); }, 5s, 10ms));
    // The other stays for the connection it accepted, which it goes on serving.
    EXPECT_FALSE(busyServer.expired());
    EXPECT_EQ("HTTP/1.1 404 Not Found", exchange(connection, request));
    EXPECT_FALSE(busyServer.expired());
    ::close(connection);
    EXPECT_TRUE(tavl::test::waitUntil([&] { return busyServer.expired(); }, 5s, 10ms));

    EXPECT_FALSE(keptServer.expired());
    EXPECT_TRUE(tavl::test::canConnect(kept));
}

} // namespace
