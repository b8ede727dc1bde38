#pragma once

// The send planner of a listener: from what a pass of the send loop found in front of the reader (the
// bytes there, the frame-end count, the metadata countdown), what that pass sends next. Pure: the
// session reads the ring and the state once, plans, then writes.

#include <cstdint>

struct SendInputs {
    // Bytes ahead of the reader in all and in one piece before the ring's end (the kept rest of a frame
    // when fromFrameTail).
    int64_t total = 0;
    int64_t contiguous = 0;
    // The bytes are the kept rest of the frame the player is inside, after a lap: none is held back.
    bool fromFrameTail = false;
    // The newest bytes that stay in the ring while no frame end is counted and the data does not wrap.
    int64_t holdBack = 0;
    // Bytes to the frame end that an action waits for; negative when none is counted.
    int64_t toFrameEnd = -1;
    // The metadata interval (0: no blocks) and the audio bytes still to go before the next block.
    uint64_t metaInt = 0;
    int64_t untilMetadata = 0;
    bool tls = false;
};

struct SendPlan {
    enum class Step {
        // Write a chunk of `length` audio bytes, with the blocks that fall due inside it.
        Chunk,
        // A metadata block is due and no audio is there to carry it: write the block alone.
        Block,
        // Nothing to send now.
        Nothing,
    };

    // A chunk at most one TLS record of audio long.
    static constexpr int64_t tlsChunkSize = 16384;

    Step step = Step::Nothing;
    int64_t length = 0;

    // Whether the chunk's write, once the chunk is cut to `cutLength` (whole frames), waits for the next
    // poll: it took all there was, so right after it there is mostly nothing more.
    bool waitsAfter(int64_t cutLength) const {
        if (tls) {
            return cutLength >= sendable && toFrameEnd < 0;
        }
        return takesAllPlain;
    }

    // What the pass could send before any limit, and whether a plain chunk took it all in one piece.
    int64_t sendable = 0;
    bool takesAllPlain = false;
    bool tls = false;
    int64_t toFrameEnd = -1;
};

// At most maxBlocks metadata blocks go in one chunk.
SendPlan planSend(const SendInputs& in, int maxBlocks);
