// What a pass of the send loop sends next, by what it found in front of the reader: the hold-back of the
// newest bytes, the blocks per send, the frame-end count, the TLS record size, and whether the write
// then waits for the next poll.

#include "listener/SendPlanner.h"

#include <cstdint>
#include <gtest/gtest.h>

namespace {

constexpr int maxBlocks = 8;

TEST(SendPlannerTest, PlansTheNextSend) {
    using Step = SendPlan::Step;
    struct Row {
        const char* label;
        SendInputs in;
        Step step;
        int64_t length;
        bool waitsAfter;
    };
    // total, contiguous, fromFrameTail, holdBack, toFrameEnd, metaInt, untilMetadata, tls
    const Row rows[] = {
        {"the newest bytes stay back", {5000, 5000, false, 1024, -1, 0, 0, false}, Step::Chunk, 3976, true},
        {"no more than the hold-back: nothing",
         {1024, 1024, false, 1024, -1, 0, 0, false},
         Step::Nothing,
         0,
         false},
        {"wrapped data: the piece up to the ring's end goes whole",
         {5000, 2000, false, 1024, -1, 0, 0, false},
         Step::Chunk,
         2000,
         false},
        {"a counted frame end: no hold-back, the chunk ends there",
         {5000, 5000, false, 1024, 300, 0, 0, false},
         Step::Chunk,
         300,
         false},
        {"a frame end counted at zero keeps nothing back",
         {500, 500, false, 1024, 0, 0, 0, false},
         Step::Chunk,
         500,
         false},
        {"the kept rest of a frame goes whole",
         {300, 300, true, 1024, -1, 0, 0, false},
         Step::Chunk,
         300,
         true},
        {"at most eight blocks in one send",
         {100000, 100000, false, 1024, -1, 8192, 100, false},
         Step::Chunk,
         100 + 7 * 8192,
         false},
        {"an overdrawn countdown counts as a block due now",
         {100000, 100000, false, 1024, -1, 8192, -50, false},
         Step::Chunk,
         7 * 8192,
         false},
        {"a block due and no audio: the block alone",
         {1000, 1000, false, 1024, -1, 8192, 0, false},
         Step::Block,
         0,
         false},
        {"a block not yet due and no audio: nothing",
         {1000, 1000, false, 1024, -1, 8192, 10, false},
         Step::Nothing,
         0,
         false},
        {"TLS: one record of audio, then on at once",
         {100000, 100000, false, 1024, -1, 0, 0, true},
         Step::Chunk,
         16384,
         false},
        {"TLS: all there is, then a wait",
         {5000, 5000, false, 1024, -1, 0, 0, true},
         Step::Chunk,
         3976,
         true},
        {"TLS: wrapped data taken whole waits too",
         {5000, 2000, false, 1024, -1, 0, 0, true},
         Step::Chunk,
         2000,
         true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        const SendPlan plan = planSend(row.in, maxBlocks);
        EXPECT_EQ(row.step, plan.step);
        EXPECT_EQ(row.length, plan.length);
        if (plan.step == Step::Chunk) {
            EXPECT_EQ(row.waitsAfter, plan.waitsAfter(plan.length));
        }
    }
}

// The cut to whole frames comes after the plan: a TLS chunk cut short goes on at once, while a plain chunk
// that took all there was waits whatever its frames left aside (a frame not yet written whole).
TEST(SendPlannerTest, ACutChunkWaitsOnlyWhenPlain) {
    const SendInputs plain{5000, 5000, false, 1024, -1, 0, 0, false};
    EXPECT_TRUE(planSend(plain, maxBlocks).waitsAfter(3000));
    SendInputs tls = plain;
    tls.tls = true;
    EXPECT_FALSE(planSend(tls, maxBlocks).waitsAfter(3000));
    EXPECT_TRUE(planSend(tls, maxBlocks).waitsAfter(3976));
}

} // namespace
