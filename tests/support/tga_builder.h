// TGA files built field by field for the tests: the 18-byte header, the
// image-ID field, the stored colour-map entries and the pixel data, each
// given as the test wants it (nothing is checked, so any field can lie).
#pragma once

#include <cstdint>
#include <vector>

#include "tests/support/harness.h"

namespace support {

struct Tga {
    uint8_t colour_map_type = 0, image_type = 2;
    uint16_t first_entry = 0, colour_map_length = 0;
    uint8_t entry_size = 0;
    uint16_t width = 1, height = 1;
    uint8_t depth = 24, descriptor = 0;
    std::vector<uint8_t> id, colour_map, data;

    // Bytes before the pixel data.
    size_t DataOffset() const { return 18 + id.size() + colour_map.size(); }

    std::vector<uint8_t> File() const {
        std::vector<uint8_t> f;
        PutU8(f, static_cast<unsigned>(id.size()));
        PutU8(f, colour_map_type);
        PutU8(f, image_type);
        PutU16(f, first_entry);
        PutU16(f, colour_map_length);
        PutU8(f, entry_size);
        PutU16(f, 0);
        PutU16(f, 0);
        PutU16(f, width);
        PutU16(f, height);
        PutU8(f, depth);
        PutU8(f, descriptor);
        f.insert(f.end(), id.begin(), id.end());
        f.insert(f.end(), colour_map.begin(), colour_map.end());
        f.insert(f.end(), data.begin(), data.end());
        return f;
    }
};

// Run-length pixel data for `count` pixels in file order: a run packet for
// each stretch of pixels that same(i, j) calls equal, literal packets for
// the rest, at most 128 pixels a packet. put(out, i) appends pixel i's
// stored value.
template <class Same, class Put>
std::vector<uint8_t> PackRle(size_t count, const Same& same, const Put& put) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i < count;) {
        size_t run = 1;
        while (i + run < count && run < 128 && same(i, i + run))
            ++run;
        if (run > 1) {
            PutU8(out, 0x80 | static_cast<unsigned>(run - 1));
            put(out, i);
            i += run;
            continue;
        }
        size_t n = 1;
        while (i + n < count && n < 128 && !(i + n + 1 < count && same(i + n, i + n + 1)))
            ++n;
        PutU8(out, static_cast<unsigned>(n - 1));
        for (size_t j = 0; j < n; ++j)
            put(out, i + j);
        i += n;
    }
    return out;
}

// What the stream keeps of a TGA file's alpha: only 16-bit grey, colour maps
// of 32-bit entries and 32-bit true colour that declares 8 alpha bits carry
// it; every other pixel is opaque.
inline bool TgaKeepsAlpha(const std::vector<uint8_t>& file) {
    if (file.size() < 18)
        return false;
    const unsigned type = file[2] & ~8u, entry_size = file[7], depth = file[16], alpha_bits = file[17] & 0x0Fu;
    return (type == 3 && depth == 16) || (type == 1 && file[1] != 0 && entry_size == 32) ||
           (type == 2 && depth == 32 && alpha_bits == 8);
}

} // namespace support
