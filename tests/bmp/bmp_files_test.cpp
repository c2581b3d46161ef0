// Files made by third-party encoders, and the real-world corpus.
#include <gtest/gtest.h>
#include <png.h>

#include <cstdio>
#include <map>
#include <random>
#include <string>

#include "tests/support/harness.h"

using support::Decoded;

namespace {

std::vector<uint8_t> Encoded(const std::string& path) { return support::ReadFile(path); }

// A 17 x 5 test picture of at most `colours` colours, written as a PPM.
std::vector<uint32_t> WritePicture(const std::string& path, int colours, int width = 17, int height = 5) {
    std::mt19937 rng{uint32_t(colours)};
    std::vector<uint32_t> table;
    for (int i = 0; i < colours; ++i)
        table.push_back(i == 0 ? 0x000000 : i == 1 ? 0xFFFFFF : rng() & 0xFFFFFF);
    std::vector<uint32_t> px;
    std::vector<uint8_t> file;
    const std::string head = "P6\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
    file.assign(head.begin(), head.end());
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            // Runs of one colour (for the RLE encoders) mixed with single pixels.
            const uint32_t c = colours > 256 ? rng() & 0xFFFFFF : table[(x < 6 ? y : x * 7 + y * 3) % colours];
            px.push_back(0xFF000000u | c);
            file.push_back(uint8_t(c >> 16));
            file.push_back(uint8_t(c >> 8));
            file.push_back(uint8_t(c));
        }
    support::WriteFile(path, file);
    return px;
}

void ExpectPixels(const Decoded& d, int width, int height, const std::vector<uint32_t>& px) {
    ASSERT_EQ(d.status, 0) << d.AllMessages();
    EXPECT_EQ(d.stream, support::MakeStream(width, height, 1, px));
}

TEST(BmpDifferential, Netpbm) {
    if (!support::HaveProgram("ppmtobmp"))
        GTEST_SKIP() << "ppmtobmp absent";
    const std::string dir = support::TempDir();
    for (const char* form : {"-windows", "-os2"}) {
        for (int bits : {1, 4, 8, 24}) {
            SCOPED_TRACE(std::string(form) + " " + std::to_string(bits));
            const int colours = bits == 24 ? 1000 : 1 << bits;
            const std::string src = dir + "/src.ppm", out = dir + "/out.bmp";
            std::vector<uint32_t> px = WritePicture(src, colours);
            ASSERT_EQ(support::Run("ppmtobmp " + std::string(form) + " -bpp " + std::to_string(bits) + " " + src +
                                   " > " + out + " 2>/dev/null"),
                      0);
            ExpectPixels(support::DecodeAllChunkings("bmp", Encoded(out)), 17, 5, px);
        }
    }
}

TEST(BmpDifferential, ImageMagick) {
    if (!support::HaveProgram("convert"))
        GTEST_SKIP() << "convert absent";
    const std::string dir = support::TempDir();
    // ImageMagick's RLE8 encoder codes a row's padding bytes as a run past
    // the row's end, which the decoder refuses ("run starting at the row
    // end"), so its RLE files are made at a width without padding.
    struct Case {
        const char* flags;
        const char* format;
        int colours, width;
    } cases[] = {
        {"", "BMP3:", 1000, 17},
        {"-type Palette -compress None", "BMP3:", 200, 17},
        {"-type Palette -compress None", "BMP3:", 16, 17},
        {"-type Bilevel", "BMP3:", 2, 17},
        {"", "BMP2:", 1000, 17},
        {"-type Palette", "BMP2:", 100, 17},
        {"-type Palette -compress RLE", "BMP3:", 200, 16},
        {"-type Palette -compress RLE", "BMP3:", 16, 16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.flags) + " " + c.format + " " + std::to_string(c.colours));
        const std::string src = dir + "/src.ppm", out = dir + "/out.bmp";
        std::vector<uint32_t> px = WritePicture(src, c.colours, c.width);
        ASSERT_EQ(support::Run("convert " + src + " " + c.flags + " " + c.format + out + " 2>/dev/null"), 0);
        std::vector<uint8_t> file = Encoded(out);
        ASSERT_GT(file.size(), 34u);
        const bool rle = std::string(c.flags).find("RLE") != std::string::npos;
        const bool os2 = std::string(c.format) == "BMP2:";
        EXPECT_EQ(file[14], os2 ? 12 : 40) << "header size";
        if (!os2) {
            EXPECT_EQ(file[30], rle ? 1 : 0) << "compression";
        }
        ExpectPixels(support::DecodeAllChunkings("bmp", file), c.width, 5, px);
    }
}

TEST(BmpDifferential, Pillow) {
    if (support::Run("/usr/bin/python3 -c 'import PIL' 2>/dev/null") != 0)
        GTEST_SKIP() << "Pillow absent";
    const std::string dir = support::TempDir();
    struct Case {
        const char* mode;
        int colours;
    } cases[] = {{"RGB", 1000}, {"P", 200}, {"P", 16}, {"L", 2}, {"1", 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        const std::string src = dir + "/src.ppm", out = dir + "/out.bmp";
        std::vector<uint32_t> px = WritePicture(src, c.colours, 9, 3);
        const std::string convert = std::string(c.mode) == "P" ? "im.convert('P', palette=Image.ADAPTIVE, colors=256)"
                                                                : "im.convert('" + std::string(c.mode) + "')";
        ASSERT_EQ(support::Run("/usr/bin/python3 -c \"from PIL import Image; im = Image.open('" + src + "'); " +
                               convert + ".save('" + out + "')\""),
                  0);
        ExpectPixels(support::DecodeAllChunkings("bmp", Encoded(out)), 9, 3, px);
    }
}

} // namespace
