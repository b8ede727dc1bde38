// The ring's write and read paths: writes of encoder-sized chunks, and readers following the live edge.

#include "stream/StreamAudioBuffer.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace {

constexpr int64_t ringCapacity = 128000;

// Writes of one chunk size into a 128000-byte ring, wrapping as the stream runs.
void BM_RingWrite(benchmark::State& state) {
    const auto chunk = state.range(0);
    StreamAudioBuffer buffer(ringCapacity);
    const std::vector<uint8_t> data(static_cast<std::size_t>(chunk), 0x5A);
    for (auto _ : state) {
        buffer.write(data.data(), chunk);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * chunk);
}
BENCHMARK(BM_RingWrite)->Arg(417)->Arg(4096)->Arg(300000);

// One 1024-byte write, then every reader copies it out. Bytes processed counts the copies.
void BM_ReaderCopy(benchmark::State& state) {
    constexpr int64_t chunk = 1024;
    const auto readerCount = static_cast<std::size_t>(state.range(0));
    auto buffer = std::make_shared<StreamAudioBuffer>(ringCapacity);
    std::vector<StreamAudioBufferReader> readers(readerCount, StreamAudioBufferReader(buffer));
    const std::vector<uint8_t> data(chunk, 0xA5);
    std::vector<uint8_t> out(chunk);
    for (auto _ : state) {
        buffer->write(data.data(), chunk);
        for (auto& reader : readers) {
            const auto result = reader.read(out.data(), chunk);
            benchmark::DoNotOptimize(result);
        }
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * chunk * static_cast<int64_t>(readerCount));
    state.counters["readers"] = static_cast<double>(readerCount);
}
BENCHMARK(BM_ReaderCopy)->Arg(1)->Arg(100)->Arg(10000);

} // namespace

BENCHMARK_MAIN();
