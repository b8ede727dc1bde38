#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ServerConfig.h"
#include "relay/HealthChecker.h"
#include "support/ConfigOverride.h"

namespace {

const std::string header = "Inter-|   Receive                                                |  Transmit\n"
                           " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs "
                           "drop fifo colls carrier compressed\n";

std::string devLine(const std::string& name, const std::string& txBytes) {
    return "  " + name + ": 1000 10 0 0 0 0 0 0 " + txBytes + " 20 0 0 0 0 0 0\n";
}

} // namespace

TEST(HealthCheckerTest, TransmittedBytesComeFromTheExactInterface) {
    struct Row {
        const char* label;
        std::string contents;
        std::string nic;
        std::optional<int64_t> bytes;
    };
    const std::vector<Row> rows = {
        {"plain", header + devLine("lo", "5000") + devLine("eth0", "7000"), "eth0", 7000},
        {"veth0 is not eth0", header + devLine("veth0", "9000") + devLine("eth0", "7000"), "eth0", 7000},
        {"only a longer name", header + devLine("veth0", "9000"), "eth0", std::nullopt},
        {"counter touching the colon", header + "  eth0:123456789 10 0 0 0 0 0 0 4242 20 0 0 0 0 0 0\n", "eth0",
         4242},
        {"zero counter", header + devLine("eth0", "0"), "eth0", std::nullopt},
        {"not a number", header + devLine("eth0", "12x"), "eth0", std::nullopt},
        {"too few fields", header + "  eth0: 1 2 3\n", "eth0", std::nullopt},
        {"empty file", "", "eth0", std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        EXPECT_EQ(readTransmittedBytes(row.contents, row.nic), row.bytes);
    }
}

TEST(HealthCheckerTest, MovingAverageIsTheMeanOfTheNewestSamples) {
    MovingAverage average(3);
    EXPECT_EQ(average.average(), 0.0F);
    average.add(3);
    EXPECT_FLOAT_EQ(average.average(), 3);
    average.add(6);
    EXPECT_FLOAT_EQ(average.average(), 4.5F);
    average.add(9);
    average.add(12);
    EXPECT_FLOAT_EQ(average.average(), 9);
}

TEST(HealthCheckerTest, BandwidthIsTheAveragedTransmitRateInMegabits) {
    tavl::test::ConfigOverride cfg([](ServerConfig& c) { c.healthCheckerNic = "eth0"; });
    HealthChecker checker;
    checker.addBandwidthSample(header + devLine("eth0", "1000"));
    // The first reading only primes the counter.
    EXPECT_FLOAT_EQ(checker.getBandwidthMbps(), 0);
    checker.addBandwidthSample(header + devLine("eth0", std::to_string(1000 + 104857600)));
    // 10485760 bytes per second is 80 Mbit/s, averaged with the first sample of 0.
    EXPECT_FLOAT_EQ(checker.getBandwidthMbps(), 40);
    // A failed reading repeats the last rate and re-primes the counter.
    checker.addBandwidthSample(header);
    EXPECT_NEAR(checker.getBandwidthMbps(), 160.0 / 3, 1e-3);
    cfg.apply([](ServerConfig& c) { c.healthCheckerNic.clear(); });
    checker.addBandwidthSample(header + devLine("eth0", "1"));
    EXPECT_NEAR(checker.getBandwidthMbps(), 160.0 / 3, 1e-3);
}

TEST(HealthCheckerTest, VerdictFollowsConsecutiveResultsAgainstTheThresholds) {
    tavl::test::ConfigOverride cfg([](ServerConfig& c) {
        c.successThreshold = 2;
        c.failureThreshold = 3;
    });
    HealthChecker checker;
    // A check run takes the thresholds from the settings; with no upstream URL it sends no probe.
    checker.checkRelayHealth();
    checker.onProbeEnd(0, "http://u/");
    checker.onProbeEnd(404, "http://u/");
    EXPECT_TRUE(checker.isUpstreamOK());
    // A 204 or 304 counts neither way; a success in between restarts the failure run.
    checker.onProbeEnd(204, "http://u/");
    checker.onProbeHead(200);
    checker.onProbeEnd(503, "http://u/");
    checker.onProbeEnd(503, "http://u/");
    EXPECT_TRUE(checker.isUpstreamOK());
    checker.onProbeEnd(503, "http://u/");
    EXPECT_FALSE(checker.isUpstreamOK());
    checker.onProbeHead(200);
    EXPECT_FALSE(checker.isUpstreamOK());
    checker.onProbeHead(200);
    EXPECT_TRUE(checker.isUpstreamOK());
}

TEST(HealthCheckerTest, StartsAndStopsItsThread) {
    HealthChecker checker;
    checker.start();
    checker.stop();
    EXPECT_TRUE(checker.isUpstreamOK());
}
