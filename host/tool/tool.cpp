#include "host/tool/tool.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "host/registry.h"
#include "host/tool/output.h"

namespace tool {

namespace {

const char kName[] = "corvinel-translate";

const char kUsage[] =
    "usage: corvinel-translate COMMAND [OPTIONS] [FILE...]\n"
    "\n"
    "commands:\n"
    "  convert IN -o OUT            decode IN; OUT's extension chooses .raw (the raw\n"
    "                               bitmap stream), .pam (RGB_ALPHA) or .png (RGBA)\n"
    "  convert IN... --out-dir DIR  decode a batch in parallel into DIR/NAME.png\n"
    "                               (inputs that share a NAME keep their extension:\n"
    "                               DIR/NAME.bmp.png)\n"
    "  identify FILE...             name the plug-in that recognises each file\n"
    "  bench FILE [--runs N]        time create, feed, decode and drain, N runs\n"
    "  list                         the plug-ins found, with their translator info\n"
    "\n"
    "options (before or after the file names):\n"
    "  -o OUT              output file (convert, one input)\n"
    "  --out-dir DIR       output folder (convert, any number of inputs)\n"
    "  --to FORMAT         output format with --out-dir: png (default), pam or raw\n"
    "  -j N                parallel conversions with --out-dir (default: all cores)\n"
    "  --translator NAME   use this plug-in (bmp, tga, pcx, xpm, xbm), skip identification\n"
    "  --chunk N           feed the plug-in N bytes per AddData call (default: all at once)\n"
    "  --runs N            timed runs of bench (default 5)\n"
    "  --plugins DIR       load plug-ins from DIR (default: $CORVINEL_TRANSLATORS, or\n"
    "                      the translators folder beside the tool)\n"
    "  -h, --help          this text\n"
    "\n"
    "exit status: 0 success; 1 a decode failed or no plug-in recognised a file;\n"
    "2 a usage or I/O error. Plug-in diagnostics appear on stderr as printed;\n"
    "the tool's own messages begin with \"corvinel-translate:\".\n";

struct Options {
    std::string command;
    std::vector<std::string> files;
    std::string output;
    std::string out_dir;
    std::string to = "png";
    std::string translator;
    std::string plugins;
    size_t chunk = 0;
    unsigned jobs = 0;
    unsigned runs = 5;
    bool help = false;
};

class Reporter {
public:
    Reporter(FILE* out, FILE* err) : out(out), err(err) {}
    // The tool's own message: "corvinel-translate: TEXT".
    void Say(const std::string& text) {
        std::lock_guard<std::mutex> guard(lock);
        ClearProgress();
        std::fprintf(err, "%s: %s\n", kName, text.c_str());
    }
    // A plug-in's diagnostics, exactly as printed, one per line.
    void Diagnostics(const std::vector<std::string>& messages) {
        std::lock_guard<std::mutex> guard(lock);
        ClearProgress();
        for (const auto& m : messages) {
            std::fputs(m.c_str(), err);
            if (m.empty() || m.back() != '\n')
                std::fputc('\n', err);
        }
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

bool ParseCount(const std::string& text, size_t max, size_t& value) {
    if (text.empty() || text.size() > 19 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    unsigned long long v = std::strtoull(text.c_str(), nullptr, 10);
    if (v == 0 || v > max)
        return false;
    value = static_cast<size_t>(v);
    return true;
}

// Returns an empty string on success, else the usage problem.
std::string ParseArguments(int argc, char** argv, Options& o) {
    int i = 1;
    if (i < argc && argv[i][0] != '-')
        o.command = argv[i++];
    for (; i < argc; ++i) {
        std::string arg = argv[i];
        auto value = [&](std::string& into) -> bool {
            if (i + 1 >= argc)
                return false;
            into = argv[++i];
            return true;
        };
        std::string v;
        size_t n = 0;
        if (arg == "-h" || arg == "--help") {
            o.help = true;
        } else if (arg == "-o") {
            if (!value(o.output))
                return "-o needs a file name";
        } else if (arg == "--out-dir") {
            if (!value(o.out_dir))
                return "--out-dir needs a folder";
        } else if (arg == "--to") {
            if (!value(o.to))
                return "--to needs a format";
        } else if (arg == "--translator") {
            if (!value(o.translator))
                return "--translator needs a name";
        } else if (arg == "--plugins") {
            if (!value(o.plugins))
                return "--plugins needs a folder";
        } else if (arg == "--chunk") {
            if (!value(v) || !ParseCount(v, UINT32_MAX, n))
                return "--chunk needs a byte count from 1 to 4294967295";
            o.chunk = n;
        } else if (arg == "-j") {
            if (!value(v) || !ParseCount(v, 1024, n))
                return "-j needs a number from 1 to 1024";
            o.jobs = static_cast<unsigned>(n);
        } else if (arg == "--runs") {
            if (!value(v) || !ParseCount(v, 100000, n))
                return "--runs needs a number from 1 to 100000";
            o.runs = static_cast<unsigned>(n);
        } else if (arg == "--") {
            for (++i; i < argc; ++i)
                o.files.push_back(argv[i]);
        } else if (arg.size() > 1 && arg[0] == '-') {
            return "unknown option: " + arg;
        } else if (o.command.empty()) {
            o.command = arg;
        } else {
            o.files.push_back(arg);
        }
    }
    return std::string();
}

std::string ExecutableDir() {
    std::vector<char> buffer(4096);
    ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
    if (n <= 0)
        return ".";
    std::string path(buffer.data(), static_cast<size_t>(n));
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

bool LoadPlugins(const Options& o, host::Registry& registry, Reporter& report) {
    std::string dir = o.plugins;
    if (dir.empty()) {
        const char* env = std::getenv("CORVINEL_TRANSLATORS");
        dir = env && *env ? env : ExecutableDir() + "/translators";
    }
    std::string error;
    if (!registry.LoadDirectory(dir, &error)) {
        report.Say("cannot read the plug-in folder " + error);
        return false;
    }
    if (registry.Plugins().empty()) {
        report.Say("no translator plug-ins found in " + dir);
        return false;
    }
    return true;
}

bool ReadWholeFile(const std::string& path, std::vector<uint8_t>& data, std::string* error) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        *error = "cannot read " + path + ": " + std::strerror(errno);
        return false;
    }
    if (S_ISDIR(st.st_mode)) {
        *error = "cannot read " + path + ": it is a folder";
        return false;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *error = "cannot read " + path + ": " + std::strerror(errno);
        return false;
    }
    data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (in.bad()) {
        *error = "cannot read " + path + ": read error";
        return false;
    }
    return true;
}

// Chooses the plug-in for a file: the forced one, or the one that recognises it.
int ChoosePlugin(const Options& o, const host::Registry& registry, const std::string& path,
                 const std::vector<uint8_t>& data, const host::Plugin*& plugin, Reporter& report) {
    if (!o.translator.empty()) {
        plugin = registry.Find(o.translator);
        if (!plugin) {
            report.Say("unknown translator: " + o.translator);
            return EXIT_USAGE_OR_IO;
        }
        return EXIT_OK;
    }
    plugin = registry.Identify(data.data(), data.size());
    if (!plugin) {
        report.Say(path + ": no translator recognised the file");
        return EXIT_DECODE_FAILED;
    }
    return EXIT_OK;
}

// Decodes one file and writes it; returns its exit status.
int ConvertOne(const Options& o, const host::Registry& registry, const std::string& in, const std::string& out,
               OutputFormat format, Reporter& report) {
    std::vector<uint8_t> data;
    std::string error;
    if (!ReadWholeFile(in, data, &error)) {
        report.Say(error);
        return EXIT_USAGE_OR_IO;
    }
    const host::Plugin* plugin = nullptr;
    if (int status = ChoosePlugin(o, registry, in, data, plugin, report))
        return status;
    host::TranslateResult result;
    host::Translate(*plugin, data.data(), data.size(), o.chunk, result);
    data = std::vector<uint8_t>();
    report.Diagnostics(result.messages);
    if (result.out_of_memory) {
        report.Say(in + ": out of memory while decoding");
        return EXIT_DECODE_FAILED;
    }
    if (result.status != 0) {
        report.Say(in + ": the " + plugin->name + " translator could not decode the file");
        return EXIT_DECODE_FAILED;
    }
    // A stream the translator called good but that cannot be pictured is the
    // decode's fault; a file that cannot be written is an I/O error.
    StreamLayout layout;
    if (format != OutputFormat::Raw && !ParseLayout(result.stream.data(), result.stream.size(), layout, &error)) {
        report.Say(in + ": " + error);
        return EXIT_DECODE_FAILED;
    }
    if (!WriteOutput(out, format, result.stream.data(), result.stream.size(), layout, &error)) {
        report.Say(in + ": " + error);
        return EXIT_USAGE_OR_IO;
    }
    if (format != OutputFormat::Raw && layout.missing_rows > 0)
        report.Say(in + ": the stream ends early; " + std::to_string(layout.missing_rows) + " of " +
                   std::to_string(layout.height) + " rows are missing (written as transparent black)");
    return EXIT_OK;
}

// DIR/NAME.EXT for each input, NAME being the input's file name without its
// extension; inputs whose names would collide keep their whole file name
// (a.bmp and a.tga become a.bmp.png and a.tga.png), so no output is
// overwritten by another of the same batch.
std::vector<std::string> OutputNamesFor(const std::vector<std::string>& inputs, const std::string& dir,
                                        OutputFormat format) {
    std::vector<std::string> files, stems;
    for (const auto& in : inputs) {
        size_t slash = in.rfind('/');
        files.push_back(slash == std::string::npos ? in : in.substr(slash + 1));
        size_t dot = files.back().rfind('.');
        stems.push_back(dot != std::string::npos && dot > 0 ? files.back().substr(0, dot) : files.back());
    }
    std::vector<std::string> outputs;
    for (size_t i = 0; i < inputs.size(); ++i) {
        bool collides = std::count(stems.begin(), stems.end(), stems[i]) > 1;
        outputs.push_back(dir + "/" + (collides ? files[i] : stems[i]) + "." + ExtensionOf(format));
    }
    return outputs;
}

int Convert(const Options& o, Reporter& report) {
    if (o.files.empty()) {
        report.Say("convert needs an input file (see --help)");
        return EXIT_USAGE_OR_IO;
    }
    if (!o.output.empty() && !o.out_dir.empty()) {
        report.Say("give either -o or --out-dir, not both");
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
        OutputFormat format = FormatOfPath(o.output);
        if (format == OutputFormat::Unknown) {
            report.Say("unknown output extension: " + o.output + " (use .raw, .pam or .png)");
            return EXIT_USAGE_OR_IO;
        }
        host::Registry registry;
        if (!LoadPlugins(o, registry, report))
            return EXIT_USAGE_OR_IO;
        return ConvertOne(o, registry, o.files[0], o.output, format, report);
    }

    OutputFormat format = FormatOfPath("." + o.to);
    if (format == OutputFormat::Unknown) {
        report.Say("unknown output format: " + o.to + " (use raw, pam or png)");
        return EXIT_USAGE_OR_IO;
    }
    struct stat st;
    if (stat(o.out_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        report.Say("not a folder: " + o.out_dir);
        return EXIT_USAGE_OR_IO;
    }
    host::Registry registry;
    if (!LoadPlugins(o, registry, report))
        return EXIT_USAGE_OR_IO;

    size_t total = o.files.size();
    std::vector<std::string> outputs = OutputNamesFor(o.files, o.out_dir, format);
    unsigned jobs = o.jobs ? o.jobs : std::max(1u, std::thread::hardware_concurrency());
    jobs = static_cast<unsigned>(std::min<size_t>(jobs, total));
    bool show_progress = isatty(fileno(report.err));
    std::atomic<size_t> next{0}, done{0};
    std::atomic<int> worst{EXIT_OK};
    auto work = [&] {
        for (size_t i; (i = next.fetch_add(1)) < total;) {
            int status;
            try {
                status = ConvertOne(o, registry, o.files[i], outputs[i], format, report);
            } catch (const std::bad_alloc&) {
                report.Say(o.files[i] + ": out of memory");
                status = EXIT_DECODE_FAILED;
            }
            for (int seen = worst.load(); status > seen && !worst.compare_exchange_weak(seen, status);) {
            }
            size_t finished = done.fetch_add(1) + 1;
            if (show_progress)
                report.Progress(finished, total);
        }
    };
    std::vector<std::thread> workers;
    for (unsigned j = 1; j < jobs; ++j)
        workers.emplace_back(work);
    work();
    for (auto& w : workers)
        w.join();
    if (show_progress)
        report.EndProgress();
    return worst.load();
}

int Identify(const Options& o, Reporter& report) {
    if (o.files.empty()) {
        report.Say("identify needs at least one file (see --help)");
        return EXIT_USAGE_OR_IO;
    }
    host::Registry registry;
    if (!LoadPlugins(o, registry, report))
        return EXIT_USAGE_OR_IO;
    int worst = EXIT_OK;
    for (const auto& path : o.files) {
        std::vector<uint8_t> data;
        std::string error;
        if (!ReadWholeFile(path, data, &error)) {
            report.Say(error);
            worst = std::max<int>(worst, EXIT_USAGE_OR_IO);
            continue;
        }
        const host::Plugin* plugin = registry.Identify(data.data(), data.size());
        if (plugin) {
            std::fprintf(report.out, "%s: %s %s\n", path.c_str(), plugin->name.c_str(), plugin->info.source_type.c_str());
        } else {
            std::fprintf(report.out, "%s: not recognised\n", path.c_str());
            worst = std::max<int>(worst, EXIT_DECODE_FAILED);
        }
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
    if (!LoadPlugins(o, registry, report))
        return EXIT_USAGE_OR_IO;
    std::vector<uint8_t> data;
    std::string error;
    if (!ReadWholeFile(path, data, &error)) {
        report.Say(error);
        return EXIT_USAGE_OR_IO;
    }
    const host::Plugin* plugin = nullptr;
    if (int status = ChoosePlugin(o, registry, path, data, plugin, report))
        return status;

    // One untimed run warms the code and checks the file decodes; every timed
    // run then creates a translator, feeds it, decodes and drains the whole
    // stream into a buffer that keeps its storage between runs.
    host::TranslateResult result;
    host::Translate(*plugin, data.data(), data.size(), o.chunk, result);
    if (result.status != 0) {
        report.Diagnostics(result.messages);
        report.Say(path + (result.out_of_memory ? ": out of memory while decoding"
                                                : ": the " + plugin->name + " translator could not decode the file"));
        return EXIT_DECODE_FAILED;
    }
    StreamLayout layout;
    if (!ParseLayout(result.stream.data(), result.stream.size(), layout, &error)) {
        report.Say(path + ": " + error);
        return EXIT_DECODE_FAILED;
    }
    size_t stream_bytes = result.stream.size();
    std::vector<double> times;
    for (unsigned run = 0; run < o.runs; ++run) {
        auto start = std::chrono::steady_clock::now();
        host::Translate(*plugin, data.data(), data.size(), o.chunk, result);
        auto stop = std::chrono::steady_clock::now();
        if (result.status != 0 || result.stream.size() != stream_bytes) {
            report.Say(path + ": a timed run did not decode like the first");
            return EXIT_DECODE_FAILED;
        }
        times.push_back(std::chrono::duration<double>(stop - start).count());
    }
    std::vector<double> sorted = times;
    std::sort(sorted.begin(), sorted.end());
    size_t n = sorted.size();
    double median = n % 2 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
    double mpix = static_cast<double>(layout.width) * static_cast<double>(layout.height) / 1e6;
    std::fprintf(report.out, "file: %s (%zu bytes, %s translator%s)\n", path.c_str(), data.size(), plugin->name.c_str(),
                 o.chunk ? (", chunks of " + std::to_string(o.chunk) + " bytes").c_str() : "");
    std::fprintf(report.out, "image: %d x %d, stream %zu bytes\n", layout.width, layout.height, stream_bytes);
    std::fprintf(report.out, "runs: %u (after 1 warm-up)\n", o.runs);
    std::fprintf(report.out, "median: %.3f ms (min %.3f ms, max %.3f ms)\n", median * 1e3, sorted.front() * 1e3,
                 sorted.back() * 1e3);
    std::fprintf(report.out, "%.1f Mpix/s\n", median > 0 ? mpix / median : 0.0);
    return EXIT_OK;
}

int List(const Options& o, Reporter& report) {
    host::Registry registry;
    if (!LoadPlugins(o, registry, report))
        return EXIT_USAGE_OR_IO;
    for (const auto& plugin : registry.Plugins())
        std::fprintf(report.out, "%-8s %s -> %s, rating %.1f (%s)\n", plugin->name.c_str(),
                     plugin->info.source_type.c_str(), plugin->info.dest_type.c_str(), plugin->info.rating,
                     plugin->path.c_str());
    return EXIT_OK;
}

} // namespace

int Run(int argc, char** argv, FILE* out, FILE* err) {
    Reporter report(out, err);
    Options o;
    std::string problem = ParseArguments(argc, argv, o);
    if (o.help || o.command == "help") {
        std::fputs(kUsage, out);
        return EXIT_OK;
    }
    if (!problem.empty()) {
        report.Say(problem + " (see --help)");
        return EXIT_USAGE_OR_IO;
    }
    try {
        if (o.command == "convert")
            return Convert(o, report);
        if (o.command == "identify")
            return Identify(o, report);
        if (o.command == "bench")
            return Bench(o, report);
        if (o.command == "list")
            return List(o, report);
    } catch (const std::bad_alloc&) {
        report.Say("out of memory");
        return EXIT_DECODE_FAILED;
    }
    if (o.command.empty())
        report.Say("no command given (see --help)");
    else
        report.Say("unknown command: " + o.command + " (see --help)");
    return EXIT_USAGE_OR_IO;
}

} // namespace tool
