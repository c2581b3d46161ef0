#include "xbm.h"

#include <array>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "os/debug.h"

namespace {

// Digit values of the hexadecimal digit characters, -1 for every other byte.
constexpr std::array<int8_t, 256> MakeDigitTable() {
    std::array<int8_t, 256> table{};
    for (int c = 0; c < 256; ++c) {
        if (c >= '0' && c <= '9')
            table[c] = static_cast<int8_t>(c - '0');
        else if (c >= 'A' && c <= 'F')
            table[c] = static_cast<int8_t>(c - 'A' + 10);
        else if (c >= 'a' && c <= 'f')
            table[c] = static_cast<int8_t>(c - 'a' + 10);
        else
            table[c] = -1;
    }
    return table;
}
constexpr std::array<int8_t, 256> kDigitValue = MakeDigitTable();

// The eight pixels of every data byte, bit 0 first: a set bit is opaque
// black, a clear one opaque white (blue, green, red, alpha).
constexpr std::array<std::array<uint8_t, 32>, 256> MakePixelTable() {
    std::array<std::array<uint8_t, 32>, 256> table{};
    for (int b = 0; b < 256; ++b) {
        for (int i = 0; i < 8; ++i) {
            const uint8_t level = (b >> i) & 1 ? 0x00 : 0xFF;
            table[b][i * 4 + 0] = level;
            table[b][i * 4 + 1] = level;
            table[b][i * 4 + 2] = level;
            table[b][i * 4 + 3] = 0xFF;
        }
    }
    return table;
}
constexpr std::array<std::array<uint8_t, 32>, 256> kPixels = MakePixelTable();

constexpr int kNameSize = 1024;

// Converts the name of `format`, a sscanf pattern ending in "%1023s%n", into
// `name`; `end` receives the offset just past the name. A name token longer
// than the buffer holds is not taken: such a line is ignored as a whole.
bool ScanName(const char* text, const char* format, char (&name)[kNameSize], int& end) {
    end = 0;
    if (std::sscanf(text, format, name, &end) != 1 || end <= 0)
        return false;
    const unsigned char next = static_cast<unsigned char>(text[end]);
    return next == 0 || std::isspace(next);
}

// An optionally signed decimal integer after optional white space; whatever
// follows it is ignored. Magnitudes beyond the 32-bit range saturate there
// (INT32_MAX + 1 either way), which the size guard refuses.
bool ScanDecimal(const char* text, int64_t& value) {
    while (*text && std::isspace(static_cast<unsigned char>(*text)))
        ++text;
    bool negative = false;
    if (*text == '+' || *text == '-')
        negative = *text++ == '-';
    if (*text < '0' || *text > '9')
        return false;
    constexpr int64_t kLimit = int64_t(INT32_MAX) + 1;
    int64_t magnitude = 0;
    for (; *text >= '0' && *text <= '9'; ++text) {
        magnitude = magnitude * 10 + (*text - '0');
        if (magnitude > kLimit)
            magnitude = kLimit;
    }
    value = negative ? -magnitude : magnitude;
    return true;
}

// The part of a name after its last underscore, or the whole name.
const char* Suffix(const char* name) {
    const char* underscore = std::strrchr(name, '_');
    return underscore ? underscore + 1 : name;
}

} // namespace

XBMTrans::XBMTrans() { _InitHexTable(); }

void XBMTrans::_InitHexTable() {
    std::memset(hex_table, 0, sizeof hex_table);
    for (int c = '0'; c <= '9'; ++c)
        hex_table[c] = static_cast<int8_t>(c - '0');
    for (int c = 'A'; c <= 'F'; ++c)
        hex_table[c] = static_cast<int8_t>(c - 'A' + 10);
    for (int c = 'a'; c <= 'f'; ++c)
        hex_table[c] = static_cast<int8_t>(c - 'a' + 10);
    // The separator mark.
    for (unsigned char c : {' ', ',', '}', '\n', '\t'})
        hex_table[c] = -1;
}

int XBMTrans::_ConvertToValue(char c) {
    if (c >= '0' && c <= '9')
        return c - 48;
    if (c >= 'A' && c <= 'F')
        return c - 55;
    if (c >= 'a' && c <= 'f')
        return c - 87;
    return -1;
}

void XBMTrans::_Rewind() {
    input_buffer.Seek(0, os::MemFile::SEEK_FROM_START);
    window_pos = window_end = window;
    stage_used = 0;
}

bool XBMTrans::_FillWindow() {
    const int count = input_buffer.Read(window, kWindowSize);
    if (count <= 0)
        return false;
    window_pos = window;
    window_end = window + count;
    return true;
}

void XBMTrans::_SyncInput() {
    const int64_t unread = window_end - window_pos;
    if (unread > 0)
        input_buffer.Seek(-unread, os::MemFile::SEEK_FROM_CURRENT);
    window_pos = window_end = window;
}

bool XBMTrans::_ReadLine(os::String& line) {
    line = "";
    for (;;) {
        if (window_pos == window_end && !_FillWindow())
            return false;
        const uint8_t c = *window_pos++;
        if (c == '\n')
            return true;
        if (c == 0xFF)
            return false;
        line += static_cast<char>(c);
    }
}

int XBMTrans::_NextInt() {
    // The scan runs on local copies of the window cursor; every exit stores
    // it back, so the bytes consumed are exactly those looked at.
    const uint8_t* pos = window_pos;
    const uint8_t* end = window_end;
    uint32_t value = 0;
    bool digits = false;
    for (;;) {
        if (pos == end) {
            window_pos = pos;
            if (!_FillWindow())
                return -1;
            pos = window_pos;
            end = window_end;
        }
        const uint8_t c = *pos++;
        const int8_t digit = kDigitValue[c];
        if (digit >= 0) {
            value = value * 16 + static_cast<uint32_t>(digit);
            digits = true;
        } else if (c == 0xFF) {
            window_pos = pos;
            return -1;
        } else if (hex_table[c] < 0 && digits) {
            window_pos = pos;
            return static_cast<int>(value);
        }
    }
}

void XBMTrans::_WriteValue(char bits, int count) {
    if (count <= 0)
        return;
    if (count > 8)
        count = 8;
    if (stage_used + 32 > static_cast<int>(sizeof stage))
        _FlushPixels();
    // All eight pixels are copied; only `count` of them are kept.
    std::memcpy(stage + stage_used, kPixels[static_cast<uint8_t>(bits)].data(), 32);
    stage_used += count * 4;
}

void XBMTrans::_FlushPixels() {
    if (stage_used > 0)
        output_buffer.Write(stage, stage_used);
    stage_used = 0;
}

// Each row is (width + 7) / 8 numbers, one byte each; the last byte of a row
// holds the row's remaining 1 to 8 pixels.
bool XBMTrans::_ReadBits8(int64_t width, int64_t height) {
    const int64_t per_row = (width + 7) / 8;
    const int last = static_cast<int>(width - 8 * (per_row - 1));
    for (int64_t y = 0; y < height; ++y) {
        for (int64_t i = 1; i < per_row; ++i) {
            const int v = _NextInt();
            if (v < 0)
                return false;
            _WriteValue(static_cast<char>(v), 8);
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
    char name[kNameSize];
    int end = 0;
    while (_ReadLine(line)) {
        const char* text = line.c_str();
        // Every pattern starts with a literal character ("#define", "static"),
        // so other lines can be passed over without scanning them.
        if (text[0] != '#' && text[0] != 's')
            continue;
        if (ScanName(text, "#define %1023s%n", name, end)) {
            int64_t value = 0;
            if (ScanDecimal(text + end, value)) {
                const char* suffix = Suffix(name);
                if (std::strcmp(suffix, "width") == 0)
                    width = value;
                else if (std::strcmp(suffix, "height") == 0)
                    height = value;
                continue;
            }
        }
        if (ScanName(text, "static short %1023s%n", name, end))
            form = DataForm::Bits16;
        else if (ScanName(text, "static unsigned char %1023s%n", name, end) ||
                 ScanName(text, "static char %1023s%n", name, end))
            form = DataForm::Bits8;
        else
            continue;
        if (std::strcmp(Suffix(name), "bits[]") == 0)
            break;
    }

    // Zero, negative and oversized dimensions are all refused here, before
    // anything is written; so is a text that ends without them.
    const frame::ImageSize size = frame::CheckImageSize(width, height);
    if (!size.ok()) {
        _SyncInput();
        dbprintf("Sanity check of the XBM image failed (invalid size)\n");
        return -1;
    }
    const int low = static_cast<int>(width & 15);
    const bool spare_byte = form == DataForm::Bits16 && low >= 1 && low <= 8;

    WriteHeaders(size, frame::COLOR_SPACE_BGRA);

    const bool complete =
        form == DataForm::Bits8 ? _ReadBits8(width, height) : _ReadBits16(width, height, spare_byte);
    _FlushPixels();
    _SyncInput();
    if (!complete) {
        dbprintf(form == DataForm::Bits8 ? "XBM loading failed 2\n" : "XBM loading failed\n");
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
