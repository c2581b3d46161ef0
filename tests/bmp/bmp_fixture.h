// The older names of the BMP file builder, for suites that have not moved to
// tests/support/bmp_builder.h yet. New code uses that header's names.
#pragma once

#include "tests/support/bmp_builder.h"

namespace bmptest {

using Bmp = support::BmpFile;

inline std::vector<uint8_t> StoreRows(const std::vector<uint32_t>& values, int width, int height, unsigned bits,
                                      bool top_down = false) {
    return support::BmpRows(values, width, height, bits, top_down);
}

} // namespace bmptest
