// The xbm translator: the header lines, the bit data and identification.
#include "xbm.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

#include "messages.h"
#include "os/debug.h"
#include "pixels.h"
#include "text.h"

using namespace xbm;

namespace {

// What a byte means to the number scanner: a digit value 0 to 15, or one of
// these marks.
constexpr int8_t kSeparator = -1; // tab, line feed, blank, ',', '}': ends a number
constexpr int8_t kEndMark = -2;   // 0xFF: read as the end of the data
constexpr int8_t kSkipped = -3;   // anything else: passed over
constexpr std::array<int8_t, 256> MakeNumberTable() {
    std::array<int8_t, 256> table{};
    for (int c = 0; c < 256; ++c)
        table[c] = text::kHexDigit[c] >= 0 ? text::kHexDigit[c] : kSkipped;
    for (unsigned char c : {'\t', '\n', ' ', ',', '}'})
        table[c] = kSeparator;
    table[0xFF] = kEndMark;
    return table;
}
constexpr std::array<int8_t, 256> kNumberClass = MakeNumberTable();

// The value of the usual "0xHH" followed by a separator at `p` (five bytes
// that must be there), or -1 when the bytes are anything else. Where it
// gives a value, the scanner finds the same one and stops on the separator.
inline int QuickNumber(const uint8_t* p) {
    if (p[0] != '0' || p[1] != 'x' || kNumberClass[p[4]] != kSeparator)
        return -1;
    const int high = kNumberClass[p[2]], low = kNumberClass[p[3]];
    return (high | low) < 0 ? -1 : high * 16 + low;
}

// The eight pixels of every data byte, bit 0 first: a set bit is opaque
// black, a clear one opaque white.
constexpr std::array<std::array<uint32_t, 8>, 256> MakePixelTable() {
    std::array<std::array<uint32_t, 8>, 256> table{};
    for (int b = 0; b < 256; ++b)
        for (int i = 0; i < 8; ++i)
            table[b][i] = (b >> i) & 1 ? pixels::Pixel(0, 0, 0, 255) : pixels::Pixel(255, 255, 255, 255);
    return table;
}
constexpr std::array<std::array<uint32_t, 8>, 256> kPixels = MakePixelTable();

// The name buffer holds 1023 characters and its terminating zero.
constexpr size_t kMaxName = 1023;

// Matches the words of `pattern` at the start of `text` as the C library's
// scanf matches a format's literal characters: a blank takes any run of
// white space, none included, and every other character must be there.
// Returns the position behind the match, or null.
const char* MatchWords(const char* text, const char* pattern) {
    for (; *pattern; ++pattern) {
        if (*pattern == ' ')
            text = text::SkipSpace(text);
        else if (*text++ != *pattern)
            return nullptr;
    }
    return text;
}

// The name token behind `pattern`, as "%s" converts it: white space is
// skipped, then the run of other characters is the name. A token longer than
// the name buffer holds is not taken: such a line is ignored as a whole.
// `*end` receives the position just past the name.
bool ScanName(const char* text, const char* pattern, std::string_view* name, const char** end) {
    const char* p = MatchWords(text, pattern);
    if (!p)
        return false;
    p = text::SkipSpace(p);
    const char* q = p;
    while (*q && !text::IsSpace(*q))
        ++q;
    const size_t length = static_cast<size_t>(q - p);
    if (length == 0 || length > kMaxName)
        return false;
    *name = std::string_view(p, length);
    *end = q;
    return true;
}

// The part of a name after its last underscore, or the whole name.
std::string_view Suffix(std::string_view name) {
    const size_t underscore = name.rfind('_');
    return underscore == std::string_view::npos ? name : name.substr(underscore + 1);
}

} // namespace

int XBMTrans::_ConvertToValue(char c) { return text::HexDigitValue(c); }

void XBMTrans::_Rewind() {
    input_buffer.Seek(0, 0);
    window.BeginOrThrow(input_window_size);
    stage_used = 0;
}

void XBMTrans::_StopReading() {
    window.GiveBack();
    window.End();
}

bool XBMTrans::_ReadLine(os::String& line) {
    line = "";
    for (;;) {
        if (window.Available() == 0 && !window.Refill())
            return false;
        const uint8_t* p = window.Data();
        const size_t n = window.Available();
        for (size_t i = 0; i < n; ++i) {
            if (p[i] == '\n' || p[i] == 0xFF) {
                window.Advance(i + 1);
                return p[i] == '\n';
            }
            line += static_cast<char>(p[i]);
        }
        window.Advance(n);
    }
}

// Kept out of line, so that the scanners' loops stay small.
__attribute__((noinline)) bool XBMTrans::_Refill() { return window.Refill(); }

int XBMTrans::_NextInt() {
    uint32_t value = 0;
    bool digits = false;
    for (;;) {
        if (window.Available() == 0 && !_Refill())
            return -1;
        const uint8_t* p = window.Data();
        const size_t n = window.Available();
        for (size_t i = 0; i < n; ++i) {
            const int8_t mark = kNumberClass[p[i]];
            if (mark >= 0) {
                // The usual "0xHH," whole in the window, read at once: the
                // same value the byte-by-byte scan below finds.
                const int quick = !digits && n - i >= 5 ? QuickNumber(p + i) : -1;
                if (quick >= 0) {
                    window.Advance(i + 5);
                    return quick;
                }
                value = value * 16 + static_cast<uint32_t>(mark);
                digits = true;
            } else if (mark == kEndMark) {
                window.Advance(i + 1);
                return -1;
            } else if (mark == kSeparator && digits) {
                window.Advance(i + 1);
                return static_cast<int>(value);
            }
        }
        window.Advance(n);
    }
}

void XBMTrans::_WriteValue(char bits, int count) {
    if (count <= 0)
        return;
    if (count > 8)
        count = 8;
    if (stage_used > kStagePixels - 8)
        _FlushPixels();
    // All eight pixels are copied; only `count` of them are kept.
    std::memcpy(stage + stage_used, kPixels[static_cast<uint8_t>(bits)].data(), sizeof kPixels[0]);
    stage_used += count;
}

void XBMTrans::_FlushPixels() {
    if (stage_used > 0)
        output_buffer.Write(stage, stage_used * 4);
    stage_used = 0;
}

// Each row is (width + 7) / 8 numbers, one byte each; the last byte of a row
// holds the row's remaining 1 to 8 pixels.
bool XBMTrans::_ReadBits8(int64_t width, int64_t height) {
    const int64_t per_row = (width + 7) / 8;
    const int last = static_cast<int>(width - 8 * (per_row - 1));
    for (int64_t y = 0; y < height; ++y) {
        for (int64_t i = 1; i < per_row;) {
            // The row's usual numbers straight from the window, eight whole
            // pixels each, as many as the stage holds; anything else goes
            // through the scanner.
            if (stage_used > kStagePixels - 8)
                _FlushPixels();
            const uint8_t* p = window.Data();
            const uint8_t* const start = p;
            const size_t fit = static_cast<size_t>(kStagePixels - stage_used) / 8;
            const uint8_t* const end = p + std::min(window.Available() / 5, fit) * 5;
            uint32_t* out = stage + stage_used;
            for (int v; i < per_row && p < end && (v = QuickNumber(p)) >= 0; p += 5, out += 8, ++i)
                std::memcpy(out, kPixels[static_cast<size_t>(v)].data(), sizeof kPixels[0]);
            if (p != start) {
                stage_used = static_cast<int>(out - stage);
                window.Advance(static_cast<size_t>(p - start));
                continue;
            }
            const int v = _NextInt();
            if (v < 0)
                return false;
            _WriteValue(static_cast<char>(v), 8);
            ++i;
        }
        const int v = _NextInt();
        if (v < 0)
            return false;
        _WriteValue(static_cast<char>(v), last);
    }
    return true;
}

// Each row is a whole number of 16-bit words, low byte first in the picture.
// With the spare byte, the high byte of a row's last word carries no pixel.
bool XBMTrans::_ReadBits16(int64_t width, int64_t height, bool spare_byte) {
    const int64_t per_row = (width + 7) / 8;
    const int64_t words = (per_row + (spare_byte ? 1 : 0)) / 2;
    const int last = static_cast<int>(width - 8 * (per_row - 1));
    for (int64_t y = 0; y < height; ++y) {
        for (int64_t j = 1; j < words; ++j) {
            const int v = _NextInt();
            if (v < 0)
                return false;
            _WriteValue(static_cast<char>(v), 8);
            _WriteValue(static_cast<char>(v >> 8), 8);
        }
        const int v = _NextInt();
        if (v < 0)
            return false;
        if (spare_byte) {
            _WriteValue(static_cast<char>(v), last);
        } else {
            _WriteValue(static_cast<char>(v), 8);
            _WriteValue(static_cast<char>(v >> 8), last);
        }
    }
    return true;
}

int XBMTrans::_TranslateXBM() {
    _Rewind();
    int64_t width = 0, height = 0;
    // The X11 form unless a declaration line says otherwise; it also stands
    // when the text ends before any declaration.
    DataForm form = DataForm::Bits8;
    os::String line;
    std::string_view name;
    const char* end = nullptr;
    while (_ReadLine(line)) {
        const char* start = line.c_str();
        // Every pattern starts with a literal character ("#define", "static"),
        // so other lines can be passed over without scanning them.
        if (start[0] != '#' && start[0] != 's')
            continue;
        if (ScanName(start, "#define ", &name, &end)) {
            int64_t value = 0;
            if (text::ScanDecimal(&end, &value)) {
                const std::string_view suffix = Suffix(name);
                if (suffix == "width")
                    width = value;
                else if (suffix == "height")
                    height = value;
                continue;
            }
        }
        if (ScanName(start, "static short ", &name, &end))
            form = DataForm::Bits16;
        else if (ScanName(start, "static unsigned char ", &name, &end) || ScanName(start, "static char ", &name, &end))
            form = DataForm::Bits8;
        else
            continue;
        if (Suffix(name) == "bits[]")
            break;
    }

    // Zero, negative and oversized dimensions are all refused here, before
    // anything is written; so is a text that ends without them.
    const frame::ImageSize size = frame::CheckImageSize(width, height);
    if (!size.ok()) {
        _StopReading();
        dbprintf("%s", kInvalidSize);
        return -1;
    }
    const int low = static_cast<int>(width & 15);
    const bool spare_byte = form == DataForm::Bits16 && low >= 1 && low <= 8;

    WriteHeaders(size, frame::COLOR_SPACE_BGRA);

    const bool complete =
        form == DataForm::Bits8 ? _ReadBits8(width, height) : _ReadBits16(width, height, spare_byte);
    _FlushPixels();
    _StopReading();
    if (!complete) {
        dbprintf("%s", form == DataForm::Bits8 ? kLoadFailed8 : kLoadFailed16);
        return -1;
    }
    return 0;
}

int XBMTransNode::Identify(const os::String&, const os::String&, const void* data, int len) {
    if (len <= 0 || !data)
        return -1;
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    const size_t size = static_cast<size_t>(len);
    int line_feeds = 0;
    for (size_t i = 0; i < size; ++i) {
        if (bytes[i] & 0x80)
            return -2;
        line_feeds += bytes[i] == '\n';
    }
    if (line_feeds < 2)
        return len <= 300 ? -1 : -2;

    // The sample text ends at its first zero byte.
    const void* zero = std::memchr(bytes, 0, size);
    const size_t text_size = zero ? static_cast<size_t>(static_cast<const uint8_t*>(zero) - bytes) : size;
    const std::string_view text(reinterpret_cast<const char*>(bytes), text_size);
    constexpr auto npos = std::string_view::npos;
    if (text.find("_width") == npos || text.find("_height") == npos)
        return -2;
    if (text.find("static") != npos && text.find("_bits[] = {") != npos)
        return 0;
    return line_feeds < 7 && len <= 300 ? -1 : -2;
}

CORVINEL_TRANSLATOR_PLUGIN(XBMTransNode)
