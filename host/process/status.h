// How the tool's process ends and says what went wrong: the exit statuses,
// the status and the text of an errno, and the most conversions it runs at
// once (which the signal handlers' tables are sized for).
#pragma once

#include <string>

namespace tool {

// 0 success; 1 a decode failed, no plug-in recognised a file, or memory ran
// out; 2 a usage or I/O error.
enum ExitStatus { EXIT_OK = 0, EXIT_DECODE_FAILED = 1, EXIT_USAGE_OR_IO = 2 };

// How the tool says that memory ran out, wherever it did.
extern const char kOutOfMemory[];

// 1 for a memory shortage (ENOMEM) or an input over --max-input (EFBIG), 2
// for any other usage or I/O error.
int StatusOfErrno(int error_number);
// kOutOfMemory for ENOMEM, else the system's text.
std::string Reason(int error_number);

// The most conversions -j may run at once.
constexpr unsigned kMaxJobs = 1024;

} // namespace tool
