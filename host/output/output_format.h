// The output formats a conversion can write, and how a name chooses one.
#pragma once

#include <string>

namespace tool {

enum class OutputFormat { Raw, Pam, Ppm, Pnm, Png, Unknown };

// The format chosen by the file name's extension (case-insensitive).
OutputFormat FormatOfPath(const std::string& path);
// The format named "raw", "pam", "ppm", "pnm" or "png" (case-insensitive).
OutputFormat FormatOfName(const std::string& name);
const char* ExtensionOf(OutputFormat format);

} // namespace tool
