#include "host/output/resize.h"

// The library's own code, not ours: its warnings are left to it.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-parameter"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#define STB_IMAGE_RESIZE_IMPLEMENTATION
#define STB_IMAGE_RESIZE_STATIC
#include <stb/stb_image_resize.h>
#pragma GCC diagnostic pop

namespace tool {

bool ResizeBgra(const uint8_t* in, int32_t in_width, int32_t in_height, uint8_t* out, int32_t out_width,
                int32_t out_height) {
    // Linear values: the average of the stored values, as area averaging
    // means; alpha (channel 3 of BGRA) weights the colours.
    return stbir_resize_uint8_generic(in, in_width, in_height, in_width * 4, out, out_width, out_height,
                                      out_width * 4, 4, 3, 0, STBIR_EDGE_CLAMP, STBIR_FILTER_BOX,
                                      STBIR_COLORSPACE_LINEAR, nullptr) != 0;
}

} // namespace tool
