// identify: what each file is, from the stream's headers, as text or JSON Lines.

#include "host/tool/commands.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "host/output/stream_sinks.h"
#include "host/process/status.h"
#include "host/registry/known_plugins.h"
#include "host/registry/translate.h"
#include "host/text/names.h"
#include "host/tool/context.h"
#include "host/tool/input.h"
#include "host/tool/options.h"
#include "host/tool/problems.h"
#include "host/tool/report.h"
#include "host/tool/run_files.h"
#include "host/tool/session.h"
#include "host/tool/tool.h"

namespace tool {

namespace {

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
    host::Translate(plugin, input.sample(), input.sample_size(), 0, result, limits);
    const bool whole = input.at_end();
    if (!result.header_seen && !whole)
        host::Translate(plugin, input, 0, sink, result, limits);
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
        if (RanOutOfMemory(result))
            lines.push_back(problem);
        status = EXIT_DECODE_FAILED;
        id.outcome = Identity::Refused;
        return id;
    }
    if (!whole)
        layout = sink.layout();
    const host::RowsHeld held = host::HeldRows(result.messages, &layout);
    id.outcome = held.incomplete ? Identity::Incomplete : Identity::Decoded;
    id.width = layout.width;
    id.height = layout.height;
    id.rows_known = true;
    id.rows = held.rows;
    return id;
}

// identify's line: "FILE: NAME MIME WxH" and its outcome.
std::string IdentityText(const std::string& path, const Identity& id) {
    if (id.outcome == Identity::Unread)
        return std::string();
    if (id.outcome == Identity::NotRecognised)
        return ShownName(path) + ": not recognised\n";
    std::string named = ShownName(path) + ": " + id.plugin->name + " " + id.plugin->info.source_type.c_str();
    if (id.outcome == Identity::Refused)
        return named + " refused\n";
    named += " " + std::to_string(id.width) + "x" + std::to_string(id.height);
    if (id.outcome == Identity::TooLarge)
        return named + " too large\n";
    return named + (id.outcome == Identity::Incomplete ? " (incomplete)\n" : "\n");
}

// identify --json's line: one object, what is known of the file and the
// plug-in's lines. A name that is not UTF-8 keeps its valid parts in "file"
// (U+FFFD stands for each byte that is not) and comes whole, as its bytes,
// in "file_bytes", so that a script can open the file.
std::string IdentityJson(const std::string& path, const Identity& id, const std::vector<std::string>& messages) {
    if (id.outcome == Identity::Unread)
        return std::string();
    static const char* const kOutcomes[] = {"", "decoded", "incomplete", "refused", "not recognised", "too large"};
    nlohmann::ordered_json line;
    line["file"] = path;
    if (!IsUtf8(path))
        line["file_bytes"] = std::vector<uint8_t>(path.begin(), path.end());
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
    job.out_of_memory = RanOutOfMemory(result);
    if (c.options.json)
        c.report.Report(path, {}, lines, IdentityJson(path, id, result.messages));
    else
        c.report.Report(path, result.messages, lines, IdentityText(path, id));
    return job;
}

} // namespace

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
    return RunFiles(c, o.files, {}, 1, false,
                    [&](const Context& inner, size_t i) { return IdentifyOne(inner, o.files[i]); })
        .worst;
}

} // namespace tool
