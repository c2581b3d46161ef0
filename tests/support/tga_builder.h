// A TGA file built field by field for the tests: the 18-byte header, the
// image ID, the colour map and the image data, each as given.
#pragma once

#include <cstdint>
#include <vector>

#include "tests/support/harness.h"

namespace tgatest {

struct Tga {
    uint8_t colour_map_type = 0, image_type = 2;
    uint16_t first_entry = 0, colour_map_length = 0;
    uint8_t entry_size = 0;
    uint16_t width = 1, height = 1;
    uint8_t depth = 24, descriptor = 0;
    std::vector<uint8_t> id, colour_map, data;

    std::vector<uint8_t> File() const {
        std::vector<uint8_t> f;
        support::PutU8(f, static_cast<unsigned>(id.size()));
        support::PutU8(f, colour_map_type);
        support::PutU8(f, image_type);
        support::PutU16(f, first_entry);
        support::PutU16(f, colour_map_length);
        support::PutU8(f, entry_size);
        support::PutU16(f, 0);
        support::PutU16(f, 0);
        support::PutU16(f, width);
        support::PutU16(f, height);
        support::PutU8(f, depth);
        support::PutU8(f, descriptor);
        f.insert(f.end(), id.begin(), id.end());
        f.insert(f.end(), colour_map.begin(), colour_map.end());
        f.insert(f.end(), data.begin(), data.end());
        return f;
    }
};

} // namespace tgatest
