/*
 * Writes PAM and PPM headers and pixel data into an output file. Pixels and zeros are produced
 * directly in the output's buffer: each loop asks for room, fills it and commits what it filled,
 * until the input is used up or the output fails. Callers write the header first, then the pixels,
 * then zeros for those missing.
 */
#include "host/output/netpbm.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace tool {

namespace {

bool WriteHeader(OutputFile& out, const char* header, int size) {
    // A negative snprintf result must be stopped before the cast, which would turn it into a huge
    // size.
    return size > 0 && out.Write(reinterpret_cast<const uint8_t*>(header), static_cast<size_t>(size));
}

// Converts whole BGRA pixels into the output, `Bytes` bytes per pixel
// through `put(from, into)`.
template <size_t Bytes, class Put>
bool WriteConverted(OutputFile& out, const uint8_t* data, size_t size, Put put) {
    // `size` must be a multiple of 4: whole pixels are taken off until nothing is left.
    while (size > 0) {
        size_t room;
        uint8_t* into = out.Space(room, Bytes);
        if (!into)
            return false;
        // With room for 10 bytes at 3 per pixel, 3 pixels go in and 9 bytes are committed. Asking
        // Space for at least `Bytes` ensures progress.
        const size_t pixels = std::min(room / Bytes, size / 4);
        for (size_t i = 0; i < pixels; ++i)
            put(data + 4 * i, into + Bytes * i);
        data += 4 * pixels;
        size -= 4 * pixels;
        if (!out.Advance(Bytes * pixels))
            return false;
    }
    return true;
}

} // namespace

bool WritePamHeader(OutputFile& out, int32_t width, int32_t height) {
    char header[128];
    return WriteHeader(out, header,
                       std::snprintf(header, sizeof header,
                                     "P7\nWIDTH %d\nHEIGHT %d\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n",
                                     width, height));
}

bool WritePpmHeader(OutputFile& out, int32_t width, int32_t height) {
    char header[64];
    return WriteHeader(out, header, std::snprintf(header, sizeof header, "P6\n%d %d\n255\n", width, height));
}

bool WriteRgba(OutputFile& out, const uint8_t* bgra, size_t size) {
    // BGRA to RGBA: swap the first and third byte of every pixel.
    return WriteConverted<4>(out, bgra, size, [](const uint8_t* from, uint8_t* into) {
        uint32_t v;
        std::memcpy(&v, from, 4);
        // On a little-endian machine bytes 10 20 30 FF load as 0xFF302010 and become 0xFF102030,
        // stored as 30 20 10 FF.
        v = (v & 0xFF00FF00u) | (v >> 16 & 0xFFu) | (v & 0xFFu) << 16;
        std::memcpy(into, &v, 4);
    });
}

bool WriteRgb(OutputFile& out, const uint8_t* bgra, size_t size) {
    return WriteConverted<3>(out, bgra, size, [](const uint8_t* from, uint8_t* into) {
        into[0] = from[2];
        into[1] = from[1];
        into[2] = from[0];
    });
}

bool WriteZeros(OutputFile& out, size_t size) {
    while (size > 0) {
        size_t room;
        uint8_t* into = out.Space(room);
        if (!into)
            return false;
        size_t take = std::min(room, size);
        std::memset(into, 0, take);
        size -= take;
        if (!out.Advance(take))
            return false;
    }
    return true;
}

} // namespace tool
