// The xbm plug-in: X bitmaps, C source text with "#define NAME_width N" and
// "#define NAME_height N" lines and a "static ... NAME_bits[] = {" array of
// hexadecimal numbers, one bit per pixel (1 opaque black, 0 opaque white),
// least significant bit leftmost. The array holds 8-bit bytes (X11 form,
// "char" or "unsigned char") or 16-bit words (X10 form, "short").
#pragma once

#include <cstddef>
#include <cstdint>

#include "frame.h"

struct XBMTransTestAccess;

class XBMTrans : public frame::Translator<XBMTrans, os::MemFile> {
public:
    XBMTrans();
    int Decode() { return _TranslateXBM(); }

private:
    friend struct XBMTransTestAccess;

    // Bytes read from the input buffer ahead of the scanners. The input
    // buffer's own position stays ahead of the scanners' logical position by
    // exactly the unread part of the window; _SyncInput moves it back.
    static constexpr int kWindowSize = 64 * 1024;
    // Pixels gathered before one Write to the output buffer.
    static constexpr int kStagePixels = 16 * 1024;

    enum class DataForm { Bits8, Bits16 };

    void _InitHexTable();
    static int _ConvertToValue(char c);

    // The next byte as a signed character; -1 at the end of the data (and for
    // a 0xFF byte, which reads as the same value).
    int _ReadChar() {
        if (window_pos == window_end && !_FillWindow())
            return -1;
        return static_cast<signed char>(*window_pos++);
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

    // Starts the scanners at the first byte of the input buffer.
    void _Rewind();
    bool _FillWindow();
    // Leaves the input buffer positioned after the last byte the scanners
    // consumed, and empties the window.
    void _SyncInput();
    void _FlushPixels();
    bool _ReadBits8(int64_t width, int64_t height);
    bool _ReadBits16(int64_t width, int64_t height, bool spare_byte);

    int8_t hex_table[256];

    uint8_t window[kWindowSize];
    const uint8_t* window_pos = window;
    const uint8_t* window_end = window;

    uint8_t stage[kStagePixels * 4];
    int stage_used = 0; // bytes
};

class XBMTransNode : public frame::Node<XBMTransNode, XBMTrans> {
public:
    static constexpr const char* kSourceType = "image/x-xbitmap";

    int Identify(const os::String&, const os::String&, const void* data, int len) override;
};
