#include "host/tool/tool.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "host/registry.h"
#include "host/tool/output.h"

#ifndef CORVINEL_VERSION
#define CORVINEL_VERSION "unknown"
#endif

namespace tool {

namespace {

const char kName[] = "corvinel-translate";
const char kEndsEarly[] = "Image data ends early: ";

struct Options {
    std::vector<std::string> files;
    std::string output;
    std::string out_dir;
    std::string to;
    std::string translator;
    std::string plugins;
    uint64_t chunk = 0;
    unsigned jobs = 0;
    unsigned runs = 5;
};

class Reporter {
public:
    Reporter(FILE* out, FILE* err) : out(out), err(err) {}
    // The tool's own message: "corvinel-translate: TEXT".
    void Say(const std::string& text) { Report(std::string(), {}, {text}); }
    // One file's plug-in lines ("FILE: text") and the tool's lines about it,
    // together, so that lines of a parallel batch stay with their file.
    void Report(const std::string& file, const std::vector<std::string>& messages,
                const std::vector<std::string>& lines, const std::string& stdout_line = std::string()) {
        std::string text;
        for (const auto& m : messages) {
            for (size_t start = 0; start < m.size();) {
                size_t end = m.find('\n', start);
                size_t stop = end == std::string::npos ? m.size() : end;
                text += file + ": " + m.substr(start, stop - start) + "\n";
                start = stop + 1;
            }
            if (m.empty())
                text += file + ": \n";
        }
        for (const auto& line : lines)
            text += std::string(kName) + ": " + line + "\n";
        std::lock_guard<std::mutex> guard(lock);
        ClearProgress();
        std::fputs(text.c_str(), err);
        if (!stdout_line.empty())
            std::fputs(stdout_line.c_str(), out);
    }
    void Progress(size_t done, size_t total) {
        std::lock_guard<std::mutex> guard(lock);
        std::fprintf(err, "\r%s: converted %zu of %zu", kName, done, total);
        std::fflush(err);
        progress_shown = true;
    }
    void EndProgress() {
        std::lock_guard<std::mutex> guard(lock);
        ClearProgress();
    }

    FILE* out;
    FILE* err;

private:
    void ClearProgress() {
        if (progress_shown) {
            std::fputs("\r\033[K", err);
            progress_shown = false;
        }
    }
    std::mutex lock;
    bool progress_shown = false;
};

// A usage error, an I/O error or a memory shortage, with the exit status it gives.
int StatusOfErrno(int error_number) { return error_number == ENOMEM ? EXIT_DECODE_FAILED : EXIT_USAGE_OR_IO; }

std::string Reason(int error_number) { return error_number == ENOMEM ? "out of memory" : std::strerror(error_number); }

std::string ExecutableDir() {
    std::vector<char> buffer(4096);
    ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
    if (n <= 0)
        return ".";
    std::string path(buffer.data(), static_cast<size_t>(n));
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

bool IsFolder(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The plug-in folder: --plugins, $CORVINEL_TRANSLATORS, translators/ beside
// the tool (a build), or ../lib/corvinel/translators beside its folder (an
// installed tool).
std::string PluginFolder(const Options& o) {
    if (!o.plugins.empty())
        return o.plugins;
    const char* env = std::getenv("CORVINEL_TRANSLATORS");
    if (env && *env)
        return env;
    std::string bin = ExecutableDir();
    if (IsFolder(bin + "/translators"))
        return bin + "/translators";
    return bin + "/../lib/corvinel/translators";
}

// 0 when the plug-ins are loaded, else the exit status. Plug-ins that fail
// to load are named once, with the loader's reason (list shows them itself).
int LoadPlugins(const Options& o, host::Registry& registry, Reporter& report, bool warn) {
    std::string dir = PluginFolder(o);
    std::string error;
    if (!registry.LoadDirectory(dir, &error)) {
        int saved = errno;
        report.Say("cannot read the plug-in folder " + (saved == ENOMEM ? dir + ": out of memory" : error));
        return StatusOfErrno(saved);
    }
    if (warn)
        for (const auto& failure : registry.Failures())
            report.Say("warning: plug-in " + failure.path + " was not loaded: " + failure.reason);
    if (registry.Plugins().empty() && registry.Failures().empty()) {
        report.Say("no translator plug-ins found in " + dir);
        return EXIT_USAGE_OR_IO;
    }
    return EXIT_OK;
}

std::string Lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return s;
}

std::string PluginNames(const host::Registry& registry) {
    std::vector<std::string> names;
    for (const auto& plugin : registry.Plugins())
        names.push_back(plugin->name);
    std::sort(names.begin(), names.end());
    std::string text;
    for (const auto& name : names)
        text += (text.empty() ? "" : ", ") + name;
    return text;
}

// The forced plug-in (any letter case), or null with a usage message.
const host::Plugin* ForcedPlugin(const Options& o, const host::Registry& registry, Reporter& report) {
    const host::Plugin* plugin = registry.Find(Lower(o.translator));
    if (!plugin)
        report.Say("unknown translator: " + o.translator + " (choose from " + PluginNames(registry) + ")");
    return plugin;
}

// An input opened for reading: a file, or standard input for "-".
class Input {
public:
    ~Input() {
        if (fd > 0)
            close(fd);
    }
    // False with errno when it cannot be read.
    bool Open(const std::string& path) {
        if (path == "-") {
            fd = STDIN_FILENO;
            return true;
        }
        fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return false;
        struct stat st;
        if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
            errno = EISDIR;
            return false;
        }
        posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
        return true;
    }
    int fd = -1;
};

enum class Outcome { Converted, Incomplete, Failed };

struct Job {
    int status = EXIT_OK;
    Outcome outcome = Outcome::Failed;
};

bool EndsEarly(const std::vector<std::string>& messages) {
    for (const auto& m : messages)
        if (m.compare(0, sizeof kEndsEarly - 1, kEndsEarly) == 0)
            return true;
    return false;
}

struct Context {
    const Options& options;
    const host::Registry& registry;
    const host::Plugin* forced; // --translator, or null
    Reporter& report;
    // Threads one PNG encoding may use: the CPUs the conversions leave idle.
    int png_threads = 1;
};

// The plug-in for an input: the forced one, or the one that recognises it.
// Null with the failure's lines and status filled.
const host::Plugin* ChoosePlugin(const Context& c, const std::string& in, host::InputReader& input,
                                 std::vector<std::string>& lines, int& status) {
    if (c.forced)
        return c.forced;
    const host::Plugin* plugin = c.registry.Identify(input);
    if (!plugin) {
        if (input.error()) {
            lines.push_back("cannot read " + in + ": " + Reason(input.error()));
            status = StatusOfErrno(input.error());
        } else {
            lines.push_back(in + ": no translator recognised the file");
            status = EXIT_DECODE_FAILED;
        }
    }
    return plugin;
}

// Why a translation gave no usable stream; empty when it did.
std::string TranslateProblem(const std::string& in, const host::Plugin& plugin, const host::TranslateResult& result,
                             int& status) {
    status = EXIT_DECODE_FAILED;
    if (result.out_of_memory)
        return in + ": out of memory";
    if (result.read_failed) {
        status = StatusOfErrno(result.read_error);
        return "cannot read " + in + ": " + Reason(result.read_error);
    }
    if (result.status != 0)
        return in + ": the " + plugin.name + " translator could not decode the file";
    status = EXIT_OK;
    return std::string();
}

// Decodes one input and writes it to `out_path`.
Job ConvertOne(const Context& c, const std::string& in, const std::string& out_path, OutputFormat format) {
    Job job;
    std::vector<std::string> lines;
    host::TranslateResult result;
    auto finish = [&](int status) {
        job.status = status;
        c.report.Report(in, result.messages, lines);
        return job;
    };
    Input file;
    if (!file.Open(in)) {
        lines.push_back("cannot read " + in + ": " + Reason(errno));
        return finish(StatusOfErrno(errno));
    }
    // The output is prepared first: a file that cannot be written costs no decode.
    OutputFile out(out_path);
    if (!out.Open()) {
        lines.push_back(in + ": " + out.error());
        return finish(StatusOfErrno(out.errno_value()));
    }
    host::InputReader input(file.fd);
    int status = EXIT_OK;
    const host::Plugin* plugin = ChoosePlugin(c, in, input, lines, status);
    if (!plugin)
        return finish(status);

    StreamLayout layout;
    bool have_layout = false;
    std::string error;
    auto write_failed = [&]() {
        lines.push_back(in + ": " + out.error());
        return finish(StatusOfErrno(out.errno_value()));
    };
    // Decodes into `sink`; false (with the reason in `lines`) when no stream came out.
    auto translate = [&](host::StreamSink& sink) {
        host::Translate(*plugin, input, c.options.chunk, sink, result);
        std::string problem = TranslateProblem(in, *plugin, result, status);
        if (!problem.empty())
            lines.push_back(problem);
        return problem.empty();
    };
    auto bad_stream = [&]() {
        lines.push_back(in + ": " + error);
        return finish(EXIT_DECODE_FAILED);
    };
    if (format == OutputFormat::Png) {
        // The encoder needs every pixel at once: the stream is gathered in
        // one buffer, and the translator (with its input) is gone before
        // encoding starts.
        host::ByteBuffer stream;
        host::BufferSink sink(stream);
        if (!translate(sink))
            return finish(status);
        if (!ParseLayout(stream.data(), stream.size(), layout, &error))
            return bad_stream();
        have_layout = true;
        if (!WritePng(out, stream.data(), stream.size(), layout, c.png_threads, &error)) {
            if (error.empty())
                return write_failed();
            lines.push_back(in + ": " + (error == "out of memory" ? error : "cannot write " + out_path + ": " + error));
            return finish(error == "out of memory" ? EXIT_DECODE_FAILED : EXIT_USAGE_OR_IO);
        }
    } else if (format == OutputFormat::Pam) {
        PamSink sink(out);
        if (!translate(sink))
            return finish(status);
        if (!sink.Finish(&error))
            return bad_stream();
        if (!out.error().empty())
            return write_failed();
        layout = sink.layout();
        have_layout = true;
    } else {
        RawSink sink(out);
        if (!translate(sink))
            return finish(status);
        if (!out.error().empty())
            return write_failed();
        have_layout = sink.Layout(result.stream_size, layout);
    }
    if (!out.Commit())
        return write_failed();
    job.outcome = Outcome::Converted;
    if (have_layout && layout.missing_rows > 0) {
        job.outcome = Outcome::Incomplete;
        if (format != OutputFormat::Raw)
            lines.push_back(in + ": the stream ends early; " + std::to_string(layout.missing_rows) + " of " +
                            std::to_string(layout.height) + " rows are missing (written as transparent black)");
    }
    if (EndsEarly(result.messages))
        job.outcome = Outcome::Incomplete;
    return finish(EXIT_OK);
}

// DIR/NAME.EXT for each input, NAME being the input's file name without its
// extension; inputs that would share a name keep their whole file name
// (a.bmp and a.tga become a.bmp.png and a.tga.png). Empty, with `problem`
// naming both inputs, when two would still write one file.
std::vector<std::string> OutputNamesFor(const std::vector<std::string>& inputs, const std::string& dir,
                                        OutputFormat format, std::string& problem) {
    std::vector<std::string> files, stems;
    for (const auto& in : inputs) {
        size_t slash = in.rfind('/');
        files.push_back(slash == std::string::npos ? in : in.substr(slash + 1));
        size_t dot = files.back().rfind('.');
        stems.push_back(dot != std::string::npos && dot > 0 ? files.back().substr(0, dot) : files.back());
    }
    std::map<std::string, size_t> stem_count;
    for (const auto& stem : stems)
        ++stem_count[stem];
    std::vector<std::string> outputs;
    std::map<std::string, size_t> taken;
    for (size_t i = 0; i < inputs.size(); ++i) {
        std::string name = dir + "/" + (stem_count[stems[i]] > 1 ? files[i] : stems[i]) + "." + ExtensionOf(format);
        auto seen = taken.emplace(name, i);
        if (!seen.second) {
            problem = inputs[seen.first->second] + " and " + inputs[i] + " would both be written to " + name;
            return {};
        }
        outputs.push_back(name);
    }
    return outputs;
}

// The CPUs this process may run on.
unsigned UsableCpus() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        int count = CPU_COUNT(&set);
        if (count > 0)
            return static_cast<unsigned>(count);
    }
    return std::max(1u, std::thread::hardware_concurrency());
}

// Threads for one PNG encoding when `jobs` conversions share `cpus`: the
// CPUs they leave idle, at most 4 (beyond that the encoder gains little for
// twice the CPU time).
int PngThreads(unsigned cpus, unsigned jobs) {
    unsigned share = jobs ? cpus / jobs : cpus;
    return static_cast<int>(std::max(1u, std::min(share, 4u)));
}

// The output format of a single conversion: OUT's extension, or --to when
// OUT is "-", a device or pipe, or has another extension. Unknown with a
// usage message when neither says.
OutputFormat SingleFormat(const Options& o, Reporter& report) {
    OutputFormat by_name = o.output == "-" ? OutputFormat::Unknown : FormatOfPath(o.output);
    OutputFormat by_option = o.to.empty() ? OutputFormat::Unknown : FormatOfName(o.to);
    if (by_name != OutputFormat::Unknown && by_option != OutputFormat::Unknown && by_name != by_option) {
        report.Say("--to " + o.to + " contradicts the extension of " + o.output);
        return OutputFormat::Unknown;
    }
    if (by_name != OutputFormat::Unknown)
        return by_name;
    if (by_option != OutputFormat::Unknown)
        return by_option;
    struct stat st;
    if (o.output == "-" || (stat(o.output.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)))
        return OutputFormat::Png;
    report.Say("unknown output extension: " + o.output + " (use .raw, .pam or .png, or --to)");
    return OutputFormat::Unknown;
}

int Convert(const Options& o, Reporter& report) {
    if (o.files.empty()) {
        report.Say("convert needs an input file (see --help)");
        return EXIT_USAGE_OR_IO;
    }
    if (o.out_dir.empty()) {
        if (o.output.empty()) {
            report.Say("convert needs -o OUT or --out-dir DIR");
            return EXIT_USAGE_OR_IO;
        }
        if (o.files.size() > 1) {
            report.Say("several inputs need --out-dir DIR instead of -o");
            return EXIT_USAGE_OR_IO;
        }
        OutputFormat format = SingleFormat(o, report);
        if (format == OutputFormat::Unknown)
            return EXIT_USAGE_OR_IO;
        host::Registry registry;
        if (int status = LoadPlugins(o, registry, report, true))
            return status;
        const host::Plugin* forced = nullptr;
        if (!o.translator.empty() && !(forced = ForcedPlugin(o, registry, report)))
            return EXIT_USAGE_OR_IO;
        Context c{o, registry, forced, report};
        c.png_threads = PngThreads(UsableCpus(), 1);
        return ConvertOne(c, o.files[0], o.output, format).status;
    }

    OutputFormat format = o.to.empty() ? OutputFormat::Png : FormatOfName(o.to);
    if (std::find(o.files.begin(), o.files.end(), "-") != o.files.end()) {
        report.Say("standard input (-) cannot be part of a batch; use -o OUT");
        return EXIT_USAGE_OR_IO;
    }
    struct stat st;
    if (stat(o.out_dir.c_str(), &st) != 0) {
        report.Say("cannot write to " + o.out_dir + ": " + Reason(errno));
        return StatusOfErrno(errno);
    }
    if (!S_ISDIR(st.st_mode)) {
        report.Say("cannot write to " + o.out_dir + ": not a folder");
        return EXIT_USAGE_OR_IO;
    }
    std::string problem;
    std::vector<std::string> outputs = OutputNamesFor(o.files, o.out_dir, format, problem);
    if (outputs.empty()) {
        report.Say(problem + "; nothing was converted");
        return EXIT_USAGE_OR_IO;
    }
    host::Registry registry;
    if (int status = LoadPlugins(o, registry, report, true))
        return status;
    const host::Plugin* forced = nullptr;
    if (!o.translator.empty() && !(forced = ForcedPlugin(o, registry, report)))
        return EXIT_USAGE_OR_IO;
    Context c{o, registry, forced, report};

    size_t total = o.files.size();
    unsigned jobs = o.jobs ? o.jobs : UsableCpus();
    jobs = static_cast<unsigned>(std::min<size_t>(jobs, total));
    c.png_threads = PngThreads(UsableCpus(), jobs);
    bool show_progress = isatty(fileno(report.err));
    std::atomic<size_t> next{0}, done{0};
    std::atomic<size_t> counts[3] = {{0}, {0}, {0}};
    std::atomic<int> worst{EXIT_OK};
    auto work = [&] {
        for (size_t i; (i = next.fetch_add(1)) < total;) {
            Job job;
            try {
                job = ConvertOne(c, o.files[i], outputs[i], format);
            } catch (const std::bad_alloc&) {
                report.Say(o.files[i] + ": out of memory");
                job.status = EXIT_DECODE_FAILED;
            }
            ++counts[static_cast<int>(job.outcome)];
            for (int seen = worst.load(); job.status > seen && !worst.compare_exchange_weak(seen, job.status);) {
            }
            size_t finished = done.fetch_add(1) + 1;
            if (show_progress)
                report.Progress(finished, total);
        }
    };
    std::vector<std::thread> workers;
    try {
        for (unsigned j = 1; j < jobs; ++j)
            workers.emplace_back(work);
    } catch (const std::system_error&) {
        // Fewer workers than asked for: those that started share the batch.
    }
    work();
    for (auto& w : workers)
        w.join();
    if (show_progress)
        report.EndProgress();
    report.Say(std::to_string(counts[0].load()) + " converted, " + std::to_string(counts[1].load()) + " incomplete, " +
               std::to_string(counts[2].load()) + " failed");
    return worst.load();
}

int Identify(const Options& o, Reporter& report) {
    if (o.files.empty()) {
        report.Say("identify needs at least one file (see --help)");
        return EXIT_USAGE_OR_IO;
    }
    host::Registry registry;
    if (int status = LoadPlugins(o, registry, report, true))
        return status;
    Context c{o, registry, nullptr, report};
    int worst = EXIT_OK;
    for (const auto& path : o.files) {
        std::vector<std::string> lines;
        host::TranslateResult result;
        int status = EXIT_OK;
        std::string said;
        Input file;
        const host::Plugin* plugin = nullptr;
        if (!file.Open(path)) {
            lines.push_back("cannot read " + path + ": " + Reason(errno));
            status = StatusOfErrno(errno);
        } else {
            host::InputReader input(file.fd);
            plugin = ChoosePlugin(c, path, input, lines, status);
            if (!plugin && !input.error()) {
                lines.clear();
                said = path + ": not recognised\n";
            }
            if (plugin) {
                LayoutSink sink;
                host::Translate(*plugin, input, 0, sink, result);
                std::string problem = TranslateProblem(path, *plugin, result, status);
                std::string error;
                std::string named = path + ": " + plugin->name + " " + plugin->info.source_type.c_str();
                if (result.read_failed) {
                    lines.push_back(problem);
                } else if (!problem.empty() || !sink.Finish(&error)) {
                    if (result.out_of_memory)
                        lines.push_back(problem);
                    said = named + " refused\n";
                    status = EXIT_DECODE_FAILED;
                } else {
                    const StreamLayout& layout = sink.layout();
                    bool incomplete = layout.missing_rows > 0 || EndsEarly(result.messages);
                    said = named + " " + std::to_string(layout.width) + "x" + std::to_string(layout.height) +
                           (incomplete ? " (incomplete)\n" : "\n");
                }
            }
        }
        report.Report(path, result.messages, lines, said);
        worst = std::max(worst, status);
    }
    return worst;
}

int Bench(const Options& o, Reporter& report) {
    if (o.files.size() != 1) {
        report.Say("bench needs exactly one file (see --help)");
        return EXIT_USAGE_OR_IO;
    }
    const std::string& path = o.files[0];
    host::Registry registry;
    if (int status = LoadPlugins(o, registry, report, true))
        return status;
    const host::Plugin* forced = nullptr;
    if (!o.translator.empty() && !(forced = ForcedPlugin(o, registry, report)))
        return EXIT_USAGE_OR_IO;
    Input file;
    if (!file.Open(path)) {
        report.Say("cannot read " + path + ": " + Reason(errno));
        return StatusOfErrno(errno);
    }
    host::InputReader input(file.fd);
    bool read = true;
    while (read && !input.at_end())
        read = input.FillSample(input.sample_size() * 2 + host::kFeedBlock);
    if (!read) {
        report.Say("cannot read " + path + ": " + Reason(input.error()));
        return StatusOfErrno(input.error());
    }
    const uint8_t* data = input.sample();
    size_t size = input.sample_size();
    const host::Plugin* plugin = forced ? forced : registry.Identify(data, size);
    if (!plugin) {
        report.Say(path + ": no translator recognised the file");
        return EXIT_DECODE_FAILED;
    }

    // One untimed run warms the code and checks the file decodes; every timed
    // run then creates a translator, feeds it, decodes and drains the whole
    // stream into a buffer that keeps its storage between runs.
    host::TranslateResult result;
    host::Translate(*plugin, data, size, o.chunk, result);
    int status = EXIT_OK;
    std::string problem = TranslateProblem(path, *plugin, result, status);
    StreamLayout layout;
    if (problem.empty() && !ParseLayout(result.stream.data(), result.stream.size(), layout, &problem))
        problem = path + ": " + problem;
    if (!problem.empty()) {
        report.Report(path, result.messages, {problem});
        return EXIT_DECODE_FAILED;
    }
    size_t stream_bytes = result.stream.size();
    std::vector<double> times;
    for (unsigned run = 0; run < o.runs; ++run) {
        auto start = std::chrono::steady_clock::now();
        host::Translate(*plugin, data, size, o.chunk, result);
        auto stop = std::chrono::steady_clock::now();
        if (result.status != 0 || result.stream.size() != stream_bytes) {
            report.Say(path + ": a timed run did not decode like the first");
            return EXIT_DECODE_FAILED;
        }
        times.push_back(std::chrono::duration<double>(stop - start).count());
    }
    std::sort(times.begin(), times.end());
    size_t n = times.size();
    double median = n % 2 ? times[n / 2] : (times[n / 2 - 1] + times[n / 2]) / 2;
    // Only the pixels the stream holds count.
    double mpix = static_cast<double>(layout.width) * static_cast<double>(layout.rows_present) / 1e6;
    std::string chunks;
    if (o.chunk)
        chunks = ", chunks of " + std::to_string(o.chunk) + (o.chunk == 1 ? " byte" : " bytes");
    std::fprintf(report.out, "file: %s (%zu bytes, %s translator%s)\n", path.c_str(), size, plugin->name.c_str(),
                 chunks.c_str());
    std::fprintf(report.out, "image: %d x %d, stream %zu bytes\n", layout.width, layout.height, stream_bytes);
    if (layout.missing_rows)
        std::fprintf(report.out, "rows: %zu of %d in the stream\n", static_cast<size_t>(layout.rows_present), layout.height);
    std::fprintf(report.out, "runs: %u (after 1 warm-up)\n", o.runs);
    std::fprintf(report.out, "median: %.3f ms (min %.3f ms, max %.3f ms)\n", median * 1e3, times.front() * 1e3,
                 times.back() * 1e3);
    std::fprintf(report.out, "%.1f Mpix/s\n", median > 0 ? mpix / median : 0.0);
    return EXIT_OK;
}

int List(const Options& o, Reporter& report) {
    host::Registry registry;
    if (int status = LoadPlugins(o, registry, report, false))
        return status;
    for (const auto& plugin : registry.Plugins())
        std::fprintf(report.out, "%-8s %s -> %s, rating %.1f (%s)\n", plugin->name.c_str(),
                     plugin->info.source_type.c_str(), plugin->info.dest_type.c_str(), plugin->info.rating,
                     plugin->path.c_str());
    for (const auto& failure : registry.Failures())
        std::fprintf(report.out, "%s: not loaded: %s\n", failure.path.c_str(), failure.reason.c_str());
    return EXIT_OK;
}

const char kFooter[] =
    "Exit status: 0 success; 1 a decode failed, no plug-in recognised a file, or memory ran out;\n"
    "2 a usage or I/O error. Plug-in diagnostics appear on stderr prefixed with their input's\n"
    "name; the tool's own messages begin with \"corvinel-translate:\".";

int RunParsed(int argc, char** argv, Reporter& report) {
    Options o;
    CLI::App app("Decodes images through the translator plug-ins and writes them as PNG, PAM or the raw bitmap "
                 "stream.",
                 kName);
    app.set_version_flag("--version", std::string(kName) + " " + CORVINEL_VERSION);
    app.footer(kFooter);
    app.require_subcommand(0, 1);
    // A repeated option takes its last value, as in most tools.
    app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    app.add_option("--plugins", o.plugins,
                   "load the plug-ins from DIR (default: $CORVINEL_TRANSLATORS, else the translators beside the tool)")
        ->type_name("DIR");

    auto add_translator = [&](CLI::App* command) {
        command->add_option("--translator", o.translator, "use this plug-in (any letter case); skip identification")
            ->type_name("NAME");
        command->add_option("--chunk", o.chunk, "feed the plug-in N bytes per AddData call")
            ->type_name("N")
            ->check(CLI::Range(uint64_t(1), uint64_t(UINT32_MAX)));
    };
    CLI::App* convert = app.add_subcommand("convert", "decode IN to OUT, or a batch of inputs into DIR");
    convert->fallthrough();
    convert->add_option("files", o.files, "input files; - reads standard input")->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)->type_name("IN");
    CLI::Option* output =
        convert->add_option("-o,--output", o.output, "output file; its extension (.png, .pam, .raw) chooses the "
                                                     "format; - writes standard output")
            ->type_name("OUT");
    convert->add_option("--out-dir", o.out_dir, "write DIR/NAME.EXT for every input (a batch)")
        ->type_name("DIR")
        ->excludes(output);
    convert->add_option("--to", o.to, "output format: png, pam or raw (default png; with -o when OUT is - or has "
                                      "another extension)")
        ->type_name("FORMAT")
        ->check(CLI::IsMember({"png", "pam", "raw"}, CLI::ignore_case));
    convert->add_option("-j,--jobs", o.jobs, "parallel conversions in a batch (default: the CPUs this process may use)")
        ->type_name("N")
        ->check(CLI::Range(1u, 1024u));
    add_translator(convert);

    CLI::App* identify = app.add_subcommand("identify", "name each file's format, MIME type, size and outcome");
    identify->fallthrough();
    identify->add_option("files", o.files, "files to identify")->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)->type_name("FILE");

    CLI::App* bench = app.add_subcommand("bench", "time creating, feeding, decoding and draining a translator");
    bench->fallthrough();
    bench->add_option("files", o.files, "the file to decode")->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)->type_name("FILE");
    bench->add_option("--runs", o.runs, "timed runs (default 5)")->type_name("N")->check(CLI::Range(1u, 100000u));
    add_translator(bench);

    CLI::App* list = app.add_subcommand("list", "the plug-ins found, with their translator info");
    list->fallthrough();

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        std::fputs(app.help().c_str(), report.out);
        return EXIT_OK;
    } catch (const CLI::CallForVersion& e) {
        std::fprintf(report.out, "%s\n", e.what());
        return EXIT_OK;
    } catch (const CLI::ParseError& e) {
        std::vector<std::string> extra = app.remaining();
        if (app.get_subcommands().empty() && !extra.empty() && extra[0].compare(0, 1, "-") != 0)
            report.Say("unknown command: " + extra[0] + " (choose from convert, identify, bench, list)");
        else
            report.Say(std::string(e.what()) + " (see --help)");
        return EXIT_USAGE_OR_IO;
    }
    if (convert->parsed())
        return Convert(o, report);
    if (identify->parsed())
        return Identify(o, report);
    if (bench->parsed())
        return Bench(o, report);
    if (list->parsed())
        return List(o, report);
    report.Say("no command given (choose from convert, identify, bench, list; see --help)");
    return EXIT_USAGE_OR_IO;
}

} // namespace

int Run(int argc, char** argv, FILE* out, FILE* err) {
    Reporter report(out, err);
    try {
        return RunParsed(argc, argv, report);
    } catch (const std::bad_alloc&) {
        report.Say("out of memory");
        return EXIT_DECODE_FAILED;
    } catch (const std::system_error& e) {
        if (e.code() == std::errc::not_enough_memory || e.code() == std::errc::resource_unavailable_try_again) {
            report.Say("out of memory");
            return EXIT_DECODE_FAILED;
        }
        report.Say(e.what());
        return EXIT_USAGE_OR_IO;
    }
}

} // namespace tool
