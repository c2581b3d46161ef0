// Whole images through the plug-in's entry points, fed whole, in 1-byte
// and in 7-byte chunks: header checks and their messages, colours,
// transparency, the fallback entry, and rows that are short or missing.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/harness.h"
#include "tests/support/xpm_builder.h"

namespace {

using support::Bytes;
using support::DecodeAllChunkings;
using support::MakeStream;
using support::ParseStream;
using support::XpmText;

support::Decoded DecodeText(const std::string& text) { return DecodeAllChunkings("xpm", Bytes(text)); }

constexpr uint32_t kRed = 0xFFFF0000, kWhite = 0xFFFFFFFF, kBlack = 0xFF000000, kBlue = 0xFF0000FF;
constexpr uint32_t kClear = 0x00000000;

TEST(XpmImage, TwoByTwoExampleByteForByte) {
    auto d = DecodeText(XpmText("2 2 2 1", {"a c #FF0000", "b c None"}, {"ab", "ba"}));
    ASSERT_EQ(d.status, 0);
    EXPECT_TRUE(d.messages.empty());
    std::vector<uint8_t> expected = MakeStream(2, 2, 2, {kRed, kClear, kClear, kRed});
    EXPECT_EQ(d.stream, expected);
    ASSERT_EQ(d.stream.size(), 92u);
    auto v = ParseStream(d.stream);
    ASSERT_TRUE(v.valid);
    EXPECT_EQ(v.frame.data_size, 16);
    EXPECT_EQ(v.header.color_space, 2);
    EXPECT_EQ(std::vector<uint8_t>(d.stream.begin() + 76, d.stream.end()),
              (std::vector<uint8_t>{0, 0, 255, 255, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 255, 255}));
}

TEST(XpmImage, HeaderChecksAndMessages) {
    const std::string kSize = "Sanity check of the XPM image failed (invalid size)\n";
    const std::string kCpp = "Sanity check of the XPM image failed (invalid number of characters per pixel)\n";
    const std::string kInvalid = "Invalid XPM header\n";
    const std::string kColourmap = "Unable to read XPM colourmap\n";
    const std::string kHeader = "Unable to read XPM header\n";
    std::string code31(31, 'a');
    struct Case {
        const char* what;
        std::string text;
        std::string message; // empty: decodes
    };
    const std::vector<Case> cases = {
        {"four numbers and XPMEXT", XpmText("1 1 1 1 XPMEXT", {"a c red"}, {"a"}), ""},
        {"six numbers (hot spot)", XpmText("1 1 1 1 0 0", {"a c red"}, {"a"}), ""},
        {"five numbers", XpmText("1 1 1 1 0", {"a c red"}, {"a"}), kInvalid},
        {"three numbers", XpmText("1 1 1", {"a c red"}, {"a"}), kInvalid},
        {"no numbers", XpmText("width height", {"a c red"}, {"a"}), kInvalid},
        {"31 characters per pixel", XpmText("1 1 1 31", {code31 + " c red"}, {code31}), ""},
        {"32 characters per pixel", XpmText("1 1 1 32", {code31 + "a c red"}, {code31 + "a"}), kCpp},
        {"0 characters per pixel", XpmText("1 1 1 0", {"a c red"}, {"a"}), kCpp},
        {"negative characters per pixel", XpmText("1 1 1 -1", {"a c red"}, {"a"}), kCpp},
        {"width 0", XpmText("0 1 1 1", {"a c red"}, {"a"}), kSize},
        {"negative height", XpmText("1 -1 1 1", {"a c red"}, {"a"}), kSize},
        {"size over the stream's limit", XpmText("23171 23171 1 1", {"a c red"}, {"a"}), kSize},
        {"width beyond 32 bits", XpmText("4294967297 1 1 1", {"a c red"}, {"a"}), kSize},
        {"size checked before characters per pixel", XpmText("0 1 1 99", {"a c red"}, {"a"}), kSize},
        {"signed numbers", XpmText("+1 +1 +1 +1", {"a c red"}, {"a"}), ""},
        {"letters glued to the last number", XpmText("1 1 1 1abc", {"a c red"}, {"a"}), ""},
        {"letters glued to the first number", XpmText("1x 1 1 1", {"a c red"}, {"a"}), kInvalid},
        {"a sign without digits", XpmText("1 1 1 - 1", {"a c red"}, {"a"}), kInvalid},
        // Numbers beyond 32 bits never wrap round to a small value.
        {"height beyond 32 bits", XpmText("1 4294967297 1 1", {"a c red"}, {"a"}), kSize},
        {"characters per pixel beyond 32 bits", XpmText("1 1 1 4294967297", {"a c red"}, {"a"}), kCpp},
        {"characters per pixel below -2^32", XpmText("1 1 1 -4294967295", {"a c red"}, {"a"}), kCpp},
        {"colours beyond 32 bits", XpmText("1 1 4294967297 1", {"a c red"}, {"a"}), kColourmap},
        {"no colours", XpmText("1 1 0 1", {}, {"a"}), kInvalid},
        {"negative colours", XpmText("1 1 -3 1", {}, {"a"}), kInvalid},
        {"fewer colour strings than announced", "/* XPM */ { \"1 1 3 1\", \"a c red\", \"b c blue\"", kColourmap},
        {"no marker", "static char *x[] = { \"1 1 1 1\", \"a c red\", \"a\" };", kHeader},
        {"no string", "/* XPM */ static char *x[] = { };", kHeader},
        {"empty file", "", kHeader},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto d = DecodeText(c.text);
        if (c.message.empty()) {
            EXPECT_EQ(d.status, 0);
            EXPECT_TRUE(d.messages.empty());
            EXPECT_EQ(d.stream, MakeStream(1, 1, 2, {kRed}));
        } else {
            EXPECT_EQ(d.status, -1);
            EXPECT_EQ(d.messages, std::vector<std::string>{c.message});
            EXPECT_TRUE(d.stream.empty()) << "a failed decode writes nothing";
        }
    }
}

TEST(XpmImage, ColourEntriesToPixels) {
    struct Case {
        const char* entry; // for the code 'a'
        uint32_t pixel;
    };
    const std::vector<Case> cases = {
        {"a c #808080", 0xFF808080},
        {"a c #800800800", 0xFF7F7F7F},
        {"a c #800", 0xFF880000}, // red 8, green 0, blue 0
        {"a c #888", 0xFF888888},
        {"a c #0102030405060708090A0B0C0D0E0F", kClear}, // five digits per component
        {"a c #12345", kClear},
        {"a c Red", kRed},      // colour names ignore letter case
        {"a c WHITE", kWhite},
        {"a c steelblue1", 0xFF63B8FF},
        {"a c Alice Blue", 0xFFF0F8FF},
        {"a c no such colour", kClear},
        {"a c None", kClear},
        {"a c none", kClear}, // only the exact "None" is the keyword, and no name
        {"a c NONE", kClear},
        {"a", kClear},   // code only, no colour text
        {"a ", kClear},
        {"a\tc blue", kBlue}, // white space after the code separates it
        {"a \t c blue", kBlue},
        {"axc blue", kClear},  // no separator: "xc" is a value before any key
        {"a m black c white", kWhite},
        {"a s sym m black", kBlack},
        {"a s sym", kClear},
    };
    for (const auto& c : cases) {
        auto d = DecodeText(XpmText("1 1 1 1", {c.entry}, {"a"}));
        EXPECT_EQ(d.status, 0) << c.entry;
        EXPECT_EQ(d.stream, MakeStream(1, 1, 2, {c.pixel})) << c.entry;
    }
}

TEST(XpmImage, CodeFollowedDirectlyByItsKey) {
    // Two characters per pixel: "& " (ampersand, blank) is a code whose key
    // "c" follows without a separator. The row's "&." has no entry and takes
    // the first entry's colour.
    const std::string file = "/* XPM */\nstatic char *t[] = {\n\"2 1 2 2\",\n\"& c #FF0000\",\n"
                             "\"..\tc #0000FF\",\n\"&...\",\n};\n";
    auto d = DecodeText(file);
    ASSERT_EQ(d.status, 0);
    EXPECT_EQ(d.stream, MakeStream(2, 1, 2, {kRed, kBlue}));

    // White space after the code still separates it, whatever its kind.
    for (const char* separator : {" ", "\t", "  "}) {
        SCOPED_TRACE(separator);
        d = DecodeText(XpmText("2 1 2 2", {std::string("&&") + separator + "c #FF0000", std::string("..") + separator + "c #0000FF"},
                           {"..&&"}));
        ASSERT_EQ(d.status, 0);
        EXPECT_EQ(d.stream, MakeStream(2, 1, 2, {kBlue, kRed}));
    }
}

TEST(XpmImage, FallbackAndDuplicateCodes) {
    // 'z' has no entry and takes the first entry's colour; the second entry
    // for 'b' is discarded; the code "c" of a shortened string never matches.
    auto d = DecodeText(XpmText("4 2 4 2", {"a. c #FF0000", "b. c #0000FF", "b. c #FFFFFF", "c"},
                            {"a.b.z.c.", "b.a.a.a."}));
    ASSERT_EQ(d.status, 0);
    EXPECT_EQ(d.stream, MakeStream(4, 2, 2, {kRed, kBlue, kRed, kRed, kBlue, kRed, kRed, kRed}));

    // A transparent first entry makes unknown codes transparent.
    d = DecodeText(XpmText("3 1 2 1", {"  c None", "x c black"}, {"x?x"}));
    ASSERT_EQ(d.status, 0);
    EXPECT_EQ(d.stream, MakeStream(3, 1, 2, {kBlack, kClear, kBlack}));
}

TEST(XpmImage, ShortenedCodeMatchesNoPixel) {
    // A colour string shorter than the characters per pixel gives a short,
    // transparent entry. A pixel made of that code and a zero byte is no
    // match for it and takes the first entry's colour, through the direct
    // index and the hash index alike.
    for (int cpp : {1, 2, 3, 4, 9}) {
        SCOPED_TRACE(cpp);
        const std::string red(static_cast<size_t>(cpp), 'r'), blue(static_cast<size_t>(cpp), 'b');
        const std::string shortened(static_cast<size_t>(cpp - 1), 's');
        auto d = DecodeText(XpmText("3 1 3 " + std::to_string(cpp), {red + " c #FF0000", shortened, blue + " c #0000FF"},
                                {shortened + std::string(1, '\0') + blue + red}));
        ASSERT_EQ(d.status, 0);
        EXPECT_EQ(d.stream, MakeStream(3, 1, 2, {kRed, kBlue, kRed}));
    }
}

TEST(XpmImage, LongCodesThroughTheHashIndex) {
    // Three to 31 characters per pixel; codes that share prefixes, contain
    // spaces or differ in their last character only.
    for (int cpp : {3, 4, 8, 9, 31}) {
        SCOPED_TRACE(cpp);
        std::vector<std::string> codes;
        std::vector<std::string> colours;
        std::vector<uint32_t> palette;
        for (int i = 0; i < 40; ++i) {
            std::string code(static_cast<size_t>(cpp), ' ');
            code[static_cast<size_t>(cpp) - 1] = static_cast<char>('0' + i % 10);
            code[0] = static_cast<char>('A' + i / 10);
            codes.push_back(code);
            char value[16];
            uint32_t rgb = static_cast<uint32_t>(i) * 0x050301u + 0x102030u;
            std::snprintf(value, sizeof value, "#%06X", static_cast<unsigned>(rgb));
            colours.push_back(code + " c " + value);
            palette.push_back(0xFF000000u | rgb);
        }
        std::vector<std::string> rows;
        std::vector<uint32_t> expected;
        for (int y = 0; y < 5; ++y) {
            std::string row;
            for (int x = 0; x < 9; ++x) {
                int i = (x * 7 + y * 3) % 41; // 40: a code with no entry
                if (i == 40) {
                    row += std::string(static_cast<size_t>(cpp), '~');
                    expected.push_back(palette[0]);
                } else {
                    row += codes[static_cast<size_t>(i)];
                    expected.push_back(palette[static_cast<size_t>(i)]);
                }
            }
            rows.push_back(row);
        }
        auto d = DecodeText(XpmText("9 5 40 " + std::to_string(cpp), colours, rows));
        ASSERT_EQ(d.status, 0);
        EXPECT_EQ(d.stream, MakeStream(9, 5, 2, expected));
    }
}

TEST(XpmImage, ShortAndMissingRowsAreLeftOut) {
    const std::vector<std::string> colours = {"a c #FF0000", "b c #0000FF"};
    // A row one character short is left out; the rows after it still decode
    // (and move up); characters beyond the row length are ignored.
    auto d = DecodeText(XpmText("3 3 2 1", colours, {"aba", "bb", "bbbextra"}));
    ASSERT_EQ(d.status, 0);
    std::vector<uint8_t> expected = MakeStream(3, 3, 2, {kRed, kBlue, kRed, kBlue, kBlue, kBlue, 0, 0, 0});
    expected.resize(76 + 2 * 3 * 4);
    EXPECT_EQ(d.stream, expected);

    // The file ends after the colour map: the two headers only.
    d = DecodeText("/* XPM */ { \"3 3 2 1\", \"a c #FF0000\", \"b c #0000FF\" }");
    ASSERT_EQ(d.status, 0);
    EXPECT_EQ(d.stream, std::vector<uint8_t>(expected.begin(), expected.begin() + 76));

    // A header that declares a huge height ends with the data.
    d = DecodeText("/* XPM */ { \"1 500000000 1 1\", \"a c #FF0000\", \"a\", \"a\" }");
    ASSERT_EQ(d.status, 0);
    auto view = ParseStream(d.stream);
    EXPECT_EQ(view.height, 500000000);
    EXPECT_EQ(view.pixels.size(), 8u);

    // The opening quote of a row is the file's last byte.
    d = DecodeText("/* XPM */ { \"1 2 1 1\", \"a c #FF0000\", \"a\", \"");
    ASSERT_EQ(d.status, 0);
    std::vector<uint8_t> first_row = MakeStream(1, 2, 2, {kRed, kRed});
    first_row.resize(76 + 4);
    EXPECT_EQ(d.stream, first_row);

    // An unclosed last row is decoded as far as it goes.
    d = DecodeText("/* XPM */ { \"2 2 1 1\", \"a c #FF0000\", \"aa\", \"aa");
    ASSERT_EQ(d.status, 0);
    EXPECT_EQ(d.stream, MakeStream(2, 2, 2, {kRed, kRed, kRed, kRed}));

    // A row wider than the reader's window, and a short one as long.
    std::string wide(100000, 'a');
    wide[99999] = 'b';
    d = DecodeText(XpmText("100000 2 2 1", colours, {wide.substr(1), wide}));
    ASSERT_EQ(d.status, 0);
    view = ParseStream(d.stream);
    ASSERT_EQ(view.pixels.size(), 400000u);
    EXPECT_EQ(view.Pixel(0, 0), kRed);
    EXPECT_EQ(view.Pixel(99999, 0), kBlue);
}

TEST(XpmImage, TextBetweenPixelRows) {
    // What stands between row strings, through the row reader: a quote in a
    // comment is skipped, a 0xFF byte ends the search for that row (the row
    // is left out and reading goes on behind the byte), and a comment that
    // never closes ends the rows.
    const std::string head = "/* XPM */ { \"2 3 2 1\", \"a c #FF0000\", \"b c #0000FF\", \"ab\", ";
    struct Case {
        const char* what;
        std::string rest;
        std::vector<uint32_t> pixels; // the rows that reach the stream
    } cases[] = {
        {"quote inside a comment", "/* \"bb\" */ \"ba\", \"aa\" };", {kRed, kBlue, kBlue, kRed, kRed, kRed}},
        {"0xFF between rows", "\xFF\"ba\", \"aa\" };", {kRed, kBlue, kBlue, kRed}},
        {"unclosed comment", "/* \"ba\", \"aa\" };", {kRed, kBlue}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto d = DecodeText(head + c.rest);
        ASSERT_EQ(d.status, 0);
        std::vector<uint32_t> full = c.pixels;
        full.resize(6, 0);
        std::vector<uint8_t> expected = MakeStream(2, 3, 2, full);
        expected.resize(76 + c.pixels.size() * 4);
        EXPECT_EQ(d.stream, expected);
    }
}

TEST(XpmImage, CommentsAndLayoutOfRealFiles) {
    // Comments between every string, CRLF line ends, and the extension
    // block after the rows, which is never read.
    std::string text =
        "/* XPM */\r\nstatic const char * const icon_xpm[] = {\r\n/* columns rows colors chars */\r\n"
        "\"2 1 2 1 0 0 XPMEXT\",\r\n/* colors */\r\n\"# c #000000\",\r\n\". c #FFFFFF\",\r\n"
        "/* pixels */\r\n\"#.\",\r\n\"XPMEXT ext\",\r\n\"XPMENDEXT\"\r\n};\r\n";
    auto d = DecodeText(text);
    ASSERT_EQ(d.status, 0);
    EXPECT_EQ(d.stream, MakeStream(2, 1, 2, {kBlack, kWhite}));
}

} // namespace
