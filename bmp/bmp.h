// The bmp plug-in: Windows bitmaps with the 40-byte info header and OS/2
// bitmaps with the 12-byte header, at 1, 4 and 8 bits through a colour table
// (uncompressed, RLE8, RLE4) and at 24 and 32 bits uncompressed.
//
// Names of the form _TranslateXXX and _CapitalisedWords are the host system's
// own names for these operations, kept as the host system documents them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "frame.h"
#include "input_window.h"
#include "messages.h"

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

    // Bytes of padding that bring a stored row to a multiple of 4 bytes, and
    // the stored row's whole length. 64-bit, so no width can overflow them.
    static uint64_t _GetPadding(uint32_t width, uint16_t bit_count);
    static uint64_t _GetRowBytes(uint32_t width, uint16_t bit_count);

private:
    friend struct TranslatorProbe; // white-box tests

    int _TranslateBMP();
    // The info header after its size field, with its checks; each prints its
    // message and returns false on a refusal. They set ms_header, rows and
    // top_down.
    bool _ReadMSHeader(MSInfoHeader& header);
    bool _ReadOS2Header(uint32_t data_offset, MSInfoHeader& header);
    bool _ReadPalette(uint32_t count);
    bool _Skip(uint64_t gap);
    // The colour table as 256 opaque pixels.
    void _BuildColours(uint32_t* colours, unsigned entry_size) const;
    // Bytes of input not yet taken: in the window and still in the queue.
    uint64_t _InputLeft();
    // Says, once per decode, that the data ended after `decoded` whole rows.
    void _ReportEarlyEnd(uint64_t decoded) const;

    int _TranslateFromBMPPalette(const MSInfoHeader& header);
    int _TranslateFromBMPNoPalette(const MSInfoHeader& header);
    int _TranslateFromBMPPalette_RLE(const MSInfoHeader& header);
    // Reads the stored rows of an uncompressed image and writes them to the
    // output buffer, top row first.
    int _TranslateUncompressed(const MSInfoHeader& header, const uint32_t* colours);

    // Every byte of the file is read through this window.
    frame::InputWindow<os::CircularBuffer> input{input_buffer};
    // The colour table as read: 4-byte entries after an MS header, packed
    // 3-byte entries after an OS/2 header. Entries the file does not set are 0.
    uint8_t palette[1024];
    bool ms_header = false;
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
