// The pixel decoders: uncompressed rows through the colour table or direct
// colour, and RLE8/RLE4. Every pixel the file holds decodes opaque (alpha
// 255); so do the pixels an RLE bitmap's end of line, delta or end of bitmap
// passes over (the fill colour).
//
// Rows the data does not complete (uncompressed data that ends early, RLE
// data that stops before an end of bitmap) are transparent black, written at
// once rather than read for pixel by pixel, and said once with the "ends
// early" line. Colour table entries the file does not set are opaque black.
#include <algorithm>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <tmmintrin.h>
#endif

#include "bmp.h"
#include "os/debug.h"
#include "pixels.h"

using namespace bmp;

namespace {

// The opaque pixel of three stored bytes blue, green, red.
uint32_t FromBGR(const uint8_t* p) { return pixels::Pixel(p[2], p[1], p[0], 255); }

void DecodeRow1(const uint8_t* src, uint32_t* dst, uint32_t width, const uint32_t* colours) {
    const uint32_t c0 = colours[0], c1 = colours[1];
    uint32_t x = 0;
#if defined(__SSE2__)
    // Eight pixels per byte: each lane tests its bit and picks c1 or c0 as
    // c0 ^ (mask & (c0 ^ c1)); the words go out as the scalar loop's would.
    const __m128i base = _mm_set1_epi32(static_cast<int>(c0));
    const __m128i flip = _mm_set1_epi32(static_cast<int>(c0 ^ c1));
    const __m128i high = _mm_setr_epi32(0x80, 0x40, 0x20, 0x10);
    const __m128i low = _mm_setr_epi32(0x08, 0x04, 0x02, 0x01);
    for (; x + 8 <= width; x += 8) {
        const __m128i b = _mm_set1_epi32(*src++);
        const __m128i first = _mm_cmpeq_epi32(_mm_and_si128(b, high), high);
        const __m128i second = _mm_cmpeq_epi32(_mm_and_si128(b, low), low);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + x), _mm_xor_si128(base, _mm_and_si128(first, flip)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + x + 4), _mm_xor_si128(base, _mm_and_si128(second, flip)));
    }
#endif
    for (; x + 8 <= width; x += 8) {
        const unsigned b = *src++;
        for (unsigned k = 0; k < 8; ++k)
            dst[x + k] = (b >> (7 - k)) & 1 ? c1 : c0;
    }
    if (x < width) {
        const unsigned b = *src;
        for (unsigned k = 0; x < width; ++k, ++x)
            dst[x] = (b >> (7 - k)) & 1 ? c1 : c0;
    }
}

void DecodeRow4(const uint8_t* src, uint32_t* dst, uint32_t width, const uint32_t* colours) {
    uint32_t x = 0;
    for (; x + 2 <= width; x += 2) {
        const unsigned b = *src++;
        dst[x] = colours[b >> 4];
        dst[x + 1] = colours[b & 15];
    }
    if (x < width)
        dst[x] = colours[*src >> 4];
}

// Eight pixels per step from one 8-byte load. A one-pixel loop is so short
// that its speed depends on where the compiler happens to place it: across a
// 64-byte line it takes about 1.4 times as long. This one is faster than
// either placement of that, wherever it lands.
void DecodeRow8(const uint8_t* src, uint32_t* dst, uint32_t width, const uint32_t* colours) {
    const uint8_t* const end = src + width;
    for (; end - src >= 8; src += 8, dst += 8) {
        const uint64_t v =
            static_cast<uint64_t>(pixels::LoadLE32(src)) | static_cast<uint64_t>(pixels::LoadLE32(src + 4)) << 32;
        dst[0] = colours[v & 255];
        dst[1] = colours[(v >> 8) & 255];
        dst[2] = colours[(v >> 16) & 255];
        dst[3] = colours[(v >> 24) & 255];
        dst[4] = colours[(v >> 32) & 255];
        dst[5] = colours[(v >> 40) & 255];
        dst[6] = colours[(v >> 48) & 255];
        dst[7] = colours[v >> 56];
    }
    for (; src < end; ++src, ++dst)
        *dst = colours[*src];
}

void DecodeRow24Scalar(const uint8_t* src, uint32_t* dst, uint32_t x, uint32_t width) {
    for (src += size_t(x) * 3; x < width; ++x, src += 3)
        dst[x] = FromBGR(src);
}

#if defined(__x86_64__) || defined(__i386__)
// Four pixels per step; each 16-byte load uses 12 bytes, so the loop stops
// while 16 bytes are still inside the row's 3 * width. x86 is little-endian:
// the stored bytes blue, green, red and the alpha are already in stream order.
__attribute__((target("ssse3"))) void DecodeRow24Ssse3(const uint8_t* src, uint32_t* dst, uint32_t width) {
    const __m128i spread = _mm_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1);
    const __m128i alpha = _mm_set1_epi32(static_cast<int>(pixels::Pixel(0, 0, 0, 255)));
    uint32_t x = 0;
    for (; x + 6 <= width; x += 4) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + size_t(x) * 3));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + x), _mm_or_si128(_mm_shuffle_epi8(v, spread), alpha));
    }
    DecodeRow24Scalar(src, dst, x, width);
}
#endif

void DecodeRow24(const uint8_t* src, uint32_t* dst, uint32_t width, bool ssse3) {
#if defined(__x86_64__) || defined(__i386__)
    if (ssse3)
        return DecodeRow24Ssse3(src, dst, width);
#endif
    (void)ssse3;
    DecodeRow24Scalar(src, dst, 0, width);
}

// The fourth stored byte is not alpha: it is replaced by 255.
void DecodeRow32(const uint8_t* src, uint32_t* dst, uint32_t width) {
    uint32_t x = 0;
#if defined(__SSE2__)
    const __m128i alpha = _mm_set1_epi32(static_cast<int>(pixels::Pixel(0, 0, 0, 255)));
    for (; x + 4 <= width; x += 4) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + size_t(x) * 4));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + x), _mm_or_si128(v, alpha));
    }
#endif
    for (src += size_t(x) * 4; x < width; ++x, src += 4)
        dst[x] = FromBGR(src);
}

// Bytes of pixel data in a stored row, before its padding.
uint64_t RowDataBytes(uint32_t width, uint16_t bit_count) {
    if (bit_count > 8)
        return uint64_t(bit_count / 8) * width;
    const uint64_t per_byte = 8 / bit_count;
    return (uint64_t(width) + per_byte - 1) / per_byte;
}

} // namespace

uint64_t BMPTrans::_GetPadding(uint32_t width, uint16_t bit_count) {
    const uint64_t data = RowDataBytes(width, bit_count);
    return data % 4 ? 4 - data % 4 : 0;
}

uint64_t BMPTrans::_GetRowBytes(uint32_t width, uint16_t bit_count) {
    return RowDataBytes(width, bit_count) + _GetPadding(width, bit_count);
}

// 256 entries of 3 or 4 bytes always lie inside the 1024-byte table.
void BMPTrans::_BuildColours(uint32_t* colours, unsigned entry_size) const {
    for (unsigned i = 0; i < 256; ++i)
        colours[i] = FromBGR(palette + i * entry_size);
}

int BMPTrans::_TranslateFromBMPPalette(const MSInfoHeader& header) {
    uint32_t colours[256];
    _BuildColours(colours, ms_header ? 4 : 3);
    return _TranslateUncompressed(header, colours);
}

int BMPTrans::_TranslateFromBMPNoPalette(const MSInfoHeader& header) {
    return _TranslateUncompressed(header, nullptr);
}

int BMPTrans::_TranslateUncompressed(const MSInfoHeader& header, const uint32_t* colours) {
    const uint32_t width = header.width;
    const uint16_t bits = header.bit_count;
    const uint64_t row_bytes = _GetRowBytes(width, bits);
    // Only whole stored rows are decoded. They are taken out of the input in
    // one piece (the queue holds them no longer), so that they can be visited
    // top row first whatever the file's order.
    const uint64_t wanted = std::min(row_bytes * rows, _InputLeft());
    frame::Buffer<uint8_t> data;
    frame::Buffer<uint32_t> row;
    if ((wanted >= row_bytes && !data.Allocate(wanted / row_bytes * row_bytes)) || !row.Allocate(width)) {
        dbprintf("%s", kNoMemory);
        return -1;
    }
    const uint64_t full_rows = data ? input.Take(data.get(), data.size()) / row_bytes : 0;
    if (full_rows < rows)
        _ReportEarlyEnd(full_rows);

    const int row_size = static_cast<int>(width) * 4;
    const bool ssse3 = bits == 24 && pixels::HaveSsse3();
    bool row_is_missing = false;
    for (uint32_t out = 0; out < rows; ++out) {
        const uint64_t stored = top_down ? out : rows - 1 - out;
        if (stored >= full_rows) {
            if (!row_is_missing)
                pixels::Fill(row.get(), width, pixels::kMissing);
            row_is_missing = true;
        } else {
            const uint8_t* src = data.get() + stored * row_bytes;
            switch (bits) {
            case 1: DecodeRow1(src, row.get(), width, colours); break;
            case 4: DecodeRow4(src, row.get(), width, colours); break;
            case 8: DecodeRow8(src, row.get(), width, colours); break;
            case 24: DecodeRow24(src, row.get(), width, ssse3); break;
            default: DecodeRow32(src, row.get(), width); break;
            }
            row_is_missing = false;
        }
        output_buffer.Write(row.get(), row_size);
    }
    return 0;
}

// RLE8 and RLE4, in two passes over the compressed data. The first runs
// every command without producing pixels: it finds every fault before any
// pixel is written and notes where each row's commands begin. The second
// decodes the rows from those notes, top row first, one row at a time, so no
// image-sized buffer is needed although the file stores the bottom row first.
// Both passes read the commands through one reader, so they cannot disagree
// on where a command ends.
//
// Every stored row has had each of its pixels written since the previous
// row was stored: a row begins with its start column's fill (after a delta)
// and ends with the fill up to the row's end (end of line, end of bitmap or
// a delta to a later row).
namespace {

struct RleCommand {
    enum Kind {
        kEndOfData,  // no byte left where a command would begin
        kTruncated,  // the data ends inside the command
        kMalformed,  // a run at the row's end, or a delta out of the image
        kEndOfLine,
        kEndOfBitmap,
        kDelta,      // dx, dy
        kRun,        // count pixels of `value`
        kAbsolute,   // count pixels, their bytes at `data`
    };
    Kind kind = kEndOfData;
    uint32_t count = 0; // cut at the row's end
    uint8_t value = 0;
    uint32_t dx = 0, dy = 0;
    const uint8_t* data = nullptr;
};

// Reads the commands of [begin, end), one at a time, for a cursor that the
// caller moves: the cursor decides where runs are cut and whether a command
// fits the image at all.
class RleReader {
public:
    RleReader(const uint8_t* begin, const uint8_t* end, unsigned per_byte, uint32_t width, uint32_t rows)
        : m_begin(begin), m_end(end), m_pos(begin), m_per_byte(per_byte), m_width(width), m_rows(rows) {}

    uint64_t Offset() const { return static_cast<uint64_t>(m_pos - m_begin); }
    void Seek(uint64_t offset) { m_pos = m_begin + std::min<uint64_t>(offset, m_end - m_begin); }

    // The command at the cursor (x, y), x <= width, y < rows. The position
    // moves past it unless it is truncated or malformed. Inlined: it is the
    // inner loop of both passes.
    __attribute__((always_inline)) RleCommand Next(uint32_t x, uint32_t y) {
        RleCommand c;
        const uint8_t* p = m_pos;
        if (p == m_end)
            return c;
        const unsigned r = *p++;
        if (r > 0) {
            if (x == m_width)
                return Fault(RleCommand::kMalformed);
            if (p == m_end)
                return Fault(RleCommand::kTruncated);
            c.kind = RleCommand::kRun;
            c.count = std::min(r, m_width - x);
            c.value = *p++;
        } else {
            if (p == m_end)
                return Fault(RleCommand::kTruncated);
            const unsigned e = *p++;
            if (e == 0) {
                c.kind = RleCommand::kEndOfLine;
            } else if (e == 1) {
                c.kind = RleCommand::kEndOfBitmap;
            } else if (e == 2) {
                if (m_end - p < 2)
                    return Fault(RleCommand::kTruncated);
                c.kind = RleCommand::kDelta;
                c.dx = p[0];
                c.dy = p[1];
                p += 2;
                if (uint64_t(x) + c.dx >= m_width || uint64_t(y) + c.dy >= m_rows)
                    return Fault(RleCommand::kMalformed);
            } else {
                if (x == m_width)
                    return Fault(RleCommand::kMalformed);
                // The run's bytes, cut with the run, end on a 16-bit boundary.
                c.kind = RleCommand::kAbsolute;
                c.count = std::min(e, m_width - x);
                uint32_t bytes = (c.count + m_per_byte - 1) / m_per_byte;
                bytes += bytes & 1;
                if (static_cast<uint64_t>(m_end - p) < bytes)
                    return Fault(RleCommand::kTruncated);
                c.data = p;
                p += bytes;
            }
        }
        m_pos = p;
        return c;
    }

private:
    static RleCommand Fault(RleCommand::Kind kind) {
        RleCommand c;
        c.kind = kind;
        return c;
    }

    const uint8_t* m_begin;
    const uint8_t* m_end;
    const uint8_t* m_pos;
    unsigned m_per_byte;
    uint32_t m_width;
    uint32_t m_rows;
};

// Where the commands of row `y` begin, and the column they begin at (the
// pixels before it take the fill colour).
struct RleRowStart {
    uint32_t y;
    uint32_t x;
    uint64_t offset;
};

} // namespace

int BMPTrans::_TranslateFromBMPPalette_RLE(const MSInfoHeader& header) {
    const uint32_t width = header.width;
    const unsigned per_byte = header.bit_count == 4 ? 2 : 1;
    uint32_t colours[256];
    _BuildColours(colours, 4);
    const uint32_t fill = colours[0];

    // The compressed data is taken out of the input whole: the second pass
    // visits it out of file order.
    const uint64_t left = _InputLeft();
    // Each row but the first begins after a command of at least 2 bytes.
    const uint64_t max_starts = std::min<uint64_t>(rows, left / 2 + 1);
    frame::Buffer<uint8_t> data;
    frame::Buffer<RleRowStart> starts;
    frame::Buffer<uint32_t> row;
    if ((left > 0 && !data.Allocate(left)) || !starts.Allocate(max_starts) || !row.Allocate(width)) {
        dbprintf("%s", kNoMemory);
        return -1;
    }
    const uint64_t length = left > 0 ? input.Take(data.get(), left) : 0;
    RleReader reader(data.get(), data.get() + length, per_byte, width, rows);

    // First pass. Decoding ends normally when the data ends, at an end of
    // bitmap, or once every row is stored: a row beyond the image is never
    // stored, and what follows the last row (an end of line before the end
    // of bitmap, say) is ignored.
    uint64_t count = 0;
    starts[count++] = RleRowStart{0, 0, 0};
    uint32_t x = 0, y = 0;
    bool end_of_data = false, end_of_bitmap = false;
    auto next_row = [&](uint32_t down, uint32_t start_x) {
        y += down;
        x = start_x;
        if (y < rows && count < max_starts)
            starts[count++] = RleRowStart{y, start_x, reader.Offset()};
    };
    while (y < rows && !end_of_data && !end_of_bitmap) {
        const RleCommand c = reader.Next(x, y);
        switch (c.kind) {
        case RleCommand::kEndOfData: end_of_data = true; break;
        case RleCommand::kTruncated:
        case RleCommand::kMalformed: dbprintf("%s", kBadRle); return -1;
        case RleCommand::kEndOfLine: next_row(1, 0); break;
        case RleCommand::kEndOfBitmap: end_of_bitmap = true; break;
        case RleCommand::kDelta:
            if (c.dy > 0)
                next_row(c.dy, x + c.dx);
            else
                x += c.dx;
            break;
        case RleCommand::kRun:
        case RleCommand::kAbsolute: x += c.count; break;
        }
    }
    // Rows from here on are missing (transparent black): the data ended
    // before it completed them (the row in progress included). After an end
    // of bitmap, or once every row is stored, there are none.
    const uint32_t missing_from = end_of_bitmap ? rows : y;
    if (missing_from < rows)
        _ReportEarlyEnd(missing_from);

    // Second pass: rows top first. Rows without a start of their own lie
    // wholly in a delta's or an end of bitmap's fill.
    const int row_size = static_cast<int>(width) * 4;
    enum { kDecoded, kFilled, kAbsent } held = kDecoded;
    uint64_t next = count; // starts[next - 1] is the highest row start not yet used
    for (uint32_t out = 0; out < rows; ++out) {
        const uint32_t at = rows - 1 - out;
        uint32_t* line = row.get();
        const bool has_start = next > 0 && starts[next - 1].y == at;
        if (at >= missing_from) {
            if (held != kAbsent)
                pixels::Fill(line, width, pixels::kMissing);
            held = kAbsent;
            next -= has_start;
        } else if (has_start) {
            const RleRowStart& start = starts[--next];
            held = kDecoded;
            x = std::min(start.x, width);
            pixels::Fill(line, x, fill);
            reader.Seek(start.offset);
            // The first pass has read every command up to the end of this
            // row; whatever ends the row (or anything unexpected) stops it.
            for (bool in_row = true; in_row;) {
                const RleCommand c = reader.Next(x, at);
                switch (c.kind) {
                case RleCommand::kRun:
                    if (per_byte == 1) {
                        pixels::Fill(line + x, c.count, colours[c.value]);
                    } else {
                        const uint32_t hi = colours[c.value >> 4], lo = colours[c.value & 15];
                        for (uint32_t k = 0; k < c.count; ++k)
                            line[x + k] = k & 1 ? lo : hi;
                    }
                    x += c.count;
                    break;
                case RleCommand::kAbsolute:
                    if (per_byte == 1) {
                        for (uint32_t j = 0; j < c.count; ++j)
                            line[x + j] = colours[c.data[j]];
                    } else {
                        for (uint32_t j = 0; j < c.count; ++j)
                            line[x + j] = colours[j & 1 ? c.data[j / 2] & 15 : c.data[j / 2] >> 4];
                    }
                    x += c.count;
                    break;
                case RleCommand::kDelta:
                    if (c.dy > 0) {
                        in_row = false;
                    } else {
                        pixels::Fill(line + x, c.dx, fill);
                        x += c.dx;
                    }
                    break;
                default: in_row = false; break;
                }
            }
            pixels::Fill(line + x, width - x, fill);
        } else {
            if (held != kFilled)
                pixels::Fill(line, width, fill);
            held = kFilled;
        }
        output_buffer.Write(line, row_size);
    }
    return 0;
}
