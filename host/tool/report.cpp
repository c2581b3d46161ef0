/*
 * Splits plug-in messages into lines and formats sizes for the tool's reports, keeping no state
 * between calls.
 */
#include "host/tool/report.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace tool {

std::vector<std::string> MessageLines(const std::vector<std::string>& messages) {
    std::vector<std::string> lines;
    for (const auto& m : messages) {
        for (size_t start = 0; start < m.size();) {
            size_t end = m.find('\n', start);
            size_t stop = end == std::string::npos ? m.size() : end;
            lines.push_back(m.substr(start, stop - start));
            // Steps past the line feed, so "a\nb\n" gives "a" and "b" with no empty line after
            // them.
            start = stop + 1;
        }
        if (m.empty())
            lines.emplace_back();
    }
    return lines;
}

std::string BytesText(uint64_t bytes) {
    const char* units[] = {"KiB", "MiB", "GiB", "TiB"};
    std::string text = std::to_string(bytes) + " bytes";
    // The largest unit that divides exactly wins: 1048576 becomes "1 MiB", but 1536 stays "1536
    // bytes".
    for (int shift = 10, i = 0; i < 4; shift += 10, ++i)
        if (bytes >= (uint64_t(1) << shift) && bytes % (uint64_t(1) << shift) == 0)
            text = std::to_string(bytes >> shift) + " " + units[i];
    return text;
}

std::string MpixText(uint64_t pixels) {
    char text[64];
    const double mpix = static_cast<double>(pixels) / double(1 << 20);
    // Whole multiples, zero included, print without decimals. Below 0.1 one decimal could show
    // 0.0, so 1000 pixels print as 0.000954.
    if (pixels % (uint64_t(1) << 20) == 0)
        std::snprintf(text, sizeof text, "%llu", static_cast<unsigned long long>(pixels >> 20));
    else if (mpix >= 0.1)
        std::snprintf(text, sizeof text, "%.1f", mpix);
    else
        std::snprintf(text, sizeof text, "%.6f", mpix);
    return text;
}

} // namespace tool
