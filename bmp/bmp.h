// The bmp plug-in: Windows bitmaps with the 40-byte info header and OS/2
// bitmaps with the 12-byte header, at 1, 4 and 8 bits through a colour table
// (uncompressed, RLE8, RLE4) and at 24 and 32 bits uncompressed.
#pragma once

#include <cstddef>
#include <cstdint>

#include "frame.h"

// The 40-byte info header. An OS/2 header is widened into one so that one set
// of decoders serves both.
struct MSInfoHeader {
    uint32_t size = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    uint16_t planes = 0;
    uint16_t bit_count = 0;
    uint32_t compression = 0;
    uint32_t size_image = 0;
    uint32_t x_pels_per_meter = 0;
    uint32_t y_pels_per_meter = 0;
    uint32_t clr_used = 0;
    uint32_t clr_important = 0;
};

class BMPTrans : public frame::Translator<BMPTrans, os::CircularBuffer> {
public:
    int Decode() { return _TranslateBMP(); }

    static uint16_t _ConvertTo16bit(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
    static uint32_t _ConvertTo32bit(const uint8_t* p) {
        return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
    }
    // Bytes of padding that bring a stored row to a multiple of 4 bytes, and
    // the stored row's whole length. 64-bit, so no width can overflow them.
    static uint64_t _GetPadding(uint32_t width, uint16_t bit_count);
    static uint64_t _GetRowBytes(uint32_t width, uint16_t bit_count);
    // Writes the pixel `colour` (0xAARRGGBB, the alpha already 255) into
    // `count` consecutive pixels from `dst` on.
    static void _Pixelcpy(uint32_t* dst, uint32_t colour, uint32_t count) {
        for (uint32_t i = 0; i < count; ++i)
            dst[i] = colour;
    }

private:
    int _TranslateBMP();
    bool _ReadPalette(uint32_t count);
    bool _Skip(int64_t gap);
    // The colour table as 256 opaque pixels (0xFFRRGGBB).
    void _BuildColours(uint32_t* colours, unsigned entry_size) const;
    // Reads up to `count` bytes of the input buffer into `dst`; returns how many came.
    uint64_t _ReadInput(uint8_t* dst, uint64_t count);

    int _TranslateFromBMPPalette(const MSInfoHeader& header);
    int _TranslateFromBMPNoPalette(const MSInfoHeader& header);
    int _TranslateFromBMPPalette_RLE(const MSInfoHeader& header);
    // Reads the stored rows of an uncompressed image and writes them to the
    // output buffer, top row first.
    int _TranslateUncompressed(const MSInfoHeader& header, const uint32_t* colours);

    // The colour table as read: 4-byte entries after an MS header, packed
    // 3-byte entries after an OS/2 header. Entries the file does not set are 0.
    uint8_t palette[1024];
    bool ms_header = false;
    // For an OS/2 file: the bytes between the colour table (or the info header,
    // at 24 bits) and the pixel data. 64-bit: data_offset is a 32-bit count.
    int64_t os2_gap = 0;
    // Number of rows, and whether the file stores them top row first (a
    // negative height in an uncompressed MS file).
    uint32_t rows = 0;
    bool top_down = false;
};

class BMPTransNode : public frame::Node<BMPTransNode, BMPTrans> {
public:
    static constexpr const char* kSourceType = "image/bmp";

    int Identify(const os::String&, const os::String&, const void* data, int len) override;
};
