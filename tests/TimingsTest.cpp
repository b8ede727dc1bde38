// The process-wide timers: the values the server runs with, and the test override's parsing and bounds.

#include "Timings.h"

#include <chrono>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Checks a struct of durations and the parser that changes it from a comma-separated text of
// name=milliseconds items. A fresh Timings carries the defaults, and applyTimingsOverride writes
// into the Timings it is handed and returns an error text, empty on success. The tests apply their
// overrides to local objects and just read the shared instance that timings() gives, so no test
// here depends on another.
TEST(TimingsTest, DefaultsAreTheProtocolValues) {
    const tavl::Timings t;
    EXPECT_EQ(t.requestHead, 15s);
    EXPECT_EQ(t.requestBody, 15s);
    EXPECT_EQ(t.fileTransferStep, 15s);
    EXPECT_EQ(t.lingerClose, 2s);
    EXPECT_EQ(t.sessionInactivity, 15s);
    EXPECT_EQ(t.tlsHandshake, 5s);
    EXPECT_EQ(t.sourceInactivity, 15s);
    EXPECT_EQ(t.listenerInactivity, 15s);
    EXPECT_EQ(t.prerollArrival, 5s);
    EXPECT_EQ(t.hlsFirstRequest, 45s);
    EXPECT_EQ(t.hlsSessionExpiry, 57s);
    EXPECT_EQ(t.sseKeepalive, 25s);
    EXPECT_EQ(t.sseNoProgress, 15s);
    EXPECT_EQ(t.subscriberAway, 10min);
    EXPECT_EQ(t.relayWatchdog, 5s);
    EXPECT_EQ(t.relayUpstreamSilence, 5s);
    EXPECT_EQ(t.relayFirstRetry, 250ms);
    EXPECT_EQ(t.relayLongestRetry, 1s);
    EXPECT_EQ(t.relayQuickRetryWindow, 60s);
    EXPECT_EQ(t.relayOnDemandGiveUp, 20s);
    EXPECT_EQ(t.outgoingRequest, 15s);
    EXPECT_EQ(t.oneShotRequest, 15s);
    EXPECT_EQ(t.cacheAnswer, 15s);
    EXPECT_EQ(t.redisCommand, 2s);
    EXPECT_EQ(t.redisReconnect, 3s);
    EXPECT_EQ(t.softStopCheck, 5s);
    EXPECT_EQ(t.allocatorTrim, 5s);
}

TEST(TimingsTest, ProcessInstanceStartsAtTheDefaults) {
    // Compared with a fresh Timings and not with literal numbers, so a changed default needs an
    // edit in the first test alone.
    EXPECT_EQ(tavl::timings().hlsSessionExpiry, tavl::Timings().hlsSessionExpiry);
    EXPECT_EQ(tavl::timings().sseKeepalive, tavl::Timings().sseKeepalive);
}

TEST(TimingsTest, OverrideSetsTheNamedValuesOnly) {
    tavl::Timings t;
    EXPECT_EQ(tavl::applyTimingsOverride("hls_session_expiry_ms=3000,sse_keepalive_ms=1000", t), "");
    EXPECT_EQ(t.hlsSessionExpiry, 3s);
    EXPECT_EQ(t.sseKeepalive, 1s);
    // requestHead was not named in the text, so it must still hold its default.
    EXPECT_EQ(t.requestHead, 15s);
    // Each name reaches a member of its own, and the names cover every member.
    const char* names[] = {"request_head_ms",
                           "request_body_ms",
                           "file_transfer_step_ms",
                           "linger_close_ms",
                           "session_inactivity_ms",
                           "tls_handshake_ms",
                           "source_inactivity_ms",
                           "listener_inactivity_ms",
                           "preroll_arrival_ms",
                           "hls_first_request_ms",
                           "hls_session_expiry_ms",
                           "sse_keepalive_ms",
                           "sse_no_progress_ms",
                           "subscriber_away_ms",
                           "relay_watchdog_ms",
                           "relay_upstream_silence_ms",
                           "relay_first_retry_ms",
                           "relay_longest_retry_ms",
                           "relay_quick_retry_window_ms",
                           "relay_on_demand_give_up_ms",
                           "outgoing_request_ms",
                           "one_shot_request_ms",
                           "cache_answer_ms",
                           "redis_command_ms",
                           "redis_reconnect_ms",
                           "soft_stop_check_ms",
                           "allocator_trim_ms"};
    // The size of the struct divided by the size of one member gives the member count, 27 here. A
    // member added without a name in this list therefore stops the build. This works as long as
    // the members are of type ms.
    static_assert(sizeof(tavl::Timings) == std::size(names) * sizeof(tavl::Timings::ms));
    std::vector<tavl::Timings> changed;
    for (const char* name : names) {
        SCOPED_TRACE(name);
        // A fresh object for each name, so that at most one value differs from the defaults. No
        // default is 1 ms, so a write that happened must show.
        tavl::Timings one;
        ASSERT_EQ(tavl::applyTimingsOverride(std::string(name) + "=1", one), "");
        EXPECT_NE(one, tavl::Timings());
        for (const auto& other : changed) {
            // Two names wired to the same member would both set it to 1 ms and give equal objects.
            EXPECT_NE(one, other);
        }
        changed.push_back(one);
    }
}

TEST(TimingsTest, BadOverridesAreRefusedWithTheirReason) {
    // The reason is a fragment to look for in the error, not the whole message.
    struct Row {
        const char* label;
        std::string text;
        const char* reason;
    };
    // The upper bound is ten times the default: 25 s for sseKeepalive gives 250000 ms. In the last
    // row the first item is valid, yet the text must be refused for its length.
    const Row rows[] = {
        {"unknown name", "hls_expiry_ms=3000", "unknown timing 'hls_expiry_ms'"},
        {"no value", "sse_keepalive_ms", "has no value"},
        {"empty value", "sse_keepalive_ms=", "from 1 to 250000"},
        {"zero", "sse_keepalive_ms=0", "from 1 to 250000"},
        {"negative", "sse_keepalive_ms=-5", "from 1 to 250000"},
        {"over ten times the default", "sse_keepalive_ms=250001", "from 1 to 250000"},
        {"trailing text", "sse_keepalive_ms=10s", "from 1 to 250000"},
        {"empty item", "sse_keepalive_ms=10,,tls_handshake_ms=10", "has no value"},
        {"huge number", "sse_keepalive_ms=99999999999999999999999", "from 1 to 250000"},
        {"too long", "sse_keepalive_ms=1," + std::string(5000, 'x'), "longer than"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        tavl::Timings t;
        const std::string error = tavl::applyTimingsOverride(row.text, t);
        // A text accepted by mistake returns an empty error, which holds no fragment and so fails
        // here too.
        EXPECT_NE(error.find(row.reason), std::string::npos) << error;
    }
    tavl::Timings t;
    // Both ends of the range belong to it.
    EXPECT_EQ(tavl::applyTimingsOverride("sse_keepalive_ms=250000,tls_handshake_ms=1", t), "");
    // An empty text overrides nothing and is no error, unlike an empty item between two commas.
    EXPECT_EQ(tavl::applyTimingsOverride("", t), "");
}

} // namespace
