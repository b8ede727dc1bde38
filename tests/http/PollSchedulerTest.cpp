// The shared re-poll scheduler: when waits run, which of a replaced wait runs, and who keeps a waiting
// target alive.

#include "http/PollScheduler.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/io_context_strand.hpp>
#include <boost/asio/post.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A target that notes when it was woken and can ask to be woken again. Its PollWait does the
// bookkeeping for the one wait it may have outstanding.
struct PollRecorder : PollTarget {
    explicit PollRecorder(PollScheduler* scheduler) : wait(scheduler) {}
    void onPollDue(uint64_t ticket) override {
        // A ticket that take() does not accept is ignored, so it neither adds a time nor uses up a
        // repeat.
        if (!wait.take(ticket)) {
            return;
        }
        woken.push_back(Clock::now());
        if (again > 0) {
            --again;
            // The new wait starts from inside the wake-up, after the time was noted, so the gap
            // between two noted times cannot be shorter than 40 ms.
            wait.wait(self.lock(), 40ms);
        }
    }
    PollWait wait;
    // Weak on purpose: a strong pointer to itself would keep the target alive for good and spoil
    // the lifetime checks.
    std::weak_ptr<PollRecorder> self;
    std::vector<Clock::time_point> woken;
    // The number of further waits after the first, so a value of 3 gives four wake-ups.
    int again = 0;
};

struct PollFixture {
    boost::asio::io_context io;
    boost::asio::io_context::strand strand{io};
    std::shared_ptr<PollScheduler> scheduler = std::make_shared<PollScheduler>(io, strand);

    // self can be filled in only once the shared pointer exists, so targets should be made here
    // and not directly.
    std::shared_ptr<PollRecorder> target() {
        auto made = std::make_shared<PollRecorder>(scheduler.get());
        made->self = made;
        return made;
    }
    // Waits are started on the strand that the scheduler was given, not from the test's own
    // thread.
    void onStrand(std::function<void()> step) { boost::asio::post(strand, std::move(step)); }
    // Runs in real time and does not restart the io_context. A second call carries on only if the
    // first ended on its time limit with work still pending.
    void runFor(std::chrono::milliseconds span) { io.run_for(span); }
};

TEST(PollSchedulerTest, WaitsRunOnceAfterTheirDelayAndOnlyTheNewestOfAReplacedWait) {
    PollFixture f;
    auto plain = f.target();
    auto replaced = f.target();
    auto cancelled = f.target();
    auto repeating = f.target();
    repeating->again = 3;
    // Taken before the step is posted, so any delay in reaching the strand can only lengthen the
    // measured times.
    const auto start = Clock::now();
    f.onStrand([&] {
        plain->wait.wait(plain, 100ms);
        replaced->wait.wait(replaced, 30ms);
        // Replaces the 30 ms wait, so one wake-up is expected, no earlier than 150 ms after the
        // start.
        replaced->wait.wait(replaced, 150ms);
        cancelled->wait.wait(cancelled, 30ms);
        EXPECT_TRUE(cancelled->wait.cancel());
        repeating->wait.wait(repeating, 40ms);
    });
    f.runFor(600ms);

    ASSERT_EQ(1u, plain->woken.size());
    EXPECT_GE(plain->woken[0] - start, 100ms);
    ASSERT_EQ(1u, replaced->woken.size());
    EXPECT_GE(replaced->woken[0] - start, 150ms);
    EXPECT_TRUE(cancelled->woken.empty());
    ASSERT_EQ(4u, repeating->woken.size());
    for (std::size_t i = 1; i < repeating->woken.size(); ++i) {
        EXPECT_GE(repeating->woken[i] - repeating->woken[i - 1], 40ms);
    }
    // Every wait was served and let its target go: the scheduler holds nothing, however often it ran.
    EXPECT_EQ(0u, f.scheduler->waitingForTest());
    // The one reference left is the test's own.
    EXPECT_EQ(1, plain.use_count());
    EXPECT_EQ(1, cancelled.use_count());
}

TEST(PollSchedulerTest, AWaitingTargetLivesUntilWokenOrUntilTheSchedulerGoes) {
    PollFixture f;
    std::weak_ptr<PollRecorder> woken;
    std::weak_ptr<PollRecorder> abandoned;
    f.onStrand([&] {
        // The strong pointers end with this step, so from then on only the scheduler can be
        // keeping the targets alive.
        auto first = f.target();
        first->wait.wait(first, 20ms);
        woken = first;
        auto second = f.target();
        second->wait.wait(second, 2000ms);
        abandoned = second;
    });
    // Ends before the 20 ms wait is due, so both targets must still be held.
    f.runFor(10ms);
    EXPECT_FALSE(woken.expired());
    EXPECT_FALSE(abandoned.expired());
    f.runFor(200ms);
    EXPECT_TRUE(woken.expired());
    EXPECT_FALSE(abandoned.expired());
    // Destroying the scheduler must let go of a target whose 2000 ms wait has not come due,
    // without waking it.
    f.scheduler.reset();
    EXPECT_TRUE(abandoned.expired());
}

TEST(PollSchedulerTest, TheSlotGridRoundsUpToTheNextSlotStart) {
    const auto base = PollScheduler::onSlotGrid(Clock::now());
    EXPECT_EQ(base, PollScheduler::onSlotGrid(base));
    const std::chrono::nanoseconds slot = PollScheduler::slotLength;
    const struct {
        std::chrono::nanoseconds offset;
        // Rounding goes towards later times: one nanosecond past a slot start gives the next
        // start, and one nanosecond before base gives base itself. A time exactly on the grid
        // stays where it is, on either side of base.
        std::chrono::nanoseconds expected;
    } cases[] = {{1ns, slot}, {slot - 1ns, slot}, {slot, slot}, {slot + 1ns, 2 * slot}, {-1ns, 0ms}, {-slot, -slot}};
    for (const auto& c : cases) {
        EXPECT_EQ(base + c.expected, PollScheduler::onSlotGrid(base + c.offset)) << c.offset.count();
    }
}

TEST(PollSchedulerTest, TicksHeldUpByABusyStrandCatchUpAndKeepEveryWait) {
    PollFixture f;
    auto early = f.target();
    auto later = f.target();
    auto repeating = f.target();
    repeating->again = 4;
    f.onStrand([&] {
        // The waits of 20, 60 and 40 ms all come due during the 120 ms sleep below, so they can be
        // served only after it, and none may be lost.
        early->wait.wait(early, 20ms);
        later->wait.wait(later, 60ms);
        repeating->wait.wait(repeating, 40ms);
        // Both ticks fall due while the strand is busy.
        std::this_thread::sleep_for(120ms);
    });
    f.runFor(700ms);

    EXPECT_EQ(1u, early->woken.size());
    EXPECT_EQ(1u, later->woken.size());
    ASSERT_EQ(5u, repeating->woken.size());
    for (std::size_t i = 1; i < repeating->woken.size(); ++i) {
        // Holds even after the late start, because each new wait counts from the actual wake-up
        // and not from the time it was due.
        EXPECT_GE(repeating->woken[i] - repeating->woken[i - 1], 40ms);
    }
    EXPECT_EQ(0u, f.scheduler->waitingForTest());
}

} // namespace
