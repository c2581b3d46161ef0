// Builder of small XPM files for the tests: the C source around a header
// string, colour strings and row strings, laid out as writers lay it out.
#pragma once

#include <string>
#include <vector>

namespace support {

// An XPM file from its header, colour strings and row strings.
inline std::string XpmText(const std::string& header, const std::vector<std::string>& colours,
                           const std::vector<std::string>& rows) {
    std::string text = "/* XPM */\nstatic char *image[] = {\n\"" + header + "\",\n";
    for (const auto& c : colours)
        text += "\"" + c + "\",\n";
    for (size_t i = 0; i < rows.size(); ++i)
        text += "\"" + rows[i] + (i + 1 < rows.size() ? "\",\n" : "\"\n");
    return text + "};\n";
}

} // namespace support
