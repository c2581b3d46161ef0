// The pcx plug-in: PCX images (1 bit in one to four planes, 2, 4 and 8 bits
// in one plane, 24-bit colour in three planes), run-length encoded, into the
// raw bitmap stream.
//
// The decoder streams: the two stream headers go out as soon as the file
// header has passed its checks, then each row right after its scanline is
// decoded. 8-bit images are the exception: their colours follow the pixel
// data, so their indices are held until the palette has been read.
#pragma once

#include <cstddef>
#include <cstdint>

#include "frame.h"

// The 128-byte file header, field by field, and the two sizes computed from it.
struct s_pcxheader {
    uint8_t manufacturer;
    uint8_t version;
    uint8_t encoding;
    uint8_t bits_per_pixel; // per plane; 24 once the version 5 rule applies
    int16_t xmin, ymin, xmax, ymax;
    uint16_t hdpi, vdpi;
    uint8_t header_palette[48]; // 16 colours: red, green, blue
    uint8_t reserved;
    uint8_t planes;
    uint16_t bytes_per_line; // of one plane of one scanline
    uint16_t palette_info;
    uint16_t hscreen_size, vscreen_size;
    uint8_t filler[54];
    int32_t width;  // xmax - xmin + 1
    int32_t height; // ymax - ymin + 1
};

class PCXTrans : public frame::Translator<PCXTrans, os::CircularBuffer> {
public:
    int Decode() { return _TranslatePCX(); }

    static uint16_t _ConvertTo16bit(const unsigned char* p);
    static int16_t _ConvertTo16bitSigned(const unsigned char* p);
    // Bit of pixel x in a packed 1-bit row, the most significant bit first.
    static uint8_t _ReadPixel1(const unsigned char* row, unsigned int x) {
        return static_cast<uint8_t>((row[x >> 3] >> (7 - (x & 7))) & 1);
    }
    // Nibble of pixel x in a packed 4-bit row, the high nibble first.
    static uint8_t _ReadPixel4(const unsigned char* row, unsigned int x) {
        return static_cast<uint8_t>((x & 1) ? row[x >> 1] & 0x0F : row[x >> 1] >> 4);
    }

private:
    friend struct PCXTransProbe; // white-box tests

    // Reads and checks the header, writes the stream headers and runs the
    // converter for the depth: 0 on success (a stream cut short by the data
    // included), -1 with one message otherwise.
    int _TranslatePCX();
    // Decodes the next scanline, all `planes` planes of bytes_per_line
    // bytes; plane k goes to plane_pointers[k] for k < plane_count, the
    // others are decoded and dropped. Runs carry from plane to plane and
    // are cut at the scanline's end. Writes only inside the planes given.
    // False (with its message) when the data ends or holds the run byte 0xC0.
    bool _ReadScanlineData(s_pcxheader& header, unsigned char** plane_pointers, unsigned int plane_count);

    // The converters; each returns 0 when its rows are done or the data
    // ran out, -1 on the failures with their own messages.
    int _Translate1(s_pcxheader& header);
    int _Translate2(s_pcxheader& header);
    int _Translate4(s_pcxheader& header);
    int _Translate8(s_pcxheader& header);
    int _Translate24(s_pcxheader& header);
    // Reads the 256-colour palette that follows the last scanline and writes
    // every row; `indices` holds height rows of min(width, bytes_per_line)
    // indices, the pixels the scanlines cover.
    int _ApplyPalette8(s_pcxheader& header, unsigned char* indices);

    // Input staging: the decoder takes the input buffer in blocks and walks
    // them with a pointer; whatever it has taken and not consumed goes back
    // to the front of the input buffer when the decode ends, so the input
    // buffer loses exactly the bytes the decode consumed.
    bool _Refill();
    int _ReadBytes(uint8_t* dest, int count);
    void _ReturnUnread();

    // The row loop shared by the 1-, 2-, 4- and 24-bit converters: decodes
    // each scanline into scanline_buffer and hands it to `convert`, which
    // fills row_buffer; each finished row is written out.
    template <class Convert>
    int _RowLoop(s_pcxheader& header, unsigned int plane_count, Convert convert);

    bool _AllocateRow(int32_t width);

    frame::Buffer<uint8_t> scanline_buffer;
    frame::Buffer<uint32_t> row_buffer;
#ifdef CORVINEL_FUZZ_IMAGE_LIMIT
    // Fuzz builds take the input in small blocks, so that runs and
    // scanlines split across blocks are fuzzed too.
    static constexpr size_t kDefaultStageSize = 61;
#else
    static constexpr size_t kDefaultStageSize = size_t(64) << 10;
#endif
    size_t stage_size = kDefaultStageSize; // the block of input taken at a time; tests vary it
    frame::Buffer<uint8_t> stage;
    const uint8_t* stage_pos = nullptr;
    const uint8_t* stage_end = nullptr;
};

class PCXTransNode : public frame::Node<PCXTransNode, PCXTrans> {
public:
    static constexpr const char* kSourceType = "image/x-pcx";

    int Identify(const os::String&, const os::String&, const void* data, int len) override;
};
