// The real-world XPM files of the shared corpus decode or are refused with
// the exact message, and decode as ImageMagick reads them.
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/harness.h"

namespace {

using support::DecodeAllChunkings;
using support::ParseStream;

void ExpectPixels(const support::Decoded& d, int width, int height, const std::vector<uint32_t>& pixels) {
    ASSERT_EQ(d.status, 0) << d.AllMessages();
    auto view = ParseStream(d.stream);
    ASSERT_TRUE(view.valid);
    ASSERT_EQ(view.width, width);
    ASSERT_EQ(view.height, height);
    ASSERT_EQ(view.pixels.size(), static_cast<size_t>(width) * height * 4);
    int wrong = 0;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            uint32_t want = pixels[static_cast<size_t>(y) * width + x];
            if (want >> 24 == 0)
                want = 0; // a transparent pixel is all zero
            if (view.Pixel(x, y) != want && ++wrong <= 5)
                ADD_FAILURE() << "pixel " << x << "," << y << std::hex << ": 0x" << view.Pixel(x, y) << " want 0x" << want;
        }
    EXPECT_EQ(wrong, 0);
}

// ---------------------------------------------------------------------------
// Corpus

struct CorpusCase {
    const char* path; // below the corpus folder
    int status;
    const char* message;   // the only message, or empty
    int rows;              // rows present in the stream
    bool compare_with_imagemagick;
};

TEST(XpmCorpus, RealFilesDecodeOrAreRefused) {
    const std::string corpus = support::CorpusDir();
    if (corpus.empty())
        GTEST_SKIP() << support::CorpusAbsent();
    const std::vector<CorpusCase> cases = {
        {"pillow/hopper.xpm", 0, "", 128, true},
        {"pillow/hopper_bpp2.xpm", 0, "", 128, true},
        {"pillow/hopper_rgb.xpm", 0, "", 128, true},
        {"gdk-pixbuf/randomly-modified/valid.1.xpm", 0, "", 48, true},
        // The third colour string is not announced, so it is read as the
        // first pixel row (it is long enough), and the last row is never read.
        {"gdk-pixbuf/randomly-modified/invalid.1.xpm", 0, "", 10, false},
        // 41474 x 21474 pixels would need 3.5 GB.
        {"gdk-pixbuf/fail/issue-95.xpm", -1, "Sanity check of the XPM image failed (invalid size)\n", 0, false},
        // 220 columns of 2 characters, rows of 22: every row is short.
        {"gdk-pixbuf/fail/issue-95-too-narrow.xpm", 0, "", 0, false},
        // 220 rows announced, 22 present.
        {"gdk-pixbuf/fail/issue-95-too-short.xpm", 0, "", 22, false},
    };
    const bool magick = support::HaveProgram("convert");
    const std::string dir = support::TempDir();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const std::string path = corpus + "/" + c.path;
        if (!std::ifstream(path))
            GTEST_SKIP() << "corpus absent: " << path;
        auto d = DecodeAllChunkings("xpm", support::ReadFile(path));
        EXPECT_FALSE(d.out_of_memory);
        EXPECT_EQ(d.status, c.status);
        if (*c.message)
            EXPECT_EQ(d.messages, std::vector<std::string>{c.message});
        else
            EXPECT_TRUE(d.messages.empty()) << d.AllMessages();
        if (c.status != 0) {
            EXPECT_TRUE(d.stream.empty());
            continue;
        }
        auto view = ParseStream(d.stream);
        ASSERT_TRUE(view.valid);
        EXPECT_EQ(view.pixels.size(), static_cast<size_t>(view.width) * 4 * static_cast<size_t>(c.rows));
        if (!c.compare_with_imagemagick || !magick)
            continue;
        ASSERT_EQ(support::Run("convert " + path + " -depth 8 rgba:" + dir + "/im.rgba"), 0);
        auto rgba = support::ReadFile(dir + "/im.rgba");
        ASSERT_EQ(rgba.size(), view.pixels.size());
        std::vector<uint32_t> pixels;
        for (size_t i = 0; i < rgba.size(); i += 4)
            pixels.push_back(uint32_t(rgba[i + 3]) << 24 | uint32_t(rgba[i]) << 16 | uint32_t(rgba[i + 1]) << 8 |
                             rgba[i + 2]);
        ExpectPixels(d, view.width, view.height, pixels);
    }
}

} // namespace
