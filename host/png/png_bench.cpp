// PNG encoding speed and size on decoded images: each argument that is not a
// flag names a raw stream file (`corvinel-translate convert F -o F.raw`), and
// one benchmark per file and thread count encodes its pixels to a sink that
// only counts. `--threads=1,2,4` (the default) lists the thread counts; times
// are wall-clock.
//
//   build/release/bin/png_bench /tmp/raw/*.raw --threads=1,4 --benchmark_min_time=1
#include "host/png/encode.h"
#include "raw_stream.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Appends to `bytes` without clearing it, so the caller passes an empty vector. The last read may
// be shorter than the buffer, which is why only `n` bytes are copied each time.
bool ReadFile(const char* path, std::vector<uint8_t>& bytes) {
    FILE* file = std::fopen(path, "rb");
    if (!file)
        return false;
    uint8_t buffer[1 << 16];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0)
        bytes.insert(bytes.end(), buffer, buffer + n);
    std::fclose(file);
    return true;
}

// `context` is the size_t that Encode passes along with this sink. The bytes are dropped, so no
// disk write enters the measured time.
bool CountBytes(const uint8_t*, size_t size, void* context) {
    *static_cast<size_t*>(context) += size;
    return true;
}

// Holds only a pointer to the stream, which main owns and must keep alive until the benchmarks
// have run.
void Encode(benchmark::State& state, const std::vector<uint8_t>* stream) {
    raw_stream::Layout layout;
    if (raw_stream::ReadLayout(stream->data(), stream->size(), layout) != raw_stream::LayoutError::None) {
        state.SkipWithError("not a raw bitmap stream");
        return;
    }
    tool::PixelImage image;
    image.width = layout.width;
    image.height = layout.height;
    image.pixels = stream->data() + raw_stream::kHeadersBytes;
    // A stream cut short gives fewer bytes than the layout calls for, and bytes after the pixels
    // are left out.
    image.present_bytes = std::min<size_t>(stream->size() - raw_stream::kHeadersBytes, layout.pixel_bytes());
    image.threads = static_cast<int>(state.range(0));
    size_t png_bytes = 0;
    for (auto _ : state) {
        // Reset on every iteration, so the counter below reports the size of one PNG and not the
        // sum over all iterations.
        png_bytes = 0;
        std::string error;
        if (!tool::EncodePng(image, CountBytes, &png_bytes, &error)) {
            state.SkipWithError(error.c_str());
            return;
        }
    }
    state.counters["png_bytes"] = static_cast<double>(png_bytes);
    // The library multiplies this by the iterations and divides by the elapsed time: 12 Mpix
    // encoded in 100 ms shows as 120 Mpix/s. The cast comes first so that the product is not
    // computed in int.
    state.counters["Mpix/s"] = benchmark::Counter(static_cast<double>(image.width) * image.height / 1e6,
                                                  benchmark::Counter::kIsIterationInvariantRate);
}

} // namespace

int main(int argc, char** argv) {
    // Takes the library's own flags out of argv, so the loop below sees what is left.
    benchmark::Initialize(&argc, argv);
    std::vector<std::vector<uint8_t>> streams;
    std::vector<std::string> names;
    std::vector<int> thread_counts;
    streams.reserve(argc);
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--threads=", 10) == 0) {
            // For "1,4", strtol stops at the comma and `p` moves past it; after the 4, `p` lands
            // on the terminator and the loop ends. Repeated flags add to the list.
            for (const char* p = argv[i] + 10; *p;) {
                char* end;
                long count = std::strtol(p, &end, 10);
                // `end == p` means no digits were found; a number too large for long comes back as
                // LONG_MAX and fails the range check.
                if (end == p || count < 1 || count > 256 || (*end && *end != ',')) {
                    std::fprintf(stderr, "png_bench: bad thread count list %s\n", argv[i]);
                    return 2;
                }
                thread_counts.push_back(static_cast<int>(count));
                p = *end ? end + 1 : end;
            }
            continue;
        }
        std::vector<uint8_t> bytes;
        if (!ReadFile(argv[i], bytes)) {
            std::fprintf(stderr, "png_bench: cannot read a raw stream from %s\n", argv[i]);
            return 2;
        }
        streams.push_back(std::move(bytes));
        const char* slash = std::strrchr(argv[i], '/');
        names.push_back(std::string("EncodePng/") + (slash ? slash + 1 : argv[i]));
    }
    if (thread_counts.empty())
        thread_counts = {1, 2, 4};
    // Registered only after `streams` has stopped growing, as the benchmarks keep pointers to its
    // elements. The Arg is what Encode reads as range(0).
    for (size_t i = 0; i < streams.size(); ++i)
        for (int threads : thread_counts)
            benchmark::RegisterBenchmark(names[i].c_str(), Encode, &streams[i])
                ->Arg(threads)
                ->ArgName("threads")
                ->UseRealTime()
                ->Unit(benchmark::kMillisecond);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
