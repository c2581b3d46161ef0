/*
 * Compares the lines a plug-in printed with fixed texts to learn how many rows the file held,
 * whether memory ran out, and whether the man page explains a refusal. HeldRows starts from the
 * stream's layout and lets the plug-in's own line, found by EndsEarly, overrule it. No state is
 * kept between calls. Matching is by exact bytes, so a plug-in line that is reworded is no longer
 * recognised.
 */
#include "host/tool/known_plugins.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "host/registry/translate.h"
#include "host/output/stream_sinks.h"

namespace tool {

namespace {

const char kEndsEarly[] = "Image data ends early: ";

} // namespace

bool EndsEarly(const std::vector<std::string>& messages, uint64_t* rows) {
    for (const auto& m : messages) {
        // The 1 taken off is the terminating NUL, which sizeof counts; a message shorter than the
        // prefix compares unequal.
        if (m.compare(0, sizeof kEndsEarly - 1, kEndsEarly) != 0)
            continue;
        const char* number = m.c_str() + sizeof kEndsEarly - 1;
        char* end = nullptr;
        const long long decoded = std::strtoll(number, &end, 10);
        // For "12 of 40 rows decoded" strtoll stops at the space and gives 12. Without a number
        // the line still counts as an early end, and *rows keeps the caller's value.
        if (rows && end != number && decoded >= 0)
            *rows = static_cast<uint64_t>(decoded);
        return true;
    }
    return false;
}

RowsHeld HeldRows(const std::vector<std::string>& messages, const StreamLayout* layout) {
    RowsHeld held;
    held.incomplete = layout && layout->missing_rows > 0;
    held.rows = layout ? layout->rows_present : 0;
    // With 40 rows present in the layout and a line that says 12, the result is 12 rows,
    // incomplete.
    if (EndsEarly(messages, &held.rows))
        held.incomplete = true;
    return held;
}

namespace {

// Refusals the man page explains under WHAT IS NOT DECODED, by the
// plug-in's exact line: files other programs open that these plug-ins
// refuse by their formats' rules. Lines that many faults share (a broken
// run, an impossible size) give no hint.
struct KnownRefusal {
    const char* plugin;
    const char* line;
    const char* what;
};
const KnownRefusal kKnownRefusals[] = {
    {"bmp", "Unsupported header size (108 bytes)\n", "BMP with a 108- or 124-byte info header"},
    {"bmp", "Unsupported header size (124 bytes)\n", "BMP with a 108- or 124-byte info header"},
    {"bmp", "Sanity check of the MS header failed (invalid type)\n", "16-bit BMP and BMP with bit-field masks"},
    {"tga", "TGA image type not supported 2\n", "TGA true-colour images at 8 bits per pixel"},
    {"xpm", "Sanity check of the XPM image failed (invalid number of characters per pixel)\n",
     "XPM with 0 characters per pixel"},
};

} // namespace

std::string RefusalHint(const host::Plugin& plugin, const std::vector<std::string>& messages) {
    for (const auto& known : kKnownRefusals)
        if (plugin.name == known.plugin)
            for (const auto& m : messages)
                if (m == known.line)
                    return std::string(" (see corvinel-translate(1), WHAT IS NOT DECODED: ") + known.what + ")";
    return std::string();
}

// A message must equal the whole line, its newline included.
bool SaidOutOfMemory(const std::vector<std::string>& messages) {
    static const char kPluginOutOfMemory[] = "Unable to allocate enough memory\n";
    return std::find(messages.begin(), messages.end(), kPluginOutOfMemory) != messages.end();
}

} // namespace tool
