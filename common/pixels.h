// Pixels of the raw stream and the little helpers every decoder needs to
// make them: little-endian loads from file bytes, the 32-bit pixel word in
// the stream's byte order, the values of pixels the file leaves undefined,
// fills, and where SIMD may be used.
//
// A stream pixel is four bytes, blue, green, red, alpha. Decoders build it
// as a native 32-bit word with Pixel() and store words with memcpy or into
// uint32_t rows; Pixel() puts the bytes in that order on either byte order,
// so the same code is right on a big-endian host.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace pixels {

// Little-endian values of the binary formats, assembled byte by byte.
inline uint16_t LoadLE16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
inline int16_t LoadLE16Signed(const uint8_t* p) { return static_cast<int16_t>(LoadLE16(p)); }
inline uint32_t LoadLE32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
constexpr bool kBigEndianHost = true;
#else
constexpr bool kBigEndianHost = false;
#endif

// The native word whose bytes in memory are blue, green, red, alpha.
constexpr uint32_t Pixel(uint8_t red, uint8_t green, uint8_t blue, uint8_t alpha) {
    return kBigEndianHost ? static_cast<uint32_t>(blue) << 24 | static_cast<uint32_t>(green) << 16 |
                                static_cast<uint32_t>(red) << 8 | alpha
                          : static_cast<uint32_t>(alpha) << 24 | static_cast<uint32_t>(red) << 16 |
                                static_cast<uint32_t>(green) << 8 | blue;
}
// The same from the value 0xAARRGGBB.
constexpr uint32_t FromARGB(uint32_t argb) {
    return Pixel(static_cast<uint8_t>(argb >> 16), static_cast<uint8_t>(argb >> 8), static_cast<uint8_t>(argb),
                 static_cast<uint8_t>(argb >> 24));
}

// A pixel the file holds no data for (the file, or its compressed data,
// ends before the image is complete), where the format leaves its value
// open: transparent black, the value the host gives the rows a short stream
// lacks, so every format shows missing data alike.
constexpr uint32_t kMissing = Pixel(0, 0, 0, 0);
// A pixel the file does hold but whose value the format leaves open (an
// index beyond the colour table, a scanline shorter than its row): opaque
// black.
constexpr uint32_t kUnset = Pixel(0, 0, 0, 255);

// Stores `count` copies of `value` at `dst`.
inline void Fill(uint32_t* dst, size_t count, uint32_t value) {
    for (size_t i = 0; i < count; ++i)
        dst[i] = value;
}

// SIMD: SSE2 is part of every x86-64 target and is used where the compiler
// offers it (code tests __SSE2__); wider instruction sets are chosen at run
// time, by one CPUID query on the first decode that could use them. (Not
// __builtin_cpu_supports: it links the compiler's CPU model into the
// plug-in, whose load-time constructor asks a dozen CPUID leaves, each a
// trap to the hypervisor on a virtual machine: 57 us of a 2.6 ms one-file
// conversion of a BMP icon, in every process that loads bmp.)
#if defined(__x86_64__) || defined(__i386__)
inline bool HaveSsse3() {
    static const bool have = [] {
        unsigned a = 0, b = 0, c = 0, d = 0;
        return __get_cpuid(1, &a, &b, &c, &d) && (c & bit_SSSE3) != 0;
    }();
    return have;
}
#else
inline bool HaveSsse3() { return false; }
#endif

} // namespace pixels
