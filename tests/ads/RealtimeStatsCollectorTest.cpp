// Listener statistics against a real redis-server on a loopback port: the day buckets and the
// pre-roll impression as the server stores them, the reads back, AUTH, the reconnection after a
// restart, and a Redis that is absent, goes away or stops answering, which must never hold a
// listener up longer than the command deadline.

#include "ads/RealtimeStatsCollector.h"

#include "ServerConfig.h"
#include "support/ConfigOverride.h"
#include "support/LoopbackPeers.h"
#include "support/TestSupport.h"

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/io_context_strand.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <chrono>
#include <future>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace tavl::test;
using ::testing::HasSubstr;
using ::testing::Not;
using StatsMap = RealtimeStatsCollector::StatsMap;

// Every message of the default logger, as formatted by the caller.
class LogCapture : public spdlog::sinks::base_sink<std::mutex> {
  public:
    // Takes the mutex that base_sink holds while it writes, and returns a copy, so the test thread
    // can read while the worker logs.
    std::string text() {
        std::lock_guard lock(mutex_);
        return captured;
    }
    // Searches a copy, so the worker is not held up by the search. Many tests poll this count to
    // learn how far the collector has got.
    int count(const std::string& needle) {
        const std::string all = text();
        int found = 0;
        for (auto at = all.find(needle); at != std::string::npos; at = all.find(needle, at + 1)) {
            ++found;
        }
        return found;
    }

  protected:
    // Called by base_sink with mutex_ held, so it must not call text(), which would lock the same
    // mutex again. The payload is the message without level or time, and it is not
    // null-terminated, hence the explicit size.
    void sink_it_(const spdlog::details::log_msg& msg) override {
        captured.append(msg.payload.data(), msg.payload.size());
        captured += '\n';
    }
    void flush_() override {}

  private:
    // Guarded by the mutex_ of base_sink.
    std::string captured;
};

// A worker thread of its own: a fresh thread gets a fresh thread-local collector.
class Worker {
  public:
    // Members are initialised in the order of their declaration. The thread comes last, so that
    // run() starts with the strand and the guard in place.
    Worker() : strand(ioContext), guard(ioContext.get_executor()), thread([this] { ioContext.run(); }) {}
    // Releasing the guard alone would leave run() waiting for the collector's open connection or
    // timer, so the context is stopped as well. The join comes before the members go, so the
    // thread never runs on a destroyed context.
    ~Worker() {
        guard.reset();
        ioContext.stop();
        thread.join();
    }

    // Runs task on the worker thread, through the strand, and returns its result.
    template <typename Task> auto run(Task task) -> decltype(task()) {
        // Shared with the posted handler, which may outlive a wait that gave up.
        auto packaged = std::make_shared<std::packaged_task<decltype(task())()>>(std::move(task));
        // The future also carries an exception thrown by the task, which get() rethrows on the
        // test's thread.
        auto result = packaged->get_future();
        boost::asio::post(strand, [packaged] { (*packaged)(); });
        // Turns a blocked worker into an error after 10 s. For the same reason run() must not be
        // called on the worker thread itself, which would wait for its own handler.
        if (result.wait_for(10s) != std::future_status::ready) {
            throw std::runtime_error("worker task did not finish");
        }
        return result.get();
    }

    // Asked for on the worker, because the instance belongs to the calling thread; the test's own
    // thread would get a different one.
    std::shared_ptr<RealtimeStatsCollector> collector() {
        return run([this] { return RealtimeStatsCollector::threadInstance(ioContext, strand); });
    }

    // Public because the tests pass the context and the strand to threadInstance. The context must
    // stay declared ahead of the members built from it.
    boost::asio::io_context ioContext;
    boost::asio::io_context::strand strand;

  private:
    // Keeps run() from returning while the worker has nothing to do.
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard;
    std::thread thread;
};

// What a read delivered: the map after onDone, nothing after onFail, and whether onFail ran inside the
// call itself.
struct ReadOutcome {
    // An empty optional is a failed read; an empty map would be a read that succeeded without
    // values.
    std::optional<StatsMap> values;
    // Stays false when the failure arrives after the call has returned, as it does at a deadline.
    bool failedAtOnce = false;
};

enum class Read { listenerStats, lastPreroll };

// Starts the read on the worker and waits for its answer on the calling thread, with a promise
// between the two. What the callbacks use is held by shared pointers, because they may run long
// after the posted task has returned.
ReadOutcome readBack(Worker& worker, Read which, const std::string& mount, const std::string& address,
                     const std::string& agent) {
    auto done = std::make_shared<std::promise<std::optional<StatsMap>>>();
    auto delivered = done->get_future();
    const bool failedAtOnce = worker.run([&] {
        auto collector = RealtimeStatsCollector::threadInstance(worker.ioContext, worker.strand);
        auto out = std::make_shared<StatsMap>();
        // True while the read call is still on the stack. A plain bool is enough, as the worker's
        // single thread both sets and reads it.
        auto inside = std::make_shared<bool>(true);
        auto failedInside = std::make_shared<bool>(false);
        // The map is copied when the answer arrives, so the test's thread gets values of its own
        // and shares nothing with the collector.
        auto onDone = [done, out] { done->set_value(*out); };
        auto onFail = [done, inside, failedInside] {
            *failedInside = *inside;
            // A promise can be set once, so a read has to call exactly one of its two callbacks, a
            // single time.
            done->set_value(std::nullopt);
        };
        if (which == Read::listenerStats) {
            collector->readListenerStats(mount, address, agent, out, onDone, onFail);
        } else {
            collector->readLastPrerollImpressionTimestamp(mount, address, agent, out, onDone, onFail);
        }
        *inside = false;
        // Taken as soon as the call returns, so a failure that follows later cannot change it.
        return *failedInside;
    });
    if (delivered.wait_for(10s) != std::future_status::ready) {
        throw std::runtime_error("read was never answered");
    }
    return {delivered.get(), failedAtOnce};
}

// A redis-server on a free loopback port, persistence off; restartable on the same port.
class RedisServer {
  public:
    // The port is picked once and kept, which lets a collector find the server again after a
    // restart. The tree must outlive this object, because the processes it starts work in the
    // tree's log directory.
    RedisServer(const TempTree& tree, std::string password = {})
        : dir(tree.log()), port(freePort()), password(std::move(password)) {
        start();
    }

    void start() {
        // With snapshots and the append-only file off, a restarted server is empty. A value found
        // after a restart must therefore have been written after it.
        std::vector<std::string> args{"--port", std::to_string(port), "--bind", "127.0.0.1", "--save",
                                      "",       "--appendonly",       "no"};
        if (!password.empty()) {
            args.insert(args.end(), {"--requirepass", password});
        }
        // The running number gives each start a name of its own, redis-1 and then redis-2.
        process =
            std::make_unique<ChildProcess>(dir, "redis-" + std::to_string(++starts), "redis-server", args);
        // The ping goes through cli() with the password, so PONG shows that the server is up and
        // accepts it. The constructor therefore returns with a usable server or throws.
        if (!waitUntil([&] { return cli({"PING"}) == "PONG"; }, 10s)) {
            throw std::runtime_error("redis-server did not come up:\n" + process->stdoutText());
        }
    }
    // The process ends and its connections close, so the collector sees a loss at once; pause()
    // leaves them open and silent.
    void stop() { process->stop(SIGTERM); }
    // SIGSTOP: the kernel still takes connections and commands, and nothing answers them.
    void pause() { process->signal(SIGSTOP); }
    // The same process goes on, with its port and data as they were.
    void resume() { process->signal(SIGCONT); }

    // One redis-cli command's output, without the final newline.
    std::string cli(const std::vector<std::string>& command) {
        std::vector<std::string> args{"-p", std::to_string(port)};
        if (!password.empty()) {
            // The second option suppresses the warning that redis-cli gives about a password on
            // its command line.
            args.insert(args.end(), {"-a", password, "--no-auth-warning"});
        }
        args.insert(args.end(), command.begin(), command.end());
        ChildProcess client(dir, "cli-" + std::to_string(++calls), "redis-cli", args);
        client.wait(10s);
        std::string out = client.stdoutText();
        // "PONG\n" becomes "PONG". A key that does not exist comes out as an empty string, which
        // several tests rely on.
        while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) {
            out.pop_back();
        }
        return out;
    }
    // Redis answers -1 for a key without an expiry and -2 for a missing key, so both fail a lower
    // bound.
    long long ttl(const std::string& key) { return std::stoll(cli({"TTL", key})); }
    // Waits until the key holds the value.
    bool holds(const std::string& key, const std::string& value) {
        // Polls, because the collector writes in the background and logging calls return before
        // the value is stored.
        return waitUntil([&] { return cli({"GET", key}) == value; }, 10s);
    }

    const std::filesystem::path dir;
    // Public for configureRedis, and the same across restarts.
    const int port;

  private:
    const std::string password;
    std::unique_ptr<ChildProcess> process;
    int starts = 0;
    int calls = 0;
};

class RealtimeStatsCollectorTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Kept so that TearDown can put it back, since the default logger is shared by the whole
        // process.
        previousLogger = spdlog::default_logger();
        auto logger = std::make_shared<spdlog::logger>("stats-test", log);
        // Nothing is filtered out, so an empty log means that nothing was logged at any level, and
        // the password checks cover trace messages too.
        logger->set_level(spdlog::level::trace);
        spdlog::set_default_logger(logger);
        // No host is the starting point: a test connects nowhere until it configures a server.
        configureRedis("", 6379);
    }
    void TearDown() override {
        // The worker is joined first, so that its last messages still go to this test's log and
        // not to the restored logger.
        worker.reset();
        spdlog::set_default_logger(previousLogger);
    }

    // Tests call it before the worker first uses its collector, since that first use starts the
    // connect.
    void configureRedis(const std::string& hostname, int port, const std::string& password = {}) {
        config.apply([&](ServerConfig& c) {
            c.redisHostname = hostname;
            c.redisPort = static_cast<uint16_t>(port);
            c.redisAuthPassword = password;
        });
    }

    // Both tools are needed: one is the server, the other reads and sets its keys.
    bool needRedis() { return haveTool("redis-server") && haveTool("redis-cli"); }

    // Starts this test's worker and its collector, and waits until it reports the connection.
    std::shared_ptr<RealtimeStatsCollector> connectedCollector() {
        // Asking for the collector starts the connect, and the log line tells when it is done. A
        // timeout is recorded as a failure without ending the test.
        auto collector = worker->collector();
        EXPECT_TRUE(waitUntil([&] { return log->count("Connected to Redis.") >= 1; }, 10s)) << log->text();
        return collector;
    }

    void logSession(const std::string& mount, const std::string& address, const std::string& agent,
                    float seconds) {
        // Returning means that the record was handed over, not that Redis has it, so callers poll
        // for the value afterwards.
        worker->run([&] {
            RealtimeStatsCollector::threadInstance(worker->ioContext, worker->strand)
                ->logListenerSession(mount, address, agent, seconds);
            return 0;
        });
    }
    void logImpression(const std::string& mount, const std::string& address, const std::string& agent) {
        worker->run([&] {
            RealtimeStatsCollector::threadInstance(worker->ioContext, worker->strand)
                ->logPrerollImpression(mount, address, agent);
            return 0;
        });
    }

    // First, so that the workers have ended before the configuration goes back.
    tavl::test::ConfigOverride config;
    // Shared with the logger as its sink. It is declared ahead of the worker and so outlives it.
    std::shared_ptr<LogCapture> log = std::make_shared<LogCapture>();
    std::shared_ptr<spdlog::logger> previousLogger;
    // Built with the fixture, so each test has a thread whose collector has not been used yet. It
    // is a pointer so that TearDown can end it early.
    std::unique_ptr<Worker> worker = std::make_unique<Worker>();
};

TEST(RealtimeStatsKeyTest, DayNumbersWrapAtTheYearsEnd) {
    struct Row {
        const char* label;
        // Counted from 0, as in tm_yday.
        int dayOfYear;
        int daysAgo;
        int expected;
    };
    // The difference is brought into 0 to 364: 0 - 6 is -6, and -6 + 365 is 359. Day 365 of a leap
    // year folds to 0 and so shares its number with 1 January.
    const Row rows[] = {
        {"41st day, today", 40, 0, 40},
        {"1 January, today", 0, 0, 0},
        {"1 January, yesterday", 0, 1, 364},
        {"1 January, six days ago", 0, 6, 359},
        {"31 December of a leap year", 365, 0, 0},
        {"30 December", 363, 6, 357},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        EXPECT_EQ(row.expected, RealtimeStatsCollector::dayNumber(row.dayOfYear, row.daysAgo));
    }
}

TEST(RealtimeStatsKeyTest, KeysJoinTheThreePartsAndAMissingAgentIsADash) {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    // The buckets follow the local day, not the UTC day.
    localtime_r(&now, &local);
    EXPECT_EQ("/live^192.0.2.7^Player/1.0^d" + std::to_string(local.tm_yday % 365),
              RealtimeStatsCollector::listenerDurationKey("/live", "192.0.2.7", "Player/1.0", 0));
    EXPECT_EQ("/live^192.0.2.7^Player/1.0^last_preroll_imp_ts",
              RealtimeStatsCollector::lastPrerollImpressionKey("/live", "192.0.2.7", "Player/1.0"));
    // The session close writes "-" for a missing agent; the other callers pass an empty header.
    EXPECT_EQ(RealtimeStatsCollector::listenerDurationKey("/a", "b", "-", 3),
              RealtimeStatsCollector::listenerDurationKey("/a", "b", "", 3));
    EXPECT_EQ("/a^b^-^last_preroll_imp_ts", RealtimeStatsCollector::lastPrerollImpressionKey("/a", "b", ""));
}

TEST_F(RealtimeStatsCollectorTest, WithoutAHostNothingIsAttemptedAndReadsFailAtOnce) {
    auto collector = worker->collector();
    // Without a host the collector counts as closed; one that is still retrying a refused
    // connection does not.
    EXPECT_TRUE(collector->isClosed());
    EXPECT_EQ(collector, worker->collector()) << "one collector per thread";

    // With nowhere to send them, records are discarded without a message, as the empty log at the
    // end shows.
    logSession("/live", "192.0.2.7", "Player/1.0", 30.0F);
    logImpression("/live", "192.0.2.7", "Player/1.0");
    for (const Read which : {Read::listenerStats, Read::lastPreroll}) {
        const auto outcome = readBack(*worker, which, "/live", "192.0.2.7", "Player/1.0");
        EXPECT_FALSE(outcome.values);
        EXPECT_TRUE(outcome.failedAtOnce);
    }
    EXPECT_EQ("", log->text());
}

TEST_F(RealtimeStatsCollectorTest, ListeningSecondsGoToTodaysBucketAndAreReadBack) {
    if (!needRedis()) {
        GTEST_SKIP() << "redis-server or redis-cli missing";
    }
    TempTree tree;
    RedisServer redis(tree);
    configureRedis("127.0.0.1", redis.port);
    auto collector = connectedCollector();
    EXPECT_FALSE(collector->isClosed());

    const auto bucket = [](int daysAgo) {
        return RealtimeStatsCollector::listenerDurationKey("/live", "192.0.2.7", "Player/1.0", daysAgo);
    };
    const std::string today = bucket(0);
    // Fractions are cut off, not rounded: 75.9 adds 75.
    logSession("/live", "192.0.2.7", "Player/1.0", 75.9F);
    ASSERT_TRUE(redis.holds(today, "75")) << redis.cli({"GET", today});
    const long long ttl = redis.ttl(today);
    // 604800 is seven days in seconds. The lower bound leaves 800 s for a slow run.
    EXPECT_GT(ttl, 604000);
    EXPECT_LE(ttl, 604800);

    // One second or less adds nothing; the next real session adds its whole seconds.
    logSession("/live", "192.0.2.7", "Player/1.0", 1.0F);
    logSession("/live", "192.0.2.7", "Player/1.0", 0.4F);
    logSession("/live", "192.0.2.7", "Player/1.0", 10.2F);
    // Waits for a change and not for 85, so that a wrongly counted 1.0 would appear as 76 and fail
    // the next check. The right sum is 75 + 10.
    ASSERT_TRUE(waitUntil([&] { return redis.cli({"GET", today}) != "75"; }, 10s));
    EXPECT_EQ("85", redis.cli({"GET", today}));

    // Older buckets count towards the week only; a value that is not a number counts as 0.
    redis.cli({"SET", bucket(3), "20"});
    redis.cli({"SET", bucket(6), "+5"});
    redis.cli({"SET", bucket(5), "12abc"});
    // Seven days ago is outside the week.
    redis.cli({"SET", bucket(7), "1000"});

    const auto known = readBack(*worker, Read::listenerStats, "/live", "192.0.2.7", "Player/1.0");
    ASSERT_TRUE(known.values);
    // The week covers the buckets of 0 to 6 days ago: 85 + 20 + 5 from "+5" + 0 from "12abc" gives
    // 110, and the 1000 stays out.
    EXPECT_EQ((StatsMap{{"listener-duration-1day", "85"}, {"listener-duration-7day", "110"}}), *known.values);

    // Another agent is another listener.
    const auto unknown = readBack(*worker, Read::listenerStats, "/live", "192.0.2.7", "Other/2.0");
    ASSERT_TRUE(unknown.values);
    // Missing keys count as 0, and the read succeeds.
    EXPECT_EQ((StatsMap{{"listener-duration-1day", "0"}, {"listener-duration-7day", "0"}}), *unknown.values);
}

TEST_F(RealtimeStatsCollectorTest, PrerollImpressionIsStoredForADayAndReadBack) {
    if (!needRedis()) {
        GTEST_SKIP() << "redis-server or redis-cli missing";
    }
    TempTree tree;
    RedisServer redis(tree);
    configureRedis("127.0.0.1", redis.port);
    connectedCollector();

    // Read before anything is written: no impression yet is a successful answer of "0", which a
    // caller can tell from a failed read.
    const auto never = readBack(*worker, Read::lastPreroll, "/live", "192.0.2.7", "");
    ASSERT_TRUE(never.values);
    EXPECT_EQ((StatsMap{{"last-preroll-imp-ts", "0"}}), *never.values);

    // Spelled out and not built by the key function, so the stored form itself is checked, with
    // the dash for the empty agent.
    const std::string key = "/live^192.0.2.7^-^last_preroll_imp_ts";
    const auto millis = [] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
    };
    // The times before and after the write enclose the stored one, as the collector runs in this
    // process and uses the same clock.
    const long long before = millis();
    logImpression("/live", "192.0.2.7", "");
    ASSERT_TRUE(waitUntil([&] { return !redis.cli({"GET", key}).empty(); }, 10s));
    const long long after = millis();
    const long long stored = std::stoll(redis.cli({"GET", key}));
    EXPECT_GE(stored, before);
    EXPECT_LE(stored, after);
    const long long ttl = redis.ttl(key);
    // 86400 is one day in seconds, with 400 s left for a slow run.
    EXPECT_GT(ttl, 86000);
    EXPECT_LE(ttl, 86400);
    EXPECT_THAT(log->text(), HasSubstr("Logging preroll impression to Redis: " + std::to_string(stored)));

    const auto read = readBack(*worker, Read::lastPreroll, "/live", "192.0.2.7", "");
    ASSERT_TRUE(read.values);
    EXPECT_EQ((StatsMap{{"last-preroll-imp-ts", std::to_string(stored)}}), *read.values);
}

TEST_F(RealtimeStatsCollectorTest, ConfiguredPasswordAuthenticatesAndIsNeverLogged) {
    if (!needRedis()) {
        GTEST_SKIP() << "redis-server or redis-cli missing";
    }
    TempTree tree;
    RedisServer redis(tree, "s3cret-pass");
    configureRedis("127.0.0.1", redis.port, "s3cret-pass");
    connectedCollector();

    const std::string today = RealtimeStatsCollector::listenerDurationKey("/m", "198.51.100.1", "UA", 0);
    logSession("/m", "198.51.100.1", "UA", 42.0F);
    // A server with a password refuses commands from a connection that has not authenticated, so
    // the stored value proves that AUTH went through.
    ASSERT_TRUE(redis.holds(today, "42")) << redis.cli({"GET", today});
    const auto read = readBack(*worker, Read::listenerStats, "/m", "198.51.100.1", "UA");
    ASSERT_TRUE(read.values);
    EXPECT_EQ("42", read.values->at("listener-duration-1day"));
    EXPECT_THAT(log->text(), Not(HasSubstr("Unable to authenticate")));
    EXPECT_THAT(log->text(), Not(HasSubstr("s3cret-pass")));
}

TEST_F(RealtimeStatsCollectorTest, RefusedPasswordIsReportedAndLaterCommandsStillGoOut) {
    if (!needRedis()) {
        GTEST_SKIP() << "redis-server or redis-cli missing";
    }
    TempTree tree;
    RedisServer redis(tree, "right-pass");
    configureRedis("127.0.0.1", redis.port, "wrong-pass");
    // The connection is reported even though the password is wrong, so the refusal has to be
    // awaited separately.
    connectedCollector();
    ASSERT_TRUE(waitUntil([&] { return log->count("Unable to authenticate with Redis:") == 1; }, 10s))
        << log->text();

    // The server answers the unauthenticated GETs with errors, which read as 0.
    const auto read = readBack(*worker, Read::listenerStats, "/m", "198.51.100.1", "UA");
    ASSERT_TRUE(read.values);
    EXPECT_EQ((StatsMap{{"listener-duration-1day", "0"}, {"listener-duration-7day", "0"}}), *read.values);
    // The errors that the later commands got must not repeat the report.
    EXPECT_EQ(1, log->count("Unable to authenticate with Redis:"));
    EXPECT_THAT(log->text(), Not(HasSubstr("wrong-pass")));
}

// Records made while Redis is away wait for it and are written once when it returns; beyond the queue's
// bound the oldest go and are counted in the log. Reads meanwhile never wait.
TEST_F(RealtimeStatsCollectorTest, ServerRestartIsSurvivedAndRecordsMadeMeanwhileAreWrittenOnce) {
    if (!needRedis()) {
        GTEST_SKIP() << "redis-server or redis-cli missing";
    }
    TempTree tree;
    RedisServer redis(tree);
    configureRedis("127.0.0.1", redis.port);
    connectedCollector();

    redis.stop();
    // Waiting for the loss matters: records made before the collector notices it would go to a
    // dying connection and not into the queue.
    ASSERT_TRUE(waitUntil([&] { return log->count("Redis connection lost. Error code: ") == 1; }, 10s))
        << log->text();
    EXPECT_THAT(log->text(), HasSubstr("Scheduling Redis reconnection in 3 seconds..."));

    // While it is away: records wait, reads fail inside the call.
    logSession("/live", "192.0.2.7", "Player/1.0", 30.0F);
    logSession("/live", "192.0.2.8", "Player/1.0", 12.5F);
    logImpression("/live", "192.0.2.7", "Player/1.0");
    for (const Read which : {Read::listenerStats, Read::lastPreroll}) {
        const auto outcome = readBack(*worker, which, "/live", "192.0.2.7", "Player/1.0");
        EXPECT_FALSE(outcome.values);
        EXPECT_TRUE(outcome.failedAtOnce);
    }

    redis.start();
    // The count includes the first connection. The 30 s leave room for several attempts, which are
    // 3 s apart.
    ASSERT_TRUE(waitUntil([&] { return log->count("Connected to Redis.") == 2; }, 30s)) << log->text();
    // At least two, since attempts made while the server was away add lines of their own.
    EXPECT_GE(log->count("Connecting to Redis."), 2);

    const auto today = [](const std::string& address) {
        return RealtimeStatsCollector::listenerDurationKey("/live", address, "Player/1.0", 0);
    };
    // The server came back empty, so exactly 30 means one write; a record sent twice would give
    // 60.
    ASSERT_TRUE(redis.holds(today("192.0.2.7"), "30")) << redis.cli({"GET", today("192.0.2.7")});
    EXPECT_EQ("12", redis.cli({"GET", today("192.0.2.8")}));
    // Records that waited in the queue get the expiry as well, not just the sum.
    EXPECT_GT(redis.ttl(today("192.0.2.8")), 604000);
    EXPECT_FALSE(redis.cli({"GET", "/live^192.0.2.7^Player/1.0^last_preroll_imp_ts"}).empty());
    logSession("/live", "192.0.2.7", "Player/1.0", 5.0F);
    // 30 + 5: new sessions add to what the queue delivered.
    ASSERT_TRUE(redis.holds(today("192.0.2.7"), "35")) << redis.cli({"GET", today("192.0.2.7")});
    EXPECT_EQ(0, log->count("dropped"));

    // Away again, with more records than the queue holds: the newest are kept.
    redis.stop();
    ASSERT_TRUE(waitUntil([&] { return log->count("Redis connection lost. Error code: ") == 2; }, 10s));
    constexpr std::size_t over = 10;
    // One task queues all the records, so the worker cannot reconnect and drain the queue halfway
    // through.
    worker->run([&] {
        auto collector = RealtimeStatsCollector::threadInstance(worker->ioContext, worker->strand);
        for (std::size_t i = 0; i < over; ++i) {
            collector->logListenerSession("/live", "192.0.2.9", "Player/1.0", 2.0F);
        }
        for (std::size_t i = 0; i < RealtimeStatsCollector::maxPendingRecords; ++i) {
            collector->logListenerSession("/live", "192.0.2.10", "Player/1.0", 3.0F);
        }
        return 0;
    });
    // Reported when the queue first overflows, not again for each dropped record.
    EXPECT_EQ(1, log->count("Redis statistics queue full (4096 records); the oldest are dropped"));
    redis.start();
    ASSERT_TRUE(waitUntil([&] { return log->count("Connected to Redis.") == 3; }, 30s)) << log->text();
    // 4096 sessions of 3 s give 12288, so a single lost or repeated record would show.
    const std::string expected = std::to_string(3 * RealtimeStatsCollector::maxPendingRecords);
    ASSERT_TRUE(redis.holds(today("192.0.2.10"), expected)) << redis.cli({"GET", today("192.0.2.10")});
    // An empty answer means that the key was never written.
    EXPECT_EQ("", redis.cli({"GET", today("192.0.2.9")}));
    EXPECT_EQ(1, log->count("10 statistics records were dropped while Redis was away."));
}

// The worker's first listener leaves while its collector is still connecting: its time is kept for the
// connection, not lost to it.
TEST_F(RealtimeStatsCollectorTest, RecordMadeWhileTheFirstConnectIsUnderWayIsWritten) {
    if (!needRedis()) {
        GTEST_SKIP() << "redis-server or redis-cli missing";
    }
    TempTree tree;
    RedisServer redis(tree);
    configureRedis("127.0.0.1", redis.port);
    // The session's end is the collector's first use, which starts the connect; how soon the connect
    // completes is the machine's, so only the outcome is checked.
    logSession("/live", "192.0.2.7", "Player/1.0", 42.0F);
    const std::string today =
        RealtimeStatsCollector::listenerDurationKey("/live", "192.0.2.7", "Player/1.0", 0);
    ASSERT_TRUE(redis.holds(today, "42")) << redis.cli({"GET", today}) << log->text();
}

TEST_F(RealtimeStatsCollectorTest, RefusedConnectionIsRetriedEveryThreeSeconds) {
    // Nothing listens on this port, so the connect is refused.
    const int port = freePort();
    configureRedis("127.0.0.1", port);
    auto collector = worker->collector();
    // The second attempt comes from the collector's own timer, as nothing calls the collector in
    // between.
    ASSERT_TRUE(waitUntil([&] { return log->count("Connecting to Redis.") >= 2; }, 15s)) << log->text();
    EXPECT_GE(log->count("Redis connect failed. Retrying.."), 1);
    // Between attempts it still counts as open, because it will try again.
    EXPECT_FALSE(collector->isClosed());
    const auto outcome = readBack(*worker, Read::lastPreroll, "/live", "192.0.2.7", "Player/1.0");
    EXPECT_FALSE(outcome.values);
    // The read does not wait for the next attempt.
    EXPECT_TRUE(outcome.failedAtOnce);
}

TEST_F(RealtimeStatsCollectorTest, UnresolvableHostEndsTheAttempts) {
    // The .invalid domain is reserved and never resolves.
    configureRedis("no-such-host.invalid", 6379);
    worker->collector();
    // Resolvers can be slow to give up, hence the longer wait.
    ASSERT_TRUE(waitUntil([&] { return log->count("Redis failed: resolve - ") == 1; }, 20s)) << log->text();
    // A failed lookup is final, unlike a refused connection: there is one attempt and no timer for
    // another.
    EXPECT_EQ(1, log->count("Connecting to Redis."));
    EXPECT_THAT(log->text(), Not(HasSubstr("Scheduling")));
}

// A peer that takes the command and hangs up before answering: the waiting read must still be
// answered, as a failure (no made-up value), and the loss reported.
TEST_F(RealtimeStatsCollectorTest, ReadWaitingWhenTheConnectionDropsFails) {
    // The peer has a context of its own, which the test's thread runs step by step, so the test
    // decides when the peer accepts, reads and closes.
    boost::asio::io_context peerContext;
    // Listening before the collector is made, on a port the system picks, so the first connect
    // succeeds.
    boost::asio::ip::tcp::acceptor acceptor(
        peerContext, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    configureRedis("127.0.0.1", acceptor.local_endpoint().port());
    worker->collector();
    boost::asio::ip::tcp::socket peer(peerContext);
    bool accepted = false;
    acceptor.async_accept(peer, [&](const boost::system::error_code& ec) { accepted = !ec; });
    // Gives the accept a time limit, and returns early once the handler has run and no work is
    // left.
    peerContext.run_for(10s);
    ASSERT_TRUE(accepted);
    ASSERT_TRUE(waitUntil([&] { return log->count("Connected to Redis.") == 1; }, 10s));

    // Does without readBack, which would block until the answer, while this test still has to act
    // as the server.
    auto done = std::make_shared<std::promise<bool>>();
    auto delivered = done->get_future();
    worker->run([&] {
        auto out = std::make_shared<StatsMap>();
        RealtimeStatsCollector::threadInstance(worker->ioContext, worker->strand)
            ->readLastPrerollImpressionTimestamp(
                "/live", "192.0.2.7", "Player/1.0", out, [done] { done->set_value(true); },
                [done, out] {
                    EXPECT_TRUE(out->empty());
                    done->set_value(false);
                });
        return 0;
    });
    const std::string key = "/live^192.0.2.7^Player/1.0^last_preroll_imp_ts";
    // A Redis command is an array of strings, each preceded by its length. The key has 46
    // characters, so it is announced as $46.
    const std::string expected = "*2\r\n$3\r\nGET\r\n$" + std::to_string(key.size()) + "\r\n" + key + "\r\n";
    // Sized to the expected command, because async_read completes once the buffer is full. No
    // password is set, so the GET has to be the first thing sent.
    std::string received(expected.size(), '\0');
    // The context stopped when it ran out of work, and without a restart the next run_for would
    // return at once.
    peerContext.restart();
    boost::asio::async_read(peer, boost::asio::buffer(received),
                            [](const boost::system::error_code&, std::size_t) {});
    peerContext.run_for(10s);
    EXPECT_EQ(expected, received);
    // Closed once the whole command has arrived, so the read is waiting for its answer and not for
    // its turn to be sent.
    peer.close();

    // Checked ahead of get(), which would block for good on a read that is never answered.
    ASSERT_EQ(std::future_status::ready, delivered.wait_for(10s));
    EXPECT_FALSE(delivered.get()) << "onDone after the connection was lost";
    EXPECT_TRUE(waitUntil([&] { return log->count("Redis connection lost. Error code: ") == 1; }, 10s));
}

// Both reads issued at once against a server that takes the connection and never answers; each fails
// at the command deadline (readBack would give up on a read still waiting after 10 s) with nothing
// filled in, the connection is given up, and the next attempt is
// scheduled as after any loss.
void expectReadsFailAtTheDeadline(Worker& worker, LogCapture& log) {
    // Each readBack blocks its caller, so both get a thread and wait on the same connection
    // together. The async policy matters: a deferred call would start only at get(), one after the
    // other.
    auto stats = std::async(std::launch::async,
                            [&] { return readBack(worker, Read::listenerStats, "/live", "192.0.2.7", "UA"); });
    auto preroll = std::async(std::launch::async,
                              [&] { return readBack(worker, Read::lastPreroll, "/live", "192.0.2.7", "UA"); });
    for (auto* pending : {&stats, &preroll}) {
        const ReadOutcome outcome = pending->get();
        EXPECT_FALSE(outcome.values);
        // The failure came after the call had returned, so the command was under way and not
        // turned down at once.
        EXPECT_FALSE(outcome.failedAtOnce);
    }
    // Two reads were waiting, but the connection they shared is reported lost once.
    EXPECT_TRUE(waitUntil([&] { return log.count("Redis connection lost. Error code: ") == 1; }, 5s)) << log.text();
    EXPECT_THAT(log.text(), HasSubstr("Scheduling Redis reconnection in 3 seconds..."));
}

TEST_F(RealtimeStatsCollectorTest, SilentServerFailsReadsAtTheDeadline) {
    SilentPeer silent;
    configureRedis("127.0.0.1", silent.port());
    // Works with a peer that never speaks, because the connection is reported without an answer
    // from the server.
    connectedCollector();
    expectReadsFailAtTheDeadline(*worker, *log);
}

TEST_F(RealtimeStatsCollectorTest, StoppedServerFailsReadsAtTheDeadlineAndIsUsedAgainOnceItRuns) {
    if (!needRedis()) {
        GTEST_SKIP() << "redis-server or redis-cli missing";
    }
    TempTree tree;
    RedisServer redis(tree);
    configureRedis("127.0.0.1", redis.port);
    connectedCollector();
    // Paused after the connect, so the reads go out on an established connection.
    redis.pause();
    expectReadsFailAtTheDeadline(*worker, *log);
    redis.resume();
    // The second connection is the one made by the scheduled attempt, about 3 s after the loss.
    ASSERT_TRUE(waitUntil([&] { return log->count("Connected to Redis.") == 2; }, 10s)) << log->text();
    const auto read = readBack(*worker, Read::listenerStats, "/live", "192.0.2.7", "UA");
    ASSERT_TRUE(read.values);
    // Nothing was stored, so zeros are the right answer; what counts is that the read succeeds on
    // the new connection.
    EXPECT_EQ((StatsMap{{"listener-duration-1day", "0"}, {"listener-duration-7day", "0"}}), *read.values);
}

} // namespace
