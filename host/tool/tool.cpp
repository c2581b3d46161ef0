#include "host/tool/tool.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "host/registry.h"
#include "host/tool/errors.h"
#include "host/tool/image_writer.h"
#include "host/tool/output.h"
#include "host/tool/workers.h"

#ifndef CORVINEL_VERSION
// Used when the build does not define a version, so that --version still prints something.
#define CORVINEL_VERSION "unknown"
#endif

namespace tool {

namespace {

const char kName[] = "corvinel-translate";
// The start of a plug-in message that marks a cut-off image. EndsEarly compares message text with
// it, so a plug-in's wording and this string have to stay the same, or such images count as
// complete. It must stay an array, because EndsEarly takes its length with sizeof.
const char kEndsEarly[] = "Image data ends early: ";

struct Options {
    std::vector<std::string> files;
    std::string output;
    std::string out_dir;
    std::string to;
    std::string translator;
    std::string plugins;
    uint64_t chunk = 0;
    uint32_t max_size = 0; // 0: as decoded
    unsigned jobs = 0;
    unsigned runs = 5;
    bool no_clobber = false;
    bool quiet = false;
    bool recursive = false;
    bool json = false;
    // Limits for files from anywhere (0: none).
    uint64_t max_pixels = 0;
    uint64_t max_memory = 0;
    uint64_t max_input = 0;
    double timeout = 0;
};

// The limits' defaults: a 128 Mpix image passes, and so does the memory a
// conversion of one needs (about 1.1 GiB to PNG); inputs up to 1 GiB.
constexpr uint64_t kDefaultMaxPixels = uint64_t(128) << 20;
constexpr uint64_t kDefaultMaxMemory = uint64_t(2) << 30;
constexpr uint64_t kDefaultMaxInput = uint64_t(1) << 30;

// The lines of the plug-in's messages, in order: each dbprintf text split at
// its line feeds (an empty text is one empty line).
std::vector<std::string> MessageLines(const std::vector<std::string>& messages) {
    std::vector<std::string> lines;
    for (const auto& m : messages) {
        for (size_t start = 0; start < m.size();) {
            size_t end = m.find('\n', start);
            size_t stop = end == std::string::npos ? m.size() : end;
            lines.push_back(m.substr(start, stop - start));
            start = stop + 1;
        }
        if (m.empty())
            lines.emplace_back();
    }
    return lines;
}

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
        for (const auto& line : MessageLines(messages))
            text += file + ": " + line + "\n";
        for (const auto& line : lines)
            text += std::string(kName) + ": " + line + "\n";
        std::lock_guard<std::mutex> guard(lock);
        ClearProgress();
        std::fputs(text.c_str(), err);
        if (!stdout_line.empty())
            std::fputs(stdout_line.c_str(), out);
    }
    // Text a worker wrote for one file, as it wrote it.
    void Print(const std::string& err_text, const std::string& out_text) {
        std::lock_guard<std::mutex> guard(lock);
        ClearProgress();
        std::fputs(err_text.c_str(), err);
        std::fputs(out_text.c_str(), out);
    }
    void Progress(size_t done, size_t total, size_t failed) {
        std::lock_guard<std::mutex> guard(lock);
        std::fprintf(err, "\r%s: %zu of %zu done, %zu failed", kName, done, total, failed);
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
    // The caller must hold the lock. The mutex is not recursive, so locking it here as well would
    // hang Report and EndProgress.
    void ClearProgress() {
        if (progress_shown) {
            // Goes back to the first column and erases to the end of the line, so that no tail of
            // the progress text remains behind a shorter message.
            std::fputs("\r\033[K", err);
            progress_shown = false;
        }
    }
    std::mutex lock;
    // True while a progress line is the last thing written to err; guarded by lock.
    bool progress_shown = false;
};


// A size in bytes as people write it: "2 GiB", "640 KiB", "1000 bytes".
std::string BytesText(uint64_t bytes) {
    const char* units[] = {"KiB", "MiB", "GiB", "TiB"};
    std::string text = std::to_string(bytes) + " bytes";
    for (int shift = 10, i = 0; i < 4; shift += 10, ++i)
        if (bytes >= (uint64_t(1) << shift) && bytes % (uint64_t(1) << shift) == 0)
            text = std::to_string(bytes >> shift) + " " + units[i];
    return text;
}

// Pixels in Mpix (2^20 pixels): whole, with one decimal, or with up to six
// for a limit far below one Mpix.
std::string MpixText(uint64_t pixels) {
    char text[64];
    const double mpix = static_cast<double>(pixels) / double(1 << 20);
    if (pixels % (uint64_t(1) << 20) == 0)
        std::snprintf(text, sizeof text, "%llu", static_cast<unsigned long long>(pixels >> 20));
    else if (mpix >= 0.1)
        std::snprintf(text, sizeof text, "%.1f", mpix);
    else
        std::snprintf(text, sizeof text, "%.6f", mpix);
    return text;
}


// Finds the tool's own folder through /proc, so it does not depend on the working directory or on
// how the tool was started. When the link cannot be read it falls back to the current directory.
std::string ExecutableDir() {
    std::vector<char> buffer(4096);
    ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
    if (n <= 0)
        return ".";
    // readlink does not end its result with a zero byte, so the string is built from the returned
    // length.
    std::string path(buffer.data(), static_cast<size_t>(n));
    size_t slash = path.rfind('/');
    // For a tool directly under the root, "/tool", the slash is at 0 and the result is empty;
    // PluginFolder then appends "/translators" and still gets a valid absolute path.
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

// stat follows symbolic links, so a link to a folder counts as a folder. A path that cannot be
// examined counts as none.
bool IsFolder(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The plug-in folder: --plugins, $CORVINEL_TRANSLATORS, translators/ beside
// the tool (a build), or ../lib/corvinel/translators beside its folder (an
// installed tool).
std::string PluginFolder(const Options& o) {
    // A folder named by the user is returned without a check, so a wrong one is reported by
    // LoadPlugins instead of being silently replaced by a default.
    if (!o.plugins.empty())
        return o.plugins;
    const char* env = std::getenv("CORVINEL_TRANSLATORS");
    // A variable that is set but empty is treated like an unset one.
    if (env && *env)
        return env;
    std::string bin = ExecutableDir();
    if (IsFolder(bin + "/translators"))
        return bin + "/translators";
    // Returned even if it does not exist; LoadDirectory then fails and its message names the
    // problem.
    return bin + "/../lib/corvinel/translators";
}

// 0 when the plug-ins are loaded, else the exit status. Plug-ins that fail
// to load are named once, with the loader's reason (list shows them itself).
int LoadPlugins(const Options& o, host::Registry& registry, Reporter& report, bool warn) {
    std::string dir = PluginFolder(o);
    std::string error;
    if (!registry.LoadDirectory(dir, &error)) {
        int saved = errno;
        report.Say("cannot read the plug-in folder " + (saved == ENOMEM ? dir + ": " + kOutOfMemory : error));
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


// Sorted, so the list in the usage message does not depend on the order in which the plug-ins were
// loaded.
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

// The plug-ins one command works with, set up once: the registry loaded
// from the plug-in folder, and the plug-in --translator forces (or null).
struct Session {
    host::Registry registry;
    const host::Plugin* forced = nullptr;
};

// 0 when the session is ready, else the exit status (the message said).
int OpenSession(const Options& o, Reporter& report, Session& session) {
    if (int status = LoadPlugins(o, session.registry, report, true))
        return status;
    if (!o.translator.empty() && !(session.forced = ForcedPlugin(o, session.registry, report)))
        return EXIT_USAGE_OR_IO;
    return EXIT_OK;
}

// An input opened for reading: a file, or standard input for "-".
class Input {
public:
    ~Input() {
        if (fd > 0)
            close(fd);
    }
    // False with errno when it cannot be read; EFBIG for a regular file
    // larger than `max_bytes` (0: no limit), which is then not read at all.
    bool Open(const std::string& path, uint64_t max_bytes) {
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
        if (max_bytes && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) > max_bytes) {
            errno = EFBIG;
            return false;
        }
        posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
        return true;
    }
    int fd = -1;
};

enum class Outcome { Converted, Incomplete, Failed, Skipped };

struct Job {
    int status = EXIT_OK;
    Outcome outcome = Outcome::Failed;
    bool out_of_memory = false;
};

bool EndsEarly(const std::vector<std::string>& messages) {
    // Looks only at the beginning of each message; the phrase later in the text does not count.
    // The - 1 leaves out the array's closing zero byte, which would otherwise have to match too.
    for (const auto& m : messages)
        if (m.compare(0, sizeof kEndsEarly - 1, kEndsEarly) == 0)
            return true;
    return false;
}

struct Context {
    Context(const Options& options, const Session& session, Reporter& report)
        : options(options), session(session), report(report) {}
    const Options& options;
    const Session& session;
    Reporter& report;
    // Threads one PNG encoding may use: the CPUs the conversions leave idle.
    int png_threads = 1;
    host::StreamLimits limits;
    // Inside a worker: the task's memory and where it names its temporary files.
    uint64_t memory_limit = 0;
    TaskContext* task = nullptr;
};

// Why an input could not be read (errno `error_number`), with its status.
std::string ReadProblem(const Context& c, const std::string& in, int error_number, int& status) {
    status = StatusOfErrno(error_number);
    if (error_number == EFBIG)
        return in + ": the input is larger than the limit of " + BytesText(c.options.max_input) + " (--max-input)";
    return "cannot read " + in + ": " + Reason(error_number);
}

std::string OutOfMemory(const Context& c, const std::string& in) {
    if (c.memory_limit)
        return in + ": " + kOutOfMemory + " (limit " + BytesText(c.memory_limit) + ", --max-memory)";
    return in + ": " + kOutOfMemory;
}

std::string TooLarge(const Context& c, const std::string& in, const host::TranslateResult& result) {
    const uint64_t pixels = static_cast<uint64_t>(result.width) * static_cast<uint64_t>(result.height);
    return in + ": image too large: " + std::to_string(result.width) + "x" + std::to_string(result.height) + " (" +
           MpixText(pixels) + " Mpix) is over the limit of " + MpixText(c.limits.max_pixels) + " Mpix (--max-pixels)";
}

// The plug-in for an input: the forced one, or the one that recognises it.
// Null with the failure's lines and status filled.
const host::Plugin* ChoosePlugin(const Context& c, const std::string& in, host::InputReader& input,
                                 std::vector<std::string>& lines, int& status) {
    if (c.session.forced)
        return c.session.forced;
    const host::Plugin* plugin = c.session.registry.Identify(input);
    if (!plugin) {
        if (input.error()) {
            lines.push_back(ReadProblem(c, in, input.error(), status));
        } else {
            lines.push_back(in + ": no translator recognised the file");
            status = EXIT_DECODE_FAILED;
        }
    }
    return plugin;
}

// Runs a translation into `result`. A decode that failed after one of its
// allocations was refused failed for lack of memory, whatever words the
// plug-in found for it.
template <class Translation>
void NoteRefusals(host::TranslateResult& result, Translation translate) {
    const uint64_t refused_before = g_allocations_refused.load();
    translate();
    if (result.status != 0 && !result.too_large && !result.header_stopped &&
        g_allocations_refused.load() != refused_before)
        result.out_of_memory = true;
}

// Refusals the man page explains under WHAT IS NOT DECODED, by the
// plug-in's exact line: files other programs open that these plug-ins
// refuse by their formats' rules. Lines that many faults share (a broken
// run, an impossible size) give no hint.
struct KnownRefusal {
    const char* plugin;
    const char* line;
    const char* what;
};
const KnownRefusal kKnownRefusals[] = {
    {"bmp", "Unsupported header size (108 bytes)\n", "BMP with a 108- or 124-byte info header"},
    {"bmp", "Unsupported header size (124 bytes)\n", "BMP with a 108- or 124-byte info header"},
    {"bmp", "Sanity check of the MS header failed (invalid type)\n", "16-bit BMP and BMP with bit-field masks"},
    {"tga", "TGA image type not supported 2\n", "TGA true-colour images at 8 bits per pixel"},
    {"xpm", "Sanity check of the XPM image failed (invalid number of characters per pixel)\n",
     "XPM with 0 characters per pixel"},
};

// " (see corvinel-translate(1), WHAT IS NOT DECODED: WHAT)" for a refusal the
// man page explains (an installed user has it; the README carries the same
// list), else empty.
std::string RefusalHint(const host::Plugin& plugin, const std::vector<std::string>& messages) {
    for (const auto& known : kKnownRefusals)
        if (plugin.name == known.plugin)
            for (const auto& m : messages)
                if (m == known.line)
                    return std::string(" (see corvinel-translate(1), WHAT IS NOT DECODED: ") + known.what + ")";
    return std::string();
}

// Why a translation gave no usable stream; empty when it did.
std::string TranslateProblem(const Context& c, const std::string& in, const host::Plugin& plugin,
                             const host::TranslateResult& result, int& status) {
    status = EXIT_DECODE_FAILED;
    if (result.too_large)
        return TooLarge(c, in, result);
    if (result.out_of_memory)
        return OutOfMemory(c, in);
    if (result.read_failed)
        return ReadProblem(c, in, result.read_error, status);
    if (result.status != 0)
        return in + ": the " + plugin.name + " translator could not decode the file" +
               RefusalHint(plugin, result.messages);
    status = EXIT_OK;
    return std::string();
}

// Decodes one input and writes it to `out_path`.
// One input of a conversion: its path, and whether it was found in a folder
// walked with -r (then a file no plug-in recognises is skipped, not failed).
struct FileInput {
    std::string path;
    std::string name; // its name under --out-dir: the file name, or the path below the walked folder's parent
    bool walked = false;
};

bool MakeFolders(const std::string& dir);

// One file's conversion, step by step: open the input, keep an OUT that
// --no-clobber keeps, choose the plug-in and prepare the output, decode into
// the output's sink, put OUT in place, then report. A step that fails sets
// the job's status and the lines that say why, and the rest are skipped.
class Conversion {
public:
    Conversion(const Context& c, const FileInput& file, const std::string& out_path, OutputFormat format)
        : c(c), file(file), in(file.path), out_path(out_path), format(format), out(out_path) {}

    Job Run() {
        if (OpenInput() && !Kept() && PrepareOutput() && Decode() && PutInPlace())
            return Converted();
        c.report.Report(in, result.messages, lines);
        return job;
    }

private:
    bool Fail(int status) {
        job.status = status;
        return false;
    }

    bool OpenInput() {
        if (!input_file.Open(in, c.options.max_input)) {
            int status;
            lines.push_back(ReadProblem(c, in, errno, status));
            return Fail(status);
        }
        reader.reset(new host::InputReader(input_file.fd));
        reader->SetLimit(c.options.max_input);
        return true;
    }

    // --no-clobber and an OUT that exists: the file is skipped.
    bool Kept() {
        struct stat existing;
        if (!c.options.no_clobber || stat(out_path.c_str(), &existing) != 0 || !S_ISREG(existing.st_mode))
            return false;
        job.outcome = Outcome::Skipped;
        lines.push_back(in + ": " + out_path + " exists; kept (--no-clobber)");
        return true;
    }

    // The output is prepared before the input is read: a file that cannot be
    // written costs no decode. A file of a walked folder is identified first,
    // so that no folder is made below --out-dir for a file that is no image.
    bool PrepareOutput() {
        int status = EXIT_OK;
        if (file.walked) {
            plugin = ChoosePlugin(c, in, *reader, lines, status);
            if (!plugin && !reader->error()) {
                lines.clear();
                job.outcome = Outcome::Skipped;
                return Fail(EXIT_OK);
            }
            if (!plugin)
                return Fail(status);
            const size_t slash = out_path.rfind('/');
            if (slash != std::string::npos && slash > 0)
                MakeFolders(out_path.substr(0, slash));
        }
        if (!out.Open()) {
            job.out_of_memory = out.errno_value() == ENOMEM;
            return WriteFailed();
        }
        if (c.task && !out.temp_path().empty())
            c.task->Announce(out.temp_path());
        if (!plugin && !(plugin = ChoosePlugin(c, in, *reader, lines, status)))
            return Fail(status);
        return true;
    }

    // Decodes into the sink of the output's kind and writes the output.
    bool Decode() {
        if (format == OutputFormat::Png || format == OutputFormat::Ppm || c.options.max_size)
            return DecodeWhole();
        if (format == OutputFormat::Pam) {
            PamSink sink(out);
            if (!Translate(sink))
                return false;
            if (!sink.Finish(&error))
                return BadStream();
            layout = sink.layout();
            have_layout = true;
        } else {
            RawSink sink(out);
            if (!Translate(sink))
                return false;
            have_layout = sink.Layout(result.stream_size, layout);
        }
        return out.error().empty() || WriteFailed();
    }

    // The PNG encoder, the resizer and the PPM's check for transparency need
    // every pixel at once: the stream is gathered in one buffer, and the
    // translator (with its input) is gone before writing starts.
    bool DecodeWhole() {
        host::ByteBuffer stream;
        host::BufferSink sink(stream);
        if (!Translate(sink))
            return false;
        if (!ParseLayout(stream.data(), stream.size(), layout, &error))
            return BadStream();
        have_layout = true;
        switch (WriteImage(out, format, stream.data(), stream.size(), layout, c.options.max_size, c.png_threads,
                           &error)) {
        case ImageWrite::Written:
            return true;
        case ImageWrite::OutputFailed:
            return WriteFailed();
        case ImageWrite::Refused:
            return BadStream();
        case ImageWrite::OutOfMemory:
            job.out_of_memory = true;
            lines.push_back(OutOfMemory(c, in));
            return Fail(EXIT_DECODE_FAILED);
        case ImageWrite::EncoderFailed:
            break;
        }
        lines.push_back(in + ": cannot write " + out_path + ": " + error);
        return Fail(EXIT_USAGE_OR_IO);
    }

    // Decodes into `sink`; false (with the reason in `lines`) when no stream came out.
    bool Translate(host::StreamSink& sink) {
        NoteRefusals(result, [&] { host::Translate(*plugin, *reader, c.options.chunk, sink, result, c.limits); });
        job.out_of_memory = result.out_of_memory;
        int status;
        std::string problem = TranslateProblem(c, in, *plugin, result, status);
        if (problem.empty())
            return true;
        lines.push_back(problem);
        return Fail(status);
    }

    bool PutInPlace() { return out.Commit() || WriteFailed(); }

    bool WriteFailed() {
        lines.push_back(in + ": " + out.error());
        return Fail(StatusOfErrno(out.errno_value()));
    }

    bool BadStream() {
        lines.push_back(in + ": " + error);
        return Fail(EXIT_DECODE_FAILED);
    }

    // OUT is in place: nothing after this turns the conversion into a
    // failure; a note that cannot be had for lack of memory is dropped.
    Job Converted() {
        const bool missing = have_layout && layout.missing_rows > 0;
        job.outcome = missing || EndsEarly(result.messages) ? Outcome::Incomplete : Outcome::Converted;
        job.status = EXIT_OK;
        try {
            if (missing && format != OutputFormat::Raw)
                lines.push_back(in + ": the stream ends early; " + std::to_string(layout.missing_rows) + " of " +
                                std::to_string(layout.height) + " rows are missing (written as transparent black)");
            c.report.Report(in, result.messages, lines);
        } catch (const std::bad_alloc&) {
        }
        return job;
    }

    const Context& c;
    const FileInput& file;
    const std::string& in;
    const std::string& out_path;
    const OutputFormat format;
    Job job;
    std::vector<std::string> lines;
    host::TranslateResult result;
    Input input_file;
    std::unique_ptr<host::InputReader> reader;
    OutputFile out;
    const host::Plugin* plugin = nullptr;
    StreamLayout layout;
    bool have_layout = false;
    std::string error;
};

Job ConvertOne(const Context& c, const FileInput& file, const std::string& out_path, OutputFormat format) {
    return Conversion(c, file, out_path, format).Run();
}

// The folder a path names a file in, as written ("." for a bare name).
std::string FolderOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash + 1);
}

// DIR/NAME.EXT for each input, NAME being its name (with the folders below a
// walked folder's parent) without its extension; inputs that would share
// one keep their whole name (a.bmp and a.tga become a.bmp.png and
// a.tga.png). Empty, with `problem` naming both inputs, when two would still
// write one file; when they are files from different folders, it says that
// converting the folders with -r keeps them apart.
std::vector<std::string> OutputNamesFor(const std::vector<FileInput>& inputs, const std::string& dir,
                                        OutputFormat format, std::string& problem) {
    std::vector<std::string> stems;
    for (const auto& in : inputs) {
        const size_t slash = in.name.rfind('/');
        const size_t dot = in.name.rfind('.');
        const bool has_extension = dot != std::string::npos && dot > (slash == std::string::npos ? 0 : slash + 1);
        stems.push_back(has_extension ? in.name.substr(0, dot) : in.name);
    }
    std::map<std::string, size_t> stem_count;
    for (const auto& stem : stems)
        ++stem_count[stem];
    std::vector<std::string> outputs;
    std::map<std::string, size_t> taken;
    for (size_t i = 0; i < inputs.size(); ++i) {
        std::string name =
            dir + "/" + (stem_count[stems[i]] > 1 ? inputs[i].name : stems[i]) + "." + ExtensionOf(format);
        auto seen = taken.emplace(name, i);
        if (!seen.second) {
            const FileInput& first = inputs[seen.first->second];
            problem = first.path + " and " + inputs[i].path + " would both be written to " + name +
                      "; nothing was converted";
            if (!first.walked && !inputs[i].walked && FolderOf(first.path) != FolderOf(inputs[i].path))
                problem += " (they are in different folders: convert the folders with -r to keep each under "
                           "its folder's name)";
            return {};
        }
        outputs.push_back(name);
    }
    return outputs;
}

// The regular files below `dir` (whose name under --out-dir is `name`), in
// name order, folder by folder. Symbolic links to files count; links to
// folders are not followed, so a walk always ends. False with errno when a
// folder cannot be read.
bool Walk(const std::string& dir, const std::string& name, std::vector<FileInput>& files) {
    std::unique_ptr<DIR, int (*)(DIR*)> folder(opendir(dir.c_str()), closedir);
    if (!folder)
        return false;
    std::vector<std::string> entries;
    errno = 0;
    while (dirent* entry = readdir(folder.get()))
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            entries.emplace_back(entry->d_name);
    if (errno)
        return false;
    std::sort(entries.begin(), entries.end());
    for (const auto& entry : entries) {
        const std::string path = dir + "/" + entry;
        struct stat st;
        if (lstat(path.c_str(), &st) != 0)
            continue;
        if (S_ISDIR(st.st_mode)) {
            if (!Walk(path, name + "/" + entry, files))
                return false;
        } else if (S_ISREG(st.st_mode) || (S_ISLNK(st.st_mode) && stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode))) {
            files.push_back(FileInput{path, name + "/" + entry, true});
        }
    }
    return true;
}

// The inputs of a batch, folders walked with -r; false with the message said.
bool BatchInputs(const Options& o, Reporter& report, std::vector<FileInput>& inputs, int& status) {
    status = EXIT_USAGE_OR_IO;
    for (const auto& path : o.files) {
        std::string trimmed = path;
        while (trimmed.size() > 1 && trimmed.back() == '/')
            trimmed.pop_back();
        const size_t slash = trimmed.rfind('/');
        const std::string base = slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
        if (!IsFolder(path)) {
            inputs.push_back(FileInput{path, base, false});
            continue;
        }
        if (!o.recursive) {
            report.Say(path + " is a folder; -r converts the files in it");
            return false;
        }
        if (!Walk(trimmed, base == "." || base == ".." || base.empty() ? std::string(".") : base, inputs)) {
            report.Say("cannot read " + path + ": " + Reason(errno));
            status = StatusOfErrno(errno);
            return false;
        }
    }
    return true;
}

// The CPUs this process may run on.
unsigned UsableCpus() {
    // The affinity mask respects limits such as taskset, which a plain CPU count would miss. If
    // the call fails the library's count is used, with at least 1 because that count may be 0.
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
    // With 8 CPUs and 3 jobs the share is 2; with 16 CPUs and 1 job it is 16, cut to 4; with 4
    // CPUs and 8 jobs it is 0, raised to 1 because the calling thread does the encoding too.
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
    report.Say("unknown output extension: " + o.output + " (use .raw, .pam, .ppm or .png, or --to)");
    return OutputFormat::Unknown;
}

// The text one file's work wrote, and how it ended, as a worker sends it.
TaskReply RunTask(const Context& parent, TaskContext& task, const std::string& name,
                  const std::function<Job(const Context&)>& body) {
    TaskReply reply;
    char* err_text = nullptr;
    char* out_text = nullptr;
    size_t err_size = 0, out_size = 0;
    FILE* err = open_memstream(&err_text, &err_size);
    FILE* out = open_memstream(&out_text, &out_size);
    if (!err || !out) {
        if (err)
            std::fclose(err);
        if (out)
            std::fclose(out);
        std::free(err_text);
        std::free(out_text);
        throw std::bad_alloc();
    }
    const uint64_t refused_before = g_allocations_refused.load();
    {
        Reporter capture(out, err);
        Context c(parent.options, parent.session, capture);
        c.png_threads = parent.png_threads;
        c.limits = parent.limits;
        c.memory_limit = task.memory_limit();
        c.task = &task;
        Job job;
        try {
            job = body(c);
        } catch (const std::bad_alloc&) {
            job = Job();
            job.status = EXIT_DECODE_FAILED;
            job.out_of_memory = true;
            capture.Say(OutOfMemory(c, name));
        }
        reply.status = job.status;
        reply.outcome = static_cast<int>(job.outcome);
        // A plug-in that met a refused allocation fails in its own words.
        reply.out_of_memory = job.out_of_memory || (job.status == EXIT_DECODE_FAILED &&
                                                    g_allocations_refused.load() != refused_before);
    }
    std::fclose(err);
    std::fclose(out);
    try {
        reply.err.assign(err_text, err_size);
        reply.out.assign(out_text, out_size);
    } catch (const std::bad_alloc&) {
    }
    std::free(err_text);
    std::free(out_text);
    return reply;
}

// Work on files run in this process, for when no worker can be started.
class InProcessTask : public TaskContext {
public:
    void Announce(const std::string&) override {}
    uint64_t memory_limit() const override { return 0; }
};

struct Tally {
    size_t counts[4] = {0, 0, 0, 0}; // by Outcome
    int worst = EXIT_OK;
};

// Runs body(c, i) for every name in worker processes, at most `jobs` at a
// time, and prints each file's text as it ends (with a progress line when
// asked). A worker that crashed or ran past --timeout fails only its file.
Tally RunFiles(const Context& c, const std::vector<std::string>& names, unsigned jobs, bool show_progress,
               const std::function<Job(const Context&, size_t)>& body) {
    Tally tally;
    size_t done = 0;
    auto count = [&](int status, int outcome) {
        ++tally.counts[outcome];
        tally.worst = std::max(tally.worst, status);
        if (show_progress)
            c.report.Progress(++done, names.size(), tally.counts[static_cast<int>(Outcome::Failed)]);
    };
    PoolLimits limits;
    limits.workers = jobs;
    limits.timeout_seconds = c.options.timeout;
    limits.task_memory = c.options.max_memory;
    limits.total_memory = HalfOfMachineMemory();
    TaskFn task = [&](size_t i, TaskContext& context) {
        return RunTask(c, context, names[i], [&](const Context& inner) { return body(inner, i); });
    };
    ReplyFn reply = [&](size_t i, const TaskReply& r) {
        // --quiet: a file that went well says nothing on stderr. (Nothing
        // here allocates: the file may already be written.)
        static const std::string kNothing;
        c.report.Print(c.options.quiet && r.status == EXIT_OK ? kNothing : r.err, r.out);
        if (r.status != EXIT_OK && r.err.empty() && r.out_of_memory) // no memory was left for its own words
            c.report.Say(names[i] + ": " + kOutOfMemory);
        count(r.status, r.outcome);
    };
    EndFn ended = [&](size_t i, const TaskEnd& end) {
        char limit[32];
        std::snprintf(limit, sizeof limit, "%g", c.options.timeout);
        if (end.kind == TaskEnd::TimedOut)
            c.report.Say(names[i] + ": the decode took longer than the limit of " + limit + " s (--timeout)");
        else if (end.signal)
            c.report.Say(names[i] + ": decode crashed (signal " + std::to_string(end.signal) + ")");
        else
            c.report.Say(names[i] + ": decode ended without a result (exit status " + std::to_string(end.exit_code) +
                         ")");
        count(EXIT_DECODE_FAILED, static_cast<int>(Outcome::Failed));
    };
    if (!RunInWorkers(names.size(), limits, task, reply, ended)) {
        for (size_t i = 0; i < names.size(); ++i) {
            InProcessTask in_process;
            reply(i, task(i, in_process));
        }
    }
    if (show_progress)
        c.report.EndProgress();
    return tally;
}

// Creates `dir` and the folders above it that are missing; false with errno.
bool MakeFolders(const std::string& dir) {
    for (size_t end = dir.find('/', 1);; end = dir.find('/', end + 1)) {
        const std::string prefix = dir.substr(0, end);
        if (!prefix.empty() && mkdir(prefix.c_str(), 0777) != 0 && errno != EEXIST)
            return false;
        if (end == std::string::npos)
            return true;
    }
}

// The batch's output folder, made when missing; false with the message said.
bool CheckOutDir(const Options& o, Reporter& report, int& status) {
    struct stat st;
    if (stat(o.out_dir.c_str(), &st) != 0 && (errno != ENOENT || !MakeFolders(o.out_dir) ||
                                              stat(o.out_dir.c_str(), &st) != 0)) {
        report.Say("cannot write to " + o.out_dir + ": " + Reason(errno));
        status = StatusOfErrno(errno);
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        report.Say("cannot write to " + o.out_dir + ": not a folder");
        status = EXIT_USAGE_OR_IO;
        return false;
    }
    return true;
}

// An output that is one of the inputs itself (the same file, through any
// name): the usage error's text, else empty.
std::string OutputIsInput(const std::vector<std::string>& inputs, const std::vector<std::string>& outputs) {
    std::map<std::pair<dev_t, ino_t>, const std::string*> files;
    struct stat st;
    for (const auto& in : inputs)
        if (in != "-" && stat(in.c_str(), &st) == 0 && S_ISREG(st.st_mode))
            files.emplace(std::make_pair(st.st_dev, st.st_ino), &in);
    for (const auto& out : outputs) {
        if (out == "-" || stat(out.c_str(), &st) != 0)
            continue;
        auto same = files.find(std::make_pair(st.st_dev, st.st_ino));
        if (same != files.end())
            return out + " is the input " + *same->second + " itself; nothing was converted";
    }
    return std::string();
}

// What a conversion will do: its inputs, the output of each, their format.
struct Plan {
    OutputFormat format = OutputFormat::Png;
    std::vector<FileInput> inputs;
    std::vector<std::string> outputs;
};

// convert IN -o OUT; false with the usage error said.
bool PlanSingle(const Options& o, Reporter& report, Plan& plan) {
    if (o.output.empty()) {
        report.Say("convert needs -o OUT or --out-dir DIR");
        return false;
    }
    if (o.files.size() > 1) {
        report.Say("several inputs need --out-dir DIR instead of -o");
        return false;
    }
    if (IsFolder(o.files[0])) {
        report.Say(o.files[0] + " is a folder; -r with --out-dir DIR converts the files in it");
        return false;
    }
    plan.format = SingleFormat(o, report);
    if (plan.format == OutputFormat::Unknown)
        return false;
    plan.inputs.push_back(FileInput{o.files[0], o.files[0], false});
    plan.outputs.push_back(o.output);
    return true;
}

// convert IN... --out-dir DIR; false with the error said and its status.
bool PlanBatch(const Options& o, Reporter& report, Plan& plan, int& status) {
    status = EXIT_USAGE_OR_IO;
    if (!o.to.empty())
        plan.format = FormatOfName(o.to);
    if (std::find(o.files.begin(), o.files.end(), "-") != o.files.end()) {
        report.Say("standard input (-) cannot be part of a batch; use -o OUT");
        return false;
    }
    if (!BatchInputs(o, report, plan.inputs, status) || !CheckOutDir(o, report, status))
        return false;
    std::string problem;
    plan.outputs = OutputNamesFor(plan.inputs, o.out_dir, plan.format, problem);
    if (plan.outputs.empty() && !plan.inputs.empty()) {
        report.Say(problem);
        return false;
    }
    return true;
}

// What no output may be: a scaled raw stream, or one of the inputs itself.
// False with the usage error said.
bool CheckPlan(const Options& o, Reporter& report, const Plan& plan, std::vector<std::string>& paths) {
    const std::string unscalable = o.max_size ? MaxSizeProblem(plan.format) : std::string();
    if (!unscalable.empty()) {
        report.Say(unscalable);
        return false;
    }
    for (const auto& in : plan.inputs)
        paths.push_back(in.path);
    const std::string same = OutputIsInput(paths, plan.outputs);
    if (!same.empty()) {
        report.Say(same);
        return false;
    }
    return true;
}

// The batch's last line: converted, incomplete, failed (and skipped). The
// files are written: a summary there is no memory for is left out, and does
// not turn the batch into a failure.
void SaySummary(Reporter& report, const Tally& tally) {
    const size_t skipped = tally.counts[static_cast<int>(Outcome::Skipped)];
    try {
        report.Say(std::to_string(tally.counts[0]) + " converted, " + std::to_string(tally.counts[1]) +
                   " incomplete, " + std::to_string(tally.counts[2]) + " failed" +
                   (skipped ? ", " + std::to_string(skipped) + " skipped" : std::string()));
    } catch (const std::bad_alloc&) {
    }
}

int Convert(const Options& o, Reporter& report) {
    if (o.files.empty()) {
        report.Say("convert needs an input file (see --help)");
        return EXIT_USAGE_OR_IO;
    }
    const bool batch = !o.out_dir.empty();
    Plan plan;
    int status = EXIT_USAGE_OR_IO;
    std::vector<std::string> paths;
    if (!(batch ? PlanBatch(o, report, plan, status) : PlanSingle(o, report, plan)) ||
        !CheckPlan(o, report, plan, paths))
        return status;
    Session session;
    if ((status = OpenSession(o, report, session)))
        return status;
    Context c(o, session, report);
    c.limits.max_pixels = o.max_pixels;
    unsigned jobs = batch ? (o.jobs ? o.jobs : UsableCpus()) : 1;
    jobs = static_cast<unsigned>(std::max<size_t>(1, std::min<size_t>(jobs, plan.inputs.size())));
    c.png_threads = PngThreads(UsableCpus(), jobs);
    Tally tally = RunFiles(c, paths, jobs, batch && !o.quiet && isatty(fileno(report.err)),
                           [&](const Context& inner, size_t i) {
                               return ConvertOne(inner, plan.inputs[i], plan.outputs[i], plan.format);
                           });
    if (batch && !o.quiet)
        SaySummary(report, tally);
    return tally.worst;
}

// What identify learnt of one file.
struct Identity {
    enum Outcome { Unread, Decoded, Incomplete, Refused, NotRecognised, TooLarge } outcome = Unread;
    const host::Plugin* plugin = nullptr;
    int32_t width = 0, height = 0;
    bool rows_known = false; // the decode ran to its end
    uint64_t rows = 0;
};

// What identify learns of a recognised file: its size from the stream's
// headers, which the decode is ended at. The bytes read for identification
// are offered first, as if they were the whole file (the headers come from
// a file's first bytes in most formats); the whole input only when they did
// not bring the headers. A plug-in whose headers were not seen while it wrote
// them (it made its output queue later) is answered from its whole stream.
Identity DescribeImage(const Context& c, const std::string& path, const host::Plugin& plugin,
                       host::InputReader& input, host::TranslateResult& result, std::vector<std::string>& lines,
                       int& status) {
    Identity id;
    id.plugin = &plugin;
    host::StreamLimits limits = c.limits;
    limits.header_only = true;
    LayoutSink sink;
    NoteRefusals(result, [&] { host::Translate(plugin, input.sample(), input.sample_size(), 0, result, limits); });
    const bool whole = input.at_end();
    if (!result.header_seen && !whole)
        NoteRefusals(result, [&] { host::Translate(plugin, input, 0, sink, result, limits); });
    if (result.header_seen) {
        status = result.too_large ? EXIT_DECODE_FAILED : EXIT_OK;
        id.outcome = result.too_large ? Identity::TooLarge : Identity::Decoded;
        id.width = result.width;
        id.height = result.height;
        return id;
    }
    std::string problem = TranslateProblem(c, path, plugin, result, status);
    if (result.read_failed) {
        lines.push_back(problem);
        id.outcome = Identity::Unread;
        return id;
    }
    std::string error;
    StreamLayout layout;
    const bool decoded = problem.empty() && (whole ? ParseLayout(result.stream.data(), result.stream.size(), layout,
                                                                 &error)
                                                   : sink.Finish(&error));
    if (!decoded) {
        if (result.out_of_memory)
            lines.push_back(problem);
        status = EXIT_DECODE_FAILED;
        id.outcome = Identity::Refused;
        return id;
    }
    if (!whole)
        layout = sink.layout();
    id.outcome = layout.missing_rows > 0 || EndsEarly(result.messages) ? Identity::Incomplete : Identity::Decoded;
    id.width = layout.width;
    id.height = layout.height;
    id.rows_known = true;
    id.rows = layout.rows_present;
    return id;
}

// identify's line: "FILE: NAME MIME WxH" and its outcome.
std::string IdentityText(const std::string& path, const Identity& id) {
    if (id.outcome == Identity::Unread)
        return std::string();
    if (id.outcome == Identity::NotRecognised)
        return path + ": not recognised\n";
    std::string named = path + ": " + id.plugin->name + " " + id.plugin->info.source_type.c_str();
    if (id.outcome == Identity::Refused)
        return named + " refused\n";
    named += " " + std::to_string(id.width) + "x" + std::to_string(id.height);
    if (id.outcome == Identity::TooLarge)
        return named + " too large\n";
    return named + (id.outcome == Identity::Incomplete ? " (incomplete)\n" : "\n");
}

// identify --json's line: one object, what is known of the file and the
// plug-in's lines. Names that are not UTF-8 keep their valid parts (U+FFFD
// stands for each byte that is not).
std::string IdentityJson(const std::string& path, const Identity& id, const std::vector<std::string>& messages) {
    if (id.outcome == Identity::Unread)
        return std::string();
    static const char* const kOutcomes[] = {"", "decoded", "incomplete", "refused", "not recognised", "too large"};
    nlohmann::ordered_json line;
    line["file"] = path;
    line["outcome"] = kOutcomes[id.outcome];
    if (id.plugin) {
        line["translator"] = id.plugin->name;
        line["mime"] = id.plugin->info.source_type.c_str();
    }
    if (id.width > 0) {
        line["width"] = id.width;
        line["height"] = id.height;
    }
    if (id.rows_known)
        line["rows"] = id.rows;
    if (id.plugin) {
        line["messages"] = MessageLines(messages);
    }
    return line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

Job IdentifyOne(const Context& c, const std::string& path) {
    std::vector<std::string> lines;
    host::TranslateResult result;
    Job job;
    Identity id;
    Input file;
    if (!file.Open(path, c.options.max_input)) {
        lines.push_back(ReadProblem(c, path, errno, job.status));
    } else {
        host::InputReader input(file.fd);
        input.SetLimit(c.options.max_input);
        const host::Plugin* plugin = ChoosePlugin(c, path, input, lines, job.status);
        if (!plugin && !input.error()) {
            lines.clear();
            id.outcome = Identity::NotRecognised;
        }
        if (plugin)
            id = DescribeImage(c, path, *plugin, input, result, lines, job.status);
    }
    job.outcome = job.status == EXIT_OK ? Outcome::Converted : Outcome::Failed;
    job.out_of_memory = result.out_of_memory;
    if (c.options.json)
        c.report.Report(path, {}, lines, IdentityJson(path, id, result.messages));
    else
        c.report.Report(path, result.messages, lines, IdentityText(path, id));
    return job;
}

int Identify(const Options& o, Reporter& report) {
    if (o.files.empty()) {
        report.Say("identify needs at least one file (see --help)");
        return EXIT_USAGE_OR_IO;
    }
    Session session;
    if (int status = OpenSession(o, report, session))
        return status;
    Context c(o, session, report);
    c.limits.max_pixels = o.max_pixels;
    // One worker: the answers come in the order of the files.
    return RunFiles(c, o.files, 1, false,
                    [&](const Context& inner, size_t i) { return IdentifyOne(inner, o.files[i]); })
        .worst;
}

// The whole of a file, read once for bench; false with the message said.
bool ReadWhole(const std::string& path, Input& file, std::unique_ptr<host::InputReader>& input, Reporter& report,
               int& status) {
    if (!file.Open(path, 0)) {
        report.Say("cannot read " + path + ": " + Reason(errno));
        status = StatusOfErrno(errno);
        return false;
    }
    input.reset(new host::InputReader(file.fd));
    bool read = true;
    while (read && !input->at_end())
        read = input->FillSample(input->sample_size() * 2 + host::kFeedBlock);
    if (!read) {
        report.Say("cannot read " + path + ": " + Reason(input->error()));
        status = StatusOfErrno(input->error());
    }
    return read;
}

// Seconds of each of `runs` runs that create a translator, feed it, decode
// and drain the whole stream into `result`'s buffer, which keeps its storage
// from the untimed run; empty when a run did not decode like that one.
std::vector<double> TimedRuns(const host::Plugin& plugin, const uint8_t* data, size_t size, const Options& o,
                              host::TranslateResult& result) {
    const size_t stream_bytes = result.stream.size();
    std::vector<double> times;
    for (unsigned run = 0; run < o.runs; ++run) {
        auto start = std::chrono::steady_clock::now();
        host::Translate(plugin, data, size, o.chunk, result);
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
    std::fprintf(report.out, "file: %s (%zu bytes, %s translator%s)\n", path.c_str(), size, plugin.name.c_str(),
                 chunks.c_str());
    std::fprintf(report.out, "image: %d x %d, stream %zu bytes\n", layout.width, layout.height, stream_bytes);
    if (layout.missing_rows)
        std::fprintf(report.out, "rows: %zu of %d in the stream\n", static_cast<size_t>(layout.rows_present), layout.height);
    std::fprintf(report.out, "runs: %u (after 1 warm-up)\n", o.runs);
    std::fprintf(report.out, "median: %.3f ms (min %.3f ms, max %.3f ms)\n", median * 1e3, times.front() * 1e3,
                 times.back() * 1e3);
    std::fprintf(report.out, "%.1f Mpix/s\n", median > 0 ? mpix / median : 0.0);
}

// bench: read the file once, decode it once untimed (it warms the code and
// checks the file decodes), then time the runs.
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
        report.Say(path + ": no translator recognised the file");
        return EXIT_DECODE_FAILED;
    }
    host::TranslateResult result;
    host::Translate(*plugin, data, size, o.chunk, result);
    Context c(o, session, report);
    std::string problem = TranslateProblem(c, path, *plugin, result, status);
    StreamLayout layout;
    if (problem.empty() && !ParseLayout(result.stream.data(), result.stream.size(), layout, &problem))
        problem = path + ": " + problem;
    if (!problem.empty()) {
        report.Report(path, result.messages, {problem});
        return EXIT_DECODE_FAILED;
    }
    const size_t stream_bytes = result.stream.size();
    const std::vector<double> times = TimedRuns(*plugin, data, size, o, result);
    if (times.empty()) {
        report.Say(path + ": a timed run did not decode like the first");
        return EXIT_DECODE_FAILED;
    }
    PrintBench(o, report, path, size, *plugin, layout, stream_bytes, times);
    return EXIT_OK;
}

int List(const Options& o, Reporter& report) {
    host::Registry registry;
    // Passes false for the warnings, because the failures are printed below as part of the list.
    // They do not change the exit status.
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

// A byte count as given on the command line: digits, then an optional K, M,
// G or T (powers of 1024; "KiB" and "kB" too). False when it is not one.
bool ParseBytes(const std::string& text, uint64_t& bytes) {
    size_t end = 0;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9')
        ++end;
    if (end == 0 || end > 19)
        return false;
    uint64_t value = std::stoull(text.substr(0, end));
    const std::string unit = Lower(text.substr(end));
    int shift = 0;
    if (unit.empty() || unit == "b")
        shift = 0;
    else if (unit == "k" || unit == "kb" || unit == "kib")
        shift = 10;
    else if (unit == "m" || unit == "mb" || unit == "mib")
        shift = 20;
    else if (unit == "g" || unit == "gb" || unit == "gib")
        shift = 30;
    else if (unit == "t" || unit == "tb" || unit == "tib")
        shift = 40;
    else
        return false;
    if (shift && value > (UINT64_MAX >> shift))
        return false;
    bytes = value << shift;
    return true;
}

// The limits for untrusted files, shared by convert and identify.
struct LimitTexts {
    std::string max_memory, max_input;
};

void AddLimits(CLI::App* command, Options& o, LimitTexts& texts) {
    command
        ->add_option("--max-pixels", o.max_pixels,
                     "refuse an image that declares more pixels (default 134217728, 128 Mpix, or "
                     "$CORVINEL_MAX_PIXELS; 0: no limit but the format's own)")
        ->type_name("N");
    command->add_option("--max-memory", texts.max_memory,
                        "most memory one conversion may use (K, M, G suffixes; default 2G; 0: no limit)")
        ->type_name("BYTES");
    command->add_option("--max-input", texts.max_input,
                        "refuse a larger input file; a pipe or device stops there (default 1G; 0: no limit)")
        ->type_name("BYTES");
    command->add_option("--timeout", o.timeout, "end a decode that takes longer (default: none)")
        ->type_name("SECONDS")
        ->check(CLI::Range(0.0, 1e9));
}

// Applies the byte limits' texts; false with the message said.
bool ApplyLimits(Options& o, const LimitTexts& texts, Reporter& report) {
    const struct {
        const char* name;
        const std::string& text;
        uint64_t& value;
    } limits[] = {{"--max-memory", texts.max_memory, o.max_memory}, {"--max-input", texts.max_input, o.max_input}};
    for (const auto& limit : limits) {
        if (!limit.text.empty() && !ParseBytes(limit.text, limit.value)) {
            report.Say(std::string(limit.name) + ": not a size: " + limit.text + " (digits, then K, M or G)");
            return false;
        }
    }
    return true;
}

// $CORVINEL_MAX_PIXELS, else the default; false with the message said.
bool DefaultMaxPixels(uint64_t& pixels, Reporter& report) {
    pixels = kDefaultMaxPixels;
    const char* text = std::getenv("CORVINEL_MAX_PIXELS");
    if (!text || !*text)
        return true;
    uint64_t value = 0;
    if (!ParseBytes(text, value) || std::string(text).find_first_not_of("0123456789") != std::string::npos) {
        report.Say(std::string("CORVINEL_MAX_PIXELS: not a number of pixels: ") + text);
        return false;
    }
    pixels = value;
    return true;
}

const char kFooter[] =
    "Exit status: 0 success; 1 a decode failed, no plug-in recognised a file, or memory ran out;\n"
    "2 a usage or I/O error. Plug-in diagnostics appear on stderr prefixed with their input's\n"
    "name; the tool's own messages begin with \"corvinel-translate:\".";

// The command line: the tool's options and one subcommand per command, each
// writing into `o`.
struct CommandLine {
    explicit CommandLine(Options& o);
    CLI::App app;
    CLI::App* convert = nullptr;
    CLI::App* identify = nullptr;
    CLI::App* bench = nullptr;
    CLI::App* list = nullptr;
    CLI::App* help = nullptr;
    CLI::App* complete = nullptr; // hidden: the words the bash completion offers
    std::string help_topic, complete_topic;
    LimitTexts limits;
};

void AddTranslatorOptions(CLI::App* command, Options& o) {
    command->add_option("--translator", o.translator, "use this plug-in (any letter case); skip identification")
        ->type_name("NAME");
    command->add_option("--chunk", o.chunk, "feed the plug-in N bytes per AddData call")
        ->type_name("N")
        ->check(CLI::Range(uint64_t(1), uint64_t(UINT32_MAX)));
}

void AddConvertOptions(CLI::App* convert, Options& o, LimitTexts& limits) {
    convert->add_option("files", o.files, "input files; - reads standard input")
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
        ->type_name("IN");
    CLI::Option* output =
        convert->add_option("-o,--output", o.output, "output file; its extension (.png, .pam, .ppm, .raw) chooses "
                                                     "the format; - writes standard output")
            ->type_name("OUT");
    convert->add_option("--out-dir", o.out_dir, "write DIR/NAME.EXT for every input (a batch)")
        ->type_name("DIR")
        ->excludes(output);
    convert->add_option("--to", o.to, "output format: png, pam, ppm (opaque pictures only) or raw (default png; with "
                                      "-o when OUT is - or has another extension)")
        ->type_name("FORMAT")
        ->check(CLI::IsMember({"png", "pam", "ppm", "raw"}, CLI::ignore_case));
    convert->add_option("--max-size", o.max_size, "scale down (never up) to fit N x N, keeping the aspect ratio "
                                                  "(png, pam and ppm output)")
        ->type_name("N")
        ->check(CLI::Range(1u, uint32_t(INT32_MAX)));
    convert->add_option("-j,--jobs", o.jobs, "parallel conversions in a batch (default: the CPUs this process may use)")
        ->type_name("N")
        ->check(CLI::Range(1u, kMaxJobs));
    convert->add_flag("-n,--no-clobber", o.no_clobber, "keep an existing OUT (counted as skipped)");
    convert->add_flag("-r,--recursive", o.recursive,
                      "walk the folders among the inputs; their images go to the same paths under DIR, other "
                      "files are skipped");
    convert->add_flag("-q,--quiet", o.quiet, "print nothing on success (no progress, summary or notes)");
    AddTranslatorOptions(convert, o);
    AddLimits(convert, o, limits);
}

CommandLine::CommandLine(Options& o)
    : app("Decodes images through the translator plug-ins and writes them as PNG, PAM, PPM or the raw bitmap "
          "stream.",
          kName) {
    app.set_version_flag("--version", std::string(kName) + " " + CORVINEL_VERSION);
    app.footer(kFooter);
    app.require_subcommand(0, 1);
    // A repeated option takes its last value, as in most tools.
    app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    app.add_option("--plugins", o.plugins,
                   "load the plug-ins from DIR (default: $CORVINEL_TRANSLATORS, else the translators beside the tool)")
        ->type_name("DIR");

    convert = app.add_subcommand("convert", "decode IN to OUT, or a batch of inputs into DIR");
    AddConvertOptions(convert, o, limits);

    identify = app.add_subcommand("identify", "name each file's format, MIME type, size and outcome");
    identify->add_option("files", o.files, "files to identify")
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
        ->type_name("FILE");
    identify->add_flag("--json", o.json,
                       "one JSON object per file and line: file, outcome, translator, mime, width, height, rows, "
                       "messages");
    AddLimits(identify, o, limits);

    bench = app.add_subcommand("bench", "time creating, feeding, decoding and draining a translator");
    bench->add_option("files", o.files, "the file to decode")
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
        ->type_name("FILE");
    bench->add_option("--runs", o.runs, "timed runs (default 5)")->type_name("N")->check(CLI::Range(1u, 100000u));
    AddTranslatorOptions(bench, o);

    list = app.add_subcommand("list", "the plug-ins found, with their translator info");

    help = app.add_subcommand("help", "the same text as --help, or COMMAND --help");
    help->add_option("command", help_topic, "the command to describe")->type_name("COMMAND");
    // The tool's own options (--plugins) may follow any command.
    // `__complete [COMMAND]` lists the words the bash completion offers, from
    // this very definition, so that the completion never falls behind it.
    // An empty group hides it from --help.
    complete = app.add_subcommand("__complete", "the words the bash completion offers")->group("");
    complete->add_option("command", complete_topic)->type_name("COMMAND");
    for (CLI::App* command : {convert, identify, bench, list, help, complete})
        command->fallthrough();
}

// The commands --help shows, in the order they were defined.
std::vector<const CLI::App*> VisibleCommands(const CommandLine& line) {
    return line.app.get_subcommands([](const CLI::App* command) { return !command->get_group().empty(); });
}

// "convert, identify, ...".
std::string CommandNames(const CommandLine& line) {
    std::string names;
    for (const CLI::App* command : VisibleCommands(line))
        names += (names.empty() ? "" : ", ") + command->get_name();
    return names;
}

// Parses the arguments; false (with `status`) when that already answered:
// --help, --version, or a usage error said.
bool Parse(CommandLine& line, int argc, char** argv, Reporter& report, int& status) {
    try {
        line.app.parse(argc, argv);
        return true;
    } catch (const CLI::CallForHelp&) {
        std::fputs(line.app.help().c_str(), report.out);
        status = EXIT_OK;
    } catch (const CLI::CallForVersion& e) {
        std::fprintf(report.out, "%s\n", e.what());
        status = EXIT_OK;
    } catch (const CLI::ParseError& e) {
        std::vector<std::string> extra = line.app.remaining();
        if (line.app.get_subcommands().empty() && !extra.empty() && extra[0].compare(0, 1, "-") != 0)
            report.Say("unknown command: " + extra[0] + " (choose from " + CommandNames(line) + ")");
        else
            report.Say(std::string(e.what()) + " (see --help)");
        status = EXIT_USAGE_OR_IO;
    }
    return false;
}

// help [COMMAND]: the same text as --help or COMMAND --help.
int Help(CommandLine& line, Reporter& report) {
    CLI::App* topic = &line.app;
    if (!line.help_topic.empty()) {
        try {
            topic = line.app.get_subcommand(line.help_topic);
        } catch (const CLI::OptionNotFound&) {
            report.Say("unknown command: " + line.help_topic + " (choose from " + CommandNames(line) + ")");
            return EXIT_USAGE_OR_IO;
        }
    }
    const std::string name = topic == &line.app ? std::string(kName) : std::string(kName) + " " + topic->get_name();
    std::fputs(line.app.get_formatter()->make_help(topic, name, CLI::AppFormatMode::Normal).c_str(), report.out);
    return EXIT_OK;
}

// __complete [COMMAND], for the bash completion: one word per line. Without
// COMMAND, the commands and the tool's own options; with it, COMMAND's
// options and the tool's. An option that takes a value is followed by its
// value's type name (DIR, OUT, FORMAT, N, ...) and, when the value is one of
// a set, by the set's members, separated by spaces.
int Complete(const CommandLine& line, Reporter& report) {
    std::vector<const CLI::App*> scopes = {&line.app};
    if (line.complete_topic.empty()) {
        for (const CLI::App* command : VisibleCommands(line))
            std::fprintf(report.out, "%s\n", command->get_name().c_str());
    } else {
        const std::vector<const CLI::App*> commands = VisibleCommands(line);
        auto topic = std::find_if(commands.begin(), commands.end(),
                                  [&](const CLI::App* command) { return command->get_name() == line.complete_topic; });
        if (topic == commands.end())
            return EXIT_USAGE_OR_IO;
        scopes.insert(scopes.begin(), *topic);
    }
    std::set<std::string> said;
    for (const CLI::App* scope : scopes) {
        for (const CLI::Option* option : scope->get_options([](const CLI::Option* o) { return o->nonpositional(); })) {
            std::string value;
            if (option->get_items_expected_max() > 0) {
                // "FORMAT:{png,pam}" names the type, then the validators' descriptions.
                const std::string type = option->get_type_name();
                value = " " + type.substr(0, type.find(':'));
                const size_t open = type.find(":{"), close = type.find('}', open);
                if (open != std::string::npos && close != std::string::npos) {
                    std::string members = type.substr(open + 2, close - open - 2);
                    std::replace(members.begin(), members.end(), ',', ' ');
                    value += " " + members;
                }
            }
            std::vector<std::string> names;
            for (const auto& name : option->get_snames())
                names.push_back("-" + name);
            for (const auto& name : option->get_lnames())
                names.push_back("--" + name);
            for (const auto& name : names)
                if (said.insert(name).second)
                    std::fprintf(report.out, "%s%s\n", name.c_str(), value.c_str());
        }
    }
    return EXIT_OK;
}

int RunParsed(int argc, char** argv, Reporter& report) {
    Options o;
    o.max_memory = kDefaultMaxMemory;
    o.max_input = kDefaultMaxInput;
    if (!DefaultMaxPixels(o.max_pixels, report))
        return EXIT_USAGE_OR_IO;
    CommandLine line(o);
    int status = EXIT_OK;
    if (!Parse(line, argc, argv, report, status))
        return status;
    if (line.help->parsed())
        return Help(line, report);
    if (line.complete->parsed())
        return Complete(line, report);
    if (!ApplyLimits(o, line.limits, report))
        return EXIT_USAGE_OR_IO;
    if (line.convert->parsed())
        return Convert(o, report);
    if (line.identify->parsed())
        return Identify(o, report);
    if (line.bench->parsed())
        return Bench(o, report);
    if (line.list->parsed())
        return List(o, report);
    report.Say("no command given (choose from " + CommandNames(line) + "; see --help)");
    return EXIT_USAGE_OR_IO;
}

} // namespace

int Run(int argc, char** argv, FILE* out, FILE* err) {
    Reporter report(out, err);
    try {
        return RunParsed(argc, argv, report);
    } catch (const std::bad_alloc&) {
        report.Say(kOutOfMemory);
        return EXIT_DECODE_FAILED;
    } catch (const std::system_error& e) {
        if (e.code() == std::errc::not_enough_memory || e.code() == std::errc::resource_unavailable_try_again) {
            report.Say(kOutOfMemory);
            return EXIT_DECODE_FAILED;
        }
        report.Say(e.what());
        return EXIT_USAGE_OR_IO;
    }
}

} // namespace tool
