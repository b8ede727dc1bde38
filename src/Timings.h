#pragma once

// The server's protocol and operational timers in one place. The values below are the ones the server
// runs with; the process sets its instance once at start-up, before any worker runs, and everything else
// only reads it through tavl::timings().

#include <chrono>
#include <string>
#include <string_view>

namespace tavl {

struct Timings {
    using ms = std::chrono::milliseconds;

    // Connections and requests
    // A request head (and each next one on a kept connection) must arrive within this.
    ms requestHead{15000};
    // A request body that makes no progress for this long ends the connection.
    ms requestBody{15000};
    // A static file transfer whose write makes no progress for this long ends.
    ms fileTransferStep{15000};
    // A connection shut for sending drains what the peer still sends, for this long.
    ms lingerClose{2000};
    // A long-lived session that has not been extended closes after this.
    ms sessionInactivity{15000};
    // The TLS handshake of an accepted connection must be done within this.
    ms tlsHandshake{5000};

    // Sources and listeners
    // An encoder that sends nothing for this long is dropped.
    ms sourceInactivity{15000};
    // A listener whose writes take nothing (or whose mount is silent) is closed.
    ms listenerInactivity{15000};
    // Listeners wait this long for a pre-roll advert before starting without it.
    ms prerollArrival{5000};
    // A new HLS listener record lives this long before its first renewal.
    ms hlsFirstRequest{45000};
    // Each HLS playlist or segment request keeps the listener record this long.
    ms hlsSessionExpiry{57000};
    // A metadata event stream without writes sends a comment line at this interval.
    ms sseKeepalive{25000};
    // A metadata subscriber whose write takes no byte for this long is closed.
    ms sseNoProgress{15000};
    // Metadata subscribers of a mount without a source are kept this long.
    ms subscriberAway{600000};

    // Relays
    // A relay's watchdog tick: it counts a drop's length and retries slowly.
    ms relayWatchdog{5000};
    // An upstream that sends no byte for this long counts as dropped.
    ms relayUpstreamSilence{5000};
    // After a drop, the first quick retry comes after this.
    ms relayFirstRetry{250};
    // Quick retries double their delay up to this.
    ms relayLongestRetry{1000};
    // Past this much outage a relay retries at the watchdog's ticks only.
    ms relayQuickRetryWindow{60000};
    // An on-demand relay whose upstream is away longer than this gives up.
    ms relayOnDemandGiveUp{20000};

    // Outgoing requests
    // Each step of a relay or proxy request to an upstream.
    ms outgoingRequest{15000};
    // A webhook, authentication or advert request, from connect to the end of the body.
    ms oneShotRequest{15000};
    // A cached upstream answer that makes no progress for this long ends.
    ms cacheAnswer{15000};

    // Statistics
    // A Redis connect or command that has no answer by then fails.
    ms redisCommand{2000};
    // The statistics connection tries again after this.
    ms redisReconnect{3000};

    // Process
    // During a soft stop, the listener count is checked at this interval.
    ms softStopCheck{5000};
    // A request to give the allocator's freed memory back to the system is carried out this much later,
    // together with every request made meanwhile.
    ms allocatorTrim{5000};

    bool operator==(const Timings&) const = default;
};

// The process-wide timers.
const Timings& timings();

// Replaces the process-wide timers. Called once at start-up, before any worker thread runs.
void setTimings(const Timings& values);

// Applies a test override, "name_ms=value,name_ms=value", to values. Each value is a whole number of
// milliseconds from 1 to ten times the name's default. Returns an error text, empty on success; on error
// values may be partly changed.
std::string applyTimingsOverride(std::string_view text, Timings& values);

} // namespace tavl
