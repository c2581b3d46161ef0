// The xpm plug-in: X pixmaps written as C source. A header string, a colour
// map of key/value strings ("c", "g", "g4", "m", "s"; "#" hexadecimal values,
// X11 colour names or "None") and one string per pixel row. The output is the
// raw bitmap stream in colour space 2: alpha 0 for transparent pixels.
//
// Names of the form _TranslateXPM, _ReadChar or color_names are the host
// system's own names for these operations, kept as its documentation gives them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "code_index.h"
#include "frame.h"

#include "os/string.h"

// One colour-map entry. The components are 16-bit; `pixel` is the output
// pixel as a stream word (pixels::Pixel: blue, green, red, alpha in memory).
struct XPMColour {
    os::String chars;
    uint16_t red = 0;
    uint16_t green = 0;
    uint16_t blue = 0;
    bool transparent = false;
    uint32_t pixel = 0;
};

class XPMTrans : public frame::Translator<XPMTrans, os::MemFile> {
public:
    XPMTrans();
    ~XPMTrans() override;

    int Decode();

    // The X11 colour database: one row per name, the same index in both
    // tables, ascending by lower-cased name (colour_names.cpp is generated).
    static constexpr int kNamedColours = 752;
    static constexpr int kLongestColourName = 22;
    static const char* const color_names[kNamedColours];
    static const uint8_t xColors[kNamedColours][3];

    enum buf_op { BUF_HEADER = 0, BUF_NEXT = 1 };

private:
    friend struct TranslatorProbe; // white-box tests

    // The text reader. Every byte comes through `window`, which _Rewind
    // starts at the first byte of the input file (a window that cannot be
    // allocated passes as std::bad_alloc).
    int _ReadChar() {
        const int c = window.Next();
        return c < 0 ? -1 : static_cast<signed char>(c);
    }
    bool _SeekChar(char wanted);
    // Reads a string's text from behind its opening quote up to its closing
    // quote (true), or up to the end of the data or a 0xFF byte (false).
    bool _ReadStringText(os::String& out);
    bool _SeekString(os::String needle);
    bool _Read(buf_op op, os::String& out);
    void _Rewind();

    // Colour values.
    static bool _ExtractColour(const char* text, os::String& out);
    static bool _ParseColour(const char* text, XPMColour* entry);
    static bool _FindColour(os::String name, XPMColour* entry);

    int _TranslateXPM();

    // Reads the next string like _Read(BUF_NEXT) for a pixel row. `length`
    // is the whole string's length; `data` holds at least its first
    // min(length, row_length) bytes and stays valid until the next read.
    bool _ReadRow(uint64_t row_length, const uint8_t** data, uint64_t* length);
    void _ClearColourMap();
    void _BuildIndex(int32_t chars_per_pixel, uint32_t fallback);
    void _DecodeRow(const uint8_t* codes, int32_t width, int32_t chars_per_pixel, uint32_t fallback);

    std::map<os::String, XPMColour*> colour_map; // owns its entries

    frame::InputWindow<os::MemFile> window{input_buffer};
    std::string row_text; // a row string that does not fit the window

    // The per-decode index over the colour map: a pixel's code to its output
    // pixel. One or two characters per pixel index a table directly; longer
    // codes go through code_index, whose lookups stay logarithmic whatever
    // the codes.
    std::vector<uint32_t> direct_index;
    XPMCodeIndex<> code_index;
    // Entries code_index examined for the pixels of the last decode.
    uint64_t index_examined = 0;

    // Pixels gathered before one Write to the output buffer (on the stack).
    static constexpr size_t kChunkPixels = 4096;
};

class XPMTransNode : public frame::Node<XPMTransNode, XPMTrans> {
public:
    static constexpr const char* kSourceType = "image/x-xpixmap";

    int Identify(const os::String&, const os::String&, const void* data, int len) override;
};
