// The listener send loop's state: the chunk transitions (begin, part sent, cut) with their block
// arithmetic, and the copy of a chunk laid out as it goes out.

#include "listener/ListenerSendState.h"

#include <algorithm>
#include <cstring>

int ListenerSendState::beginChunk(const uint8_t* data, int64_t length, uint64_t total, bool fromCopy,
                                  bool countsToFrameEnd, bool waitsAfter, uint64_t metaInt) {
    pending.data = data;
    pending.length = length;
    pending.sent = 0;
    pending.total = total;
    pending.fromCopy = fromCopy;
    pending.countsToFrameEnd = countsToFrameEnd;
    pending.waitsAfter = waitsAfter;
    pending.interval = metaInt;
    pending.countdown = countdown;
    pending.blocks = 0;
    pending.blocksDone = 0;
    pending.blockSent = 0;
    pending.firstBlock = nullptr;
    pending.firstBlockSize = 0;
    if (metaInt != 0) {
        pending.countdown = std::max<int64_t>(countdown, 0);
        if (pending.countdown <= length) {
            pending.blocks =
                1 + static_cast<int>((length - pending.countdown) / static_cast<int64_t>(metaInt));
        }
        countdown = countdownAfter(length, pending.blocks);
    } else {
        countdown -= length;
    }
    assert(chunkConsistent());
    return pending.blocks;
}

void ListenerSendState::chunkPartSent(std::size_t written) {
    std::size_t left = written;
    while (left > 0) {
        if (pending.blocksDone < pending.blocks && pending.sent == blockOffset(pending.blocksDone)) {
            const std::size_t size = blockSize(pending.blocksDone);
            const std::size_t take = std::min(left, size - pending.blockSent);
            pending.blockSent += take;
            left -= take;
            if (pending.blockSent == size) {
                ++pending.blocksDone;
                pending.blockSent = 0;
            }
            continue;
        }
        const int64_t end =
            pending.blocksDone < pending.blocks ? blockOffset(pending.blocksDone) : pending.length;
        const auto take = std::min<int64_t>(static_cast<int64_t>(left), end - pending.sent);
        // A send never takes more than the chunk's rest.
        assert(take > 0);
        pending.sent += take;
        left -= static_cast<std::size_t>(take);
    }
    assert(chunkConsistent());
}

ListenerSendState::Cut ListenerSendState::cutChunk(int64_t length) {
    length = std::clamp(length, pending.sent, pending.length);
    // Blocks due before the new end stay, and so does one whose bytes have begun to go out.
    int blocks = pending.blocks;
    const int begun = pending.blocksDone + (pending.blockSent > 0 ? 1 : 0);
    while (blocks > begun && blockOffset(blocks - 1) >= length) {
        --blocks;
    }
    const Cut cut{pending.length - length, blocks == 0 && pending.blocks > 0};
    if (length < pending.length) {
        // The stream changed under the chunk: the next pass looks at once.
        pending.waitsAfter = false;
    }
    pending.blocks = blocks;
    pending.length = length;
    countdown = countdownAfter(length, blocks);
    assert(chunkConsistent());
    return cut;
}

std::size_t ListenerSendState::copyUnsentChunk(uint8_t* out) const {
    std::size_t size = 0;
    forEachUnsentPiece([&](const uint8_t* bytes, std::size_t n) {
        std::memcpy(out + size, bytes, n);
        size += n;
        return true;
    });
    return size;
}

bool ListenerSendState::chunkConsistent() const {
    const PendingChunk& c = pending;
    if (c.sent < 0 || c.sent > c.length || c.blocksDone < 0 || c.blocksDone > c.blocks) {
        return false;
    }
    if (c.blocks == 0) {
        return c.blockSent == 0;
    }
    if (c.interval == 0 || c.countdown < 0 || blockOffset(c.blocks - 1) > c.length) {
        return false;
    }
    // Blocks that went out lie within the audio that went out, and the audio stops at the next block.
    if (c.blocksDone > 0 && blockOffset(c.blocksDone - 1) > c.sent) {
        return false;
    }
    if (c.blocksDone < c.blocks && c.sent > blockOffset(c.blocksDone)) {
        return false;
    }
    // A block under way sits where the audio stopped.
    return c.blockSent == 0 || (c.blocksDone < c.blocks && c.sent == blockOffset(c.blocksDone) &&
                                c.blockSent < blockSize(c.blocksDone));
}
