// The hashed-password check off the event loop: verdicts, the remembered pair, and the bounded queue
// in which a flooding client waits behind its own checks.

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/io_context_strand.hpp>
#include <gtest/gtest.h>

#include "routing/PasswordCheck.h"
#include "support/QuickPasswordHash.h"
#include "support/TestSupport.h"

namespace {

using namespace std::chrono_literals;

class PasswordCheckTest : public ::testing::Test {
  protected:
    PasswordCheckTest() : guard(boost::asio::make_work_guard(io)), strand(io), thread([this] { io.run(); }) {}
    // The derivation thread may still be inside its post to the strand when the verdict has run, so the
    // context is never destroyed (as the server's worker contexts live until the process ends).
    ~PasswordCheckTest() override {
        guard.reset();
        thread.join();
    }

    struct Outcome {
        std::atomic<bool> done{false};
        std::atomic<PasswordVerdict> verdict{PasswordVerdict::Refused};
        std::chrono::steady_clock::time_point at;
    };

    // Starts a check; the outcome is filled on the strand.
    void check(const std::string& password, const std::string& stored, const std::string& client, Outcome& out) {
        verifyPasswordOnStrand(strand, password, stored, client, [&out](PasswordVerdict verdict) {
            out.at = std::chrono::steady_clock::now();
            out.verdict = verdict;
            out.done = true;
        });
    }

    static const std::string& storedHash() {
        static const std::string hash = tavl::test::quickPasswordHash("right one");
        return hash;
    }

    static boost::asio::io_context& lastingContext() {
        static auto* context = new boost::asio::io_context;
        context->restart();
        return *context;
    }

    boost::asio::io_context& io = lastingContext();
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard;
    boost::asio::io_context::strand strand;
    std::thread thread;
};

TEST_F(PasswordCheckTest, VerdictsForPlainAndHashedPasswords) {
    struct Case {
        const char* label;
        std::string password;
        std::string stored;
        PasswordVerdict expected;
    };
    const std::vector<Case> cases = {
        {"plain match", "hackme", "hackme", PasswordVerdict::Matched},
        {"plain mismatch", "hackm", "hackme", PasswordVerdict::Refused},
        {"hash match", "right one", storedHash(), PasswordVerdict::Matched},
        {"hash mismatch", "wrong one", storedHash(), PasswordVerdict::Refused},
        {"the hash text itself", storedHash(), storedHash(), PasswordVerdict::Refused},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Outcome out;
        check(c.password, c.stored, "192.0.2.1", out);
        ASSERT_TRUE(tavl::test::waitUntil([&] { return out.done.load(); }, 10s, 2ms));
        EXPECT_EQ(c.expected, out.verdict.load());
    }
}

TEST_F(PasswordCheckTest, AFloodingClientIsAnsweredBusyAndOthersStillGetTheirTurn) {
    // A count that keeps each derivation some tens of milliseconds long: the order checked below is the
    // queue's, and the slack it allows is a few derivations' time.
    const std::string stored = tavl::test::quickPasswordHash("flood target", 40000);
    // The derivation threads take nothing until the burst and the other client's check are queued, so that
    // the queue's order is what counts here, not how soon the threads get a CPU.
    holdDerivationsForTest(true);
    struct Release {
        ~Release() { holdDerivationsForTest(false); }
    } release;

    // One client fills its share of the queue; the rest of its burst is answered at once.
    const std::size_t burst = derivationClientLimit + 20;
    std::vector<Outcome> flood(burst);
    for (auto& out : flood) {
        check("guess", stored, "198.51.100.9", out);
    }
    std::size_t busyAtOnce = 0;
    for (const auto& out : flood) {
        busyAtOnce += out.done && out.verdict == PasswordVerdict::Busy ? 1 : 0;
    }
    EXPECT_EQ(burst - derivationClientLimit, busyAtOnce);
    EXPECT_EQ(derivationClientLimit, pendingDerivationsForTest());

    // Another client's check is queued, and taken before the flood's remaining checks.
    Outcome other;
    check("flood target", stored, "203.0.113.5", other);
    EXPECT_FALSE(other.done.load());
    holdDerivationsForTest(false);
    ASSERT_TRUE(tavl::test::waitUntil([&] { return other.done.load(); }, 30s, 2ms));
    EXPECT_EQ(PasswordVerdict::Matched, other.verdict.load());
    std::size_t finishedBefore = 0;
    for (const auto& out : flood) {
        finishedBefore += out.done && out.verdict != PasswordVerdict::Busy && out.at <= other.at ? 1 : 0;
    }
    // It is taken second, beside the flood's first check; a flood check or two more may end first when
    // the thread deriving it runs slower than the other one.
    EXPECT_LE(finishedBefore, 4u);

    // A pair verified before is admitted at once, even while the flood is queued.
    Outcome again;
    check("flood target", stored, "198.51.100.9", again);
    EXPECT_TRUE(again.done.load());
    EXPECT_EQ(PasswordVerdict::Matched, again.verdict.load());

    ASSERT_TRUE(tavl::test::waitUntil([&] { return pendingDerivationsForTest() == 0; }, 60s, 10ms));
    // The last verdicts may still be on their way to the strand after the queue has emptied.
    for (const auto& out : flood) {
        EXPECT_TRUE(tavl::test::waitUntil([&] { return out.done.load(); }, 10s, 2ms));
        EXPECT_NE(PasswordVerdict::Matched, out.verdict.load());
    }
}

} // namespace
