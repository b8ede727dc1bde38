/*
 * Feeds a ring buffer and its readers a stream whose bytes can be computed from their index, so a
 * test can tell which part of the stream lies at a ring position or reached a reader. The first
 * cases check the ring alone: where writes land and which contiguous piece a window exposes. The
 * reader cases follow with start positions, copying and lap detection. Positions wrap at the
 * capacity while the running totals keep growing, so only the totals show a lap.
 */
#include "stream/StreamAudioBuffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <chrono>
#include <thread>
#include <vector>

namespace {

// Byte n of a test stream. 251 is prime, so a byte left over from an older lap of a ring whose
// capacity is not a multiple of 251 never matches the byte the reader expects.
uint8_t patternByte(uint64_t n) { return static_cast<uint8_t>(n % 251); }

std::vector<uint8_t> ringPattern(uint64_t first, int64_t length) {
    std::vector<uint8_t> bytes(static_cast<std::size_t>(length));
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = patternByte(first + i);
    }
    return bytes;
}

// Appends the next length bytes of the pattern stream.
void writePattern(StreamAudioBuffer& buffer, int64_t length) {
    // The running total is the index of the next byte, so successive calls continue one stream:
    // after 12 bytes, a call for 10 writes bytes 12 to 21. Loading and writing are separate steps,
    // so this needs a single writer.
    const auto bytes = ringPattern(buffer.totalWritten.load(), length);
    buffer.write(bytes.data(), length);
}

std::vector<uint8_t> windowAt(const StreamAudioBuffer& buffer, int64_t offset) {
    const uint8_t* data = nullptr;
    int64_t length = 0;
    // The returned vector is built before held is destroyed, so the bytes are copied out while the
    // lock still covers the ring.
    const StreamAudioBuffer::ReadLock held(buffer);
    buffer.getReadWindow(held, offset, data, length);
    return {data, data + length};
}

TEST(AudioCodecTest, DisplayNames) {
    struct Row {
        int value;
        const char* name;
    };
    // The numbers are written out instead of the enumerator names, so renumbering AudioCodec makes
    // this test fail.
    const Row rows[] = {{0, "Uninitialized"}, {1, "MP3"},      {2, "MP2"},       {3, "Vorbis"},
                        {4, "Opus"},          {5, "FLAC"},     {6, "AAC Main"},  {7, "AAC-LC"},
                        {8, "HE-AAC v1"},     {9, "HE-AAC v2"}, {10, "xHE-AAC"}, {11, "Unknown"},
                        {12, "Unknown"},      {-1, "Unknown"}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.value);
        EXPECT_EQ(audioCodecName(static_cast<AudioCodec>(row.value)), row.name);
    }
}

TEST(StreamAudioBufferTest, NewBufferIsEmptyAndZeroFilled) {
    StreamAudioBuffer buffer(16);
    EXPECT_EQ(buffer.capacity(), 16);
    EXPECT_EQ(buffer.writePositionForTest(), 0);
    EXPECT_TRUE(buffer.snapshot().empty());
    EXPECT_EQ(buffer.totalWritten.load(), 0u);
    const uint8_t* data = nullptr;
    int64_t length = 0;
    const StreamAudioBuffer::ReadLock held(buffer);
    // The write position is 0, so offset 8 is ahead of it and the window runs to the ring's end,
    // 16 - 8 = 8 bytes. A window's length therefore does not prove that its bytes were written.
    buffer.getReadWindow(held, 8, data, length);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(data - 8) % 16, 0u);
    EXPECT_EQ(length, 8);
    EXPECT_EQ(std::vector<uint8_t>(data, data + 8), std::vector<uint8_t>(8, 0));
}

// Each row writes the given lengths in turn into a fresh ring.
TEST(StreamAudioBufferTest, WritesWrapAndKeepTheNewestBytes) {
    // writePosition is the total modulo the capacity and fill is the total capped at the capacity:
    // {3, 40} writes 43 bytes into 16, giving 43 % 16 = 11 and 16.
    struct Row {
        const char* label;
        int64_t capacity;
        std::vector<int64_t> writes;
        int64_t writePosition;
        int64_t fill;
    };
    const Row rows[] = {
        {"zero bytes change nothing", 16, {5, 0}, 5, 5},
        {"ends exactly at the ring's end", 16, {10, 6}, 0, 16},
        {"wraps once", 16, {10, 10}, 4, 16},
        {"longer than the ring wraps more than once", 16, {3, 40}, 11, 16},
        {"100 bytes across the end of a 128000 ring", 128000, {127950, 100}, 50, 128000},
        {"300000 bytes into a fresh 128000 ring", 128000, {300000}, 44000, 128000},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        StreamAudioBuffer buffer(row.capacity);
        uint64_t total = 0;
        for (const auto length : row.writes) {
            writePattern(buffer, length);
            total += static_cast<uint64_t>(length);
        }
        EXPECT_EQ(buffer.writePositionForTest(), row.writePosition);
        EXPECT_EQ(static_cast<int64_t>(buffer.snapshot().size()), row.fill);
        EXPECT_EQ(buffer.totalWritten.load(), total);

        // The ring holds the last `fill` bytes of the stream, the oldest at the write position
        // once full.
        const int64_t cap = row.capacity;
        const uint64_t oldest = total - static_cast<uint64_t>(row.fill);
        const uint8_t* ring = nullptr;
        int64_t ignored = 0;
        const StreamAudioBuffer::ReadLock held(buffer);
        // Only the base pointer is wanted. The loop below reads past this window over the rest of
        // the ring, so held must live until it ends.
        buffer.getReadWindow(held, 0, ring, ignored);
        for (int64_t k = 0; k < row.fill; ++k) {
            // In a full ring the oldest byte is the next to be overwritten. With 20 bytes in a
            // ring of 16, oldest is 4: k = 0 looks at index 4, and k = 12 wraps to index 0 and
            // expects byte 16.
            const int64_t index = (row.fill == cap ? row.writePosition + k : k) % cap;
            ASSERT_EQ(ring[index], patternByte(oldest + static_cast<uint64_t>(k))) << "index " << index;
        }
    }
}

TEST(StreamAudioBufferTest, WriteAcrossTheEndSplitsAtTheEnd) {
    StreamAudioBuffer buffer(128000);
    writePattern(buffer, 127950);
    const auto data = ringPattern(500, 100);
    buffer.write(data.data(), 100);
    // The write position is now 50, so the window at 127950 runs to the ring's end and the one at
    // 0 stops at 50, each holding half the data.
    EXPECT_EQ(windowAt(buffer, 127950), std::vector<uint8_t>(data.begin(), data.begin() + 50));
    EXPECT_EQ(windowAt(buffer, 0), std::vector<uint8_t>(data.begin() + 50, data.end()));
}

TEST(StreamAudioBufferTest, DistanceWithAndWithoutWrap) {
    // With wrap, a read position ahead of the write position counts on through the ring's end: 13
    // gives 16 - 13 + 10 = 13. Without wrap it counts just the piece up to the end, 16 - 13 = 3.
    // Behind the write position both agree.
    struct Row {
        const char* label;
        int64_t readPosition;
        bool wrap;
        int64_t distance;
    };
    // Ring of 16 with the write position at 10.
    const Row rows[] = {
        {"behind, wrapped", 4, true, 6},
        {"behind, one piece", 4, false, 6},
        {"at the write position", 10, true, 0},
        {"ahead, wrapped", 13, true, 13},
        {"ahead, one piece up to the end", 13, false, 3},
        {"ahead at the last byte", 15, false, 1},
    };
    StreamAudioBuffer buffer(16);
    writePattern(buffer, 26);
    ASSERT_EQ(buffer.writePositionForTest(), 10);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        EXPECT_EQ(buffer.getDistance(row.readPosition, row.wrap), row.distance);
    }
}

TEST(StreamAudioBufferTest, ReadWindowEndsAtWritePositionOrRingEnd) {
    struct Row {
        const char* label;
        int64_t offset;
        int64_t start;
        int64_t length;
    };
    // An offset outside the ring becomes 0 and is not reduced modulo the capacity: 40 % 16 = 8
    // would leave 2 bytes, but the row expects 10 from the start.
    const Row rows[] = {
        {"behind the write position", 2, 2, 8},
        {"ahead runs to the ring's end", 12, 12, 4},
        {"offset at the capacity is offset 0", 16, 0, 10},
        {"offset past the capacity is offset 0", 40, 0, 10},
    };
    StreamAudioBuffer buffer(16);
    writePattern(buffer, 26);
    const uint8_t* base = nullptr;
    int64_t ignored = 0;
    const StreamAudioBuffer::ReadLock held(buffer);
    buffer.getReadWindow(held, 0, base, ignored);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        const uint8_t* data = nullptr;
        int64_t length = -1;
        buffer.getReadWindow(held, row.offset, data, length);
        EXPECT_EQ(data - base, row.start);
        EXPECT_EQ(length, row.length);
    }
}

TEST(StreamAudioBufferReaderTest, StartModesPlaceTheReader) {
    struct Row {
        const char* label;
        int64_t capacity;
        int64_t written;
        StartMode mode;
        int64_t readPosition;
        int64_t available;
    };
    // On a full ring Low goes back an eighth (16000 of 128000), Normal the ring less a third
    // (128000 - 42666 = 85334), and Oldest one byte less than the ring, since a reader level with
    // the write position has nothing available. Live edge goes back 1024 bytes; with fewer
    // buffered, the rows expect the remainder, 1024 % 600 = 424 and 1024 % 100 = 24.
    const Row rows[] = {
        {"empty ring leaves the reader at 0", 128000, 0, StartMode::Low, 0, 0},
        {"live edge below 1024 buffered", 128000, 100, StartMode::LiveEdge, 76, 24},
        {"live edge with 600 buffered", 128000, 600, StartMode::LiveEdge, 176, 424},
        {"live edge with 2048 buffered", 128000, 2048, StartMode::LiveEdge, 1024, 1024},
        {"oldest on an unwrapped ring", 128000, 5000, StartMode::Oldest, 1, 4999},
        {"live edge on a full ring", 128000, 300000, StartMode::LiveEdge, 42976, 1024},
        {"low on a full ring", 128000, 300000, StartMode::Low, 28000, 16000},
        {"normal on a full ring", 128000, 300000, StartMode::Normal, 86666, 85334},
        {"oldest on a full ring", 128000, 300000, StartMode::Oldest, 44001, 127999},
        {"low on a small wrapped ring", 16, 20, StartMode::Low, 2, 2},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        auto buffer = std::make_shared<StreamAudioBuffer>(row.capacity);
        writePattern(*buffer, row.written);
        StreamAudioBufferReader reader(buffer);
        reader.setStartPosition(row.mode);
        EXPECT_EQ(reader.getReadPosition(), row.readPosition);
        EXPECT_EQ(reader.bytesAvailable(), row.available);
        EXPECT_EQ(buffer->totalWritten.load() - reader.getReadTotal(),
                  static_cast<uint64_t>(row.available));
        EXPECT_FALSE(reader.isLapped());
    }
}

TEST(StreamAudioBufferReaderTest, ReadCopiesAcrossTheRingEndInOrder) {
    auto buffer = std::make_shared<StreamAudioBuffer>(16);
    writePattern(*buffer, 12);
    StreamAudioBufferReader reader(buffer);
    reader.setStartPosition(StartMode::Low); // 12 / 8 = 1 byte behind
    uint8_t out[16] = {};
    ASSERT_EQ(reader.read(out, 16).length, 1);
    EXPECT_EQ(out[0], patternByte(11));

    writePattern(*buffer, 10); // 12..21, wraps to write position 6
    // One read joins both pieces: four bytes from indexes 12 to 15 and six from 0 to 5.
    const auto result = reader.read(out, 16);
    EXPECT_FALSE(result.resynced);
    ASSERT_EQ(result.length, 10);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 10), ringPattern(12, 10));
    EXPECT_EQ(reader.getReadPosition(), 6);
    EXPECT_EQ(reader.bytesAvailable(), 0);
    EXPECT_EQ(reader.read(out, 16).length, 0);
}

TEST(StreamAudioBufferReaderTest, ReadStopsAtTheRequestedLength) {
    auto buffer = std::make_shared<StreamAudioBuffer>(16);
    writePattern(*buffer, 14);
    // Without setStartPosition() a reader begins at position 0 with a read total of 0.
    StreamAudioBufferReader reader(buffer);
    uint8_t out[16] = {};
    ASSERT_EQ(reader.read(out, 5).length, 5);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 5), ringPattern(0, 5));
    EXPECT_EQ(reader.bytesAvailable(), 9);
    EXPECT_EQ(reader.getReadTotal(), 5u);
}

// A reader exactly one ring behind still owns its bytes; one byte more and it has been lapped.
TEST(StreamAudioBufferReaderTest, LappedReaderResyncsToTheNewestData) {
    auto buffer = std::make_shared<StreamAudioBuffer>(16);
    StreamAudioBufferReader reader(buffer);
    writePattern(*buffer, 16);
    // The write position is back at 0, level with the reader, so the distance is 0 although 16
    // bytes are unread. bytesAvailable() alone cannot tell this from being up to date.
    EXPECT_EQ(reader.bytesAvailable(), 0);
    EXPECT_FALSE(reader.isLapped());

    writePattern(*buffer, 1);
    EXPECT_TRUE(reader.isLapped());
    uint8_t out[16] = {};
    // The read that finds the lap delivers nothing; it moves the reader to the write position, 17
    // % 16 = 1, and the next read starts with byte 17.
    const auto lapped = reader.read(out, 16);
    EXPECT_TRUE(lapped.resynced);
    EXPECT_EQ(lapped.length, 0);
    EXPECT_EQ(reader.getReadPosition(), 1);
    EXPECT_EQ(reader.getReadTotal(), 17u);

    writePattern(*buffer, 3);
    const auto next = reader.read(out, 16);
    EXPECT_FALSE(next.resynced);
    ASSERT_EQ(next.length, 3);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 3), ringPattern(17, 3));
}

// A lap that brings the write position back level with the reader looks like "nothing to read"
// by positions alone; the running total still shows the lap.
TEST(StreamAudioBufferReaderTest, ReaderLappedToItsOwnPositionIsDetected) {
    auto buffer = std::make_shared<StreamAudioBuffer>(16);
    writePattern(*buffer, 8);
    StreamAudioBufferReader reader(buffer);
    reader.setStartPosition(StartMode::Oldest); // position 1, 7 bytes behind
    writePattern(*buffer, 25); // the reader's bytes are gone; write position 1 again
    EXPECT_EQ(reader.bytesAvailable(), 0);
    // 33 bytes written less a read total of 1 leaves the reader 32 behind, more than the capacity
    // of 16.
    EXPECT_TRUE(reader.isLapped());
    uint8_t out[16] = {};
    EXPECT_TRUE(reader.read(out, 16).resynced);
    EXPECT_EQ(reader.getReadTotal(), 33u);
}

// A consumer sending straight out of the ring checks its chunk before advancing past it.
TEST(StreamAudioBufferReaderTest, ChunkOverwrittenWhileInFlightIsDetected) {
    auto buffer = std::make_shared<StreamAudioBuffer>(16);
    writePattern(*buffer, 10);
    StreamAudioBufferReader reader(buffer);
    {
        // The lock covers just the lookup and ends with this block, before the writes, so from
        // then on the lap check alone tells whether the chunk is intact.
        const StreamAudioBuffer::ReadLock held(*buffer);
        const uint8_t* data = nullptr;
        int64_t length = 0;
        buffer->getReadWindow(held, reader.getReadPosition(), data, length);
        ASSERT_EQ(length, 10);
    }
    // 10 + 6 = 16 fills the ring without touching index 0. The next byte lands there, on the start
    // of the chunk.
    writePattern(*buffer, 6);
    EXPECT_FALSE(reader.isLapped()) << "the ring is full but the chunk is intact";
    writePattern(*buffer, 1);
    EXPECT_TRUE(reader.isLapped());
    reader.resyncToLiveEdge();
    EXPECT_FALSE(reader.isLapped());
    EXPECT_EQ(reader.bytesAvailable(), 0);
}

TEST(StreamAudioBufferReaderTest, AdvanceWrapsAtTheRecordedCapacity) {
    auto buffer = std::make_shared<StreamAudioBuffer>(16);
    writePattern(*buffer, 20);
    StreamAudioBufferReader reader(buffer);
    reader.setStartPosition(StartMode::Oldest);
    ASSERT_EQ(reader.getReadPosition(), 5);
    // Oldest left 15 bytes to read, so 13 is within range: 5 + 13 = 18 wraps to 2, two short of
    // the write position 4.
    reader.advance(13);
    EXPECT_EQ(reader.getReadPosition(), 2);
    EXPECT_EQ(reader.bytesAvailable(), 2);
    EXPECT_EQ(reader.bufferCapacity(), 16);
}

// One writer, several readers each checking every byte it receives against the stream pattern.
TEST(StreamAudioBufferReaderTest, ConcurrentReadersNeverSeeOverwrittenBytes) {
    constexpr int64_t capacity = 4096;
    constexpr uint64_t streamLength = 4'000'000;
    constexpr int readerCount = 4;
    auto buffer = std::make_shared<StreamAudioBuffer>(capacity);
    std::atomic<bool> done{false};
    std::atomic<int> mismatches{0};
    std::atomic<uint64_t> delivered{0};
    // Readers that have received their first bytes. On a loaded machine the writer could otherwise write
    // the whole stream before a reader thread runs, and the readers would only check an empty tail.
    std::atomic<int> readersDelivering{0};

    std::vector<std::thread> readers;
    for (int r = 0; r < readerCount; ++r) {
        readers.emplace_back([&, r] {
            StreamAudioBufferReader reader(buffer);
            reader.setStartPosition(static_cast<StartMode>(r % 4));
            std::vector<uint8_t> out(static_cast<std::size_t>(97 + 300 * r));
            uint64_t localDelivered = 0;
            while (true) {
                // Loaded before the read: if done was already set, no write can follow, so an
                // empty read is the real end. Loaded afterwards, the last bytes could arrive
                // between the two steps and the reader would leave without them.
                const bool finished = done.load();
                const uint64_t first = reader.getReadTotal();
                const auto result = reader.read(out.data(), static_cast<int64_t>(out.size()));
                for (int64_t k = 0; k < result.length; ++k) {
                    if (out[static_cast<std::size_t>(k)] != patternByte(first + static_cast<uint64_t>(k))) {
                        mismatches.fetch_add(1);
                        break;
                    }
                }
                if (localDelivered == 0 && result.length > 0) {
                    readersDelivering.fetch_add(1);
                }
                localDelivered += static_cast<uint64_t>(result.length);
                // A resync also returns length 0 but does not mean the stream has ended, so the
                // reader goes round again.
                if (finished && result.length == 0 && !result.resynced) {
                    break;
                }
                if (result.length == 0) {
                    std::this_thread::yield();
                }
            }
            delivered.fetch_add(localDelivered);
        });
    }

    uint64_t written = 0;
    uint64_t step = 1;
    while (written < streamLength) {
        const auto length = static_cast<int64_t>(std::min<uint64_t>(step, streamLength - written));
        writePattern(*buffer, length);
        written += static_cast<uint64_t>(length);
        // Lengths run 1, 38, 75 and so on, later staying between 37 and 1536, so writes end at
        // changing positions and stay shorter than the ring.
        step = step % 1500 + 37;
        // Until every reader is under way, the writer waits a little after each write (bounded by the
        // stream's length: at most a few seconds in all).
        if (readersDelivering.load() < readerCount) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    done.store(true);
    for (auto& thread : readers) {
        thread.join();
    }
    EXPECT_EQ(mismatches.load(), 0);
    EXPECT_EQ(buffer->totalWritten.load(), streamLength);
    // Readers that received nothing would also report no mismatches, so the test must show that
    // bytes were delivered.
    EXPECT_GT(delivered.load(), 0u);
}

} // namespace
