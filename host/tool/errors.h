// The tool's words for what went wrong, in one place: the exit status and
// the text of an errno, how a name is shown in a message, how the tool ends
// when its reader is gone, and the limits the command line and the signal
// handlers share.
#pragma once

#include <string>

namespace tool {

// How the tool says that memory ran out, wherever it did.
extern const char kOutOfMemory[];

// 1 for a memory shortage (ENOMEM) or an input over --max-input (EFBIG), 2
// for any other usage or I/O error.
int StatusOfErrno(int error_number);
// kOutOfMemory for ENOMEM, else the system's text.
std::string Reason(int error_number);

std::string Lower(std::string s);

// The most conversions -j may run at once.
constexpr unsigned kMaxJobs = 1024;

// A name (of a file, an output, a folder) as messages show it: its control
// characters escaped (\n, \r, \t, else \xHH: C0, DEL, and the C1 controls,
// encoded in UTF-8 or as lone bytes), so that no name can forge a line or
// steer a terminal. Everything else, a backslash included, stays as it is.
std::string ShownName(const std::string& name);

// True when `text` is valid UTF-8 (no overlong forms, surrogates or code
// points above U+10FFFF).
bool IsUtf8(const std::string& text);

// Ends the tool as a filter ends when its reader closed early: by SIGPIPE,
// whose default action is restored first (whatever the tool inherited), so
// that a shell sees 128 + 13. Returns only when the signal did not end it.
void EndBySigpipe();

} // namespace tool
