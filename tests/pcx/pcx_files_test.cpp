// The real-world PCX files of the corpus decode or are refused cleanly, and
// agree with Pillow's reading of them.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "tests/support/pcx_builder.h"
#include "tests/support/harness.h"

namespace {

TEST(PcxCorpus, PillowFiles) {
    const std::string corpus = support::CorpusDir();
    if (corpus.empty())
        GTEST_SKIP() << support::CorpusAbsent();
    const std::string dir = corpus + "/pillow";
    const bool pillow = support::HavePillow();
    struct Case {
        const char* file;
        int status;
        const char* message; // the last one, "" for none
        bool as_pillow;      // the pixels agree with Pillow's reading
    } cases[] = {
        // Its 52 scanlines end 375 bytes before the end of the file: too few for the palette.
        {"01r_00.pcx", -1, "Unable to read palette data\n", false},
        {"odd_stride.pcx", 0, "", true},
        {"ossfuzz-4836216264589312.pcx", -1, "Sanity check of the header failed (invalid size)\n", false},
        // One pixel in four planes of 2 bytes: 80 00, 80 00, 00 00, 00 00.
        // Planes 0 and 1 give entry 3 of the header palette, red. (Pillow
        // takes plane k at k bytes, not k * bytes_per_line, and gets entry 5.)
        {"p_4_planes.pcx", 0, "", false},
        {"pil184.pcx", 0, "", true},
    };
    for (const Case& c : cases) {
        const std::string path = dir + "/" + c.file;
        SCOPED_TRACE(path);
        std::vector<uint8_t> bytes = support::ReadFile(path);
        ASSERT_FALSE(bytes.empty());
        support::Decoded d = support::DecodeAllChunkings("pcx", bytes);
        EXPECT_EQ(d.status, c.status);
        EXPECT_EQ(d.messages.empty() ? std::string() : d.messages.back(), c.message);
        if (std::string(c.file) == "p_4_planes.pcx") {
            EXPECT_EQ(d.stream, support::pcx::Concat(support::pcx::StreamHeaders(0, 0, 0, 0), support::pcx::Pixels({support::pcx::Rgb(255, 0, 0)})));
        }
        if (!c.as_pillow || !pillow)
            continue;
        // The pixels agree with Pillow's reading of the same file.
        const std::string ppm = support::TempDir() + "/pillow.ppm";
        ASSERT_EQ(support::Run("/usr/bin/python3 -c \"from PIL import Image; Image.open('" + path +
                               "').convert('RGB').save('" + ppm + "')\""),
                  0);
        int w = 0, h = 0;
        std::vector<uint32_t> pixels;
        ASSERT_TRUE(support::ReadNetpbm(ppm, w, h, pixels));
        support::StreamView view = support::ParseStream(d.stream);
        ASSERT_TRUE(view.valid);
        EXPECT_EQ(view.width, w);
        EXPECT_EQ(view.height, h);
        EXPECT_TRUE(view.pixels == support::pcx::Pixels(pixels));
    }
}

} // namespace
