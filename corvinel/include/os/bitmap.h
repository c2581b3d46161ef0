// The two headers of the raw bitmap stream ("image/x-kovrin_trans"): a 40-byte
// bitmap header, then one 36-byte frame header per frame, then the pixel rows.
// The structs mirror the wire layout (the frame writes the bytes itself,
// little-endian whatever the host's byte order).
#pragma once

#include <cstddef>
#include <cstdint>

#include "os/rect.h"

namespace os {

// Every plug-in carries its own copy of this pointer.
static const char* const TRANSLATOR_TYPE_IMAGE = "image/x-kovrin_trans";

struct BitmapHeader {
    int32_t header_size;
    int32_t data_size;
    int32_t reserved;
    IRect bounds;
    int32_t frame_count;
    int32_t bytes_per_row;
    int32_t color_space;

    // The bounds start as the empty rectangle, every other field at 0.
    BitmapHeader() : header_size(0), data_size(0), reserved(0), frame_count(0), bytes_per_row(0), color_space(0) {}
};

struct BitmapFrameHeader {
    int32_t header_size;
    int32_t data_size;
    int32_t time_stamp;
    int32_t color_space;
    int32_t bytes_per_row;
    IRect frame;

    BitmapFrameHeader() : header_size(0), data_size(0), time_stamp(0), color_space(0), bytes_per_row(0) {}
};

static_assert(sizeof(BitmapHeader) == 40, "bitmap header is 40 bytes");
static_assert(offsetof(BitmapHeader, data_size) == 4, "layout");
static_assert(offsetof(BitmapHeader, reserved) == 8, "layout");
static_assert(offsetof(BitmapHeader, bounds) == 12, "layout");
static_assert(offsetof(BitmapHeader, frame_count) == 28, "layout");
static_assert(offsetof(BitmapHeader, bytes_per_row) == 32, "layout");
static_assert(offsetof(BitmapHeader, color_space) == 36, "layout");
static_assert(sizeof(BitmapFrameHeader) == 36, "frame header is 36 bytes");
static_assert(offsetof(BitmapFrameHeader, data_size) == 4, "layout");
static_assert(offsetof(BitmapFrameHeader, time_stamp) == 8, "layout");
static_assert(offsetof(BitmapFrameHeader, color_space) == 12, "layout");
static_assert(offsetof(BitmapFrameHeader, bytes_per_row) == 16, "layout");
static_assert(offsetof(BitmapFrameHeader, frame) == 20, "layout");

} // namespace os
