// The xbm plug-in: X bitmaps, C source text with "#define NAME_width N" and
// "#define NAME_height N" lines and a "static ... NAME_bits[] = {" array of
// hexadecimal numbers, one bit per pixel (1 opaque black, 0 opaque white),
// least significant bit leftmost. The array holds 8-bit bytes (X11 form,
// "char" or "unsigned char") or 16-bit words (X10 form, "short").
//
// Names of the form _TranslateXBM or _NextInt are the host system's own names
// for these operations, kept as its documentation gives them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "frame.h"

class XBMTrans : public frame::Translator<XBMTrans, os::MemFile> {
public:
    int Decode() { return _TranslateXBM(); }

private:
    friend struct TranslatorProbe; // white-box tests

    enum class DataForm { Bits8, Bits16 };

    // The value 0 to 15 of a hexadecimal digit character, -1 for any other.
    static int _ConvertToValue(char c);

    // The next byte as a signed character; -1 at the end of the data (and for
    // a 0xFF byte, which reads as the same value).
    int _ReadChar() {
        const int c = window.Next();
        return c < 0 ? -1 : static_cast<signed char>(c);
    }
    // Replaces `line` with the next line, without its line feed. True when the
    // line ended with a line feed, false when the data (or a 0xFF byte) did.
    bool _ReadLine(os::String& line);
    // The next number of the bit data: hexadecimal digits up to a separator
    // (tab, line feed, blank, ',' or '}'); other characters are skipped.
    // -1 when the data (or a 0xFF byte) comes first.
    int _NextInt();

    int _TranslateXBM();
    // Gathers `count` (at most 8) pixels from `bits`, least significant bit
    // first, for the output buffer.
    void _WriteValue(char bits, int count);

    // Starts the scanners at the first byte of the input buffer; a window
    // that cannot be allocated passes as std::bad_alloc.
    void _Rewind();
    // Reads more of the input into the window; false at the end of the data.
    bool _Refill();
    // Leaves the input buffer positioned after the last byte the scanners
    // consumed, and frees the window.
    void _StopReading();
    void _FlushPixels();
    bool _ReadBits8(int64_t width, int64_t height);
    bool _ReadBits16(int64_t width, int64_t height, bool spare_byte);

    frame::InputWindow<os::MemFile> window{input_buffer};

    // Pixels gathered before one Write to the output buffer. _WriteValue
    // flushes them when a data byte's eight would not fit behind them.
    static constexpr int kStagePixels = 16 * 1024;
    uint32_t stage[kStagePixels];
    int stage_used = 0; // pixels
};

class XBMTransNode : public frame::Node<XBMTransNode, XBMTrans> {
public:
    static constexpr const char* kSourceType = "image/x-xbitmap";

    int Identify(const os::String&, const os::String&, const void* data, int len) override;
};
