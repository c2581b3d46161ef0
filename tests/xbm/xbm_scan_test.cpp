// Identification and the scanning primitives of the xbm translator, tested
// on the plug-in's own objects.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "xbm.h"

// Checks how the xbm translator recognises a sample, scans hexadecimal numbers and lines, and
// turns bits into pixels. The struct is the tests' way into the translator's internals: text goes
// into the input buffer without a decode, the scanners are started, and the results are compared
// with literal expectations. Load has to run before the scanning wrappers, and Rest ends the scan
// before it reads the remaining input. Identification goes through a separate node object and
// needs no loading. The last test alone runs a complete decode, through AddData with its final
// flag set.
struct TranslatorProbe {
    // Loads `text` into the translator's input buffer (no decode) and starts
    // the scanners at its first byte.
    static void Load(XBMTrans& t, const std::string& text, size_t window = 1 << 16) {
        // With false as the last argument the bytes are only buffered. The same call with true
        // decodes at once, as SecondFinalCallAppendsASecondStream shows.
        t.AddData(text.data(), static_cast<uint32_t>(text.size()), false);
        t.SetInputWindowSize(window);
        t._Rewind();
    }
    static int NextInt(XBMTrans& t) { return t._NextInt(); }
    static int ReadChar(XBMTrans& t) { return t._ReadChar(); }
    static bool ReadLine(XBMTrans& t, os::String& line) { return t._ReadLine(line); }
    // Stops the scanners and returns what the input buffer still hands out.
    static std::string Rest(XBMTrans& t) {
        // The scanners have to stop before the buffer is read directly, so that the buffer
        // continues just past the last byte they consumed and not past whatever a window had taken
        // in.
        t._StopReading();
        std::string rest;
        char piece[4096];
        for (int got; (got = t.input_buffer.Read(piece, sizeof piece)) > 0;)
            rest.append(piece, static_cast<size_t>(got));
        return rest;
    }
    static int ConvertToValue(char c) { return XBMTrans::_ConvertToValue(c); }
    static std::vector<uint8_t> Pixels(XBMTrans& t, char bits, int count) {
        t._WriteValue(bits, count);
        // Flushing comes before draining, so that the output buffer holds every pixel of the value
        // when it is read.
        t._FlushPixels();
        return Drain(t);
    }
    // Everything in the output buffer; one Read may hand out less than asked.
    static std::vector<uint8_t> Drain(XBMTrans& t) {
        std::vector<uint8_t> out;
        uint8_t piece[4096];
        for (int got; (got = t.output_buffer.Read(piece, sizeof piece)) > 0;)
            out.insert(out.end(), piece, piece + got);
        return out;
    }
};
using Access = TranslatorProbe;

namespace {

// Returns the node's verdict: 0 accepts the sample, -1 leaves it open because more data could
// still decide it, and -2 refuses it. The two strings have no bearing on the expected results.
int Identify(const std::string& sample) {
    XBMTransNode node;
    return node.Identify(os::String("ignored"), os::String("also ignored"), sample.data(),
                         static_cast<int>(sample.size()));
}

// Pads `text` with blanks to exactly `size` bytes.
std::string Padded(std::string text, size_t size) {
    // resize would also cut a text longer than `size`, so callers pass a size at least as large as
    // the text.
    text.resize(size, ' ');
    return text;
}

const std::string kHeader = "#define img_width 8\n#define img_height 2\n"
                            "static unsigned char img_bits[] = {\n0x01, 0x02 };\n";

TEST(XbmIdentify, Table) {
    const std::string marks = "#define a_width 1\n#define a_height 1\n";
    struct Case {
        const char* what;
        std::string sample;
        int expected;
    };
    // The cases close in on the limits from both sides. An undecided sample of 300 bytes still
    // gets -1 and one of 301 gets -2; likewise five line feeds leave it open and seven refuse it.
    // `marks` already contributes two line feeds, so adding "\n\n\n" makes five.
    const std::vector<Case> cases = {
        {"standard header", kHeader, 0},
        {"empty sample", "", -1},
        {"one line feed in 150 bytes", Padded("#define a_width 1\n", 150), -1},
        {"no line feed in exactly 300 bytes", Padded("#define a_width 1", 300), -1},
        {"one line feed in 301 bytes", Padded("#define a_width 1\n", 301), -2},
        {"byte 0x80 in a complete header", Padded(kHeader + "\x80", 200), -2},
        {"byte 0xFF before the markers", "\xff" + kHeader, -2},
        {"width without height, three lines", "#define a_width 1\n#define a_h 1\nx\n", -2},
        {"no static, 5 line feeds, 200 bytes", Padded(marks + "\n\n\n", 200), -1},
        {"no static, 7 line feeds", Padded(marks + "\n\n\n\n\n", 200), -2},
        {"no static, 301 bytes", Padded(marks + "\n\n\n", 301), -2},
        {"markers hidden behind a zero byte",
         std::string("/* x */\n\n", 9) + std::string(1, '\0') + kHeader, -2},
        {"zero byte after the markers", kHeader + std::string(1, '\0') + "junk\n", 0},
        {"declaration without blanks, 3 line feeds",
         marks + "static char a_bits[]={\n", -1},
        {"declaration without blanks, 7 line feeds",
         marks + "static char a_bits[]={\n\n\n\n\n", -2},
        {"declaration without blanks, 301 bytes",
         Padded(marks + "static char a_bits[]={\n", 301), -2},
        {"static but no bits marker yet, long sample", Padded(marks + "static\n", 400), -2},
        {"markers anywhere in a long sample", Padded("/* comment */\n" + kHeader, 5000), 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Identify(c.sample), c.expected) << c.what;
}

TEST(XbmIdentify, ReadsNoByteBeyondTheSample) {
    // The declaration's marker is complete only one byte past `len`.
    const std::string full = "#define a_width 1\n#define a_height 1\nstatic char a_bits[] = {";
    XBMTransNode node;
    // The closing brace is really in memory just past the given length, so code that looked one
    // byte too far would answer 0 here instead of -1.
    EXPECT_EQ(node.Identify(os::String(), os::String(), full.data(), static_cast<int>(full.size()) - 1), -1);
    EXPECT_EQ(node.Identify(os::String(), os::String(), full.data(), static_cast<int>(full.size())), 0);
    // A negative length gets the same answer as an empty sample.
    EXPECT_EQ(node.Identify(os::String(), os::String(), full.data(), -5), -1);
}

// Every number of `text`, then the -1 that ends them.
std::vector<int> Numbers(const std::string& text) {
    XBMTrans t;
    Access::Load(t, text);
    std::vector<int> out;
    // The limit of 100 numbers ends the loop even if the scanner never reports the end. A number
    // ffffffff would also come back as -1 and look like the end, so the largest pattern tested is
    // fffffffe.
    for (int v; (v = Access::NextInt(t)) != -1 && out.size() < 100;)
        out.push_back(v);
    return out;
}

TEST(XbmScan, DigitValuesAndSeparators) {
    // Every byte between two digits: a digit joins them, a separator parts
    // them, 0xFF ends the data, and anything else is passed over.
    for (int c = 0; c < 256; ++c) {
        const bool separator = c == '\t' || c == '\n' || c == ' ' || c == ',' || c == '}';
        int value = -1;
        if (c >= '0' && c <= '9')
            value = c - '0';
        else if (c >= 'a' && c <= 'f')
            value = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            value = c - 'A' + 10;
        EXPECT_EQ(Access::ConvertToValue(static_cast<char>(c)), value) << c;
        std::vector<int> expected = {0x12};
        // For 'a' the text is "1a2,", giving 0x102 + 16 * 10 = 0x1a2. For 0xFF the list is empty,
        // because the 1 is cut off before a separator completes it. The final comma is there to
        // complete the last number.
        if (value >= 0)
            expected = {0x102 + 16 * value};
        else if (separator)
            expected = {1, 2};
        else if (c == 0xFF)
            expected = {};
        EXPECT_EQ(Numbers("1" + std::string(1, static_cast<char>(c)) + "2,"), expected) << c;
    }
}

TEST(XbmScan, NextInt) {
    struct Case {
        const char* what;
        std::string text;
        std::vector<int> expected; // numbers before the first -1
    };
    // The x of a 0x prefix is simply a skipped character and the 0 a leading digit. In the
    // overflow case 0x1000000005 keeps its low 32 bits, which are 5. Literals such as "\xff" "2,"
    // are split because the escape would otherwise swallow the following digit.
    const std::vector<Case> cases = {
        {"prefixed numbers over two lines", " 0x1f,\n  0x02}", {31, 2}},
        {"digits ended by the data, not a separator", "0xff", {}},
        {"plain digits are hexadecimal", "12,", {18}},
        {"eight digits reach the sign bit", "fffffffe,", {-2}},
        {"overflow wraps", "1000000005,", {5}},
        {"separators before the first digit are skipped", " \t,}\n 7 ", {7}},
        {"other characters join the digits around them", "1x2;3{4\r5 ", {0x12345}},
        {"hex letters in a comment count", "/* face */ 1,", {0xface, 1}},
        {"letters beyond f are skipped", "g1h,", {1}},
        {"0xFF byte ends the numbers like the data end", "1,\xff" "2,", {1}},
        {"byte above 0x7F is skipped", "1\x80" "2,", {0x12}},
        {"zero byte is skipped", std::string("1\0" "2,", 4), {0x12}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Numbers(c.text), c.expected) << c.what;
}

TEST(XbmScan, NextIntAfterTheEndKeepsAnsweringMinusOne) {
    XBMTrans t;
    Access::Load(t, "3,");
    EXPECT_EQ(Access::NextInt(t), 3);
    EXPECT_EQ(Access::NextInt(t), -1);
    EXPECT_EQ(Access::NextInt(t), -1);
    EXPECT_EQ(Access::ReadChar(t), -1);
}

TEST(XbmScan, ReadLine) {
    XBMTrans t;
    Access::Load(t, std::string("ab\r\ncd\n\nx\xffyz", 12));
    // The old content shows that ReadLine replaces the string and does not append to it.
    os::String line("stale");
    EXPECT_TRUE(Access::ReadLine(t, line));
    // Only the line feed is removed; the carriage return stays in the line.
    EXPECT_EQ(line, "ab\r");
    EXPECT_TRUE(Access::ReadLine(t, line));
    EXPECT_EQ(line, "cd");
    EXPECT_TRUE(Access::ReadLine(t, line));
    EXPECT_EQ(line, "");
    // False does not mean that nothing was read: the text before the end is still delivered. An
    // empty line returns true, so only the result tells it from the end.
    EXPECT_FALSE(Access::ReadLine(t, line)); // the 0xFF byte ends it like the data end
    EXPECT_EQ(line, "x");
    EXPECT_FALSE(Access::ReadLine(t, line)); // the last line has no line feed
    EXPECT_EQ(line, "yz");
    EXPECT_FALSE(Access::ReadLine(t, line));
    EXPECT_EQ(line, "");
}

TEST(XbmScan, ReadCharIsSigned) {
    XBMTrans t;
    Access::Load(t, "A\x80\xfe\xff");
    EXPECT_EQ(Access::ReadChar(t), 'A');
    EXPECT_EQ(Access::ReadChar(t), -128);
    EXPECT_EQ(Access::ReadChar(t), -2);
    // This -1 is the byte 0xFF and the next one is the real end of the data; the return value
    // cannot tell them apart.
    EXPECT_EQ(Access::ReadChar(t), -1);
    EXPECT_EQ(Access::ReadChar(t), -1);
}

TEST(XbmScan, LongInputCrossesTheReadWindow) {
    // Numbers straddling every window boundary still come out whole, and the
    // input buffer is left just past the last byte consumed.
    std::string text;
    std::vector<int> expected;
    // The decimal digits of i % 1000 are read back as hexadecimal: i = 12 writes "0x0012" and
    // expects 18. Varying the leading zeros shifts the numbers against the window boundaries, and
    // 300000 bytes exceed the largest window more than four times.
    for (int i = 0; text.size() < 300000; ++i) {
        text += "0x" + std::string(i % 5, '0') + std::to_string(i % 1000) + (i % 3 ? ", " : ",\n");
        expected.push_back(std::stoi(std::to_string(i % 1000), nullptr, 16));
    }
    text += "tail";
    for (size_t window : {1, 7, 4096, 1 << 16}) {
        SCOPED_TRACE(window);
        XBMTrans t;
        Access::Load(t, text, window);
        for (size_t i = 0; i < expected.size(); ++i)
            ASSERT_EQ(Access::NextInt(t), expected[i]) << i;
        // The scanner consumes the comma that ends the last number and nothing more, so the blank
        // or line feed after it is still there in front of "tail".
        EXPECT_EQ(Access::Rest(t), text.substr(text.rfind(',') + 1));
    }
}

TEST(XbmScan, WriteValueEmitsBitZeroFirst) {
    const std::vector<uint8_t> black = {0, 0, 0, 255}, white = {255, 255, 255, 255};
    struct Case {
        int bits, count;
        const char* pattern; // 'B' black, 'W' white
    };
    // A set bit is black and the lowest bit comes first: the low three bits of 0xA5 are 1, 0, 1,
    // giving "BWB". A count of zero or less writes nothing.
    for (const Case& c : {Case{0x01, 8, "BWWWWWWW"}, Case{0x80, 8, "WWWWWWWB"}, Case{0xA5, 3, "BWB"},
                          Case{0xFF, 1, "B"}, Case{0xFF, 0, ""}, Case{0xFF, -3, ""}}) {
        XBMTrans t;
        std::vector<uint8_t> expected;
        for (const char* p = c.pattern; *p; ++p)
            expected.insert(expected.end(), (*p == 'B' ? black : white).begin(), (*p == 'B' ? black : white).end());
        EXPECT_EQ(Access::Pixels(t, static_cast<char>(c.bits), c.count), expected) << c.pattern;
    }
}

TEST(XbmTranslator, SecondFinalCallAppendsASecondStream) {
    const std::string file = "#define a_width 3\n#define a_height 1\nstatic char a_bits[] = {\n0x05, };\n";
    XBMTrans t;
    ASSERT_EQ(t.AddData(file.data(), static_cast<uint32_t>(file.size()), true), 0);
    // One stream is 76 bytes of headers and three pixels of four bytes, 88 bytes in all.
    const size_t one = 76 + 3 * 4;
    EXPECT_EQ(t.AvailableDataSize(), one);
    // No data is passed and the first stream has not been read yet, so the second one is made from
    // what the translator still holds and lands behind the first.
    EXPECT_EQ(t.AddData(nullptr, 0, true), 0);
    ASSERT_EQ(t.AvailableDataSize(), 2 * one);
    const std::vector<uint8_t> out = Access::Drain(t);
    // The size has to be certain before the comparison below, which reads two full streams from
    // `out`.
    ASSERT_EQ(out.size(), 2 * one);
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + one, out.begin() + one));
}

} // namespace
