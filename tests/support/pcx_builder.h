// Builders for PCX test files: the 128-byte header, run-length scanlines,
// the 256-colour palette, and the pixels a decoder must give for raw planes.
// Shared by the pcx suites and the end-to-end and regression tests.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/harness.h"

namespace support {
namespace pcx {

struct Header {
    uint8_t manufacturer = 10, version = 5, encoding = 1, bits = 8;
    int xmin = 0, ymin = 0, xmax = 0, ymax = 0;
    uint8_t planes = 1;
    unsigned bytes_per_line = 1;
    std::vector<uint8_t> palette = std::vector<uint8_t>(48, 0); // 16 x RGB

    void Size(int width, int height) {
        xmax = xmin + width - 1;
        ymax = ymin + height - 1;
    }
    std::vector<uint8_t> Bytes() const {
        std::vector<uint8_t> h;
        PutU8(h, manufacturer);
        PutU8(h, version);
        PutU8(h, encoding);
        PutU8(h, bits);
        for (int v : {xmin, ymin, xmax, ymax})
            PutU16(h, static_cast<unsigned>(v) & 0xFFFF);
        PutU16(h, 72);
        PutU16(h, 72);
        h.insert(h.end(), palette.begin(), palette.end());
        PutU8(h, 0);
        PutU8(h, planes);
        PutU16(h, bytes_per_line);
        PutU16(h, 1);
        h.resize(128, 0);
        return h;
    }
};

// Run-length encodes one scanline (its planes one after another). Runs may
// cross from one plane into the next, never past the end of the scanline.
inline std::vector<uint8_t> Encode(const std::vector<uint8_t>& line) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i < line.size();) {
        size_t n = 1;
        while (i + n < line.size() && n < 63 && line[i + n] == line[i])
            ++n;
        if (n > 1 || line[i] >= 0xC0) {
            out.push_back(static_cast<uint8_t>(0xC0 | n));
        }
        out.push_back(line[i]);
        i += n;
    }
    return out;
}

// A 256-colour palette section: marker then 768 bytes, colour i = (i, 255 - i, i / 2).
inline std::vector<uint8_t> Palette256(uint8_t marker = 12) {
    std::vector<uint8_t> p{marker};
    for (int i = 0; i < 256; ++i) {
        p.push_back(static_cast<uint8_t>(i));
        p.push_back(static_cast<uint8_t>(255 - i));
        p.push_back(static_cast<uint8_t>(i / 2));
    }
    return p;
}
inline uint32_t Palette256Colour(unsigned i) { return 0xFF000000u | i << 16 | (255 - i) << 8 | i / 2; }

inline uint32_t Rgb(unsigned r, unsigned g, unsigned b) { return 0xFF000000u | r << 16 | g << 8 | b; }
inline uint32_t HeaderColour(const Header& h, unsigned i) {
    return Rgb(h.palette[3 * i], h.palette[3 * i + 1], h.palette[3 * i + 2]);
}

// The colour of pixel x of a scanline given as its raw planes, by the
// format's rules (bits as stated in the header, after the version 5 rule).
inline uint32_t Expected(const Header& h, unsigned bits, const std::vector<uint8_t>& line, unsigned x) {
    const unsigned bpl = h.bytes_per_line;
    switch (bits) {
    case 1: {
        unsigned index = 0;
        for (unsigned k = 0; k < h.planes; ++k)
            index |= ((line[k * bpl + x / 8] >> (7 - x % 8)) & 1u) << k;
        // One plane with entries 0 and 1 alike: black and white.
        if (h.planes == 1 && HeaderColour(h, 0) == HeaderColour(h, 1))
            return index ? Rgb(255, 255, 255) : Rgb(0, 0, 0);
        return HeaderColour(h, index);
    }
    case 2:
        return HeaderColour(h, (line[x / 4] >> (6 - 2 * (x % 4))) & 3u);
    case 4:
        return HeaderColour(h, x % 2 ? line[x / 2] & 15u : line[x / 2] >> 4);
    case 8:
        return Palette256Colour(line[x]);
    default:
        return Rgb(line[x], line[bpl + x], line[2 * bpl + x]);
    }
}

inline std::vector<uint8_t> Concat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The stream's two headers for an image with the given edges.
inline std::vector<uint8_t> StreamHeaders(int xmin, int ymin, int xmax, int ymax) {
    const int width = xmax - xmin + 1, height = ymax - ymin + 1;
    std::vector<uint8_t> s;
    for (uint32_t v : {40u, 0u, 0u, uint32_t(xmin), uint32_t(ymin), uint32_t(xmax), uint32_t(ymax), 1u,
                       uint32_t(width * 4), 1u, 36u, uint32_t(width * 4 * height), 0u, 1u, uint32_t(width * 4),
                       uint32_t(xmin), uint32_t(ymin), uint32_t(xmax), uint32_t(ymax)})
        PutU32(s, v);
    return s;
}

// Takes `n` bytes out of a translator or a byte queue, whose Read hands out
// up to the bytes asked for; fewer when it runs dry.
template <class Source>
std::vector<uint8_t> ReadAll(Source& source, size_t n) {
    std::vector<uint8_t> out(n);
    size_t done = 0;
    while (done < n) {
        int got = source.Read(out.data() + done, static_cast<int>(std::min<size_t>(n - done, INT32_MAX)));
        if (got <= 0)
            break;
        done += static_cast<size_t>(got);
    }
    out.resize(done);
    return out;
}

inline std::vector<uint8_t> Pixels(const std::vector<uint32_t>& pixels) {
    std::vector<uint8_t> s;
    for (uint32_t p : pixels)
        PutU32(s, p);
    return s;
}

} // namespace pcx
} // namespace support
