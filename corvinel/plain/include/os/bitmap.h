// The records of the raw bitmap stream. Only their fields: how they are laid
// out in the stream is the writer's business. The constructors set the
// rectangles to the empty one and leave every other field unassigned.
#pragma once

#include <cstdint>

#include "os/rect.h"

namespace os {

extern const char* const TRANSLATOR_TYPE_IMAGE;

struct BitmapHeader {
    int32_t header_size;
    int32_t data_size;
    int32_t reserved;
    IRect bounds;
    int32_t frame_count;
    int32_t bytes_per_row;
    int32_t color_space;

    BitmapHeader() {}
};

struct BitmapFrameHeader {
    int32_t header_size;
    int32_t data_size;
    int32_t time_stamp;
    int32_t color_space;
    int32_t bytes_per_row;
    IRect frame;

    BitmapFrameHeader() {}
};

} // namespace os
