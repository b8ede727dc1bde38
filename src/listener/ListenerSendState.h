#pragma once

// The state of a listener's send loop, kept apart from the session so that its transitions can be
// checked without a socket.

#include <cstddef>
#include <cstdint>

// The send loop's state of one HTTPListenerSession: which step is outstanding, the ICY metadata
// countdown, and the chunk being written with the metadata blocks that fall inside it (the frame the
// player is inside is its RingFollower's). A plain member of its session, used only on the session's
// strand. Its parts change only through the named transitions below, each of which keeps them
// consistent; the session does the I/O and calls them.
class ListenerSendState {
  public:
    // Metadata blocks that one send carries between its pieces of audio at most.
    static constexpr int maxBlocksPerSend = 8;
    // Completions that run at once inside the send that finished them, at most, so the chain stays shallow.
    static constexpr int maxImmediateDepth = 4;
    // The metadata block that repeats the stored text: a single zero byte.
    static constexpr uint8_t unchangedBlock = 0;

    // The chunk being written: its audio, its place in the ring's running total, and how much of it and
    // of its metadata blocks has gone out. Block k goes after audio byte countdown + k * interval of the
    // chunk; block 0 is the block the session built for it, later ones the single byte 0 (built at the
    // same moment, so unchanged). No block lies past the chunk's end, and a cut keeps it so.
    struct PendingChunk {
        const uint8_t* data = nullptr;
        int64_t length = 0;
        int64_t sent = 0;
        uint64_t total = 0;
        // The bytes are the listener's own copy (a frame's rest after a lap), not the ring's.
        bool fromCopy = false;
        // Cut to the pending frame end, so its bytes count down towards it: the count is measured from
        // the read position, past any chunk that was already under way when it was taken.
        bool countsToFrameEnd = false;
        // It took all the audio there was: its completion waits for the next poll rather than look again
        // for the little that arrived meanwhile.
        bool waitsAfter = false;
        // The metadata countdown when the chunk began, and the interval between blocks (0: no blocks).
        int64_t countdown = 0;
        uint64_t interval = 0;
        int blocks = 0;
        int blocksDone = 0;
        // Bytes of block blocksDone that have gone out.
        std::size_t blockSent = 0;
        const uint8_t* firstBlock = nullptr;
        std::size_t firstBlockSize = 0;
    };

    // What a cut changed: the audio given back (the reader moves back by it unless the chunk is a copy),
    // and whether block 0 no longer goes out (its text must then be carried by the next block).
    struct Cut {
        int64_t givenBack = 0;
        bool firstBlockDropped = false;
    };

    // ---- The steps of the loop: at most one write or one poll wait is outstanding.
    bool writePending() const { return writing; }
    void beginWrite() { writing = true; }
    void writeEnded() { writing = false; }
    bool pollPending() const { return waiting; }
    void beginWait() { waiting = true; }
    void waitEnded() { waiting = false; }
    bool streamingStarted() const { return started; }
    void streamingBegan() { started = true; }
    // The pass that runs next follows a completed chunk write.
    void chunkWritten() { afterChunk = true; }
    bool takeChunkWritten() {
        const bool was = afterChunk;
        afterChunk = false;
        return was;
    }
    // True when a completion may run inside the send that finished it; leaveImmediate() afterwards.
    bool enterImmediate() {
        if (immediateDepth >= maxImmediateDepth) {
            return false;
        }
        ++immediateDepth;
        return true;
    }
    void leaveImmediate() { --immediateDepth; }

    // ---- The metadata countdown: audio bytes still to send before the next block (negative when a
    // writer that does not place blocks ran past it).
    int64_t bytesUntilMetadata() const { return countdown; }
    // A block was built: the next one falls after metaInt bytes.
    void restartCountdown(uint64_t metaInt) { countdown = static_cast<int64_t>(metaInt); }
    // Audio bytes that went out outside a chunk (advert files, mid-roll adverts, header pages).
    void countAudio(int64_t bytes) { countdown -= bytes; }
    // An overdrawn countdown makes the next block due now.
    void clampCountdown() {
        if (countdown < 0) {
            countdown = 0;
        }
    }
    void setBytesUntilMetadataForTest(int64_t bytes) { countdown = bytes; }

    // ---- The chunk being written.
    const PendingChunk& chunk() const { return pending; }
    // Begins a chunk of length audio bytes at the running total's place total, with the metadata blocks
    // that fall due within it every metaInt bytes (none when 0); the countdown moves past the chunk.
    // Returns the number of blocks, whose first the caller then supplies through setFirstBlock.
    int beginChunk(const uint8_t* data, int64_t length, uint64_t total, bool fromCopy, bool countsToFrameEnd,
                   bool waitsAfter, uint64_t metaInt);
    void setFirstBlock(const uint8_t* bytes, std::size_t size) {
        pending.firstBlock = bytes;
        pending.firstBlockSize = size;
    }
    // Walks bytes that a send took through the chunk's audio and blocks.
    void chunkPartSent(std::size_t written);
    // The whole chunk went out in one write.
    void chunkSentWhole() {
        pending.sent = pending.length;
        pending.blocksDone = pending.blocks;
        pending.blockSent = 0;
    }
    // Ends the chunk after its first length audio bytes (never before what went out), with the blocks
    // due before that end and any block already begun; the countdown follows.
    Cut cutChunk(int64_t length);
    bool chunkHasRest() const { return pending.sent < pending.length || pending.blocksDone < pending.blocks; }

    // Where block k of the chunk falls: after this many of its audio bytes.
    int64_t blockOffset(int k) const {
        return pending.countdown + static_cast<int64_t>(k) * static_cast<int64_t>(pending.interval);
    }
    // The metadata countdown after the given audio bytes and whole blocks of the chunk have gone out.
    int64_t countdownAfter(int64_t audioSent, int blocksSent) const {
        if (blocksSent == 0) {
            return pending.countdown - audioSent;
        }
        return static_cast<int64_t>(pending.interval) - (audioSent - blockOffset(blocksSent - 1));
    }
    const uint8_t* blockData(int k) const { return k == 0 ? pending.firstBlock : &unchangedBlock; }
    std::size_t blockSize(int k) const { return k == 0 ? pending.firstBlockSize : 1; }
    // The rest of the chunk in wire order, its audio with the blocks in place, as emit(bytes, size) calls
    // with non-empty pieces; stops early when emit returns false. Both the gathered send and the copy
    // for an encrypted write are laid out by it.
    template <typename Emit> void forEachUnsentPiece(Emit&& emit) const;
    // Copies the rest of the chunk, laid out as it goes out, to out; returns the bytes copied.
    std::size_t copyUnsentChunk(uint8_t* out) const;
    // What went out lies within the chunk, block by block, and no block lies past the chunk's end.
    bool chunkConsistent() const;

  private:
    bool writing = false;
    bool waiting = false;
    bool started = false;
    bool afterChunk = false;
    int immediateDepth = 0;
    int64_t countdown = 0;
    PendingChunk pending;
};

template <typename Emit> void ListenerSendState::forEachUnsentPiece(Emit&& emit) const {
    int64_t audio = pending.sent;
    int k = pending.blocksDone;
    std::size_t skip = pending.blockSent;
    while (true) {
        if (k < pending.blocks && audio == blockOffset(k)) {
            if (!emit(blockData(k) + skip, blockSize(k) - skip)) {
                return;
            }
            skip = 0;
            ++k;
            continue;
        }
        if (audio >= pending.length) {
            return;
        }
        const int64_t end = k < pending.blocks ? blockOffset(k) : pending.length;
        if (!emit(pending.data + audio, static_cast<std::size_t>(end - audio))) {
            return;
        }
        audio = end;
    }
}
