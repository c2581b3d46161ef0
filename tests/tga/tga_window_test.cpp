// The tga decoder's reads through its input window, white-box: with the
// window made small, every packet, value and row straddles its end
// somewhere, and the stream is still exactly the picture; at the default
// size, a file of several windows gives the picture too.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/harness.h"
#include "tests/support/tga_builder.h"
#include "tga.h"

namespace {

using support::PutU8;

// The decode through an input window of `window` bytes (0: the default).
support::Decoded Decode(const std::vector<uint8_t>& file, size_t window) {
    TGATrans t;
    return support::DecodeWith(t, file, 0, window);
}
size_t DefaultWindow() { return TGATrans().InputWindowSize(); }
using support::Tga;

// A picture of stretches of equal pixels of every length from 1 to 200
// (runs, runs cut at 128 pixels) between stretches of distinct pixels
// (literal packets), over rows of an odd width. 0xAARRGGBB, top row first.
std::vector<uint32_t> Picture(int w, int h) {
    std::vector<uint32_t> p;
    uint32_t seed = 0x12345678;
    for (int length = 1; p.size() < size_t(w) * size_t(h); length = length % 200 + 1) {
        seed = seed * 1664525u + 1013904223u;
        p.insert(p.end(), static_cast<size_t>(length), seed);
        for (int i = 0; i < length * 5 % 130; ++i)
            p.push_back(seed ^ static_cast<uint32_t>(i + 1) * 0x01030507u);
    }
    p.resize(size_t(w) * size_t(h));
    return p;
}

// The picture as a 32-bit true-colour file declaring 8 alpha bits, which
// decodes to exactly its pixels, or as a 24-bit one, which decodes to them
// opaque; stored in the descriptor's row order and with `id` bytes of
// image-ID to shift every packet against the window.
Tga Store(const std::vector<uint32_t>& picture, int w, int h, int depth, uint8_t descriptor, bool rle, size_t id) {
    Tga t;
    t.image_type = rle ? 10 : 2;
    t.depth = static_cast<uint8_t>(depth);
    t.width = static_cast<uint16_t>(w);
    t.height = static_cast<uint16_t>(h);
    t.descriptor = static_cast<uint8_t>(descriptor | (depth == 32 ? 8 : 0));
    t.id.assign(id, 0xEE);
    std::vector<uint32_t> order;
    for (int fr = 0; fr < h; ++fr) {
        const int y = descriptor & 0x20 ? fr : h - 1 - fr;
        order.insert(order.end(), picture.begin() + y * w, picture.begin() + (y + 1) * w);
    }
    auto put = [&](std::vector<uint8_t>& out, size_t i) {
        for (int shift = 0; shift < depth; shift += 8)
            PutU8(out, order[i] >> shift & 0xFF);
    };
    if (rle) {
        t.data = support::PackRle(
            order.size(), [&](size_t i, size_t j) { return order[i] == order[j]; }, put);
    } else {
        for (size_t i = 0; i < order.size(); ++i)
            put(t.data, i);
    }
    return t;
}

std::vector<uint8_t> Expected(const std::vector<uint32_t>& picture, int w, int h, int depth) {
    std::vector<uint32_t> pixels = picture;
    if (depth == 24)
        for (uint32_t& p : pixels)
            p |= 0xFF000000u;
    return support::MakeStream(w, h, 1, pixels);
}

TEST(TgaWindow, SmallWindowsGiveThePicture) {
    const int w = 37, h = 23;
    const std::vector<uint32_t> picture = Picture(w, h);
    for (int depth : {24, 32})
        for (bool rle : {false, true})
            for (uint8_t descriptor : {0x00, 0x20})
                for (size_t id : {0, 1, 2}) {
                    const std::vector<uint8_t> file = Store(picture, w, h, depth, descriptor, rle, id).File();
                    const std::vector<uint8_t> expected = Expected(picture, w, h, depth);
                    for (size_t window : {1, 2, 3, 4, 5, 7, 13, 64, 111, 515}) {
                        SCOPED_TRACE(std::to_string(depth) + (rle ? " rle" : " raw") + ", descriptor " +
                                     std::to_string(descriptor) + ", id " + std::to_string(id) + ", window " +
                                     std::to_string(window));
                        const support::Decoded r = Decode(file, window);
                        ASSERT_EQ(r.status, 0);
                        EXPECT_TRUE(r.messages.empty()) << r.AllMessages();
                        EXPECT_TRUE(r.stream == expected);
                    }
                }
}

// Short files through small windows: the same stream and line as through
// the default window.
TEST(TgaWindow, SmallWindowsEndWhereTheDataEnds) {
    const int w = 37, h = 23;
    const std::vector<uint32_t> picture = Picture(w, h);
    for (bool rle : {false, true})
        for (uint8_t descriptor : {0x00, 0x20}) {
            std::vector<uint8_t> file = Store(picture, w, h, 24, descriptor, rle, 0).File();
            file.resize(file.size() * 2 / 3);
            const support::Decoded reference = Decode(file, 0);
            ASSERT_EQ(reference.status, 0);
            EXPECT_FALSE(reference.messages.empty());
            for (size_t window : {1, 2, 3, 5, 64}) {
                SCOPED_TRACE(std::string(rle ? "rle" : "raw") + ", descriptor " + std::to_string(descriptor) +
                             ", window " + std::to_string(window));
                const support::Decoded r = Decode(file, window);
                EXPECT_EQ(r.status, 0);
                EXPECT_EQ(r.messages, reference.messages);
                EXPECT_TRUE(r.stream == reference.stream);
            }
        }
}

// Run-length data of several default windows: packets straddle each
// window's end, at three different offsets.
TEST(TgaWindow, LargeFileThroughTheDefaultWindow) {
    const int w = 1001, h = 700;
    const std::vector<uint32_t> picture = Picture(w, h);
    for (uint8_t descriptor : {0x00, 0x20})
        for (size_t id : {0, 1, 2}) {
            SCOPED_TRACE("descriptor " + std::to_string(descriptor) + ", id " + std::to_string(id));
            const std::vector<uint8_t> file = Store(picture, w, h, 32, descriptor, true, id).File();
            ASSERT_GT(file.size(), 3 * DefaultWindow());
            const support::Decoded r = Decode(file, DefaultWindow());
            ASSERT_EQ(r.status, 0);
            EXPECT_TRUE(r.messages.empty()) << r.AllMessages();
            EXPECT_TRUE(r.stream == Expected(picture, w, h, 32));
        }
}

} // namespace
