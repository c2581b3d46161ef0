// Builders of small XBM files for the tests: a picture of bits, its data
// numbers in the 8-bit (X11) and 16-bit (X10) forms, and the C source
// around them, encoded independently of the plug-in.
#pragma once

#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "tests/support/harness.h"

namespace support {

// A picture of set (1) and clear (0) bits, top row first.
struct XbmPicture {
    int width = 0, height = 0;
    std::vector<int> bits;

    static XbmPicture Random(int width, int height, unsigned seed) {
        XbmPicture p{width, height, std::vector<int>(static_cast<size_t>(width) * height)};
        std::mt19937 rng(seed);
        for (int& b : p.bits)
            b = static_cast<int>(rng() & 1);
        return p;
    }
    int At(int x, int y) const { return bits[static_cast<size_t>(y) * width + x]; }
    std::vector<uint32_t> Pixels() const {
        std::vector<uint32_t> out;
        for (int b : bits)
            out.push_back(b ? 0xFF000000u : 0xFFFFFFFFu); // set: black
        return out;
    }
    std::vector<uint8_t> Stream() const { return MakeStream(width, height, 1, Pixels()); }
};

inline std::string XbmHex(unsigned v, int digits) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%0*x", digits, v);
    return text;
}

// The picture's data numbers: 8-bit bytes or 16-bit words, bit 0 leftmost.
// Bits beyond the width (and so the X10 spare byte) are filled with junk,
// which a decoder must ignore.
inline std::vector<unsigned> XbmWords(const XbmPicture& p, int word_bits, unsigned seed = 7) {
    std::mt19937 rng(seed);
    std::vector<unsigned> out;
    const int per_row = (p.width + word_bits - 1) / word_bits;
    for (int y = 0; y < p.height; ++y)
        for (int w = 0; w < per_row; ++w) {
            unsigned v = 0;
            for (int k = 0; k < word_bits; ++k) {
                const int x = w * word_bits + k;
                const unsigned bit = x < p.width ? static_cast<unsigned>(p.At(x, y)) : rng() & 1;
                v |= bit << k;
            }
            out.push_back(v);
        }
    return out;
}

inline std::string XbmHeader(int width, int height, const std::string& type) {
    return "#define img_width " + std::to_string(width) + "\n#define img_height " + std::to_string(height) +
           "\nstatic " + type + " img_bits[] = {\n";
}

inline std::string XbmBody(const std::vector<unsigned>& words, int digits) {
    std::string out;
    for (size_t i = 0; i < words.size(); ++i)
        out += (i % 12 ? ", " : i ? ",\n   " : "   ") + XbmHex(words[i], digits);
    return out + "};\n";
}

inline std::string XbmX11(const XbmPicture& p, const std::string& type = "unsigned char") {
    return XbmHeader(p.width, p.height, type) + XbmBody(XbmWords(p, 8), 2);
}
inline std::string XbmX10(const XbmPicture& p) { return XbmHeader(p.width, p.height, "short") + XbmBody(XbmWords(p, 16), 4); }

} // namespace support
