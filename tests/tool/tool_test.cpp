// corvinel-translate end to end: the real binary, loading the test-only
// trivial plug-in with dlopen. Every subcommand, the exit statuses, the
// output formats (PNG read back through libpng), batches and failures that
// must leave no file behind.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <functional>
#include <map>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

#include "tests/support/harness.h"

namespace {

using Outcome = support::ToolRun;

// Runs the tool with `args` (shell words) against the test plug-in folder;
// `env` and `prefix` stand before the command (variables, a ulimit).
Outcome Tool(const std::string& args, const std::string& env = "", const std::string& stdin_path = "/dev/null",
             const std::string& prefix = "") {
    // The arguments go to the shell as they are, so callers put single quotes round each path
    // themselves, while the path for standard input is quoted here. The prefix comes before the
    // variables because "ulimit -v N && " must be complete before "NAME=value tool" begins; the
    // other way round, the variable would apply to ulimit.
    return support::RunTool(prefix + env, args, CORVINEL_TEST_PLUGIN_DIR, "'" + stdin_path + "'");
}

// Goes by stat, which follows symbolic links, so a dangling link counts as absent, and so does a
// path that cannot be reached for any other reason.
bool Exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// Builds a picture whose pixels differ in all four channels, alpha included: the pixel at 1,0 is
// alpha 37, red 20, green 0, blue 7, or 0x25140007, and the one at 0,0 is 0, fully transparent.
// Only alpha is masked to a byte, so from x = 13 (13 * 20 = 260) red spills into the alpha bits,
// and green and blue spill upwards likewise further on. That does no harm, since the tests take
// their expected values from the same function.
std::vector<uint32_t> Gradient(int w, int h) {
    std::vector<uint32_t> px;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            px.push_back(static_cast<uint32_t>((x * 37 + y) & 0xFF) << 24 | static_cast<uint32_t>(x * 20) << 16 |
                         static_cast<uint32_t>(y * 30) << 8 | static_cast<uint32_t>((x + y) * 7));
    return px;
}

using support::ReadPng;
using support::TrivialFile;

// Sizes on both sides of the tool's 1 MiB blocks, so outputs are written in
// several pieces, with pixels split across them.
TEST(Tool, ConvertWritesRawPamAndPngWithTheSamePixels) {
    std::string dir = support::TempDir();
    // The larger size has 701 * 403 = 282503 pixels, or 1130012 bytes of pixel data, just over one
    // block of 1048576; the smaller has 60 bytes and fits into one block with plenty to spare.
    const int sizes[][2] = {{5, 3}, {701, 403}};
    for (const auto& size : sizes) {
        const int width = size[0], height = size[1];
        SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height));
        auto pixels = Gradient(width, height);
        std::string in = TrivialFile(dir, "g.triv", width, height, pixels);
        ASSERT_EQ(Tool("convert '" + in + "' -o '" + dir + "/g.raw'").status, 0);
        // Raw output is compared with a stream built by the harness, header and pixels together,
        // so a wrong header field fails here even when the pixels are right.
        EXPECT_EQ(support::ReadFile(dir + "/g.raw"), support::MakeStream(width, height, 1, pixels));

        Outcome png = Tool("convert '" + in + "' -o '" + dir + "/g.png'");
        ASSERT_EQ(png.status, 0) << png.err;
        int w = 0, h = 0;
        std::vector<uint32_t> back;
        ASSERT_TRUE(ReadPng(dir + "/g.png", w, h, back));
        EXPECT_EQ(w, width);
        EXPECT_EQ(h, height);
        EXPECT_EQ(back, pixels);

        ASSERT_EQ(Tool("convert '" + in + "' -o '" + dir + "/g.pam'").status, 0);
        std::vector<uint32_t> pam;
        ASSERT_TRUE(support::ReadNetpbm(dir + "/g.pam", w, h, pam));
        EXPECT_EQ(pam, pixels);
        // ReadNetpbm hands back pixels only, so the tuple type, which tells other readers that the
        // fourth channel is alpha, is looked for in the text of the header.
        EXPECT_NE(support::ReadText(dir + "/g.pam").find("TUPLTYPE RGB_ALPHA\n"), std::string::npos);
    }
}

TEST(Tool, OptionsMayFollowFileNamesAndChunkingChangesNothing) {
    std::string dir = support::TempDir();
    auto pixels = Gradient(9, 4);
    std::string in = TrivialFile(dir, "c.triv", 9, 4, pixels);
    ASSERT_EQ(Tool("convert --chunk 7 --translator trivial -o '" + dir + "/a.raw' '" + in + "'").status, 0);
    ASSERT_EQ(Tool("convert '" + in + "' -o '" + dir + "/b.raw' --translator trivial --chunk 1").status, 0);
    // The first file is checked against the independently built stream and the second against the
    // first, so both chunk sizes and both orders of options are tied to the same bytes. Seven is
    // no multiple of a pixel's four bytes, which puts chunk ends inside pixels.
    EXPECT_EQ(support::ReadFile(dir + "/a.raw"), support::MakeStream(9, 4, 1, pixels));
    EXPECT_EQ(support::ReadFile(dir + "/b.raw"), support::ReadFile(dir + "/a.raw"));
}

TEST(Tool, ShortStreamIsASuccessWithMissingRowsFilledAndReported) {
    std::string dir = support::TempDir();
    auto pixels = Gradient(3, 4);
    // Six pixels of a picture three wide are rows 0 and 1. The file written from them still
    // declares four rows, which is what makes it short.
    std::vector<uint32_t> two_rows(pixels.begin(), pixels.begin() + 6);
    std::string in = TrivialFile(dir, "s.triv", 3, 4, two_rows);
    Outcome raw = Tool("convert '" + in + "' -o '" + dir + "/s.raw'");
    EXPECT_EQ(raw.status, 0);
    // 76 bytes come before the pixels in a stream, and two rows of three pixels take 2 * 3 * 4 =
    // 24 more. Nothing is padded up to the declared height.
    EXPECT_EQ(support::ReadFile(dir + "/s.raw").size(), 76u + 24u) << ".raw holds the stream as it is";
    Outcome png = Tool("convert '" + in + "' -o '" + dir + "/s.png'");
    EXPECT_EQ(png.status, 0);
    EXPECT_NE(png.err.find("2 of 4 rows are missing"), std::string::npos) << png.err;
    int w, h;
    std::vector<uint32_t> back;
    ASSERT_TRUE(ReadPng(dir + "/s.png", w, h, back));
    std::vector<uint32_t> expected = two_rows;
    // Grows the two rows held to the full 3 * 4 = 12 pixels, the added six being 0, so that the
    // PNG must show the rows in place and the missing ones after them.
    expected.resize(12, 0); // transparent black
    EXPECT_EQ(back, expected);
}

// A PNG, PAM or PPM read back into 0xAARRGGBB pixels.
bool ReadImage(const std::string& path, int& width, int& height, std::vector<uint32_t>& pixels) {
    // The length is tested first because path.size() - 4 would wrap round on a shorter path and
    // compare would then throw. The match is case-sensitive, and every other name goes to the
    // netpbm reader.
    if (path.size() > 4 && path.compare(path.size() - 4, 4, ".png") == 0)
        return ReadPng(path, width, height, pixels);
    return support::ReadNetpbm(path, width, height, pixels);
}

// Takes its argument by value, so the caller's picture keeps its alpha. Setting all eight alpha
// bits also covers whatever Gradient let spill into them, and the colour bits stay as they were.
std::vector<uint32_t> Opaque(std::vector<uint32_t> pixels) {
    for (auto& p : pixels)
        p |= 0xFF000000u;
    return pixels;
}

using support::HavePillow;

// An opaque picture becomes a P6 with maxval 255, by name, by --to, in a
// batch and on standard output; Pillow reads back the same pixels.
TEST(Tool, PpmHoldsAnOpaquePicture) {
    std::string dir = support::TempDir();
    const auto pixels = Opaque(Gradient(7, 3));
    std::string in = TrivialFile(dir, "o.triv", 7, 3, pixels);
    std::string rgb;
    // Each cast to char keeps the low eight bits, so the alpha above red drops out without a mask:
    // 0xFF140007 gives the bytes 14 00 07.
    for (uint32_t p : pixels)
        rgb += {static_cast<char>(p >> 16), static_cast<char>(p >> 8), static_cast<char>(p)};
    // The whole file is compared, so the header has to be exactly this, with no comment line and
    // single line breaks. Zero bytes among the pixels are kept, because rgb is joined as a
    // std::string and not as a C string.
    const std::string expected = "P6\n7 3\n255\n" + rgb;
    mkdir((dir + "/batch").c_str(), 0700);
    struct Case {
        std::string args, written; // written: the output file, empty for standard output
    } cases[] = {
        {"-o '" + dir + "/o.ppm'", dir + "/o.ppm"},
        {"-o '" + dir + "/o.PPM'", dir + "/o.PPM"},
        {"-o '" + dir + "/o.out' --to ppm", dir + "/o.out"},
        {"--out-dir '" + dir + "/batch' --to ppm", dir + "/batch/o.ppm"},
        {"-o - --to ppm", ""},
    };
    // Every way of asking for a PPM must give identical bytes. The name ending in .PPM shows that
    // the extension is matched whatever its case, and the one ending in .out that --to decides
    // where the extension says nothing.
    for (const auto& c : cases) {
        Outcome o = Tool("convert '" + in + "' " + c.args);
        ASSERT_EQ(o.status, 0) << c.args << "\n" << o.err;
        EXPECT_EQ(c.written.empty() ? o.out : support::ReadText(c.written), expected) << c.args;
    }
    // The skip stands after the byte comparisons, so those have run even where Pillow is absent;
    // only the second opinion of an independent reader is lost.
    if (!HavePillow())
        GTEST_SKIP() << "Pillow absent: /usr/bin/python3 -c 'import PIL'";
    const std::string script = dir + "/read.py";
    support::WriteFile(script, support::Bytes("import sys\nfrom PIL import Image\nim = Image.open(sys.argv[1])\n"
                                              "print(im.format, im.mode, im.size[0], im.size[1], im.tobytes().hex())\n"));
    ASSERT_EQ(support::Run("/usr/bin/python3 '" + script + "' '" + dir + "/o.ppm' >'" + dir + "/pil.txt'"), 0);
    std::string hex;
    // The loop variable is unsigned because a plain char of 0x80 or more may be negative: it would
    // widen to an int such as 0xffffff8c, and the two-digit buffer would then hold "ff" instead of
    // "8c".
    for (unsigned char b : rgb) {
        char two[3];
        std::snprintf(two, sizeof two, "%02x", b);
        hex += two;
    }
    EXPECT_EQ(support::ReadText(dir + "/pil.txt"), "PPM RGB 7 3 " + hex + "\n");
}

// A PNM is the smallest netpbm kind that holds the pixels: PBM for black and
// white, PGM for grey, PPM for colour, each exact as written and as netpbm
// reads it back.
TEST(Tool, PnmIsTheSmallestExactNetpbmKind) {
    std::string dir = support::TempDir();
    const int w = 11, h = 3; // a PBM row of 11 pixels is padded to 2 bytes
    // The lambdas below give only 24 bits of colour, and alpha 255 is added here, since a PNM,
    // like a PPM, refuses a picture that is not opaque.
    auto picture = [&](auto pixel) {
        std::vector<uint32_t> p;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                p.push_back(0xFF000000u | pixel(x, y));
        return p;
    };
    // The four cases sit on the borders between the kinds. A single grey pixel among black and
    // white ones lifts P4 to P5, and a single pixel of 0x070708, blue one step off grey, lifts P5
    // to P6. That pixel is at 10,2, the last of the 11x3 picture, so the kind cannot be settled
    // from the first rows alone.
    struct Case {
        const char* name;
        std::vector<uint32_t> pixels;
        std::string magic;
        size_t data_bytes;
    } cases[] = {
        {"bilevel", picture([](int x, int y) { return (x + y) % 3 ? 0xFFFFFFu : 0u; }), "P4\n11 3\n", 2 * 3},
        {"grey", picture([](int x, int y) { return 0x010101u * static_cast<uint32_t>(x * 20 + y); }), "P5\n11 3\n255\n",
         11 * 3},
        {"black_white_and_one_grey", picture([](int x, int y) { return x == 4 && y == 1 ? 0x808080u : x % 2 ? 0xFFFFFFu : 0u; }),
         "P5\n11 3\n255\n", 11 * 3},
        {"colour", picture([](int x, int y) { return x == 10 && y == 2 ? 0x010101u * 7 + 1 : 0x010101u * 9; }),
         "P6\n11 3\n255\n", 11 * 3 * 3},
    };
    // pamtopam is netpbm's own reader and is optional here: without it the loop still checks every
    // case with the harness's reader, and the test is marked as skipped only at its end.
    const bool netpbm = support::HaveProgram("pamtopam");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string in = TrivialFile(dir, "k.triv", w, h, c.pixels);
        const std::string out = dir + "/k.pnm";
        Outcome o = Tool("convert '" + in + "' -o '" + out + "'");
        ASSERT_EQ(o.status, 0) << o.err;
        const std::string written = support::ReadText(out);
        EXPECT_EQ(written.substr(0, c.magic.size()), c.magic);
        // Together with the header this fixes the size to the byte. For the bilevel case it is 3
        // rows of 2 bytes, as 11 pixels at one bit each fill one byte and part of a second, and
        // rows do not share bytes.
        EXPECT_EQ(written.size(), c.magic.size() + c.data_bytes);
        // Standard output must choose the same kind as a named file does, although nothing can be
        // rewritten there once it has been sent.
        EXPECT_EQ(Tool("convert '" + in + "' -o - --to pnm").out, written);
        int rw = 0, rh = 0;
        std::vector<uint32_t> back;
        ASSERT_TRUE(support::ReadNetpbm(out, rw, rh, back));
        EXPECT_EQ(back, c.pixels);
        if (!netpbm)
            continue;
        ASSERT_EQ(support::Run("pamtopam < '" + out + "' > '" + dir + "/k.pam' 2>/dev/null"), 0);
        // Emptied so that pixels left from the first reading cannot pass for the result of the
        // second.
        back.clear();
        ASSERT_TRUE(support::ReadNetpbm(dir + "/k.pam", rw, rh, back));
        EXPECT_EQ(rw, w);
        EXPECT_EQ(rh, h);
        EXPECT_EQ(back, c.pixels);
    }
    // Reached after all the cases have run, so the skip hides no check that could be made without
    // netpbm.
    if (!netpbm)
        GTEST_SKIP() << "netpbm absent: pamtopam";
}

// Any pixel short of opaque, or a row the stream lacks (transparent black
// elsewhere), refuses the PPM: exit 1, nothing on standard output, no file.
TEST(Tool, PpmRefusesTransparency) {
    std::string dir = support::TempDir();
    const auto opaque = Opaque(Gradient(4, 3));
    // Returns a copy of the opaque picture with the alpha of one pixel replaced and its colour
    // kept, so that alpha is the only possible reason for the refusal.
    auto with_alpha = [&](size_t at, uint32_t alpha) {
        auto p = opaque;
        p[at] = (p[at] & 0xFFFFFFu) | alpha << 24;
        return p;
    };
    // The index of the changed pixel turns into the coordinates in the message by the width of 4:
    // 6 = 1 * 4 + 2 is reported as 2,1 and 11 = 2 * 4 + 3 as 3,2. The short case holds 8 pixels,
    // which are 2 of its 3 rows. Alpha 254 shows that there is no tolerance.
    struct Case {
        const char* name;
        std::vector<uint32_t> pixels; // of 4x3, top rows first
        std::string says;
    } cases[] = {
        {"transparent", with_alpha(6, 0),
         "the picture is not opaque (the pixel at 2,1 has alpha 0) and a PPM has no transparency"},
        {"nearly opaque", with_alpha(11, 254),
         "the picture is not opaque (the pixel at 3,2 has alpha 254) and a PPM has no transparency"},
        {"short", std::vector<uint32_t>(opaque.begin(), opaque.begin() + 8),
         "the image data ends early (2 of 3 rows decoded) and a PPM cannot show the missing rows as transparent"},
    };
    for (const auto& c : cases) {
        std::string in = TrivialFile(dir, "t.triv", 4, 3, c.pixels);
        for (const std::string& out : std::vector<std::string>{"-o '" + dir + "/out/t.ppm'", "-o - --to ppm",
                                                               "-o - --to ppm --max-size 2", "-o '" + dir + "/out/t.pnm'",
                                                               "-o - --to pnm --max-size 2"}) {
            SCOPED_TRACE(std::string(c.name) + ": " + out);
            // Called in every round, so it fails with "exists" from the second one on; the result
            // is ignored for that reason.
            mkdir((dir + "/out").c_str(), 0700);
            Outcome o = Tool("convert '" + in + "' " + out);
            EXPECT_EQ(o.status, 1);
            // The table gives the wording for a PPM. For the PNM outputs the one mention of the
            // format in it is swapped, and everything else must stay the same.
            std::string says = c.says;
            if (out.find("pnm") != std::string::npos)
                says.replace(says.find("PPM"), 3, "PNM");
            // The same text is expected with --max-size 2, so the coordinates are those of the 4x3
            // input: 3,2 would lie outside a picture scaled to a longer side of 2.
            EXPECT_EQ(o.err, "corvinel-translate: " + in + ": " + says + "; use .pam or .png\n");
            EXPECT_EQ(o.out, "");
            EXPECT_TRUE(support::NamesIn(dir + "/out").empty());
        }
    }
}

// The expected scaling by whole factors: every output pixel the average of
// its block, colours weighted by alpha (an all-transparent block: plain
// average).
std::vector<uint32_t> BoxAverage(const std::vector<uint32_t>& in, int w, int h, int ow, int oh) {
    // Plain integer division, so the result means something only where the input size is a whole
    // multiple of the output size; the caller checks that before it compares.
    const int fx = w / ow, fy = h / oh;
    std::vector<uint32_t> out;
    for (int oy = 0; oy < oh; ++oy)
        for (int ox = 0; ox < ow; ++ox) {
            // Both averages are gathered in one pass because only the end of the block shows which
            // is needed. Two pixels of opaque red and two of transparent green give an alpha sum
            // of 2 over 4 pixels, so alpha becomes 128, red 2 * 255 / 2 = 255 and green 0: the
            // result is 0x80FF0000.
            double alpha = 0, weighted[3] = {0, 0, 0}, plain[3] = {0, 0, 0};
            for (int y = oy * fy; y < (oy + 1) * fy; ++y)
                for (int x = ox * fx; x < (ox + 1) * fx; ++x) {
                    const uint32_t p = in[static_cast<size_t>(y) * w + x];
                    // Alpha is brought to the range 0 to 1 so that it serves directly as the
                    // weight of the pixel's colours.
                    const double a = (p >> 24) / 255.0;
                    alpha += a;
                    for (int ch = 0; ch < 3; ++ch) {
                        weighted[ch] += a * (p >> (16 - 8 * ch) & 0xFF);
                        plain[ch] += p >> (16 - 8 * ch) & 0xFF;
                    }
                }
            const int n = fx * fy;
            // Adding 0.5 before the cast rounds to the nearest value, as the cast alone would cut
            // 127.5 down to 127.
            uint32_t v = static_cast<uint32_t>(alpha / n * 255 + 0.5) << 24;
            // The test for alpha > 0 also keeps a wholly transparent block from dividing by zero;
            // such a block takes the plain average over its n pixels.
            for (int ch = 0; ch < 3; ++ch)
                v |= static_cast<uint32_t>((alpha > 0 ? weighted[ch] / alpha : plain[ch] / n) + 0.5) << (16 - 8 * ch);
            out.push_back(v);
        }
    return out;
}

// Each channel within one step of the other.
bool Near(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b) {
    // Unequal lengths are a mismatch at once, which also keeps the loop below from reading past
    // the end of the shorter vector.
    if (a.size() != b.size())
        return false;
    // One step of difference is allowed since the expected averages are worked out in doubles and
    // the tool may round a half the other way. The bytes are subtracted as ints, because an
    // unsigned difference would wrap round to a huge number.
    for (size_t i = 0; i < a.size(); ++i)
        for (int shift = 0; shift < 32; shift += 8)
            if (std::abs(int(a[i] >> shift & 0xFF) - int(b[i] >> shift & 0xFF)) > 1)
                return false;
    return true;
}

// --max-size: the longer side becomes N, the other in proportion (rounded,
// at least 1); an image that fits is written as it is. In every format that
// can be scaled, the same size and, for whole factors, each block's
// alpha-weighted average.
TEST(Tool, MaxSizeScalesDownToFitByAreaAveraging) {
    std::string dir = support::TempDir();
    // Opaque red beside transparent green: the green must not bleed in.
    const std::vector<uint32_t> red_and_clear = {0xFFFF0000u, 0x0000FF00u, 0xFFFF0000u, 0x0000FF00u};
    // n is the value given to --max-size, and ow and oh are the size expected from it. With 5x3
    // and n = 4, the height is 3 * 4 / 5 = 2.4 and becomes 2; 1000x1 with n = 10 would give a
    // height of 0.01 and is held at 1.
    struct Case {
        int w, h, n, ow, oh;
        std::vector<uint32_t> pixels; // empty: Gradient(w, h)
        int rows = -1;                // the rows the file holds (-1: all)
    } cases[] = {
        {8, 4, 4, 4, 2, {}},
        {4, 8, 4, 2, 4, {}},
        {9, 6, 3, 3, 2, {}},
        {2, 2, 1, 1, 1, red_and_clear},
        {5, 3, 4, 4, 2, {}},    // 2.4 rounds down
        {7, 5, 4, 4, 3, {}},    // 2.86 rounds up
        {3, 10, 5, 2, 5, {}},   // 1.5 rounds up
        {1000, 1, 10, 10, 1, {}}, // never below 1
        {1, 700, 7, 1, 7, {}},
        {6, 4, 6, 6, 4, {}},    // fits: as it is
        {3, 3, 100, 3, 3, {}},  // never up
        {4, 4, 2, 2, 2, {}, 2}, // a short stream: the missing rows as transparent black
    };
    for (const auto& c : cases) {
        auto pixels = c.pixels.empty() ? Gradient(c.w, c.h) : c.pixels;
        // The number of pixels the file really gets: all of them, or for the short case 2 rows of
        // 4, which is 8 of 16.
        const size_t held = c.rows < 0 ? pixels.size() : static_cast<size_t>(c.rows) * c.w;
        // Clears the pixels the file will lack, so that the expected average is taken over the
        // same transparent black that the tool puts in their place.
        std::fill(pixels.begin() + held, pixels.end(), 0);
        // Only whole factors can be checked against BoxAverage: 9x6 to 3x2 is three by three,
        // while 5x3 to 4x2 is not whole and has only its size checked.
        const bool whole = c.w % c.ow == 0 && c.h % c.oh == 0;
        for (const char* ext : {"png", "pam", "ppm"}) {
            SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " --max-size " + std::to_string(c.n) +
                         " ." + ext);
            const bool ppm = std::string(ext) == "ppm";
            if (ppm && c.rows >= 0)
                continue; // refused: see PpmRefusesTransparency
            // A PPM takes no transparency, so that format gets the opaque picture, and the
            // expected pixels below come from this same source.
            auto source = ppm ? Opaque(pixels) : pixels;
            std::string file = TrivialFile(dir, "m.triv", c.w, c.h, std::vector<uint32_t>(source.begin(), source.begin() + held));
            const std::string out = dir + "/m." + ext;
            Outcome o = Tool("convert '" + file + "' -o '" + out + "' --max-size " + std::to_string(c.n));
            ASSERT_EQ(o.status, 0) << o.err;
            int w = 0, h = 0;
            std::vector<uint32_t> back;
            ASSERT_TRUE(ReadImage(out, w, h, back));
            EXPECT_EQ(w, c.ow);
            EXPECT_EQ(h, c.oh);
            // A picture that already fits must come back bit for bit, without the one-step
            // tolerance: passing it through the scaler could change values by rounding.
            if (c.ow == c.w && c.oh == c.h) {
                EXPECT_EQ(back, source);
            } else if (whole) {
                EXPECT_TRUE(Near(back, BoxAverage(source, c.w, c.h, c.ow, c.oh)));
            }
        }
    }
}

TEST(Tool, FailuresExitWithTheirStatusAndLeaveNoOutput) {
    std::string dir = support::TempDir();
    std::string good = TrivialFile(dir, "good.triv", 2, 2, Gradient(2, 2));
    // A width of 0 is what makes the test plug-in refuse the file, with the "invalid size" text
    // that the tests below expect word for word.
    std::string bad = TrivialFile(dir, "bad.triv", 0, 2, {});
    support::WriteFile(dir + "/text.txt", support::Bytes("hello, world\n"));
    // The statuses fall into two groups. Status 1 stands for a picture that cannot be decoded,
    // recognised or shown in the format asked for; status 2 stands for bad arguments and for files
    // that cannot be read or written. A new case belongs to one group or the other by its cause.
    struct Case {
        std::string args;
        int status;
        std::string err_contains;
    } cases[] = {
        // decode failure: the plug-in's diagnostic verbatim, then the tool's reason
        {"convert '" + bad + "' -o '" + dir + "/out/bad.png'", 1,
         bad + ": Sanity check of the TRIV image failed (invalid size)\ncorvinel-translate: " + bad +
             ": the trivial translator could not decode the file\n"},
        {"convert '" + dir + "/text.txt' -o '" + dir + "/out/t.png'", 1, "no translator recognised the file"},
        {"convert '" + dir + "/missing.triv' -o '" + dir + "/out/m.png'", 2, "cannot read " + dir + "/missing.triv"},
        {"convert '" + good + "' -o '" + dir + "/out/g.bmp'", 2, "unknown output extension"},
        {"convert '" + good + "' -o '" + dir + "/no/such/folder/g.png'", 2, "cannot write"},
        // a full device: the output is named, not the encoder's own text
        {"convert '" + good + "' -o /dev/full", 2, good + ": cannot write /dev/full: No space left on device\n"},
        {"convert '" + good + "' -o /dev/full --to raw", 2,
         good + ": cannot write /dev/full: No space left on device\n"},
        {"convert '" + good + "' -o '" + dir + "/out/g.png' --bogus", 2,
         "The following argument was not expected: --bogus"},
        {"convert '" + good + "' -o '" + dir + "/out/g.png' --runs 3", 2,
         "The following argument was not expected: --runs"},
        {"identify '" + good + "' --translator trivial", 2, "The following argument was not expected: --translator"},
        {"list extra", 2, "The following argument was not expected: extra"},
        {"convert '" + good + "' -o '" + dir + "/out/g.png' --to pam", 2, "--to pam contradicts the extension of "},
        {"convert '" + good + "' -o '" + dir + "/out/g' ", 2, "unknown output extension: "},
        {"convert '" + good + "' -o '" + dir + "/out/g.png' --to gif", 2, "--to: gif not in {png,pam,ppm,pnm,raw}"},
        // Gradient(2, 2) has transparency: no PPM, whichever way it is asked for.
        {"convert '" + good + "' -o '" + dir + "/out/g.ppm'", 1,
         good + ": the picture is not opaque (the pixel at 0,0 has alpha 0) and a PPM has no transparency; use "
                ".pam or .png\n"},
        {"convert '" + good + "' --out-dir '" + dir + "/out' --to PPM --max-size 1", 1, "use .pam or .png"},
        // raw is the stream as handed out: never scaled.
        {"convert '" + good + "' -o '" + dir + "/out/g.raw' --max-size 1", 2,
         "corvinel-translate: --max-size does not apply to raw output, which is the stream exactly as the "
         "translator handed it out; use .png, .pam, .ppm or .pnm\n"},
        {"convert '" + good + "' --out-dir '" + dir + "/out' --to raw --max-size 1", 2,
         "--max-size does not apply to raw output"},
        {"convert '" + good + "' -o '" + dir + "/out/g.png' --max-size 0", 2, "--max-size: Value 0 not in range"},
        {"convert '" + good + "' -o '" + dir + "/out/g.png' --max-size -3", 2, "--max-size"},
        {"convert '" + good + "' --out-dir '" + dir + "/text.txt/sub'", 2,
         "cannot write to " + dir + "/text.txt/sub: Not a directory"},
        {"convert '" + good + "'", 2, "needs -o OUT or --out-dir DIR"},
        {"convert '" + good + "' -o '" + dir + "/out/g.png' --translator nope", 2, "unknown translator: nope (choose from trivial)"},
        {"convert '" + good + "' -o '" + dir + "/out/g.png' --chunk 0", 2, "--chunk: Value 0 not in range 1 to 4294967295"},
        {"frobnicate", 2, "unknown command: frobnicate (choose from convert, identify, bench, list, help)\n"},
        {"help frobnicate", 2, "unknown command: frobnicate (choose from convert, identify, bench, list, help)\n"},
        {"", 2, "no command given"},
        {"convert --out-dir '" + dir + "/out' - '" + good + "'", 2, "standard input (-) cannot be part of a batch"},
    };
    // The output folder has to exist before the loop, or the cases that write to it would fail
    // because it is missing and not for the reason they are meant to test.
    mkdir((dir + "/out").c_str(), 0700);
    for (const auto& c : cases) {
        Outcome o = Tool(c.args);
        EXPECT_EQ(o.status, c.status) << c.args << "\n" << o.err;
        // Only a part of standard error is looked for, so that long usage texts need not be
        // repeated in the table; the cases where every word counts give the whole line, with its
        // line break.
        EXPECT_NE(o.err.find(c.err_contains), std::string::npos) << c.args << "\n" << o.err;
    }
    // Looked at once after all the cases: they share the folder, so any file in it, a temporary
    // one included, belongs to one of the failures.
    EXPECT_TRUE(support::NamesIn(dir + "/out").empty()) << "a failed conversion left a file behind";
    // Forcing a translator that refuses the data is a decode failure.
    Outcome forced = Tool("convert '" + dir + "/text.txt' --translator trivial -o '" + dir + "/out/t.raw'");
    // Without --translator this same text file ends as "no translator recognised the file". Naming
    // one passes over that question, so the refusal has to come from the plug-in itself and still
    // gives status 1 and no file.
    EXPECT_EQ(forced.status, 1);
    EXPECT_TRUE(support::NamesIn(dir + "/out").empty());
}

TEST(Tool, FailedConversionKeepsAnExistingOutputIntact) {
    std::string dir = support::TempDir();
    // The decoder fails only after the output has been named, so this shows that an existing file
    // is neither emptied nor removed before there is a picture to replace it with.
    std::string bad = TrivialFile(dir, "bad.triv", 0, 2, {});
    support::WriteFile(dir + "/keep.png", support::Bytes("previous"));
    EXPECT_EQ(Tool("convert '" + bad + "' -o '" + dir + "/keep.png'").status, 1);
    EXPECT_EQ(support::ReadText(dir + "/keep.png"), "previous");
}

TEST(Tool, BatchConvertsInParallelAndReportsTheWorstStatus) {
    std::string dir = support::TempDir();
    std::string out = dir + "/out";
    mkdir(out.c_str(), 0700);
    std::string args = "convert";
    // The widths run from 3 to 8, so each output can be told from the others: f4 is 3 + 4 = 7
    // wide, and a mix-up between the parallel workers would show when it is read back below.
    for (int i = 0; i < 6; ++i)
        args += " '" + TrivialFile(dir, "f" + std::to_string(i) + ".triv", 3 + i, 2, Gradient(3 + i, 2)) + "'";
    Outcome ok = Tool(args + " --out-dir '" + out + "' -j 3");
    EXPECT_EQ(ok.status, 0) << ok.err;
    EXPECT_EQ(ok.err, "corvinel-translate: 6 converted, 0 incomplete, 0 failed\n");
    EXPECT_EQ(support::NamesIn(out), std::vector<std::string>({"f0.png", "f1.png", "f2.png", "f3.png", "f4.png", "f5.png"}));
    int w, h;
    std::vector<uint32_t> back;
    ASSERT_TRUE(ReadPng(out + "/f4.png", w, h, back));
    EXPECT_EQ(back, Gradient(7, 2));

    // Inputs that share a name keep their extensions rather than overwrite each other.
    std::string twin = dir + "/twin";
    mkdir(twin.c_str(), 0700);
    // The folder called twin holds one of the inputs and also receives the outputs. f1.triv and
    // f1.trv would both become f1.png, so both keep their extensions, while f2.triv clashes with
    // nothing and becomes plain f2.png. The input f1.trv stays in the listing.
    TrivialFile(twin, "f1.trv", 2, 2, Gradient(2, 2));
    std::string same = Tool("convert '" + dir + "/f1.triv' '" + twin + "/f1.trv' '" + dir +
                            "/f2.triv' --out-dir '" + twin + "'").err;
    EXPECT_EQ(support::NamesIn(twin), std::vector<std::string>({"f1.triv.png", "f1.trv", "f1.trv.png", "f2.png"})) << same;

    std::string bad = TrivialFile(dir, "zbad.triv", -1, 2, {});
    // Uses --to raw in the folder that already holds the PNGs of the first run, so the .raw files
    // looked for below can only come from this one.
    Outcome mixed = Tool(args + " '" + bad + "' --out-dir '" + out + "' --to raw -j 2");
    // One failure sets the status of the whole batch but does not stop it: the six good files are
    // still converted, as the file check and the summary line show.
    EXPECT_EQ(mixed.status, 1);
    EXPECT_NE(mixed.err.find("Sanity check of the TRIV image failed (invalid size)\n"), std::string::npos);
    EXPECT_TRUE(Exists(out + "/f5.raw"));
    EXPECT_FALSE(Exists(out + "/zbad.raw"));
    EXPECT_EQ(mixed.err.find(" done, "), std::string::npos) << "no progress line when stderr is not a terminal";
    EXPECT_NE(mixed.err.find("corvinel-translate: 6 converted, 0 incomplete, 1 failed\n"), std::string::npos)
        << mixed.err;
}

TEST(Tool, BatchRefusesInputsThatWouldStillShareAnOutput) {
    std::string dir = support::TempDir();
    for (const char* sub : {"/a", "/b", "/out"})
        mkdir((dir + sub).c_str(), 0700);
    // Two inputs with the same name and the same extension in different folders. Keeping the
    // extension, which parts f1.triv from f1.trv, does not help here, since both would still be
    // x.triv.png.
    std::string first = TrivialFile(dir + "/a", "x.triv", 2, 2, Gradient(2, 2));
    std::string second = TrivialFile(dir + "/b", "x.triv", 2, 2, Gradient(2, 2));
    std::string other = TrivialFile(dir, "y.triv", 2, 2, Gradient(2, 2));
    // The harmless file comes first, so a tool that found the clash only on reaching it would
    // already have written y.png, and the check for an empty folder would fail.
    Outcome o = Tool("convert '" + other + "' '" + first + "' '" + second + "' --out-dir '" + dir + "/out' -j 2");
    EXPECT_EQ(o.status, 2);
    EXPECT_EQ(o.err, "corvinel-translate: " + first + " and " + second + " would both be written to " + dir +
                         "/out/x.triv.png; nothing was converted (they are in different folders: convert the "
                         "folders with -r to keep each under its folder's name)\n");
    EXPECT_TRUE(support::NamesIn(dir + "/out").empty()) << "the refusal comes before anything is written";

    // The same file twice, or two walked folders of one name: -r would not help.
    mkdir((dir + "/a/t").c_str(), 0700);
    mkdir((dir + "/b/t").c_str(), 0700);
    // Both walked folders are called t, so their files meet again at t/z.triv.png even with -r.
    // The hint about -r must then be absent, as it must when one file is given twice.
    TrivialFile(dir + "/a/t", "z.triv", 2, 2, Gradient(2, 2));
    TrivialFile(dir + "/b/t", "z.triv", 2, 2, Gradient(2, 2));
    const struct {
        std::string args, name;
    } no_hint[] = {
        {"'" + first + "' '" + first + "'", first + " and " + first + " would both be written to " + dir + "/out/x.triv.png"},
        {"-r '" + dir + "/a/t' '" + dir + "/b/t'", dir + "/a/t/z.triv and " + dir + "/b/t/z.triv would both be written to " + dir + "/out/t/z.triv.png"},
    };
    for (const auto& c : no_hint) {
        Outcome same = Tool("convert " + c.args + " --out-dir '" + dir + "/out'");
        EXPECT_EQ(same.status, 2);
        EXPECT_EQ(same.err, "corvinel-translate: " + c.name + "; nothing was converted\n") << c.args;
    }
}

TEST(Tool, PipesBothWays) {
    std::string dir = support::TempDir();
    auto pixels = Gradient(5, 3);
    std::string in = TrivialFile(dir, "p.triv", 5, 3, pixels);
    Outcome raw = Tool("convert - -o - --to raw --chunk 4", "", in);
    EXPECT_EQ(raw.status, 0) << raw.err;
    std::vector<uint8_t> stream = support::MakeStream(5, 3, 1, pixels);
    // The expected string is built from the range of bytes because the stream holds zeros, at
    // which a C string would end.
    EXPECT_EQ(raw.out, std::string(stream.begin(), stream.end()));

    // Without --to, standard output gets a PNG; a pipe in is read like a file.
    std::string png = dir + "/p.png";
    // Run through the shell by hand because Tool gives standard input a file, and here it has to
    // be a real pipe, which cannot be sought in or measured beforehand.
    ASSERT_EQ(support::Run("cat '" + in + "' | '" + CORVINEL_TOOL + "' convert - -o - --plugins '" +
                           CORVINEL_TEST_PLUGIN_DIR + "' >'" + png + "'"),
              0);
    int w, h;
    std::vector<uint32_t> back;
    ASSERT_TRUE(ReadPng(png, w, h, back));
    EXPECT_EQ(back, pixels);
    // /dev/null has no extension and no --to is given, and yet it is accepted, while an ordinary
    // name without an extension is refused as "unknown output extension".
    EXPECT_EQ(Tool("convert '" + in + "' -o /dev/null").status, 0);
}

TEST(Tool, OptionValuesInEveryForm) {
    std::string dir = support::TempDir();
    auto pixels = Gradient(9, 2);
    std::string in = TrivialFile(dir, "v.triv", 9, 2, pixels);
    const std::vector<uint8_t> expected = support::MakeStream(9, 2, 1, pixels);
    const char* forms[] = {
        "--out-dir=OUT --to=raw -j3",         "--out-dir OUT --to raw -j 3",      "-j2 --jobs=2 --out-dir=OUT --to=RAW",
        "--chunk=7 --translator=TRIVIAL --out-dir=OUT --to=raw", "--to raw --out-dir OUT --chunk 1 --translator Trivial",
    };
    int n = 0;
    for (const char* form : forms) {
        // Each form gets a folder of its own, so that a v.raw written by an earlier form cannot
        // stand in for one that a later form failed to write.
        std::string out = dir + "/out" + std::to_string(n++);
        mkdir(out.c_str(), 0700);
        std::string args = form;
        // OUT in capitals marks where the quoted folder goes. The search is case-sensitive and so
        // passes over the "out" in --out-dir.
        args.replace(args.find("OUT"), 3, "'" + out + "'");
        Outcome o = Tool("convert " + args + " '" + in + "'");
        EXPECT_EQ(o.status, 0) << form << "\n" << o.err;
        EXPECT_EQ(support::ReadFile(out + "/v.raw"), expected) << form;
    }
    // The long name of -o, joined to its value by an equals sign; the shell takes the quotes away,
    // so the path arrives whole.
    Outcome single = Tool("convert '" + in + "' --output='" + dir + "/v.pam'");
    EXPECT_EQ(single.status, 0) << single.err;
    EXPECT_TRUE(Exists(dir + "/v.pam"));
}

TEST(Tool, BatchShowsAProgressLineOnATerminal) {
    if (!support::HaveProgram("script"))
        GTEST_SKIP() << "script (util-linux) absent: no terminal to run the tool on";
    std::string dir = support::TempDir();
    std::string out = dir + "/out";
    mkdir(out.c_str(), 0700);
    std::string inputs;
    // The paths keep their single quotes because the whole command is put between double quotes
    // for script's -c below, and the inner shell then splits it into words.
    for (int i = 0; i < 3; ++i)
        inputs += " '" + TrivialFile(dir, "p" + std::to_string(i) + ".triv", 2, 2, Gradient(2, 2)) + "'";
    // `script` runs the tool on a pseudo-terminal and records what it shows.
    std::string tool = std::string(CORVINEL_TOOL) + " convert" + inputs + " --out-dir " + out + " -j 1 --plugins " +
                       CORVINEL_TEST_PLUGIN_DIR;
    std::string log = dir + "/typescript";
    // With -e, script ends with the status of the command it ran, so the 0 here is the tool's own.
    // Standard input and output are turned away from any real terminal; the one the tool sees is
    // made by script.
    ASSERT_EQ(support::Run("script -qec \"" + tool + "\" '" + log + "' >/dev/null 2>&1 </dev/null"), 0);
    std::string shown = support::ReadText(log);
    EXPECT_NE(shown.find("corvinel-translate: 3 of 3 done, 0 failed"), std::string::npos) << shown;
    EXPECT_EQ(support::NamesIn(out).size(), 3u);
}

TEST(Tool, IdentifyNamesFormatSizeAndOutcome) {
    std::string dir = support::TempDir();
    std::string good = TrivialFile(dir, "i.triv", 3, 2, Gradient(3, 2));
    // The header says 3x4 but only one row follows, which parts the declared size from the number
    // of rows held.
    std::string shorter = TrivialFile(dir, "s.triv", 3, 4, Gradient(3, 1));
    std::string bad = TrivialFile(dir, "b.triv", 0, 4, {});
    support::WriteFile(dir + "/x.bin", support::Bytes("nothing to see"));
    struct Case {
        std::string file;
        int status;
        std::string out, err;
    } cases[] = {
        {good, 0, good + ": trivial image/x-trivial 3x2\n", ""},
        // The size comes from the stream's headers: the rows are not decoded.
        {shorter, 0, shorter + ": trivial image/x-trivial 3x4\n", ""},
        {bad, 1, bad + ": trivial image/x-trivial refused\n",
         bad + ": Sanity check of the TRIV image failed (invalid size)\n"},
        {dir + "/x.bin", 1, dir + "/x.bin: not recognised\n", ""},
        {dir + "/absent", 2, "", "corvinel-translate: cannot read " + dir + "/absent: No such file or directory\n"},
    };
    // Gathers the arguments and the expected lines of the single runs, so that the joint run can
    // be checked against their sum.
    std::string all, all_out;
    for (const auto& c : cases) {
        Outcome o = Tool("identify '" + c.file + "'");
        EXPECT_EQ(o.status, c.status) << c.file;
        EXPECT_EQ(o.out, c.out);
        EXPECT_EQ(o.err, c.err);
        all += " '" + c.file + "'";
        all_out += c.out;
    }
    Outcome together = Tool("identify" + all);
    // The five files give 0, 0, 1, 1 and 2 when run one at a time; the joint run reports the worst
    // of them, and the unreadable last file does not cost the others their lines.
    EXPECT_EQ(together.status, 2);
    EXPECT_EQ(together.out, all_out);
}

// The first identification sample is large enough for text formats whose
// signature follows a long comment.
TEST(Tool, IdentifiesAnXbmFileAfterALongComment) {
    // This test needs a real plug-in, so it takes the folder of built ones and runs the tool
    // itself, as Tool always names the test folder.
    std::string plugins = CORVINEL_PLUGIN_DIR;
    if (!Exists(plugins + "/xbm.so"))
        GTEST_SKIP() << "the xbm plug-in is not built";
    std::string dir = support::TempDir();
    // The comment line takes 3 + 4000 + 3 characters and a line break, so the first #define starts
    // at offset 4007 and a sample of only a few hundred bytes would hold nothing but stars.
    std::string text = "/* " + std::string(4000, '*') + " */\n#define c_width 3\n#define c_height 1\n"
                       "static unsigned char c_bits[] = {\n   0x05};\n";
    support::WriteFile(dir + "/c.xbm", support::Bytes(text));
    std::string log = dir + "/log";
    EXPECT_EQ(support::Run("'" + std::string(CORVINEL_TOOL) + "' identify '" + dir + "/c.xbm' --plugins '" + plugins +
                           "' >'" + log + "' 2>&1"),
              0);
    // Both output streams go to the log, so comparing it as a whole also shows that nothing was
    // warned about.
    EXPECT_EQ(support::ReadText(log), dir + "/c.xbm: xbm image/x-xbitmap 3x1\n");
}

// The library search path of the tool and of every plug-in names no empty
// or relative folder, which the loader would look up from the current
// folder (a library planted there would be loaded).
TEST(Tool, LibrarySearchPathsNameNoFolderRelativeToTheCurrentOne) {
    if (!support::HaveProgram("readelf"))
        GTEST_SKIP() << "readelf absent (binutils)";
    // Every file in the plug-in folder is taken for an ELF file: readelf has to succeed on each,
    // so anything else put there fails the test.
    std::vector<std::string> binaries{CORVINEL_TOOL};
    for (const std::string& name : support::NamesIn(CORVINEL_PLUGIN_DIR))
        binaries.push_back(std::string(CORVINEL_PLUGIN_DIR) + "/" + name);
    const std::string dir = support::TempDir();
    for (const std::string& binary : binaries) {
        ASSERT_EQ(support::Run("readelf -d '" + binary + "' > '" + dir + "/d.txt'"), 0) << binary;
        std::istringstream lines(support::ReadText(dir + "/d.txt"));
        for (std::string line; std::getline(lines, line);) {
            // Many binaries have no search path at all and pass without a check. Both tags are
            // looked for, since the linker writes one or the other according to its settings.
            if (line.find("(RUNPATH)") == std::string::npos && line.find("(RPATH)") == std::string::npos)
                continue;
            const size_t open = line.find('['), close = line.rfind(']');
            ASSERT_TRUE(open != std::string::npos && close > open) << line;
            // The colon added at the end matters for a path that itself ends in one: getline gives
            // no last empty field for "/a:", but for "/a::" it gives "/a" and then an empty entry,
            // which the check below refuses. A path that is empty altogether gives one empty entry
            // in the same way.
            std::istringstream entries(line.substr(open + 1, close - open - 1) + ":");
            for (std::string entry; std::getline(entries, entry, ':');)
                EXPECT_TRUE(!entry.empty() && (entry[0] == '/' || entry.rfind("$ORIGIN", 0) == 0))
                    << binary << ": '" << entry << "' in " << line;
        }
    }
}

TEST(Tool, ListAndHelp) {
    Outcome list = Tool("list");
    EXPECT_EQ(list.status, 0);
    // Position 0 is asked for, and not just any match, so the line about the plug-in must be the
    // first thing printed.
    EXPECT_EQ(list.out.find("trivial  image/x-trivial -> image/x-kovrin_trans, rating 1.0"), 0u) << list.out;
    struct Case {
        std::string args, out_contains;
    } cases[] = {
        {"--help", "Usage: corvinel-translate [OPTIONS] [SUBCOMMAND]"},
        {"convert --help", "Usage: corvinel-translate convert [OPTIONS] [files...]"},
        {"help convert", "Usage: corvinel-translate convert [OPTIONS] [files...]"},
        {"help", "Usage: corvinel-translate [OPTIONS] [SUBCOMMAND]"},
        {"identify --help", "Usage: corvinel-translate identify [OPTIONS] [files...]"},
        {"--version", "corvinel-translate "},
    };
    // Help and version count as success and go to standard output. Only a part of the text is
    // compared, which leaves the version number and the descriptions of the options free to
    // change.
    for (const auto& c : cases) {
        Outcome o = Tool(c.args);
        EXPECT_EQ(o.status, 0) << c.args;
        EXPECT_NE(o.out.find(c.out_contains), std::string::npos) << c.args << "\n" << o.out;
    }
    // help COMMAND is COMMAND --help, word for word.
    for (const char* command : {"", "convert", "identify", "bench", "list"}) {
        const std::string name(command);
        EXPECT_EQ(Tool("help " + name).out, Tool(name + " --help").out) << name;
    }
    Outcome unknown = Tool("help frobnicate");
    EXPECT_EQ(unknown.status, 2);
    EXPECT_NE(unknown.err.find("unknown command: frobnicate"), std::string::npos);
}

// The defaults, as --help says them ("default 2G", "default 134217728, 128
// Mpix"), are the man page's and the README's: each part stands in the
// option's paragraph of the man page and, for the limits, in its row of the
// README's table of limits.
TEST(Tool, HelpManPageAndReadmeGiveTheSameDefaults) {
    const std::string page = support::ReadText(std::string(CORVINEL_SOURCE_DIR) + "/host/share/corvinel-translate.1");
    const std::string readme = support::ReadText(std::string(CORVINEL_SOURCE_DIR) + "/README.md");
    ASSERT_FALSE(page.empty());
    ASSERT_FALSE(readme.empty());
    // The option's name is held in two spellings because the man page writes its hyphens as \- in
    // troff; the doubled backslashes in these strings are C++ escapes for single ones.
    const struct {
        const char* command;
        const char* option;    // as --help and the README spell it
        const char* man_entry; // the man page's tag line
        bool in_readme;        // a row of the README's table of limits
    } limits[] = {
        {"convert", "--max-pixels", ".BI \\-\\-max\\-pixels ", true},
        {"convert", "--max-memory", ".BI \\-\\-max\\-memory ", true},
        {"convert", "--max-input", ".BI \\-\\-max\\-input ", true},
        {"bench", "--runs", ".BI \\-\\-runs ", false},
    };
    for (const auto& limit : limits) {
        SCOPED_TRACE(limit.option);
        const Outcome help = Tool(std::string(limit.command) + " --help");
        ASSERT_EQ(help.status, 0);
        // The two spaces in front and the one behind tie the match to the option's own entry, so
        // that a mention of the name inside another option's description is not taken for it.
        const size_t option = help.out.find(std::string("  ") + limit.option + " ");
        ASSERT_NE(option, std::string::npos) << help.out;
        // The option's entry, which CLI11 may wrap onto the next line.
        const std::string line = help.out.substr(option, help.out.find("\n  -", option) - option);
        const size_t start = line.find("default ");
        ASSERT_NE(start, std::string::npos) << line;
        // Skips the eight characters of "default " so that the text starts with the value itself.
        std::string text = line.substr(start + 8);
        // Cuts the text at whichever end mark comes first. A mark that is absent gives npos, the
        // largest value, and so drops out of the minimum; if none is there, substr takes the rest.
        text = text.substr(0, std::min({text.find(';'), text.find(", or"), text.find(')')}));
        std::vector<std::string> parts;
        // Splits at ", ", so "134217728, 128 Mpix" gives "134217728" and "128 Mpix". After the
        // last part the position becomes the length plus 2, which ends the loop. The <= lets an
        // empty text still give one empty part, so that parts[0] exists and the check for empty
        // parts can report it.
        for (size_t at = 0; at <= text.size();) {
            const size_t comma = std::min(text.find(", ", at), text.size());
            parts.push_back(text.substr(at, comma - at));
            at = comma + 2;
        }

        const size_t entry = page.find(limit.man_entry);
        ASSERT_NE(entry, std::string::npos);
        std::string paragraph = page.substr(entry, page.find(".TP", entry) - entry);
        // The man page may break a line anywhere between two words, so line breaks become spaces
        // before phrases such as "default 2G" are looked for.
        std::replace(paragraph.begin(), paragraph.end(), '\n', ' ');
        EXPECT_NE(paragraph.find("default " + parts[0]), std::string::npos) << paragraph;
        for (const auto& part : parts) {
            ASSERT_FALSE(part.empty()) << line;
            EXPECT_NE(paragraph.find(part), std::string::npos) << part << " is not in the man page: " << paragraph;
        }
        if (!limit.in_readme)
            continue;
        const size_t row_at = readme.find(std::string("| `") + limit.option + " ");
        ASSERT_NE(row_at, std::string::npos);
        const std::string row = readme.substr(row_at, readme.find('\n', row_at) - row_at);
        // In the README the first part has to open a cell of the table, right after its bar; the
        // other parts may stand anywhere in the row.
        EXPECT_NE(row.find("| " + parts[0]), std::string::npos) << row;
        for (const auto& part : parts)
            EXPECT_NE(row.find(part), std::string::npos) << part << " is not in the README: " << row;
    }
}

// An OUT that is not a regular file is written straight into, whatever name
// leads to it, and nothing is created beside it.
TEST(Tool, OutputsThatAreNotRegularFilesAreWrittenStraightInto) {
    std::string dir = support::TempDir();
    auto pixels = Gradient(4, 3);
    std::string in = TrivialFile(dir, "d.triv", 4, 3, pixels);
    std::vector<uint8_t> stream = support::MakeStream(4, 3, 1, pixels);
    std::string got = dir + "/got";
    std::string fifo = dir + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // The paths have single quotes because each command is later set between double quotes for
    // bash -c. The name of the output is left open at the end for the cases to add.
    const std::string tool = "'" + std::string(CORVINEL_TOOL) + "' convert '" + in + "' --to raw --plugins '" +
                             CORVINEL_TEST_PLUGIN_DIR + "' -o ";
    // The shell does not wait for the process in >( ), so the third case sleeps briefly to let cat
    // finish writing. In the fourth the reader starts first and in the background, since opening a
    // FIFO for writing waits for a reader, and the final wait holds the shell until everything has
    // been copied.
    const std::string cases[] = {
        tool + "/dev/stdout | cat > '" + got + "'",
        tool + "/dev/fd/1 | cat > '" + got + "'",
        tool + ">(cat > '" + got + "') && sleep 0.2",
        "cat '" + fifo + "' > '" + got + "' & " + tool + "'" + fifo + "'; wait",
    };
    for (const auto& command : cases) {
        SCOPED_TRACE(command);
        // Removed before each case, so that the result of the one before cannot pass for this
        // one's.
        unlink(got.c_str());
        // Bash is named outright because >( ) is not part of the plain shell. In the first two
        // cases the status is that of cat, the last command of the pipeline, so a failure of the
        // tool there shows only in the comparison of the bytes below.
        ASSERT_EQ(support::Run("bash -c \"" + command + "\" 2>/dev/null"), 0);
        EXPECT_EQ(support::ReadFile(got), stream);
        EXPECT_EQ(support::NamesIn(dir), (std::vector<std::string>{"d.triv", "got"})); // the files, no temporary one
    }
}

TEST(Tool, OutDirIsCreatedWithItsParents) {
    std::string dir = support::TempDir();
    std::string in = TrivialFile(dir, "m.triv", 2, 2, Gradient(2, 2));
    // None of the three folders in the path exists yet, so making only the last one would fail.
    Outcome o = Tool("convert '" + in + "' --out-dir '" + dir + "/new/deeper/out'");
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_TRUE(Exists(dir + "/new/deeper/out/m.png"));
}

// OUT that is IN itself, through any name, is refused before anything is
// written; IN stays as it was.
TEST(Tool, AnOutputThatIsItsOwnInputIsRefused) {
    std::string dir = support::TempDir();
    // The input holds a picture for the test plug-in but is named .raw, so that --to raw in its
    // own folder leads straight back to the same name.
    std::string in = TrivialFile(dir, "x.raw", 2, 2, Gradient(2, 2));
    const std::vector<uint8_t> before = support::ReadFile(in);
    ASSERT_EQ(symlink(in.c_str(), (dir + "/link.raw").c_str()), 0);
    // A hard link is the hardest of these names to tell: it shares neither the path nor a link to
    // follow with the input, only the file itself, so comparing resolved paths would miss it.
    ASSERT_EQ(link(in.c_str(), (dir + "/hard.raw").c_str()), 0);
    struct Case {
        std::string args, out;
    } cases[] = {
        {"convert '" + in + "' -o '" + in + "'", in},
        {"convert '" + in + "' -o '" + dir + "/link.raw'", dir + "/link.raw"},
        {"convert '" + in + "' -o '" + dir + "/hard.raw'", dir + "/hard.raw"},
        {"convert '" + in + "' -o '" + dir + "/./x.raw' --to raw", dir + "/./x.raw"},
        {"convert '" + in + "' --out-dir '" + dir + "' --to raw", dir + "/x.raw"},
    };
    for (const auto& c : cases) {
        Outcome o = Tool(c.args);
        EXPECT_EQ(o.status, 2) << c.args;
        // The message names the output as it was given or planned, /./ included, and the input
        // under its own name, so the user can match both with what was typed.
        EXPECT_EQ(o.err, "corvinel-translate: " + c.out + " is the input " + in + " itself; nothing was converted\n")
            << c.args;
        EXPECT_EQ(support::ReadFile(in), before) << c.args;
    }
}

// The same in a batch, whose inputs' identities come from its planning: an
// output name in --out-dir taken by the input itself, a symbolic link or a
// hard link to one is refused; other files in the folder (and a missing
// folder) are no reason to refuse.
TEST(Tool, ABatchOutputThatIsOneOfItsInputsIsRefused) {
    std::string dir = support::TempDir();
    std::string src = dir + "/src";
    mkdir(src.c_str(), 0700);
    std::string files;
    // Each input is a single pixel, as only the names matter here, and all end in .raw so that
    // their planned outputs have the very same names.
    for (int i = 0; i < 12; ++i)
        files += " '" + TrivialFile(src, "f" + std::to_string(i) + ".raw", 1, 1, {0}) + "'";
    const std::string victim = src + "/f7.raw";
    // Turns symlink or link into a function that plants f7.raw in an output folder. The inner
    // lambda copies make, which is a parameter and gone by the time the function is called, while
    // victim outlives all calls and is held by reference.
    auto plant = [&](int (*make)(const char*, const char*)) {
        return [&, make](const std::string& out) { ASSERT_EQ(make(victim.c_str(), (out + "/f7.raw").c_str()), 0); };
    };
    struct Case {
        std::string what, out;
        std::function<void(const std::string&)> plant;
        std::string clash; // the output refused, empty: none
    } cases[] = {
        {"the input folder itself", src, [](const std::string&) {}, "f0.raw"},
        {"a symbolic link", dir + "/a", plant(symlink), "f7.raw"},
        {"a hard link", dir + "/b", plant(link), "f7.raw"},
        {"other files", dir + "/c", [](const std::string& out) { support::WriteFile(out + "/f7.raw", support::Bytes("x")); }, ""},
        {"a folder made by the batch", dir + "/d/e", [](const std::string&) {}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The source folder is there already, and d/e must stay missing, because that case is
        // about a folder the batch makes itself.
        if (c.out != src && c.out != dir + "/d/e")
            mkdir(c.out.c_str(), 0700);
        c.plant(c.out);
        const std::vector<uint8_t> before = support::ReadFile(victim);
        // The --no-clobber shows that the refusal comes before the check for existing files: the
        // links would otherwise merely be kept and the batch would succeed, as it does with the
        // unrelated f7.raw. The --quiet leaves standard error empty but for the refusal.
        Outcome o = Tool("convert --quiet" + files + " --out-dir '" + c.out + "' --to raw --no-clobber");
        if (!c.clash.empty()) {
            // When the whole input folder is the target, all twelve outputs clash, and the message
            // names just the first, f0.raw.
            EXPECT_EQ(o.status, 2);
            EXPECT_EQ(o.err, "corvinel-translate: " + c.out + "/" + c.clash + " is the input " + src + "/" + c.clash +
                                 " itself; nothing was converted\n");
        } else {
            EXPECT_EQ(o.status, 0) << o.err;
        }
        EXPECT_EQ(support::ReadFile(victim), before);
    }
}

// --no-clobber keeps an existing OUT and counts it as skipped; --quiet says
// nothing of files that went well, and still names the ones that failed.
TEST(Tool, NoClobberAndQuiet) {
    std::string dir = support::TempDir();
    std::string out = dir + "/out";
    mkdir(out.c_str(), 0700);
    std::string a = TrivialFile(dir, "a.triv", 2, 2, Gradient(2, 2));
    std::string b = TrivialFile(dir, "b.triv", 2, 3, Gradient(2, 2)); // a row short: a note
    std::string bad = TrivialFile(dir, "c.triv", 0, 2, {});
    // The text is no PNG at all, so any later write to this file can be told by a plain
    // comparison.
    support::WriteFile(out + "/a.png", support::Bytes("kept"));

    Outcome kept = Tool("convert '" + a + "' -o '" + out + "/a.png' -n");
    EXPECT_EQ(kept.status, 0);
    EXPECT_EQ(kept.err, "corvinel-translate: " + a + ": " + out + "/a.png exists; kept (--no-clobber)\n");
    EXPECT_EQ(support::ReadText(out + "/a.png"), "kept");

    // The first file is skipped because its output exists, and the second lacks a row and counts
    // as incomplete. Neither is a failure, hence status 0.
    Outcome batch = Tool("convert '" + a + "' '" + b + "' --out-dir '" + out + "' --no-clobber");
    EXPECT_EQ(batch.status, 0);
    EXPECT_NE(batch.err.find("corvinel-translate: 0 converted, 1 incomplete, 0 failed, 1 skipped\n"),
              std::string::npos)
        << batch.err;
    EXPECT_EQ(support::ReadText(out + "/a.png"), "kept");

    struct Case {
        std::string args;
        int status;
        std::string err;
    } quiet[] = {
        {"convert '" + a + "' '" + b + "' --out-dir '" + out + "' -q", 0, ""},
        {"convert '" + b + "' -o '" + out + "/b2.png' --quiet", 0, ""},
        {"convert '" + a + "' '" + bad + "' --out-dir '" + out + "' -q", 1,
         bad + ": Sanity check of the TRIV image failed (invalid size)\ncorvinel-translate: " + bad +
             ": the trivial translator could not decode the file\n"},
    };
    // Compares the whole of standard error, so under --quiet neither the summary nor the note
    // about the missing row may slip through. The third case keeps the plug-in's line and the
    // tool's line for the failed file, and nothing for the good one beside it.
    for (const auto& c : quiet) {
        Outcome o = Tool(c.args);
        EXPECT_EQ(o.status, c.status) << c.args;
        EXPECT_EQ(o.err, c.err) << c.args;
    }
    // The quiet batches ran without --no-clobber, so this time the old file must have been
    // replaced.
    EXPECT_NE(support::ReadText(out + "/a.png"), "kept");
}

TEST(Tool, PluginsThatFailToLoadAreListedAndWarnedAboutOnce) {
    std::string dir = support::TempDir();
    std::string plugins = dir + "/plugins";
    mkdir(plugins.c_str(), 0700);
    ASSERT_EQ(support::Run("cp '" + std::string(CORVINEL_TEST_PLUGIN_DIR) + "/trivial.so' '" + plugins + "/'"), 0);
    support::WriteFile(plugins + "/broken.so", support::Bytes("not a shared object"));
    std::string good = TrivialFile(dir, "w.triv", 1, 1, {0});
    std::string tool = "'" + std::string(CORVINEL_TOOL) + "'";
    std::string log = dir + "/log";
    EXPECT_EQ(support::Run(tool + " list --plugins '" + plugins + "' >'" + log + "' 2>&1"), 0);
    std::string listed = support::ReadText(log);
    // The path stands in the line twice: once from the tool, and again at the start of the reason
    // it passes on.
    EXPECT_NE(listed.find(plugins + "/broken.so: not loaded: " + plugins + "/broken.so: "), std::string::npos) << listed;
    EXPECT_NE(listed.find("trivial  image/x-trivial"), std::string::npos);
    // The same file is given twice so that a warning made for each file would appear twice. Only
    // standard error goes to the log.
    EXPECT_EQ(support::Run(tool + " identify '" + good + "' '" + good + "' --plugins '" + plugins + "' 2>'" + log +
                           "' >/dev/null"),
              0);
    std::string warned = support::ReadText(log);
    std::string warning = "corvinel-translate: warning: plug-in " + plugins + "/broken.so was not loaded: ";
    EXPECT_EQ(warned.find(warning), 0u) << warned;
    // Searching from position 1 passes over the warning just found at 0, so any match is a second
    // one.
    EXPECT_EQ(warned.find(warning, 1), std::string::npos) << "warned more than once";
}

// A single conversion loads a plug-in when identification comes to ask it
// (or --translator names it): one that fails to load before the one that
// claims the file is warned about once, also under --quiet, and the file is
// converted; one after it is never loaded, so never warned about. A batch
// loads all before it starts and warns about each once.
TEST(Tool, OneConversionLoadsThePluginsItAsksAndWarnsAboutThoseThatFail) {
    std::string dir = support::TempDir();
    std::string plugins = dir + "/plugins";
    mkdir(plugins.c_str(), 0700);
    ASSERT_EQ(support::Run("cp '" + std::string(CORVINEL_TEST_PLUGIN_DIR) + "/trivial.so' '" + plugins + "/'"), 0);
    // The names sort on either side of trivial.so, so one broken plug-in comes up before the one
    // that claims the file and the other after it.
    for (const char* broken : {"aaa", "zzz"})
        support::WriteFile(plugins + "/" + broken + ".so", support::Bytes("not a shared object"));
    std::string good = TrivialFile(dir, "w.triv", 1, 1, {0});
    std::string other = TrivialFile(dir, "v.triv", 1, 1, {0});
    const std::string before = "corvinel-translate: warning: plug-in " + plugins + "/aaa.so was not loaded: ";
    const std::string after = "corvinel-translate: warning: plug-in " + plugins + "/zzz.so was not loaded: ";
    // The counts show which plug-ins were loaded: 1 and 0 when the search stops at trivial, 0 and
    // 0 when trivial is named and loaded alone, and 1 and 1 when no plug-in has the name asked
    // for, so that all of them have been tried.
    struct Case {
        std::string args;
        int warned_before, warned_after;
    } cases[] = {
        {"convert --quiet '" + good + "' -o '" + dir + "/a.png'", 1, 0},
        {"convert '" + good + "' -o '" + dir + "/b.png'", 1, 0},
        {"convert '" + good + "' -o '" + dir + "/c.png' --translator trivial", 0, 0},
        {"convert '" + good + "' -o '" + dir + "/d.png' --translator none", 1, 1},
        {"convert --quiet '" + good + "' '" + other + "' --out-dir '" + dir + "/out'", 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        support::ToolRun run = support::RunTool("", c.args, plugins);
        // Counts the places where the line starts in standard error, so a repeated warning gives 2
        // and fails, where a plain search would be content with it.
        auto count = [&](const std::string& line) {
            int n = 0;
            for (size_t at = run.err.find(line); at != std::string::npos; at = run.err.find(line, at + 1))
                ++n;
            return n;
        };
        EXPECT_EQ(count(before), c.warned_before) << run.err;
        EXPECT_EQ(count(after), c.warned_after) << run.err;
    }
    EXPECT_TRUE(Exists(dir + "/a.png"));
    EXPECT_TRUE(Exists(dir + "/c.png"));
}

// Laid out as cmake --install lays it out (bin/, lib/libcorvinel.so,
// lib/corvinel/translators/), the tool finds its library and its plug-ins
// relative to itself.
TEST(Tool, AnInstalledCopyFindsItsPlugins) {
    std::string root = support::TempDir();
    const std::string tool = CORVINEL_TOOL;
    // The library is found from the tool's own path, one folder up and then in lib, which is the
    // layout of the build tree that this test copies.
    const std::string library = tool.substr(0, tool.rfind('/')) + "/../lib/libcorvinel.so";
    ASSERT_EQ(support::Run("mkdir -p '" + root + "/bin' '" + root + "/lib/corvinel/translators' && cp '" + tool +
                           "' '" + root + "/bin/' && cp '" + library + "' '" + root + "/lib/' && cp '" +
                           CORVINEL_TEST_PLUGIN_DIR + "/trivial.so' '" + root + "/lib/corvinel/translators/'"),
              0);
    std::string good = TrivialFile(root, "c.triv", 1, 1, {0});
    std::string log = root + "/log";
    // The variable is taken out of the environment and no --plugins is given, so the only way left
    // to the plug-ins is the tool's own place under root.
    EXPECT_EQ(support::Run("env -u CORVINEL_TRANSLATORS '" + root + "/bin/corvinel-translate' identify '" + good +
                           "' >'" + log + "' 2>&1"),
              0);
    EXPECT_EQ(support::ReadText(log), good + ": trivial image/x-trivial 1x1\n");
}

TEST(Tool, OutputReplacementFollowsLinksAndKeepsModes) {
    std::string dir = support::TempDir();
    auto pixels = Gradient(3, 3);
    std::string in = TrivialFile(dir, "m.triv", 3, 3, pixels);
    const std::vector<uint8_t> expected = support::MakeStream(3, 3, 1, pixels);
    support::WriteFile(dir + "/target.raw", support::Bytes("old"));
    // 0640 is not a mode that a newly made file would usually get, so finding it at the end shows
    // that it was kept or copied on purpose.
    chmod((dir + "/target.raw").c_str(), 0640);
    // The link's target is a relative name, which counts from the link's folder and not from the
    // current one; a tool that opened the bare name would write to the wrong place.
    ASSERT_EQ(symlink("target.raw", (dir + "/link.raw").c_str()), 0);
    ASSERT_EQ(link((dir + "/target.raw").c_str(), (dir + "/hard.raw").c_str()), 0);

    Outcome o = Tool("convert '" + in + "' -o '" + dir + "/link.raw'");
    ASSERT_EQ(o.status, 0) << o.err;
    struct stat st;
    // lstat looks at the link itself, where stat would follow it and report a regular file either
    // way.
    ASSERT_EQ(lstat((dir + "/link.raw").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link was replaced by a file";
    EXPECT_EQ(support::ReadFile(dir + "/target.raw"), expected);
    // The hard link sees the new bytes only if they were written into the existing file. Renaming
    // a new file over target.raw would leave the old content under this name.
    EXPECT_EQ(support::ReadFile(dir + "/hard.raw"), expected) << "the hard link was parted from its file";
    ASSERT_EQ(stat((dir + "/target.raw").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(support::NamesIn(dir), std::vector<std::string>({"hard.raw", "link.raw", "m.triv", "target.raw"}));
}

// A user who may write OUT but not its folder: OUT is rewritten in place.
TEST(Tool, AWritableOutputInAFolderThatIsNotIsStillReplaced) {
    std::string dir = support::TempDir();
    std::string folder = dir + "/locked";
    mkdir(folder.c_str(), 0755);
    auto pixels = Gradient(3, 2);
    std::string in = TrivialFile(dir, "l.triv", 3, 2, pixels);
    std::string out = folder + "/out.raw";
    support::WriteFile(out, support::Bytes("old"));
    std::string as_user;
    // Permission bits do not hold root back, so taking away the right to write would prove nothing
    // there. Root therefore hands OUT to another user and keeps the folder, while an ordinary user
    // simply makes the folder read-only.
    if (geteuid() == 0) {
        // root writes every folder: run the tool as nobody, who owns only OUT
        if (!support::HaveProgram("setpriv"))
            GTEST_SKIP() << "setpriv (util-linux) absent: no way to run the tool as an ordinary user";
        ASSERT_EQ(chown(out.c_str(), 65534, 65534), 0);
        // The other user must be able to pass through the temporary folder and the one above it to
        // reach the files, and the input must be readable too, hence the modes set here and below.
        ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
        ASSERT_EQ(chmod(dir.substr(0, dir.rfind('/')).c_str(), 0755), 0);
        chmod(in.c_str(), 0644);
        as_user = "setpriv --reuid=65534 --regid=65534 --clear-groups ";
    } else {
        ASSERT_EQ(chmod(folder.c_str(), 0555), 0);
    }
    Outcome o = Tool("convert '" + in + "' -o '" + out + "'", "", "/dev/null", as_user);
    // Made writable again before the checks, since files in a read-only folder cannot be deleted
    // by an ordinary user when the test clears up.
    chmod(folder.c_str(), 0755);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(support::ReadFile(out), support::MakeStream(3, 2, 1, pixels));
    EXPECT_EQ(support::NamesIn(folder), std::vector<std::string>({"out.raw"}));
}

// In a release build every allocation of the tool's process, the plug-ins'
// and the host library's included, is mimalloc's, and operator new is the
// C++ runtime's over it (mimalloc 2.0's own aborts where it should throw
// std::bad_alloc): the dynamic loader's account of its symbol bindings (all
// made at load) shows where each allocation function was found.
TEST(Tool, PluginsAndTheHostLibraryAllocateThroughMimalloc) {
    if (!CORVINEL_TOOL_USES_MIMALLOC)
        GTEST_SKIP() << "PluginsAndTheHostLibraryAllocateThroughMimalloc: sanitizer builds keep the sanitizer's "
                        "allocator";
    // LD_DEBUG=bindings makes the dynamic loader write a line to standard error for each symbol it
    // binds, and LD_BIND_NOW=1 makes it bind all of them at load rather than at the first call.
    // The list command with the real plug-in folder gets every plug-in loaded.
    Outcome o = support::RunTool("LD_BIND_NOW=1 LD_DEBUG=bindings", "list", CORVINEL_PLUGIN_DIR);
    ASSERT_EQ(o.status, 0) << o.err;
    const std::vector<std::string> c_functions = {"malloc", "calloc", "realloc", "free", "posix_memalign",
                                                  "aligned_alloc"};
    // These are the mangled names of operator new and new[], plain and nothrow, and of operator
    // delete and delete[], plain and sized. The m in them is unsigned long, the size type on
    // 64-bit Linux.
    const std::vector<std::string> cpp_functions = {"_Znwm", "_Znam", "_ZnwmRKSt9nothrow_t", "_ZnamRKSt9nothrow_t",
                                                    "_ZdlPv", "_ZdaPv", "_ZdlPvm", "_ZdaPvm"};
    auto among = [](const std::vector<std::string>& names, const std::string& name) {
        return std::find(names.begin(), names.end(), name) != names.end();
    };
    std::map<std::string, int> bound; // file -> allocation functions found where they should be
    std::string wrong;
    for (size_t start = 0; start < o.err.size();) {
        size_t end = o.err.find('\n', start);
        if (end == std::string::npos)
            end = o.err.size();
        const std::string line = o.err.substr(start, end - start);
        start = end + 1;
        // "binding file FILE [0] to LIB [0]: normal symbol `NAME' [VERSION]"
        const size_t file = line.find("binding file "), to = line.find(" to "), symbol = line.find("symbol `");
        // Lines that are not about a binding lack one of the three marks and are passed over.
        if (file == std::string::npos || to == std::string::npos || symbol == std::string::npos)
            continue;
        // The number 13 is the length of "binding file ", and the 8 below that of "symbol `"; each
        // name runs from there to the next space or closing quote.
        const std::string from = line.substr(file + 13, line.find(' ', file + 13) - (file + 13));
        const std::string name = line.substr(symbol + 8, line.find('\'', symbol + 8) - (symbol + 8));
        const std::string base = from.substr(from.rfind('/') + 1);
        // Only the plug-ins, the host library and the C++ runtime are judged; how other libraries
        // bind their allocation functions is left open.
        const bool ours = from.compare(0, std::string(CORVINEL_PLUGIN_DIR).size(), CORVINEL_PLUGIN_DIR) == 0 ||
                          base == "libcorvinel.so" || base == "libstdc++.so.6";
        const char* home = among(c_functions, name)     ? "/libmimalloc.so"
                           : among(cpp_functions, name) ? "/libstdc++.so"
                                                        : nullptr;
        // For the C++ runtime only the C functions count, as what matters there is that its
        // operator new gets its memory from mimalloc.
        if (!ours || !home || (base == "libstdc++.so.6" && !among(c_functions, name)))
            continue;
        // The search starts at " to ", so a library's name in the first half of the line, as the
        // file being bound, cannot pass for the place where the function was found.
        if (line.find(home, to) == std::string::npos)
            wrong += line + "\n";
        else
            ++bound[base];
    }
    // An empty list alone would also result if no line had been understood at all, so the counts
    // below ask for at least one good binding from each file.
    EXPECT_EQ(wrong, "");
    for (const char* file : {"bmp.so", "tga.so", "pcx.so", "xpm.so", "xbm.so", "libcorvinel.so", "libstdc++.so.6"})
        EXPECT_GT(bound[file], 0) << file;
}

// Runs under every address-space limit up to where the conversion
// succeeds: each run either converts or says "out of memory" with exit 1
// (or, with too little room to load its libraries, the loader's 127), never
// an abort, and leaves no file behind.
TEST(Tool, OutOfMemoryIsAnExitNotAnAbort) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "OutOfMemoryIsAnExitNotAnAbort: AddressSanitizer reserves more address space than any limit";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    GTEST_SKIP() << "OutOfMemoryIsAnExitNotAnAbort: AddressSanitizer reserves more address space than any limit";
#endif
#endif
    std::string dir = support::TempDir();
    std::string out = dir + "/out";
    mkdir(out.c_str(), 0700);
    // A picture of 1024 * 1024 pixels holds 4 MiB, large enough that there are limits under which
    // the tool starts but cannot finish the conversion.
    std::string in = TrivialFile(dir, "big.triv", 1024, 1024, std::vector<uint32_t>(1024 * 1024, 0x80402010u));
    // The limit is set in KiB by the shell that then starts the tool, so it covers the tool alone
    // and not the test program.
    auto limited = [&](long kib, const std::string& args) {
        return Tool(args, "", "/dev/null", "ulimit -v " + std::to_string(kib) + " && ");
    };
    // Below where it starts, the loader may fail to map a library (127), or
    // the allocator its first region: memory that ran out, before main.
    long start = 4096;
    // Goes up in steps of 4 MiB, with 4 GiB as the end, to the first limit under which the tool
    // can print its version. The conversions start from there, so their failures are not mere
    // failures to start.
    for (; start < (1L << 22); start += 4096) {
        const Outcome o = limited(start, "--version");
        if (o.status == 0)
            break;
        ASSERT_TRUE(o.status == 1 || o.status == 127) << start << " KiB: status " << o.status << "\n" << o.err;
        if (o.status == 1) {
            EXPECT_NE(o.err.find("corvinel-translate: out of memory"), std::string::npos) << start << " KiB\n" << o.err;
        }
    }
    int out_of_memory = 0;
    bool converted = false;
    for (long kib = start; kib < (1L << 22) && !converted; kib += 2048) {
        Outcome o = limited(kib, "convert '" + in + "' -o '" + out + "/big.png'");
        // Status 127 is no longer accepted here, because the libraries are known to load at this
        // size. An abort would appear as 134, which is 128 plus the number of SIGABRT.
        ASSERT_TRUE(o.status == 0 || o.status == 1) << kib << " KiB: status " << o.status << "\n" << o.err;
        if (o.status == 1) {
            EXPECT_NE(o.err.find("out of memory"), std::string::npos) << kib << " KiB\n" << o.err;
            // Checked after every failed run and not just at the end, since a later run that
            // succeeds writes big.png and the folder is then no longer empty.
            EXPECT_TRUE(support::NamesIn(out).empty()) << kib << " KiB";
            ++out_of_memory;
        }
        converted = o.status == 0;
    }
    EXPECT_TRUE(converted);
    // Without this the test would pass even if the first limit tried were already enough and the
    // path it is about had not been taken once.
    EXPECT_GT(out_of_memory, 0) << "no limit made the conversion run out of memory";
}

// A batch whose one input is a pipe that never finishes: the tool is
// interrupted while that output's temporary file exists.
TEST(Tool, InterruptedBatchLeavesNoTemporaryFile) {
    std::string dir = support::TempDir();
    std::string out = dir + "/out";
    mkdir(out.c_str(), 0700);
    std::string fifo = dir + "/slow.triv";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::string good = TrivialFile(dir, "good.triv", 2, 2, Gradient(2, 2));
    // The tool is started by fork and exec and not through a shell, so that pid is the tool itself
    // and both the signal and the wait status are its own.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        int null = open("/dev/null", O_RDWR);
        dup2(null, 1);
        dup2(null, 2);
        execl(CORVINEL_TOOL, CORVINEL_TOOL, "convert", fifo.c_str(), good.c_str(), "--out-dir", out.c_str(), "-j",
              "2", "--plugins", CORVINEL_TEST_PLUGIN_DIR, static_cast<char*>(nullptr));
        // Reached only if the exec fails. _exit leaves at once, without running the test program's
        // own exit handlers a second time in the child.
        _exit(127);
    }
    int writer = open(fifo.c_str(), O_WRONLY); // waits for the tool to open it
    ASSERT_GE(writer, 0);
    // Four bytes and then silence: the pipe stays open, so the tool sees neither more data nor an
    // end and has to wait in the middle of this file.
    ASSERT_EQ(write(writer, "TRIV", 4), 4);
    // Goes by the prefix .ct- of the temporary names, and is used both to wait for such a file and
    // to show that it has gone.
    auto has_temp = [&] {
        for (const auto& name : support::NamesIn(out))
            if (name.rfind(".ct-", 0) == 0)
                return true;
        return false;
    };
    // Asks every 5 ms, at most 2000 times, so for about 10 seconds; a slow machine is waited for
    // and a tool that hangs still ends the test.
    for (int i = 0; i < 2000 && !has_temp(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(has_temp()) << "the tool never started the pipe's output";
    kill(pid, SIGINT);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // Closed only after the tool has ended. Closing it earlier would give the tool the end of its
    // input, and it could then finish the file instead of being interrupted.
    close(writer);
    // The tool must end by the signal itself and not by an ordinary exit with some status, so that
    // a calling shell can see the interruption.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << "status " << status;
    EXPECT_FALSE(has_temp());
}

TEST(Tool, PluginFolderFromTheEnvironmentAndFromTheOption) {
    std::string dir = support::TempDir();
    std::string good = TrivialFile(dir, "e.triv", 1, 1, {0});
    // --plugins (appended by Tool) wins over the environment.
    EXPECT_EQ(Tool("identify '" + good + "'", "CORVINEL_TRANSLATORS=/nonexistent").status, 0);
    // Written out by hand because Tool adds --plugins, which would hide whether the variable is
    // read at all.
    std::string command = "CORVINEL_TRANSLATORS='" + std::string(CORVINEL_TEST_PLUGIN_DIR) + "' '" + CORVINEL_TOOL +
                          "' identify '" + good + "' >/dev/null 2>&1";
    EXPECT_EQ(support::Run(command), 0);
    // A plug-in folder that does not exist is an error with status 2, even for list, and not an
    // empty list.
    command = "CORVINEL_TRANSLATORS=/nonexistent '" + std::string(CORVINEL_TOOL) + "' list >/dev/null 2>&1";
    EXPECT_EQ(support::Run(command), 2);
}

TEST(Tool, BenchReportsMedianAndThroughput) {
    std::string dir = support::TempDir();
    std::string in = TrivialFile(dir, "b.triv", 64, 32, Gradient(64, 32));
    Outcome b = Tool("bench '" + in + "' --runs 3");
    EXPECT_EQ(b.status, 0) << b.err;
    // The stream's size is 76 + 64 * 32 * 4 = 8268 bytes.
    EXPECT_NE(b.out.find("image: 64 x 32, stream 8268 bytes\n"), std::string::npos) << b.out;
    EXPECT_NE(b.out.find("runs: 3"), std::string::npos);
    EXPECT_NE(b.out.find("median: "), std::string::npos);
    EXPECT_NE(b.out.find(" Mpix/s\n"), std::string::npos);
    EXPECT_EQ(Tool("bench '" + TrivialFile(dir, "z.triv", 0, 1, {}) + "'").status, 1);
    // Only the rows a short stream holds count; one byte is not "1 bytes".
    Outcome short_one = Tool("bench '" + TrivialFile(dir, "h.triv", 64, 32, Gradient(64, 16)) + "' --chunk 1 --runs 1");
    EXPECT_NE(short_one.out.find("chunks of 1 byte)"), std::string::npos) << short_one.out;
    // Gradient(64, 16) supplies 16 of the 32 rows that the header declares.
    EXPECT_NE(short_one.out.find("rows: 16 of 32 in the stream\n"), std::string::npos) << short_one.out;
    EXPECT_EQ(Tool("bench").status, 2);
}

} // namespace

namespace {

// -r walks the folders among the inputs into the same paths under DIR;
// files no plug-in recognises there are skipped; a folder without -r is a
// usage error that names it.
TEST(Tool, RecursiveBatchKeepsTheTreeAndSkipsWhatIsNoImage) {
    std::string dir = support::TempDir();
    for (const char* sub : {"/d1", "/d1/sub", "/d2"})
        mkdir((dir + sub).c_str(), 0700);
    TrivialFile(dir + "/d1", "x.triv", 2, 2, Gradient(2, 2));
    TrivialFile(dir + "/d1/sub", "y.triv", 3, 2, Gradient(3, 2));
    TrivialFile(dir + "/d2", "x.triv", 2, 2, Gradient(2, 2));
    // x.triv and x.trv clash within d2 and so both keep their extensions, while the x.triv of d1
    // goes to another folder and becomes plain x.png.
    TrivialFile(dir + "/d2", "x.trv", 2, 2, Gradient(2, 2));
    support::WriteFile(dir + "/d1/notes.txt", support::Bytes("not an image\n"));
    ASSERT_EQ(symlink("..", (dir + "/d1/sub/up").c_str()), 0); // a loop, not followed
    std::string loose = TrivialFile(dir, "z.triv", 1, 1, {0});

    // The second folder is given with a slash at its end, which must not change the name it gets
    // under the output folder.
    Outcome o = Tool("convert -r '" + dir + "/d1' '" + dir + "/d2/' '" + loose + "' --out-dir '" + dir + "/out'");
    EXPECT_EQ(o.status, 0) << o.err;
    // The five are x and y from d1, the two from d2 and the loose file; notes.txt is the one
    // skipped, and it leaves the status at 0.
    EXPECT_EQ(o.err, "corvinel-translate: 5 converted, 0 incomplete, 0 failed, 1 skipped\n");
    EXPECT_EQ(support::NamesIn(dir + "/out"), (std::vector<std::string>{"d1/sub/y.png", "d1/x.png", "d2/x.triv.png",
                                                               "d2/x.trv.png", "z.png"}));
    int w, h;
    std::vector<uint32_t> back;
    ASSERT_TRUE(ReadPng(dir + "/out/d1/sub/y.png", w, h, back));
    EXPECT_EQ(back, Gradient(3, 2));

    struct Case {
        std::string args, err;
    } refused[] = {
        {"convert '" + dir + "/d1' --out-dir '" + dir + "/none'",
         "corvinel-translate: " + dir + "/d1 is a folder; -r converts the files in it\n"},
        {"convert '" + dir + "/d1' -o '" + dir + "/one.png'",
         "corvinel-translate: " + dir + "/d1 is a folder; -r with --out-dir DIR converts the files in it\n"},
    };
    for (const auto& c : refused) {
        Outcome r = Tool(c.args);
        EXPECT_EQ(r.status, 2) << c.args;
        EXPECT_EQ(r.err, c.err);
    }
    // The refusal comes before the output folder is made, so a mistaken call leaves nothing to
    // clear away.
    EXPECT_FALSE(Exists(dir + "/none"));
    // A named file that no plug-in recognises is still a failure.
    Outcome named = Tool("convert '" + dir + "/d1/notes.txt' --out-dir '" + dir + "/out'");
    // The same notes.txt that was skipped in the walk gives status 1 when it is named, because
    // then the user asked for that very file.
    EXPECT_EQ(named.status, 1);
}

// identify --json: one object per file and line, with what is known.
TEST(Tool, IdentifyJsonLines) {
    std::string dir = support::TempDir();
    std::string good = TrivialFile(dir, "i.triv", 3, 2, Gradient(3, 2));
    std::string bad = TrivialFile(dir, "b.triv", 0, 4, {});
    std::string big = TrivialFile(dir, "l.triv", 10, 10, Gradient(10, 10));
    // The name on disk is q, a double quote, a backslash and u.triv. In JSON both marks need a
    // backslash before them; printed as it is, the name would end the string early.
    std::string quote = TrivialFile(dir, "q\"\\u.triv", 1, 1, {0});
    support::WriteFile(dir + "/x.bin", support::Bytes("nothing to see"));
    // The limit of 50 lies between the 3 * 2 = 6 pixels of the first file and the 10 * 10 = 100 of
    // the large one, which is therefore reported as too large, still with its size.
    Outcome o = Tool("identify --json --max-pixels 50 '" + good + "' '" + bad + "' '" + big + "' '" + dir +
                     "/x.bin' '" + quote + "'");
    EXPECT_EQ(o.status, 1);
    // With --json the plug-in's diagnostics go into the messages field, so standard error stays
    // empty even for the refused file.
    EXPECT_EQ(o.err, "");
    const std::string trivial = "\"translator\":\"trivial\",\"mime\":\"image/x-trivial\",";
    // Fields that are not known are left out rather than set to null: a refused file has no width
    // or height, and one that is not recognised has no translator, type or messages either.
    const std::string expected =
        "{\"file\":\"" + good + "\",\"outcome\":\"decoded\"," + trivial + "\"width\":3,\"height\":2,\"messages\":[]}\n" +
        "{\"file\":\"" + bad + "\",\"outcome\":\"refused\"," + trivial +
        "\"messages\":[\"Sanity check of the TRIV image failed (invalid size)\"]}\n" + "{\"file\":\"" + big +
        "\",\"outcome\":\"too large\"," + trivial + "\"width\":10,\"height\":10,\"messages\":[]}\n" + "{\"file\":\"" +
        dir + "/x.bin\",\"outcome\":\"not recognised\"}\n" + "{\"file\":\"" + dir +
        "/q\\\"\\\\u.triv\",\"outcome\":\"decoded\"," + trivial + "\"width\":1,\"height\":1,\"messages\":[]}\n";
    EXPECT_EQ(o.out, expected);
}

} // namespace
