// Identification, the header checks with their messages, the colour table,
// the skip to the pixel data and the uncompressed decoders at every depth.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>

#include "os/translator.h"
#include "tests/support/bmp_builder.h"

using support::BmpFile;
using support::BmpExpected;
using support::BmpRows;
using support::Decoded;

namespace {

// Identify answers 0 for a match, -2 for a mismatch, and -1 while the sample has fewer than two
// bytes, so a lone "B" is still undecided. The comparison is case sensitive: "bm" gives -2.
TEST(BmpIdentify, FirstTwoBytesDecide) {
    const host::Plugin* plugin = support::LoadPlugin("bmp");
    // ASSERT rather than EXPECT, because the next line dereferences the pointer and the test has
    // to stop on null.
    ASSERT_NE(plugin, nullptr);
    os::TranslatorNode* node = plugin->node;
    const os::String none;
    struct Case {
        // A std::string with an explicit length carries the last sample past its zero bytes. Built
        // from the bare literal it would end at the first zero and repeat the "BM" case.
        std::string sample;
        int expected;
    } cases[] = {{"", -1}, {"B", -1}, {"BM", 0}, {"MB", -2}, {"BA", -2}, {"bm", -2},
                 {std::string("BM\0\0\xff\xff garbage", 14), 0}};
    for (const Case& c : cases)
        EXPECT_EQ(node->Identify(none, none, c.sample.data(), static_cast<int>(c.sample.size())), c.expected)
            << '"' << c.sample << '"';
}

// A tiny valid file: 2 x 2 at 8 bits with a 2-entry table.
BmpFile TinyMS() {
    // The bytes come to 14 of file header, 40 of MS header, 8 of colour table and two rows of 2
    // pixels padded to 4 bytes: 70 in all, with the pixels at offset 62. The refusal cases below
    // count on these sizes.
    BmpFile b;
    b.width = 2;
    b.height = 2;
    b.bits = 8;
    b.clr_used = 2;
    b.palette = {0x102030, 0xA0B0C0};
    // Indices are listed top row first, although a positive height stores the bottom row first.
    // The two rows differ, so an image decoded upside down would not match.
    b.pixels = BmpRows({0, 1, 1, 0}, 2, 2, 8);
    return b;
}

// The OS/2 header takes 12 bytes and each colour 3, so the table starts at offset 26 and the
// pixels at 32. The table length follows from the depth: 1 bit means 2 entries.
BmpFile TinyOS2() {
    BmpFile b;
    b.os2 = true;
    b.width = 2;
    b.height = 2;
    b.bits = 1;
    b.palette = {0x000000, 0xFFFFFF};
    b.pixels = BmpRows({0, 1, 1, 0}, 2, 2, 1);
    return b;
}

TEST(BmpHeader, TinyFilesDecode) {
    Decoded ms = support::DecodeAllChunkings("bmp", TinyMS().Build());
    EXPECT_EQ(ms.status, 0);
    EXPECT_TRUE(ms.messages.empty());
    EXPECT_EQ(ms.stream, BmpExpected(2, 2, {0x102030, 0xA0B0C0, 0xA0B0C0, 0x102030}));
    Decoded os2 = support::DecodeAllChunkings("bmp", TinyOS2().Build());
    EXPECT_EQ(os2.status, 0);
    EXPECT_EQ(os2.stream, BmpExpected(2, 2, {0, 0xFFFFFF, 0xFFFFFF, 0}));
}

// One field of a valid file changed per case; every refusal prints exactly
// its message, and only refusals after the header checks leave the 76
// header bytes behind.
TEST(BmpHeader, EachCheckRefusesWithItsMessage) {
    struct Case {
        const char* what;
        // Null leaves the base file as it is. The loop tests for that first, since calling an
        // empty std::function throws.
        std::function<void(BmpFile&)> change;
        bool os2;
        // Most cuts fall one byte short of a part: 13 of the 14 file header bytes, 17 of the 18 up
        // to the header size, 53 of 54 for MS, 25 of 26 for OS/2. The cut at 18 keeps just the
        // header size field, which shows that a wrong OS/2 data offset is refused before the rest
        // of that header is read.
        size_t keep; // bytes of the file kept (0: all)
        std::vector<std::string> messages;
        // Refusals that leave 76 bytes come from the table or the skip. With clr_used 200 the
        // table needs 800 bytes where 16 follow the header; an OS/2 file at 4 bits needs 48 where
        // 14 follow. In the gap case the table ends at 62 and 8 bytes remain for a skip of 100.
        size_t stream_size;
    };
    // Messages are compared whole, spelling and line end included, so any edit to the decoder's
    // text has to be repeated here.
    const std::string ms = "Sanity check of the MS header failed ";
    const std::string os2 = "Sanity check of the OS/2 header failed ";
    // The size limits sit at the edge of a signed 32-bit count of 4-byte pixels: 23171 x 23171 x 4
    // is 2147580964, just over 2147483647, while 23170 squared would fit; 1 x 536870912 x 4 is
    // exactly 2^31. Height 0x80000000 is the one negative value whose magnitude does not fit an
    // int32. Cases that set a compression also set size_image, except the one about the image
    // size, so that the intended field is what gets refused. Important colours are compared with
    // the raw clr_used, so 1 against 0 is refused although 0 stands for 256 entries at 8 bits.
    const Case cases[] = {
        {"no file header", nullptr, false, 13, {"Unable to read file header\n"}, 0},
        {"no header size", nullptr, false, 17, {"Unable to read header size\n"}, 0},
        {"short MS header", nullptr, false, 53, {"Unable to read file MS header\n"}, 0},
        {"zero width", [](BmpFile& b) { b.width = 0; }, false, 0, {ms + "(invalid size)\n"}, 0},
        {"zero height", [](BmpFile& b) { b.height = 0; }, false, 0, {ms + "(invalid size)\n"}, 0},
        {"negative width", [](BmpFile& b) { b.width = uint32_t(-2); }, false, 0, {ms + "(invalid size)\n"}, 0},
        {"top-down RLE8",
         [](BmpFile& b) { b.height = uint32_t(-2), b.compression = 1, b.size_image = 4; }, false, 0,
         {ms + "(invalid size)\n"}, 0},
        {"two planes", [](BmpFile& b) { b.planes = 2; }, false, 0, {ms + "(invalid number of planes)\n"}, 0},
        {"16 bits", [](BmpFile& b) { b.bits = 16; }, false, 0, {ms + "(invalid type)\n"}, 0},
        {"2 bits", [](BmpFile& b) { b.bits = 2; }, false, 0, {ms + "(invalid type)\n"}, 0},
        {"bit fields", [](BmpFile& b) { b.compression = 3, b.size_image = 4; }, false, 0, {ms + "(invalid type)\n"}, 0},
        {"RLE4 at 8 bits", [](BmpFile& b) { b.compression = 2, b.size_image = 4; }, false, 0, {ms + "(invalid type)\n"}, 0},
        {"RLE8 at 24 bits", [](BmpFile& b) { b.bits = 24, b.compression = 1, b.size_image = 4; }, false, 0,
         {ms + "(invalid type)\n"}, 0},
        {"RLE without image size", [](BmpFile& b) { b.compression = 1; }, false, 0, {ms + "(invalid image size)\n"}, 0},
        {"more important colours", [](BmpFile& b) { b.clr_important = 3; }, false, 0,
         {ms + "(invalid nujmber of colours used)\n"}, 0},
        {"important colours, none used", [](BmpFile& b) { b.clr_used = 0, b.clr_important = 1; }, false, 0,
         {ms + "(invalid nujmber of colours used)\n"}, 0},
        {"too large", [](BmpFile& b) { b.width = 23171, b.height = 23171; }, false, 0,
         {"Unable to allocate enough memory\n"}, 0},
        {"too tall", [](BmpFile& b) { b.width = 1, b.height = 536870912; }, false, 0,
         {"Unable to allocate enough memory\n"}, 0},
        {"top-down too tall", [](BmpFile& b) { b.width = 1, b.height = 0x80000000u; }, false, 0,
         {"Unable to allocate enough memory\n"}, 0},
        {"short colour table", [](BmpFile& b) { b.clr_used = 200; }, false, 0, {"Not enough data for palette\n"}, 76},
        {"huge colour count", [](BmpFile& b) { b.clr_used = 0xFFFFFFFFu; }, false, 0, {"Not enough data for palette\n"}, 76},
        {"gap beyond the data", [](BmpFile& b) { b.data_offset = 54 + 8 + 100; }, false, 0,
         {"Skiping 100 number of bytes\n", "Unable to skip 100 bytes\n"}, 76},
        {"OS/2 data offset", [](BmpFile& b) { b.data_offset = 25; }, true, 18,
         {os2 + "(wrong data offset 25 bytes)\n"}, 0},
        {"short OS/2 header", nullptr, true, 25, {"Unable to read header"}, 0},
        {"OS/2 zero width", [](BmpFile& b) { b.width = 0; }, true, 0, {os2 + "(invalid size)\n"}, 0},
        {"OS/2 zero height", [](BmpFile& b) { b.height = 0; }, true, 0, {os2 + "(invalid size)\n"}, 0},
        {"OS/2 planes", [](BmpFile& b) { b.planes = 0; }, true, 0, {os2 + "(invalid number of planes)\n"}, 0},
        {"OS/2 32 bits", [](BmpFile& b) { b.bits = 32; }, true, 0, {os2 + "(invalid type)\n"}, 0},
        {"OS/2 too large", [](BmpFile& b) { b.width = 65535, b.height = 65535; }, true, 0,
         {"Unable to allocate enough memory\n"}, 0},
        {"OS/2 short colour table", [](BmpFile& b) { b.bits = 4; }, true, 0, {"Not enough data for palette\n"}, 76},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh file per case keeps one case's change from leaking into the next.
        BmpFile b = c.os2 ? TinyOS2() : TinyMS();
        if (c.change)
            c.change(b);
        // The cut is made on the built bytes, so the header fields still describe the whole file.
        std::vector<uint8_t> file = b.Build();
        if (c.keep)
            file.resize(c.keep);
        Decoded d = support::DecodeAllChunkings("bmp", file);
        EXPECT_EQ(d.status, -1);
        EXPECT_EQ(d.messages, c.messages);
        EXPECT_EQ(d.stream.size(), c.stream_size);
    }
    // Any header size but 40 and 12.
    for (uint32_t size : {108u, 124u, 64u, 0u}) {
        std::vector<uint8_t> file = TinyMS().Build();
        // Offset 14 holds the low byte of the little-endian header size. The sizes tried are all
        // below 256 and the upper three bytes are already zero, so one byte sets the whole field.
        file[14] = uint8_t(size);
        Decoded d = support::Decode("bmp", file);
        EXPECT_EQ(d.status, -1);
        EXPECT_EQ(d.messages, std::vector<std::string>{"Unsupported header size (" + std::to_string(size) + " bytes)\n"});
    }
}

// The pixel data is found through data_offset: gaps are skipped with a
// notice, colour tables are as long as clr_used says.
TEST(BmpHeader, ColourTableAndGapLocateThePixels) {
    struct Case {
        const char* what;
        std::function<void(BmpFile&)> change;
        std::vector<std::string> messages;
    };
    // Colours are written 0xRRGGBB. Entries 9 (red) and 12 (blue) are both used by idx, so
    // exchanged channels would show.
    const std::vector<uint32_t> pal16 = {0x000000, 0x800000, 0x008000, 0x808000, 0x000080, 0x800080,
                                         0x008080, 0xC0C0C0, 0x808080, 0xFF0000, 0x00FF00, 0xFFFF00,
                                         0x0000FF, 0xFF00FF, 0x00FFFF, 0xFFFFFF};
    std::vector<uint32_t> pal256(256);
    // Each entry is a grey with two red bits flipped: 3 gives 0x030303 ^ 0x300000 = 0x330303. Red
    // thus differs from blue in every entry, and no two entries are equal.
    for (int i = 0; i < 256; ++i)
        pal256[i] = uint32_t(i) * 0x010101u ^ 0x00300000u;
    // No index exceeds 15, so the same pixels are valid with the 16-entry and the 256-entry
    // tables. A width of 3 leaves one padding byte per row.
    const std::vector<uint32_t> idx = {3, 15, 9, 0, 12, 7}; // 3 x 2 at 8 bits
    const Case cases[] = {
        {"16 entries", [&](BmpFile& b) { b.clr_used = 16, b.palette = pal16; }, {}},
        {"0 means 256 entries", [&](BmpFile& b) { b.clr_used = 0, b.palette = pal256; }, {}},
        {"gap of 6", [&](BmpFile& b) { b.palette = pal16, b.clr_used = 16, b.gap = {1, 2, 3, 4, 5, 6}; },
         {"Skiping 6 number of bytes\n"}},
        // Entries past 256 are read and dropped.
        {"300 entries", [&](BmpFile& b) {
             // The table fills 1200 bytes, 176 of them past entry 256. Unless those are consumed
             // as table, they would be reported as a gap, and this case expects no message.
             b.clr_used = 300;
             b.palette = pal256;
             b.palette.resize(300, 0x123456);
         }, {}},
        {"3000 entries", [&](BmpFile& b) {
             // Here 2744 entries, 10976 bytes, lie past the 256 that are kept.
             b.clr_used = 3000;
             b.palette = pal256;
             b.palette.resize(3000, 0x654321);
         }, {}},
        {"gap of 70000", [&](BmpFile& b) { b.palette = pal16, b.clr_used = 16, b.gap.assign(70000, 0x77); },
         {"Skiping 70000 number of bytes\n"}},
        {"OS/2 768-byte table", [&](BmpFile& b) { b.os2 = true, b.palette = pal256; }, {}},
        {"OS/2 gap of 10", [&](BmpFile& b) { b.os2 = true, b.palette = pal256, b.gap.assign(10, 0xEE); },
         {"Skiping 10 number of bytes\n"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        BmpFile b;
        b.width = 3;
        b.height = 2;
        b.bits = 8;
        b.pixels = BmpRows(idx, 3, 2, 8);
        c.change(b);
        Decoded d = support::DecodeAllChunkings("bmp", b.Build());
        EXPECT_EQ(d.status, 0);
        EXPECT_EQ(d.messages, c.messages);
        // The expected colours are looked up in the case's own table, so this has to come after
        // the change has been applied.
        std::vector<uint32_t> rgb;
        for (uint32_t i : idx)
            rgb.push_back(b.palette[i]);
        EXPECT_EQ(d.stream, BmpExpected(3, 2, rgb));
    }
    // 24 bits: a colour table in the gap is skipped.
    BmpFile b;
    b.width = 1;
    b.height = 1;
    // The depth and clr_used keep the builder's defaults, so these 16 entries of 4 bytes are the
    // 64 bytes named in the notice.
    b.palette = pal16;
    // A pixel is stored blue, green, red, and the fourth byte pads the row to a multiple of four.
    b.pixels = {0x33, 0x22, 0x11, 0x00};
    Decoded d = support::Decode("bmp", b.Build());
    EXPECT_EQ(d.status, 0);
    EXPECT_EQ(d.messages, std::vector<std::string>{"Skiping 64 number of bytes\n"});
    EXPECT_EQ(d.stream, BmpExpected(1, 1, {0x112233}));
}

// Every depth, at widths that expose row padding, bottom-up and top-down,
// Windows and OS/2.
TEST(BmpPixels, EveryDepthAndWidth) {
    // The fixed seed gives the same palettes and pixels on every run, so a failure can be
    // repeated.
    std::mt19937 rng(7);
    for (unsigned bits : {1u, 4u, 8u, 24u, 32u}) {
        // Rows are padded to 4 bytes, and the widths hit different remainders: at 24 bits, width 1
        // takes 3 + 1 bytes, 5 takes 15 + 1, and 16 takes 48 with none. At 1 bit, widths 9 and 17
        // spill one pixel into a further byte.
        for (int width : {1, 3, 5, 9, 16, 17}) {
            for (int form = 0; form < 3; ++form) { // 0 bottom-up, 1 top-down, 2 OS/2
                // An OS/2 header with 32 bits is refused by the header checks, so there is nothing
                // to decode.
                if (form == 2 && bits == 32)
                    continue;
                SCOPED_TRACE("bits " + std::to_string(bits) + " width " + std::to_string(width) + " form " +
                             std::to_string(form));
                const int height = 3;
                BmpFile b;
                b.os2 = form == 2;
                b.bits = bits;
                b.width = uint32_t(width);
                // A top-down image is marked by a negative height stored in the unsigned field: -3
                // becomes 0xFFFFFFFD.
                b.height = form == 1 ? uint32_t(-height) : uint32_t(height);
                std::vector<uint32_t> values(size_t(width) * height), rgb;
                if (bits <= 8) {
                    // The table gets all 2^bits entries, since clr_used is not set here and the
                    // indices below are drawn from that full range.
                    for (unsigned i = 0; i < (1u << bits); ++i)
                        b.palette.push_back(rng() & 0xFFFFFF);
                    for (uint32_t& v : values) {
                        v = rng() % (1u << bits);
                        rgb.push_back(b.palette[v]);
                    }
                } else {
                    for (uint32_t& v : values) {
                        v = rng() & 0xFFFFFF;
                        rgb.push_back(v);
                    }
                }
                // The row order passed here has to agree with the sign of the height above;
                // otherwise the picture would come out upside down.
                b.pixels = BmpRows(values, width, height, bits, form == 1);
                Decoded d = support::DecodeAllChunkings("bmp", b.Build());
                EXPECT_EQ(d.status, 0);
                EXPECT_TRUE(d.messages.empty());
                EXPECT_EQ(d.stream, BmpExpected(width, height, rgb));
            }
        }
    }
}

// The bit order inside a byte, as the layout defines it.
TEST(BmpPixels, FirstPixelIsInTheHighBits) {
    BmpFile one;
    one.width = 10;
    one.bits = 1;
    one.palette = {0x0000FF, 0xFF0000};
    // 0x80 has only its top bit set, so pixel 0 is red and the other nine are blue. Read from the
    // low bit, pixel 7 would be red instead. Ten pixels need 2 bytes, padded to 4.
    one.pixels = {0x80, 0x00, 0x00, 0x00};
    std::vector<uint32_t> rgb(10, 0x0000FF);
    rgb[0] = 0xFF0000;
    EXPECT_EQ(support::Decode("bmp", one.Build()).stream, BmpExpected(10, 1, rgb));

    BmpFile four;
    four.width = 3;
    four.bits = 4;
    four.palette = {0, 0x111111, 0x222222, 0x333333};
    four.clr_used = 4;
    // The half bytes are 1, 2, 3 and F. The F lies beyond the width of 3 and must not show, though
    // it is no valid index into the 4 entries.
    four.pixels = {0x12, 0x3F, 0x00, 0x00};
    EXPECT_EQ(support::Decode("bmp", four.Build()).stream, BmpExpected(3, 1, {0x111111, 0x222222, 0x333333}));
}

// Data that ends early still yields the whole image: the stored rows it
// does not hold whole are transparent black, and one line says how many rows
// were decoded. Every depth, both row orders, cut at the first pixel byte,
// inside the second stored row, after two whole rows, and not at all.
TEST(BmpPixels, DataThatEndsEarlyIsSaidOnce) {
    const int width = 5, height = 4;
    std::mt19937 rng(11);
    for (unsigned bits : {1u, 4u, 8u, 24u, 32u}) {
        for (int form = 0; form < 3; ++form) { // 0 bottom-up, 1 top-down, 2 OS/2
            if (form == 2 && bits == 32)
                continue;
            BmpFile b;
            b.os2 = form == 2;
            b.bits = bits;
            b.width = width;
            b.height = form == 1 ? uint32_t(-height) : uint32_t(height);
            std::vector<uint32_t> values(size_t(width) * height), rgb;
            for (unsigned i = 0; bits <= 8 && i < (1u << bits); ++i)
                b.palette.push_back(rng() & 0xFFFFFF);
            for (uint32_t& v : values) {
                v = bits <= 8 ? rng() % (1u << bits) : rng() & 0xFFFFFF;
                rgb.push_back(bits <= 8 ? b.palette[v] : v);
            }
            const std::vector<uint8_t> stored = BmpRows(values, width, height, bits, form == 1);
            // The division is exact because every stored row has the same padded length: for width
            // 5 that is 4, 4, 8, 16 and 20 bytes at 1, 4, 8, 24 and 32 bits.
            const size_t row_bytes = stored.size() / height;
            struct Cut {
                size_t bytes;
                // A row counts only when its padding is there too. At 1 bit the single extra byte
                // of the second cut already holds all 5 pixels of its row, yet that row is
                // expected to be missing.
                int rows; // whole stored rows the bytes hold
            } cuts[] = {{0, 0}, {row_bytes + 1, 1}, {2 * row_bytes, 2}, {stored.size(), height}};
            for (const Cut& cut : cuts) {
                SCOPED_TRACE("bits " + std::to_string(bits) + " form " + std::to_string(form) + " bytes " +
                             std::to_string(cut.bytes));
                // Only the pixel bytes are replaced; the header and table go on declaring all four
                // rows.
                b.pixels.assign(stored.begin(), stored.begin() + cut.bytes);
                Decoded d = support::DecodeAllChunkings("bmp", b.Build());
                // Missing rows are reported by a message, not by failure.
                EXPECT_EQ(d.status, 0);
                std::vector<std::string> messages;
                if (cut.rows < height)
                    messages.push_back("Image data ends early: " + std::to_string(cut.rows) + " of 4 rows decoded\n");
                EXPECT_EQ(d.messages, messages);
                // Stored rows come bottom row first, unless top-down.
                std::vector<uint32_t> expected = rgb;
                for (int stored_row = cut.rows; stored_row < height; ++stored_row) {
                    // With one whole row stored, the missing stored rows 1, 2, 3 are image rows 2,
                    // 1, 0 in a bottom-up file, so the top goes missing, and rows 1, 2, 3 in a
                    // top-down one.
                    const int y = form == 1 ? stored_row : height - 1 - stored_row;
                    std::fill_n(expected.begin() + y * width, width, support::kBmpMissing);
                }
                EXPECT_EQ(d.stream, BmpExpected(width, height, expected));
            }
        }
    }
}

// Indices past the colours the file sets are opaque black.
TEST(BmpPixels, ColoursTheTableLacksAreBlack) {
    BmpFile pal;
    pal.width = 3;
    pal.bits = 8;
    pal.clr_used = 2;
    pal.palette = {0x445566, 0x778899};
    // Index 2 is the first past the two entries and 255 the last possible one. The 0 expected for
    // them is a colour, unlike the transparent value that marks missing rows.
    pal.pixels = {1, 2, 255, 0};
    EXPECT_EQ(support::Decode("bmp", pal.Build()).stream, BmpExpected(3, 1, {0x778899, 0, 0}));
}

// A tiny file that declares a large image costs one fill, not a read per row.
TEST(BmpPixels, LargeDeclaredImageWithoutData) {
    BmpFile b;
    b.width = 4000;
    b.height = 3000;
    b.bits = 8;
    // The only colour is white, so pixels wrongly decoded as index 0 would not pass for the zeros
    // expected below.
    b.palette = {0xFFFFFF};
    b.clr_used = 1;
    Decoded d = support::Decode("bmp", b.Build());
    EXPECT_EQ(d.status, 0);
    // The size is 48000076 bytes. ASSERT stops the test here if it is wrong, before the far corner
    // is read from the stream.
    ASSERT_EQ(d.stream.size(), 76u + 4000u * 3000u * 4u);
    support::StreamView v = support::ParseStream(d.stream);
    // Zero in all four bytes is transparent black; the two opposite corners stand for the whole
    // fill.
    EXPECT_EQ(v.Pixel(0, 0), 0u);
    EXPECT_EQ(v.Pixel(3999, 2999), 0u);
}

} // namespace
