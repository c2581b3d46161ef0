#include "host/tool/png_encode.h"

#include "host/tool/errors.h"

#include <libdeflate.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <thread>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tool {

namespace {

enum ColourType : uint8_t { kGrey = 0, kRgb = 2, kPalette = 3, kGreyAlpha = 4, kRgba = 6 };

enum Filter : uint8_t { kNone = 0, kUp = 2 };

// Filtered rows are compressed in strips of about this many bytes (always
// whole rows, at least one), so the encoder holds a few rows, never the image.
// A strip also covers at most kStripPixels pixels: rows of 1 to 4 bits would
// otherwise make a 12 Mpix bitmap three strips of 4 Mpix, too few to keep
// four threads busy (12 strips: 10% faster, 2% larger).
constexpr size_t kStripBytes = 512 * 1024;
constexpr size_t kStripPixels = size_t(1) << 20;

// Compression levels: index data needs a thorough search to stay as small as
// other writers' files; colour data is larger and mostly noise, where a
// middling search is within a few percent of the best (a 12 Mpix photo:
// level 2 8.10 MB, 4 7.76 MB, 6 7.36 MB at more than twice the time of 4).
// With alpha, a row holds a third more bytes and a middling search falls far
// behind other writers' files; a deeper one buys it back (the same photo
// with an alpha gradient: level 4 9.26 MB, 6 8.85 MB, 7 8.57 MB at 4.3 times
// the time of 4, 8 8.28 MB at 11 times).
constexpr int kIndexLevel = 6;
constexpr int kColourLevel = 4;
constexpr int kAlphaColourLevel = 7;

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
// addressing in a table four times larger so that probes stay short. A slot
// holds the word and its index + 1 together (0: empty), so a lookup costs
// one load per probe.
class ColourSet {
public:
    static constexpr int kMax = 256;

    // The colour's index, after adding it when it is new; -1 when it would be
    // the 257th.
    int Insert(uint32_t colour) {
        for (uint32_t slot = Hash(colour);; slot = (slot + 1) & (kSlots - 1)) {
            uint64_t entry = slots_[slot];
            if (entry == 0) {
                if (count_ == kMax)
                    return -1;
                colours_[count_] = colour;
                slots_[slot] = static_cast<uint64_t>(++count_) << 32 | colour;
                return count_ - 1;
            }
            if (static_cast<uint32_t>(entry) == colour)
                return static_cast<int>(entry >> 32) - 1;
        }
    }

    // The index of a colour known to be in the set.
    int Find(uint32_t colour) const {
        for (uint32_t slot = Hash(colour);; slot = (slot + 1) & (kSlots - 1)) {
            uint64_t entry = slots_[slot];
            if (entry == 0 || static_cast<uint32_t>(entry) == colour)
                return static_cast<int>(entry >> 32) - 1;
        }
    }

    int count() const { return count_; }
    uint32_t colour(int i) const { return colours_[i]; }

private:
    static constexpr int kBits = 10;
    static constexpr uint32_t kSlots = 1u << kBits;
    static uint32_t Hash(uint32_t colour) { return (colour * 0x9E3779B1u) >> (32 - kBits); }

    uint64_t slots_[kSlots] = {};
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

#if defined(__SSE2__)
// Pixels from `x` on that equal `colour`, four at a time; returns the first
// position not yet known to hold it.
inline size_t SkipRun(const uint8_t* row, size_t x, size_t width, uint32_t colour) {
    const __m128i run = _mm_set1_epi32(static_cast<int>(colour));
    for (; x + 4 <= width; x += 4) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + 4 * x));
        if (_mm_movemask_epi8(_mm_cmpeq_epi32(v, run)) != 0xFFFF)
            break;
    }
    return x;
}
#else
inline size_t SkipRun(const uint8_t*, size_t x, size_t, uint32_t) { return x; }
#endif

// Folds pixels [x, width) into the AND of all words and the OR of their grey
// differences (B^G and G^R).
void FoldBits(const uint8_t* row, size_t x, size_t width, uint32_t& all_bits, uint32_t& grey_diff) {
#if defined(__SSE2__)
    __m128i all = _mm_set1_epi32(-1), diff = _mm_setzero_si128();
    const __m128i low = _mm_set1_epi32(0xFFFF);
    for (; x + 4 <= width; x += 4) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + 4 * x));
        all = _mm_and_si128(all, v);
        diff = _mm_or_si128(diff, _mm_and_si128(_mm_xor_si128(v, _mm_srli_epi32(v, 8)), low));
    }
    alignas(16) uint32_t a[4], d[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(a), all);
    _mm_store_si128(reinterpret_cast<__m128i*>(d), diff);
    all_bits &= a[0] & a[1] & a[2] & a[3];
    grey_diff |= d[0] | d[1] | d[2] | d[3];
#endif
    for (; x < width; ++x) {
        uint32_t w = LoadPixel(row + 4 * x);
        all_bits &= w;
        grey_diff |= (w ^ (w >> 8)) & 0xFFFF;
    }
}

// Looks at rows [first, end).
void Analyse(const RowSource& rows, size_t width, size_t first, size_t end, Analysis& result) {
    uint32_t all_bits = ~0u;  // AND of every pixel: alpha 255 stays in the top byte
    uint32_t grey_diff = 0;   // OR of B^G and G^R over every pixel
    // A pixel equal to the one before adds nothing to the set or the bits,
    // so only changes of colour are looked at while the palette holds.
    uint32_t last = ~LoadPixel(rows.Row(first));
    for (size_t y = first; y < end; ++y) {
        const uint8_t* row = rows.Row(y);
        size_t x = 0;
        if (result.few_colours) {
            while (x < width) {
                uint32_t w = LoadPixel(row + 4 * x);
                if (w == last) {
                    x = SkipRun(row, x + 1, width, last);
                    continue;
                }
                last = w;
                all_bits &= w;
                grey_diff |= (w ^ (w >> 8)) & 0xFFFF;
                ++x;
                if (result.colours.Insert(w) < 0) {
                    result.few_colours = false;
                    break;
                }
            }
        }
        if (!result.few_colours)
            FoldBits(row, x, width, all_bits, grey_diff);
        // Once neither a palette, grey nor opacity is possible, the answer is RGBA.
        if (!result.few_colours && grey_diff != 0 && (all_bits >> 24) != 0xFF)
            break;
    }
    result.opaque = (all_bits >> 24) == 0xFF;
    result.grey = grey_diff == 0;
}

// Adds what `band`, the rows after those `result` covers, found. Its new
// colours follow in the order it saw them, so the set keeps the order of
// first appearance in the whole image.
void MergeBand(const Analysis& band, Analysis& result) {
    result.opaque = result.opaque && band.opaque;
    result.grey = result.grey && band.grey;
    if (!result.few_colours)
        return;
    result.few_colours = band.few_colours;
    for (int i = 0; i < band.colours.count() && result.few_colours; ++i)
        result.few_colours = result.colours.Insert(band.colours.colour(i)) >= 0;
}

// Runs task(0) to task(count - 1): task 0 on the calling thread, the others
// each on a thread of its own, or on the calling thread when that thread
// cannot be started. Returns when every task is done.
template <typename Task>
void RunTasks(size_t count, const Task& task) {
    std::unique_ptr<std::thread[]> threads(count > 1 ? new (std::nothrow) std::thread[count - 1] : nullptr);
    size_t started = 0;
    if (threads) {
        try {
            for (; started + 1 < count; ++started)
                threads[started] = std::thread(task, started + 1);
        } catch (const std::exception&) {
            // std::system_error or std::bad_alloc: the calling thread runs the rest.
        }
    }
    task(0);
    for (size_t i = started + 1; i < count; ++i)
        task(i);
    for (size_t i = 0; i < started; ++i)
        threads[i].join();
}

// Pixels below which a band of the analysis is not worth a thread.
constexpr size_t kBandPixels = size_t{1} << 20;

// The analysis of the whole image, in bands of rows on up to `threads`
// threads when the image is large enough; the same result for any count.
// False when memory ran out.
bool AnalyseImage(const PixelImage& image, size_t width, size_t height, int threads, Analysis& result) {
    size_t bands = std::min(height, width * height / kBandPixels);
    bands = std::max<size_t>(1, std::min(bands, static_cast<size_t>(std::max(threads, 1))));
    // Each band but the first has its own result; without memory for them
    // the calling thread looks at the whole image.
    std::unique_ptr<Analysis[]> others = bands > 1 ? Allocate<Analysis>(bands - 1) : nullptr;
    std::unique_ptr<uint8_t[]> scratch = others ? Allocate<uint8_t>(width * 4 * bands) : nullptr;
    if (!scratch) {
        bands = 1;
        scratch = Allocate<uint8_t>(width * 4);
        if (!scratch)
            return false;
    }
    RunTasks(bands, [&](size_t band) {
        RowSource rows(image, scratch.get() + width * 4 * band);
        Analyse(rows, width, height * band / bands, height * (band + 1) / bands, band ? others[band - 1] : result);
    });
    for (size_t band = 1; band < bands; ++band)
        MergeBand(others[band - 1], result);
    return true;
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
        if (!analysis.opaque)
            plan.level = kAlphaColourLevel;
    }
    plan.line_bytes = (width * static_cast<size_t>(channels * plan.depth) + 7) / 8;
}

// Packs one value of `depth` bits per pixel, leftmost pixel in the high
// bits; the last byte's unused bits are zero.
void PackValues(const uint8_t* values, size_t width, int depth, uint8_t* out) {
    if (depth == 8) {
        std::memcpy(out, values, width);
        return;
    }
    const int per_byte = 8 / depth;
    size_t full = width / per_byte, x = 0, i = 0;
#if defined(__SSE2__)
    if (depth == 1) {
        // Bit 7 of each value byte gathered by movemask, lowest pixel in bit 0:
        // reversed per byte, two output bytes per 16 pixels.
        static const uint8_t kReverse4[16] = {0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15};
        for (; i + 2 <= full; i += 2, x += 16) {
            __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(values + x));
            unsigned bits = static_cast<unsigned>(_mm_movemask_epi8(_mm_slli_epi16(v, 7)));
            out[i] = static_cast<uint8_t>(kReverse4[bits & 15] << 4 | kReverse4[bits >> 4 & 15]);
            out[i + 1] = static_cast<uint8_t>(kReverse4[bits >> 8 & 15] << 4 | kReverse4[bits >> 12]);
        }
    }
#endif
    for (; i < full; ++i) {
        unsigned byte = 0;
        for (int k = 0; k < per_byte; ++k)
            byte = byte << depth | values[x++];
        out[i] = static_cast<uint8_t>(byte);
    }
    if (x < width) {
        unsigned byte = 0;
        int k = 0;
        for (; x < width; ++x, ++k)
            byte = byte << depth | values[x];
        out[full] = static_cast<uint8_t>(byte << (depth * (per_byte - k)));
    }
}

// The palette index of every pixel of a row, one byte each.
void IndexRow(const Plan& plan, const ColourSet& colours, const uint8_t* bgra, size_t width, uint8_t* values) {
    uint32_t last = ~LoadPixel(bgra);
    uint8_t index = 0;
    for (size_t x = 0; x < width;) {
        uint32_t w = LoadPixel(bgra + 4 * x);
        if (w == last) {
            size_t run_end = SkipRun(bgra, x + 1, width, last);
            std::memset(values + x, index, run_end - x);
            x = run_end;
            continue;
        }
        last = w;
        index = plan.remap[colours.Find(w)];
        values[x++] = index;
    }
}

// The grey level of every pixel of a row at `depth` bits (exact levels: the
// top bits are the level), one byte each.
void LevelRow(int depth, const uint8_t* bgra, size_t width, uint8_t* values) {
    const int shift = 8 - depth;
    size_t x = 0;
#if defined(__SSE2__)
    const __m128i low = _mm_set1_epi32(0xFF);
    const __m128i keep = _mm_set1_epi8(static_cast<char>(0xFF >> shift));
    for (; x + 16 <= width; x += 16) {
        const __m128i* p = reinterpret_cast<const __m128i*>(bgra + 4 * x);
        __m128i a = _mm_packs_epi32(_mm_and_si128(_mm_loadu_si128(p), low), _mm_and_si128(_mm_loadu_si128(p + 1), low));
        __m128i b = _mm_packs_epi32(_mm_and_si128(_mm_loadu_si128(p + 2), low), _mm_and_si128(_mm_loadu_si128(p + 3), low));
        __m128i v = _mm_and_si128(_mm_srli_epi16(_mm_packus_epi16(a, b), shift), keep);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(values + x), v);
    }
#endif
    for (; x < width; ++x)
        values[x] = static_cast<uint8_t>(bgra[4 * x] >> shift);
}

// Bytewise a - b of four bytes at once.
inline uint32_t SubBytes(uint32_t a, uint32_t b) {
    return ((a | 0x80808080u) - (b & 0x7F7F7F7Fu)) ^ ((a ^ ~b) & 0x80808080u);
}

// Up-filtered colour rows: each pixel word less the one above, bytewise, then
// reordered by `order` into the first `Bytes` bytes of its output.
template <size_t Bytes, typename Order>
void UpRow(const uint8_t* bgra, size_t width, uint8_t* out, uint8_t* above, Order order) {
    for (size_t x = 0; x < width; ++x) {
        uint32_t now = LoadPixel(bgra + 4 * x), up;
        std::memcpy(&up, above + 4 * x, 4);
        std::memcpy(above + 4 * x, &now, 4);
        uint32_t word = order(SubBytes(now, up));
        // A whole word overlaps the next pixel's bytes, which it then
        // overwrites; the last pixel writes only its own.
        const size_t n = x + 1 < width ? 4 : Bytes;
        for (size_t i = 0; i < n; ++i)
            out[Bytes * x + i] = static_cast<uint8_t>(word >> (8 * i));
    }
}

// One BGRA row in the plan's pixel format, filtered into `out`. With the Up
// filter, `above` holds the row above (BGRA for colour rows, else in the
// plan's format) and is replaced by this one; `values` is a scratch row of
// one byte per pixel.
void ConvertRow(const Plan& plan, const ColourSet& colours, const uint8_t* bgra, size_t width, uint8_t* out,
                uint8_t* above, uint8_t* values) {
    switch (plan.type) {
    case kRgba: // R G B A: blue and red swap
        UpRow<4>(bgra, width, out, above, [](uint32_t w) { return (w & 0xFF00FF00u) | (w >> 16 & 0xFF) | (w & 0xFF) << 16; });
        return;
    case kRgb: // R G B
        UpRow<3>(bgra, width, out, above, [](uint32_t w) { return __builtin_bswap32(w) >> 8; });
        return;
    case kGreyAlpha: // the level (blue) and alpha
        UpRow<2>(bgra, width, out, above, [](uint32_t w) { return (w & 0xFF) | (w >> 16 & 0xFF00); });
        return;
    case kGrey:
        LevelRow(plan.depth, bgra, width, values);
        break;
    case kPalette:
        IndexRow(plan, colours, bgra, width, values);
        break;
    }
    if (plan.filter == kUp) {
        for (size_t x = 0; x < width; ++x) {
            out[x] = static_cast<uint8_t>(values[x] - above[x]);
            above[x] = values[x];
        }
    } else {
        PackValues(values, width, plan.depth, out);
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

// Walks the blocks of a deflate stream without producing its data, to find
// where the last block starts and where the stream ends. Codes are decoded
// through one table per alphabet indexed by the next `max_length` bits.
// Reads may look up to 8 bytes past the stream's end; the caller's buffer
// must have them.
class BlockWalker {
public:
    // The bit offsets of the last block's header and of the end of the
    // stream; false when the data is not a complete deflate stream.
    bool FindLastBlock(const uint8_t* data, size_t length, size_t* last_start, size_t* end) {
        data_ = data;
        limit_ = length * 8;
        pos_ = 0;
        for (;;) {
            size_t start = pos_;
            unsigned header = static_cast<unsigned>(Take(3));
            unsigned type = header >> 1;
            bool ok = type == 0 ? SkipStored() : type == 1 ? SkipCodes(FixedTables()) : type == 2 && ReadTables() && SkipCodes(dynamic_);
            if (!ok || pos_ > limit_)
                return false;
            if (header & 1) {
                *last_start = start;
                *end = pos_;
                return true;
            }
        }
    }

private:
    static constexpr int kMaxBits = 15;
    static constexpr int kLitLenSymbols = 288, kDistSymbols = 32;

    struct Table {
        int max_length = 0;
        uint16_t entries[1 << kMaxBits]; // symbol << 4 | code length; 0: no code
    };
    struct Tables {
        Table litlen, dist;
    };

    uint64_t Peek() const {
        uint64_t word;
        std::memcpy(&word, data_ + (pos_ >> 3), 8);
        return word >> (pos_ & 7);
    }
    uint64_t Take(int bits) {
        uint64_t value = Peek() & ((uint64_t{1} << bits) - 1);
        pos_ += static_cast<size_t>(bits);
        return value;
    }
    // The next symbol of `table`, or -1 for a bit pattern that is no code.
    int Decode(const Table& table) {
        unsigned entry = table.entries[Peek() & ((1u << table.max_length) - 1)];
        pos_ += entry & 15;
        return entry ? static_cast<int>(entry >> 4) : -1;
    }

    // Canonical codes from their lengths; false when the lengths
    // over-subscribe the code space. A code without symbols (a block without
    // distances) makes every pattern no code.
    static bool Build(const uint8_t* lengths, int count, Table& table) {
        int counts[kMaxBits + 1] = {};
        for (int i = 0; i < count; ++i)
            ++counts[lengths[i]];
        counts[0] = 0;
        int max_length = 0, left = 1;
        for (int len = 1; len <= kMaxBits; ++len) {
            left = 2 * left - counts[len];
            if (left < 0)
                return false;
            if (counts[len])
                max_length = len;
        }
        table.max_length = max_length ? max_length : 1;
        std::memset(table.entries, 0, sizeof(uint16_t) << table.max_length);
        unsigned next[kMaxBits + 2] = {};
        for (int len = 1; len <= kMaxBits; ++len)
            next[len + 1] = (next[len] + static_cast<unsigned>(counts[len])) << 1;
        for (int symbol = 0; symbol < count; ++symbol) {
            int len = lengths[symbol];
            if (!len)
                continue;
            unsigned code = next[len]++, reversed = 0;
            for (int i = 0; i < len; ++i)
                reversed |= (code >> i & 1) << (len - 1 - i);
            for (unsigned i = reversed; i < (1u << max_length); i += 1u << len)
                table.entries[i] = static_cast<uint16_t>(symbol << 4 | len);
        }
        return true;
    }

    const Tables& FixedTables() {
        if (!fixed_ready_) {
            uint8_t lengths[kLitLenSymbols];
            for (int i = 0; i < kLitLenSymbols; ++i)
                lengths[i] = i < 144 ? 8 : i < 256 ? 9 : i < 280 ? 7 : 8;
            Build(lengths, kLitLenSymbols, fixed_.litlen);
            std::memset(lengths, 5, kDistSymbols);
            Build(lengths, kDistSymbols, fixed_.dist);
            fixed_ready_ = true;
        }
        return fixed_;
    }

    bool ReadTables() {
        static const uint8_t kOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
        int litlen_count = static_cast<int>(Take(5)) + 257;
        int dist_count = static_cast<int>(Take(5)) + 1;
        int code_count = static_cast<int>(Take(4)) + 4;
        uint8_t code_lengths[19] = {};
        for (int i = 0; i < code_count; ++i)
            code_lengths[kOrder[i]] = static_cast<uint8_t>(Take(3));
        Table& codes = dynamic_.dist; // free until the distance lengths are read
        if (!Build(code_lengths, 19, codes))
            return false;
        uint8_t lengths[kLitLenSymbols + kDistSymbols] = {};
        const int total = litlen_count + dist_count;
        for (int i = 0; i < total;) {
            if (pos_ > limit_)
                return false;
            int symbol = Decode(codes);
            if (symbol < 0)
                return false;
            if (symbol < 16) {
                lengths[i++] = static_cast<uint8_t>(symbol);
                continue;
            }
            int repeat;
            uint8_t value = 0;
            if (symbol == 16) {
                if (i == 0)
                    return false;
                value = lengths[i - 1];
                repeat = 3 + static_cast<int>(Take(2));
            } else {
                repeat = symbol == 17 ? 3 + static_cast<int>(Take(3)) : 11 + static_cast<int>(Take(7));
            }
            if (i + repeat > total)
                return false;
            std::memset(lengths + i, value, static_cast<size_t>(repeat));
            i += repeat;
        }
        return Build(lengths, litlen_count, dynamic_.litlen) && Build(lengths + litlen_count, dist_count, dynamic_.dist);
    }

    bool SkipStored() {
        pos_ = (pos_ + 7) & ~size_t{7};
        if (pos_ + 32 > limit_)
            return false;
        unsigned length = static_cast<unsigned>(Take(16));
        unsigned inverse = static_cast<unsigned>(Take(16));
        if ((length ^ inverse) != 0xFFFF)
            return false;
        pos_ += static_cast<size_t>(length) * 8;
        return true;
    }

    // Skips symbols up to the end-of-block code.
    bool SkipCodes(const Tables& tables) {
        static const uint8_t kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
        for (;;) {
            if (pos_ > limit_)
                return false;
            int symbol = Decode(tables.litlen);
            if (symbol < 256) {
                if (symbol < 0)
                    return false;
                continue;
            }
            if (symbol == 256)
                return true;
            if (symbol > 285)
                return false;
            pos_ += kLengthExtra[symbol - 257];
            int dist = Decode(tables.dist);
            if (dist < 0 || dist > 29)
                return false;
            pos_ += static_cast<size_t>(dist < 4 ? 0 : dist / 2 - 1);
        }
    }

    const uint8_t* data_ = nullptr;
    size_t limit_ = 0;
    size_t pos_ = 0;
    bool fixed_ready_ = false;
    Tables fixed_;
    Tables dynamic_;
};

// The Adler-32 of A followed by B, from the checksums of each (both begun
// at 1) and the length of B.
uint32_t CombineAdler(uint32_t a, uint32_t b, size_t b_length) {
    constexpr uint64_t kModulus = 65521;
    const uint64_t rem = b_length % kModulus, a1 = a & 0xFFFF, a2 = a >> 16;
    const uint64_t s1 = (a1 + (b & 0xFFFF) + kModulus - 1) % kModulus;
    const uint64_t s2 = (a2 + (b >> 16) + rem * a1 + kModulus - rem) % kModulus;
    return static_cast<uint32_t>(s2 << 16 | s1);
}

// What every strip's encoding reads; fixed before the first strip.
struct StripLayout {
    const PixelImage* image = nullptr;
    const Plan* plan = nullptr;
    const ColourSet* colours = nullptr;
    size_t width = 0, height = 0;
    size_t line = 0;           // bytes of a filtered row with its filter byte
    size_t rows_per_strip = 0;
    size_t strips = 0;
    size_t strip_bytes = 0;    // filtered bytes of a full strip
    size_t above_bytes = 0;    // the Up filter's row above
    size_t chunk_capacity = 0; // a compressed strip as one IDAT chunk
};

// One strip compressed into an IDAT chunk that still lacks its length, type
// and CRC (and, in the last strip, the stream's Adler-32).
struct CompressedStrip {
    std::unique_ptr<uint8_t[]> chunk;
    size_t data_bytes = 0;     // of the chunk's data, so far
    size_t filtered_bytes = 0; // the strip's filtered rows, which `adler` covers
    uint32_t adler = 1;
    bool ready = false;        // compressed and not yet written
    bool ok = false;           // false: the strip could not be compressed
};

// One zlib stream over all strips of filtered rows. Each strip is compressed
// on its own into whole deflate blocks. A strip that is not the last one has
// the final-block bit of its last block cleared and is followed by an empty
// stored block, which ends it on a byte boundary, so the next strip's blocks
// follow directly. The blocks of a strip are found by walking its codes.
// A strip needs nothing of another strip's output, so any thread may
// compress it; each StripCompressor belongs to one thread at a time.
class StripCompressor {
public:
    ~StripCompressor() {
        if (compressor_)
            libdeflate_free_compressor(compressor_);
    }

    bool Init(const StripLayout& layout) {
        compressor_ = libdeflate_alloc_compressor(layout.plan->level);
        walker_.reset(new (std::nothrow) BlockWalker);
        filtered_ = Allocate<uint8_t>(layout.strip_bytes);
        scratch_ = Allocate<uint8_t>(layout.width * 4);
        above_ = Allocate<uint8_t>(layout.above_bytes);
        values_ = Allocate<uint8_t>(layout.width);
        return compressor_ && walker_ && filtered_ && scratch_ && above_ && values_;
    }

    // The most a strip's chunk can need, with room for the chunk head, the
    // zlib header, the blocks, the empty stored block, the Adler-32 and the CRC.
    size_t ChunkCapacity(size_t strip_bytes) const {
        return libdeflate_deflate_compress_bound(compressor_, strip_bytes) + 48;
    }

    // Filters and compresses strip `index` into `out`; false when its blocks
    // could not be made or joined.
    bool Compress(const StripLayout& layout, size_t index, CompressedStrip& out) {
        const Plan& plan = *layout.plan;
        const size_t first = index * layout.rows_per_strip;
        const size_t end = std::min(first + layout.rows_per_strip, layout.height);
        RowSource rows(*layout.image, scratch_.get());
        uint8_t* filtered = filtered_.get();
        if (plan.filter == kUp) {
            // The row above the strip is converted too, which leaves `above`
            // as the rows before would have; its output is overwritten.
            if (first == 0)
                std::memset(above_.get(), 0, layout.above_bytes);
            else
                ConvertRow(plan, *layout.colours, rows.Row(first - 1), layout.width, filtered + 1, above_.get(),
                           values_.get());
        }
        size_t size = 0;
        for (size_t y = first; y < end; ++y, size += layout.line) {
            filtered[size] = plan.filter;
            ConvertRow(plan, *layout.colours, rows.Row(y), layout.width, filtered + size + 1, above_.get(),
                       values_.get());
        }
        out.filtered_bytes = size;
        out.adler = libdeflate_adler32(1, filtered, size);

        uint8_t* chunk = out.chunk.get();
        size_t head = 8;
        if (index == 0) {
            chunk[head++] = 0x78; // deflate, 32 KiB window
            chunk[head++] = 0x9C;
        }
        uint8_t* blocks = chunk + head;
        size_t length = libdeflate_deflate_compress(compressor_, filtered, size, blocks,
                                                    layout.chunk_capacity - head - kTail);
        if (length == 0)
            return false;
        if (end < layout.height) {
            std::memset(blocks + length, 0, kTail); // defined bytes for the walker's look-ahead
            if (!Join(blocks, &length))
                return false;
        }
        out.data_bytes = head - 8 + length;
        return true;
    }

private:
    // Bytes kept free after the blocks: the joining stored block or the
    // Adler-32 and the CRC, and the walker's look-ahead.
    static constexpr size_t kTail = 24;

    // Makes the strip's blocks continue the stream: clears the last block's
    // final bit and appends an empty, not final, stored block.
    bool Join(uint8_t* blocks, size_t* length) {
        size_t last_start = 0, end = 0;
        if (!walker_->FindLastBlock(blocks, *length, &last_start, &end))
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

    libdeflate_compressor* compressor_ = nullptr;
    std::unique_ptr<BlockWalker> walker_;
    std::unique_ptr<uint8_t[]> filtered_, scratch_, above_, values_;
};

// Compresses the strips on the calling thread and up to `threads` - 1
// workers and writes them, from the calling thread only, strictly in order
// as soon as the next one is ready. Strip k is compressed into slot
// k % slots and is claimed only once strip k - slots has been written, so
// at most `slots` compressed strips are held. Memory or threads that cannot
// be had make the pipeline narrower, down to the calling thread alone.
class StripPipeline {
public:
    enum Result { kWritten, kStopped, kFailed };

    explicit StripPipeline(const StripLayout& layout) : layout_(layout) {}

    ~StripPipeline() { JoinWorkers(); }

    // Takes the memory for up to `threads` compressors; false when not even
    // one fits.
    bool Prepare(int threads) {
        size_t want = threads > 1 ? std::min(static_cast<size_t>(threads), layout_.strips) : 1;
        compressors_ = Allocate<StripCompressor>(want);
        if (!compressors_ && want > 1)
            compressors_ = Allocate<StripCompressor>(want = 1);
        if (!compressors_)
            return false;
        while (compressor_count_ < want && compressors_[compressor_count_].Init(layout_))
            ++compressor_count_;
        if (compressor_count_ == 0)
            return false;
        layout_.chunk_capacity = compressors_[0].ChunkCapacity(layout_.strip_bytes);
        // One strip in hand while the calling thread works alone; else two
        // for every thread, so that none waits while the next is written.
        size_t want_slots = compressor_count_ == 1 ? 1 : 2 * compressor_count_;
        slots_ = Allocate<CompressedStrip>(want_slots);
        if (!slots_ && want_slots > 1)
            slots_ = Allocate<CompressedStrip>(want_slots = 1);
        if (!slots_)
            return false;
        while (slot_count_ < want_slots && (slots_[slot_count_].chunk = Allocate<uint8_t>(layout_.chunk_capacity)))
            ++slot_count_;
        if (slot_count_ == 0)
            return false;
        compressor_count_ = std::min(compressor_count_, slot_count_);
        return true;
    }

    Result Run(ChunkWriter& writer) {
        StartWorkers();
        std::unique_lock<std::mutex> lock(mutex_);
        Result result = kWritten;
        while (written_ < layout_.strips) {
            CompressedStrip& next = slots_[written_ % slot_count_];
            if (next.ready) {
                lock.unlock();
                bool put = next.ok && Write(next, writer);
                lock.lock();
                if (!put) {
                    result = next.ok ? kStopped : kFailed;
                    break;
                }
                next.ready = false;
                ++written_;
                claimable_.notify_all();
                continue;
            }
            size_t index;
            if (Claim(&index)) {
                lock.unlock();
                Compress(compressors_[0], index, lock);
                continue;
            }
            ready_.wait(lock);
        }
        stopping_ = true;
        claimable_.notify_all();
        lock.unlock();
        JoinWorkers();
        return result;
    }

private:
    // Starts up to one worker per compressor beyond the first; a thread that
    // cannot be started leaves the work to the ones that could.
    void StartWorkers() {
        if (compressor_count_ < 2)
            return;
        workers_ = std::unique_ptr<std::thread[]>(new (std::nothrow) std::thread[compressor_count_ - 1]);
        if (!workers_)
            return;
        try {
            for (; worker_count_ + 1 < compressor_count_; ++worker_count_) {
                StripCompressor& compressor = compressors_[worker_count_ + 1];
                workers_[worker_count_] = std::thread([this, &compressor] { Work(compressor); });
            }
        } catch (const std::exception&) {
            // std::system_error or std::bad_alloc: go on with fewer threads.
        }
    }

    void JoinWorkers() {
        for (; worker_count_ > 0; --worker_count_)
            workers_[worker_count_ - 1].join();
    }

    // A worker compresses claimed strips until none is left or the pipeline stops.
    void Work(StripCompressor& compressor) {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            size_t index;
            if (Claim(&index)) {
                lock.unlock();
                Compress(compressor, index, lock);
            } else if (stopping_ || next_claim_ >= layout_.strips) {
                return;
            } else {
                claimable_.wait(lock);
            }
        }
    }

    // The next strip, when there is one and its slot is free; holds the lock.
    bool Claim(size_t* index) {
        if (stopping_ || next_claim_ >= layout_.strips || next_claim_ >= written_ + slot_count_)
            return false;
        *index = next_claim_++;
        return true;
    }

    // Compresses without the lock and returns holding it.
    void Compress(StripCompressor& compressor, size_t index, std::unique_lock<std::mutex>& lock) {
        CompressedStrip& slot = slots_[index % slot_count_];
        bool ok = compressor.Compress(layout_, index, slot);
        lock.lock();
        slot.ok = ok;
        slot.ready = true;
        if (index == written_)
            ready_.notify_one();
    }

    // Hands the strip to the sink as one IDAT chunk; the last one carries the
    // stream's Adler-32.
    bool Write(CompressedStrip& strip, ChunkWriter& writer) {
        adler_ = written_ == 0 ? strip.adler : CombineAdler(adler_, strip.adler, strip.filtered_bytes);
        if (written_ + 1 == layout_.strips) {
            PutBE32(strip.chunk.get() + 8 + strip.data_bytes, adler_);
            strip.data_bytes += 4;
        }
        return writer.PutChunk("IDAT", strip.chunk.get(), strip.data_bytes);
    }

    StripLayout layout_;
    std::unique_ptr<StripCompressor[]> compressors_;
    size_t compressor_count_ = 0;
    std::unique_ptr<CompressedStrip[]> slots_;
    size_t slot_count_ = 0;
    std::unique_ptr<std::thread[]> workers_;
    size_t worker_count_ = 0;
    uint32_t adler_ = 1; // of the strips written, read by the calling thread only

    // Guarded by `mutex_`, with each slot's `ready` and `ok`.
    std::mutex mutex_;
    std::condition_variable claimable_; // a slot was freed, or the pipeline stops
    std::condition_variable ready_;     // the next strip to write is ready
    size_t next_claim_ = 0;
    size_t written_ = 0;
    bool stopping_ = false;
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
    auto analysis = std::unique_ptr<Analysis>(new (std::nothrow) Analysis);
    auto plan = std::unique_ptr<Plan>(new (std::nothrow) Plan);
    if (!analysis || !plan || !AnalyseImage(image, width, height, image.threads, *analysis)) {
        *error = kOutOfMemory;
        return false;
    }
    MakePlan(*analysis, width, *plan);

    StripLayout layout;
    layout.image = &image;
    layout.plan = plan.get();
    layout.colours = &analysis->colours;
    layout.width = width;
    layout.height = height;
    layout.line = plan->line_bytes + 1; // with its filter byte
    layout.rows_per_strip = std::max<size_t>(1, std::min(kStripBytes / layout.line, kStripPixels / width));
    layout.strips = (height + layout.rows_per_strip - 1) / layout.rows_per_strip;
    layout.strip_bytes = layout.rows_per_strip * layout.line;
    layout.above_bytes = std::max(plan->line_bytes, width * 4);
    StripPipeline pipeline(layout);
    if (!pipeline.Prepare(image.threads)) {
        *error = kOutOfMemory;
        return false;
    }

    ChunkWriter writer(sink, context);
    if (!WriteHeaderChunks(*plan, image, writer))
        return false;
    switch (pipeline.Run(writer)) {
    case StripPipeline::kStopped:
        return false;
    case StripPipeline::kFailed:
        *error = "PNG encoding failed";
        return false;
    case StripPipeline::kWritten:
        break;
    }
    uint8_t end[12];
    return writer.PutChunk("IEND", end, 0);
}

} // namespace tool
