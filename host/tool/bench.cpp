// bench: read a file once, decode it once untimed, then time the runs.

#include "host/tool/commands.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "host/output/stream_sinks.h"
#include "host/process/status.h"
#include "host/registry/translate.h"
#include "host/text/names.h"
#include "host/tool/context.h"
#include "host/tool/input.h"
#include "host/tool/options.h"
#include "host/tool/problems.h"
#include "host/tool/report.h"
#include "host/tool/session.h"
#include "host/tool/tool.h"

namespace tool {

namespace {

// The whole of a file, read once for bench; false with the message said.
bool ReadWhole(const std::string& path, Input& file, std::unique_ptr<host::InputReader>& input, Reporter& report,
               int& status) {
    if (!file.Open(path, 0)) {
        const int saved = errno;
        report.Say("cannot read " + ShownName(path) + ": " + Reason(saved));
        status = StatusOfErrno(saved);
        return false;
    }
    input.reset(new host::InputReader(file.fd));
    bool read = true;
    while (read && !input->at_end())
        read = input->FillSample(input->sample_size() * 2 + host::kFeedBlock);
    if (!read) {
        report.Say("cannot read " + ShownName(path) + ": " + Reason(input->error()));
        status = StatusOfErrno(input->error());
    }
    return read;
}

// Seconds of each of `runs` runs that create a translator, feed it, decode
// and drain the whole stream into `result`'s buffer (by taking the queue's
// blocks where the registry can, so no stream is copied out: a decode's
// time, not a memcpy's); empty when a run did not decode like that one.
// Each run's stream goes back to `memory` before the next, which decodes
// into it again: the runs time decodes into warm memory, as a program that
// decodes image after image does (the first touch of fresh pages is a
// one-file conversion's cost, measured there).
std::vector<double> TimedRuns(const host::Plugin& plugin, const uint8_t* data, size_t size, const Options& o,
                              host::TranslateResult& result, host::StreamMemory& memory) {
    const size_t stream_bytes = result.stream.size();
    std::vector<double> times;
    for (unsigned run = 0; run < o.runs; ++run) {
        memory.Keep(result.stream);
        auto start = std::chrono::steady_clock::now();
        host::Translate(plugin, data, size, o.chunk, result, host::StreamLimits(), &memory);
        auto stop = std::chrono::steady_clock::now();
        if (result.status != 0 || result.stream.size() != stream_bytes)
            return {};
        times.push_back(std::chrono::duration<double>(stop - start).count());
    }
    std::sort(times.begin(), times.end());
    return times;
}

void PrintBench(const Options& o, Reporter& report, const std::string& path, size_t size, const host::Plugin& plugin,
                const StreamLayout& layout, size_t stream_bytes, const std::vector<double>& times) {
    size_t n = times.size();
    double median = n % 2 ? times[n / 2] : (times[n / 2 - 1] + times[n / 2]) / 2;
    // Only the pixels the stream holds count.
    double mpix = static_cast<double>(layout.width) * static_cast<double>(layout.rows_present) / 1e6;
    std::string chunks;
    if (o.chunk)
        chunks = ", chunks of " + std::to_string(o.chunk) + (o.chunk == 1 ? " byte" : " bytes");
    std::fprintf(report.out, "file: %s (%zu bytes, %s translator%s)\n", ShownName(path).c_str(), size,
                 plugin.name.c_str(), chunks.c_str());
    std::fprintf(report.out, "image: %d x %d, stream %zu bytes\n", layout.width, layout.height, stream_bytes);
    if (layout.missing_rows)
        std::fprintf(report.out, "rows: %zu of %d in the stream\n", static_cast<size_t>(layout.rows_present), layout.height);
    std::fprintf(report.out, "runs: %u (after 1 warm-up)\n", o.runs);
    std::fprintf(report.out, "median: %.3f ms (min %.3f ms, max %.3f ms)\n", median * 1e3, times.front() * 1e3,
                 times.back() * 1e3);
    std::fprintf(report.out, "%.1f Mpix/s\n", median > 0 ? mpix / median : 0.0);
}

} // namespace

int Bench(const Options& o, Reporter& report) {
    if (o.files.size() != 1) {
        report.Say("bench needs exactly one file (see --help)");
        return EXIT_USAGE_OR_IO;
    }
    const std::string& path = o.files[0];
    Session session;
    if (int status = OpenSession(o, report, session))
        return status;
    Input file;
    std::unique_ptr<host::InputReader> input;
    int status = EXIT_OK;
    if (!ReadWhole(path, file, input, report, status))
        return status;
    const uint8_t* data = input->sample();
    const size_t size = input->sample_size();
    const host::Plugin* plugin = session.forced ? session.forced : session.registry.Identify(data, size);
    if (!plugin) {
        report.Say(ShownName(path) + ": no translator recognised the file");
        return EXIT_DECODE_FAILED;
    }
    host::TranslateResult result;
    host::StreamMemory memory;
    host::Translate(*plugin, data, size, o.chunk, result, host::StreamLimits(), &memory);
    Context c(o, session, report);
    std::string problem = TranslateProblem(c, path, *plugin, result, status);
    StreamLayout layout;
    if (problem.empty() && !ParseLayout(result.stream.data(), result.stream.size(), layout, &problem))
        problem = ShownName(path) + ": " + problem;
    if (!problem.empty()) {
        report.Report(path, result.messages, {problem});
        return EXIT_DECODE_FAILED;
    }
    const size_t stream_bytes = result.stream.size();
    const std::vector<double> times = TimedRuns(*plugin, data, size, o, result, memory);
    if (times.empty()) {
        report.Say(ShownName(path) + ": a timed run did not decode like the first");
        return EXIT_DECODE_FAILED;
    }
    PrintBench(o, report, path, size, *plugin, layout, stream_bytes, times);
    return EXIT_OK;
}

} // namespace tool
