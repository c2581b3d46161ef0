// RLE8 and RLE4: runs, absolute runs, end of line, end of bitmap, delta,
// and data that stops, overflows a row or asks for rows past the image.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/bmp_builder.h"

using support::BmpFile;
using support::Decoded;

namespace {

// Distinct colours; entry 0, the fill colour, is not black.
uint32_t Colour(int i) { return uint32_t(i) | uint32_t(255 - i) << 8 | 0x400000u; }

std::vector<uint8_t> RleFile(int width, int height, unsigned bits, const std::vector<uint8_t>& data) {
    BmpFile b;
    b.width = uint32_t(width);
    b.height = uint32_t(height);
    b.bits = bits;
    b.compression = bits == 8 ? 1 : 2;
    b.size_image = uint32_t(data.size()) + 1;
    for (int i = 0; i < (1 << bits); ++i)
        b.palette.push_back(Colour(i));
    b.pixels = data;
    return b.Build();
}

TEST(BmpRle, Commands) {
    constexpr int kMissing = -1; // a pixel of a row the data does not complete
    struct Case {
        const char* what;
        int width, height;
        unsigned bits;
        std::vector<uint8_t> data; // bottom row first
        std::vector<int> indices;  // top row first
        const char* message = nullptr; // the one line printed, if any
    };
    const Case cases[] = {
        {"run, then end of line fills", 4, 1, 8, {3, 5, 0, 0}, {5, 5, 5, 0}},
        {"end of bitmap first", 3, 2, 8, {0, 1}, {0, 0, 0, 0, 0, 0}},
        {"end of bitmap before three rows", 1, 4, 8, {1, 6, 0, 1}, {0, 0, 0, 6}},
        {"RLE4 run alternates nibbles", 5, 1, 4, {5, 0xAB, 0, 1}, {10, 11, 10, 11, 10}},
        {"absolute 3 at 8 bits takes 4 bytes", 5, 1, 8, {0, 3, 1, 2, 3, 0, 1, 7, 0, 1}, {1, 2, 3, 7, 0}},
        {"absolute 3 at 4 bits takes 2 bytes", 5, 1, 4, {0, 3, 0x12, 0x30, 2, 0x45, 0, 1}, {1, 2, 3, 4, 5}},
        {"absolute 5 at 4 bits takes 4 bytes", 6, 1, 4, {0, 5, 0x12, 0x34, 0x50, 0, 1, 0x66, 0, 1},
         {1, 2, 3, 4, 5, 6}},
        {"delta down a row", 8, 3, 8, {2, 1, 0, 2, 2, 1, 1, 2, 0, 1},
         {0, 0, 0, 0, 0, 0, 0, 0, /**/ 0, 0, 0, 0, 2, 0, 0, 0, /**/ 1, 1, 0, 0, 0, 0, 0, 0}},
        {"delta along a row", 8, 1, 8, {0, 3, 1, 2, 3, 0, 0, 2, 2, 0, 1, 4, 0, 1}, {1, 2, 3, 0, 0, 4, 0, 0}},
        {"run cut at the row end", 3, 2, 8, {5, 1, 0, 0, 2, 2, 0, 1}, {2, 2, 0, 1, 1, 1}},
        {"absolute run cut at the row end", 3, 1, 8, {1, 9, 0, 4, 1, 2, 0, 1}, {9, 1, 2}},
        {"end of bitmap after a full row", 2, 2, 8, {2, 1, 0, 1}, {0, 0, 1, 1}},
        {"lines past the last row are ignored", 2, 1, 8, {2, 1, 0, 0, 0, 0, 0, 0, 2, 3, 0, 1}, {1, 1}},
        // Once every row is stored nothing more is read, not even a command
        // that would be malformed.
        {"a cut-off command after the last row", 2, 1, 8, {2, 1, 0, 0, 2}, {1, 1}},
        {"a delta after the last row", 2, 1, 8, {2, 1, 0, 0, 0, 2, 0, 5}, {1, 1}},
        {"delta over two rows fills them", 2, 3, 8, {1, 1, 0, 2, 0, 2, 1, 3, 0, 1}, {0, 3, /**/ 0, 0, /**/ 1, 0}},
        // Data that ends between commands before an end of bitmap: the row
        // in progress and those after it are missing (transparent black),
        // even a row whose pixels are all set but whose end of line is
        // missing.
        {"data ends without end of bitmap", 2, 3, 8, {2, 1, 0, 0, 1, 3}, {kMissing, kMissing, kMissing, kMissing, 1, 1},
         "Image data ends early: 1 of 3 rows decoded\n"},
        {"no data at all", 2, 1, 4, {}, {kMissing, kMissing}, "Image data ends early: 0 of 1 rows decoded\n"},
        {"a full row without its end of line", 2, 2, 8, {2, 1}, {kMissing, kMissing, kMissing, kMissing},
         "Image data ends early: 0 of 2 rows decoded\n"},
        {"the top row without its end of line", 2, 2, 8, {2, 1, 0, 0, 2, 2}, {kMissing, kMissing, 1, 1},
         "Image data ends early: 1 of 2 rows decoded\n"},
        {"rows a delta passes over count", 2, 3, 8, {0, 2, 1, 2}, {kMissing, kMissing, 0, 0, 0, 0},
         "Image data ends early: 2 of 3 rows decoded\n"},
        {"RLE4 cut after an absolute run", 4, 2, 4, {0, 3, 0x12, 0x30, 0, 0, 0, 4, 0x45, 0x67}, {kMissing, kMissing, kMissing, kMissing, 1, 2, 3, 0},
         "Image data ends early: 1 of 2 rows decoded\n"},
        // Complete without an end of bitmap: the last row's end of line
        // reaches the height.
        {"the last row ended by its end of line", 2, 2, 8, {2, 1, 0, 0, 2, 2, 0, 0}, {2, 2, 1, 1}},
        {"a delta into the last row, then its end of line", 2, 2, 8, {0, 2, 1, 1, 0, 0}, {0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Decoded d = support::DecodeAllChunkings("bmp", RleFile(c.width, c.height, c.bits, c.data));
        EXPECT_EQ(d.status, 0);
        EXPECT_EQ(d.messages, c.message ? std::vector<std::string>{c.message} : std::vector<std::string>{});
        std::vector<uint32_t> rgb;
        for (int i : c.indices)
            rgb.push_back(i == kMissing ? support::kBmpMissing : Colour(i));
        EXPECT_EQ(d.stream, support::BmpExpected(c.width, c.height, rgb));
    }
}

TEST(BmpRle, MalformedDataFails) {
    struct Case {
        const char* what;
        unsigned bits;
        std::vector<uint8_t> data;
    };
    const Case cases[] = {
        {"run at the row end", 8, {2, 1, 1, 1}},
        {"absolute run at the row end", 4, {2, 0x11, 0, 3, 0x12, 0x30}},
        {"delta to the row end", 8, {0, 2, 2, 0}},
        {"delta to the row past the image", 8, {0, 2, 0, 2}},
        {"count without its colour", 8, {2}},
        {"escape without its code", 4, {0}},
        {"short delta", 8, {0, 2, 1}},
        {"short absolute run", 8, {0, 3, 1, 2, 3}},
        {"absolute run without its pad byte", 4, {0, 3, 0x12}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Decoded d = support::DecodeAllChunkings("bmp", RleFile(2, 2, c.bits, c.data));
        EXPECT_EQ(d.status, -1);
        EXPECT_EQ(d.messages, std::vector<std::string>{"Error while parsing compressed BMP\n"});
        EXPECT_EQ(d.stream.size(), 76u);
    }
}

// Long rows: runs and deltas far into a 400-pixel row.
TEST(BmpRle, WideRowDelta) {
    std::vector<uint8_t> data;
    for (int i = 0; i < 2; ++i) // 300 pixels of entry 7
        data.insert(data.end(), {150, 7});
    data.insert(data.end(), {0, 2, 2, 0, 1, 9, 0, 0, 0, 1}); // to column 302, one pixel of entry 9
    Decoded d = support::DecodeAllChunkings("bmp", RleFile(400, 2, 8, data));
    ASSERT_EQ(d.status, 0);
    std::vector<uint32_t> rgb(800, Colour(0));
    for (int x = 0; x < 300; ++x)
        rgb[400 + x] = Colour(7);
    rgb[400 + 302] = Colour(9);
    EXPECT_EQ(d.stream, support::BmpExpected(400, 2, rgb));
}

} // namespace
