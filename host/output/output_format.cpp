/*
 * Turns a path or a bare format name into an OutputFormat and back; a path is reduced to the text
 * after its last dot, and whatever matches nothing becomes Unknown.
 */
#include "host/output/output_format.h"

#include "host/text/names.h"

namespace tool {

OutputFormat FormatOfPath(const std::string& path) {
    size_t dot = path.rfind('.');
    size_t slash = path.rfind('/');
    // A dot before the last slash belongs to a folder: "out.d/png" has them at 3 and 5, so no
    // extension.
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
        return OutputFormat::Unknown;
    return FormatOfName(path.substr(dot + 1));
}

OutputFormat FormatOfName(const std::string& name) {
    std::string ext = Lower(name);
    if (ext == "raw")
        return OutputFormat::Raw;
    if (ext == "pam")
        return OutputFormat::Pam;
    if (ext == "ppm")
        return OutputFormat::Ppm;
    if (ext == "pnm")
        return OutputFormat::Pnm;
    if (ext == "png")
        return OutputFormat::Png;
    return OutputFormat::Unknown;
}

const char* ExtensionOf(OutputFormat format) {
    switch (format) {
    case OutputFormat::Raw: return "raw";
    case OutputFormat::Pam: return "pam";
    case OutputFormat::Ppm: return "ppm";
    case OutputFormat::Pnm: return "pnm";
    case OutputFormat::Png: return "png";
    case OutputFormat::Unknown: break;
    }
    // Unknown gets an empty string, never null.
    return "";
}

} // namespace tool
