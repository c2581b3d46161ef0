// os::IRect: an integer rectangle, left, top, right, bottom (inclusive edges).
// A new rectangle is the empty one.
#pragma once

#include <cstdint>

namespace os {

struct IRect {
    int32_t left;
    int32_t top;
    int32_t right;
    int32_t bottom;

    IRect() : left(999999), top(999999), right(-999999), bottom(-999999) {}
};

} // namespace os
