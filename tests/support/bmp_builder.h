// Builders of small BMP files for the tests: the headers field by field, the
// colour table, and stored rows encoded independently of the plug-in.
#pragma once

#include <cstdint>
#include <vector>

#include "tests/support/harness.h"

namespace support {

struct BmpFile {
    bool os2 = false;
    uint32_t width = 1, height = 1; // stored as given (a top-down file: -rows)
    unsigned planes = 1, bits = 24;
    uint32_t compression = 0, size_image = 0, clr_used = 0, clr_important = 0;
    std::vector<uint32_t> palette; // 0x00RRGGBB
    std::vector<uint8_t> gap;      // bytes between the colour table and the pixel data
    std::vector<uint8_t> pixels;   // the stored pixel data
    int64_t data_offset = -1;      // -1: where the pixel data really starts

    std::vector<uint8_t> Build() const {
        std::vector<uint8_t> f;
        const size_t header = os2 ? 12 : 40, entry = os2 ? 3 : 4;
        const size_t offset = 14 + header + palette.size() * entry + gap.size();
        f.push_back('B');
        f.push_back('M');
        PutU32(f, static_cast<uint32_t>(offset + pixels.size()));
        PutU32(f, 0);
        PutU32(f, static_cast<uint32_t>(data_offset < 0 ? offset : data_offset));
        PutU32(f, static_cast<uint32_t>(header));
        if (os2) {
            PutU16(f, width);
            PutU16(f, height);
            PutU16(f, planes);
            PutU16(f, bits);
        } else {
            PutU32(f, width);
            PutU32(f, height);
            PutU16(f, planes);
            PutU16(f, bits);
            PutU32(f, compression);
            PutU32(f, size_image);
            PutU32(f, 2835);
            PutU32(f, 2835);
            PutU32(f, clr_used);
            PutU32(f, clr_important);
        }
        for (uint32_t c : palette) {
            f.push_back(static_cast<uint8_t>(c));
            f.push_back(static_cast<uint8_t>(c >> 8));
            f.push_back(static_cast<uint8_t>(c >> 16));
            if (!os2)
                f.push_back(0x5A); // the fourth byte is not used
        }
        f.insert(f.end(), gap.begin(), gap.end());
        f.insert(f.end(), pixels.begin(), pixels.end());
        return f;
    }
};

// Stored rows for `values` (top row first; colour indices at 1, 4 and 8
// bits, 0x00RRGGBB at 24 and 32 bits), bottom row first unless `top_down`.
// Padding bytes and the fourth byte of 32-bit pixels hold junk, which a
// decoder must ignore.
inline std::vector<uint8_t> BmpRows(const std::vector<uint32_t>& values, int width, int height, unsigned bits,
                                      bool top_down = false) {
    std::vector<uint8_t> out;
    const size_t data = bits > 8 ? size_t(bits / 8) * width : (size_t(width) * bits + 7) / 8;
    const size_t stride = (data + 3) / 4 * 4;
    for (int r = 0; r < height; ++r) {
        const int y = top_down ? r : height - 1 - r;
        std::vector<uint8_t> row(stride, 0);
        for (int x = 0; x < width; ++x) {
            const uint32_t v = values[size_t(y) * width + x];
            if (bits >= 24) {
                uint8_t* p = &row[size_t(x) * (bits / 8)];
                p[0] = uint8_t(v);
                p[1] = uint8_t(v >> 8);
                p[2] = uint8_t(v >> 16);
                if (bits == 32)
                    p[3] = uint8_t(0x11 * (x + y));
            } else {
                const size_t bit = size_t(x) * bits;
                row[bit / 8] |= uint8_t(v << (8 - bits - bit % 8));
            }
        }
        for (size_t i = data; i < stride; ++i)
            row[i] = 0xA5;
        out.insert(out.end(), row.begin(), row.end());
    }
    return out;
}

// In an expected picture: a pixel the file holds no data for, which decodes
// transparent black (no 0x00RRGGBB colour has this value).
constexpr uint32_t kBmpMissing = 0xFFFFFFFFu;

// The expected stream for 0x00RRGGBB pixels (top row first): alpha 255, or
// kBmpMissing.
inline std::vector<uint8_t> BmpExpected(int width, int height, const std::vector<uint32_t>& rgb) {
    std::vector<uint32_t> px;
    for (uint32_t c : rgb)
        px.push_back(c == kBmpMissing ? 0u : 0xFF000000u | c);
    return MakeStream(width, height, 1, px);
}

} // namespace support
