// Files written by third-party encoders decode to their source pixels, and
// the real-world PCX files of the corpus decode or are refused cleanly.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>

#include "tests/support/pcx_builder.h"
#include "tests/support/harness.h"

namespace {

bool HavePillow() { return support::Run("/usr/bin/python3 -c 'import PIL' 2>/dev/null") == 0; }

// width x height pixels drawn from `colours` distinct colours (0: any colour).
std::vector<uint32_t> Picture(int width, int height, unsigned colours, unsigned seed) {
    std::mt19937 random(seed);
    std::vector<uint32_t> palette;
    for (unsigned i = 0; i < colours; ++i)
        palette.push_back(0xFF000000u | (random() & 0xFFFFFFu));
    if (colours >= 2) { // black and white among them, as two-colour pictures have
        palette[0] = 0xFF000000u;
        palette[1] = 0xFFFFFFFFu;
    }
    std::vector<uint32_t> pixels;
    for (int i = 0; i < width * height; ++i) {
        // Every colour once while there is room, then stretches of one
        // colour among others, so the encoders write runs too.
        if (static_cast<unsigned>(i) < colours) {
            pixels.push_back(palette[i]);
            continue;
        }
        if (i > 0 && random() % 3 == 0) {
            pixels.push_back(pixels.back());
            continue;
        }
        pixels.push_back(colours ? palette[random() % colours] : 0xFF000000u | (random() & 0xFFFFFFu));
    }
    return pixels;
}

// Decodes `path` and expects exactly the stream of the source pixels.
void ExpectDecodesTo(const std::string& path, int width, int height, const std::vector<uint32_t>& pixels) {
    SCOPED_TRACE(path);
    std::vector<uint8_t> bytes = support::ReadFile(path);
    ASSERT_GT(bytes.size(), 128u);
    support::Decoded d = support::DecodeAllChunkings("pcx", bytes);
    EXPECT_EQ(d.status, 0);
    EXPECT_TRUE(d.messages.empty()) << d.AllMessages();
    EXPECT_TRUE(d.stream == support::MakeStream(width, height, 1, pixels));
}

TEST(PcxDifferential, Netpbm) {
    if (!support::HaveProgram("ppmtopcx"))
        GTEST_SKIP() << "ppmtopcx absent";
    const std::string dir = support::TempDir();
    struct Case {
        const char* options;
        unsigned colours; // of the picture; the encoder picks the layout from it by default
        int bits, planes; // as written, checked so the case tests what it claims
    } cases[] = {
        {"", 2, 1, 1},         {"", 4, 1, 2},         {"", 16, 1, 4},    {"-planes=3", 8, 1, 3},
        {"-packed", 4, 2, 1},  {"-packed", 16, 4, 1}, {"", 200, 8, 1},   {"-8bit", 16, 8, 1},
        {"-24bit", 0, 8, 3},   {"", 0, 8, 3},
    };
    unsigned seed = 1;
    for (const Case& c : cases) {
        for (int width : {1, 9, 17}) {
            const int height = 24;
            std::vector<uint32_t> pixels = Picture(width, height, c.colours, seed++);
            const std::string src = dir + "/src.ppm", out = dir + "/out.pcx";
            support::WriteNetpbm(src, support::Netpbm::Ppm, width, height, pixels);
            ASSERT_EQ(support::Run("ppmtopcx " + std::string(c.options) + " " + src + " > " + out + " 2>/dev/null"), 0);
            std::vector<uint8_t> bytes = support::ReadFile(out);
            ASSERT_GT(bytes.size(), 128u);
            // The layout the encoder chose, where the picture has all its colours.
            const size_t needed = c.colours ? c.colours : 257;
            if (std::set<uint32_t>(pixels.begin(), pixels.end()).size() >= needed || c.options[0] == '-') {
                EXPECT_EQ(bytes[3], c.bits) << c.options << " colours " << c.colours;
                EXPECT_EQ(bytes[65], c.planes) << c.options << " colours " << c.colours;
            }
            ExpectDecodesTo(out, width, height, pixels);
        }
    }
}

TEST(PcxDifferential, ImageMagick) {
    if (!support::HaveProgram("convert"))
        GTEST_SKIP() << "convert absent";
    const std::string dir = support::TempDir();
    struct Case {
        const char* options;
        unsigned colours;
        int planes;
    } cases[] = {{"-type truecolor", 0, 3}, {"-type palette", 100, 1}, {"-type palette", 7, 1}};
    unsigned seed = 100;
    for (const Case& c : cases) {
        for (int width : {3, 17}) {
            const int height = 4;
            std::vector<uint32_t> pixels = Picture(width, height, c.colours, seed++);
            const std::string src = dir + "/src.ppm", out = dir + "/out.pcx";
            support::WriteNetpbm(src, support::Netpbm::Ppm, width, height, pixels);
            ASSERT_EQ(support::Run("convert " + src + " " + c.options + " " + out + " 2>/dev/null"), 0);
            std::vector<uint8_t> bytes = support::ReadFile(out);
            ASSERT_GT(bytes.size(), 128u);
            EXPECT_EQ(bytes[65], c.planes) << c.options;
            ExpectDecodesTo(out, width, height, pixels);
        }
    }
}

TEST(PcxDifferential, Pillow) {
    if (!HavePillow())
        GTEST_SKIP() << "Pillow absent";
    const std::string dir = support::TempDir();
    // Each script makes a picture `im` of width W and saves it as the PCX;
    // the PPM (in RGB) is the picture itself, and for 1-bit files Pillow's
    // own reading of the PCX. (Pillow 9.4 misreads its own RGB files of odd
    // widths, so it is no reference for those.)
    const char* pictures[] = {
        "im = Image.new('1', (W, 5)); im.putdata([255 * ((i * 7 // 3) % 2) for i in range(W * 5)])",
        ("im = Image.new('P', (W, 5)); im.putpalette([(i * 37) % 256 for i in range(768)]); "
         "im.putdata([(i * 11) % 256 for i in range(W * 5)])"),
        "im = Image.new('L', (W, 5)); im.putdata([(i * 23) % 256 for i in range(W * 5)])",
        "im = Image.new('RGB', (W, 5)); im.putdata([((i * 3) % 256, (i * 50) % 256, 255 - i % 256) for i in range(W * 5)])",
    };
    for (const char* picture : pictures) {
        for (int width : {1, 3, 9, 17}) {
            // Pillow 9.4 writes a 1-pixel-wide RGB image with too few bytes
            // per scanline (and cannot read it back itself).
            if (width == 1 && std::string(picture).find("'RGB'") != std::string::npos)
                continue;
            const std::string out = dir + "/out.pcx", src = dir + "/src.ppm";
            std::string script = "from PIL import Image\nW = " + std::to_string(width) + "\n" + picture +
                                 "\nim.save('" + out + "')\nref = Image.open('" + out + "') if im.mode == '1' else im\n" +
                                 "ref.convert('RGB').save('" + src + "')\n";
            SCOPED_TRACE(script);
            support::WriteFile(dir + "/make.py", support::Bytes(script));
            ASSERT_EQ(support::Run("/usr/bin/python3 " + dir + "/make.py"), 0) << picture;
            int w = 0, h = 0;
            std::vector<uint32_t> pixels;
            ASSERT_TRUE(support::ReadNetpbm(src, w, h, pixels));
            std::vector<uint8_t> bytes = support::ReadFile(out);
            ASSERT_GT(bytes.size(), 128u);
            // Pillow's 1-bit files leave both colours of the header palette
            // black; such a file is black and white.
            if (bytes[3] == 1) {
                EXPECT_TRUE(std::equal(bytes.begin() + 16, bytes.begin() + 19, bytes.begin() + 19));
            }
            ExpectDecodesTo(out, w, h, pixels);
        }
    }
}

TEST(PcxCorpus, PillowFiles) {
    const std::string corpus = support::CorpusDir();
    if (corpus.empty())
        GTEST_SKIP() << support::CorpusAbsent();
    const std::string dir = corpus + "/pillow";
    const bool pillow = HavePillow();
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
