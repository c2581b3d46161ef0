// The xpm translator: the text reader over the C source, the header and
// colour map, and the pixel rows.
#include "xpm.h"

#include <cstring>
#include <memory>

#include "messages.h"
#include "os/debug.h"
#include "pixels.h"
#include "text.h"

using namespace xpm;

namespace {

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

// The header's numbers as "%d %d %d %d %d %d" converts them, except that a
// number beyond the 32-bit range saturates instead of wrapping. Returns how
// many were converted.
int ScanHeader(const char* text, int64_t values[6]) {
    int count = 0;
    while (count < 6 && text::ScanDecimal(&text, &values[count]))
        ++count;
    return count;
}

} // namespace

XPMTrans::XPMTrans() {}

XPMTrans::~XPMTrans() { _ClearColourMap(); }

int XPMTrans::Decode() {
    int result = _TranslateXPM();
    // Leave the file's position where the reader stopped, as a reader that
    // works on the file itself would.
    window.GiveBack();
    window.End();
    return result;
}

void XPMTrans::_ClearColourMap() {
    for (auto& item : colour_map)
        delete item.second;
    colour_map.clear();
}

// ---------------------------------------------------------------------------
// Text reader

void XPMTrans::_Rewind() {
    input_buffer.Seek(0, 0);
    window.BeginOrThrow(input_window_size);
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

bool XPMTrans::_ReadStringText(os::String& out) {
    out = "";
    for (;;) {
        if (window.Available() == 0 && !window.Refill())
            return false;
        const uint8_t* p = window.Data();
        const size_t n = window.Available();
        const size_t end = FindTerminator(p, n);
        for (size_t i = 0; i < end; ++i)
            out += static_cast<char>(p[i]);
        if (end < n) {
            // Past the quote, or past the 0xFF that ends the data early.
            window.Advance(end + 1);
            return p[end] == '"';
        }
        window.Advance(n);
    }
}

bool XPMTrans::_SeekString(os::String needle) {
    // Blocks of 1023 bytes from the start, each searched up to its first NUL
    // byte; an occurrence across two blocks is not found.
    _Rewind();
    char block[1023];
    bool found = false;
    for (;;) {
        const size_t got = window.Take(block, sizeof block);
        if (got == 0)
            break;
        const void* nul = std::memchr(block, 0, got);
        const size_t length = nul ? static_cast<size_t>(static_cast<const char*>(nul) - block) : got;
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
        if (!_SeekString(os::String("XPM")))
            return false;
        if (!_SeekChar('{'))
            return false;
    }
    if (!_SeekChar('"'))
        return false;
    // The reader stands just behind the opening quote, where stepping back
    // onto it and reading it again would leave it. An unclosed last string
    // is delivered as far as it goes.
    _ReadStringText(out);
    return true;
}

bool XPMTrans::_ReadRow(uint64_t row_length, const uint8_t** data, uint64_t* length) {
    if (!_SeekChar('"'))
        return false;
    if (window.Available() == 0 && !window.Refill()) {
        // The opening quote was the last byte of the data.
        *data = nullptr;
        *length = 0;
        return true;
    }
    const uint8_t* p = window.Data();
    size_t n = window.Available();
    size_t end = FindTerminator(p, n);
    if (end < n) {
        *data = p;
        *length = end;
        window.Advance(end + 1);
        return true;
    }
    // The string runs past the window: keep its first row_length bytes.
    uint64_t total = n;
    row_text.assign(reinterpret_cast<const char*>(p), n < row_length ? n : static_cast<size_t>(row_length));
    window.Advance(n);
    while (window.Refill()) {
        p = window.Data();
        n = window.Available();
        end = FindTerminator(p, n);
        if (row_text.size() < row_length) {
            const uint64_t room = row_length - row_text.size();
            row_text.append(reinterpret_cast<const char*>(p), end < room ? end : static_cast<size_t>(room));
        }
        total += end;
        if (end < n) {
            window.Advance(end + 1);
            break;
        }
        window.Advance(n);
    }
    *data = reinterpret_cast<const uint8_t*>(row_text.data());
    *length = total;
    return true;
}

// ---------------------------------------------------------------------------
// Pixel index

void XPMTrans::_BuildIndex(int32_t chars_per_pixel, uint32_t fallback) {
    direct_index.clear();
    code_index.Clear();
    index_examined = 0;
    if (chars_per_pixel <= 2) {
        direct_index.assign(chars_per_pixel == 1 ? 256u : 65536u, fallback);
        for (const auto& item : colour_map) {
            const os::String& code = item.first;
            if (code.size() != static_cast<size_t>(chars_per_pixel))
                continue; // a shortened code matches no pixel
            unsigned key = static_cast<uint8_t>(code[0]);
            if (chars_per_pixel == 2)
                key |= static_cast<unsigned>(static_cast<uint8_t>(code[1])) << 8;
            direct_index[key] = item.second->pixel;
        }
        return;
    }
    std::vector<XPMCodeIndex<>::Code> codes;
    codes.reserve(colour_map.size());
    for (const auto& item : colour_map) {
        const os::String& code = item.first;
        if (code.size() != static_cast<size_t>(chars_per_pixel))
            continue; // a shortened code matches no pixel
        codes.push_back({reinterpret_cast<const uint8_t*>(code.c_str()), item.second->pixel});
    }
    code_index.Build(std::move(codes), static_cast<size_t>(chars_per_pixel));
}

void XPMTrans::_DecodeRow(const uint8_t* codes, int32_t width, int32_t chars_per_pixel, uint32_t fallback) {
    // On the stack: held in the translator, where its place beside the
    // heap-allocated window and index depends on the allocator, the loop
    // below ran up to 30% slower on wide images (measured, same instructions).
    alignas(64) uint32_t row_pixels[kChunkPixels];
    for (int32_t x = 0; x < width;) {
        const size_t count = static_cast<size_t>(width - x) < kChunkPixels ? static_cast<size_t>(width - x) : kChunkPixels;
        if (chars_per_pixel == 1) {
            const uint32_t* index = direct_index.data();
            for (size_t i = 0; i < count; ++i)
                row_pixels[i] = index[codes[i]];
        } else if (chars_per_pixel == 2) {
            const uint32_t* index = direct_index.data();
            for (size_t i = 0; i < count; ++i)
                row_pixels[i] = index[codes[2 * i] | static_cast<unsigned>(codes[2 * i + 1]) << 8];
        } else {
            index_examined += code_index.FindEach(codes, count, fallback, row_pixels);
        }
        output_buffer.Write(row_pixels, static_cast<int>(count * 4));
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
        dbprintf("%s", kNoHeader);
        return -1;
    }
    int64_t values[6];
    int converted = ScanHeader(text.c_str(), values);
    if (converted != 4 && converted != 6) {
        dbprintf("%s", kInvalidHeader);
        return -1;
    }
    const int64_t colours = values[2], chars_per_pixel = values[3];
    const frame::ImageSize size = frame::CheckImageSize(values[0], values[1]);
    if (!size.ok()) {
        dbprintf("%s", kInvalidSize);
        return -1;
    }
    if (chars_per_pixel <= 0 || chars_per_pixel > 31) {
        dbprintf("%s", kInvalidCharsPerPixel);
        return -1;
    }
    // Without a colour there is no fallback entry for the pixels.
    if (colours <= 0) {
        dbprintf("%s", kInvalidHeader);
        return -1;
    }

    const size_t cpp = static_cast<size_t>(chars_per_pixel);
    uint32_t fallback = 0;
    for (int64_t i = 0; i < colours; ++i) {
        // The colour map cannot run past the data: each entry consumes at
        // least one string, and a failed read ends the decode.
        if (!_Read(BUF_NEXT, text)) {
            dbprintf("%s", kNoColourmap);
            return -1;
        }
        std::unique_ptr<XPMColour> entry(new XPMColour);
        entry->chars = text.substr(0, static_cast<unsigned>(cpp));
        entry->transparent = false;
        // The colour text follows the code directly. The character behind
        // the code is a separator only when it is white space, and the
        // extraction passes over white space: so "& c red" of two characters
        // per pixel is the code "& " with the key "c".
        const char* colour_text = text.size() > cpp ? text.c_str() + cpp : "";
        os::String value;
        if (!_ExtractColour(colour_text, value) || value == "None" || !_ParseColour(value.c_str(), entry.get())) {
            entry->transparent = true;
            entry->red = entry->green = entry->blue = 0;
        }
        entry->pixel = pixels::Pixel(static_cast<uint8_t>(entry->red / 257), static_cast<uint8_t>(entry->green / 257),
                                     static_cast<uint8_t>(entry->blue / 257), entry->transparent ? 0 : 255);
        if (i == 0)
            fallback = entry->pixel;
        // The first entry for a code stays in force.
        if (colour_map.find(entry->chars) == colour_map.end()) {
            os::String code = entry->chars;
            colour_map.emplace(code, entry.get());
            entry.release();
        }
    }

    WriteHeaders(size, frame::COLOR_SPACE_BGRA_TRANSPARENT);

    const int32_t width = size.width();
    _BuildIndex(static_cast<int32_t>(cpp), fallback);
    const uint64_t row_length = static_cast<uint64_t>(width) * cpp;
    // Once the data has ended every remaining row is missing: stop there.
    for (int32_t y = 0; y < size.height() && !window.AtEnd(); ++y) {
        const uint8_t* codes;
        uint64_t length;
        if (!_ReadRow(row_length, &codes, &length) || length < row_length)
            continue; // a missing or short row is left out of the stream
        _DecodeRow(codes, width, static_cast<int32_t>(cpp), fallback);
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
