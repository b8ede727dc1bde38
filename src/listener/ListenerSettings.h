#pragma once

// The settings of one listener, fixed when its session is made: taken from its source's headers and
// format, the player's request, the mount's configuration and the session's tunables.

#include "http/HeaderFields.h"
#include "listener/ListenerSessionOptions.h"
#include "stream/StreamAudioBuffer.h"

#include <cstdint>
#include <map>
#include <string>

struct ListenerSettings {
    // What the settings are taken from.
    struct Inputs {
        const HeaderFields& sourceHeaders;
        const HeaderFields& requestHeaders;
        // The player's Icy-MetaData value (0: no blocks asked for).
        unsigned long icyMetadata = 0;
        uint64_t listenerId = 0;
        // The codec of the source's Ogg stream, Uninitialized when it has none.
        AudioCodec oggCodec = AudioCodec::Uninitialized;
        // The mount's maximum listener duration in seconds (0: none, or no mount configured).
        uint32_t mountTimeLimit = 0;
        // The server's default for extended metadata in the blocks.
        bool inlineExtendedMetadata = false;
        // A HEAD request: the response head alone. Where in the ring the listener starts.
        bool headOnly = false;
        StartMode startMode = StartMode::LiveEdge;
    };

    static ListenerSettings of(const Inputs& in, const ListenerSessionOptions& options);

    // A downstream streaming server (relay) rather than a player.
    bool serverTypeClient = false;
    // ICY blocks go out, every metaInt audio bytes.
    bool icyBlocks = false;
    uint64_t metaInt = 0;
    // The blocks carry the whole metadata as JSON too.
    bool extendedMetadata = false;
    int pollIntervalMs = 300;
    // The newest bytes held back from a send.
    int64_t holdBackBytes = 1024;
    // The session ends (or plays its post-roll) after this many seconds; 0: never.
    uint32_t timeLimitSeconds = 0;
    // The response head alone, and where in the ring the listener starts (again after a move or a
    // mid-roll), as the inputs gave them.
    bool headOnly = false;
    StartMode startMode = StartMode::LiveEdge;
};
