// Writing a decoded raw bitmap stream to disk: exactly as handed out (.raw),
// or as a netpbm PAM (RGB_ALPHA) or PNG (RGBA, libpng) image. Files are
// written under a temporary name and renamed into place on success, so a
// failure never leaves a half-written output behind.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tool {

enum class OutputFormat { Raw, Pam, Png, Unknown };

// The format chosen by the file name's extension (case-insensitive).
OutputFormat FormatOfPath(const std::string& path);
const char* ExtensionOf(OutputFormat format);

// What the two headers at the start of a stream announce.
struct StreamLayout {
    int32_t width = 0;
    int32_t height = 0;
    int32_t bytes_per_row = 0;
    int32_t color_space = 0;
    size_t rows_present = 0; // complete rows the stream holds
    size_t missing_rows = 0; // rows announced but not (completely) in the stream
};

// Reads the headers; false (with `error`) when the stream is too short or
// its headers are inconsistent.
bool ParseLayout(const uint8_t* stream, size_t size, StreamLayout& layout, std::string* error);

// Writes `stream` to `path` in `format`; false (with `error`) when the file
// cannot be written. For PAM and PNG, `layout` is the stream's, from
// ParseLayout, and rows the stream lacks are written as transparent black.
bool WriteOutput(const std::string& path, OutputFormat format, const uint8_t* stream, size_t size,
                 const StreamLayout& layout, std::string* error);

} // namespace tool
