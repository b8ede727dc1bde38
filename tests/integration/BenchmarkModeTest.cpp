// The benchmark mode of the real binary against a streaming server fed by ffmpeg on loopback: the ramp
// in batches of 1000 and its log lines, the freeze at the first failing listener, the bind address, and
// the exit status when no listener can connect at all. The servers are our own and Debian's icecast2.

#include "support/ServerFixture.h"

#include <algorithm>
#include <filesystem>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <memory>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <vector>

namespace {

using namespace tavl::test;
using ::testing::HasSubstr;
using ::testing::Not;

class BenchmarkModeTest : public ServerFixture {
  protected:
    void SetUp() override {
        for (const char* tool : {"ffmpeg", "ss"}) {
            if (!haveTool(tool)) {
                GTEST_SKIP() << tool << " is needed";
            }
        }
        // The load and the server each hold one descriptor per listener; children inherit the limit.
        rlimit limit{};
        getrlimit(RLIMIT_NOFILE, &limit);
        limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 8192);
        setrlimit(RLIMIT_NOFILE, &limit);
        if (limit.rlim_cur < 4096) {
            GTEST_SKIP() << "the descriptor limit " << limit.rlim_cur << " is too low for the load";
        }
    }

    void TearDown() override {
        // The load goes first, then the encoder, so that the soft stop has no listener left to wait for.
        if (bench) {
            bench->stop(SIGTERM);
        }
        peers.clear();
        if (server) {
            EXPECT_EQ(0, server->stop());
        }
    }

    void startLive(const std::string& mountExtra = {}) { startServer(mountXml("/live", mountExtra)); }

    // ffmpeg pushing a tone as MP3 in real time to /live, and a wait until the mount streams.
    void startEncoder(const std::string& credentials = "source:hackme") {
        spawn("encoder", "ffmpeg", toneEncoderArgs(port, "/live", 60, credentials, 440, "32k"));
        ASSERT_TRUE(waitUntil(
            [&] {
                return rawExchange(port, "GET /live HTTP/1.0\r\n\r\n", 1s).find(" 200 ") != std::string::npos;
            },
            20s, 200ms))
            << "the mount never streamed";
    }

    void startBench(const std::vector<std::string>& extra) {
        std::vector<std::string> args = {"--bench", "http://127.0.0.1:" + std::to_string(port) + "/live"};
        args.insert(args.end(), extra.begin(), extra.end());
        bench = std::make_unique<ChildProcess>(tree.root(), "bench", tavlocastBinary(), args);
    }

    std::string benchLog() const { return bench->stdoutText(); }

    // The established TCP connections matching an ss filter, one "local peer" line each.
    std::vector<std::string> connections(const std::string& filter) {
        ChildProcess ss(tree.root(), "ss", "ss", {"-Htn", "state", "established", filter});
        ss.wait(10s);
        std::vector<std::string> lines;
        std::istringstream in(ss.stdoutText());
        for (std::string line; std::getline(in, line);) {
            if (!line.empty()) {
                lines.push_back(line);
            }
        }
        return lines;
    }
    std::size_t serverSideListeners() {
        return connections("( sport = :" + std::to_string(port) + " )").size();
    }

    std::unique_ptr<ChildProcess> bench;
};

TEST_F(BenchmarkModeTest, RampsInBatchesToTheTargetAndHoldsItsListeners) {
    startLive();
    startEncoder();
    startBench({"--benchconc", "1500"});

    ASSERT_TRUE(waitUntil([&] { return serverSideListeners() >= 1501; }, 30s, 500ms)) << benchLog();
    const std::string log = benchLog();
    EXPECT_THAT(log, HasSubstr("Starting benchmark of http://127.0.0.1:" + std::to_string(port) + "/live\n"));
    EXPECT_THAT(log, HasSubstr("Running with 16 worker threads.\n"));
    EXPECT_EQ(countOf(log, "1000 clients connected, starting next batch in 1 seconds.\n"), 1u) << log;

    // Held: after several seconds of streaming every listener is still there and none has failed.
    std::this_thread::sleep_for(4s);
    EXPECT_TRUE(bench->running());
    EXPECT_EQ(serverSideListeners(), 1501u) << "1500 listeners and the encoder";
    EXPECT_THAT(benchLog(), Not(HasSubstr("HTTP client disconnected")));
    EXPECT_EQ(countOf(benchLog(), "clients connected"), 1u) << "a batch beyond the target";
}

TEST_F(BenchmarkModeTest, StopsRampingAtTheFirstFailingListener) {
    startLive("<max-listeners>1200</max-listeners>");
    startEncoder();
    startBench({"--benchconc", "3000"});

    // The second batch meets the limit: about 200 get in, the rest are refused and the ramp freezes.
    ASSERT_TRUE(
        waitUntil([&] { return benchLog().find("HTTP client disconnected") != std::string::npos; }, 30s))
        << benchLog();
    // Settled: each of the 2000 clients started is either connected or has failed.
    const auto settled = [&] {
        return serverSideListeners() - 1 + countOf(benchLog(), "HTTP client disconnected") == 2000u;
    };
    ASSERT_TRUE(waitUntil(settled, 20s, 500ms)) << benchLog();
    std::this_thread::sleep_for(3s);
    const std::string log = benchLog();
    EXPECT_EQ(countOf(log, "1000 clients connected, starting next batch in 1 seconds.\n"), 1u) << log;
    EXPECT_THAT(log, Not(HasSubstr("2000 clients connected")));
    EXPECT_TRUE(settled()) << "a batch after the first failure";
    EXPECT_GE(serverSideListeners(), 1201u);
    EXPECT_TRUE(bench->running()) << "the connected listeners keep streaming";
}

TEST_F(BenchmarkModeTest, BindsItsListenersToTheGivenLoopbackAddress) {
    startLive();
    startEncoder();
    startBench({"--benchconc", "20", "--benchbind", "127.0.0.2"});

    // Every connection to the server but the encoder's comes from the bound address.
    const std::string toServer = "( dport = :" + std::to_string(port) + " )";
    const auto fromBound = [&] {
        const auto lines = connections(toServer);
        return std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
            return line.find(" 127.0.0.2:") != std::string::npos;
        });
    };
    ASSERT_TRUE(waitUntil([&] { return fromBound() >= 20; }, 20s, 200ms)) << benchLog();
    EXPECT_EQ(fromBound(), 20);
    EXPECT_EQ(connections(toServer).size(), 21u) << "the listeners and the encoder";
    EXPECT_THAT(benchLog(), HasSubstr("Binding to client IP 127.0.0.2\n"));
    EXPECT_EQ(countOf(benchLog(), "Binding to client IP"), 1u);
}

TEST_F(BenchmarkModeTest, NoListenerConnectingEndsWithAClearMessageAndStatusOne) {
    // Refused: nothing listens on the port.
    {
        const RunResult run = runTavlocast(
            {"--bench", "http://127.0.0.1:" + std::to_string(port) + "/live", "--benchconc", "50"}, 30s);
        EXPECT_EQ(run.status, 1) << run.out;
        EXPECT_EQ(countOf(run.out, "HTTP client disconnected"), 50u) << run.out;
        EXPECT_THAT(
            run.out,
            HasSubstr("failed: none of 50 clients connected (last error: connect: Connection refused)"));
    }
    // Answered but refused: a mount without a source.
    {
        startLive();
        const RunResult run = runTavlocast(
            {"--bench", "http://127.0.0.1:" + std::to_string(port) + "/live", "--benchconc", "5"}, 30s);
        EXPECT_EQ(run.status, 1) << run.out;
        EXPECT_THAT(run.out,
                    HasSubstr("failed: none of 5 clients connected (last error: Bad status code: HTTP/1."));
    }
    // Not an address to bind to.
    {
        const RunResult run = runTavlocast(
            {"--bench", "http://127.0.0.1:1/live", "--benchconc", "5", "--benchbind", "not-an-address"});
        EXPECT_EQ(run.status, 1) << run.out;
        EXPECT_THAT(run.out, HasSubstr("Invalid benchbind address not-an-address"));
    }
}

// Debian's icecast2 as the server under load; it refuses root, so it drops to its own user.
TEST_F(BenchmarkModeTest, RampsAgainstIcecast2) {
    if (!haveTool("icecast2")) {
        GTEST_SKIP() << "icecast2 is needed";
    }
    std::filesystem::permissions(
        tree.root(), std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                         std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                         std::filesystem::perms::others_exec);
    const auto logDir = tree.root() / "icecast-log";
    std::filesystem::create_directories(logDir);
    ChildProcess chown(tree.root(), "chown", "chown", {"icecast2:icecast", logDir.string()});
    ASSERT_EQ(chown.wait(10s), 0) << chown.stderrText();
    const auto config = tree.conf() / "icecast2.xml";
    writeFile(config,
              "<icecast><location>test</location><admin>test@localhost</admin><hostname>127.0.0.1</hostname>"
              "<limits><clients>3000</clients><sources>2</sources></limits>"
              "<authentication><source-password>hackme</source-password><admin-user>admin</admin-user>"
              "<admin-password>adminpw</admin-password></authentication>"
              "<listen-socket><port>" +
                  std::to_string(port) +
                  "</port><bind-address>127.0.0.1</bind-address></listen-socket>"
                  "<paths><basedir>/usr/share/icecast2</basedir><logdir>" +
                  logDir.string() +
                  "</logdir><webroot>/usr/share/icecast2/web</webroot>"
                  "<adminroot>/usr/share/icecast2/admin</adminroot></paths>"
                  "<logging><accesslog>access.log</accesslog><errorlog>error.log</errorlog>"
                  "<loglevel>2</loglevel></logging>"
                  "<security><chroot>0</chroot><changeowner><user>icecast2</user><group>icecast</group>"
                  "</changeowner></security></icecast>");
    ChildProcess& icecast = spawn("icecast2", "icecast2", {"-c", config.string()});
    ASSERT_TRUE(waitUntil([&] { return canConnect(port) || !icecast.running(); }, 10s));
    ASSERT_TRUE(icecast.running()) << icecast.stderrText() << icecast.stdoutText();
    startEncoder();
    // One small batch: on a busy machine icecast2 answers some of a few hundred clients arriving at once only
    // after their 15 s deadline. That is its limit, not the ramp's; the batches and the hold at the first
    // failure are shown against our server.
    startBench({"--benchconc", "100"});

    ASSERT_TRUE(waitUntil([&] { return serverSideListeners() >= 100; }, 30s, 500ms)) << benchLog();
    std::this_thread::sleep_for(3s);
    const std::string log = benchLog();
    EXPECT_THAT(log, HasSubstr("Starting benchmark of http://127.0.0.1:"));
    EXPECT_THAT(log, Not(HasSubstr("HTTP client disconnected")));
    EXPECT_GE(serverSideListeners(), 100u);
    bench->stop(SIGTERM);
    bench.reset();
}

} // namespace
