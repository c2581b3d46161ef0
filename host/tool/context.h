// What one file's work knows of its command (the options, the session, the
// reporter, the limits) and how it ended.
#pragma once

#include <cstdint>

#include "host/registry/translate.h"
#include "host/tool/options.h"
#include "host/tool/report.h"
#include "host/tool/session.h"
#include "host/tool/tool.h"
#include "host/workers/pool.h"

namespace tool {

enum class Outcome { Converted, Incomplete, Failed, Skipped };

struct Job {
    int status = EXIT_OK;
    Outcome outcome = Outcome::Failed;
    bool out_of_memory = false;
};

struct Context {
    Context(const Options& options, const Session& session, Reporter& report)
        : options(options), session(session), report(report) {}
    const Options& options;
    const Session& session;
    Reporter& report;
    // Threads one PNG encoding may use: the CPUs the conversions leave idle.
    int png_threads = 1;
    host::StreamLimits limits;
    // What the conversions' translations get their stream memory through
    // (null: each stream's block allocated as it comes, nothing populated).
    host::StreamMemory* stream_memory = nullptr;
    // Inside a worker: the task's memory and where it names its temporary files.
    uint64_t memory_limit = 0;
    TaskContext* task = nullptr;
};

} // namespace tool
