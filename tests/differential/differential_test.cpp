// Files written by independent encoders (netpbm, ImageMagick, Pillow)
// decode to their pictures: one table of (format, encoder, options), each
// case encoded at each of its widths, decoded whole and in every chunking,
// and held to its reference pixels by one helper. A case skips, by name, when
// its plug-in is not built or its encoder is absent.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <functional>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "tests/support/harness.h"
#include "tests/support/tga_builder.h"

namespace {

enum class Encoder { Netpbm, ImageMagick, Pillow };

// What a format's stream keeps of a picture.
enum class Alpha {
    Opaque,      // every pixel opaque
    ClearIsZero, // alpha kept; a fully transparent pixel is all zero
    AsTheFile,   // kept where the file declares it (support::TgaKeepsAlpha);
                 // under a fully transparent reference pixel only the alpha counts
};

struct Format {
    const char* name;
    int color_space; // of the stream's headers; 0: not compared
    Alpha alpha;
    size_t header_bytes; // an encoded file holds more
};
const Format kFormats[] = {
    {"bmp", 1, Alpha::Opaque, 34},       {"tga", 0, Alpha::AsTheFile, 18}, {"pcx", 1, Alpha::Opaque, 128},
    {"xpm", 2, Alpha::ClearIsZero, 0},   {"xbm", 1, Alpha::Opaque, 0},
};
const Format& FormatOf(const std::string& name) {
    for (const Format& f : kFormats)
        if (name == f.name)
            return f;
    ADD_FAILURE() << "no format " << name;
    return kFormats[0];
}

// The source picture a case encodes, and how it is handed to netpbm and
// ImageMagick.
enum class Kind {
    Colour,      // PPM
    Grey,        // PGM
    Clear,       // every seventh pixel fully transparent, as a PAM
    Translucent, // alpha of every value, as a PAM
    BlackWhite,  // PBM
};

// Where the pixels a decode must give come from.
enum class Reference {
    Source, // the source picture
    Saved,  // Pillow: the image the script saved (after its conversions)
    Reread, // the encoder's own decode of its file
};

struct Picture {
    int width = 0, height = 0;
    std::vector<uint32_t> pixels; // 0xAARRGGBB, top row first
};

// A width x height picture of `colours` colours (0: any): black, white and
// four X11-named colours first, then random ones; every colour once while
// there is room, then stretches of one colour among single pixels, so the
// run-length encoders write runs too.
Picture MakePicture(int width, int height, unsigned colours, Kind kind, unsigned seed) {
    static const uint32_t kNamed[] = {0x000000, 0xFFFFFF, 0xFF0000, 0xF0F8FF, 0x4682B4, 0xBEBEBE};
    std::mt19937 random(seed);
    auto colour = [&](unsigned i) -> uint32_t {
        uint32_t rgb = i < 6 ? kNamed[i] : random() & 0xFFFFFFu;
        if (kind == Kind::Grey)
            rgb = i < 2 ? rgb : (rgb & 0xFF) * 0x010101u;
        return rgb;
    };
    if (kind == Kind::BlackWhite)
        colours = 2;
    std::vector<uint32_t> palette;
    for (unsigned i = 0; i < colours; ++i)
        palette.push_back(colour(i));
    Picture p;
    p.width = width;
    p.height = height;
    const size_t count = static_cast<size_t>(width) * static_cast<size_t>(height);
    for (size_t i = 0; i < count; ++i) {
        uint32_t rgb;
        if (i < palette.size())
            rgb = palette[i];
        else if (i > 0 && random() % 3 == 0)
            rgb = p.pixels.back() & 0xFFFFFFu;
        else
            rgb = colours ? palette[random() % colours] : colour(6);
        uint32_t alpha = 0xFF;
        if (kind == Kind::Clear && i % 7 == 0)
            alpha = 0;
        if (kind == Kind::Translucent)
            alpha = static_cast<uint32_t>(i * 37 % 256);
        p.pixels.push_back(alpha << 24 | rgb);
    }
    return p;
}

// The encoder wrote what the case claims: checks of the file's bytes.
using FileCheck = std::function<void(const std::vector<uint8_t>& file, const Picture& source)>;

struct Case {
    std::string name;    // the test's name
    std::string format;  // the plug-in
    Encoder encoder;
    // netpbm: the program and its options; ImageMagick: the options and the
    // output's format prefix ("BMP3:"), which the output path follows;
    // Pillow: Python code that converts `im` (the source, RGBA), keeps the
    // image it saves in `im` and saves it to `out`.
    std::string options;
    Kind kind = Kind::Colour;
    unsigned colours = 0;
    std::vector<int> widths;
    int height = 5;
    std::vector<Reference> references = {Reference::Source};
    // The encoder writes set bits for white pixels (Pillow stores its mode
    // "1" values, 1 = white, as the bits): the decode is the inverse.
    bool inverted = false;
    FileCheck check;
};

// The file's bytes at these offsets.
FileCheck BytesAt(std::vector<std::pair<size_t, int>> expected) {
    return [expected](const std::vector<uint8_t>& file, const Picture&) {
        for (const auto& e : expected) {
            ASSERT_GT(file.size(), e.first);
            EXPECT_EQ(file[e.first], e.second) << "byte " << e.first;
        }
    };
}

// PCX bits per pixel and planes as ppmtopcx picks them from the picture's
// colours, where the picture has all `colours` of them (more than 256 for
// 0) or `forced` (the options choose the layout).
FileCheck PcxLayout(unsigned colours, bool forced, int bits, int planes) {
    return [=](const std::vector<uint8_t>& file, const Picture& p) {
        const size_t needed = colours ? colours : 257;
        if (forced || std::set<uint32_t>(p.pixels.begin(), p.pixels.end()).size() >= needed)
            BytesAt({{3, bits}, {65, planes}})(file, p);
    };
}

// The characters per pixel the XPM encoder chose (the header string's fourth
// number).
FileCheck CharsPerPixel(int expected) {
    return [expected](const std::vector<uint8_t>& file, const Picture&) {
        std::string text(file.begin(), file.end());
        size_t at = text.find('"', text.find('{'));
        int w, h, n, cpp = 0;
        ASSERT_NE(at, std::string::npos);
        ASSERT_EQ(std::sscanf(text.c_str() + at + 1, "%d %d %d %d", &w, &h, &n, &cpp), 4);
        EXPECT_EQ(cpp, expected);
    };
}

std::string Quote(const std::string& s) { return "'" + s + "'"; }

// Writes the source for the encoder: a netpbm file of its kind, or raw RGBA
// bytes for the Pillow script.
void WriteSource(const std::string& path, const Case& c, const Picture& p) {
    if (c.encoder == Encoder::Pillow) {
        std::vector<uint8_t> rgba;
        for (uint32_t px : p.pixels)
            rgba.insert(rgba.end(), {static_cast<uint8_t>(px >> 16), static_cast<uint8_t>(px >> 8),
                                     static_cast<uint8_t>(px), static_cast<uint8_t>(px >> 24)});
        support::WriteFile(path, rgba);
        return;
    }
    const support::Netpbm kind = c.kind == Kind::Grey                                ? support::Netpbm::Pgm
                                 : c.kind == Kind::BlackWhite                        ? support::Netpbm::Pbm
                                 : c.kind == Kind::Clear || c.kind == Kind::Translucent ? support::Netpbm::Pam
                                                                                        : support::Netpbm::Ppm;
    support::WriteNetpbm(path, kind, p.width, p.height, p.pixels);
}

// The Pillow script: the source from raw RGBA, the case's code, then the
// image saved (as RGBA) and, when asked, Pillow's own reading of the file.
const char kPillowScript[] = R"PY(
import sys
from PIL import Image
src, out, saved, reread, w, h = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5]), int(sys.argv[6])
im = Image.frombytes("RGBA", (w, h), open(src, "rb").read())
exec(open(sys.argv[7]).read())
open(saved, "wb").write(im.convert("RGBA").tobytes())
if reread != "-":
    open(reread, "wb").write(Image.open(out).convert("RGBA").tobytes())
)PY";

Picture FromRgba(const std::vector<uint8_t>& rgba, int width, int height) {
    Picture p;
    p.width = width;
    p.height = height;
    for (size_t i = 0; i + 3 < rgba.size(); i += 4)
        p.pixels.push_back(uint32_t(rgba[i + 3]) << 24 | uint32_t(rgba[i]) << 16 | uint32_t(rgba[i + 1]) << 8 |
                           rgba[i + 2]);
    return p;
}

// Runs the case's encoder over `source`; the encoded file goes to `out`, and
// the references the case asks for beyond the source into `refs`.
void Encode(const Case& c, const std::string& dir, const Picture& source, const std::string& out,
            std::vector<std::pair<std::string, Picture>>& refs) {
    const std::string src = dir + "/source";
    WriteSource(src, c, source);
    const bool reread = std::count(c.references.begin(), c.references.end(), Reference::Reread) > 0;
    switch (c.encoder) {
    case Encoder::Netpbm:
        ASSERT_EQ(support::Run(c.options + " " + Quote(src) + " > " + Quote(out) + " 2>/dev/null"), 0);
        break;
    case Encoder::ImageMagick:
        ASSERT_EQ(support::Run("convert " + Quote(src) + " " + c.options + Quote(out) + " 2>/dev/null"), 0);
        if (reread) {
            std::string prefix = c.format;
            std::transform(prefix.begin(), prefix.end(), prefix.begin(), ::toupper);
            ASSERT_EQ(support::Run("convert " + prefix + ":" + Quote(out) + " pam:" + Quote(dir + "/back.pam") +
                                   " 2>/dev/null"),
                      0);
            Picture back;
            ASSERT_TRUE(support::ReadNetpbm(dir + "/back.pam", back.width, back.height, back.pixels));
            refs.push_back({"ImageMagick's reading", back});
        }
        break;
    case Encoder::Pillow: {
        support::WriteFile(dir + "/make.py", support::Bytes(kPillowScript));
        support::WriteFile(dir + "/case.py", support::Bytes("out = sys.argv[2]\n" + c.options + "\n"));
        ASSERT_EQ(support::Run("/usr/bin/python3 " + Quote(dir + "/make.py") + " " + Quote(src) + " " + Quote(out) +
                               " " + Quote(dir + "/saved") + " " + (reread ? Quote(dir + "/reread") : "-") + " " +
                               std::to_string(source.width) + " " + std::to_string(source.height) + " " +
                               Quote(dir + "/case.py")),
                  0);
        if (std::count(c.references.begin(), c.references.end(), Reference::Saved))
            refs.push_back({"the image Pillow saved", FromRgba(support::ReadFile(dir + "/saved"), source.width,
                                                               source.height)});
        if (reread)
            refs.push_back({"Pillow's reading", FromRgba(support::ReadFile(dir + "/reread"), source.width,
                                                          source.height)});
        break;
    }
    }
}

// The decoded stream against one reference: size, headers, then every pixel
// under the format's alpha rule (the first few mismatches reported).
void ExpectMatches(const std::string& what, const support::Decoded& d, const Picture& ref, const Format& format,
                   bool keeps_alpha, bool inverted) {
    SCOPED_TRACE(what);
    const support::StreamView v = support::ParseStream(d.stream);
    ASSERT_TRUE(v.valid);
    ASSERT_EQ(v.width, ref.width);
    ASSERT_EQ(v.height, ref.height);
    ASSERT_EQ(v.pixels.size(), size_t(ref.width) * size_t(ref.height) * 4);
    ASSERT_EQ(ref.pixels.size(), size_t(ref.width) * size_t(ref.height));
    if (format.color_space) {
        const std::vector<uint8_t> headers = support::MakeStream(ref.width, ref.height, format.color_space, {});
        EXPECT_TRUE(std::equal(headers.begin(), headers.end(), d.stream.begin())) << "headers";
    }
    int mismatches = 0;
    for (int y = 0; y < ref.height; ++y)
        for (int x = 0; x < ref.width; ++x) {
            uint32_t want = ref.pixels[size_t(y) * size_t(ref.width) + size_t(x)];
            if (inverted)
                want ^= 0xFFFFFFu;
            uint32_t mask = 0xFFFFFFFFu;
            if (format.alpha == Alpha::Opaque || (format.alpha == Alpha::AsTheFile && !keeps_alpha))
                want |= 0xFF000000u;
            else if (want >> 24 == 0 && format.alpha == Alpha::ClearIsZero)
                want = 0;
            else if (want >> 24 == 0)
                mask = 0xFF000000u;
            const uint32_t got = v.Pixel(x, y);
            if ((got & mask) != (want & mask) && ++mismatches <= 3)
                ADD_FAILURE() << "pixel (" << x << ", " << y << ") is " << std::hex << got << ", expected " << want;
        }
    EXPECT_EQ(mismatches, 0);
}

// Skips unless the case's plug-in is built and its encoder is at hand.
bool Ready(const Case& c, std::string& why) {
    const std::string built = std::string(",") + CORVINEL_BUILT_PLUGINS + ",";
    if (built.find("," + c.format + ",") == std::string::npos)
        why = "plug-in not built: " + c.format;
    else if (c.encoder == Encoder::Netpbm && !support::HaveProgram(c.options.substr(0, c.options.find(' '))))
        why = "netpbm absent: " + c.options.substr(0, c.options.find(' '));
    else if (c.encoder == Encoder::ImageMagick && !support::HaveProgram("convert"))
        why = "ImageMagick absent: convert";
    else if (c.encoder == Encoder::Pillow && !support::HavePillow())
        why = "Pillow absent: /usr/bin/python3 -c 'import PIL'";
    return why.empty();
}

// Encodes the case at each width, decodes every file whole and in every
// chunking, and compares with each reference.
void EncodeDecodeCompare(const Case& c) {
    const Format& format = FormatOf(c.format);
    const std::string dir = support::TempDir();
    unsigned seed = 1; // from the name, so each case draws its own pictures
    for (char k : c.name)
        seed = seed * 31 + static_cast<unsigned char>(k);
    for (int width : c.widths) {
        SCOPED_TRACE("width " + std::to_string(width));
        const Picture source = MakePicture(width, c.height, c.colours, c.kind, seed + static_cast<unsigned>(width));
        const std::string out = dir + "/out." + c.format;
        std::vector<std::pair<std::string, Picture>> refs;
        Encode(c, dir, source, out, refs);
        if (::testing::Test::HasFatalFailure())
            return;
        if (std::count(c.references.begin(), c.references.end(), Reference::Source))
            refs.insert(refs.begin(), {"the source", source});
        const std::vector<uint8_t> file = support::ReadFile(out);
        ASSERT_GT(file.size(), format.header_bytes);
        if (c.check)
            c.check(file, source);
        const support::Decoded d = support::DecodeAllChunkings(c.format, file);
        ASSERT_EQ(d.status, 0) << d.AllMessages();
        EXPECT_TRUE(d.messages.empty()) << d.AllMessages();
        for (const auto& ref : refs)
            ExpectMatches(ref.first, d, ref.second, format, support::TgaKeepsAlpha(file), c.inverted);
    }
}

// ---------------------------------------------------------------------------
// The table.

std::vector<Case> Cases() {
    std::vector<Case> cases;
    auto add = [&](std::string name, std::string format, Encoder encoder, std::string options, Kind kind,
                   unsigned colours, std::vector<int> widths, int height = 5,
                   std::vector<Reference> references = {Reference::Source}, FileCheck check = {},
                   bool inverted = false) {
        Case c;
        c.name = std::move(name);
        c.format = std::move(format);
        c.encoder = encoder;
        c.options = std::move(options);
        c.kind = kind;
        c.colours = colours;
        c.widths = std::move(widths);
        c.height = height;
        c.references = std::move(references);
        c.check = std::move(check);
        c.inverted = inverted;
        cases.push_back(std::move(c));
    };
    const std::vector<int> kOne17 = {17};

    // bmp. ImageMagick's RLE8 encoder codes a row's padding bytes as a run
    // past the row's end, which the decoder refuses ("run starting at the
    // row end"), so its RLE files are made at a width without padding.
    for (const char* form : {"windows", "os2"})
        for (int bits : {1, 4, 8, 24})
            add(std::string("bmp_netpbm_") + form + "_" + std::to_string(bits), "bmp", Encoder::Netpbm,
                 std::string("ppmtobmp -") + form + " -bpp " + std::to_string(bits), Kind::Colour,
                 bits == 24 ? 1000u : 1u << bits, kOne17);
    struct MagickBmp {
        const char* name;
        const char* options;
        unsigned colours;
        int width;
        FileCheck check;
    } magick_bmp[] = {
        {"truecolor", "BMP3:", 1000, 17, BytesAt({{14, 40}, {30, 0}})},
        {"palette_8", "-type Palette -compress None BMP3:", 200, 17, BytesAt({{14, 40}, {30, 0}})},
        {"palette_4", "-type Palette -compress None BMP3:", 16, 17, BytesAt({{14, 40}, {30, 0}})},
        {"bilevel", "-type Bilevel BMP3:", 2, 17, BytesAt({{14, 40}, {30, 0}})},
        {"os2_truecolor", "BMP2:", 1000, 17, BytesAt({{14, 12}})},
        {"os2_palette", "-type Palette BMP2:", 100, 17, BytesAt({{14, 12}})},
        {"rle8", "-type Palette -compress RLE BMP3:", 200, 16, BytesAt({{14, 40}, {30, 1}})},
        {"rle4", "-type Palette -compress RLE BMP3:", 16, 16, BytesAt({{14, 40}, {30, 1}})},
    };
    for (const auto& m : magick_bmp)
        add(std::string("bmp_imagemagick_") + m.name, "bmp", Encoder::ImageMagick, m.options, Kind::Colour,
             m.colours, {m.width}, 5, {Reference::Source}, m.check);
    // Pillow stores RGBA as 32-bit pixels; their fourth byte is not alpha here.
    struct PillowBmp {
        const char* name;
        const char* code;
        unsigned colours;
    } pillow_bmp[] = {
        {"rgb", "im = im.convert('RGB')", 1000},
        {"rgba", "im = im.convert('RGBA'); im.putalpha(77)", 1000},
        {"p_200", "im = im.convert('RGB').convert('P', palette=Image.ADAPTIVE, colors=256)", 200},
        {"p_16", "im = im.convert('RGB').convert('P', palette=Image.ADAPTIVE, colors=256)", 16},
        {"l", "im = im.convert('L')", 2},
        {"1", "im = im.convert('1')", 2},
    };
    for (const auto& m : pillow_bmp)
        add(std::string("bmp_pillow_") + m.name, "bmp", Encoder::Pillow, std::string(m.code) + "\nim.save(out)",
             Kind::Colour, m.colours, {9}, 3);

    // tga. Run-length encoding is ppmtotga's default. ImageMagick 6 stores
    // its rows top first whatever orientation it declares, so its files are
    // only correct declared top to bottom; its own reading of its file is
    // the reference, alpha included.
    struct NetpbmTga {
        const char* name;
        const char* options;
        Kind kind;
        unsigned colours;
    } netpbm_tga[] = {
        {"rgb_raw", "-rgb -norle", Kind::Colour, 0}, {"rgb_rle", "-rgb", Kind::Colour, 0},
        {"mono_raw", "-mono -norle", Kind::Grey, 0}, {"mono_rle", "-mono", Kind::Grey, 0},
        {"cmap_raw", "-cmap -norle", Kind::Colour, 20}, {"cmap_rle", "-cmap", Kind::Colour, 20},
    };
    for (const auto& m : netpbm_tga)
        add(std::string("tga_netpbm_") + m.name, "tga", Encoder::Netpbm, std::string("ppmtotga ") + m.options,
             m.kind, m.colours, kOne17, 9);
    const std::string alpha = "-alpha set -channel A -fx 'i/w' +channel ";
    struct MagickTga {
        const char* name;
        std::string options;
        Kind kind;
        unsigned colours;
    } magick_tga[] = {
        {"truecolor_raw", "", Kind::Colour, 0},
        {"truecolor_rle", "-compress RLE ", Kind::Colour, 0},
        // 32 bits, declaring 8 alpha bits: the alpha is kept.
        {"alpha_raw", alpha, Kind::Colour, 0},
        {"alpha_rle", alpha + "-compress RLE ", Kind::Colour, 0},
        {"grey_raw", "-type Grayscale ", Kind::Grey, 0},
        {"grey_rle", "-type Grayscale -compress RLE ", Kind::Grey, 0},
        {"palette_raw", "-type Palette ", Kind::Colour, 20},
        {"palette_rle", "-type Palette -compress RLE ", Kind::Colour, 20},
    };
    for (const auto& m : magick_tga)
        add(std::string("tga_imagemagick_") + m.name, "tga", Encoder::ImageMagick, m.options + "-orient TopLeft tga:",
             m.kind, m.colours, kOne17, 9, {Reference::Reread});
    // Pillow writes every mode in both row orders, plain and run-length
    // encoded; the image it saved and its own reading of the file are both
    // references.
    struct PillowTga {
        const char* name;
        const char* code;
    } pillow_tga[] = {
        {"rgb", "im = im.convert('RGB')"}, {"rgba", "im = im.convert('RGBA')"}, {"l", "im = im.convert('L')"},
        {"la", "im = im.convert('LA')"},   {"p", "im = im.convert('RGB').quantize(60)"},
    };
    for (const auto& m : pillow_tga)
        for (int orientation : {1, -1})
            for (bool rle : {false, true})
                add(std::string("tga_pillow_") + m.name + (orientation == 1 ? "_bottom_up" : "_top_down") +
                         (rle ? "_rle" : "_raw"),
                     "tga", Encoder::Pillow,
                     std::string(m.code) + "\nim.save(out, orientation=" + std::to_string(orientation) +
                         ", compression=" + (rle ? "'tga_rle'" : "None") + ")",
                     Kind::Translucent, 0, kOne17, 9, {Reference::Saved, Reference::Reread});

    // pcx: the layouts each encoder picks, at widths that give odd and even
    // bytes per line.
    struct NetpbmPcx {
        const char* name;
        const char* options;
        unsigned colours; // the encoder picks the layout from them by default
        int bits, planes;
    } netpbm_pcx[] = {
        {"2", "", 2, 1, 1},           {"4", "", 4, 1, 2},         {"16", "", 16, 1, 4},
        {"planes3", "-planes=3", 8, 1, 3}, {"packed_4", "-packed", 4, 2, 1}, {"packed_16", "-packed", 16, 4, 1},
        {"200", "", 200, 8, 1},       {"8bit", "-8bit", 16, 8, 1}, {"24bit", "-24bit", 0, 8, 3},
        {"truecolor", "", 0, 8, 3},
    };
    for (const auto& m : netpbm_pcx)
        add(std::string("pcx_netpbm_") + m.name, "pcx", Encoder::Netpbm, std::string("ppmtopcx ") + m.options,
             Kind::Colour, m.colours, {1, 9, 17}, 24, {Reference::Source},
             PcxLayout(m.colours, m.options[0] == '-', m.bits, m.planes));
    struct MagickPcx {
        const char* name;
        const char* options;
        unsigned colours;
        int planes;
    } magick_pcx[] = {{"truecolor", "-type truecolor ", 0, 3}, {"palette_100", "-type palette ", 100, 1},
                      {"palette_7", "-type palette ", 7, 1}};
    for (const auto& m : magick_pcx)
        add(std::string("pcx_imagemagick_") + m.name, "pcx", Encoder::ImageMagick, m.options, Kind::Colour,
             m.colours, {3, 17}, 4, {Reference::Source}, BytesAt({{65, m.planes}}));
    // Pillow 9.4 misreads its own RGB files of odd widths, so only the image
    // it saved is their reference; it writes a 1-pixel-wide RGB image with
    // too few bytes per scanline (and cannot read it back itself). Its 1-bit
    // files leave both colours of the header palette black; such a file is
    // black and white, and Pillow's reading of it is the reference.
    const FileCheck two_blacks = [](const std::vector<uint8_t>& file, const Picture&) {
        EXPECT_EQ(file[3], 1);
        EXPECT_TRUE(std::equal(file.begin() + 16, file.begin() + 19, file.begin() + 19));
    };
    add("pcx_pillow_1", "pcx", Encoder::Pillow, "im = im.convert('1')\nim.save(out)", Kind::BlackWhite, 2,
         {1, 3, 9, 17}, 5, {Reference::Reread}, two_blacks);
    add("pcx_pillow_p", "pcx", Encoder::Pillow,
         "im = im.convert('RGB').convert('P', palette=Image.ADAPTIVE, colors=256)\nim.save(out)", Kind::Colour, 200,
         {1, 3, 9, 17}, 5, {Reference::Saved});
    add("pcx_pillow_l", "pcx", Encoder::Pillow, "im = im.convert('L')\nim.save(out)", Kind::Colour, 0,
         {1, 3, 9, 17}, 5, {Reference::Saved});
    add("pcx_pillow_rgb", "pcx", Encoder::Pillow, "im = im.convert('RGB')\nim.save(out)", Kind::Colour, 0,
         {3, 9, 17}, 5, {Reference::Saved});

    // xpm. netpbm's own colour dictionary gives capitalised names ("Black",
    // "AliceBlue", "SteelBlue"); its names beyond the X11 database ("Olive")
    // are kept out of the picture by using only the six named colours there.
    struct NetpbmXpm {
        const char* name;
        const char* options;
        int width, height;
        unsigned colours;
        int cpp;
    } netpbm_xpm[] = {
        {"names", "", 17, 9, 6, 1},
        {"x11_names", "-rgb /usr/share/X11/rgb.txt", 17, 9, 20, 1},
        {"hex", "-hexonly", 17, 9, 20, 1},
        {"hex_2_chars", "-hexonly", 61, 23, 300, 2},
        {"hex_3_chars", "-hexonly", 101, 97, 9000, 3},
    };
    for (const auto& m : netpbm_xpm)
        add(std::string("xpm_netpbm_") + m.name, "xpm", Encoder::Netpbm, std::string("ppmtoxpm ") + m.options,
             Kind::Colour, m.colours, {m.width}, m.height, {Reference::Source}, CharsPerPixel(m.cpp));
    struct MagickXpm {
        const char* name;
        int width, height;
        unsigned colours;
        Kind kind; // transparent pixels are written as "None"
        int cpp;
    } magick_xpm[] = {{"6", 9, 5, 6, Kind::Colour, 1}, {"40_clear", 33, 17, 40, Kind::Clear, 1},
                      {"250_clear", 65, 31, 250, Kind::Clear, 2}};
    for (const auto& m : magick_xpm)
        add(std::string("xpm_imagemagick_") + m.name, "xpm", Encoder::ImageMagick, "", m.kind, m.colours, {m.width},
             m.height, {Reference::Source}, CharsPerPixel(m.cpp));

    // xbm: widths around the byte and the 16-bit word.
    const std::vector<int> xbm_widths = {1, 5, 8, 9, 16, 17, 20, 31, 64};
    add("xbm_netpbm_x11", "xbm", Encoder::Netpbm, "pbmtoxbm -x11", Kind::BlackWhite, 2, xbm_widths);
    add("xbm_netpbm_x10", "xbm", Encoder::Netpbm, "pbmtoxbm -x10", Kind::BlackWhite, 2, xbm_widths);
    add("xbm_imagemagick", "xbm", Encoder::ImageMagick, "XBM:", Kind::BlackWhite, 2, xbm_widths);
    add("xbm_pillow", "xbm", Encoder::Pillow, "im = im.convert('1')\nim.save(out, 'XBM')", Kind::BlackWhite, 2,
         xbm_widths, 5, {Reference::Source}, {}, true);
    return cases;
}

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class Differential : public ::testing::TestWithParam<Case> {};

TEST_P(Differential, DecodesToThePicture) {
    std::string why;
    if (!Ready(GetParam(), why))
        GTEST_SKIP() << why;
    EncodeDecodeCompare(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Encoders, Differential, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

} // namespace
