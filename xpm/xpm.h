// The xpm plug-in: X pixmaps written as C source. A header string, a colour
// map of key/value strings ("c", "g", "g4", "m", "s"; "#" hexadecimal values,
// X11 colour names or "None") and one string per pixel row. The output is the
// raw bitmap stream in colour space 2: alpha 0 for transparent pixels.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "frame.h"

#include "os/string.h"

// One colour-map entry. The components are 16-bit; `pixel` is the output
// pixel as the value 0xAARRGGBB.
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
    friend struct XPMTransProbe; // white-box tests

    // The text reader. The input file is read through `window`; the reader's
    // position is window_base + window_pos, and the file's own position is
    // kept at window_base + window_fill until the decode ends.
    int _ReadChar() {
        if (window_pos == window_fill && !_Refill())
            return -1;
        return static_cast<signed char>(window[window_pos++]);
    }
    bool _SeekChar(char wanted);
    bool _ReadString(os::String& out);
    bool _SeekString(os::String needle);
    bool _Read(buf_op op, os::String& out);

    // Colour values.
    static bool _ExtractColour(const char* text, os::String& out);
    static bool _ParseColour(const char* text, XPMColour* entry);
    static bool _FindColour(os::String name, XPMColour* entry);

    int _TranslateXPM();

    bool _Refill();
    void _Rewind();
    // Reads the next string like _Read(BUF_NEXT) for a pixel row. `length`
    // is the whole string's length; `data` holds at least its first
    // min(length, row_length) bytes and stays valid until the next read.
    bool _ReadRow(size_t row_length, const uint8_t** data, size_t* length);
    void _ClearColourMap();
    void _BuildIndex(int32_t chars_per_pixel, uint32_t fallback);
    void _DecodeRow(const uint8_t* codes, int32_t width, int32_t chars_per_pixel, uint32_t fallback);

    std::map<os::String, XPMColour*> colour_map; // owns its entries

    static constexpr size_t kWindowSize = 1 << 16;
#ifdef CORVINEL_FUZZ_IMAGE_LIMIT
    // Fuzz builds read through a small window, so that strings, comments
    // and rows cross its edge all the time.
    static constexpr size_t kDefaultWindow = 61;
#else
    static constexpr size_t kDefaultWindow = kWindowSize;
#endif
    static constexpr size_t kChunkPixels = 4096;
    size_t window_size = kDefaultWindow; // at most kWindowSize; tests vary it
    size_t window_pos = 0;
    size_t window_fill = 0;
    int64_t window_base = 0;
    bool end_of_data = false;
    std::string row_text; // a row string that does not fit the window

    // The per-decode index over the colour map: a pixel's code to its output
    // pixel (bytes in stream order). One or two characters per pixel index a
    // table directly; longer codes go through an open-addressing hash table.
    std::vector<uint32_t> direct_index;
    std::vector<uint32_t> hash_slots; // 1 + entry number; 0 is empty
    std::vector<const char*> hash_codes;
    std::vector<uint32_t> hash_pixels;
    size_t hash_mask = 0;

    uint32_t pixels[kChunkPixels];
    uint8_t window[kWindowSize];
};

class XPMTransNode : public frame::Node<XPMTransNode, XPMTrans> {
public:
    static constexpr const char* kSourceType = "image/x-xpixmap";

    int Identify(const os::String&, const os::String&, const void* data, int len) override;
};
