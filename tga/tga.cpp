#include "tga.h"

#include <algorithm>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "messages.h"
#include "os/debug.h"
#include "pixels.h"

using namespace tga;

namespace {

constexpr int kHeaderSize = 18;
// The reads of tga go through a window this large unless a test or the
// fuzz harness sets another; far above one packet (1 + 128 * 4 bytes) and
// one row of the widest image (65535 * 4 bytes).
constexpr size_t kWindowSize = size_t(256) << 10;
// Pixels a row buffer holds past its row: the packet loop stores a packet's
// first eight pixels whatever its length, then groups of four, so it may
// write up to seven pixels past a packet's end.
constexpr size_t kRowSlack = 7;

// Transparent black for the pixels that pixel data ending early does not
// reach; opaque black for the colours of indices the colour map does not
// cover (colour-mapped images without a colour map included) and of
// colour-map entries the file cuts off.
using pixels::kMissing;
using pixels::kUnset;
using pixels::LoadLE16;
using pixels::LoadLE32;
using pixels::Pixel;

// 5-bit channels are widened by a shift of 3 only (31 becomes 248); bit 15
// is ignored.
inline uint32_t Widen555(unsigned v) {
    return Pixel(static_cast<uint8_t>((v >> 10 & 0x1Fu) << 3), static_cast<uint8_t>((v >> 5 & 0x1Fu) << 3),
                 static_cast<uint8_t>((v & 0x1Fu) << 3), 255);
}

// One converter per kind and depth: kBytes bytes of the file make one
// output pixel. The same converter serves uncompressed rows, run packets and
// literal packets, so compression never changes a pixel.
struct Truecolor16 {
    static constexpr size_t kBytes = 2;
    uint32_t operator()(const uint8_t* p) const { return Widen555(LoadLE16(p)); }
};
struct Truecolor24 {
    static constexpr size_t kBytes = 3;
    uint32_t operator()(const uint8_t* p) const { return Pixel(p[2], p[1], p[0], 255); }
};
// 32 bits: blue, green, red and a fourth byte that is the alpha only when
// the descriptor declares 8 alpha bits.
struct Truecolor32 {
    static constexpr size_t kBytes = 4;
    uint32_t operator()(const uint8_t* p) const { return Pixel(p[2], p[1], p[0], 255); }
};
struct Truecolor32Alpha {
    static constexpr size_t kBytes = 4;
    uint32_t operator()(const uint8_t* p) const { return Pixel(p[2], p[1], p[0], p[3]); }
};
struct Grey8 {
    static constexpr size_t kBytes = 1;
    uint32_t operator()(const uint8_t* p) const { return Pixel(p[0], p[0], p[0], 255); }
};
// The grey byte, then the alpha byte.
struct Grey16 {
    static constexpr size_t kBytes = 2;
    uint32_t operator()(const uint8_t* p) const { return Pixel(p[0], p[0], p[0], p[1]); }
};
struct Mapped {
    static constexpr size_t kBytes = 1;
    const uint32_t* palette; // 256 entries
    uint32_t operator()(const uint8_t* p) const { return palette[p[0]]; }
};

// Converts `count` whole values at `src` into pixels at `dst`.
template <class Convert>
inline void ConvertValues(const Convert& convert, const uint8_t* src, size_t count, uint32_t* dst) {
    for (size_t i = 0; i < count; ++i)
        dst[i] = convert(src + Convert::kBytes * i);
}
// 24 bits: four values are three little-endian words; the rest one by one.
inline void ConvertValues(const Truecolor24& convert, const uint8_t* src, size_t count, uint32_t* dst) {
    size_t i = 0;
    for (; i + 4 <= count; i += 4, src += 12) {
        const uint32_t w0 = LoadLE32(src), w1 = LoadLE32(src + 4), w2 = LoadLE32(src + 8);
        dst[i] = pixels::FromARGB(w0 | 0xFF000000u);
        dst[i + 1] = pixels::FromARGB(w0 >> 24 | w1 << 8 | 0xFF000000u);
        dst[i + 2] = pixels::FromARGB(w1 >> 16 | w2 << 16 | 0xFF000000u);
        dst[i + 3] = pixels::FromARGB(w2 >> 8 | 0xFF000000u);
    }
    for (; i < count; ++i, src += 3)
        dst[i] = convert(src);
}
inline void ConvertValues(const Truecolor32&, const uint8_t* src, size_t count, uint32_t* dst) {
    for (size_t i = 0; i < count; ++i)
        dst[i] = pixels::FromARGB(LoadLE32(src + 4 * i) | 0xFF000000u);
}
inline void ConvertValues(const Truecolor32Alpha&, const uint8_t* src, size_t count, uint32_t* dst) {
    for (size_t i = 0; i < count; ++i)
        dst[i] = pixels::FromARGB(LoadLE32(src + 4 * i));
}

// Converts up to `count` values read through the window into pixels at
// `dst`; returns how many, fewer only when the data ends. A value that the
// window's end splits is gathered byte by byte.
template <class Convert>
int64_t ConvertFrom(TGATrans::Window& in, const Convert& convert, int64_t count, uint32_t* dst) {
    constexpr size_t B = Convert::kBytes;
    int64_t done = 0;
    while (done < count) {
        size_t n = in.Available() / B;
        if (n == 0) {
            in.Refill();
            n = in.Available() / B;
        }
        if (n == 0) {
            uint8_t value[4];
            if (in.Take(value, B) < B)
                break;
            dst[done++] = convert(value);
            continue;
        }
        n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), count - done));
        ConvertValues(convert, in.Data(), n, dst + done);
        in.Advance(n * B);
        done += static_cast<int64_t>(n);
    }
    return done;
}

// The bytes the whole-packet loops need in the window before a packet: its
// header, 128 values and the reach of a group of four values (16 bytes)
// read past its last one, so no packet there needs a check of its own.
template <class Convert>
constexpr ptrdiff_t kPacketReach = 16 + 132 * static_cast<ptrdiff_t>(Convert::kBytes);

// The bytes of the packet with header `h`: a run's one value or a
// literal's h + 1. A mask, not a branch: runs and literals alternate with no
// pattern a branch could learn, and the next header's place waits on it.
template <size_t B>
inline size_t PacketBytes(unsigned h) {
    return 1 + B + B * (h & ((h >> 7) - 1u));
}

// The converters that SSE2, where the target has it, runs on four values at
// once (Four: one load and a few shuffles): the true-colour depths of a
// photo and 8-bit grey. The others convert value by value.
#if defined(__SSE2__)
template <class Convert>
constexpr bool kWide = false;
template <>
constexpr bool kWide<Truecolor24> = true;
template <>
constexpr bool kWide<Truecolor32> = true;
template <>
constexpr bool kWide<Truecolor32Alpha> = true;
template <>
constexpr bool kWide<Grey8> = true;

inline __m128i Four(const Truecolor24&, const uint8_t* src) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src));
    const __m128i low = _mm_unpacklo_epi32(v, _mm_srli_si128(v, 3));
    const __m128i high = _mm_unpacklo_epi32(_mm_srli_si128(v, 6), _mm_srli_si128(v, 9));
    return _mm_or_si128(_mm_unpacklo_epi64(low, high), _mm_set1_epi32(static_cast<int>(0xFF000000u)));
}
inline __m128i Four(const Truecolor32&, const uint8_t* src) {
    return _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src)),
                        _mm_set1_epi32(static_cast<int>(0xFF000000u)));
}
inline __m128i Four(const Truecolor32Alpha&, const uint8_t* src) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(src));
}
inline __m128i Four(const Grey8&, const uint8_t* src) {
    int32_t bytes;
    std::memcpy(&bytes, src, 4);
    const __m128i zero = _mm_setzero_si128();
    const __m128i v = _mm_unpacklo_epi16(_mm_unpacklo_epi8(_mm_cvtsi32_si128(bytes), zero), zero);
    return _mm_or_si128(_mm_or_si128(v, _mm_slli_epi32(v, 8)),
                        _mm_or_si128(_mm_slli_epi32(v, 16), _mm_set1_epi32(static_cast<int>(0xFF000000u))));
}
#else
template <class Convert>
constexpr bool kWide = false;
#endif

// Four pixels from the four values at `src`.
template <class Convert>
inline void ConvertFour(const Convert& convert, const uint8_t* src, uint32_t* dst) {
#if defined(__SSE2__)
    if constexpr (kWide<Convert>) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), Four(convert, src));
        return;
    }
#endif
    ConvertValues(convert, src, 4, dst);
}
// How many pixels PlaceFirst stores for every packet: eight where SSE2
// converts four values at once (96 packets in 100 of the perf set's
// tga24rle are that short; a tenth faster than four), four otherwise.
template <class Convert>
constexpr size_t kFirst = kWide<Convert> ? 8 : 4;

// Stores a packet's first kFirst pixels: its run's value or its literal's
// first values, chosen by a mask, since runs and literals alternate with no
// pattern a branch could learn; returns the first value's pixel (a run's
// colour).
template <class Convert>
inline uint32_t PlaceFirst(const Convert& convert, const uint8_t* src, bool run, uint32_t* dst) {
#if defined(__SSE2__)
    if constexpr (kWide<Convert>) {
        const __m128i first = Four(convert, src);
        const __m128i second = Four(convert, src + 4 * Convert::kBytes);
        const __m128i colour = _mm_shuffle_epi32(first, 0);
        const __m128i is_run = _mm_set1_epi32(-static_cast<int>(run));
        const __m128i run_part = _mm_and_si128(is_run, colour);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), _mm_or_si128(run_part, _mm_andnot_si128(is_run, first)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 4), _mm_or_si128(run_part, _mm_andnot_si128(is_run, second)));
        return static_cast<uint32_t>(_mm_cvtsi128_si32(first));
    }
#endif
    uint32_t first[4];
    ConvertValues(convert, src, 4, first);
    const uint32_t literal = run ? 0u : ~0u;
    const uint32_t colour = first[0];
    dst[0] = colour;
    for (int i = 1; i < 4; ++i)
        dst[i] = (first[i] & literal) | (colour & ~literal);
    return colour;
}

// Decodes whole packets from [p, end) into `out` while the window holds
// kPacketReach bytes and the packet's pixels fit before `out_end`; returns
// where it stopped (the header of the packet it left), `out` moved past the
// pixels placed. Every packet stores kFirst pixels whatever its length, so
// the short packets, most of a photo's, take no branch on their kind or
// length; `out` must have kRowSlack pixels of room past `out_end`.
template <class Convert>
const uint8_t* DecodeWholePackets(const uint8_t* p, const uint8_t* end, uint32_t*& out, const uint32_t* out_end,
                                  const Convert& convert) {
    constexpr size_t B = Convert::kBytes;
    uint32_t* o = out;
    while (end - p >= kPacketReach<Convert>) {
        const unsigned h = *p;
        const size_t n = (h & 0x7Fu) + 1;
        if (n > static_cast<size_t>(out_end - o))
            break;
        const uint8_t* values = p + 1;
        const bool run = h & 0x80;
        const uint32_t colour = PlaceFirst(convert, values, run, o);
        if (n > kFirst<Convert>) {
            if (run) {
                for (size_t i = kFirst<Convert>; i < n; i += 4)
                    o[i] = o[i + 1] = o[i + 2] = o[i + 3] = colour;
            } else {
                for (size_t i = kFirst<Convert>; i < n; i += 4)
                    ConvertFour(convert, values + B * i, o + i);
            }
        }
        p += PacketBytes<B>(h);
        o += n;
    }
    out = o;
    return p;
}

// The refusal message for a type and depth, or null when they are accepted.
const char* RefusalFor(unsigned type, unsigned depth) {
    switch (type) {
    case 1:
    case 9:
        return depth == 8 ? nullptr : kRefusedMapped;
    case 2:
        return depth == 16 || depth == 24 || depth == 32 ? nullptr : kRefusedTruecolor;
    case 10:
        return depth == 16 || depth == 24 || depth == 32 ? nullptr : kRefusedTruecolorRle;
    case 3:
    case 11:
        return depth == 8 || depth == 16 ? nullptr : kRefusedGrey;
    default:
        return kRefusedType;
    }
}

// A 32-bit true-colour value keeps its fourth byte as alpha when the
// descriptor declares exactly 8 alpha bits.
bool KeepsAlpha32(const _TGAHeader& header) { return (header.image_descriptor & 0x0F) == 8; }

// Calls decode(converter) with the converter of the header's kind (types 1
// and 9 colour-mapped, 2 and 10 true-colour, 3 and 11 grey) and depth, and
// returns its result; false, with the message, for a depth the decoders do
// not know (the header checks let none through).
template <class Decode>
bool WithConverter(const _TGAHeader& header, const uint32_t* palette, const Decode& decode) {
    switch (header.image_type & 7) {
    case 1:
        return decode(Mapped{palette});
    case 2:
        switch (header.pixel_depth) {
        case 16: return decode(Truecolor16());
        case 24: return decode(Truecolor24());
        case 32: return KeepsAlpha32(header) ? decode(Truecolor32Alpha()) : decode(Truecolor32());
        default:
            dbprintf("%s", kTruecolorDepth);
            return false;
        }
    default:
        switch (header.pixel_depth) {
        case 8: return decode(Grey8());
        case 16: return decode(Grey16());
        default:
            dbprintf("%s", kGreyDepth);
            return false;
        }
    }
}

} // namespace

using tga_detail::PacketState;
using tga_detail::RowStart;

// ---------------------------------------------------------------------------

int TGATransNode::Identify(const os::String&, const os::String&, const void* data, int len) {
    if (len <= 2)
        return -1;
    const uint8_t* p = static_cast<const uint8_t*>(data);
    if (p[1] > 1)
        return -2;
    switch (p[2]) {
    case 0: case 1: case 2: case 3: case 9: case 10: case 11:
        return 0;
    default:
        return -2;
    }
}

// ---------------------------------------------------------------------------

TGATrans::TGATrans() { input_window_size = kWindowSize; }

int TGATrans::_TranslateTGA() {
    // A second decode starts afresh: nothing of the first one is kept.
    row_buffer.Release();
    row_starts.Release();
    colour_map_size = 0;
    std::fill(std::begin(palette), std::end(palette), kUnset);
    write_pos = nullptr;

    input_buffer.Seek(0, 0);
    Window in(input_buffer);
    if (!in.Begin(input_window_size)) {
        dbprintf("%s", kNoMemory);
        return -1;
    }
    _TGAHeader header;
    if (!_ReadHeader(in, header)) {
        dbprintf("%s", kNoHeader);
        return -1;
    }

    const frame::ImageSize size = frame::CheckImageSize(header.width, header.height);
    if (size.check() == frame::SizeCheck::Invalid) {
        dbprintf("%s", kInvalidSize);
        return -1;
    }
    if (header.image_descriptor & 0xC0) {
        dbprintf("%s", kInterleaved);
        return -1;
    }
    if (const char* refusal = RefusalFor(header.image_type, header.pixel_depth)) {
        dbprintf("%s", refusal);
        return -1;
    }
    if (size.check() == frame::SizeCheck::TooLarge) {
        dbprintf("%s", kNoMemory);
        return -1;
    }
    is_rle = header.image_type >= 9;

    in.Skip(header.id_length);
    data_start = kHeaderSize + header.id_length;
    if (header.colour_map_type != 0 && !_LoadColourMap(in, header))
        return -1;

    // Nothing reaches the output buffer before every check and allocation
    // has passed; after that the decode cannot fail.
    return (is_rle ? _ParseRLEData(in, header) : _ParseRowData(in, header)) ? 0 : -1;
}

bool TGATrans::_ReadHeader(Window& in, _TGAHeader& header) {
    uint8_t raw[kHeaderSize];
    if (in.Take(raw, kHeaderSize) != kHeaderSize)
        return false;
    header.id_length = raw[0];
    header.colour_map_type = raw[1];
    header.image_type = raw[2];
    header.first_entry_index = LoadLE16(raw + 3);
    header.colour_map_length = LoadLE16(raw + 5);
    header.colour_map_entry_size = raw[7];
    header.x_origin = LoadLE16(raw + 8);
    header.y_origin = LoadLE16(raw + 10);
    header.width = LoadLE16(raw + 12);
    header.height = LoadLE16(raw + 14);
    header.pixel_depth = raw[16];
    header.image_descriptor = raw[17];
    return true;
}

bool TGATrans::_LoadColourMap(Window& in, _TGAHeader& header) {
    // first_entry_index is ignored: pixel value i selects stored entry i.
    colour_map_size = header.colour_map_length;
    if (colour_map_size == 0)
        return true;
    size_t entry_bytes;
    switch (header.colour_map_entry_size) {
    case 15: case 16: entry_bytes = 2; break;
    case 24: entry_bytes = 3; break;
    case 32: entry_bytes = 4; break;
    default:
        dbprintf("%s", kEntrySize);
        return false;
    }
    data_start += static_cast<uint64_t>(colour_map_size) * entry_bytes;
    // Entries the file cuts off stay opaque black.
    const int used = std::min(colour_map_size, 256);
    for (int i = 0; i < used; ++i) {
        uint8_t p[4];
        if (in.Take(p, entry_bytes) < entry_bytes)
            return true;
        switch (entry_bytes) {
        case 2: palette[i] = Widen555(LoadLE16(p)); break;
        case 3: palette[i] = Truecolor24()(p); break;
        default: palette[i] = Pixel(p[2], p[1], p[0], p[3]); break; // alpha kept
        }
    }
    in.Skip(static_cast<uint64_t>(colour_map_size - used) * entry_bytes);
    return true;
}

void TGATrans::_NoteRows(const _TGAHeader& header, int64_t rows) {
    if (rows < header.height)
        dbprintf(kEndsEarly, static_cast<int>(rows), static_cast<int>(header.height));
}

void TGATrans::_FlipRow(const _TGAHeader& header, uint32_t* row) {
    std::reverse(row, row + header.width);
}

void TGATrans::_WriteRLEData(uint32_t colour, int64_t count) {
    pixels::Fill(write_pos, static_cast<size_t>(count), colour);
    write_pos += count;
}

// ---------------------------------------------------------------------------
// Uncompressed images. Rows go to the output top row first as they are
// decoded. A file stored top to bottom is read straight through; one stored
// bottom to top is read row by row from each row's place in the file, and
// only where the file holds it (the input's size is known), so the input is
// never positioned past its end.

bool TGATrans::_ParseRowData(Window& in, _TGAHeader& header) {
    if (header.image_type < 1 || header.image_type > 3) {
        dbprintf("%s", kUnknownType);
        return false;
    }
    return WithConverter(header, palette, [&](const auto& convert) { return _ParseRows(in, header, convert); });
}

template <class Convert>
bool TGATrans::_ParseRows(Window& in, const _TGAHeader& header, const Convert& convert) {
    const int64_t width = header.width, height = header.height;
    const uint64_t file_row = static_cast<uint64_t>(width) * Convert::kBytes;
    const uint64_t held = input_bytes > data_start ? input_bytes - data_start : 0;
    const bool top_down = header.image_descriptor & 0x20;
    // Bottom to top, one row is read per position: a window of one row
    // reads nothing that is not used.
    if (!row_buffer.Allocate(static_cast<size_t>(width)) ||
        (!top_down && !in.Begin(std::min<uint64_t>(input_window_size, file_row)))) {
        dbprintf("%s", kNoMemory);
        return false;
    }
    WriteHeaders(frame::CheckImageSize(width, height), frame::COLOR_SPACE_BGRA);

    int64_t whole_rows = 0;
    for (int64_t y = 0; y < height; ++y) {
        const int64_t r = top_down ? y : height - 1 - y; // the file's row
        write_pos = row_buffer.get();
        int64_t done = 0;
        if (static_cast<uint64_t>(r) * file_row < held) {
            if (!top_down) {
                in.Advance(in.Available());
                input_buffer.Seek(static_cast<int64_t>(data_start + static_cast<uint64_t>(r) * file_row), 0);
            }
            done = ConvertFrom(in, convert, width, write_pos);
        }
        pixels::Fill(write_pos + done, static_cast<size_t>(width - done), kMissing);
        if (done == width)
            ++whole_rows;
        if (header.image_descriptor & 0x10)
            _FlipRow(header, write_pos);
        output_buffer.Write(write_pos, static_cast<int>(width * 4));
    }
    _NoteRows(header, whole_rows);
    return true;
}

// ---------------------------------------------------------------------------
// Run-length images.

bool TGATrans::_ParseRLEData(Window& in, _TGAHeader& header) {
    if (header.image_type < 9 || header.image_type > 11) {
        dbprintf(kUnknownTypeRle, header.image_type);
        return false;
    }
    return WithConverter(header, palette, [&](const auto& convert) { return _DecodeRLE(in, header, convert); });
}

// Places the next `count` pixels of a run-length stream at write_pos, going
// on with the packet under way. Packets are not tied to rows: the caller
// asks for one row at a time and `state` carries a packet over to the next.
// Whole packets go through DecodeWholePackets; a packet at the window's
// end, at the data's end or crossing `count` is read here with every check.
// Returns how many pixels the data held; fewer than `count` means the data
// has ended (a header, a run's value or a literal's values cut off).
// write_pos must have kRowSlack pixels of room past the `count`.
template <class Convert>
int64_t TGATrans::_DecodePackets(Window& in, PacketState& state, int64_t count, const Convert& convert) {
    constexpr size_t B = Convert::kBytes;
    int64_t done = 0;
    while (done < count) {
        if (state.left == 0) {
            if (in.Available() < static_cast<size_t>(kPacketReach<Convert>))
                in.Refill();
            uint32_t* placed = write_pos;
            const uint8_t* from = in.Data();
            in.Advance(static_cast<size_t>(
                DecodeWholePackets(from, from + in.Available(), placed, write_pos + (count - done), convert) - from));
            done += placed - write_pos;
            write_pos = placed;
            if (done == count)
                break;
            uint8_t h;
            if (in.Available() > B) {
                // The header and a run's value are in the window.
                h = *in.Data();
                if (h & 0x80) {
                    state.colour = convert(in.Data() + 1);
                    in.Advance(1 + B);
                } else {
                    in.Advance(1);
                }
            } else {
                const int next = in.Next();
                if (next < 0)
                    return done;
                h = static_cast<uint8_t>(next);
                if (h & 0x80) {
                    uint8_t value[4];
                    if (in.Take(value, B) < B)
                        return done;
                    state.colour = convert(value);
                }
            }
            state.run = h & 0x80;
            state.left = (h & 0x7F) + 1;
        }
        const int64_t take = std::min(state.left, count - done);
        if (state.run) {
            _WriteRLEData(state.colour, take);
        } else if (in.Available() >= static_cast<size_t>(take) * B) {
            // The whole literal is in the window.
            ConvertValues(convert, in.Data(), static_cast<size_t>(take), write_pos);
            in.Advance(static_cast<size_t>(take) * B);
            write_pos += take;
        } else {
            const int64_t n = ConvertFrom(in, convert, take, write_pos);
            write_pos += n;
            if (n < take) {
                state.left -= n;
                return done + n;
            }
        }
        done += take;
        state.left -= take;
    }
    return done;
}

// The first walk over a run-length stream stored bottom to top: it reads
// every packet's header (and a run's value where a row starts inside the
// run) but expands no pixel, and notes in starts[r] where file row r's
// first pixel is and the packet state carried into it. Returns how many rows
// the data reaches (their first pixel is in it); `end` is set to the input
// offset where the walk stopped. Input offsets are those of the window,
// which began at the start of the input.
template <class Convert>
int64_t TGATrans::_FindRows(Window& in, const _TGAHeader& header, const Convert& convert, RowStart* starts,
                            uint64_t& end) {
    constexpr size_t B = Convert::kBytes;
    const int64_t width = header.width, height = header.height, total = width * height;
    int64_t pos = 0;   // pixels before the packet at hand
    int64_t found = 0; // rows whose start has been noted
    int64_t next_start = 0; // the first pixel of row `found`
    // The packet with header h at input offset `at` holds `n` pixels from
    // `pos` on: note every row that starts among them.
    const auto note = [&](uint64_t at, unsigned h, const uint8_t* value, int64_t n) {
        for (; found < height && next_start < pos + n; ++found, next_start += width) {
            const int64_t used = next_start - pos;
            RowStart& s = starts[found];
            s.state = PacketState();
            if (used == 0) {
                s.offset = at;
            } else if (h & 0x80) {
                s.offset = at + 1 + B;
                s.state.left = ((h & 0x7F) + 1) - used;
                s.state.run = true;
                s.state.colour = convert(value);
            } else {
                s.offset = at + 1 + static_cast<uint64_t>(used) * B;
                s.state.left = ((h & 0x7F) + 1) - used;
            }
        }
    };
    while (pos < total) {
        if (in.Available() < static_cast<size_t>(kPacketReach<Convert>))
            in.Refill();
        // Whole packets, each in the window with the longest one's reach.
        const uint8_t* const from = in.Data();
        const uint8_t* p = from;
        const uint8_t* const window_end = from + in.Available();
        while (pos < total && window_end - p >= kPacketReach<Convert>) {
            const unsigned h = *p;
            const int64_t n = (h & 0x7F) + 1;
            if (pos + n > next_start)
                note(in.Consumed() + static_cast<uint64_t>(p - from), h, p + 1, n);
            p += PacketBytes<B>(h);
            pos += n;
        }
        in.Advance(static_cast<size_t>(p - from));
        if (pos >= total)
            break;
        // One packet with every check.
        const uint64_t at = in.Consumed();
        const int next = in.Next();
        if (next < 0)
            break;
        const unsigned h = static_cast<unsigned>(next);
        const int64_t n = (h & 0x7F) + 1;
        if (h & 0x80) {
            uint8_t value[4];
            if (in.Take(value, B) < B)
                break;
            note(at, h, value, n);
            pos += n;
        } else {
            // A literal cut off still holds its whole values.
            const int64_t held = static_cast<int64_t>(in.Skip(static_cast<uint64_t>(n) * B) / B);
            note(at, h, nullptr, held);
            pos += held;
            if (held < n)
                break;
        }
    }
    end = in.Consumed();
    return found;
}

// A file stored top to bottom goes to the output row by row as it is
// decoded. One stored bottom to top is walked twice: _FindRows notes where
// each row starts, then the rows are decoded top row first, each from its
// start straight into the row buffer and out, through a window as long as
// the longest row's data. The first walk costs over a third of the decode
// (bench of the perf set's tga24rle, 4000 x 3000 from Pillow: 10 of 27 ms),
// and still beats gathering the whole image in bands and emitting it with
// the same packet loop: a conversion of that file to PAM takes 0.92 times as
// long and peaks at 74 in place of 118 MiB (the design floor, input + image
// + 4 MiB, in place of 1.6 times it). Only `bench`, whose runs find the
// bands' memory warm from the run before, shows the bands faster (676
// against 450 Mpix/s). A packet that reaches past the last pixel is cut
// there; pixels after the end of the data are kMissing.
template <class Convert>
bool TGATrans::_DecodeRLE(Window& in, const _TGAHeader& header, const Convert& convert) {
    const int64_t width = header.width, height = header.height;
    const bool top_down = header.image_descriptor & 0x20;
    if (!row_buffer.Allocate(static_cast<size_t>(width) + kRowSlack) ||
        (!top_down && !row_starts.Allocate(static_cast<size_t>(height)))) {
        dbprintf("%s", kNoMemory);
        return false;
    }
    int64_t found = height;
    if (!top_down) {
        uint64_t end = 0;
        found = _FindRows(in, header, convert, row_starts.get(), end);
        // The bytes of the longest row: each row's data ends where the next
        // one's starts.
        uint64_t longest = 0;
        for (int64_t r = 0; r < found; ++r)
            longest = std::max(longest, (r + 1 < found ? row_starts[static_cast<size_t>(r + 1)].offset : end) -
                                            row_starts[static_cast<size_t>(r)].offset);
        const uint64_t reach = static_cast<uint64_t>(kPacketReach<Convert>);
        if (!in.Begin(static_cast<size_t>(std::min<uint64_t>(input_window_size, longest + reach)))) {
            dbprintf("%s", kNoMemory);
            return false;
        }
    }
    WriteHeaders(frame::CheckImageSize(width, height), frame::COLOR_SPACE_BGRA);

    PacketState state;
    int64_t whole_rows = 0;
    bool ended = false;
    for (int64_t y = 0; y < height; ++y) {
        uint32_t* const row = row_buffer.get();
        write_pos = row;
        int64_t done = 0;
        if (top_down) {
            done = ended ? 0 : _DecodePackets(in, state, width, convert);
            ended = done < width;
        } else if (height - 1 - y < found) {
            const RowStart& start = row_starts[static_cast<size_t>(height - 1 - y)];
            in.Advance(in.Available());
            input_buffer.Seek(static_cast<int64_t>(start.offset), 0);
            state = start.state;
            done = _DecodePackets(in, state, width, convert);
        }
        if (done == width)
            ++whole_rows;
        pixels::Fill(write_pos, static_cast<size_t>(width - done), kMissing);
        if (done > 0 && (header.image_descriptor & 0x10))
            _FlipRow(header, row);
        output_buffer.Write(row, static_cast<int>(width * 4));
    }
    row_starts.Release();
    _NoteRows(header, whole_rows);
    return true;
}

CORVINEL_TRANSLATOR_PLUGIN(TGATransNode)
