// The raw stream's two headers as the host's records: the one conversion
// between raw_stream::Headers and os::BitmapHeader / os::BitmapFrameHeader,
// used by the frame (which keeps the headers it writes in its members) and
// by whatever reads a stream back into records. Only the records' own fields
// are assigned, so it serves any host library that declares them.
#pragma once

#include "os/bitmap.h"
#include "os/rect.h"
#include "raw_stream.h"

namespace frame {

inline raw_stream::Rect ToRect(const os::IRect& r) { return raw_stream::Rect{r.left, r.top, r.right, r.bottom}; }

inline os::IRect ToIRect(const raw_stream::Rect& r) {
    os::IRect out;
    out.left = r.left;
    out.top = r.top;
    out.right = r.right;
    out.bottom = r.bottom;
    return out;
}

// Assigns every field of both records from the headers.
inline void ToRecords(const raw_stream::Headers& h, os::BitmapHeader& header, os::BitmapFrameHeader& frame) {
    header.header_size = h.header_size;
    header.data_size = h.data_size;
    header.reserved = h.reserved;
    header.bounds = ToIRect(h.bounds);
    header.frame_count = h.frame_count;
    header.bytes_per_row = h.bytes_per_row;
    header.color_space = h.color_space;
    frame.header_size = h.frame_header_size;
    frame.data_size = h.frame_data_size;
    frame.time_stamp = h.time_stamp;
    frame.color_space = h.frame_color_space;
    frame.bytes_per_row = h.frame_bytes_per_row;
    frame.frame = ToIRect(h.frame);
}

} // namespace frame
