// The image resizer of the stb libraries, behind one call, so that its
// implementation is compiled once, on its own.
#pragma once

#include <cstdint>

namespace tool {

// Scales the BGRA pixels of an in_width x in_height image (rows following
// one another directly) to out_width x out_height into `out`, by area
// averaging (a box filter) weighted by alpha: a transparent pixel's colour
// does not bleed into its neighbours'. False when memory ran out.
bool ResizeBgra(const uint8_t* in, int32_t in_width, int32_t in_height, uint8_t* out, int32_t out_width,
                int32_t out_height);

} // namespace tool
