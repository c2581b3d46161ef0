// os::IRect: an integer rectangle, left, top, right, bottom (inclusive edges).
#pragma once

#include <cstdint>

namespace os {

struct IRect {
    int32_t left = 999999;
    int32_t top = 999999;
    int32_t right = -999999;
    int32_t bottom = -999999;

    IRect() = default;
    IRect(int32_t l, int32_t t, int32_t r, int32_t b) : left(l), top(t), right(r), bottom(b) {}
    bool operator==(const IRect& o) const {
        return left == o.left && top == o.top && right == o.right && bottom == o.bottom;
    }
};

static_assert(sizeof(IRect) == 16, "IRect is four 32-bit integers");

} // namespace os
