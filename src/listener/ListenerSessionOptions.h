#pragma once

// The per-session tunables of a listener, so that tests can make one block or poll sooner.

#include "Timings.h"

#include <chrono>
#include <cstdint>
#include <optional>

// The tunables of one HTTPListenerSession, fixed at its construction. The defaults are what the server
// runs with; tests pass smaller values (a small send buffer to block writes quickly, a short poll).
struct ListenerSessionOptions {
    // Kernel send buffer of the listener's socket (the kernel doubles it for its own accounting): about
    // 16 s of a 128 kbit/s stream, and room for 1.5 Mbit/s over a 1-second round trip.
    static constexpr int defaultSendBuffer = 196608;
    int sendBuffer = defaultSendBuffer;
    // The wait before looking again for audio: pollIntervalMs plus the listener id modulo pollSpreadMs
    // (0: no spread), so that the listeners of a mount do not all wake at once; flacPollIntervalMs on a
    // FLAC mount, whose frames arrive in larger, less frequent pieces.
    int pollIntervalMs = 300;
    int pollSpreadMs = 50;
    int flacPollIntervalMs = 150;
    // Audio bytes between ICY metadata blocks for a player, and for a relaying server.
    uint64_t metaInt = 16384;
    uint64_t serverMetaInt = 1024;
    // The newest bytes held back from a send; unset: from the source's declared bitrate.
    std::optional<int64_t> holdBackBytes;
    // A listener whose writes take nothing for this long is closed.
    std::chrono::milliseconds inactivity = tavl::timings().listenerInactivity;
    // How long a listener waits for a pre-roll advert before starting without it.
    std::chrono::milliseconds prerollArrival = tavl::timings().prerollArrival;
};
