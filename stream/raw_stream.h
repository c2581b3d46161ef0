// The raw bitmap stream ("image/x-kovrin_trans"): a 40-byte bitmap header,
// a 36-byte frame header, then rows of 32-bit BGRA pixels, top row first.
// Every header field is a 32-bit little-endian integer in declaration order;
// rectangles are left, top, right, bottom. This is the one place that knows
// that layout: the translator frame writes the headers through it, and the
// tool, its benchmarks and the tests read them and count rows through it.
// Header-only and free of the host's records (common/stream_records.h
// converts to them), so a plug-in carries it without importing anything.
#pragma once

#include <cstddef>
#include <cstdint>

namespace raw_stream {

constexpr size_t kBitmapHeaderBytes = 40;
constexpr size_t kFrameHeaderBytes = 36;
constexpr size_t kHeadersBytes = kBitmapHeaderBytes + kFrameHeaderBytes;

inline void PutLE32(uint8_t* p, int32_t v) {
    const uint32_t u = static_cast<uint32_t>(v);
    p[0] = static_cast<uint8_t>(u);
    p[1] = static_cast<uint8_t>(u >> 8);
    p[2] = static_cast<uint8_t>(u >> 16);
    p[3] = static_cast<uint8_t>(u >> 24);
}

inline int32_t GetLE32(const uint8_t* p) {
    return static_cast<int32_t>(uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24);
}

struct Rect {
    int32_t left = 0, top = 0, right = 0, bottom = 0;
};

// Every field of both headers, in stream order.
struct Headers {
    // The bitmap header.
    int32_t header_size = 0;
    int32_t data_size = 0;
    int32_t reserved = 0;
    Rect bounds;
    int32_t frame_count = 0;
    int32_t bytes_per_row = 0;
    int32_t color_space = 0;
    // The frame header.
    int32_t frame_header_size = 0;
    int32_t frame_data_size = 0;
    int32_t time_stamp = 0;
    int32_t frame_color_space = 0;
    int32_t frame_bytes_per_row = 0;
    Rect frame;
};

// The headers every decoder writes for one frame of `width` x `height`
// pixels (bytes_per_row and the frame's data size are the caller's to keep
// within int32_t) within `bounds`: the bitmap header's data size 0, one
// frame, both colour spaces alike, no time stamp.
inline Headers ImageHeaders(const Rect& bounds, int32_t width, int32_t height, int32_t color_space) {
    Headers h;
    h.header_size = static_cast<int32_t>(kBitmapHeaderBytes);
    h.bounds = bounds;
    h.frame_count = 1;
    h.bytes_per_row = width * 4;
    h.color_space = color_space;
    h.frame_header_size = static_cast<int32_t>(kFrameHeaderBytes);
    h.frame_data_size = width * 4 * height;
    h.frame_color_space = color_space;
    h.frame_bytes_per_row = h.bytes_per_row;
    h.frame = bounds;
    return h;
}
inline Headers ImageHeaders(int32_t width, int32_t height, int32_t color_space) {
    return ImageHeaders(Rect{0, 0, width - 1, height - 1}, width, height, color_space);
}

// Writes both headers as their kHeadersBytes bytes.
inline void Encode(const Headers& h, uint8_t* out) {
    const int32_t fields[] = {h.header_size,       h.data_size,           h.reserved,        h.bounds.left,
                              h.bounds.top,        h.bounds.right,        h.bounds.bottom,   h.frame_count,
                              h.bytes_per_row,     h.color_space,         h.frame_header_size, h.frame_data_size,
                              h.time_stamp,        h.frame_color_space,   h.frame_bytes_per_row, h.frame.left,
                              h.frame.top,         h.frame.right,         h.frame.bottom};
    static_assert(sizeof fields == kHeadersBytes, "both headers are 19 fields");
    for (const int32_t field : fields) {
        PutLE32(out, field);
        out += 4;
    }
}

// Reads both headers from the first kHeadersBytes of `size` bytes; false
// when there are fewer.
inline bool Decode(const uint8_t* in, size_t size, Headers& h) {
    if (size < kHeadersBytes)
        return false;
    int32_t* const fields[] = {&h.header_size,       &h.data_size,         &h.reserved,          &h.bounds.left,
                               &h.bounds.top,        &h.bounds.right,      &h.bounds.bottom,     &h.frame_count,
                               &h.bytes_per_row,     &h.color_space,       &h.frame_header_size, &h.frame_data_size,
                               &h.time_stamp,        &h.frame_color_space, &h.frame_bytes_per_row, &h.frame.left,
                               &h.frame.top,         &h.frame.right,       &h.frame.bottom};
    for (int32_t* field : fields) {
        *field = GetLE32(in);
        in += 4;
    }
    return true;
}

// What a reader of the stream needs: the image's size and the rows a stream
// of a given length holds.
struct Layout {
    int32_t width = 0;
    int32_t height = 0;
    int32_t bytes_per_row = 0;
    int32_t color_space = 0;
    uint64_t rows_present = 0; // complete rows in the stream, at most height
    uint64_t missing_rows = 0; // rows announced but not (completely) there

    uint64_t pixel_bytes() const { return static_cast<uint64_t>(bytes_per_row) * static_cast<uint64_t>(height); }
    // Sets rows_present and missing_rows for a stream of `stream_size` bytes
    // (headers included).
    void CountRows(uint64_t stream_size) {
        const uint64_t pixels = stream_size > kHeadersBytes ? stream_size - kHeadersBytes : 0;
        const uint64_t rows = bytes_per_row > 0 ? pixels / static_cast<uint64_t>(bytes_per_row) : 0;
        rows_present = rows < static_cast<uint64_t>(height) ? rows : static_cast<uint64_t>(height);
        missing_rows = static_cast<uint64_t>(height) - rows_present;
    }
};

enum class LayoutError { None, Short, Inconsistent };

// The layout announced by the headers at the front of a stream of which
// `size` bytes are at hand (rows counted over those bytes). Short when they
// hold fewer than both headers; Inconsistent when the header sizes are not
// 40 and 36, the bounds are empty, or a row is not the width's four bytes
// per pixel within int32_t.
inline LayoutError ReadLayout(const uint8_t* stream, size_t size, Layout& layout) {
    Headers h;
    if (!Decode(stream, size, h))
        return LayoutError::Short;
    const int64_t width = int64_t(h.bounds.right) - h.bounds.left + 1;
    const int64_t height = int64_t(h.bounds.bottom) - h.bounds.top + 1;
    if (h.header_size != int32_t(kBitmapHeaderBytes) || h.frame_header_size != int32_t(kFrameHeaderBytes) ||
        width <= 0 || height <= 0 || width > INT32_MAX / 4 || height > INT32_MAX || h.bytes_per_row != width * 4)
        return LayoutError::Inconsistent;
    layout.width = static_cast<int32_t>(width);
    layout.height = static_cast<int32_t>(height);
    layout.bytes_per_row = h.bytes_per_row;
    layout.color_space = h.color_space;
    layout.CountRows(size);
    return LayoutError::None;
}

} // namespace raw_stream
