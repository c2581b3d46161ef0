// convert: plan a single conversion or a batch, check the plan, open the
// session, run the files, say the summary.

#include "host/tool/commands.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <new>
#include <string>
#include <vector>

#include "host/output/image_writer.h"
#include "host/output/output_file.h"
#include "host/output/output_format.h"
#include "host/process/status.h"
#include "host/text/names.h"
#include "host/tool/batch.h"
#include "host/tool/context.h"
#include "host/tool/conversion.h"
#include "host/tool/options.h"
#include "host/tool/report.h"
#include "host/tool/run_files.h"
#include "host/tool/session.h"
#include "host/tool/tool.h"

namespace tool {

namespace {

// The output format of a single conversion: OUT's extension, or --to when
// OUT is "-", a device or pipe, or has another extension. Unknown with a
// usage message when neither says.
OutputFormat SingleFormat(const Options& o, Reporter& report) {
    OutputFormat by_name = o.output == "-" ? OutputFormat::Unknown : FormatOfPath(o.output);
    OutputFormat by_option = o.to.empty() ? OutputFormat::Unknown : FormatOfName(o.to);
    if (by_name != OutputFormat::Unknown && by_option != OutputFormat::Unknown && by_name != by_option) {
        report.Say("--to " + o.to + " contradicts the extension of " + ShownName(o.output));
        return OutputFormat::Unknown;
    }
    if (by_name != OutputFormat::Unknown)
        return by_name;
    if (by_option != OutputFormat::Unknown)
        return by_option;
    if (o.output == "-" || NamesStream(o.output))
        return OutputFormat::Png;
    report.Say("unknown output extension: " + ShownName(o.output) + " (use .raw, .pam, .ppm, .pnm or .png, or --to)");
    return OutputFormat::Unknown;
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
        report.Say(ShownName(o.files[0]) + " is a folder; -r with --out-dir DIR converts the files in it");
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
    if (o.in_place) {
        report.Say("--in-place rewrites one OUT: use -o OUT instead of --out-dir");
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
    const std::string same = OutputIsInput(plan.inputs, plan.outputs);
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

} // namespace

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
    // One file needs the plug-ins identification asks up to the one that
    // claims it (a BMP: one of five; loading all five cost about half a
    // millisecond of a 3 ms conversion). A batch loads all before its
    // workers are forked, for them to share.
    session.lazy = !batch;
    if ((status = OpenSession(o, report, session)))
        return status;
    Context c(o, session, report);
    c.limits.max_pixels = o.max_pixels;
    unsigned jobs = batch ? (o.jobs ? o.jobs : UsableCpus()) : 1;
    jobs = static_cast<unsigned>(std::max<size_t>(1, std::min<size_t>(jobs, plan.inputs.size())));
    c.png_threads = PngThreads(UsableCpus(), jobs);
    // Conversions one at a time have their fresh stream blocks populated
    // by threads of the CPUs they leave idle (stream_memory.h); side by side
    // they have no idle CPUs to spare. A worker does not keep a stream's
    // block for its next file: with the PNG encoding most of a conversion's
    // time, that saved nothing measurable (six 12 Mpix tga32 files, -j 2:
    // wall 1.99 -> 2.06 s, noise) and raised a worker's peak 103 -> 125 MB
    // (the block held beside the next file's input as it is read).
    host::StreamMemory memory(jobs == 1 ? PopulateThreads(UsableCpus()) : 0);
    if (jobs == 1)
        c.stream_memory = &memory;
    Tally tally = RunFiles(c, paths, plan.outputs, jobs, batch && !o.quiet && isatty(fileno(report.err)),
                           [&](const Context& inner, size_t i) {
                               return ConvertOne(inner, plan.inputs[i], plan.outputs[i], plan.format);
                           });
    if (batch && !o.quiet)
        SaySummary(report, tally);
    return tally.worst;
}

} // namespace tool
