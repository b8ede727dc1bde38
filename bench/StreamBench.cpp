// Frame sync, look-ahead, probe and write-position alignment over full rings of hand-built frames
// (MPEG-1 layer III and ADTS AAC-LC at 128 kbit/s, 44100 Hz) and over rings of random bytes, where no
// search stops early. Ring write and reader copy are measured in StreamAudioBufferBench.

#include "stream/StreamAudioBuffer.h"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <cstdint>
#include <iterator>
#include <memory>
#include <random>
#include <vector>

namespace {

constexpr int64_t mountRing = 128000;
constexpr int64_t flacRing = 4194304;
constexpr int bitrate = 128;

// Content kinds, passed as the first benchmark argument.
enum Content : int64_t { mpegFrames = 0, adtsFrames = 1, randomBytes = 2 };

SyncType syncOf(int64_t content) {
    return content == adtsFrames ? SyncType::ADTS : SyncType::MPEGAudio;
}

std::vector<uint8_t> randomPayload(std::mt19937& random, std::size_t length) {
    std::vector<uint8_t> bytes(length);
    std::uniform_int_distribution<int> byte(0, 255);
    for (auto& b : bytes) {
        b = static_cast<uint8_t>(byte(random));
    }
    return bytes;
}

// One frame: its header, then random payload bytes, which may hold chance sync patterns as real
// audio does.
std::vector<uint8_t> frame(int64_t content, std::mt19937& random) {
    if (content == mpegFrames) {
        auto bytes = randomPayload(random, 417);
        const uint8_t header[] = {0xFF, 0xFB, 0x90, 0xC4};
        std::copy(std::begin(header), std::end(header), bytes.begin());
        return bytes;
    }
    constexpr int length = 372;
    auto bytes = randomPayload(random, length);
    const uint8_t header[] = {0xFF,
                              0xF1,
                              0x50,
                              0x80,
                              static_cast<uint8_t>((length >> 3) & 0xFF),
                              static_cast<uint8_t>(((length & 7) << 5) | 0x1F),
                              0xFC};
    std::copy(std::begin(header), std::end(header), bytes.begin());
    return bytes;
}

// A ring written with `length` bytes of the content, in 4096-byte writes.
std::shared_ptr<StreamAudioBuffer> filledRing(int64_t capacity, int64_t content, int64_t length) {
    std::mt19937 random(2024);
    std::vector<uint8_t> stream;
    stream.reserve(static_cast<std::size_t>(length) + 1024);
    while (static_cast<int64_t>(stream.size()) < length) {
        const auto chunk = content == randomBytes ? randomPayload(random, 4096) : frame(content, random);
        stream.insert(stream.end(), chunk.begin(), chunk.end());
    }
    stream.resize(static_cast<std::size_t>(length));
    auto buffer = std::make_shared<StreamAudioBuffer>(capacity);
    for (int64_t at = 0; at < length; at += 4096) {
        buffer->write(stream.data() + at, std::min<int64_t>(4096, length - at));
    }
    return buffer;
}

// A full ring that has wrapped, written a little past one lap so the oldest byte lies mid-frame.
std::shared_ptr<StreamAudioBuffer> wrappedRing(int64_t capacity, int64_t content) {
    return filledRing(capacity, content, capacity + 1000);
}

// Sync from the oldest byte: frames are found within one frame; random bytes are searched through.
void BM_SyncToFrame(benchmark::State& state) {
    const int64_t content = state.range(0);
    auto buffer = wrappedRing(state.range(1), content);
    StreamAudioBufferReader reader(buffer);
    for (auto _ : state) {
        reader.setStartPosition(StartMode::Oldest);
        reader.syncToFrame(syncOf(content), bitrate);
        benchmark::DoNotOptimize(reader.getReadPosition());
    }
}
BENCHMARK(BM_SyncToFrame)
    ->ArgNames({"content", "ring"})
    ->ArgsProduct({{mpegFrames, adtsFrames}, {mountRing, flacRing}})
    ->Args({randomBytes, mountRing})
    ->Args({randomBytes, flacRing})
    ->Unit(benchmark::kMicrosecond);

void BM_FindNextFrame(benchmark::State& state) {
    const int64_t content = state.range(0);
    auto buffer = wrappedRing(state.range(1), content);
    StreamAudioBufferReader reader(buffer);
    reader.setStartPosition(StartMode::Oldest);
    for (auto _ : state) {
        benchmark::DoNotOptimize(reader.findNextFrame(syncOf(content), bitrate));
    }
}
BENCHMARK(BM_FindNextFrame)
    ->ArgNames({"content", "ring"})
    ->ArgsProduct({{mpegFrames, adtsFrames, randomBytes}, {mountRing, flacRing}})
    ->Unit(benchmark::kMicrosecond);

// The probe reads from the ring's start to the write position: here the whole ring but one byte.
void BM_ProbeFormat(benchmark::State& state) {
    const int64_t content = state.range(0);
    const int64_t capacity = state.range(1);
    auto buffer = filledRing(capacity, content, capacity - 1);
    for (auto _ : state) {
        uint32_t sampleRate = 0;
        uint32_t coreSampleRate = 0;
        int32_t detected = 0;
        benchmark::DoNotOptimize(buffer->probeFormat(syncOf(content), sampleRate, coreSampleRate, detected));
    }
}
BENCHMARK(BM_ProbeFormat)
    ->ArgNames({"content", "ring"})
    ->ArgsProduct({{mpegFrames, adtsFrames, randomBytes}, {mountRing, flacRing}})
    ->Unit(benchmark::kMicrosecond);

// Alignment holds the ring's exclusive lock for its whole search; random bytes hold no "OggS", so
// it goes once round the ring.
void BM_AlignWritePositionWithoutFrame(benchmark::State& state) {
    auto buffer = wrappedRing(state.range(0), randomBytes);
    const int64_t writePosition = buffer->writePositionForTest();
    for (auto _ : state) {
        buffer->alignWritePositionToFrame(SyncType::Ogg);
        benchmark::DoNotOptimize(buffer->writePositionForTest() == writePosition);
    }
}
BENCHMARK(BM_AlignWritePositionWithoutFrame)
    ->ArgNames({"ring"})
    ->Arg(mountRing)
    ->Arg(flacRing)
    ->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
