#include "host/tool/png_encode.h"

#include <libdeflate.h>
#include <zlib.h>

#include <cstring>
#include <memory>
#include <new>

namespace tool {

namespace {

enum ColourType : uint8_t { kGrey = 0, kRgb = 2, kPalette = 3, kGreyAlpha = 4, kRgba = 6 };

enum Filter : uint8_t { kNone = 0, kUp = 2 };

// Filtered rows are compressed in strips of about this many bytes (always
// whole rows, at least one), so the encoder holds a few rows, never the image.
constexpr size_t kStripBytes = 512 * 1024;

// Compression levels: index data needs a thorough search to stay as small as
// other writers' files; colour data is larger and mostly noise, where a fast
// search loses little.
constexpr int kIndexLevel = 6;
constexpr int kColourLevel = 2;

template <typename T>
std::unique_ptr<T[]> Allocate(size_t count) {
    return std::unique_ptr<T[]>(new (std::nothrow) T[count]);
}

// A stream pixel as one word: blue in the low byte, alpha in the high byte.
inline uint32_t LoadPixel(const uint8_t* p) {
    return p[0] | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

inline void PutBE32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

// The image's rows as BGRA. A row that reaches past the present bytes is
// assembled in `scratch`, its missing bytes zero (transparent black).
class RowSource {
public:
    RowSource(const PixelImage& image, uint8_t* scratch)
        : image_(image), row_bytes_(static_cast<size_t>(image.width) * 4), scratch_(scratch) {}

    const uint8_t* Row(size_t y) const {
        size_t start = y * row_bytes_;
        if (start + row_bytes_ <= image_.present_bytes)
            return image_.pixels + start;
        size_t present = start < image_.present_bytes ? image_.present_bytes - start : 0;
        if (present)
            std::memcpy(scratch_, image_.pixels + start, present);
        std::memset(scratch_ + present, 0, row_bytes_ - present);
        return scratch_;
    }

private:
    const PixelImage& image_;
    size_t row_bytes_;
    uint8_t* scratch_;
};

// Up to 256 distinct pixel words in the order first seen, found by open
// addressing in a table four times larger so that probes stay short.
class ColourSet {
public:
    static constexpr int kMax = 256;

    // The colour's index, after adding it when it is new; -1 when it would be
    // the 257th.
    int Insert(uint32_t colour) {
        for (uint32_t slot = Hash(colour);; slot = (slot + 1) & (kSlots - 1)) {
            int entry = slots_[slot];
            if (entry == 0) {
                if (count_ == kMax)
                    return -1;
                colours_[count_] = colour;
                slots_[slot] = static_cast<uint16_t>(++count_);
                return count_ - 1;
            }
            if (colours_[entry - 1] == colour)
                return entry - 1;
        }
    }

    // The index of a colour known to be in the set.
    int Find(uint32_t colour) const {
        for (uint32_t slot = Hash(colour);; slot = (slot + 1) & (kSlots - 1)) {
            int entry = slots_[slot];
            if (entry == 0 || colours_[entry - 1] == colour)
                return entry - 1;
        }
    }

    int count() const { return count_; }
    uint32_t colour(int i) const { return colours_[i]; }

private:
    static constexpr int kBits = 10;
    static constexpr uint32_t kSlots = 1u << kBits;
    static uint32_t Hash(uint32_t colour) { return (colour * 0x9E3779B1u) >> (32 - kBits); }

    uint16_t slots_[kSlots] = {};
    uint32_t colours_[kMax] = {};
    int count_ = 0;
};

// What one pass over the pixels found.
struct Analysis {
    bool opaque = true;      // every alpha is 255
    bool grey = true;        // every pixel has R = G = B
    bool few_colours = true; // at most 256 distinct pixels, all in `colours`
    ColourSet colours;
};

void Analyse(const RowSource& rows, size_t width, size_t height, Analysis& result) {
    uint32_t all_bits = ~0u;  // AND of every pixel: alpha 255 stays in the top byte
    uint32_t grey_diff = 0;   // OR of B^G and G^R over every pixel
    for (size_t y = 0; y < height; ++y) {
        const uint8_t* row = rows.Row(y);
        size_t x = 0;
        if (result.few_colours) {
            uint32_t last = ~LoadPixel(row);
            for (; x < width; ++x) {
                uint32_t w = LoadPixel(row + 4 * x);
                all_bits &= w;
                grey_diff |= (w ^ (w >> 8)) & 0xFFFF;
                if (w != last) {
                    last = w;
                    if (result.colours.Insert(w) < 0) {
                        result.few_colours = false;
                        break;
                    }
                }
            }
        }
        for (; x < width; ++x) {
            uint32_t w = LoadPixel(row + 4 * x);
            all_bits &= w;
            grey_diff |= (w ^ (w >> 8)) & 0xFFFF;
        }
        // Once neither a palette, grey nor opacity is possible, the answer is RGBA.
        if (!result.few_colours && grey_diff != 0 && (all_bits >> 24) != 0xFF)
            break;
    }
    result.opaque = (all_bits >> 24) == 0xFF;
    result.grey = grey_diff == 0;
}

// How the pixels are written.
struct Plan {
    ColourType type = kRgba;
    int depth = 8;              // bits per sample
    size_t line_bytes = 0;      // bytes of one row, without the filter byte
    Filter filter = kUp;
    int level = kColourLevel;
    int palette_size = 0;
    int alpha_entries = 0;      // palette entries up to the last non-opaque one
    uint32_t palette[ColourSet::kMax] = {};
    uint8_t remap[ColourSet::kMax] = {}; // colour set index -> palette index
};

int DepthForCount(int count) {
    return count <= 2 ? 1 : count <= 4 ? 2 : count <= 16 ? 4 : 8;
}

// The fewest bits that hold every grey level exactly (levels 0 and 255 fit
// in 1 bit, multiples of 85 in 2, of 17 in 4).
int GreyDepth(const ColourSet& colours) {
    int depth = 1;
    for (int i = 0; i < colours.count(); ++i) {
        unsigned level = colours.colour(i) & 0xFF;
        int need = level % 255 == 0 ? 1 : level % 85 == 0 ? 2 : level % 17 == 0 ? 4 : 8;
        if (need > depth)
            depth = need;
    }
    return depth;
}

void MakePlan(const Analysis& analysis, size_t width, Plan& plan) {
    int channels = 4;
    if (analysis.few_colours) {
        const ColourSet& colours = analysis.colours;
        int palette_depth = DepthForCount(colours.count());
        int grey_depth = analysis.grey && analysis.opaque ? GreyDepth(colours) : 9;
        plan.level = kIndexLevel;
        plan.filter = kNone;
        channels = 1;
        if (grey_depth <= palette_depth) {
            // As few bits as a palette and no palette chunk; grey levels also
            // suit the filters when there are many of them.
            plan.type = kGrey;
            plan.depth = grey_depth;
            if (grey_depth == 8)
                plan.filter = kUp;
        } else {
            plan.type = kPalette;
            plan.depth = palette_depth;
            // Non-opaque entries first, so the alpha chunk stops early.
            int next = 0;
            for (int pass = 0; pass < 2; ++pass)
                for (int i = 0; i < colours.count(); ++i) {
                    bool opaque = (colours.colour(i) >> 24) == 0xFF;
                    if (opaque == (pass == 1)) {
                        plan.remap[i] = static_cast<uint8_t>(next);
                        plan.palette[next++] = colours.colour(i);
                        if (!opaque)
                            plan.alpha_entries = next;
                    }
                }
            plan.palette_size = next;
        }
    } else if (analysis.grey) {
        plan.type = analysis.opaque ? kGrey : kGreyAlpha;
        channels = analysis.opaque ? 1 : 2;
    } else {
        plan.type = analysis.opaque ? kRgb : kRgba;
        channels = analysis.opaque ? 3 : 4;
    }
    plan.line_bytes = (width * static_cast<size_t>(channels * plan.depth) + 7) / 8;
}

// Packs `value(x)` for every pixel of a row at `depth` bits, leftmost pixel
// in the high bits; the last byte's unused bits are zero.
template <typename Value>
void PackRow(int depth, size_t width, Value value, uint8_t* out) {
    if (depth == 8) {
        for (size_t x = 0; x < width; ++x)
            out[x] = value(x);
        return;
    }
    const int per_byte = 8 / depth;
    size_t full = width / per_byte, x = 0;
    for (size_t i = 0; i < full; ++i) {
        unsigned byte = 0;
        for (int k = 0; k < per_byte; ++k)
            byte = byte << depth | value(x++);
        out[i] = static_cast<uint8_t>(byte);
    }
    if (x < width) {
        unsigned byte = 0;
        int k = 0;
        for (; x < width; ++x, ++k)
            byte = byte << depth | value(x);
        out[full] = static_cast<uint8_t>(byte << (depth * (per_byte - k)));
    }
}

// One BGRA row in the plan's pixel format.
void ConvertRow(const Plan& plan, const ColourSet& colours, const uint8_t* bgra, size_t width, uint8_t* out) {
    switch (plan.type) {
    case kRgba:
        for (size_t x = 0; x < width; ++x, bgra += 4, out += 4) {
            out[0] = bgra[2];
            out[1] = bgra[1];
            out[2] = bgra[0];
            out[3] = bgra[3];
        }
        break;
    case kRgb:
        for (size_t x = 0; x < width; ++x, bgra += 4, out += 3) {
            out[0] = bgra[2];
            out[1] = bgra[1];
            out[2] = bgra[0];
        }
        break;
    case kGreyAlpha:
        for (size_t x = 0; x < width; ++x, bgra += 4, out += 2) {
            out[0] = bgra[0];
            out[1] = bgra[3];
        }
        break;
    case kGrey: {
        const int shift = 8 - plan.depth; // exact levels: the top bits are the level
        PackRow(plan.depth, width, [&](size_t x) { return static_cast<unsigned>(bgra[4 * x] >> shift); }, out);
        break;
    }
    case kPalette: {
        uint32_t last = ~LoadPixel(bgra);
        unsigned index = 0;
        PackRow(plan.depth, width,
                [&](size_t x) {
                    uint32_t w = LoadPixel(bgra + 4 * x);
                    if (w != last) {
                        last = w;
                        index = plan.remap[colours.Find(w)];
                    }
                    return index;
                },
                out);
        break;
    }
    }
}

// Writes chunks to the sink, remembering whether it stopped.
class ChunkWriter {
public:
    ChunkWriter(ByteSink sink, void* context) : sink_(sink), context_(context) {}

    bool Put(const uint8_t* data, size_t size) { return sink_(data, size, context_); }

    // `chunk` holds 8 free bytes, then `size` data bytes, then 4 free bytes:
    // the length, type and CRC are filled in and the whole goes out at once.
    bool PutChunk(const char type[4], uint8_t* chunk, size_t size) {
        PutBE32(chunk, static_cast<uint32_t>(size));
        std::memcpy(chunk + 4, type, 4);
        PutBE32(chunk + 8 + size, libdeflate_crc32(0, chunk + 4, size + 4));
        return Put(chunk, size + 12);
    }

private:
    ByteSink sink_;
    void* context_;
};

// One zlib stream over all strips of filtered rows. Each strip is compressed
// on its own into whole deflate blocks. A strip that is not the last one has
// the final-block bit of its last block cleared and is followed by an empty
// stored block, which ends it on a byte boundary, so the next strip's blocks
// follow directly. The blocks of a strip are found by inflating it.
class StripDeflater {
public:
    ~StripDeflater() {
        if (compressor_)
            libdeflate_free_compressor(compressor_);
        if (inflating_)
            inflateEnd(&inflater_);
    }

    bool Init(int level, size_t strip_capacity) {
        compressor_ = libdeflate_alloc_compressor(level);
        if (!compressor_ || inflateInit2(&inflater_, -15) != Z_OK)
            return false;
        inflating_ = true;
        // Room for the chunk head, the zlib header, the blocks, the empty
        // stored block, the Adler-32 and the CRC.
        capacity_ = libdeflate_deflate_compress_bound(compressor_, strip_capacity) + 48;
        out_ = Allocate<uint8_t>(capacity_);
        window_ = Allocate<uint8_t>(kWindow);
        return out_ && window_;
    }

    // Compresses `size` bytes and hands them to `writer` as one IDAT chunk.
    // Returns false when the sink stopped or the stream could not be joined
    // (`*failed` set).
    bool Strip(const uint8_t* data, size_t size, bool last, ChunkWriter& writer, bool* failed) {
        adler_ = libdeflate_adler32(adler_, data, size);
        uint8_t* chunk = out_.get();
        size_t head = 8;
        if (first_) {
            chunk[head++] = 0x78; // deflate, 32 KiB window
            chunk[head++] = 0x9C;
            first_ = false;
        }
        uint8_t* blocks = chunk + head;
        size_t length = libdeflate_deflate_compress(compressor_, data, size, blocks, capacity_ - head - 24);
        if (length == 0) {
            *failed = true;
            return false;
        }
        if (last) {
            PutBE32(blocks + length, adler_);
            length += 4;
        } else if (!Join(blocks, &length)) {
            *failed = true;
            return false;
        }
        return writer.PutChunk("IDAT", chunk, head - 8 + length);
    }

private:
    static constexpr size_t kWindow = 64 * 1024;

    // Makes the strip's blocks continue the stream: clears the last block's
    // final bit and appends an empty, not final, stored block.
    bool Join(uint8_t* blocks, size_t* length) {
        size_t last_start = 0, end = 0;
        if (!FindLastBlock(blocks, *length, &last_start, &end))
            return false;
        blocks[last_start / 8] &= static_cast<uint8_t>(~(1u << (last_start % 8)));
        // Zero bits from the end on: a stored block's header (not final,
        // type 0), then the padding to the byte boundary.
        size_t bytes = (end + 3 + 7) / 8;
        if (end % 8)
            blocks[end / 8] &= static_cast<uint8_t>((1u << (end % 8)) - 1);
        for (size_t i = (end + 7) / 8; i < bytes; ++i)
            blocks[i] = 0;
        static const uint8_t kEmptyLength[4] = {0x00, 0x00, 0xFF, 0xFF};
        std::memcpy(blocks + bytes, kEmptyLength, 4);
        *length = bytes + 4;
        return true;
    }

    // The bit offsets of the last block's header and of the end of the
    // stream.
    bool FindLastBlock(const uint8_t* blocks, size_t length, size_t* last_start, size_t* end) {
        if (inflateReset(&inflater_) != Z_OK)
            return false;
        inflater_.next_in = const_cast<uint8_t*>(blocks);
        inflater_.avail_in = static_cast<uInt>(length);
        *last_start = 0;
        for (;;) {
            inflater_.next_out = window_.get();
            inflater_.avail_out = kWindow;
            int result = inflate(&inflater_, Z_BLOCK);
            if (result != Z_OK)
                return false; // Z_STREAM_END too: it comes only after the end is rounded to a byte
            // At the end of a block: the stream's end after the last block,
            // else the next block's start.
            size_t bit = (length - inflater_.avail_in) * 8 - (inflater_.data_type & 7);
            if (inflater_.data_type & 128) {
                if (inflater_.data_type & 64) {
                    *end = bit;
                    return true;
                }
                *last_start = bit;
            }
        }
    }

    libdeflate_compressor* compressor_ = nullptr;
    z_stream inflater_{};
    bool inflating_ = false;
    std::unique_ptr<uint8_t[]> out_;
    std::unique_ptr<uint8_t[]> window_;
    size_t capacity_ = 0;
    uint32_t adler_ = 1;
    bool first_ = true;
};

bool WriteHeaderChunks(const Plan& plan, const PixelImage& image, ChunkWriter& writer) {
    static const uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    if (!writer.Put(kSignature, sizeof kSignature))
        return false;
    uint8_t chunk[12 + 3 * ColourSet::kMax];
    uint8_t* data = chunk + 8;
    PutBE32(data, static_cast<uint32_t>(image.width));
    PutBE32(data + 4, static_cast<uint32_t>(image.height));
    data[8] = static_cast<uint8_t>(plan.depth);
    data[9] = plan.type;
    data[10] = data[11] = data[12] = 0; // deflate, adaptive filtering, no interlace
    if (!writer.PutChunk("IHDR", chunk, 13))
        return false;
    if (plan.type != kPalette)
        return true;
    for (int i = 0; i < plan.palette_size; ++i) {
        uint32_t c = plan.palette[i];
        data[3 * i] = static_cast<uint8_t>(c >> 16);
        data[3 * i + 1] = static_cast<uint8_t>(c >> 8);
        data[3 * i + 2] = static_cast<uint8_t>(c);
    }
    if (!writer.PutChunk("PLTE", chunk, 3 * static_cast<size_t>(plan.palette_size)))
        return false;
    if (plan.alpha_entries == 0)
        return true;
    for (int i = 0; i < plan.alpha_entries; ++i)
        data[i] = static_cast<uint8_t>(plan.palette[i] >> 24);
    return writer.PutChunk("tRNS", chunk, static_cast<size_t>(plan.alpha_entries));
}

} // namespace

bool EncodePng(const PixelImage& image, ByteSink sink, void* context, std::string* error) {
    if (image.width <= 0 || image.height <= 0) {
        *error = "PNG encoding failed: the image has no pixels";
        return false;
    }
    const size_t width = static_cast<size_t>(image.width), height = static_cast<size_t>(image.height);
    auto scratch = Allocate<uint8_t>(width * 4);
    auto analysis = std::unique_ptr<Analysis>(new (std::nothrow) Analysis);
    auto plan = std::unique_ptr<Plan>(new (std::nothrow) Plan);
    if (!scratch || !analysis || !plan) {
        *error = "out of memory";
        return false;
    }
    RowSource rows(image, scratch.get());
    Analyse(rows, width, height, *analysis);
    MakePlan(*analysis, width, *plan);

    const size_t line = plan->line_bytes + 1; // with its filter byte
    const size_t rows_per_strip = line >= kStripBytes ? 1 : kStripBytes / line;
    const size_t strip_capacity = rows_per_strip * line;
    auto strip = Allocate<uint8_t>(strip_capacity);
    auto previous = Allocate<uint8_t>(plan->line_bytes);
    auto current = Allocate<uint8_t>(plan->line_bytes);
    StripDeflater deflater;
    if (!strip || !previous || !current || !deflater.Init(plan->level, strip_capacity)) {
        *error = "out of memory";
        return false;
    }
    std::memset(previous.get(), 0, plan->line_bytes); // the row above the first is zero

    ChunkWriter writer(sink, context);
    if (!WriteHeaderChunks(*plan, image, writer))
        return false;
    size_t filled = 0;
    bool failed = false;
    for (size_t y = 0; y < height; ++y) {
        uint8_t* out = strip.get() + filled;
        out[0] = plan->filter;
        if (plan->filter == kNone) {
            ConvertRow(*plan, analysis->colours, rows.Row(y), width, out + 1);
        } else {
            ConvertRow(*plan, analysis->colours, rows.Row(y), width, current.get());
            const uint8_t* above = previous.get();
            const uint8_t* now = current.get();
            for (size_t i = 0; i < plan->line_bytes; ++i)
                out[1 + i] = static_cast<uint8_t>(now[i] - above[i]);
            previous.swap(current);
        }
        filled += line;
        bool last = y + 1 == height;
        if (filled == strip_capacity || last) {
            if (!deflater.Strip(strip.get(), filled, last, writer, &failed)) {
                if (failed)
                    *error = "PNG encoding failed";
                return false;
            }
            filled = 0;
        }
    }
    uint8_t end[12];
    return writer.PutChunk("IEND", end, 0);
}

} // namespace tool
