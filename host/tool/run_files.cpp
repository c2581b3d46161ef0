#include "host/tool/run_files.h"

#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "host/output/output_file.h"
#include "host/process/status.h"
#include "host/text/names.h"
#include "host/tool/context.h"
#include "host/tool/problems.h"
#include "host/tool/report.h"
#include "host/tool/tool.h"
#include "host/workers/memory.h"
#include "host/workers/pool.h"

namespace tool {

unsigned UsableCpus() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        int count = CPU_COUNT(&set);
        if (count > 0)
            return static_cast<unsigned>(count);
    }
    return std::max(1u, std::thread::hardware_concurrency());
}

int PngThreads(unsigned cpus, unsigned jobs) {
    unsigned share = jobs ? cpus / jobs : cpus;
    return static_cast<int>(std::max(1u, std::min(share, 4u)));
}

int PopulateThreads(unsigned cpus) { return static_cast<int>(std::min(cpus > 1 ? cpus - 1 : 0u, 3u)); }

namespace {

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
    {
        Reporter capture(out, err);
        Context c(parent.options, parent.session, capture);
        c.png_threads = parent.png_threads;
        c.limits = parent.limits;
        c.stream_memory = parent.stream_memory;
        c.memory_limit = task.memory_limit();
        c.task = &task;
        Job job;
        const size_t failed_loads = parent.session.registry.Failures().size();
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
        reply.out_of_memory = job.out_of_memory;
        try {
            reply.warnings = LoadWarnings(parent.session.registry, failed_loads);
        } catch (const std::bad_alloc&) {
        }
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
    void Writing(const std::string&) override {}
    int WriteInPlace(int staging, int out, uint64_t size) override { return WriteStagedInPlace(staging, out, size); }
    uint64_t memory_limit() const override { return 0; }
};

// How a worker a signal ended is told of: killed while it wrote OUT, a
// crash of the decode for a fault, or killed while it decoded.
std::string SignalEnd(const TaskEnd& end) {
    const std::string number = std::to_string(end.signal);
    if (!end.writing.empty())
        return "killed by signal " + number + " while writing " + ShownName(end.writing);
    // A SIGPIPE here did not come from a reader closing a stream (that case
    // is told apart before): nothing but the plug-in itself can have raised it.
    switch (end.signal) {
    case SIGSEGV: case SIGBUS: case SIGABRT: case SIGFPE: case SIGILL: case SIGSYS: case SIGTRAP: case SIGPIPE:
        return "decode crashed (signal " + number + ")";
    }
    return "killed by signal " + number + " while decoding";
}

// A worker that SIGPIPE ended while it wrote a stream met a reader that
// closed early (`-o - | head`): no crash, nothing said; the tool ends by
// SIGPIPE itself once the pool is cleaned up. `output` is the task's OUT
// (null: the task writes no file).
bool EndedByClosedReader(Reporter& report, const TaskEnd& end, const std::string* output) {
    if (end.kind != TaskEnd::Crashed || end.signal != SIGPIPE || !output || !NamesStream(*output))
        return false;
    report.reader_closed = true;
    return true;
}

} // namespace

Tally RunFiles(const Context& c, const std::vector<std::string>& names, const std::vector<std::string>& outputs,
               unsigned jobs, bool show_progress, const std::function<Job(const Context&, size_t)>& body) {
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
        if (!r.warnings.empty())
            c.report.Print(r.warnings, kNothing);
        c.report.Print(c.options.quiet && r.status == EXIT_OK ? kNothing : r.err, r.out);
        if (r.status != EXIT_OK && r.err.empty() && r.out_of_memory) // no memory was left for its own words
            c.report.Say(ShownName(names[i]) + ": " + kOutOfMemory);
        count(r.status, r.outcome);
    };
    EndFn ended = [&](size_t i, const TaskEnd& end) {
        if (EndedByClosedReader(c.report, end, i < outputs.size() ? &outputs[i] : nullptr)) {
            count(EXIT_USAGE_OR_IO, static_cast<int>(Outcome::Failed));
            return;
        }
        char limit[32];
        std::snprintf(limit, sizeof limit, "%g", c.options.timeout);
        if (end.kind == TaskEnd::TimedOut)
            c.report.Say(ShownName(names[i]) + ": the decode took longer than the limit of " + limit +
                         " s (--timeout)");
        else if (end.signal)
            c.report.Say(ShownName(names[i]) + ": " + SignalEnd(end));
        else
            c.report.Say(ShownName(names[i]) + ": decode ended without a result (exit status " +
                         std::to_string(end.exit_code) + ")");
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

} // namespace tool
