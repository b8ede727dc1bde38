// The server's timers in force, and the reader of the override text with which the integration tests
// shorten them.

#include "Timings.h"

#include <charconv>
#include <cstdint>
#include <utility>

namespace tavl {

namespace {

// Holds the one set of timers that timings() hands out by reference and setTimings overwrites.
// applyTimingsOverride works on a set its caller passes in and never touches this one, so an
// override takes effect only once that set is given to setTimings. The table of names links each
// text name to the field it changes.
Timings current;

// Pairs a name in the override text with a pointer to member, so a single loop can read the
// default and write the value of whichever field was named.
struct NamedTiming {
    std::string_view name;
    Timings::ms Timings::*member;
};

// A timer can be overridden only through a row here; a new field of Timings needs its own.
constexpr NamedTiming named[] = {
    {"request_head_ms", &Timings::requestHead},
    {"request_body_ms", &Timings::requestBody},
    {"file_transfer_step_ms", &Timings::fileTransferStep},
    {"linger_close_ms", &Timings::lingerClose},
    {"session_inactivity_ms", &Timings::sessionInactivity},
    {"tls_handshake_ms", &Timings::tlsHandshake},
    {"source_inactivity_ms", &Timings::sourceInactivity},
    {"listener_inactivity_ms", &Timings::listenerInactivity},
    {"preroll_arrival_ms", &Timings::prerollArrival},
    {"hls_first_request_ms", &Timings::hlsFirstRequest},
    {"hls_session_expiry_ms", &Timings::hlsSessionExpiry},
    {"sse_keepalive_ms", &Timings::sseKeepalive},
    {"sse_no_progress_ms", &Timings::sseNoProgress},
    {"subscriber_away_ms", &Timings::subscriberAway},
    {"relay_watchdog_ms", &Timings::relayWatchdog},
    {"relay_upstream_silence_ms", &Timings::relayUpstreamSilence},
    {"relay_first_retry_ms", &Timings::relayFirstRetry},
    {"relay_longest_retry_ms", &Timings::relayLongestRetry},
    {"relay_quick_retry_window_ms", &Timings::relayQuickRetryWindow},
    {"relay_on_demand_give_up_ms", &Timings::relayOnDemandGiveUp},
    {"outgoing_request_ms", &Timings::outgoingRequest},
    {"one_shot_request_ms", &Timings::oneShotRequest},
    {"cache_answer_ms", &Timings::cacheAnswer},
    {"redis_command_ms", &Timings::redisCommand},
    {"redis_reconnect_ms", &Timings::redisReconnect},
    {"soft_stop_check_ms", &Timings::softStopCheck},
    {"allocator_trim_ms", &Timings::allocatorTrim},
};

// Longer texts are refused before any parsing.
constexpr std::size_t longestOverride = 4096;

} // namespace

const Timings& timings() {
    return current;
}

// A plain copy without a lock: a thread reading through timings() at the same moment would race
// with it.
void setTimings(const Timings& values) {
    current = values;
}

std::string applyTimingsOverride(std::string_view text, Timings& values) {
    if (text.size() > longestOverride) {
        return "the timings override is longer than " + std::to_string(longestOverride) + " characters";
    }
    // The upper limits come from fresh defaults, not from values, so repeated overrides cannot
    // raise them step by step. When a name appears twice, the later value wins.
    const Timings defaults;
    while (!text.empty()) {
        const auto comma = text.find(',');
        const std::string_view item = text.substr(0, comma);
        // Without a comma this was the last item, and the empty rest ends the loop. A trailing
        // comma is therefore accepted, while an empty item before another comma fails for want of
        // '='.
        text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
        const auto equals = item.find('=');
        if (equals == std::string_view::npos) {
            return "timing '" + std::string(item) + "' has no value (name_ms=milliseconds)";
        }
        const std::string_view name = item.substr(0, equals);
        const std::string_view number = item.substr(equals + 1);
        const NamedTiming* found = nullptr;
        for (const auto& entry : named) {
            if (entry.name == name) {
                found = &entry;
            }
        }
        if (found == nullptr) {
            return "unknown timing '" + std::string(name) + "'";
        }
        const int64_t longest = (defaults.*(found->member)).count() * 10;
        int64_t value = 0;
        const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
        // The end check refuses trailing text such as "100ms", and the error check covers numbers
        // too large for int64_t. For allocator_trim_ms, with its default of 5000, 1 to 50000
        // passes.
        if (number.empty() || error != std::errc() || end != number.data() + number.size() || value < 1 ||
            value > longest) {
            return "timing " + std::string(name) + " must be a whole number of milliseconds from 1 to " +
                   std::to_string(longest) + ", not '" + std::string(number) + "'";
        }
        values.*(found->member) = Timings::ms(value);
    }
    return {};
}

} // namespace tavl
