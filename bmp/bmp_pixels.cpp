// The pixel decoders: uncompressed rows through the colour table or direct
// colour, and RLE8/RLE4. Every decoder produces opaque pixels (alpha 255).
//
// Rows the data does not complete (uncompressed data that ends early, RLE
// data that stops before an end of bitmap) are opaque black, written at once
// rather than read for pixel by pixel. Colour table entries the file does not
// set are opaque black too.
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "bmp.h"
#include "os/debug.h"

namespace {

constexpr uint32_t kOpaque = 0xFF000000u;
constexpr uint32_t kBlack = kOpaque;

uint32_t Load24(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16; }

void DecodeRow1(const uint8_t* src, uint32_t* dst, uint32_t width, const uint32_t* colours) {
    const uint32_t c0 = colours[0], c1 = colours[1];
    uint32_t x = 0;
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

void DecodeRow8(const uint8_t* src, uint32_t* dst, uint32_t width, const uint32_t* colours) {
    for (uint32_t x = 0; x < width; ++x)
        dst[x] = colours[src[x]];
}

void DecodeRow24Scalar(const uint8_t* src, uint32_t* dst, uint32_t x, uint32_t width) {
    for (src += size_t(x) * 3; x < width; ++x, src += 3)
        dst[x] = kOpaque | Load24(src);
}

#if defined(__x86_64__)
// Four pixels per step; each 16-byte load uses 12 bytes, so the loop stops
// while 16 bytes are still inside the row's 3 * width.
__attribute__((target("ssse3"))) void DecodeRow24Ssse3(const uint8_t* src, uint32_t* dst, uint32_t width) {
    const __m128i spread = _mm_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1);
    const __m128i alpha = _mm_set1_epi32(static_cast<int>(kOpaque));
    uint32_t x = 0;
    for (; x + 6 <= width; x += 4) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + size_t(x) * 3));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + x), _mm_or_si128(_mm_shuffle_epi8(v, spread), alpha));
    }
    DecodeRow24Scalar(src, dst, x, width);
}
#endif

void DecodeRow24(const uint8_t* src, uint32_t* dst, uint32_t width, bool ssse3) {
#if defined(__x86_64__)
    if (ssse3)
        return DecodeRow24Ssse3(src, dst, width);
#endif
    (void)ssse3;
    DecodeRow24Scalar(src, dst, 0, width);
}

void DecodeRow32(const uint8_t* src, uint32_t* dst, uint32_t width) {
    uint32_t x = 0;
#if defined(__x86_64__)
    const __m128i alpha = _mm_set1_epi32(static_cast<int>(kOpaque));
    for (; x + 4 <= width; x += 4) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + size_t(x) * 4));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + x), _mm_or_si128(v, alpha));
    }
#endif
    for (src += size_t(x) * 4; x < width; ++x, src += 4) {
        uint32_t v;
        std::memcpy(&v, src, 4);
        dst[x] = kOpaque | v;
    }
}

} // namespace

namespace {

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
        colours[i] = kOpaque | Load24(palette + i * entry_size);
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
    // Only whole stored rows are decoded; the data is taken in one piece so
    // that the rows can be visited top row first whatever the file's order.
    const uint64_t wanted = row_bytes * rows;
    const uint64_t held = input_buffer.Size();
    const uint64_t full_rows = (held < wanted ? held : wanted) / row_bytes;

    frame::Buffer<uint8_t> data;
    frame::Buffer<uint32_t> row;
    if ((full_rows > 0 && !data.Allocate(full_rows * row_bytes)) || !row.Allocate(width)) {
        dbprintf("Unable to allocate enough memory\n");
        return -1;
    }
    if (full_rows > 0)
        _ReadInput(data.get(), full_rows * row_bytes);

    const int row_size = static_cast<int>(width) * 4;
#if defined(__x86_64__)
    const bool ssse3 = __builtin_cpu_supports("ssse3");
#else
    const bool ssse3 = false;
#endif
    bool row_is_black = false;
    for (uint32_t out = 0; out < rows; ++out) {
        const uint64_t stored = top_down ? out : rows - 1 - out;
        if (stored >= full_rows) {
            if (!row_is_black)
                _Pixelcpy(row.get(), kBlack, width);
            row_is_black = true;
        } else {
            const uint8_t* src = data.get() + stored * row_bytes;
            switch (bits) {
            case 1: DecodeRow1(src, row.get(), width, colours); break;
            case 4: DecodeRow4(src, row.get(), width, colours); break;
            case 8: DecodeRow8(src, row.get(), width, colours); break;
            case 24: DecodeRow24(src, row.get(), width, ssse3); break;
            default: DecodeRow32(src, row.get(), width); break;
            }
            row_is_black = false;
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
//
// Every stored row has had each of its pixels written since the previous
// row was stored: a row begins with its start column's fill (after a delta)
// and ends with the fill up to the row's end (end of line, end of bitmap or
// a delta to a later row).
namespace {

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

    const uint64_t length = input_buffer.Size();
    // Each row but the first begins after a command of at least 2 bytes.
    const uint64_t max_starts = rows < length / 2 + 1 ? rows : length / 2 + 1;
    frame::Buffer<uint8_t> data;
    frame::Buffer<RleRowStart> starts;
    frame::Buffer<uint32_t> row;
    if ((length > 0 && !data.Allocate(length)) || !starts.Allocate(max_starts) || !row.Allocate(width)) {
        dbprintf("Unable to allocate enough memory\n");
        return -1;
    }
    if (length > 0)
        _ReadInput(data.get(), length);
    const uint8_t* const begin = data.get();
    const uint8_t* const end = begin + length;

    // First pass. Decoding ends normally when the data ends, at an end of
    // bitmap, or once every row is stored: a row beyond the image is never
    // stored, and what follows the last row (an end of line before the end
    // of bitmap, say) is ignored.
    uint64_t count = 0;
    starts[count++] = RleRowStart{0, 0, 0};
    const uint8_t* p = begin;
    uint32_t x = 0, y = 0;
    bool error = false, end_of_bitmap = false;
    auto next_row = [&](uint32_t down, uint32_t start_x) {
        y += down;
        x = start_x;
        if (y < rows && count < max_starts)
            starts[count++] = RleRowStart{y, start_x, static_cast<uint64_t>(p - begin)};
    };
    while (y < rows && p < end) {
        const unsigned r = *p++;
        if (r > 0) {
            if (x == width || p == end) {
                error = true;
                break;
            }
            ++p;
            x += r < width - x ? r : width - x;
            continue;
        }
        if (p == end) {
            error = true;
            break;
        }
        const unsigned e = *p++;
        if (e == 0) {
            next_row(1, 0);
        } else if (e == 1) {
            end_of_bitmap = true;
            break;
        } else if (e == 2) {
            if (end - p < 2) {
                error = true;
                break;
            }
            const uint32_t dx = p[0], dy = p[1];
            p += 2;
            if (uint64_t(x) + dx >= width || uint64_t(y) + dy >= rows) {
                error = true;
                break;
            }
            if (dy > 0)
                next_row(dy, x + dx);
            else
                x += dx;
        } else {
            if (x == width) {
                error = true;
                break;
            }
            const uint32_t n = e < width - x ? e : width - x;
            uint32_t bytes = (n + per_byte - 1) / per_byte;
            bytes += bytes & 1;
            if (static_cast<uint64_t>(end - p) < bytes) {
                error = true;
                break;
            }
            p += bytes;
            x += n;
        }
    }
    if (error) {
        dbprintf("Error while parsing compressed BMP\n");
        return -1;
    }
    // Rows from here on are opaque black: the data ended before it completed
    // them (the row in progress included). After an end of bitmap, or once
    // every row is stored, there are none.
    const uint32_t black_from = end_of_bitmap ? rows : y;

    // Second pass: rows top first. Rows without a start of their own lie
    // wholly in a delta's or an end of bitmap's fill.
    const int row_size = static_cast<int>(width) * 4;
    enum { kDecoded, kFilled, kBlackened } held = kDecoded;
    uint64_t next = count; // starts[next - 1] is the highest row start not yet used
    for (uint32_t out = 0; out < rows; ++out) {
        const uint32_t at = rows - 1 - out;
        uint32_t* line = row.get();
        if (at >= black_from) {
            if (held != kBlackened)
                _Pixelcpy(line, kBlack, width);
            held = kBlackened;
            if (next > 0 && starts[next - 1].y == at)
                --next;
        } else if (next > 0 && starts[next - 1].y == at) {
            const RleRowStart& start = starts[--next];
            held = kDecoded;
            x = start.x < width ? start.x : width;
            _Pixelcpy(line, fill, x);
            p = begin + start.offset;
            // The first pass has checked every command up to the end of this
            // row; the bounds are kept all the same.
            while (end - p >= 2) {
                const unsigned r = p[0], v = p[1];
                p += 2;
                if (r > 0) {
                    const uint32_t n = r < width - x ? r : width - x;
                    if (per_byte == 1) {
                        _Pixelcpy(line + x, colours[v], n);
                    } else {
                        const uint32_t hi = colours[v >> 4], lo = colours[v & 15];
                        for (uint32_t k = 0; k < n; ++k)
                            line[x + k] = k & 1 ? lo : hi;
                    }
                    x += n;
                } else if (v == 0 || v == 1) {
                    break;
                } else if (v == 2) {
                    if (end - p < 2 || p[1] > 0)
                        break;
                    uint32_t t = x + p[0];
                    t = t < width ? t : width;
                    _Pixelcpy(line + x, fill, t - x);
                    x = t;
                    p += 2;
                } else {
                    const uint32_t n = v < width - x ? v : width - x;
                    uint32_t bytes = (n + per_byte - 1) / per_byte;
                    bytes += bytes & 1;
                    if (static_cast<uint64_t>(end - p) < bytes)
                        break;
                    if (per_byte == 1) {
                        for (uint32_t j = 0; j < n; ++j)
                            line[x + j] = colours[p[j]];
                    } else {
                        for (uint32_t j = 0; j < n; ++j)
                            line[x + j] = colours[j & 1 ? p[j / 2] & 15 : p[j / 2] >> 4];
                    }
                    p += bytes;
                    x += n;
                }
            }
            _Pixelcpy(line + x, fill, width - x);
        } else {
            if (held != kFilled)
                _Pixelcpy(line, fill, width);
            held = kFilled;
        }
        output_buffer.Write(line, row_size);
    }
    return 0;
}
