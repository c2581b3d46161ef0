// White-box tests of the xpm translator's text reader, colour values and
// named-colour table, through its private helpers.
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "os/debug.h"
#include "code_index.h"
#include "tests/support/harness.h"
#include "tests/support/xpm_builder.h"
#include "xpm.h"

namespace {
// Copies by pointer and size, so a NUL or 0xFF byte inside a string survives into the comparison
// instead of cutting it short.
std::string Text(const os::String& s) { return std::string(s.c_str(), s.size()); }

// Everything the translator hands out; one Read may hand out less than asked.
std::vector<uint8_t> Drain(os::Translator& trans) {
    std::vector<uint8_t> out;
    uint8_t piece[4096];
    // Each pass appends just the `got` bytes that Read delivered, since the rest of `piece` may
    // hold leftovers of the pass before. Zero or a negative result ends the loop, so a failing
    // Read looks like the end of the stream here.
    for (int got; (got = trans.Read(piece, sizeof piece)) > 0;)
        out.insert(out.end(), piece, piece + got);
    return out;
}
} // namespace

// Reaches the translator's private helpers.
struct TranslatorProbe {
    // The strings _Read hands out for `text`: the header, then BUF_NEXT
    // until the first false (shown as "<false>") or `limit` reads.
    static std::vector<std::string> ReadAll(const std::string& text, int limit = 6) {
        XPMTrans trans;
        trans.AddData(text.data(), static_cast<uint32_t>(text.size()), false);
        std::vector<std::string> got;
        os::String out;
        bool ok = trans._Read(XPMTrans::BUF_HEADER, out);
        got.push_back(ok ? Text(out) : "<false>");
        while (ok && static_cast<int>(got.size()) < limit) {
            ok = trans._Read(XPMTrans::BUF_NEXT, out);
            got.push_back(ok ? Text(out) : "<false>");
        }
        return got;
    }
    static bool Extract(const char* text, std::string& value) {
        os::String out;
        bool ok = XPMTrans::_ExtractColour(text, out);
        value = Text(out);
        return ok;
    }
    static bool Parse(const char* text, XPMColour& entry) { return XPMTrans::_ParseColour(text, &entry); }
    static bool Find(const char* name, XPMColour& entry) { return XPMTrans::_FindColour(os::String(name), &entry); }
    // Decodes `file`, appends `extra` without the final flag, then decodes
    // again with an empty final call; returns both streams.
    static std::vector<uint8_t> DecodeTwice(const std::string& file, const std::string& extra) {
        XPMTrans trans;
        trans.AddData(file.data(), static_cast<uint32_t>(file.size()), true);
        trans.AddData(extra.data(), static_cast<uint32_t>(extra.size()), false);
        trans.AddData(nullptr, 0, true);
        return Drain(trans);
    }
    // Decodes `file` whole with a translator of its own, with the code
    // index's figures for that decode.
    struct IndexedDecode {
        support::Decoded decoded;
        uint64_t examined;       // entries examined over all pixels
        uint32_t largest_bucket; // codes in the fullest bucket
    };
    static IndexedDecode DecodeIndexed(const std::string& file) {
        XPMTrans trans;
        IndexedDecode out;
        out.decoded = support::DecodeWith(trans, support::Bytes(file));
        out.examined = trans.index_examined;
        out.largest_bucket = trans.code_index.LargestBucket();
        return out;
    }
};

namespace {

// The end mark that ReadAll records. No test text may contain a string spelled like this, as the
// two could not be told apart.
const std::string F = "<false>";

// One text and what ReadAll must return for it. `expected` ends with F in each case, so a string
// delivered too many fails the comparison just as a missing one does.
struct ReaderCase {
    const char* what;
    std::string text;
    std::vector<std::string> expected;
};

TEST(XpmReader, StringsAndCommentsBetweenThem) {
    std::string straddle(1022, ' ');
    straddle += "XPM { \"h\" }"; // "XPM" at bytes 1022..1024: across the first two blocks
    // Together the two texts pin the block limit: the first block is bytes 0 to 1022. With 1022
    // spaces the X is the last byte of that block and P starts the next one; with 1023 spaces all
    // three letters lie in the second block.
    std::string second_block(1023, ' ');
    second_block += "XPM { \"h\" }"; // "XPM" wholly in the second block
    // The length 12 is needed because the plain constructor would stop at the NUL and keep only
    // the first 7 characters.
    std::string nul_first = std::string("{ \"h\" }\0 XPM", 12); // one block, NUL before the marker

    // The odd expectations follow from reading one character at a time. In `/"b" "c" }` the slash
    // uses up the first quote, so the quote after b opens a string holding one space, and the
    // quote after c opens " }", which runs to the end of the data. The backslash case shifts in
    // the same way: the string ends at the escaped quote, and the next one is ", ". The literal
    // "\xFF" "b" is split because a hex escape would otherwise take the b as another digit.
    const std::vector<ReaderCase> cases = {
        {"plain array", "/* XPM */\nstatic char *x[] = {\n\"1 1 1 1\",\n\"a c red\",\n\"a\"\n};\n",
         {"1 1 1 1", "a c red", "a", F}},
        {"quote inside a block comment is skipped", "/* XPM */ { \"a\", /* \"no\" */ \"b\" }", {"a", "b", F}},
        {"'/*/' does not close the comment", "/* XPM */ { \"a\", /*/ \"no\" */ \"b\" }", {"a", "b", F}},
        {"'**/' closes the comment", "/* XPM */ { \"a\", /* \"no\" **/ \"b\" }", {"a", "b", F}},
        {"comment before the brace", "/* XPM { \"no\" */ x[] = { \"a\" }", {"a", F}},
        {"unclosed comment fails the next read", "/* XPM */ { \"a\", /* \"b\" ", {"a", F}},
        {"end of data right after '/'", "/* XPM */ { \"a\", /", {"a", F}},
        {"unclosed last string is delivered", "/* XPM */ { \"a\", \"bc", {"a", "bc", F}},
        {"'//' is no comment", "/* XPM */ { \"a\", // \"b\"\n \"c\" }", {"a", "b", "c", F}},
        {"'/' hides the quote behind it", "/* XPM */ { \"a\", /\"b\" \"c\" }", {"a", " ", " }", F}},
        {"backslash is an ordinary character", "/* XPM */ { \"a\\\"b\", \"c\" }", {"a\\", ", ", " }", F}},
        {"string spans lines", "/* XPM */ { \"a\nb\", \"c\" }", {"a\nb", "c", F}},
        {"0xFF ends a string, reading goes on behind it", "/* XPM */ { \"a\xFF" "b\", \"c\" }",
         {"a", ", ", " }", F}},
        {"0xFF between strings fails one read", "/* XPM */ { \"a\", \xFF \"b\" }", {"a", F}},
        {"no brace", "/* XPM */ \"a\", \"b\"", {F}},
        {"plain-text variant", "! XPM2\n1 1 1 1\na c red\na\n", {F}},
        {"no marker", "/* xpm */ { \"a\" }", {F}},
        {"marker across two blocks is not found", straddle, {F}},
        {"marker in the second block", second_block, {"h", F}},
        {"block searched up to its NUL only", nul_first, {F}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(TranslatorProbe::ReadAll(c.text), c.expected) << c.what;
}

TEST(XpmReader, LongStringsCrossTheReadWindow) {
    std::string row(200000, 'x');
    // One differing character in a uniform row reveals a piece that was dropped, repeated or put
    // in the wrong place, even if the total length still came out right.
    row[123456] = 'y';
    std::string text = "/* XPM */ { \"h\", \"" + row + "\", \"z\" }";
    auto got = TranslatorProbe::ReadAll(text);
    // Must stop the test on a mismatch, as the lines below index up to entry 3.
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[1], row);
    EXPECT_EQ(got[2], "z");
    EXPECT_EQ(got[3], F);
}

TEST(XpmReader, OutputDoesNotDependOnTheReadWindow) {
    // Every file the suite has at hand but the fuzz seeds and regression
    // files (the fuzz replay runs those in every window), plus rows much
    // longer than a window.
    std::vector<std::string> files;
    for (const char* dir : {"/samples/xpm"})
        for (const auto& f : support::ListFiles(std::string(CORVINEL_SOURCE_DIR) + dir))
            files.push_back(f);
    if (!support::CorpusDir().empty())
        for (const char* dir : {"/pillow", "/gdk-pixbuf"})
            for (const auto& f : support::ListFiles(support::CorpusDir() + dir))
                if (f.size() > 4 && f.compare(f.size() - 4, 4, ".xpm") == 0)
                    files.push_back(f);
    std::vector<std::vector<uint8_t>> inputs;
    for (const auto& f : files)
        inputs.push_back(support::ReadFile(f));
    std::string wide = "/* XPM */ { \"300 3 2 1\", \"a c red\", /* x */ \"b c blue\", \"" + std::string(300, 'a') +
                       "\", \"" + std::string(299, 'b') + "\", \"" + std::string(150, 'a') + std::string(400, 'b') + "\" }";
    inputs.push_back(support::Bytes(wide));
    ASSERT_GE(inputs.size(), 4u);

    for (size_t i = 0; i < inputs.size(); ++i) {
        SCOPED_TRACE(i < files.size() ? files[i] : std::string("wide rows"));
        auto reference = support::Decode("xpm", inputs[i], 0, 1 << 16);
        for (size_t window : {1, 2, 3, 7, 61, 4096}) {
            auto r = support::Decode("xpm", inputs[i], 0, window);
            EXPECT_EQ(r.status, reference.status) << "window " << window;
            EXPECT_TRUE(r.stream == reference.stream) << "window " << window;
            EXPECT_EQ(r.messages, reference.messages) << "window " << window;
        }
    }
}

TEST(XpmReader, RowsAtEveryWindowSize) {
    // Every byte of the file, the opening quote of each row included, is
    // the last byte of the window for one of these sizes.
    const std::string text = "/* XPM */ { \"3 3 2 1\", \"a c #FF0000\", /* \"x\" */ \"b c #0000FF\",\n"
                             "\"aba\", \"bb\", \"bab\" }";
    const uint32_t red = 0xFFFF0000, blue = 0xFF0000FF;
    // The pixels are those of "aba" and "bab": "bb" has two of the three pixels, so it is dropped
    // and the row after it moves up. The three zeros only fill the shape of a 3 x 3 image and are
    // cut off next.
    std::vector<uint8_t> expected = support::MakeStream(3, 3, 2, {red, blue, red, blue, red, blue, 0, 0, 0});
    // 76 bytes of headers and two rows of 3 pixels at 4 bytes each make 100 bytes.
    expected.resize(76 + 6 * 4); // the short row is left out
    // The last size is one more than the text, so the case where the file ends before the window
    // is full is covered too.
    for (size_t window = 1; window <= text.size() + 1; ++window) {
        auto r = support::Decode("xpm", support::Bytes(text), 0, window);
        EXPECT_EQ(r.status, 0) << "window " << window;
        EXPECT_TRUE(r.stream == expected) << "window " << window;
    }
}

TEST(XpmIdentify, MarkerInTheFirstBytes) {
    XPMTransNode node;
    const os::String none;
    struct Case {
        std::string bytes;
        int expected;
    };
    // 0 means recognised, -2 not this format, and -1 too few bytes to tell. The first case holds
    // the marker and still gives -1, so the length is checked before the search. In the last case
    // the marker sits at bytes 20 to 22, which shows that the search covers the bytes given and
    // not just the first 20.
    const std::vector<Case> cases = {
        {"/* XPM */\nstatic ch", -1},            // 19 bytes
        {"/* XPM */\nstatic cha", 0},            // 20 bytes
        {"/* xpm */\nstatic char *x[] = {", -2}, // case distinguished
        {"static char *x[] = { \"1 1 1 1\"", -2},
        {std::string("/* \0 XPM */\nstatic char", 23), -2}, // NUL ahead of the marker
        {"static char *x[] = {XPM", 0},
    };
    for (const auto& c : cases) {
        // A std::string keeps a NUL behind its text, where a search running past `len` could stop
        // unnoticed. The vector has no such terminator.
        std::vector<char> exact(c.bytes.begin(), c.bytes.end()); // no byte beyond len
        EXPECT_EQ(node.Identify(none, none, exact.data(), static_cast<int>(exact.size())), c.expected) << c.bytes;
    }
    // The marker just past the given bytes is not looked at.
    std::string text = "static char *x[] = XPM";
    // The 20 bytes end with the X at index 19. P and M follow in memory, so a search that ignored
    // the length would find the marker and return 0.
    EXPECT_EQ(node.Identify(none, none, text.data(), 20), -2);
}

// ---------------------------------------------------------------------------
// Colour values

TEST(XpmColour, ExtractChoosesThePreferredKey) {
    struct Case {
        const char* text;
        const char* expected; // null: false
    };
    // The keys rank c, g, g4, m whatever their order in the text, and the first of two equal keys
    // wins. `s` never supplies a colour. The word right after a key is its value even if it spells
    // a key, as in "c m", and blanks between the words of a value shrink to one space.
    const std::vector<Case> cases = {
        {"c red", "red"},
        {"  c\tred  ", "red"},
        {"m black c white", "white"},
        {"c white m black", "white"},
        {"g blue g4 gray", "blue"},
        {"g4 gray g blue", "blue"},
        {"m black g4 gray", "gray"},
        {"c red c blue", "red"},
        {"s background", nullptr},
        {"s background m black", "black"},
        {"red", nullptr},
        {"c", nullptr},
        {"", nullptr},
        {"   ", nullptr},
        {"c red m", "red"},
        {"c red m ", nullptr},
        {"c m", "m"},
        {"c alice   blue", "alice blue"},
        {"c light\tgoldenrod \n yellow s x", "light goldenrod yellow"},
        {"C red", nullptr}, // keys are case-distinguished
    };
    for (const auto& c : cases) {
        std::string value;
        bool ok = TranslatorProbe::Extract(c.text, value);
        EXPECT_EQ(ok, c.expected != nullptr) << '"' << c.text << '"';
        // A null `expected` must not reach the comparison below, since comparing a std::string
        // with a null pointer is undefined.
        if (ok && c.expected) {
            EXPECT_EQ(value, c.expected) << '"' << c.text << '"';
        }
    }
}

TEST(XpmColour, ExtractCutsLongValuesAndWords) {
    std::string value;
    std::string long_value = "c " + std::string(100, 'a') + " " + std::string(100, 'b');
    ASSERT_TRUE(TranslatorProbe::Extract(long_value.c_str(), value));
    // Values are cut at 128 characters: 100, one space and 27 of the second word.
    EXPECT_EQ(value, std::string(100, 'a') + " " + std::string(27, 'b'));

    // A run of 130 characters is a word of 128 and a word of 2 ("g4" here).
    std::string long_word = "c " + std::string(128, 'x') + "g4 gray";
    ASSERT_TRUE(TranslatorProbe::Extract(long_word.c_str(), value));
    EXPECT_EQ(value, std::string(128, 'x'));
}

TEST(XpmColour, ParseHexAtEveryWidthAndNames) {
    struct Case {
        const char* text;
        bool ok;
        uint16_t red, green, blue;
    };
    // A component of n digits is scaled by 65535 / (16^n - 1), rounding down. So 8 becomes 8 *
    // 65535 / 15 = 0x8888, 80 becomes 0x8080, and 800 becomes 2048 * 65535 / 4095 = 32775, while
    // four digits stay as they are. The digit count must be a multiple of three, with at most four
    // per component. Names take the 8-bit table value times 257.
    const std::vector<Case> cases = {
        {"#F00", true, 65535, 0, 0},
        {"#FF0000", true, 65535, 0, 0},
        {"#FFF000000", true, 65535, 0, 0},
        {"#FFFF00000000", true, 65535, 0, 0},
        {"#800", true, 0x8888, 0, 0},
        {"#808080", true, 0x8080, 0x8080, 0x8080},
        {"#800800800", true, 32775, 32775, 32775},
        {"#800080008000", true, 0x8000, 0x8000, 0x8000},
        {"#abcdef", true, 0xabab, 0xcdcd, 0xefef},
        {"#123456789", true, 0x123 * 65535 / 4095, 0x456 * 65535 / 4095, 0x789 * 65535 / 4095},
        {"#12345", false, 0, 0, 0},
        {"#", false, 0, 0, 0},
        {"#GG0000", false, 0, 0, 0},
        {"#FFFFF0000000000", false, 0, 0, 0}, // five digits per component
        {"red", true, 65535, 0, 0},
        {"alice blue", true, 240 * 257, 248 * 257, 255 * 257},
        {"AliceBlue", true, 240 * 257, 248 * 257, 255 * 257},
        {"no such colour", false, 0, 0, 0},
        {"None", false, 0, 0, 0},
        {"", false, 0, 0, 0},
    };
    for (const auto& c : cases) {
        XPMColour entry;
        // No successful case expects a 7, so a parse that wrote one component before failing would
        // be noticed.
        entry.red = entry.green = entry.blue = 7;
        EXPECT_EQ(TranslatorProbe::Parse(c.text, entry), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(entry.red, c.red) << c.text;
            EXPECT_EQ(entry.green, c.green) << c.text;
            EXPECT_EQ(entry.blue, c.blue) << c.text;
        } else {
            EXPECT_EQ(entry.red, 7) << c.text << ": a failed parse leaves the entry alone";
        }
    }
}

TEST(XpmColour, NamesMatchWhateverTheirCase) {
    struct Case {
        const char* name;
        int red, green, blue; // -1: not found
    };
    // "re" and "redd" show that the whole name has to match, not a prefix on either side. The last
    // case is the table's longest name, 22 characters, with one more added.
    const std::vector<Case> cases = {
        {"Red", 255, 0, 0},          {"WHITE", 255, 255, 255},  {"steelblue1", 99, 184, 255},
        {"SteelBlue1", 99, 184, 255}, {"Alice Blue", 240, 248, 255}, {"GRAY100", 255, 255, 255},
        {"grey0", 0, 0, 0},          {"light goldenrod yellow", 250, 250, 210},
        {"none", -1, -1, -1},        {"DebianRed", -1, -1, -1}, {"re", -1, -1, -1},
        {"redd", -1, -1, -1},        {"light goldenrod yellowx", -1, -1, -1},
    };
    for (const auto& c : cases) {
        XPMColour entry;
        bool ok = TranslatorProbe::Find(c.name, entry);
        EXPECT_EQ(ok, c.red >= 0) << c.name;
        if (ok && c.red >= 0) {
            // Times 257 spreads 8 bits over 16, so that 255 becomes 65535 and 99 becomes 25443.
            EXPECT_EQ(entry.red, c.red * 257) << c.name;
            EXPECT_EQ(entry.green, c.green * 257) << c.name;
            EXPECT_EQ(entry.blue, c.blue * 257) << c.name;
        }
    }
}

TEST(XpmColourTable, TellingRowsAndShape) {
    struct Row {
        int index;
        const char* name;
        int red, green, blue;
    };
    // Names and colours are two arrays joined only by their index. A row added to or lost from
    // just one of them shifts what follows, which these samples from start to end would catch.
    const std::vector<Row> rows = {
        {0, "alice blue", 240, 248, 255}, {1, "AliceBlue", 240, 248, 255}, {24, "black", 0, 0, 0},
        {183, "gray", 190, 190, 190},     {231, "gray50", 127, 127, 127},  {285, "green", 0, 255, 0},
        {558, "navy", 0, 0, 128},         {631, "red", 255, 0, 0},         {742, "white", 255, 255, 255},
        {751, "YellowGreen", 154, 205, 50},
    };
    for (const auto& r : rows) {
        EXPECT_STREQ(XPMTrans::color_names[r.index], r.name);
        EXPECT_EQ(XPMTrans::xColors[r.index][0], r.red) << r.name;
        EXPECT_EQ(XPMTrans::xColors[r.index][1], r.green) << r.name;
        EXPECT_EQ(XPMTrans::xColors[r.index][2], r.blue) << r.name;
    }
    int with_spaces = 0;
    size_t longest = 0;
    for (int i = 0; i < XPMTrans::kNamedColours; ++i) {
        const char* name = XPMTrans::color_names[i];
        with_spaces += std::strchr(name, ' ') != nullptr;
        longest = std::max(longest, std::strlen(name));
        EXPECT_STRNE(name, "None");
        // Every row is found by the lookup, with its own values.
        XPMColour entry;
        // The lookup ignores case and may stop at another row whose name differs only in case, so
        // such rows must carry the same colour for this to pass.
        ASSERT_TRUE(TranslatorProbe::Find(name, entry)) << name;
        EXPECT_EQ(entry.red, XPMTrans::xColors[i][0] * 257) << name;
        EXPECT_EQ(entry.blue, XPMTrans::xColors[i][2] * 257) << name;
    }
    // These totals depend on the table's contents and have to be updated with it.
    EXPECT_EQ(with_spaces, 95);
    EXPECT_EQ(longest, 22u);
}

TEST(XpmColourTable, HoldsExactlyTheX11Database) {
    const char* path = "/usr/share/X11/rgb.txt";
    std::ifstream database(path);
    if (!database)
        GTEST_SKIP() << "X11 colour database absent: " << path;
    std::map<std::string, std::array<int, 3>> expected;
    for (std::string line; std::getline(database, line);) {
        std::istringstream fields(line);
        std::array<int, 3> rgb;
        if (line.empty() || line[0] == '!' || !(fields >> rgb[0] >> rgb[1] >> rgb[2]))
            continue;
        std::string name;
        // Skips the blanks before the name, then takes the rest of the line; reading with >> would
        // turn "alice blue" into "alice".
        std::getline(fields >> std::ws, name);
        if (name != "DebianRed") // Debian's own addition
            expected[name] = rgb;
    }
    // Equal counts, together with the erase below, make the match one to one: no table row lacks
    // an entry in the database and no entry is left over.
    ASSERT_EQ(expected.size(), static_cast<size_t>(XPMTrans::kNamedColours));
    for (int i = 0; i < XPMTrans::kNamedColours; ++i) {
        auto it = expected.find(XPMTrans::color_names[i]);
        ASSERT_NE(it, expected.end()) << XPMTrans::color_names[i];
        EXPECT_EQ(XPMTrans::xColors[i][0], it->second[0]) << it->first;
        EXPECT_EQ(XPMTrans::xColors[i][1], it->second[1]) << it->first;
        EXPECT_EQ(XPMTrans::xColors[i][2], it->second[2]) << it->first;
        // A name listed twice in the table would not be found the second time. This has to come
        // after the checks, which still use `it`.
        expected.erase(it); // each name once
    }
}

// ---------------------------------------------------------------------------
// Pixel index

// ceil(log2(n)) for n >= 1.
uint64_t CeilLog2(uint64_t n) {
    uint64_t bits = 0;
    while ((uint64_t{1} << bits) < n)
        ++bits;
    return bits;
}

// The most entries one lookup may examine in a bucket of `run` codes.
uint64_t LookupBound(uint64_t run) { return std::max<uint64_t>(XPMCodeIndex<>::kScanRun, CeilLog2(run) + 1); }

// Every code gets the same hash: only the codes' bytes tell them apart.
struct OneHash {
    uint64_t operator()(const uint8_t*, size_t) const { return 0x5eed; }
};

template <class Hash>
void ExpectEveryCodeFound(size_t count, size_t length, size_t at) {
    // 2 * count codes alike but for the two bytes from `at` on, which take
    // every value from 0x00 to 0xFF (a signed compare would misorder them);
    // the even ones are indexed, the odd ones not.
    std::vector<std::vector<uint8_t>> codes;
    for (size_t i = 0; i < 2 * count; ++i) {
        const unsigned v = static_cast<unsigned>(i * 40503u) & 0xFFFF; // odd factor: distinct
        std::vector<uint8_t> code(length, 'p');
        code[at] = static_cast<uint8_t>(v >> 8);
        code[at + 1] = static_cast<uint8_t>(v);
        codes.push_back(code);
    }
    std::vector<typename XPMCodeIndex<Hash>::Code> indexed;
    for (size_t i = 0; i < codes.size(); i += 2)
        indexed.push_back({codes[i].data(), 0x01000000u + static_cast<uint32_t>(i)});
    XPMCodeIndex<Hash> index;
    index.Build(indexed, length);
    const uint32_t fallback = 0xDEADBEEF;
    for (size_t i = 0; i < codes.size(); ++i) {
        uint64_t examined = 0;
        const uint32_t pixel = index.Find(codes[i].data(), fallback, examined);
        EXPECT_EQ(pixel, i % 2 == 0 ? 0x01000000u + i : fallback) << "code " << i;
        EXPECT_LE(examined, LookupBound(index.LargestBucket())) << "code " << i;
    }
}

TEST(XpmCodeIndex, FindsEveryCodeWhateverTheHash) {
    struct Case {
        size_t count, length, at; // the codes differ at bytes at and at + 1
    };
    const std::vector<Case> cases = {{0, 3, 1}, {1, 3, 1}, {5, 3, 0}, {1000, 3, 1}, {1000, 31, 0}, {1000, 31, 29}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.count) + " codes of " + std::to_string(c.length) + ", differing at " +
                     std::to_string(c.at));
        ExpectEveryCodeFound<XPMCodeHash>(c.count, c.length, c.at);
        ExpectEveryCodeFound<OneHash>(c.count, c.length, c.at);
    }
}

TEST(XpmCodeIndex, EveryByteOfACodeCounts) {
    // Under one hash for all codes only the bytes can refuse a lookup: a
    // code that differs from the indexed ones in any single byte is not
    // found, at every length, whether its bucket is scanned (one code) or
    // halved (more than kScanRun codes).
    const uint32_t fallback = 0xDEADBEEF;
    for (size_t length = 3; length <= 31; ++length) {
        for (size_t count : {size_t{1}, XPMCodeIndex<>::kScanRun + 3}) {
            std::vector<std::vector<uint8_t>> codes;
            std::vector<XPMCodeIndex<OneHash>::Code> indexed;
            for (size_t i = 0; i < count; ++i) {
                std::vector<uint8_t> code(length);
                for (size_t k = 0; k < length; ++k)
                    code[k] = static_cast<uint8_t>(0x40 + k * 8 + i * 2); // even bytes, distinct codes
                codes.push_back(code);
            }
            for (size_t i = 0; i < count; ++i)
                indexed.push_back({codes[i].data(), static_cast<uint32_t>(i)});
            XPMCodeIndex<OneHash> index;
            index.Build(indexed, length);
            for (size_t i = 0; i < count; ++i) {
                uint64_t examined = 0;
                EXPECT_EQ(index.Find(codes[i].data(), fallback, examined), i) << length << " bytes";
                for (size_t k = 0; k < length; ++k)
                    for (int delta : {-1, 1}) { // odd bytes: no other code
                        std::vector<uint8_t> other = codes[i];
                        other[k] = static_cast<uint8_t>(other[k] + delta);
                        EXPECT_EQ(index.Find(other.data(), fallback, examined), fallback)
                            << length << " bytes, code " << i << " changed at " << k;
                    }
            }
        }
    }
}

TEST(XpmCodeIndex, CodesMadeToShareABucketDecodeInLogarithmicTime) {
    // Printable codes chosen against the index's own hash and bucket count
    // so that all of them fall into one bucket: a table that walks the
    // colliding codes would examine about half of them for every pixel.
    const size_t count = 300, absent = 40;
    const uint64_t mask = XPMCodeIndex<>::BucketCount(count) - 1;
    for (size_t cpp : {3, 31}) {
        SCOPED_TRACE(cpp);
        std::vector<std::string> codes;
        std::string code(cpp, '.'); // the last three characters vary
        for (char a = ' '; a <= '~'; ++a)
            for (char b = ' '; b <= '~'; ++b)
                for (char c = ' '; c <= '~' && codes.size() < count + absent; ++c) {
                    if (a == '"' || b == '"' || c == '"')
                        continue;
                    code[cpp - 3] = a;
                    code[cpp - 2] = b;
                    code[cpp - 1] = c;
                    if ((XPMCodeHash()(reinterpret_cast<const uint8_t*>(code.data()), cpp) & mask) == 0)
                        codes.push_back(code);
                }
        ASSERT_EQ(codes.size(), count + absent);

        // The first `count` codes have entries; the others take the first
        // entry's colour.
        std::vector<std::string> colours;
        std::vector<uint32_t> palette;
        for (size_t i = 0; i < count; ++i) {
            const uint32_t rgb = (static_cast<uint32_t>(i) * 0x010307u + 0x102030u) & 0xFFFFFF;
            char value[16];
            std::snprintf(value, sizeof value, "#%06X", static_cast<unsigned>(rgb));
            colours.push_back(codes[i] + " c " + value);
            palette.push_back(0xFF000000u | rgb);
        }
        const int width = 34, height = 10; // every code once, in a scattered order
        std::vector<std::string> rows(height);
        std::vector<uint32_t> expected;
        for (int k = 0; k < width * height; ++k) {
            const size_t i = static_cast<size_t>(k) * 7 % codes.size();
            rows[static_cast<size_t>(k / width)] += codes[i];
            expected.push_back(i < count ? palette[i] : palette[0]);
        }
        const std::string header = std::to_string(width) + " " + std::to_string(height) + " " +
                                   std::to_string(count) + " " + std::to_string(cpp);
        auto r = TranslatorProbe::DecodeIndexed(support::XpmText(header, colours, rows));
        ASSERT_EQ(r.decoded.status, 0) << r.decoded.AllMessages();
        EXPECT_TRUE(r.decoded.stream == support::MakeStream(width, height, 2, expected));
        EXPECT_EQ(r.largest_bucket, count) << "the codes were meant to share one bucket";
        EXPECT_LE(r.examined, static_cast<uint64_t>(width * height) * LookupBound(count));
        EXPECT_GE(r.examined, static_cast<uint64_t>(width * height)) << "every pixel is looked up";
    }
}

TEST(XpmTranslator, SecondDecodeAfterMoreDataRepeatsTheFirstStream) {
    // Bytes added after a decode extend the input; they never overwrite the
    // file, so the second decode reads the same entries and pixels again.
    const std::string red = "/* XPM */ { \"1 1 1 1\", \"a c #FF0000\", \"a\" };";
    // The added text carries a blue entry for the same character. If it replaced part of the file
    // or were taken as a colour, the second pixel would no longer be red.
    std::vector<uint8_t> stream = TranslatorProbe::DecodeTwice(red, "/* \"a c #0000FF\" */");
    // Two streams of 80 bytes, each 76 bytes of headers and one 4-byte pixel. The offsets below
    // rely on this size.
    ASSERT_EQ(stream.size(), 160u);
    // Opaque red in the stream's byte order: blue, green, red, alpha.
    const std::vector<uint8_t> red_pixel{0, 0, 255, 255};
    EXPECT_EQ(std::vector<uint8_t>(stream.begin() + 76, stream.begin() + 80), red_pixel);
    EXPECT_EQ(std::vector<uint8_t>(stream.begin(), stream.begin() + 80),
              std::vector<uint8_t>(stream.begin() + 80, stream.end()));
}

} // namespace
