// White-box: the translator reads through an input window whose size never
// changes what a file decodes to. Windows of a few bytes put every header
// field, colour entry, gap and stored row across refills.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bmp.h"
#include "tests/support/bmp_builder.h"

namespace {

// Decodes each file once with window 0 as the reference and again with windows of 1 to 1000 bytes,
// then requires the same status, messages and stream. It drives BMPTrans directly, since the
// window size is passed along with the translator. The file set mixes valid images with data that
// ends early, malformed runs, a short table and a gap past the end, so error paths are compared as
// well.
support::Decoded DecodeThroughWindow(const std::vector<uint8_t>& file, size_t window) {
    BMPTrans translator;
    return support::DecodeWith(translator, file, 0, window);
}

// Builds a file with a computed pattern, or with the given bytes as pixel data when compression is
// set.
std::vector<uint8_t> File(unsigned bits, int width, int height, bool top_down, uint32_t compression = 0,
                          std::vector<uint8_t> pixels = {}) {
    support::BmpFile b;
    b.bits = bits;
    b.width = uint32_t(width);
    b.height = top_down ? uint32_t(-height) : uint32_t(height);
    b.compression = compression;
    // A compressed file with image size 0 is refused at the header, so any nonzero value will do
    // here.
    b.size_image = compression ? 1 : 0;
    std::vector<uint32_t> values(size_t(width) * height);
    for (size_t i = 0; i < values.size(); ++i)
        values[i] = bits <= 8 ? uint32_t(i * 7 % (1u << bits)) : uint32_t(i * 0x0A0B0C);
    for (unsigned i = 0; bits <= 8 && i < (1u << bits); ++i)
        b.palette.push_back(i * 0x030507u);
    b.pixels = compression ? pixels : support::BmpRows(values, width, height, bits, top_down);
    return b.Build();
}

TEST(BmpWindow, WindowSizeNeverChangesTheOutcome) {
    std::vector<std::pair<std::string, std::vector<uint8_t>>> files = {
        {"1 bit", File(1, 17, 3, false)},
        {"4 bits top-down", File(4, 9, 3, true)},
        {"8 bits", File(8, 5, 4, false)},
        {"24 bits", File(24, 19, 3, false)},
        {"32 bits top-down", File(32, 6, 2, true)},
        {"RLE8", File(8, 6, 3, false, 1, {3, 5, 0, 3, 1, 2, 3, 0, 0, 0, 0, 2, 2, 1, 2, 9, 0, 1})},
        {"RLE4", File(4, 7, 2, false, 2, {5, 0xAB, 0, 0, 0, 5, 0x12, 0x34, 0x50, 0, 0, 1})},
        {"RLE8 ending early", File(8, 4, 3, false, 1, {4, 1, 0, 0, 2, 2})},
        {"RLE8 malformed", File(8, 4, 3, false, 1, {4, 1, 1, 1})},
    };
    std::vector<uint8_t> cut = File(24, 7, 5, false);
    // Seven pixels at 24 bits fill 24 bytes a row, 120 in all. The 90 left hold three whole rows
    // and 18 bytes of the fourth.
    cut.resize(cut.size() - 30);
    files.push_back({"24 bits ending early", cut});
    support::BmpFile gap;
    gap.bits = 8;
    gap.clr_used = 300;
    gap.palette.assign(300, 0x112233);
    gap.gap.assign(100, 0xEE);
    gap.pixels = {7, 0, 0, 0};
    files.push_back({"long table and a gap", gap.Build()});
    gap.gap.clear();
    // The offset asks for a 200-byte gap after the 1200-byte table, but only the 4 pixel bytes are
    // there.
    gap.data_offset = 54 + 1200 + 200;
    files.push_back({"gap beyond the data", gap.Build()});
    std::vector<uint8_t> short_table = File(8, 2, 2, false);
    // Keeps 100 of the 1024 table bytes.
    short_table.resize(54 + 100);
    files.push_back({"short colour table", short_table});

    for (const auto& file : files) {
        SCOPED_TRACE(file.first);
        const support::Decoded whole = DecodeThroughWindow(file.second, 0);
        // The header must have been written even when the decode fails later; otherwise a file
        // refused early would compare equal without testing the table, gap or rows.
        ASSERT_GE(whole.stream.size(), 76u);
        for (size_t window : {1, 2, 3, 7, 64, 1000}) {
            SCOPED_TRACE("window " + std::to_string(window));
            const support::Decoded o = DecodeThroughWindow(file.second, window);
            EXPECT_EQ(o.status, whole.status);
            EXPECT_EQ(o.messages, whole.messages);
            EXPECT_EQ(o.stream, whole.stream);
        }
    }
}

} // namespace
