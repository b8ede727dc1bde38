// The mount-to-source map: lookups, one source per mount unless kicked, and concurrent registration.

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "http/SourceSessionMap.h"
#include "StreamingException.h"
#include "stream/HTTPSourceSession.h"
#include "support/SourceFixtures.h"

namespace {

// Every session is made for "/live", whatever name it is stored under. The tests tell sessions
// apart by pointer, and the map goes by the name it is given.
std::shared_ptr<HTTPSourceSession> makeSession() { return tavl::test::makeIdleSource("/live"); }

TEST(SourceSessionMapTest, MissingMountThrowsWithTheMountInTheMessage) {
    SourceSessionMap map;
    try {
        // The returned session is not used, since only the exception matters. Returning normally
        // leads to FAIL.
        map.getSource("/live");
        FAIL() << "no exception";
    } catch (const MountNotFoundException& e) {
        EXPECT_STREQ("No source connected for mount /live", e.what());
    }
}

// findSource reports a missing mount with an empty pointer, where getSource throws. "/LIVE" stays
// missing because letter case counts.
TEST(SourceSessionMapTest, FindingAMissingMountGivesAnEmptyPointer) {
    SourceSessionMap map;
    EXPECT_EQ(nullptr, map.findSource("/live"));
    const auto session = makeSession();
    map.setSource("/live", session);
    EXPECT_EQ(session, map.findSource("/live"));
    EXPECT_EQ(nullptr, map.findSource("/LIVE"));
}

TEST(SourceSessionMapTest, SetReplacesAndNamesCompareExactly) {
    SourceSessionMap map;
    const auto first = makeSession();
    const auto second = makeSession();
    map.setSource("/live", first);
    map.setSource("/LIVE", second);
    EXPECT_EQ(first, map.getSource("/live"));
    EXPECT_EQ(second, map.getSource("/LIVE"));
    map.setSource("/live", second);
    EXPECT_EQ(second, map.getSource("/live"));
}

TEST(SourceSessionMapTest, SecondSourceWithoutKickIsRefused) {
    SourceSessionMap map;
    const auto first = makeSession();
    EXPECT_TRUE(map.setSourceIfAbsent("/live", first));
    // The refusal is reported by the return value alone, and the session stored first stays in
    // place.
    EXPECT_FALSE(map.setSourceIfAbsent("/live", makeSession()));
    EXPECT_EQ(first, map.getSource("/live"));
}

// The check for an existing source and the insertion have to be one step. If they were apart, two
// threads could both find the mount free and both win. Twenty rounds with a new map repeat the
// race.
TEST(SourceSessionMapTest, OfManyConcurrentRegistrationsExactlyOneWins) {
    for (int round = 0; round < 20; ++round) {
        SourceSessionMap map;
        std::atomic<int> winners{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < 8; ++i) {
            threads.emplace_back([&] {
                if (map.setSourceIfAbsent("/live", makeSession())) {
                    ++winners;
                }
            });
        }
        for (auto& thread : threads) {
            thread.join();
        }
        // Read after all threads are joined, so the count is final.
        ASSERT_EQ(1, winners.load());
    }
}

TEST(SourceSessionMapTest, RemoveOnlyTakesTheCurrentSession) {
    SourceSessionMap map;
    const auto old = makeSession();
    const auto current = makeSession();
    map.setSource("/live", old);
    map.setSource("/live", current);
    // A replaced session that ends late must not remove the entry of its successor, so removal
    // compares the session as well as the mount.
    EXPECT_FALSE(map.removeSourceIfCurrent("/live", old));
    EXPECT_EQ(current, map.getSource("/live"));
    EXPECT_TRUE(map.removeSourceIfCurrent("/live", current));
    EXPECT_THROW(map.getSource("/live"), MountNotFoundException);
    EXPECT_FALSE(map.removeSourceIfCurrent("/live", current));
}

TEST(SourceSessionMapTest, WalkIsInMountOrderAndClearEmpties) {
    SourceSessionMap map;
    map.setSource("/b", makeSession());
    map.setSource("/a", makeSession());
    map.setSource("/c", makeSession());
    std::vector<std::string> seen;
    map.forEachSource([&](const std::string& mount, const std::shared_ptr<HTTPSourceSession>&) { seen.push_back(mount); });
    EXPECT_EQ((std::vector<std::string>{"/a", "/b", "/c"}), seen);
    // While the map holds the session too there are two owners. After clear the count of 1 shows
    // that the map let go of its share.
    const auto kept = map.getSource("/a");
    map.clear();
    EXPECT_THROW(map.getSource("/a"), MountNotFoundException);
    EXPECT_EQ(1, kept.use_count()) << "a looked-up session outlives its entry";
}

} // namespace
