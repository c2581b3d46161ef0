#include "tga.h"

#include <algorithm>
#include <cstring>

#include "os/debug.h"

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "pixels are assembled as 32-bit words 0xAARRGGBB stored little-endian");

namespace {

// The value of every pixel the file holds no data for: pixel data that ends
// early, indices the colour map does not cover, colour-mapped images without
// a colour map, colour-map entries cut off by the end of the file.
constexpr uint32_t kMissing = 0xFF000000u; // opaque black

constexpr int kHeaderSize = 18;

inline uint32_t Load32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
inline void Store32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }

inline uint32_t Widen555(unsigned v) {
    // 5-bit channels are widened by a shift of 3 only (31 becomes 248);
    // bit 15 is ignored.
    return 0xFF000000u | ((v & 0x1Fu) << 3) | (((v >> 5) & 0x1Fu) << 11) | (((v >> 10) & 0x1Fu) << 19);
}

// One converter per kind and depth: kBytes bytes of the file make one
// output pixel. The same converter serves uncompressed rows, run packets and
// literal packets, so compression never changes a pixel.
struct Truecolor16 {
    static constexpr int kBytes = 2;
    uint32_t operator()(const uint8_t* p) const { return Widen555(p[0] | unsigned(p[1]) << 8); }
};
struct Truecolor24 {
    static constexpr int kBytes = 3;
    uint32_t operator()(const uint8_t* p) const {
        return 0xFF000000u | p[0] | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16;
    }
};
struct Truecolor32 {
    // The fourth byte is dropped: alpha 255.
    static constexpr int kBytes = 4;
    uint32_t operator()(const uint8_t* p) const { return Load32(p) | 0xFF000000u; }
};
struct Grey8 {
    static constexpr int kBytes = 1;
    uint32_t operator()(const uint8_t* p) const { return 0xFF000000u | p[0] * 0x010101u; }
};
struct Grey16 {
    // The grey byte, then the alpha byte.
    static constexpr int kBytes = 2;
    uint32_t operator()(const uint8_t* p) const { return uint32_t(p[1]) << 24 | p[0] * 0x010101u; }
};
struct Mapped {
    static constexpr int kBytes = 1;
    const uint32_t* palette; // 256 entries
    uint32_t operator()(const uint8_t* p) const { return palette[p[0]]; }
};

// Converts `count` values at `src` into pixels at `dst`.
template <class Convert>
inline void ConvertValues(const Convert& convert, const uint8_t* src, int64_t count, uint8_t* dst) {
    for (int64_t i = 0; i < count; ++i)
        Store32(dst + 4 * i, convert(src + Convert::kBytes * i));
}
// 24 bits: every value but the last is loaded as 4 bytes, the fourth of
// which belongs to the next value and is replaced by the alpha.
inline void ConvertValues(const Truecolor24&, const uint8_t* src, int64_t count, uint8_t* dst) {
    if (count <= 0)
        return;
    int64_t i = 0;
    for (; i + 1 < count; ++i)
        Store32(dst + 4 * i, Load32(src + 3 * i) | 0xFF000000u);
    Store32(dst + 4 * i, Truecolor24()(src + 3 * i));
}

inline void Fill(uint8_t* dst, uint32_t value, int64_t count) {
    for (int64_t i = 0; i < count; ++i)
        Store32(dst + 4 * i, value);
}

inline unsigned U16(const uint8_t* p) { return p[0] | unsigned(p[1]) << 8; }

// The refusal message for a type and depth, or null when they are accepted.
const char* RefusalFor(unsigned type, unsigned depth) {
    switch (type) {
    case 1:
    case 9:
        return depth == 8 ? nullptr : "TGA image type not supported 1\n";
    case 2:
        return depth == 16 || depth == 24 || depth == 32 ? nullptr : "TGA image type not supported 2\n";
    case 10:
        return depth == 16 || depth == 24 || depth == 32 ? nullptr : "TGA image type not supported 3\n";
    case 3:
    case 11:
        return depth == 8 || depth == 16 ? nullptr : "TGA image type not supported 4\n";
    default:
        return "TGA image type not supported 5\n";
    }
}

} // namespace

namespace tga_detail {

// The input of the run-length decoders: a window over the input buffer,
// refilled in large blocks. Ensure(n) makes n bytes readable at Here()
// unless the data ends first, and returns how many are.
class Reader {
public:
    Reader(os::MemFile& file, uint8_t* buffer, size_t capacity)
        : m_file(file), m_buffer(buffer), m_capacity(capacity) {}

    void Start(int64_t offset) {
        m_file.Seek(offset, os::MemFile::SEEK_FROM_START);
        pos = m_end = 0;
        m_eof = false;
    }

    size_t Ensure(size_t need) {
        size_t have = m_end - pos;
        if (have >= need || m_eof)
            return have;
        std::memmove(m_buffer, m_buffer + pos, have);
        pos = 0;
        m_end = have;
        int want = static_cast<int>(m_capacity - m_end);
        int got = m_file.Read(m_buffer + m_end, want);
        if (got < want)
            m_eof = true; // the in-memory file hands out all it has at once
        if (got > 0)
            m_end += static_cast<size_t>(got);
        return m_end - pos;
    }
    const uint8_t* Here() const { return m_buffer + pos; }

    size_t pos = 0;

private:
    os::MemFile& m_file;
    uint8_t* m_buffer;
    size_t m_capacity;
    size_t m_end = 0;
    bool m_eof = false;
};

// Where a run-length stream stands between two pixels: the packet under way.
struct PacketState {
    int64_t left = 0; // pixels of the current packet still to place
    bool run = false;
    uint32_t colour = 0; // a run's pixel
};

} // namespace tga_detail

using tga_detail::PacketState;
using tga_detail::Reader;

namespace {

constexpr size_t kReadBlock = size_t(256) << 10; // far above one packet (1 + 128 * 4 bytes)

} // namespace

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

int TGATrans::_TranslateTGA() {
    // A second decode starts afresh: nothing of the first one is kept.
    row_buffer.Release();
    image_data.Release();
    colour_map.Release();
    colour_map_size = 0;
    std::fill(std::begin(palette), std::end(palette), kMissing);
    write_pos = nullptr;

    input_buffer.Seek(0, os::MemFile::SEEK_FROM_START);
    uint8_t raw[kHeaderSize];
    if (input_buffer.Read(raw, kHeaderSize) != kHeaderSize) {
        dbprintf("Unable to read image header\n");
        return -1;
    }
    _TGAHeader header;
    header.id_length = raw[0];
    header.colour_map_type = raw[1];
    header.image_type = raw[2];
    header.first_entry_index = static_cast<uint16_t>(U16(raw + 3));
    header.colour_map_length = static_cast<uint16_t>(U16(raw + 5));
    header.colour_map_entry_size = raw[7];
    header.x_origin = static_cast<uint16_t>(U16(raw + 8));
    header.y_origin = static_cast<uint16_t>(U16(raw + 10));
    header.width = static_cast<uint16_t>(U16(raw + 12));
    header.height = static_cast<uint16_t>(U16(raw + 14));
    header.pixel_depth = raw[16];
    header.image_descriptor = raw[17];

    const frame::ImageSize size = frame::CheckImageSize(header.width, header.height);
    if (size.check() == frame::SizeCheck::Invalid) {
        dbprintf("TGA image has invalid dimensions\n");
        return -1;
    }
    if (header.image_descriptor & 0xC0) {
        dbprintf("TGA image type not supported 6\n");
        return -1;
    }
    if (const char* refusal = RefusalFor(header.image_type, header.pixel_depth)) {
        dbprintf("%s", refusal);
        return -1;
    }
    if (size.check() == frame::SizeCheck::TooLarge) {
        dbprintf("Unable to allocate enough memory\n");
        return -1;
    }
    is_rle = header.image_type >= 9;

    input_buffer.Seek(header.id_length, os::MemFile::SEEK_FROM_CURRENT);
    data_start = kHeaderSize + header.id_length;
    if (header.colour_map_type != 0 && !_LoadColourMap(header))
        return -1;

    // Nothing reaches the output buffer before every check and allocation
    // has passed; after that the decode cannot fail.
    return (is_rle ? _ParseRLEData(header) : _ParseRowData(header)) ? 0 : -1;
}

bool TGATrans::_LoadColourMap(_TGAHeader& header) {
    // first_entry_index is ignored: pixel value i selects stored entry i.
    colour_map_size = header.colour_map_length;
    if (!colour_map.Allocate(static_cast<size_t>(colour_map_size))) {
        dbprintf("Cannot allocate colormap entries\n");
        return false;
    }
    if (colour_map_size == 0)
        return true;
    int entry_bytes;
    switch (header.colour_map_entry_size) {
    case 15: case 16: entry_bytes = 2; break;
    case 24: entry_bytes = 3; break;
    case 32: entry_bytes = 4; break;
    default:
        dbprintf("Unexpected bitdepth for colourmap entries\n");
        return false;
    }
    const int total = colour_map_size * entry_bytes; // at most 65535 * 4
    frame::Buffer<uint8_t> stored;
    if (!stored.Allocate(static_cast<size_t>(total))) {
        dbprintf("Cannot allocate colormap entries\n");
        return false;
    }
    const int got = std::max(0, input_buffer.Read(stored.get(), total));
    data_start += total;

    for (int i = 0; i < colour_map_size; ++i) {
        const uint8_t* p = stored.get() + i * entry_bytes;
        uint32_t value = kMissing; // entries the file does not hold
        if ((i + 1) * entry_bytes <= got) {
            switch (entry_bytes) {
            case 2: value = Widen555(U16(p)); break;
            case 3: value = Truecolor24()(p); break;
            default: value = Load32(p); break; // alpha kept
            }
        }
        std::memcpy(&colour_map[static_cast<size_t>(i)], &value, 4);
        if (i < 256)
            palette[i] = value;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Rows and the stream.

void TGATrans::_WriteStreamHeaders(const _TGAHeader& header) {
    WriteHeaders(frame::CheckImageSize(header.width, header.height), frame::COLOR_SPACE_BGRA);
}

void TGATrans::_WriteRow(const _TGAHeader& header) {
    if (header.image_descriptor & 0x10)
        _FlipRow(header, row_buffer.get());
    output_buffer.Write(row_buffer.get(), header.width * 4);
}

void TGATrans::_FillRow(const _TGAHeader& header, int64_t from_x) {
    Fill(write_pos, kMissing, header.width - from_x);
    write_pos += (header.width - from_x) * 4;
}

void TGATrans::_FlipRow(const _TGAHeader& header, uint8_t* row) {
    uint8_t* left = row;
    uint8_t* right = row + (int64_t(header.width) - 1) * 4;
    while (left < right) {
        uint32_t a = Load32(left), b = Load32(right);
        Store32(left, b);
        Store32(right, a);
        left += 4;
        right -= 4;
    }
}

void TGATrans::_WriteRLEData(uint32_t colour, int64_t count) {
    Fill(write_pos, colour, count);
    write_pos += count * 4;
}

int64_t TGATrans::_AvailableBytes(int64_t start, int64_t wanted) {
    // Whether the file holds the k-th byte of the pixel data (k >= 1).
    auto holds = [&](int64_t k) {
        uint8_t byte;
        return input_buffer.Seek(start + k - 1, os::MemFile::SEEK_FROM_START) >= 0 &&
               input_buffer.Read(&byte, 1) == 1;
    };
    if (wanted <= 0 || holds(wanted))
        return wanted > 0 ? wanted : 0;
    int64_t lo = 0, hi = wanted; // holds(lo) (trivially for 0), !holds(hi)
    while (hi - lo > 1) {
        int64_t mid = lo + (hi - lo) / 2;
        if (holds(mid))
            lo = mid;
        else
            hi = mid;
    }
    return lo;
}

// ---------------------------------------------------------------------------
// Uncompressed images. Rows are fixed-size, so each output row is read from
// its own place in the file, top row first, and written out at once.

bool TGATrans::_ParseRowData(_TGAHeader& header) {
    const int value_bytes = (header.pixel_depth + 7) / 8;
    const int64_t width = header.width, height = header.height;
    const int64_t file_row_bytes = width * value_bytes;
    frame::Buffer<uint8_t> file_row;
    if (!row_buffer.Allocate(static_cast<size_t>(width) * 4) ||
        !file_row.Allocate(static_cast<size_t>(file_row_bytes))) {
        dbprintf("Unable to allocate enough memory\n");
        return false;
    }
    const int64_t available = _AvailableBytes(data_start, file_row_bytes * height);
    const bool top_down = header.image_descriptor & 0x20;
    _WriteStreamHeaders(header);

    for (int64_t y = 0; y < height; ++y) {
        // Output row y is file row r; the file holds `have` bytes of it.
        const int64_t r = top_down ? y : height - 1 - y;
        const int64_t have = std::clamp<int64_t>(available - r * file_row_bytes, 0, file_row_bytes);
        const int count = static_cast<int>(have / value_bytes);
        write_pos = row_buffer.get();
        // 32-bit rows are read straight into place; the alpha is set there.
        uint8_t* src = value_bytes == 4 ? write_pos : file_row.get();
        if (count > 0) {
            input_buffer.Seek(data_start + r * file_row_bytes, os::MemFile::SEEK_FROM_START);
            input_buffer.Read(src, count * value_bytes);
        }
        bool ok;
        switch (header.image_type) {
        case 1: ok = _ParseDataForRowPseudocolor(header, src, count); break;
        case 2: ok = _ParseDataForRowTruecolor(header, src, count); break;
        case 3: ok = _ParseDataForRowGrayscale(header, src, count); break;
        default:
            dbprintf("Unknown image type when parsing\n");
            ok = false;
        }
        if (!ok)
            return false;
        _WriteRow(header);
    }
    return true;
}

// The row decoders convert `count` values at `src` into the row at
// write_pos; the rest of the row has no data in the file.
bool TGATrans::_ParseDataForRowPseudocolor(_TGAHeader& header, const uint8_t* src, int count) {
    ConvertValues(Mapped{palette}, src, count, write_pos);
    write_pos += int64_t(count) * 4;
    _FillRow(header, count);
    return true;
}

bool TGATrans::_ParseDataForRowGrayscale(_TGAHeader& header, const uint8_t* src, int count) {
    switch (header.pixel_depth) {
    case 8: ConvertValues(Grey8(), src, count, write_pos); break;
    case 16: ConvertValues(Grey16(), src, count, write_pos); break;
    default:
        dbprintf("Unexpected bitdepth for gray colour image\n");
        return false;
    }
    write_pos += int64_t(count) * 4;
    _FillRow(header, count);
    return true;
}

bool TGATrans::_ParseDataForRowTruecolor(_TGAHeader& header, const uint8_t* src, int count) {
    switch (header.pixel_depth) {
    case 16: ConvertValues(Truecolor16(), src, count, write_pos); break;
    case 24: ConvertValues(Truecolor24(), src, count, write_pos); break;
    case 32: ConvertValues(Truecolor32(), src, count, write_pos); break;
    default:
        dbprintf("Unexpected bitdepth for true colour image\n");
        return false;
    }
    write_pos += int64_t(count) * 4;
    _FillRow(header, count);
    return true;
}

// ---------------------------------------------------------------------------
// Run-length images.

bool TGATrans::_ParseRLEData(_TGAHeader& header) {
    switch (header.image_type) {
    case 9: return _ParseRLEDataPseudocolor(header);
    case 10: return _ParseRLEDataTruecolor(header);
    case 11: return _ParseRLEDataGrayscale(header);
    default:
        dbprintf("Unknown image type when parsing %d\n", header.image_type);
        return false;
    }
}

bool TGATrans::_ParseRLEDataPseudocolor(_TGAHeader& header) { return _DecodeRLE(header, Mapped{palette}); }

bool TGATrans::_ParseRLEDataGrayscale(_TGAHeader& header) {
    if (header.pixel_depth == 16)
        return _DecodeRLE(header, Grey16());
    return _DecodeRLE(header, Grey8());
}

bool TGATrans::_ParseRLEDataTruecolor(_TGAHeader& header) {
    switch (header.pixel_depth) {
    case 16: return _DecodeRLE(header, Truecolor16());
    case 24: return _DecodeRLE(header, Truecolor24());
    case 32: return _DecodeRLE(header, Truecolor32());
    default:
        dbprintf("Unexpected bitdepth for true colour image\n");
        return false;
    }
}

// Places the next `count` pixels of a run-length stream at write_pos, going
// on with the packet under way. Packets are not tied to rows: the caller
// asks for one row at a time and `state` carries a packet over to the next.
// Returns how many pixels the data held; fewer than `count` means the data
// has ended.
template <class Convert>
int64_t TGATrans::_DecodePackets(Reader& in, PacketState& state, int64_t count, const Convert& convert) {
    constexpr int B = Convert::kBytes;
    int64_t done = 0;
    while (done < count) {
        if (state.left == 0) {
            if (in.Ensure(1 + B) < 1 + B && (in.Ensure(1) < 1 || (*in.Here() & 0x80)))
                return done; // no header, or a run header without its whole value
            const uint8_t h = *in.Here();
            ++in.pos;
            state.run = h & 0x80;
            state.left = (h & 0x7F) + 1;
            if (state.run) {
                state.colour = convert(in.Here());
                in.pos += B;
            }
        }
        const int64_t take = std::min(state.left, count - done);
        if (state.run) {
            _WriteRLEData(state.colour, take);
        } else {
            // A literal header may still be followed by fewer values than it
            // announces.
            const int64_t have = static_cast<int64_t>(in.Ensure(static_cast<size_t>(take) * B)) / B;
            const int64_t n = std::min(take, have);
            ConvertValues(convert, in.Here(), n, write_pos);
            write_pos += n * 4;
            in.pos += static_cast<size_t>(n) * B;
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

// A file stored top to bottom goes to the output row by row as it is
// decoded. One stored bottom to top is gathered in image_data, each file row
// put straight into its place, and written out whole: its rows can only be
// found by decoding every packet before them, and a second walk over the
// packets costs far more than the buffer. A packet that reaches past the
// last pixel is cut there; pixels after the end of the data are kMissing.
template <class Convert>
bool TGATrans::_DecodeRLE(_TGAHeader& header, const Convert& convert) {
    const int64_t width = header.width, height = header.height;
    const int64_t row_bytes = width * 4;
    const bool top_down = header.image_descriptor & 0x20;
    frame::Buffer<uint8_t> block;
    if (!block.Allocate(kReadBlock) ||
        !(top_down ? row_buffer.Allocate(static_cast<size_t>(row_bytes))
                   : image_data.Allocate(static_cast<size_t>(row_bytes * height)))) {
        dbprintf("Unable to allocate enough memory\n");
        return false;
    }
    _WriteStreamHeaders(header);

    Reader in(input_buffer, block.get(), block.size());
    in.Start(data_start);
    PacketState state;
    bool ended = false;
    for (int64_t y = 0; y < height; ++y) {
        uint8_t* row = top_down ? row_buffer.get() : image_data.get() + (height - 1 - y) * row_bytes;
        write_pos = row;
        const int64_t done = ended ? 0 : _DecodePackets(in, state, width, convert);
        ended = done < width;
        Fill(write_pos, kMissing, width - done);
        if (done > 0 && (header.image_descriptor & 0x10))
            _FlipRow(header, row);
        if (top_down)
            output_buffer.Write(row, static_cast<int>(row_bytes));
    }
    if (!top_down) {
        output_buffer.Write(image_data.get(), static_cast<int>(row_bytes * height));
        image_data.Release();
    }
    return true;
}

CORVINEL_TRANSLATOR_PLUGIN(TGATransNode)
