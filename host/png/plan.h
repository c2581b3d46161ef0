// Planning a PNG for a decoded image: what one pass over the pixels finds
// (opacity, grey, a palette of at most 256 colours), the colour type, bit
// depth, filtering and compression level chosen from it, and each row
// converted to that format and filtered. Internal to the PNG encoder (png_encode.cpp,
// png_strips.cpp).
#pragma once

#include "host/png/encode.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

namespace tool::png {

enum ColourType : uint8_t { kGrey = 0, kRgb = 2, kPalette = 3, kGreyAlpha = 4, kRgba = 6 };

enum Filter : uint8_t { kNone = 0, kSub = 1, kUp = 2, kAverage = 3, kPaeth = 4 };

// Compression levels (of libdeflate): index data is small and repetitive,
// and needs a thorough search to stay as small as other writers' files
// (level 7 against 6: 3.4% smaller on a 12 Mpix 256-colour photo, for
// little time). Rows of 1, 2 or 4 bits take the same level: on the 12 Mpix
// 1-bit benchmark image level 8 is 2% smaller but takes 1.45 times as long
// (encoding 5.9 against 4.1 ms on 4 threads, of a whole conversion of about
// 20 ms), and level 7 is already smaller than other writers' files of it.
// Filtered colour data that is not noise (png_strips.cpp codes noise on its
// own) takes one of two levels a strip, by how well the strip's trial
// compression went (strips.cpp, ChooseFiltering). Where the trial finds
// plenty of matches, as in a photo, the filters that the strip chose already
// put it well below other writers' files, and the lazy search of the levels
// above 4 costs more than it buys: the 12 Mpix benchmark photo, RGB, is 5%
// larger at level 4 than at 6 but still 4% smaller than the smallest other
// writer's file, and its strips take half the time (252 against 483 ms of
// compression on 4 threads). Where the trial finds few matches (a blurred
// noise field) or very long ones (a drawing), the lazy search is needed or
// cheap: the blurred field at level 4 is 1.4% larger than another writer's
// file, at level 6 just below it. With alpha, a row holds a third more bytes
// and a middling search falls behind other writers' files; the photo with
// alpha needs level 6 where it matches well (3% below the smallest other
// file, level 4 is 1.5% above it) and takes 7 elsewhere, short of the
// deepest levels, whose time grows much faster than what they save (level 7
// against 6 on that photo: 3.2% smaller, 1.9 times the time). A whole
// conversion of the photo to PNG on 4 threads: 0.65 -> 0.43 cpu-s, with
// alpha 1.43 -> 0.85. Noise takes neither level (the 16 Mpix gradient
// with noise is coded as noise throughout).
constexpr int kIndexLevel = 7;
constexpr int kColourLevel = 6;
constexpr int kColourMatchedLevel = 4;
constexpr int kAlphaColourLevel = 7;
constexpr int kAlphaMatchedLevel = 6;

template <typename T>
std::unique_ptr<T[]> Allocate(size_t count) {
    return std::unique_ptr<T[]>(new (std::nothrow) T[count]);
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

// How the pixels are written.
struct Plan {
    ColourType type = kRgba;
    int depth = 8;              // bits per sample
    size_t line_bytes = 0;      // bytes of one row, without the filter byte
    bool choose_filter = true;  // each row gets the filter that suits it best; else None
    size_t filter_step = 4;     // bytes of one pixel, the distance to the left neighbour
    int level = kColourLevel;
    int matched_level = kColourMatchedLevel; // for strips whose trial finds plenty of matches
    int palette_size = 0;
    int alpha_entries = 0;      // palette entries up to the last non-opaque one
    uint32_t palette[ColourSet::kMax] = {};
    uint8_t remap[ColourSet::kMax] = {}; // colour set index -> palette index
};

// The analysis of the whole image, in bands of rows on up to `threads`
// threads when the image is large enough; the same result for any count.
// False when memory ran out.
bool AnalyseImage(const PixelImage& image, size_t width, size_t height, int threads, Analysis& result);

// Chooses how the pixels are written from what the analysis found.
void MakePlan(const Analysis& analysis, size_t width, Plan& plan);

// One BGRA row in the plan's pixel format, unfiltered, into `line` (the
// plan's line_bytes); `values` is a scratch row of one byte per pixel.
void ConvertRow(const Plan& plan, const ColourSet& colours, const uint8_t* bgra, size_t width, uint8_t* line,
                uint8_t* values);

// For a plan that chooses filters, the converted row `line` filtered two
// ways, each as the filter type byte and then line_bytes filtered bytes:
// into `out` with the filter whose bytes, read as signed, have the smallest
// sum of magnitudes (the usual heuristic: small residuals deflate best), and
// into `up_out` with the Up filter. `above` is the converted row above
// (zeros for the first row), `scratch` a row of line_bytes.
void FilterRow(const Plan& plan, const uint8_t* line, const uint8_t* above, uint8_t* out, uint8_t* up_out,
               uint8_t* scratch);

} // namespace tool::png
