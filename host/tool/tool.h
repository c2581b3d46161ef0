// corvinel-translate: identify, convert and benchmark image files through
// the translator plug-ins. Exit status: 0 success; 1 a decode failed, no
// plug-in recognised a file, or memory ran out; 2 a usage or I/O error.
#pragma once

#include <cstdio>

#include "host/process/status.h"

namespace tool {

// Runs the tool with the process's arguments, printing to `out` and `err`.
int Run(int argc, char** argv, FILE* out, FILE* err);

} // namespace tool
