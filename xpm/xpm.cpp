// The xpm translator: the text reader over the C source, the header and
// colour map, and the pixel rows.
#include "xpm.h"

#include <climits>
#include <cstring>
#include <memory>

#include "os/debug.h"

namespace {

bool IsSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// True when `needle` occurs in the `length` bytes at `text`.
bool Contains(const char* text, size_t length, const char* needle, size_t needle_length) {
    if (needle_length == 0)
        return true;
    for (size_t i = 0; i + needle_length <= length; ++i)
        if (std::memcmp(text + i, needle, needle_length) == 0)
            return true;
    return false;
}

// The first string terminator in `n` bytes: the closing double quote, or a
// 0xFF byte, which the reader takes for the end of data. `n` when neither.
size_t FindTerminator(const uint8_t* p, size_t n) {
    const void* quote = std::memchr(p, '"', n);
    size_t end = quote ? static_cast<size_t>(static_cast<const uint8_t*>(quote) - p) : n;
    const void* stop = std::memchr(p, 0xFF, end);
    return stop ? static_cast<size_t>(static_cast<const uint8_t*>(stop) - p) : end;
}

// The header's numbers as "%d %d %d %d %d %d" converts them (white space,
// an optional sign, decimal digits), except that a number beyond the 32-bit
// range saturates instead of wrapping. Returns how many were converted.
int ScanHeader(const char* text, int32_t values[6]) {
    int count = 0;
    for (; count < 6; ++count) {
        while (IsSpace(*text))
            ++text;
        const char* p = text;
        bool negative = false;
        if (*p == '+' || *p == '-')
            negative = *p++ == '-';
        if (*p < '0' || *p > '9')
            break;
        int64_t value = 0;
        for (; *p >= '0' && *p <= '9'; ++p)
            if (value <= INT64_C(1) << 32)
                value = value * 10 + (*p - '0');
        if (negative)
            value = -value;
        values[count] = value > INT32_MAX ? INT32_MAX : value < INT32_MIN ? INT32_MIN : static_cast<int32_t>(value);
        text = p;
    }
    return count;
}

// The output pixel 0xAARRGGBB as the value whose bytes in memory are the
// stream's blue, green, red, alpha.
uint32_t StreamOrder(uint32_t pixel) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    return __builtin_bswap32(pixel);
#else
    return pixel;
#endif
}

uint64_t HashCode(const uint8_t* code, int32_t length) {
    uint64_t h = 0xcbf29ce484222325u;
    for (int32_t i = 0; i < length; ++i)
        h = (h ^ code[i]) * 0x100000001b3u;
    return h ^ (h >> 29);
}

} // namespace

XPMTrans::XPMTrans() {}

XPMTrans::~XPMTrans() { _ClearColourMap(); }

int XPMTrans::Decode() {
    int result = _TranslateXPM();
    // Leave the file's position where the reader stopped, as a reader that
    // works on the file itself would.
    input_buffer.Seek(window_base + static_cast<int64_t>(window_pos), os::MemFile::SEEK_FROM_START);
    return result;
}

void XPMTrans::_ClearColourMap() {
    for (auto& item : colour_map)
        delete item.second;
    colour_map.clear();
}

// ---------------------------------------------------------------------------
// Text reader

bool XPMTrans::_Refill() {
    window_base += static_cast<int64_t>(window_fill);
    window_pos = 0;
    int got = input_buffer.Read(window, static_cast<int>(window_size));
    window_fill = got > 0 ? static_cast<size_t>(got) : 0;
    if (window_fill == 0)
        end_of_data = true;
    return window_fill > 0;
}

void XPMTrans::_Rewind() {
    input_buffer.Seek(0, os::MemFile::SEEK_FROM_START);
    window_base = 0;
    window_pos = 0;
    window_fill = 0;
    end_of_data = false;
}

bool XPMTrans::_SeekChar(char wanted) {
    for (;;) {
        int c = _ReadChar();
        if (c == -1)
            return false;
        if (c == '/') {
            c = _ReadChar();
            if (c == -1)
                return false;
            if (c == '*') {
                // A comment ends at the first "*/" after the opening "/*",
                // so "/*/" does not close it.
                int previous = 0;
                for (;;) {
                    int d = _ReadChar();
                    if (d == -1)
                        return false;
                    if (previous == '*' && d == '/')
                        break;
                    previous = d;
                }
            }
            // The character after a lone "/" is dropped unexamined.
            continue;
        }
        if (c == static_cast<signed char>(wanted))
            return true;
    }
}

bool XPMTrans::_ReadString(os::String& out) {
    out = "";
    for (;;) {
        int c = _ReadChar();
        if (c == -1)
            return false;
        if (c == '"')
            break;
    }
    for (;;) {
        if (window_pos == window_fill && !_Refill())
            return false;
        const uint8_t* p = window + window_pos;
        size_t n = window_fill - window_pos;
        size_t end = FindTerminator(p, n);
        for (size_t i = 0; i < end; ++i)
            out += static_cast<char>(p[i]);
        window_pos += end;
        if (end < n) {
            ++window_pos; // past the quote, or past the 0xFF that ends the data early
            return p[end] == '"';
        }
    }
}

bool XPMTrans::_SeekString(os::String needle) {
    // Blocks of 1023 bytes, each searched up to its first NUL byte; an
    // occurrence across two blocks is not found.
    input_buffer.Seek(0, os::MemFile::SEEK_FROM_START);
    char block[1023];
    bool found = false;
    for (;;) {
        int got = input_buffer.Read(block, static_cast<int>(sizeof block));
        if (got <= 0)
            break;
        const void* nul = std::memchr(block, 0, static_cast<size_t>(got));
        size_t length = nul ? static_cast<size_t>(static_cast<const char*>(nul) - block) : static_cast<size_t>(got);
        if (Contains(block, length, needle.c_str(), needle.size())) {
            found = true;
            break;
        }
    }
    _Rewind();
    return found;
}

bool XPMTrans::_Read(buf_op op, os::String& out) {
    if (op == BUF_HEADER) {
        if (!_SeekString("XPM"))
            return false;
        if (!_SeekChar('{'))
            return false;
    }
    if (!_SeekChar('"'))
        return false;
    --window_pos; // back onto the quote: the last byte read is still in the window
    _ReadString(out); // an unclosed last string is delivered as far as it goes
    return true;
}

bool XPMTrans::_ReadRow(size_t row_length, const uint8_t** data, size_t* length) {
    if (!_SeekChar('"'))
        return false;
    // The reader stands just behind the opening quote, where _ReadString
    // would stand after stepping back onto it and reading it again.
    if (window_pos == window_fill && !_Refill()) {
        *data = window;
        *length = 0;
        return true;
    }
    const uint8_t* p = window + window_pos;
    size_t n = window_fill - window_pos;
    size_t end = FindTerminator(p, n);
    if (end < n) {
        *data = p;
        *length = end;
        window_pos += end + 1;
        return true;
    }
    // The string runs past the window: keep its first row_length bytes.
    size_t total = n;
    row_text.assign(reinterpret_cast<const char*>(p), n < row_length ? n : row_length);
    window_pos = window_fill;
    while (_Refill()) {
        p = window;
        n = window_fill;
        end = FindTerminator(p, n);
        if (row_text.size() < row_length) {
            size_t room = row_length - row_text.size();
            row_text.append(reinterpret_cast<const char*>(p), end < room ? end : room);
        }
        total += end;
        if (end < n) {
            window_pos = end + 1;
            break;
        }
        window_pos = n;
    }
    *data = reinterpret_cast<const uint8_t*>(row_text.data());
    *length = total;
    return true;
}

// ---------------------------------------------------------------------------
// Pixel index

void XPMTrans::_BuildIndex(int32_t chars_per_pixel, uint32_t fallback) {
    direct_index.clear();
    hash_slots.clear();
    hash_codes.clear();
    hash_pixels.clear();
    const uint32_t fallback_bytes = StreamOrder(fallback);
    if (chars_per_pixel <= 2) {
        direct_index.assign(chars_per_pixel == 1 ? 256u : 65536u, fallback_bytes);
        for (const auto& item : colour_map) {
            const os::String& code = item.first;
            if (code.size() != static_cast<size_t>(chars_per_pixel))
                continue; // a shortened code matches no pixel
            unsigned key = static_cast<uint8_t>(code[0]);
            if (chars_per_pixel == 2)
                key |= static_cast<unsigned>(static_cast<uint8_t>(code[1])) << 8;
            direct_index[key] = StreamOrder(item.second->pixel);
        }
        return;
    }
    size_t slots = 16;
    while (slots < colour_map.size() * 2)
        slots *= 2;
    hash_slots.assign(slots, 0);
    hash_mask = slots - 1;
    for (const auto& item : colour_map) {
        const os::String& code = item.first;
        if (code.size() != static_cast<size_t>(chars_per_pixel))
            continue;
        hash_codes.push_back(code.c_str());
        hash_pixels.push_back(StreamOrder(item.second->pixel));
        size_t at = HashCode(reinterpret_cast<const uint8_t*>(code.c_str()), chars_per_pixel) & hash_mask;
        while (hash_slots[at] != 0)
            at = (at + 1) & hash_mask;
        hash_slots[at] = static_cast<uint32_t>(hash_codes.size());
    }
}

void XPMTrans::_DecodeRow(const uint8_t* codes, int32_t width, int32_t chars_per_pixel, uint32_t fallback) {
    const uint32_t fallback_bytes = StreamOrder(fallback);
    for (int32_t x = 0; x < width;) {
        const size_t count = static_cast<size_t>(width - x) < kChunkPixels ? static_cast<size_t>(width - x) : kChunkPixels;
        if (chars_per_pixel == 1) {
            const uint32_t* index = direct_index.data();
            for (size_t i = 0; i < count; ++i)
                pixels[i] = index[codes[i]];
        } else if (chars_per_pixel == 2) {
            const uint32_t* index = direct_index.data();
            for (size_t i = 0; i < count; ++i)
                pixels[i] = index[codes[2 * i] | static_cast<unsigned>(codes[2 * i + 1]) << 8];
        } else {
            const size_t cpp = static_cast<size_t>(chars_per_pixel);
            for (size_t i = 0; i < count; ++i) {
                const uint8_t* code = codes + i * cpp;
                uint32_t pixel = fallback_bytes;
                for (size_t at = HashCode(code, chars_per_pixel) & hash_mask;; at = (at + 1) & hash_mask) {
                    uint32_t slot = hash_slots[at];
                    if (slot == 0)
                        break;
                    if (std::memcmp(hash_codes[slot - 1], code, cpp) == 0) {
                        pixel = hash_pixels[slot - 1];
                        break;
                    }
                }
                pixels[i] = pixel;
            }
        }
        output_buffer.Write(pixels, static_cast<int>(count * 4));
        codes += count * static_cast<size_t>(chars_per_pixel);
        x += static_cast<int32_t>(count);
    }
}

// ---------------------------------------------------------------------------
// Decode

int XPMTrans::_TranslateXPM() {
    // The colour map keeps the entries of earlier decodes of this object
    // until it is destroyed; the input only ever grows at its end, so a later
    // decode reads the same colour entries again and first-wins keeps them.
    os::String text;
    if (!_Read(BUF_HEADER, text)) {
        dbprintf("Unable to read XPM header\n");
        return -1;
    }
    int32_t values[6];
    int converted = ScanHeader(text.c_str(), values);
    if (converted != 4 && converted != 6) {
        dbprintf("Invalid XPM header\n");
        return -1;
    }
    const int32_t width = values[0], height = values[1], colours = values[2], chars_per_pixel = values[3];
    const frame::ImageSize size = frame::CheckImageSize(width, height);
    if (!size.ok()) {
        dbprintf("Sanity check of the XPM image failed (invalid size)\n");
        return -1;
    }
    if (chars_per_pixel <= 0 || chars_per_pixel > 31) {
        dbprintf("Sanity check of the XPM image failed (invalid number of characters per pixel)\n");
        return -1;
    }
    // Without a colour there is no fallback entry for the pixels.
    if (colours <= 0) {
        dbprintf("Invalid XPM header\n");
        return -1;
    }

    const size_t cpp = static_cast<size_t>(chars_per_pixel);
    uint32_t fallback = 0;
    for (int32_t i = 0; i < colours; ++i) {
        if (!_Read(BUF_NEXT, text)) {
            dbprintf("Unable to read XPM colourmap\n");
            return -1;
        }
        std::unique_ptr<XPMColour> entry(new XPMColour);
        entry->chars = text.substr(0, static_cast<unsigned>(cpp));
        entry->transparent = false;
        // The character behind the code separates it from the colour text.
        const char* colour_text = text.size() > cpp + 1 ? text.c_str() + cpp + 1 : "";
        os::String value;
        if (!_ExtractColour(colour_text, value) || value == "None" || !_ParseColour(value.c_str(), entry.get())) {
            entry->transparent = true;
            entry->red = entry->green = entry->blue = 0;
        }
        entry->pixel = (entry->transparent ? 0u : 0xFF000000u) | static_cast<uint32_t>(entry->red / 257) << 16 |
                       static_cast<uint32_t>(entry->green / 257) << 8 | static_cast<uint32_t>(entry->blue / 257);
        if (i == 0)
            fallback = entry->pixel;
        // The first entry for a code stays in force.
        if (colour_map.find(entry->chars) == colour_map.end()) {
            os::String code = entry->chars;
            colour_map.emplace(code, entry.get());
            entry.release();
        }
        // The colour map cannot run past the data: each entry consumed at
        // least one string, and a failed read ends the decode.
    }

    WriteHeaders(size, frame::COLOR_SPACE_BGRA_TRANSPARENT);

    _BuildIndex(chars_per_pixel, fallback);
    const size_t row_length = static_cast<size_t>(width) * cpp;
    // Once the data has ended every remaining row is missing: stop there.
    for (int32_t y = 0; y < height && !end_of_data; ++y) {
        const uint8_t* codes;
        size_t length;
        if (!_ReadRow(row_length, &codes, &length) || length < row_length)
            continue; // a missing or short row is left out of the stream
        _DecodeRow(codes, width, chars_per_pixel, fallback);
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Node

int XPMTransNode::Identify(const os::String&, const os::String&, const void* data, int len) {
    if (len < 20)
        return -1;
    const char* text = static_cast<const char*>(data);
    const void* nul = std::memchr(text, 0, static_cast<size_t>(len));
    size_t length = nul ? static_cast<size_t>(static_cast<const char*>(nul) - text) : static_cast<size_t>(len);
    return Contains(text, length, "XPM", 3) ? 0 : -2;
}

CORVINEL_TRANSLATOR_PLUGIN(XPMTransNode)
