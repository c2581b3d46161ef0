// The tga plug-in: Targa images (colour-mapped, true-colour and grey, plain
// or run-length encoded, either row order and either horizontal direction)
// decoded into the raw bitmap stream.
#pragma once

#include <cstdint>

#include "frame.h"

// The 18-byte file header, fields as stored (little-endian on disk).
struct _TGAHeader {
    uint8_t id_length;
    uint8_t colour_map_type;
    uint8_t image_type;
    uint16_t first_entry_index;
    uint16_t colour_map_length;
    uint8_t colour_map_entry_size;
    uint16_t x_origin;
    uint16_t y_origin;
    uint16_t width;
    uint16_t height;
    uint8_t pixel_depth;
    uint8_t image_descriptor;
};

// One colour in output byte order, so its 4 bytes are a finished pixel.
struct _TGAColor {
    uint8_t blue;
    uint8_t green;
    uint8_t red;
    uint8_t alpha;
};
static_assert(sizeof(_TGAColor) == 4, "a colour is one output pixel");

namespace tga_detail {
class Reader;
struct PacketState;
} // namespace tga_detail

class TGATrans : public frame::Translator<TGATrans, os::MemFile> {
public:
    int Decode() { return _TranslateTGA(); }

private:
    int _TranslateTGA();
    bool _LoadColourMap(_TGAHeader& header);
    bool _ParseRowData(_TGAHeader& header);
    bool _ParseDataForRowPseudocolor(_TGAHeader& header, const uint8_t* src, int count);
    bool _ParseDataForRowGrayscale(_TGAHeader& header, const uint8_t* src, int count);
    bool _ParseDataForRowTruecolor(_TGAHeader& header, const uint8_t* src, int count);
    bool _ParseRLEData(_TGAHeader& header);
    bool _ParseRLEDataPseudocolor(_TGAHeader& header);
    bool _ParseRLEDataGrayscale(_TGAHeader& header);
    bool _ParseRLEDataTruecolor(_TGAHeader& header);
    template <class Convert>
    bool _DecodeRLE(_TGAHeader& header, const Convert& convert);
    void _WriteRLEData(uint32_t colour, int64_t count);
    static void _FlipRow(const _TGAHeader& header, uint8_t* row);

    template <class Convert>
    int64_t _DecodePackets(tga_detail::Reader& in, tga_detail::PacketState& state, int64_t count, const Convert& convert);
    // Mirrors row_buffer when the file runs right to left, then writes it.
    void _WriteRow(const _TGAHeader& header);
    // Fills the rest of the row at write_pos, from pixel `from_x`, with the
    // value of pixels the file holds no data for.
    void _FillRow(const _TGAHeader& header, int64_t from_x);
    void _WriteStreamHeaders(const _TGAHeader& header);

    // The pixel data's first byte and how many of its bytes the file holds
    // (at most `wanted`), found without reading past the data.
    int64_t _AvailableBytes(int64_t start, int64_t wanted);

    bool is_rle = false;
    int32_t colour_map_size = 0;
    frame::Buffer<_TGAColor> colour_map;
    // The decoded image, for run-length files stored bottom to top; top row
    // first. Released once written out.
    frame::Buffer<uint8_t> image_data;
    // Every 8-bit index's pixel: the colour map's entries, opaque black for
    // the indices it does not cover.
    uint32_t palette[256] = {};
    uint8_t* write_pos = nullptr;
    // Offset of the first pixel byte in the input buffer.
    int64_t data_start = 0;
    // The output row being decoded; write_pos points into it.
    frame::Buffer<uint8_t> row_buffer;
};

class TGATransNode : public frame::Node<TGATransNode, TGATrans> {
public:
    static constexpr const char* kSourceType = "image/x-targa";

    int Identify(const os::String&, const os::String&, const void* data, int len) override;
};
