// The two headers of the raw bitmap stream ("image/x-kovrin_trans"): a 40-byte
// bitmap header, then one 36-byte frame header per frame, then the pixel rows.
// The structs mirror the wire layout; Serialize writes them little-endian
// whatever the host's byte order.
#pragma once

#include <cstddef>
#include <cstdint>

#include "os/rect.h"

namespace os {

// Every plug-in carries its own copy of this pointer.
static const char* const TRANSLATOR_TYPE_IMAGE = "image/x-kovrin_trans";

struct BitmapHeader {
    enum { SIZE = 40 };
    int32_t header_size;
    int32_t data_size;
    int32_t reserved;
    IRect bounds;
    int32_t frame_count;
    int32_t bytes_per_row;
    int32_t color_space;

    // Only the bounds are set, to the empty rectangle; `reserved` stays as
    // callers leave it, so it starts at 0 here for a deterministic stream.
    BitmapHeader() : header_size(0), data_size(0), reserved(0), frame_count(0), bytes_per_row(0), color_space(0) {}

    void Serialize(uint8_t out[SIZE]) const;
};

struct BitmapFrameHeader {
    enum { SIZE = 36 };
    int32_t header_size;
    int32_t data_size;
    int32_t time_stamp;
    int32_t color_space;
    int32_t bytes_per_row;
    IRect frame;

    BitmapFrameHeader() : header_size(0), data_size(0), time_stamp(0), color_space(0), bytes_per_row(0) {}

    void Serialize(uint8_t out[SIZE]) const;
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

namespace detail {
inline void PutLE32(uint8_t* p, int32_t v) {
    uint32_t u = static_cast<uint32_t>(v);
    p[0] = static_cast<uint8_t>(u);
    p[1] = static_cast<uint8_t>(u >> 8);
    p[2] = static_cast<uint8_t>(u >> 16);
    p[3] = static_cast<uint8_t>(u >> 24);
}
inline void PutRect(uint8_t* p, const IRect& r) {
    PutLE32(p, r.left);
    PutLE32(p + 4, r.top);
    PutLE32(p + 8, r.right);
    PutLE32(p + 12, r.bottom);
}
} // namespace detail

inline void BitmapHeader::Serialize(uint8_t out[SIZE]) const {
    detail::PutLE32(out + 0, header_size);
    detail::PutLE32(out + 4, data_size);
    detail::PutLE32(out + 8, reserved);
    detail::PutRect(out + 12, bounds);
    detail::PutLE32(out + 28, frame_count);
    detail::PutLE32(out + 32, bytes_per_row);
    detail::PutLE32(out + 36, color_space);
}

inline void BitmapFrameHeader::Serialize(uint8_t out[SIZE]) const {
    detail::PutLE32(out + 0, header_size);
    detail::PutLE32(out + 4, data_size);
    detail::PutLE32(out + 8, time_stamp);
    detail::PutLE32(out + 12, color_space);
    detail::PutLE32(out + 16, bytes_per_row);
    detail::PutRect(out + 20, frame);
}

} // namespace os
