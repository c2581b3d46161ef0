// Runs one piece of work per file in the worker processes, at most -j at a
// time, and prints each file's text as it ends.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "host/tool/context.h"
#include "host/tool/tool.h"

namespace tool {

// The CPUs this process may run on.
unsigned UsableCpus();

// Threads for one PNG encoding when `jobs` conversions share `cpus`: the
// CPUs they leave idle, at most 4 (beyond that the encoder gains little for
// twice the CPU time).
int PngThreads(unsigned cpus, unsigned jobs);

// Threads that populate one conversion's stream block beside its decoder,
// out of `cpus` usable CPUs.
int PopulateThreads(unsigned cpus);

struct Tally {
    size_t counts[4] = {0, 0, 0, 0}; // by Outcome
    int worst = EXIT_OK;
};


// Runs body(c, i) for every name in worker processes, at most `jobs` at a
// time, and prints each file's text as it ends (with a progress line when
// asked). A worker that crashed or ran past --timeout fails only its file.
// `outputs` are the files the tasks write (empty: they write none).
Tally RunFiles(const Context& c, const std::vector<std::string>& names, const std::vector<std::string>& outputs,
               unsigned jobs, bool show_progress, const std::function<Job(const Context&, size_t)>& body);

} // namespace tool
