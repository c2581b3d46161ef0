#include "host/png/plan.h"

#include <algorithm>
#include <cstdlib>
#include <thread>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tool::png {

namespace {

// A stream pixel as one word: blue in the low byte, alpha in the high byte.
inline uint32_t LoadPixel(const uint8_t* p) {
    return p[0] | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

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

} // namespace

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

namespace {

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

} // namespace

void MakePlan(const Analysis& analysis, size_t width, Plan& plan) {
    int channels = 4;
    if (analysis.few_colours) {
        const ColourSet& colours = analysis.colours;
        int palette_depth = DepthForCount(colours.count());
        int grey_depth = analysis.grey && analysis.opaque ? GreyDepth(colours) : 9;
        plan.level = plan.matched_level = kIndexLevel;
        plan.choose_filter = false;
        channels = 1;
        if (grey_depth <= palette_depth) {
            // As few bits as a palette and no palette chunk; grey levels also
            // suit the filters when there are many of them.
            plan.type = kGrey;
            plan.depth = grey_depth;
            plan.choose_filter = grey_depth == 8;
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
        plan.matched_level = plan.level; // not measured apart: one level
    } else {
        plan.type = analysis.opaque ? kRgb : kRgba;
        channels = analysis.opaque ? 3 : 4;
        if (!analysis.opaque) {
            plan.level = kAlphaColourLevel;
            plan.matched_level = kAlphaMatchedLevel;
        }
    }
    plan.filter_step = static_cast<size_t>(std::max(1, channels * plan.depth / 8));
    plan.line_bytes = (width * static_cast<size_t>(channels * plan.depth) + 7) / 8;
}

namespace {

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

// Colour rows: each pixel word reordered by `order` into the first `Bytes`
// bytes of its output.
template <size_t Bytes, typename Order>
void SwizzleRow(const uint8_t* bgra, size_t width, uint8_t* out, Order order) {
    for (size_t x = 0; x < width; ++x) {
        uint32_t word = order(LoadPixel(bgra + 4 * x));
        // A whole word overlaps the next pixel's bytes, which it then
        // overwrites; the last pixel writes only its own.
        const size_t n = x + 1 < width ? 4 : Bytes;
        for (size_t i = 0; i < n; ++i)
            out[Bytes * x + i] = static_cast<uint8_t>(word >> (8 * i));
    }
}

// The Paeth predictor of one byte from its left (a), upper (b) and upper
// left (c) neighbours.
inline uint8_t Paeth(int a, int b, int c) {
    int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
    return static_cast<uint8_t>(pa <= pb && pa <= pc ? a : pb <= pc ? b : c);
}

// The `n` bytes of `line` filtered with `filter` into `out`; a byte's left
// neighbours are `step` bytes before it, zero before the row.
void FilterBytes(Filter filter, const uint8_t* line, const uint8_t* above, size_t step, size_t n, uint8_t* out) {
    size_t i = 0;
    // The first pixel has no left neighbours.
    for (; i < std::min(step, n); ++i) {
        int x = line[i], b = above[i];
        int pred = filter == kUp || filter == kPaeth ? b : filter == kAverage ? b >> 1 : 0;
        out[i] = static_cast<uint8_t>(x - pred);
    }
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128(), one = _mm_set1_epi8(1);
    for (; i + 16 <= n; i += 16) {
        auto load = [](const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); };
        __m128i x = load(line + i), pred;
        switch (filter) {
        case kNone: pred = zero; break;
        case kSub: pred = load(line + i - step); break;
        case kUp: pred = load(above + i); break;
        case kAverage: { // the rounded-up mean less the carry lost to rounding
            __m128i a = load(line + i - step), b = load(above + i);
            pred = _mm_sub_epi8(_mm_avg_epu8(a, b), _mm_and_si128(_mm_xor_si128(a, b), one));
            break;
        }
        default: { // kPaeth, in 16-bit lanes
            __m128i a8 = load(line + i - step), b8 = load(above + i), c8 = load(above + i - step);
            __m128i halves[2];
            for (int h = 0; h < 2; ++h) {
                __m128i a = h ? _mm_unpackhi_epi8(a8, zero) : _mm_unpacklo_epi8(a8, zero);
                __m128i b = h ? _mm_unpackhi_epi8(b8, zero) : _mm_unpacklo_epi8(b8, zero);
                __m128i c = h ? _mm_unpackhi_epi8(c8, zero) : _mm_unpacklo_epi8(c8, zero);
                __m128i bc = _mm_sub_epi16(b, c), ac = _mm_sub_epi16(a, c);
                __m128i sum = _mm_add_epi16(bc, ac);
                __m128i pa = _mm_max_epi16(bc, _mm_sub_epi16(zero, bc));
                __m128i pb = _mm_max_epi16(ac, _mm_sub_epi16(zero, ac));
                __m128i pc = _mm_max_epi16(sum, _mm_sub_epi16(zero, sum));
                // a where pa <= pb and pa <= pc; else b where pb <= pc; else c.
                __m128i not_a = _mm_or_si128(_mm_cmpgt_epi16(pa, pb), _mm_cmpgt_epi16(pa, pc));
                __m128i not_b = _mm_cmpgt_epi16(pb, pc);
                __m128i bc_pick = _mm_or_si128(_mm_and_si128(not_b, c), _mm_andnot_si128(not_b, b));
                halves[h] = _mm_or_si128(_mm_and_si128(not_a, bc_pick), _mm_andnot_si128(not_a, a));
            }
            pred = _mm_packus_epi16(halves[0], halves[1]);
            break;
        }
        }
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_sub_epi8(x, pred));
    }
#endif
    for (; i < n; ++i) {
        int x = line[i], a = line[i - step], b = above[i], c = above[i - step];
        int pred = filter == kNone      ? 0
                   : filter == kSub     ? a
                   : filter == kUp      ? b
                   : filter == kAverage ? (a + b) >> 1
                                        : Paeth(a, b, c);
        out[i] = static_cast<uint8_t>(x - pred);
    }
}

// The sum of the bytes' magnitudes, each read as a signed byte.
uint64_t SignedSum(const uint8_t* bytes, size_t n) {
    uint64_t sum = 0;
    size_t i = 0;
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    __m128i total = zero;
    for (; i + 16 <= n; i += 16) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + i));
        total = _mm_add_epi64(total, _mm_sad_epu8(_mm_min_epu8(v, _mm_sub_epi8(zero, v)), zero));
    }
    alignas(16) uint64_t parts[2];
    _mm_store_si128(reinterpret_cast<__m128i*>(parts), total);
    sum = parts[0] + parts[1];
#endif
    for (; i < n; ++i)
        sum += bytes[i] < 128 ? bytes[i] : 256 - bytes[i];
    return sum;
}

} // namespace

void ConvertRow(const Plan& plan, const ColourSet& colours, const uint8_t* bgra, size_t width, uint8_t* line,
                uint8_t* values) {
    switch (plan.type) {
    case kRgba: // R G B A: blue and red swap
        SwizzleRow<4>(bgra, width, line, [](uint32_t w) { return (w & 0xFF00FF00u) | (w >> 16 & 0xFF) | (w & 0xFF) << 16; });
        return;
    case kRgb: // R G B
        SwizzleRow<3>(bgra, width, line, [](uint32_t w) { return __builtin_bswap32(w) >> 8; });
        return;
    case kGreyAlpha: // the level (blue) and alpha
        SwizzleRow<2>(bgra, width, line, [](uint32_t w) { return (w & 0xFF) | (w >> 16 & 0xFF00); });
        return;
    case kGrey:
        LevelRow(plan.depth, bgra, width, values);
        break;
    case kPalette:
        IndexRow(plan, colours, bgra, width, values);
        break;
    }
    PackValues(values, width, plan.depth, line);
}

void FilterRow(const Plan& plan, const uint8_t* line, const uint8_t* above, uint8_t* out, uint8_t* up_out,
               uint8_t* scratch) {
    const size_t n = plan.line_bytes;
    const size_t step = plan.filter_step;
    up_out[0] = kUp;
    FilterBytes(kUp, line, above, step, n, up_out + 1);
    Filter best = kUp;
    uint64_t best_sum = SignedSum(up_out + 1, n);
    for (Filter filter : {kNone, kSub, kAverage, kPaeth}) {
        FilterBytes(filter, line, above, step, n, scratch);
        uint64_t sum = SignedSum(scratch, n);
        if (sum < best_sum || (sum == best_sum && filter < best)) {
            best_sum = sum;
            best = filter;
        }
    }
    out[0] = best;
    if (best == kUp)
        std::memcpy(out + 1, up_out + 1, n);
    else
        FilterBytes(best, line, above, step, n, out + 1);
}

} // namespace tool::png
