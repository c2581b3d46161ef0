// The wide inner loops of the scanline decoder and the 24-bit converter.
// Where SSE2 is there (__SSE2__) they work 16 bytes at a time; each
// reports how far it got and the caller finishes byte by byte, so without
// SSE2 they do nothing and the byte-wise code does everything.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "pixels.h"

namespace pcx {

#if defined(__SSE2__)

// Copies whole 16-byte blocks of literal bytes (below 0xC0) from `s` to `d`,
// at most `n` bytes, and the literals of the block that holds the first run
// byte; returns the bytes copied. Stops short of the first run byte.
inline size_t CopyLiterals16(const uint8_t* s, size_t n, uint8_t* d) {
    const __m128i top = _mm_set1_epi8(static_cast<char>(0xC0));
    size_t done = 0;
    while (n - done >= 16) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + done));
        int runs = _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_and_si128(v, top), top));
        if (runs) {
            size_t literals = static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(runs)));
            std::memcpy(d + done, s + done, literals);
            return done + literals;
        }
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d + done), v);
        done += 16;
    }
    return done;
}

// Stores 64 bytes `value` at d.
inline void Fill64(uint8_t* d, uint8_t value) {
    const __m128i v = _mm_set1_epi8(static_cast<char>(value));
    for (int i = 0; i < 4; ++i)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 16 * i), v);
}

// Interleaves whole blocks of 16 bytes of three planes into pixels (red
// from `r`, green from `g`, blue from `b`, alpha 255); returns the pixels done.
inline size_t Interleave16(const uint8_t* r, const uint8_t* g, const uint8_t* b, uint32_t* out, size_t count) {
    const __m128i alpha = _mm_set1_epi8(static_cast<char>(0xFF));
    size_t x = 0;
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
    return x;
}

// Stores 16 pixels `colour` at d.
inline void Fill16Pixels(uint32_t* d, uint32_t colour) {
    const __m128i v = _mm_set1_epi32(static_cast<int>(colour));
    for (int i = 0; i < 4; ++i)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 4 * i), v);
}

#else

inline void Fill16Pixels(uint32_t* d, uint32_t colour) {
    for (int i = 0; i < 16; ++i)
        d[i] = colour;
}
inline size_t CopyLiterals16(const uint8_t*, size_t, uint8_t*) { return 0; }
inline void Fill64(uint8_t* d, uint8_t value) { std::memset(d, value, 64); }
inline size_t Interleave16(const uint8_t*, const uint8_t*, const uint8_t*, uint32_t*, size_t) { return 0; }

#endif

} // namespace pcx
