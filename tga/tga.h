// The tga plug-in: Targa images (colour-mapped, true-colour and grey, plain
// or run-length encoded, either row order and either horizontal direction)
// decoded into the raw bitmap stream.
//
// Names of the form _TranslateTGA, _TGAHeader or _ParseRowData are the host
// system's own names for these operations, kept as its documentation gives them.
#pragma once

#include <cstddef>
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

namespace tga_detail {

// Where a run-length stream stands between two pixels: the packet under way.
struct PacketState {
    int64_t left = 0; // pixels of the current packet still to place
    bool run = false;
    uint32_t colour = 0; // a run's pixel
};

// Where a file row's first pixel is in a run-length stream: the input offset
// to read on from and the packet under way there.
struct RowStart {
    uint64_t offset = 0;
    PacketState state;
};

} // namespace tga_detail

class TGATrans : public frame::Translator<TGATrans, os::MemFile> {
public:
    using Window = frame::InputWindow<os::MemFile>;

    TGATrans();

    // Counts the bytes the input buffer holds, so that the decoder never
    // positions it past its end.

    int Decode() { return _TranslateTGA(); }

private:
    friend struct TranslatorProbe; // white-box tests

    int _TranslateTGA();
    bool _ReadHeader(Window& in, _TGAHeader& header);
    bool _LoadColourMap(Window& in, _TGAHeader& header);
    bool _ParseRowData(Window& in, _TGAHeader& header);
    template <class Convert>
    bool _ParseRows(Window& in, const _TGAHeader& header, const Convert& convert);
    bool _ParseRLEData(Window& in, _TGAHeader& header);
    template <class Convert>
    bool _DecodeRLE(Window& in, const _TGAHeader& header, const Convert& convert);
    template <class Convert>
    int64_t _DecodePackets(Window& in, tga_detail::PacketState& state, int64_t count, const Convert& convert);
    template <class Convert>
    int64_t _FindRows(Window& in, const _TGAHeader& header, const Convert& convert, tga_detail::RowStart* starts,
                      uint64_t& end);
    void _WriteRLEData(uint32_t colour, int64_t count);
    static void _FlipRow(const _TGAHeader& header, uint32_t* row);
    // Says that the pixel data ended after `rows` whole rows, once per decode.
    void _NoteRows(const _TGAHeader& header, int64_t rows);

    bool is_rle = false;
    int32_t colour_map_size = 0;
    // Every 8-bit index's pixel: the colour map's entries, opaque black for
    // the indices it does not cover. Indices are 8 bits, so entries past 256
    // are passed over unread.
    uint32_t palette[256] = {};
    // Where each file row starts, only for run-length files stored bottom to
    // top: their rows are found in the order opposite to the stream's.
    frame::Buffer<tga_detail::RowStart> row_starts;
    // The output row being decoded (with room past its end, see kRowSlack).
    frame::Buffer<uint32_t> row_buffer;
    uint32_t* write_pos = nullptr;
    // Offset of the first pixel byte in the input buffer.
    uint64_t data_start = 0;
};

class TGATransNode : public frame::Node<TGATransNode, TGATrans> {
public:
    static constexpr const char* kSourceType = "image/x-targa";

    int Identify(const os::String&, const os::String&, const void* data, int len) override;
};
