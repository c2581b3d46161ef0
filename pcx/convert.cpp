// The depth converters: decoded scanlines into rows of output pixels.
//
// Pixels the scanline's bytes do not reach (a bytes_per_line too small for
// the width at its depth) are opaque black; colour components of a 24-bit
// image from planes the file does not have are 0.
#include "pcx.h"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "os/debug.h"

namespace {

// An output pixel as the 32-bit word whose bytes in memory are blue, green,
// red, 255.
inline uint32_t Pixel(uint32_t red, uint32_t green, uint32_t blue) {
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    return blue << 24 | green << 16 | red << 8 | 0xFFu;
#else
    return 0xFF000000u | red << 16 | green << 8 | blue;
#endif
}

const uint32_t kBlack = Pixel(0, 0, 0);

// The 16 colours of the header palette as output pixels.
void HeaderColours(const s_pcxheader& header, uint32_t colours[16]) {
    const uint8_t* p = header.header_palette;
    for (int i = 0; i < 16; ++i)
        colours[i] = Pixel(p[3 * i], p[3 * i + 1], p[3 * i + 2]);
}

void FillBlack(uint32_t* row, uint32_t from, uint32_t to) {
    std::fill(row + from, row + to, kBlack);
}

// The pixels of a scanline whose planes hold `bits` bits per pixel: the
// pixels its bytes cover, at most the width.
uint32_t Covered(const s_pcxheader& header, unsigned int bits) {
    uint64_t pixels = uint64_t(header.bytes_per_line) * 8 / bits;
    return static_cast<uint32_t>(std::min<uint64_t>(pixels, static_cast<uint64_t>(header.width)));
}

// Interleaves three planes into pixels: red from `r`, green from `g`, blue from `b`.
void Interleave(const uint8_t* r, const uint8_t* g, const uint8_t* b, uint32_t* out, uint32_t count) {
    uint32_t x = 0;
#if defined(__SSE2__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    const __m128i alpha = _mm_set1_epi8(static_cast<char>(0xFF));
    for (; x + 16 <= count; x += 16) {
        __m128i vr = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r + x));
        __m128i vg = _mm_loadu_si128(reinterpret_cast<const __m128i*>(g + x));
        __m128i vb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + x));
        __m128i bg_lo = _mm_unpacklo_epi8(vb, vg), bg_hi = _mm_unpackhi_epi8(vb, vg);
        __m128i ra_lo = _mm_unpacklo_epi8(vr, alpha), ra_hi = _mm_unpackhi_epi8(vr, alpha);
        __m128i* o = reinterpret_cast<__m128i*>(out + x);
        _mm_storeu_si128(o, _mm_unpacklo_epi16(bg_lo, ra_lo));
        _mm_storeu_si128(o + 1, _mm_unpackhi_epi16(bg_lo, ra_lo));
        _mm_storeu_si128(o + 2, _mm_unpacklo_epi16(bg_hi, ra_hi));
        _mm_storeu_si128(o + 3, _mm_unpackhi_epi16(bg_hi, ra_hi));
    }
#endif
    for (; x < count; ++x)
        out[x] = Pixel(r[x], g[x], b[x]);
}

} // namespace

bool PCXTrans::_AllocateRow(int32_t width) {
    if (!row_buffer.Allocate(static_cast<size_t>(width))) {
        dbprintf("Unable to allocate enough memory\n");
        return false;
    }
    return true;
}

template <class Convert>
int PCXTrans::_RowLoop(s_pcxheader& header, unsigned int plane_count, Convert convert) {
    if (!_AllocateRow(header.width))
        return -1;
    unsigned char* planes[3];
    const size_t stored = scanline_buffer.size() / header.bytes_per_line;
    for (size_t k = 0; k < 3; ++k)
        planes[k] = scanline_buffer.get() + std::min(k, stored - 1) * header.bytes_per_line;
    const int row_bytes = header.width * 4;
    for (int32_t row = 0; row < header.height; ++row) {
        if (!_ReadScanlineData(header, planes, plane_count))
            return 0;
        convert(const_cast<const unsigned char* const*>(planes), row_buffer.get());
        output_buffer.Write(row_buffer.get(), row_bytes);
    }
    return 0;
}

int PCXTrans::_Translate1(s_pcxheader& header) {
    const unsigned int plane_count = header.planes;
    if (plane_count < 1 || plane_count > 4) {
        dbprintf("Unsupported number of colour planes (%d)\n", header.planes);
        return -1;
    }
    if (!_AllocateRow(header.width))
        return -1;
    uint32_t colours[16];
    HeaderColours(header, colours);
    const uint32_t covered = Covered(header, 1), full = covered / 8;
    const uint32_t width = static_cast<uint32_t>(header.width);
    const size_t bytes_per_line = header.bytes_per_line;

    unsigned char* planes[4];
    for (unsigned int k = 0; k < plane_count; ++k)
        planes[k] = scanline_buffer.get() + k * bytes_per_line;

    // One plane: the eight pixels of each byte straight from a table.
    // Several planes: each byte spread to eight nibbles (the left-most pixel
    // lowest), shifted by its plane and summed, gives eight colour indices.
    uint32_t eight[256][8];
    uint32_t spread[256];
    for (unsigned int b = 0; b < 256; ++b) {
        spread[b] = 0;
        for (unsigned int j = 0; j < 8; ++j) {
            unsigned int bit = (b >> (7 - j)) & 1;
            eight[b][j] = colours[bit];
            spread[b] |= bit << (4 * j);
        }
    }

    const int row_bytes = header.width * 4;
    uint32_t* out = row_buffer.get();
    for (int32_t row = 0; row < header.height; ++row) {
        if (!_ReadScanlineData(header, planes, plane_count))
            return 0;
        if (plane_count == 1) {
            const unsigned char* p = planes[0];
            for (uint32_t i = 0; i < full; ++i)
                std::memcpy(out + 8 * i, eight[p[i]], sizeof eight[0]);
        } else {
            for (uint32_t i = 0; i < full; ++i) {
                uint32_t v = 0;
                for (unsigned int k = 0; k < plane_count; ++k)
                    v |= spread[planes[k][i]] << k;
                for (unsigned int j = 0; j < 8; ++j)
                    out[8 * i + j] = colours[(v >> (4 * j)) & 15];
            }
        }
        for (uint32_t x = full * 8; x < covered; ++x) {
            unsigned int index = 0;
            for (unsigned int k = 0; k < plane_count; ++k)
                index |= static_cast<unsigned int>(_ReadPixel1(planes[k], x)) << k;
            out[x] = colours[index & 15];
        }
        FillBlack(out, covered, width);
        output_buffer.Write(out, row_bytes);
    }
    return 0;
}

int PCXTrans::_Translate2(s_pcxheader& header) {
    uint32_t colours[16];
    HeaderColours(header, colours);
    const uint32_t covered = Covered(header, 2), full = covered / 4;
    const uint32_t width = static_cast<uint32_t>(header.width);
    // The left-most of a byte's four pixels sits in its top two bits.
    uint32_t four[256][4];
    for (unsigned int b = 0; b < 256; ++b)
        for (unsigned int j = 0; j < 4; ++j)
            four[b][j] = colours[(b >> (6 - 2 * j)) & 3];
    return _RowLoop(header, 1, [&](const unsigned char* const* planes, uint32_t* out) {
        const unsigned char* p = planes[0];
        for (uint32_t i = 0; i < full; ++i)
            std::memcpy(out + 4 * i, four[p[i]], sizeof four[0]);
        for (uint32_t x = full * 4; x < covered; ++x)
            out[x] = four[p[x / 4]][x % 4];
        FillBlack(out, covered, width);
    });
}

int PCXTrans::_Translate4(s_pcxheader& header) {
    uint32_t colours[16];
    HeaderColours(header, colours);
    const uint32_t covered = Covered(header, 4), full = covered / 2;
    const uint32_t width = static_cast<uint32_t>(header.width);
    uint32_t two[256][2];
    for (unsigned int b = 0; b < 256; ++b) {
        two[b][0] = colours[b >> 4];
        two[b][1] = colours[b & 15];
    }
    return _RowLoop(header, 1, [&](const unsigned char* const* planes, uint32_t* out) {
        const unsigned char* p = planes[0];
        for (uint32_t i = 0; i < full; ++i)
            std::memcpy(out + 2 * i, two[p[i]], sizeof two[0]);
        for (uint32_t x = full * 2; x < covered; ++x)
            out[x] = colours[_ReadPixel4(p, x)];
        FillBlack(out, covered, width);
    });
}

int PCXTrans::_Translate24(s_pcxheader& header) {
    const uint32_t covered = Covered(header, 8);
    const uint32_t width = static_cast<uint32_t>(header.width);
    const unsigned int plane_count = std::min<unsigned int>(header.planes, 3);
    return _RowLoop(header, plane_count, [&](const unsigned char* const* planes, uint32_t* out) {
        Interleave(planes[0], planes[1], planes[2], out, covered);
        FillBlack(out, covered, width);
    });
}

int PCXTrans::_Translate8(s_pcxheader& header) {
    // One index per pixel the scanlines cover, rows packed at that many bytes.
    const uint32_t covered = Covered(header, 8);
    frame::Buffer<uint8_t> indices;
    if (!indices.Allocate(size_t(covered) * static_cast<size_t>(header.height))) {
        dbprintf("Unable to allocate enough memory\n");
        return -1;
    }
    unsigned char* planes[1] = {scanline_buffer.get()};
    for (int32_t row = 0; row < header.height; ++row) {
        if (!_ReadScanlineData(header, planes, 1))
            return 0;
        std::memcpy(indices.get() + size_t(row) * covered, planes[0], covered);
    }
    return _ApplyPalette8(header, indices.get());
}

int PCXTrans::_ApplyPalette8(s_pcxheader& header, unsigned char* indices) {
    uint8_t marker;
    uint8_t palette[768];
    // The marker's value is not examined.
    if (_ReadBytes(&marker, 1) != 1 || _ReadBytes(palette, sizeof palette) != static_cast<int>(sizeof palette)) {
        dbprintf("Unable to read palette data\n");
        return -1;
    }
    if (!_AllocateRow(header.width))
        return -1;
    uint32_t colours[256];
    for (int i = 0; i < 256; ++i)
        colours[i] = Pixel(palette[3 * i], palette[3 * i + 1], palette[3 * i + 2]);

    const uint32_t covered = Covered(header, 8);
    const uint32_t width = static_cast<uint32_t>(header.width);
    const int row_bytes = header.width * 4;
    uint32_t* out = row_buffer.get();
    FillBlack(out, covered, width);
    for (int32_t row = 0; row < header.height; ++row) {
        const unsigned char* in = indices + size_t(row) * covered;
        for (uint32_t x = 0; x < covered; ++x)
            out[x] = colours[in[x]];
        output_buffer.Write(out, row_bytes);
    }
    return 0;
}
