// Names as the tool's messages show them, and the few text tests the host
// makes of them.
#pragma once

#include <string>

namespace tool {

// ASCII letters in lower case (option values and extensions, which are ASCII).
std::string Lower(std::string s);

// A name (of a file, an output, a folder) as messages show it: its control
// characters escaped (\n, \r, \t, else \xHH: C0, DEL, and the C1 controls,
// encoded in UTF-8 or as lone bytes), so that no name can forge a line or
// steer a terminal. Everything else, a backslash included, stays as it is.
std::string ShownName(const std::string& name);

// True when `text` is valid UTF-8 (no overlong forms, surrogates or code
// points above U+10FFFF).
bool IsUtf8(const std::string& text);

} // namespace tool
