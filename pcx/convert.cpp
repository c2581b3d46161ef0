// The depth converters: decoded scanlines into rows of output pixels.
//
// Pixels the scanline's bytes do not reach (a bytes_per_line too small for
// the width at its depth) are opaque black; colour components of a 24-bit
// image from planes the file does not have are 0.
#include "pcx.h"

#include <algorithm>
#include <cstring>

#include "kernels.h"
#include "os/debug.h"

using namespace pcx;

namespace {

uint32_t Opaque(uint8_t red, uint8_t green, uint8_t blue) { return pixels::Pixel(red, green, blue, 255); }

// The 16 colours of the header palette as output pixels.
void HeaderColours(const s_pcxheader& header, uint32_t colours[16]) {
    const uint8_t* p = header.header_palette;
    for (int i = 0; i < 16; ++i)
        colours[i] = Opaque(p[3 * i], p[3 * i + 1], p[3 * i + 2]);
}

// The pixels of a scanline whose planes hold `bits` bits per pixel: the
// pixels its bytes cover, at most the width.
uint32_t Covered(const s_pcxheader& header, unsigned int bits) {
    uint64_t pixels = uint64_t(header.bytes_per_line) * 8 / bits;
    return static_cast<uint32_t>(std::min<uint64_t>(pixels, static_cast<uint64_t>(header.width)));
}

// Interleaves three planes into pixels: red from `r`, green from `g`, blue from `b`.
void Interleave(const uint8_t* r, const uint8_t* g, const uint8_t* b, uint32_t* out, uint32_t count) {
    for (size_t x = Interleave16(r, g, b, out, count); x < count; ++x)
        out[x] = Opaque(r[x], g[x], b[x]);
}

// One 8-bit scanline (a single plane of bytes_per_line bytes) from `in`
// straight into pixels: byte x becomes colours[byte] at out[x] for x below
// `covered`; the bytes beyond are passed over and the rest of a run that
// reaches the scanline's end is dropped, as _ReadScanlineData does. The
// pass that found the palette has decoded these bytes already, so the data
// cannot end early nor hold the run byte 0xC0 here; should it, the result
// is false. A run costs one colour lookup, not one per pixel.
bool IndexedRow(WholeInput& in, unsigned int bytes_per_line, uint32_t covered, const uint32_t* colours, uint32_t* out) {
    const uint8_t* const start = in.Data();
    const uint8_t* const end = start + in.Available();
    const uint8_t* s = start;
    unsigned int x = 0;
    while (x < bytes_per_line) {
        if (s == end)
            return false;
        const uint8_t t = *s++;
        if (t < 0xC0) {
            if (x < covered)
                out[x] = colours[t];
            ++x;
            continue;
        }
        const unsigned int n = t & 0x3Fu;
        if (n == 0 || s == end)
            return false;
        const uint32_t colour = colours[*s++];
        // Wide stores may pass the run's end while they stay below
        // `covered`: what follows in the row overwrites them.
        const uint32_t stop = std::min<uint32_t>(x + n, covered);
        uint32_t i = x;
        for (; i < stop && covered - i >= 16; i += 16)
            Fill16Pixels(out + i, colour);
        for (; i < stop; ++i)
            out[i] = colour;
        x += n;
    }
    in.Advance(static_cast<size_t>(s - start));
    return true;
}

} // namespace

template <class Convert>
int PCXTrans::_RowLoop(s_pcxheader& header, unsigned int plane_count, Convert convert) {
    if (!row_buffer.Allocate(static_cast<size_t>(header.width))) {
        dbprintf("%s", kNoMemory);
        return -1;
    }
    // Planes the file has beyond those stored (scanline_buffer's) are
    // decoded and dropped; at most four are stored.
    unsigned char* planes[4] = {};
    const size_t stored = scanline_buffer.size() / header.bytes_per_line;
    for (size_t k = 0; k < stored; ++k)
        planes[k] = scanline_buffer.get() + k * header.bytes_per_line;
    uint32_t* out = row_buffer.get();
    const int row_bytes = header.width * 4;
    for (int32_t row = 0; row < header.height; ++row) {
        if (!_ReadScanlineData(window, header, planes, plane_count))
            return 0;
        convert(const_cast<const unsigned char* const*>(planes), out);
        output_buffer.Write(out, row_bytes);
    }
    return 0;
}

int PCXTrans::_Translate1(s_pcxheader& header) {
    const unsigned int plane_count = header.planes;
    if (plane_count < 1 || plane_count > 4) {
        dbprintf(kUnsupportedPlanes, header.planes);
        return -1;
    }
    uint32_t colours[16];
    HeaderColours(header, colours);
    // A two-colour image whose header palette gives both colours alike
    // would show nothing (some writers leave both black): such a file is
    // black and white.
    if (plane_count == 1 && std::memcmp(header.header_palette, header.header_palette + 3, 3) == 0) {
        colours[0] = Opaque(0, 0, 0);
        colours[1] = Opaque(255, 255, 255);
    }
    const uint32_t covered = Covered(header, 1), full = covered / 8;
    const uint32_t width = static_cast<uint32_t>(header.width);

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
    return _RowLoop(header, plane_count, [&eight, &spread, &colours, covered, full, width, plane_count](const unsigned char* const* planes, uint32_t* out) {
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
        pixels::Fill(out + covered, width - covered, pixels::kUnset);
    });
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
    return _RowLoop(header, 1, [&four, covered, full, width](const unsigned char* const* planes, uint32_t* out) {
        const unsigned char* p = planes[0];
        for (uint32_t i = 0; i < full; ++i)
            std::memcpy(out + 4 * i, four[p[i]], sizeof four[0]);
        for (uint32_t x = full * 4; x < covered; ++x)
            out[x] = four[p[x / 4]][x % 4];
        pixels::Fill(out + covered, width - covered, pixels::kUnset);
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
    return _RowLoop(header, 1, [&two, &colours, covered, full, width](const unsigned char* const* planes, uint32_t* out) {
        const unsigned char* p = planes[0];
        for (uint32_t i = 0; i < full; ++i)
            std::memcpy(out + 2 * i, two[p[i]], sizeof two[0]);
        for (uint32_t x = full * 2; x < covered; ++x)
            out[x] = colours[_ReadPixel4(p, x)];
        pixels::Fill(out + covered, width - covered, pixels::kUnset);
    });
}

int PCXTrans::_Translate24(s_pcxheader& header) {
    const uint32_t covered = Covered(header, 8);
    const uint32_t width = static_cast<uint32_t>(header.width);
    const unsigned int plane_count = std::min<unsigned int>(header.planes, 3);
    return _RowLoop(header, plane_count, [covered, width](const unsigned char* const* planes, uint32_t* out) {
        Interleave(planes[0], planes[1], planes[2], out, covered);
        pixels::Fill(out + covered, width - covered, pixels::kUnset);
    });
}

int PCXTrans::_Translate8(s_pcxheader& header) {
    // The window holds the whole rest of the input (see _BeginPixels). The
    // scanlines are passed over once to find the palette behind them; only
    // then can rows be written.
    window.Refill();
    WholeInput in(window.Data(), window.Available());
    auto pass_over = [&] {
        for (int32_t row = 0; row < header.height; ++row)
            if (!_ReadScanlineData(in, header, nullptr, 0))
                return false;
        return true;
    };
    const int result = pass_over() ? _ApplyPalette8(header, in) : 0;
    window.Advance(in.Offset());
    return result;
}

int PCXTrans::_ApplyPalette8(s_pcxheader& header, WholeInput& in) {
    uint8_t marker;
    uint8_t palette[768];
    // The marker's value is not examined.
    if (in.Take(&marker, 1) != 1 || in.Take(palette, sizeof palette) != sizeof palette) {
        dbprintf("%s", kNoPaletteData);
        return -1;
    }
    uint32_t colours[256];
    for (int i = 0; i < 256; ++i)
        colours[i] = Opaque(palette[3 * i], palette[3 * i + 1], palette[3 * i + 2]);

    const size_t behind_palette = in.Offset();
    in.Seek(0);
    if (!row_buffer.Allocate(static_cast<size_t>(header.width))) {
        dbprintf("%s", kNoMemory);
        return -1;
    }
    const uint32_t covered = Covered(header, 8);
    const uint32_t width = static_cast<uint32_t>(header.width);
    uint32_t* const out = row_buffer.get();
    pixels::Fill(out + covered, width - covered, pixels::kUnset);
    for (int32_t row = 0; row < header.height; ++row) {
        if (!IndexedRow(in, header.bytes_per_line, covered, colours, out))
            break;
        output_buffer.Write(out, header.width * 4);
    }
    in.Seek(behind_palette);
    return 0;
}
