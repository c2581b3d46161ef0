// The pcx plug-in: PCX images (1 bit in one to four planes, 2, 4 and 8 bits
// in one plane, 24-bit colour in three planes), run-length encoded, into the
// raw bitmap stream.
//
// The decoder streams: the two stream headers go out as soon as the file
// header has passed its checks, then each row right after its scanline is
// decoded. 8-bit images are the exception: their colours follow the pixel
// data, so their scanlines are passed over once to reach the palette and
// decoded into rows after it has been read.
//
// Names of the form _TranslateXXX and _CapitalisedWords are the host
// system's own names for these operations, kept as the host system documents
// them.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "frame.h"
#include "input_window.h"
#include "messages.h"
#include "pixels.h"

namespace pcx {

constexpr int kHeaderSize = 128;

// The whole rest of the input in one piece, read with the operations of
// frame::InputWindow that the scanline decoder uses; it never refills, and
// it can go back to an earlier offset (8-bit images read their scanlines
// twice).
class WholeInput {
public:
    WholeInput(const uint8_t* data, size_t size) : m_begin(data), m_pos(data), m_end(data + size) {}

    const uint8_t* Data() const { return m_pos; }
    size_t Available() const { return static_cast<size_t>(m_end - m_pos); }
    void Advance(size_t n) { m_pos += n; }
    bool Refill() { return false; }
    int Next() { return m_pos == m_end ? -1 : *m_pos++; }
    size_t Take(void* dest, size_t n) {
        n = std::min(n, Available());
        std::memcpy(dest, m_pos, n);
        m_pos += n;
        return n;
    }

    size_t Offset() const { return static_cast<size_t>(m_pos - m_begin); }
    void Seek(size_t offset) { m_pos = m_begin + offset; }

private:
    const uint8_t* m_begin;
    const uint8_t* m_pos;
    const uint8_t* m_end;
};

} // namespace pcx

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

    static uint16_t _ConvertTo16bit(const unsigned char* p) { return pixels::LoadLE16(p); }
    static int16_t _ConvertTo16bitSigned(const unsigned char* p) { return pixels::LoadLE16Signed(p); }
    // Bit of pixel x in a packed 1-bit row, the most significant bit first.
    static uint8_t _ReadPixel1(const unsigned char* row, unsigned int x) {
        return static_cast<uint8_t>((row[x >> 3] >> (7 - (x & 7))) & 1);
    }
    // Nibble of pixel x in a packed 4-bit row, the high nibble first.
    static uint8_t _ReadPixel4(const unsigned char* row, unsigned int x) {
        return static_cast<uint8_t>((x & 1) ? row[x >> 1] & 0x0F : row[x >> 1] >> 4);
    }

private:
    friend struct TranslatorProbe; // white-box tests

    using Window = frame::InputWindow<os::CircularBuffer>;

    // Reads and checks the header, writes the stream headers and runs the
    // converter for the depth: 0 on success (a stream cut short by the data
    // included), -1 with one message otherwise. The input buffer loses
    // exactly the bytes the decode consumed.
    int _TranslatePCX();
    // Takes the 128 header bytes out of the input and decodes them; the
    // message that ends the decode (fewer bytes), or null.
    const char* _ReadHeader(s_pcxheader& header);
    // The message that refuses the header, or null when it is accepted.
    static const char* _Refusal(const s_pcxheader& header, const frame::ImageSize& size);
    void _WriteStreamHeaders(const s_pcxheader& header, const frame::ImageSize& size);
    // Allocates the scanline and opens the window over the pixel data (the
    // whole rest of the input for 8 bits); false when memory is short.
    bool _BeginPixels(const s_pcxheader& header);
    int _Convert(s_pcxheader& header);

    // Decodes the next scanline from `in`, all `planes` planes of
    // bytes_per_line bytes; plane k goes to plane_pointers[k] for
    // k < plane_count, the others are decoded and dropped. Runs carry from
    // plane to plane and are cut at the scanline's end. Writes only inside
    // the planes given. False (with its message) when the data ends or holds
    // the run byte 0xC0.
    template <class Source>
    bool _ReadScanlineData(Source& in, s_pcxheader& header, unsigned char** plane_pointers, unsigned int plane_count);

    // The converters; each returns 0 when its rows are done or the data
    // ran out, -1 on the failures with their own messages.
    int _Translate1(s_pcxheader& header);
    int _Translate2(s_pcxheader& header);
    int _Translate4(s_pcxheader& header);
    int _Translate8(s_pcxheader& header);
    int _Translate24(s_pcxheader& header);
    // Reads the 256-colour palette at the position of `in` (right behind the
    // last scanline), then decodes the scanlines again from the start of
    // `in` straight into rows of pixels; `in` ends behind the palette.
    int _ApplyPalette8(s_pcxheader& header, pcx::WholeInput& in);

    // The row loop of the 1-, 2-, 4- and 24-bit converters: decodes each
    // scanline from the window into scanline_buffer and hands its planes to
    // `convert`, which fills row_buffer; each finished row is written out.
    template <class Convert>
    int _RowLoop(s_pcxheader& header, unsigned int plane_count, Convert convert);

    Window window{input_buffer};
    frame::Buffer<uint8_t> scanline_buffer;
    frame::Buffer<uint32_t> row_buffer;
};

class PCXTransNode : public frame::Node<PCXTransNode, PCXTrans> {
public:
    static constexpr const char* kSourceType = "image/x-pcx";

    int Identify(const os::String&, const os::String&, const void* data, int len) override;
};
