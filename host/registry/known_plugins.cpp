/*
 * Matches plug-in names and captured messages against one constant table, so that the host can
 * order identification, tell truncated images and memory shortages apart, and explain refusals.
 * The functions keep no state; HeldRows builds on EndsEarly.
 */
#include "host/registry/known_plugins.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "host/registry/registry.h"

namespace host {

namespace {

const KnownRefusal kRefusals[] = {
    {"bmp", "Unsupported header size (108 bytes)\n", "BMP with a 108- or 124-byte info header"},
    {"bmp", "Unsupported header size (124 bytes)\n", "BMP with a 108- or 124-byte info header"},
    {"bmp", "Sanity check of the MS header failed (invalid type)\n", "16-bit BMP and BMP with bit-field masks"},
    {"tga", "TGA image type not supported 2\n", "TGA true-colour images at 8 bits per pixel"},
    {"xpm", "Sanity check of the XPM image failed (invalid number of characters per pixel)\n",
     "XPM with 0 characters per pixel"},
};

} // namespace

// Filled by position, so the order must follow the fields of KnownPlugins; the count follows the
// refusal table by itself.
const KnownPlugins kKnownPlugins = {
    "tga",
    "Image data ends early: ",
    "Unable to allocate enough memory\n",
    kRefusals,
    std::size(kRefusals),
};

bool AskedLast(const std::string& name) { return name == kKnownPlugins.asked_last; }

bool EndsEarly(const std::vector<std::string>& messages, uint64_t* rows) {
    const size_t prefix = std::strlen(kKnownPlugins.ends_early);
    for (const auto& m : messages) {
        if (m.compare(0, prefix, kKnownPlugins.ends_early) != 0)
            continue;
        const char* number = m.c_str() + prefix;
        char* end = nullptr;
        const long long decoded = std::strtoll(number, &end, 10);
        // "Image data ends early: 12 of 40 rows decoded" stores 12. Without a readable,
        // non-negative number `rows` is left untouched, yet the result is still true.
        if (rows && end != number && decoded >= 0)
            *rows = static_cast<uint64_t>(decoded);
        return true;
    }
    return false;
}

RowsHeld HeldRows(const std::vector<std::string>& messages, const raw_stream::Layout* layout) {
    RowsHeld held;
    held.incomplete = layout && layout->missing_rows > 0;
    held.rows = layout ? layout->rows_present : 0;
    // The layout's count is already in place and stands unless the message carries a number: 40
    // rows present but 12 announced gives 12, incomplete.
    if (EndsEarly(messages, &held.rows))
        held.incomplete = true;
    return held;
}

// Compares whole messages, final newline included, not just a prefix.
bool SaidOutOfMemory(const std::vector<std::string>& messages) {
    return std::find(messages.begin(), messages.end(), kKnownPlugins.out_of_memory) != messages.end();
}

// Needs both the plug-in's name and its exact line to match; the first fitting table entry wins,
// whatever the order of the messages.
std::string RefusalHint(const Plugin& plugin, const std::vector<std::string>& messages) {
    for (size_t i = 0; i < kKnownPlugins.refusal_count; ++i) {
        const KnownRefusal& known = kKnownPlugins.refusals[i];
        if (plugin.name == known.plugin)
            for (const auto& m : messages)
                if (m == known.line)
                    return std::string(" (see corvinel-translate(1), WHAT IS NOT DECODED: ") + known.what + ")";
    }
    return std::string();
}

} // namespace host
