// Whole XBM files through the dlopen'ed plug-in, fed whole, in 1-byte and in
// 7-byte chunks: both data forms at the widths that expose partial bytes and
// the X10 spare byte, the header rules, every failure with its exact message
// and what it leaves in the stream, third-party encoders and the real-world
// corpus.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "tests/support/harness.h"
#include "tests/support/xbm_builder.h"

namespace {

using Picture = support::XbmPicture;
using support::XbmHeader;
using support::XbmHex;
using support::XbmWords;
using support::XbmX10;
using support::XbmX11;

// A picture's pixels are 32-bit words with the top byte at 0xFF. In the data a set bit gives
// kBlack and a clear bit kWhite.
constexpr uint32_t kBlack = 0xFF000000, kWhite = 0xFFFFFFFF;

// Takes a std::string rather than a C string, and callers pass bytes such as 0xFF in it as part of
// the file under test.
support::Decoded DecodeText(const std::string& text) {
    return support::DecodeAllChunkings("xbm", support::Bytes(text));
}

// A stream that holds the headers of `p` and only its first `pixels` pixels.
std::vector<uint8_t> StreamPrefix(const Picture& p, size_t pixels) {
    // The headers take 76 bytes and each pixel 4, so 18 pixels keep 76 + 72 = 148 bytes. `pixels`
    // must not exceed the picture's own count: resize would then append zero bytes instead of
    // cutting.
    std::vector<uint8_t> s = p.Stream();
    s.resize(76 + pixels * 4);
    return s;
}

using Messages = std::vector<std::string>;

// A round trip: the builder writes a known picture as text, and the decoder must give back that
// picture's stream byte for byte, with no message.
TEST(XbmDecode, BothFormsAtEveryPartialWidth) {
    // Three rows at the widths that leave partial bytes and spare bytes, and
    // pictures of more pixels than the decoder gathers before one write
    // (16384), whose rows cross that border.
    struct Size {
        int width, height;
    };
    std::vector<Size> sizes;
    // Width 9 needs two X11 numbers a row, the second holding one pixel. Width 20 needs three X11
    // numbers but two X10 words, and the second word has only 4 pixels left, so its high byte is
    // spare. At width 25 that high byte carries one pixel and is no longer spare.
    for (int width : {1, 7, 8, 9, 12, 15, 16, 17, 20, 24, 25, 33})
        sizes.push_back({width, 3});
    // 131 x 131 is 17161 pixels. 125 full rows make 16375, so the 16384 border falls 9 pixels into
    // the next row.
    sizes.push_back({131, 131});
    // Here the border falls one pixel before the end of the first row, inside a single row longer
    // than the gathered block.
    sizes.push_back({16385, 2});
    for (const Size& size : sizes) {
        // The width doubles as the random seed, so a failing size fails again with the same
        // pixels, and all four variants of a size share one picture.
        const Picture p = Picture::Random(size.width, size.height, static_cast<unsigned>(size.width));
        for (bool x10 : {false, true})
            for (bool compact : {false, true}) {
                // Compact: the numbers joined by bare commas, as netpbm writes them.
                SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height) + (x10 ? " X10" : " X11") +
                             (compact ? " compact" : ""));
                std::string text = x10 ? XbmX10(p) : XbmX11(p);
                // Erasing the blank leaves the comma at `at`, which no longer matches ", ", so the
                // search moves on. A comma before a line feed does not match either, so the line
                // breaks stay.
                if (compact)
                    for (size_t at = text.find(", "); at != std::string::npos; at = text.find(", ", at))
                        text.erase(at + 1, 1);
                const support::Decoded d = DecodeText(text);
                EXPECT_EQ(d.status, 0);
                EXPECT_EQ(d.messages, Messages{});
                EXPECT_TRUE(d.stream == p.Stream());
            }
    }
}

// The numbers here have no 0x prefix and the last one is followed by a comma, yet all three rows
// decode: 76 header bytes + 2 * 3 pixels * 4 = 100.
TEST(XbmDecode, HeadersOfATinyImage) {
    const support::Decoded d = DecodeText("#define a_width 2\n#define a_height 3\nstatic char a_bits[] = {\n1,2,3,};\n");
    ASSERT_EQ(d.status, 0);
    const support::StreamView v = support::ParseStream(d.stream);
    ASSERT_TRUE(v.valid);
    support::ExpectHeaders(v, 1, 2, 8, 24);
    EXPECT_EQ(d.stream.size(), 100u);
}

// Text and pixels are both written out by hand here, so a bit order mistaken in the same way by
// the builder and the decoder would still show.
TEST(XbmDecode, WorkedExamples) {
    const uint32_t B = kBlack, W = kWhite;
    struct Case {
        const char* what;
        std::string text;
        int width, height;
        std::vector<uint32_t> pixels;
    };
    // The lowest bit is the leftmost pixel, and every row starts with a fresh number. In the first
    // case 0x01 gives B and seven W, then 0x02 supplies pixels 8 and 9 as W, B; its upper six bits
    // are dropped. In the X10 case of width 12, 0xf301 gives its low byte 01 first, then the 3 of
    // f3 as B, B, W, W, and the f is ignored.
    const std::vector<Case> cases = {
        {"X11, width 10: two numbers per row",
         "#define t_width 10\n#define t_height 2\nstatic unsigned char t_bits[] = {\n0x01, 0x02, 0xFF, 0x03 };\n", 10, 2,
         {B, W, W, W, W, W, W, W, W, B, B, B, B, B, B, B, B, B, B, B}},
        {"X10, width 8: the high byte of every word is spare",
         "#define t_width 8\n#define t_height 2\nstatic short t_bits[] = {\n0xff01, 0x0180 };\n", 8, 2,
         {B, W, W, W, W, W, W, W, W, W, W, W, W, W, W, B}},
        {"X10, width 12: one word per row, 8 pixels low and 4 high",
         "#define t_width 12\n#define t_height 1\nstatic short t_bits[] = {\n0xf301 };\n", 12, 1,
         {B, W, W, W, W, W, W, W, B, B, W, W}},
        {"X10, width 20: the second word's high byte is spare",
         "#define t_width 20\n#define t_height 1\nstatic short t_bits[] = {\n0x8001, 0xff09 };\n", 20, 1,
         {B, W, W, W, W, W, W, W, W, W, W, W, W, W, W, B, B, W, W, B}},
        {"unusual numbers among compact ones: one digit, a capital X, three digits",
         "#define t_width 24\n#define t_height 2\nstatic char t_bits[] = {\n0x1,0xff,0XF0,0x0ff,0x80,0x7};\n", 24, 2,
         {B, W, W, W, W, W, W, W, B, B, B, B, B, B, B, B, W, W, W, W, B, B, B, B,
          B, B, B, B, B, B, B, B, W, W, W, W, W, W, W, B, B, B, B, W, W, W, W, W}},
        {"surplus numbers and junk after them are never read",
         "#define t_width 3\n#define t_height 1\nstatic char t_bits[] = {\n0x07, 0x00, zz\xff", 3, 1, {B, B, B}},
        {"numbers on the declaration line are skipped",
         "#define t_width 3\n#define t_height 1\nstatic char t_bits[] = { 0x07,\n0x02 };\n", 3, 1, {W, B, W}},
        {"carriage returns and a comment without hex letters are skipped",
         "#define t_width 3\r\n#define t_height 1\r\nstatic char t_bits[] = {\r\n/* pix */ 0x05 };\r\n", 3, 1,
         {B, W, B}},
        {"hex letters inside a comment are data",
         "#define t_width 8\n#define t_height 2\nstatic char t_bits[] = {\n/* a */ 0x01 };\n", 8, 2,
         {W, B, W, B, W, W, W, W, B, W, W, W, W, W, W, W}},
        {"the last declaration line before the data decides the form",
         "#define t_width 8\n#define t_height 1\nstatic short t_mask[] = {\nstatic char t_bits[] = {\n0xff01 };\n", 8, 1,
         {B, W, W, W, W, W, W, W}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const support::Decoded d = DecodeText(c.text);
        EXPECT_EQ(d.status, 0);
        EXPECT_EQ(d.messages, Messages{});
        EXPECT_TRUE(d.stream == support::MakeStream(c.width, c.height, 1, c.pixels));
    }
}

// The header rules, each shown by which size (or which failure) results.
TEST(XbmDecode, HeaderLines) {
    // At width 3 each 0x05 is one row, B W B. If a header rule picked another width, the stream
    // would differ in its size and pixels.
    const std::string data = "0x05, 0x05, 0x05 };\n";
    const std::string decl = "static char a_bits[] = {\n";
    const std::string sanity = "Sanity check of the XBM image failed (invalid size)\n";
    struct Case {
        const char* what;
        std::string header;
        int width; // of the 3-row image decoded, or 0 for the sanity failure
    };
    // Lines that must be ignored come after the valid width 3, where they would win if they
    // counted, since a later definition overrides. Likewise, if a declaration to be passed over
    // were accepted, the next line would become data, and hex letters such as the a and c of
    // "static" would be read as numbers.
    const std::vector<Case> cases = {
        {"names without an underscore", "#define width 3\n#define height 3\n" + decl, 3},
        {"prefixes need not agree", "#define a_width 3\n#define b_height 3\nstatic char c_bits[] = {\n", 3},
        {"white space runs, tabs and a sign",
         "#define\t\ta_width   +3 /* note */\n#define a_height\t3\nstatic   unsigned   char a_bits[]  =  {\n", 3},
        {"a later definition overrides", "#define a_width 8\n#define a_width 3\n#define a_height 3\n" + decl, 3},
        {"hot spot definitions have no effect",
         "#define a_width 3\n#define a_height 3\n#define a_x_hot 1\n#define a_y_hot 1\n" + decl, 3},
        {"a blank before the '#' hides a definition",
         "#define a_width 3\n #define a_width 8\n#define a_height 3\n" + decl, 3},
        {"the suffix is case-sensitive", "#define a_width 3\n#define a_Width 8\n#define a_height 3\n" + decl, 3},
        {"a definition without a number is no definition",
         "#define a_width 3\n#define a_width x8\n#define a_height 3\n" + decl, 3},
        {"a declaration with the brackets apart is passed over",
         "#define a_width 3\n#define a_height 3\nstatic char a_bits [] = {\n" + decl, 3},
        {"a declaration without blanks is passed over",
         "#define a_width 3\n#define a_height 3\nstatic char a_bits[]={\n" + decl, 3},
        {"a declaration of another array is passed over",
         "#define a_width 3\n#define a_height 3\nstatic char a_mask[] = {\n" + decl, 3},
        {"a width written in hexadecimal converts as 0", "#define a_width 0x10\n#define a_height 3\n" + decl, 0},
        {"a declaration before the definitions", decl + "#define a_width 3\n#define a_height 3\n", 0},
        {"zero width", "#define a_width 0\n#define a_height 3\n" + decl, 0},
        {"zero height", "#define a_width 3\n#define a_height 0\n" + decl, 0},
        {"negative width", "#define a_width -3\n#define a_height 3\n" + decl, 0},
        {"negative height", "#define a_width 3\n#define a_height -1\n" + decl, 0},
        {"no height at all", "#define a_width 3\n" + decl, 0},
        {"width * 4 * height beyond 32 bits", "#define a_width 65536\n#define a_height 8192\n" + decl, 0},
        {"a width beyond 32 bits", "#define a_width 4294967299\n#define a_height 3\n" + decl, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const support::Decoded d = DecodeText(c.header + data);
        // The size check runs before any output, so a refused header leaves the stream completely
        // empty, without even the 76 header bytes. 65536 * 4 * 8192 is 2147483648, one more than a
        // signed 32-bit int holds. 4294967299 is 2^32 + 3 and would pass as width 3 if it were
        // merely cut to 32 bits.
        if (c.width == 0) {
            EXPECT_EQ(d.status, -1);
            EXPECT_EQ(d.messages, Messages{sanity});
            EXPECT_TRUE(d.stream.empty());
        } else {
            const uint32_t B = kBlack, W = kWhite;
            EXPECT_EQ(d.status, 0);
            EXPECT_EQ(d.messages, Messages{});
            EXPECT_TRUE(d.stream == support::MakeStream(3, 3, 1, {B, W, B, B, W, B, B, W, B}));
        }
    }
}

TEST(XbmDecode, NamesUpToTheBufferSize) {
    // 1023 characters fit the name buffer; a longer token makes the line count
    // for nothing (it is not cut to a name that might end differently).
    const std::string fits = std::string(1023 - 6, 'n') + "_width";
    // "_width" has 6 characters, so this name is 1024 long, one more than `fits`.
    const std::string longer = std::string(1024 - 6, 'n') + "_width";
    const std::string rest = " 3\n#define a_height 1\nstatic char a_bits[] = {\n0x05 };\n";
    support::Decoded d = DecodeText("#define " + fits + rest);
    EXPECT_EQ(d.status, 0);
    EXPECT_EQ(d.stream.size(), 76u + 12u);
    d = DecodeText("#define " + longer + rest);
    // With its line ignored the width is never set, so the failure is that of the size check and
    // not of the data.
    EXPECT_EQ(d.status, -1);
    EXPECT_EQ(d.messages, Messages{"Sanity check of the XBM image failed (invalid size)\n"});

    const std::string head = "#define a_width 3\n#define a_height 1\n";
    // 1014 letters and the 7 characters of "_bits[]" make a token of 1021, which still fits.
    d = DecodeText(head + "static char " + std::string(1014, 'n') + "_bits[] = {\n0x05 };\n");
    EXPECT_EQ(d.status, 0);
    // A cut declaration name would end in "bits[]" at 1023 characters.
    d = DecodeText(head + "static char " + std::string(1017, 'n') + "_bits[]" + std::string(10, 'x') + " = {\n0x05 };\n");
    // Both sizes are valid, so the size check passes. No declaration was accepted, so the whole
    // text is used up as header lines and the data stage finds no number.
    EXPECT_EQ(d.status, -1);
    EXPECT_EQ(d.messages, Messages{"XBM loading failed 2\n"});
}

// Both pictures need four numbers, two per row, and the texts supply three. The message tells the
// form: "failed 2" for X11, "failed" for X10.
TEST(XbmDecode, DataThatEndsEarly) {
    const Picture p10 = Picture::Random(10, 2, 3);
    const std::vector<unsigned> bytes = XbmWords(p10, 8);
    const Picture p20 = Picture::Random(20, 2, 4);
    const std::vector<unsigned> words = XbmWords(p20, 16);
    const std::string x11 = XbmHeader(10, 2, "char"), x10 = XbmHeader(20, 2, "short");
    // There is deliberately no separator after the third number: each case adds its own ending,
    // and that ending decides whether the third number counts.
    const std::string h11 = XbmHex(bytes[0], 2) + "," + XbmHex(bytes[1], 2) + "," + XbmHex(bytes[2], 2);
    const std::string h10 = XbmHex(words[0], 4) + "," + XbmHex(words[1], 4) + "," + XbmHex(words[2], 4);
    struct Case {
        const char* what;
        std::string text;
        const Picture* picture;
        size_t pixels; // emitted before the failure
        const char* message;
    };
    // With a separator after it the third number counts: X11 emits 10 + 8 = 18 pixels, X10 20 + 16
    // = 36. When the text stops right at its digits it is lost, and only the first row remains, 10
    // or 20 pixels. A number with bit 31 set acts as the end of the data. The literal "\xff" is
    // split from "0x01" because a hex escape would otherwise swallow the following 0.
    const std::vector<Case> cases = {
        {"X11: three of four numbers", x11 + h11 + ",\n", &p10, 18, "XBM loading failed 2\n"},
        {"X11: the last digits end the data", x11 + h11, &p10, 10, "XBM loading failed 2\n"},
        {"X11: a 0xFF byte ends the data", x11 + h11 + ",\xff" "0x01,\n", &p10, 18, "XBM loading failed 2\n"},
        {"X11: a number reaching the sign bit", x11 + h11 + ", 0x80000000,\n", &p10, 18, "XBM loading failed 2\n"},
        {"X11: no data at all", x11, &p10, 0, "XBM loading failed 2\n"},
        {"X10: three of four words", x10 + h10 + ",\n", &p20, 36, "XBM loading failed\n"},
        {"X10: the last digits end the data", x10 + h10, &p20, 20, "XBM loading failed\n"},
        {"X10: a number reaching the sign bit", x10 + h10 + ", fffffffe,\n", &p20, 36, "XBM loading failed\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const support::Decoded d = DecodeText(c.text);
        EXPECT_EQ(d.status, -1);
        EXPECT_EQ(d.messages, Messages{c.message});
        // Pixels decoded before the failure stay in the stream. The size is printed because
        // EXPECT_TRUE shows neither vector.
        EXPECT_TRUE(d.stream == StreamPrefix(*c.picture, c.pixels)) << d.stream.size();
    }
}

TEST(XbmDecode, HugeDeclaredImageWithLittleData) {
    // 20000 x 20000 passes the size guard; the decode stops at the data's end
    // with the headers and the one row piece the data holds.
    const support::Decoded d = support::Decode(
        "xbm", support::Bytes("#define a_width 20000\n#define a_height 20000\nstatic char a_bits[] = {\n0x01,\n"));
    EXPECT_EQ(d.status, -1);
    EXPECT_EQ(d.messages, Messages{"XBM loading failed 2\n"});
    // The single number 0x01 yields 8 pixels of a row of 20000. The size check let this through
    // because 20000 * 4 * 20000 is 1600000000, below 2^31.
    ASSERT_EQ(d.stream.size(), 76u + 8 * 4);
    // The headers already went out with the declared width, although the pixels never arrived.
    EXPECT_EQ(support::ParseStream(d.stream).width, 20000);
}

// Text that ends before an accepted declaration: the size guard still
// applies; with valid sizes the data stage runs on from where the text ended,
// in the form of the last declaration line seen (X11 when there was none).
TEST(XbmDecode, TextThatEndsBeforeTheDeclaration) {
    const std::string sizes = "#define a_width 3\n#define a_height 1\n";
    const std::string sanity = "Sanity check of the XBM image failed (invalid size)\n";
    // The pixels 1, 0, 1 are what 0x05 gives at width 3, so the case that succeeds can be compared
    // with the whole picture.
    const Picture one{3, 1, {1, 0, 1}};
    struct Case {
        const char* what;
        std::string text;
        int status;
        const char* message; // empty for none
        // Zero is not the same as SIZE_MAX: with 0 the 76 header bytes must be there, because the
        // sizes had passed the check before the data ran out.
        size_t pixels;       // of `one` in the stream; SIZE_MAX for no stream at all
    };
    // Without a declaration, "0x05," is consumed as one more header line and leaves nothing to
    // decode. A 0xFF byte stops the header lines early, so the same number behind it is still
    // unread and decodes. The a_mask line is not accepted as the declaration, yet its "short"
    // selects the X10 form, as the message without the 2 shows.
    const std::vector<Case> cases = {
        {"empty file", "", -1, sanity.c_str(), SIZE_MAX},
        {"no sizes", "static char a_mask[] = {\n0x05 };\n", -1, sanity.c_str(), SIZE_MAX},
        {"sizes, no declaration", sizes + "0x05,\n", -1, "XBM loading failed 2\n", 0},
        {"declaration on the last line without a line feed", sizes + "static char a_bits[] = {", -1,
         "XBM loading failed 2\n", 0},
        {"an X10 declaration of another array", sizes + "static short a_mask[] = {\n0x05,\n", -1,
         "XBM loading failed\n", 0},
        {"a 0xFF byte ends the text; data follow it", sizes + "\xff" "0x05,\n", 0, "", 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const support::Decoded d = DecodeText(c.text);
        EXPECT_EQ(d.status, c.status);
        // An empty message means that none is expected, so the list must be empty rather than hold
        // one empty string.
        EXPECT_EQ(d.messages, *c.message ? Messages{c.message} : Messages{});
        // SIZE_MAX has to be caught before StreamPrefix, where 76 + SIZE_MAX * 4 would wrap round
        // to 72 bytes.
        if (c.pixels == SIZE_MAX)
            EXPECT_TRUE(d.stream.empty());
        else
            EXPECT_TRUE(d.stream == StreamPrefix(one, c.pixels));
    }
}

// ---------------------------------------------------------------------------
// Real files.

const std::set<std::string> kMessages = {"Sanity check of the XBM image failed (invalid size)\n",
                                         "XBM loading failed\n", "XBM loading failed 2\n"};

// Has two levels: every .xbm file must either decode to a stream of the right size or fail with a
// known message, and where Pillow is present and reads the file too, the pixels must agree.
TEST(XbmCorpus, RealFilesDecodeOrAreRefusedWithTheirMessage) {
    const std::string corpus = support::CorpusDir();
    if (corpus.empty())
        GTEST_SKIP() << support::CorpusAbsent();
    const bool pillow = support::HavePillow();
    const std::string dir = support::TempDir();
    int seen = 0;
    for (const char* sub : {"/pillow", "/gdk-pixbuf"}) {
        for (const std::string& path : support::ListFiles(corpus + sub)) {
            // The length test comes first because size() - 4 would wrap for a shorter path, and
            // compare throws when its start lies beyond the end.
            if (path.size() < 4 || path.compare(path.size() - 4, 4, ".xbm") != 0)
                continue;
            SCOPED_TRACE(path);
            // Counted before decoding, so refused files count as well. The number also gives each
            // file its own .pgm name, so files of the same name in the two folders do not collide.
            ++seen;
            const support::Decoded d = support::DecodeAllChunkings("xbm", support::ReadFile(path));
            if (d.status != 0) {
                // back() on an empty vector is undefined, so this must be an ASSERT. It ends the
                // whole test, not just this file's turn. Only the last message is checked against
                // the known ones.
                ASSERT_FALSE(d.messages.empty());
                EXPECT_EQ(kMessages.count(d.messages.back()), 1u) << d.messages.back();
                continue;
            }
            EXPECT_EQ(d.messages, Messages{});
            const support::StreamView v = support::ParseStream(d.stream);
            ASSERT_TRUE(v.valid);
            EXPECT_EQ(d.stream.size(), 76u + 4u * v.width * v.height);
            if (!pillow)
                continue;
            // Pillow shows set bits white: its inverse, as PGM, is our picture.
            const std::string pgm = dir + "/corpus" + std::to_string(seen) + ".pgm";
            // The inversion turns set bits black, as the decoder gives them. Errors from Python
            // are discarded, and the exit status alone tells whether there is a picture to
            // compare.
            const std::string command = "/usr/bin/python3 -c 'import sys; from PIL import Image, ImageOps; "
                                        "ImageOps.invert(Image.open(sys.argv[1]).convert(\"L\")).save(sys.argv[2])' '" +
                                        path + "' '" + pgm + "' 2>/dev/null";
            if (support::Run(command) != 0)
                continue; // Pillow refuses a file we accept: nothing to compare.
            int w = 0, h = 0;
            std::vector<uint32_t> expected;
            // The width and height come from Pillow's file and not from the decoded stream, so a
            // disagreement about the size fails the comparison below too.
            ASSERT_TRUE(support::ReadNetpbm(pgm, w, h, expected));
            EXPECT_TRUE(d.stream == support::MakeStream(w, h, 1, expected));
        }
    }
    // Without this, a corpus folder that holds no .xbm file would pass with nothing tested.
    EXPECT_GT(seen, 0) << "no .xbm file in the corpus";
}

} // namespace
