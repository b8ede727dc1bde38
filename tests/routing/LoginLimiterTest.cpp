/*
 * Feeds failures to a LoginLimiter at chosen points in time and checks how long an address stays
 * locked. Clock::now() is read once per test as t0 and later moments are offsets from it, so a
 * minute-long window is covered without waiting. recordFailure builds up the state per address,
 * and lockedFor then gives the whole seconds left, with 0 for an address that is not locked.
 */
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "routing/LoginLimiter.h"

namespace {

using namespace std::chrono_literals;
using Clock = LoginLimiter::Clock;

TEST(LoginLimiterTest, TenFailuresWithinTheWindowLockUntilItEnds) {
    const Clock::time_point t0 = Clock::now();
    struct Row {
        const char* label;
        std::vector<Clock::duration> failures; // offsets from t0
        Clock::duration askedAt;
        int64_t expected;
    };
    const std::vector<Clock::duration> tenAtOnce(10, 0s);
    const std::vector<Clock::duration> spread = {0s, 5s, 10s, 15s, 20s, 25s, 30s, 35s, 40s, 45s};
    // The window opens at the first failure and lasts 60 s, and a partial second counts as a whole
    // one. Asked at 1500ms, 58.5 s remain, so 59 is expected; at 59900ms the last 0.1 s still
    // gives 1. In the spread row the tenth failure comes at 45 s, and the lock lasts only the 15 s
    // left of the window.
    const std::vector<Row> rows = {
        {"nine failures", std::vector<Clock::duration>(9, 0s), 1s, 0},
        {"ten failures", tenAtOnce, 1s, 59},
        {"rounded up", tenAtOnce, 1500ms, 59},
        {"last second", tenAtOnce, 59900ms, 1},
        {"window over", tenAtOnce, 60s, 0},
        {"spread over the window", spread, 45s, 15},
        // The tenth failure falls into a new window: one failure there.
        {"tenth after the window", {0s, 1s, 2s, 3s, 4s, 5s, 6s, 7s, 8s, 61s}, 62s, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        // A new limiter for each row, because the rows share one address and counts would
        // otherwise carry over.
        LoginLimiter limiter;
        for (const auto offset : row.failures) {
            limiter.recordFailure("192.0.2.1", t0 + offset);
        }
        EXPECT_EQ(row.expected, limiter.lockedFor("192.0.2.1", t0 + row.askedAt));
    }
}

TEST(LoginLimiterTest, OnlyTheTenthFailureReportsTheLockAndANewWindowCountsAfresh) {
    const Clock::time_point t0 = Clock::now();
    LoginLimiter limiter;
    for (int i = 1; i <= 12; ++i) {
        // Failures 11 and 12 return false although the address is locked by then: the result marks
        // the moment of locking, not the state.
        EXPECT_EQ(i == 10, limiter.recordFailure("192.0.2.1", t0)) << i;
    }
    EXPECT_GT(limiter.lockedFor("192.0.2.1", t0 + 30s), 0);
    EXPECT_FALSE(limiter.recordFailure("192.0.2.1", t0 + 61s));
    EXPECT_EQ(0, limiter.lockedFor("192.0.2.1", t0 + 61s));
}

TEST(LoginLimiterTest, OtherAddressesAreNotAffected) {
    const Clock::time_point t0 = Clock::now();
    LoginLimiter limiter;
    for (int i = 0; i < 10; ++i) {
        limiter.recordFailure("192.0.2.1", t0);
    }
    limiter.recordFailure("2001:db8::1", t0);
    EXPECT_GT(limiter.lockedFor("192.0.2.1", t0), 0);
    EXPECT_EQ(0, limiter.lockedFor("192.0.2.2", t0));
    EXPECT_EQ(0, limiter.lockedFor("2001:db8::1", t0));
    // With the one failure above, this address reaches nine, one short of a lock.
    for (int i = 0; i < 8; ++i) {
        limiter.recordFailure("2001:db8::1", t0);
    }
    EXPECT_EQ(0, limiter.lockedFor("2001:db8::1", t0));
}

TEST(LoginLimiterTest, TableStaysWithinItsBoundAndDropsExpiredAddressesFirst) {
    const Clock::time_point t0 = Clock::now();
    LoginLimiter limiter(4);
    limiter.recordFailure("old", t0);
    // This window opens at 10 s and so runs to 70 s, which keeps the address locked at 65 s, when
    // "old" is already over.
    for (int i = 0; i < 10; ++i) {
        limiter.recordFailure("locked", t0 + 10s);
    }
    limiter.recordFailure("b", t0 + 11s);
    limiter.recordFailure("c", t0 + 12s);
    EXPECT_EQ(4u, limiter.size());
    // Once "old" has expired, a new address takes its place and the locked one stays.
    limiter.recordFailure("d", t0 + 65s);
    EXPECT_EQ(4u, limiter.size());
    EXPECT_GT(limiter.lockedFor("locked", t0 + 65s), 0);
    // Many new addresses keep the table at its bound, the oldest window giving way.
    for (int i = 0; i < 100; ++i) {
        limiter.recordFailure("flood-" + std::to_string(i), t0 + 66s);
    }
    EXPECT_EQ(4u, limiter.size());
    // Every window over: the next failure leaves only its own address.
    limiter.recordFailure("e", t0 + 200s);
    EXPECT_EQ(1u, limiter.size());
}

} // namespace
