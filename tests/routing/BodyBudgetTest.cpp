/*
 * Checks a byte budget shared by request bodies, first step by step and then from several threads.
 * A reservation either fits in what is left of the limit or is refused without changing the total,
 * and destroying the owning body gives its bytes back.
 */
#include "routing/BodyBudget.h"

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

TEST(BodyBudgetTest, ReservationsFitTheLimitAndGoBackWithTheirBodies) {
    BodyBudget budget(100);
    auto first = ReservedBody::reserve(budget, 60);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(60u, budget.reserved());
    EXPECT_GE(first->bytes.capacity(), 60u);
    EXPECT_TRUE(first->bytes.empty());

    // What does not fit is refused and takes nothing.
    EXPECT_EQ(ReservedBody::reserve(budget, 41), nullptr);
    EXPECT_EQ(60u, budget.reserved());
    auto second = ReservedBody::reserve(budget, 40);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(100u, budget.reserved());
    EXPECT_EQ(ReservedBody::reserve(budget, 1), nullptr);

    first.reset();
    EXPECT_EQ(40u, budget.reserved());
    // The body is a temporary, so its 60 bytes are returned at the end of this statement and only
    // second's 40 remain.
    EXPECT_NE(ReservedBody::reserve(budget, 60), nullptr);
    second.reset();
    EXPECT_EQ(0u, budget.reserved());

    // Lengths near the top of the range never wrap around the limit.
    EXPECT_FALSE(budget.tryReserve(UINT64_MAX));
    EXPECT_TRUE(budget.tryReserve(1));
    EXPECT_FALSE(budget.tryReserve(UINT64_MAX - 1));
    budget.release(1);
    EXPECT_EQ(0u, budget.reserved());

    EXPECT_EQ(64ull << 20, BodyBudget::processLimit);
}

TEST(BodyBudgetTest, ConcurrentReservationsNeverExceedTheLimit) {
    BodyBudget budget(100);
    std::atomic<uint64_t> heldTogether{0};
    std::atomic<uint64_t> mostHeld{0};
    std::atomic<int> granted{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; ++i) {
                if (!budget.tryReserve(30)) {
                    continue;
                }
                ++granted;
                // Counted after the reservation and taken off before the release, so this sum
                // cannot exceed what the budget has granted.
                const uint64_t now = heldTogether += 30;
                uint64_t seen = mostHeld.load();
                while (now > seen && !mostHeld.compare_exchange_weak(seen, now)) {
                }
                heldTogether -= 30;
                budget.release(30);
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_GT(granted.load(), 0);
    // Three reservations of 30 make 90, and a fourth would reach 120, over the limit of 100.
    EXPECT_LE(mostHeld.load(), 90u);
    EXPECT_EQ(0u, budget.reserved());
}

} // namespace
