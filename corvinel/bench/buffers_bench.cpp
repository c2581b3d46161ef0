// The byte queue against the baselines it must keep up with, measured in
// one run: 4-byte writes against appending to a pre-reserved vector, and
// image-sized writes and reads against memcpy. The image size is 12
// megapixels of 4 bytes, as the benchmark files decode to.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "os/circularbuffer.h"

namespace {

constexpr size_t kImage = 4000u * 3000u * 4u;

const std::vector<uint8_t>& Source() {
    static std::vector<uint8_t> bytes = [] {
        std::vector<uint8_t> v(kImage);
        for (size_t i = 0; i < v.size(); ++i)
            v[i] = static_cast<uint8_t>(i * 131);
        return v;
    }();
    return bytes;
}

void SmallWritesVector(benchmark::State& state) {
    const uint8_t* src = Source().data();
    size_t count = static_cast<size_t>(state.range(0));
    for (auto _ : state) {
        std::vector<uint8_t> v;
        v.reserve(count);
        for (size_t i = 0; i < count; i += 4)
            v.insert(v.end(), src + (i & 0xFFFF), src + (i & 0xFFFF) + 4);
        benchmark::DoNotOptimize(v.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * count));
}

void SmallWritesCircularBuffer(benchmark::State& state) {
    const uint8_t* src = Source().data();
    size_t count = static_cast<size_t>(state.range(0));
    for (auto _ : state) {
        os::CircularBuffer buffer(3, 8192);
        for (size_t i = 0; i < count; i += 4)
            buffer.Write(src + (i & 0xFFFF), 4);
        benchmark::DoNotOptimize(buffer.Size());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * count));
}

// Bulk: write the image in rows of 16000 bytes, then read it out whole, the
// way a decoder and a host move it. The baseline does the same two copies
// with memcpy into fresh memory.
void BulkMemcpy(benchmark::State& state) {
    const uint8_t* src = Source().data();
    std::vector<uint8_t> out(kImage);
    for (auto _ : state) {
        std::unique_ptr<uint8_t[]> middle(new uint8_t[kImage]);
        for (size_t i = 0; i < kImage; i += 16000)
            std::memcpy(middle.get() + i, src + i, 16000);
        std::memcpy(out.data(), middle.get(), kImage);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kImage));
}

// The same two copies between buffers that are already faulted in: the pure
// bandwidth bound, which no buffer that takes fresh memory can reach.
void BulkMemcpyWarm(benchmark::State& state) {
    const uint8_t* src = Source().data();
    std::vector<uint8_t> middle(kImage), out(kImage);
    for (auto _ : state) {
        for (size_t i = 0; i < kImage; i += 16000)
            std::memcpy(middle.data() + i, src + i, 16000);
        std::memcpy(out.data(), middle.data(), kImage);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kImage));
}

void BulkCircularBuffer(benchmark::State& state) {
    const uint8_t* src = Source().data();
    std::vector<uint8_t> out(kImage);
    for (auto _ : state) {
        os::CircularBuffer buffer(3, 8192);
        for (size_t i = 0; i < kImage; i += 16000)
            buffer.Write(src + i, 16000);
        buffer.Read(out.data(), static_cast<int>(kImage));
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kImage));
}

} // namespace

BENCHMARK(SmallWritesVector)->Arg(1 << 20)->Arg(kImage);
BENCHMARK(SmallWritesCircularBuffer)->Arg(1 << 20)->Arg(kImage);
BENCHMARK(BulkMemcpy)->Unit(benchmark::kMillisecond);
BENCHMARK(BulkMemcpyWarm)->Unit(benchmark::kMillisecond);
BENCHMARK(BulkCircularBuffer)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
