// The commands, each in a file of its own; cli.cpp dispatches to them.
#pragma once

#include "host/tool/options.h"
#include "host/tool/report.h"

namespace tool {

// convert: IN -o OUT, or a batch into --out-dir; the exit status.
int Convert(const Options& o, Reporter& report);

// identify: one line (or JSON object) per file.
int Identify(const Options& o, Reporter& report);

// bench: read the file once, decode it once untimed (it warms the code and
// checks the file decodes), then time the runs.
int Bench(const Options& o, Reporter& report);

// list: the plug-ins found, and those that failed to load.
int List(const Options& o, Reporter& report);

} // namespace tool
