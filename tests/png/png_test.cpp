// The PNG encoder: every colour type and bit depth it chooses, read back
// through libpng (expanded to RGBA) and compared pixel for pixel with the
// stream's pixels.
#include "host/png/encode.h"

#include <gtest/gtest.h>
#include <png.h>
#include <zlib.h>

#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace {

// A pixel as the stream holds it.
struct Bgra {
    uint8_t b, g, r, a;
};

struct Picture {
    int width = 0, height = 0;
    std::vector<uint8_t> bytes; // BGRA rows
};

Picture Make(int width, int height, const std::function<Bgra(int, int)>& pixel) {
    Picture picture{width, height, {}};
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            Bgra p = pixel(x, y);
            picture.bytes.insert(picture.bytes.end(), {p.b, p.g, p.r, p.a});
        }
    return picture;
}

bool Append(const uint8_t* data, size_t size, void* context) {
    auto* out = static_cast<std::vector<uint8_t>*>(context);
    out->insert(out->end(), data, data + size);
    return true;
}

tool::PixelImage Image(const Picture& picture, size_t present_bytes, int threads) {
    tool::PixelImage image;
    image.pixels = picture.bytes.data();
    image.present_bytes = present_bytes;
    image.width = picture.width;
    image.height = picture.height;
    image.threads = threads;
    return image;
}

std::vector<uint8_t> Encode(const Picture& picture, size_t present_bytes, int threads = 1) {
    tool::PixelImage image = Image(picture, present_bytes, threads);
    std::vector<uint8_t> png;
    std::string error;
    EXPECT_TRUE(tool::EncodePng(image, Append, &png, &error)) << error;
    EXPECT_EQ(error, "");
    return png;
}

struct Decoded {
    int colour_type = -1, bit_depth = -1, width = 0, height = 0;
    bool transparency = false;
    std::vector<uint8_t> bgra;
};

struct MemoryReader {
    const std::vector<uint8_t>* png;
    size_t offset;
};

void ReadFromMemory(png_structp png, png_bytep data, png_size_t size) {
    auto* reader = static_cast<MemoryReader*>(png_get_io_ptr(png));
    if (reader->offset + size > reader->png->size())
        png_error(png, "read past the end");
    std::memcpy(data, reader->png->data() + reader->offset, size);
    reader->offset += size;
}

// libpng's expansion to 8-bit RGBA; false when libpng refused the file
// (bad CRC, bad zlib stream or checksum, too little data).
bool DecodeRows(png_structp png, png_infop info, Decoded& out, std::vector<png_bytep>& rows) {
    if (setjmp(png_jmpbuf(png)))
        return false;
    png_read_info(png, info);
    out.width = static_cast<int>(png_get_image_width(png, info));
    out.height = static_cast<int>(png_get_image_height(png, info));
    out.colour_type = png_get_color_type(png, info);
    out.bit_depth = png_get_bit_depth(png, info);
    out.transparency = png_get_valid(png, info, PNG_INFO_tRNS) != 0;
    png_set_expand(png);
    png_set_gray_to_rgb(png);
    png_set_filler(png, 0xFF, PNG_FILLER_AFTER);
    png_set_bgr(png);
    png_read_update_info(png, info);
    out.bgra.assign(static_cast<size_t>(out.width) * out.height * 4, 0);
    rows.resize(out.height);
    for (int y = 0; y < out.height; ++y)
        rows[y] = out.bgra.data() + static_cast<size_t>(y) * out.width * 4;
    png_read_image(png, rows.data());
    png_read_end(png, nullptr);
    return true;
}

bool Decode(const std::vector<uint8_t>& file, Decoded& out) {
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    MemoryReader reader{&file, 0};
    png_set_read_fn(png, &reader, ReadFromMemory);
    std::vector<png_bytep> rows;
    bool ok = DecodeRows(png, info, out, rows);
    png_destroy_read_struct(&png, &info, nullptr);
    return ok;
}

// A fixed pseudo-random sequence, so that noise pictures are the same in every run.
uint32_t Noise(int x, int y) {
    uint32_t h = static_cast<uint32_t>(x) * 0x9E3779B1u ^ static_cast<uint32_t>(y) * 0x85EBCA77u;
    h ^= h >> 15;
    h *= 0x2C1B3C6Du;
    return h ^ h >> 12;
}

uint8_t Byte(uint32_t v) { return static_cast<uint8_t>(v); }

constexpr int kAny = -1;

struct Case {
    const char* name;
    int width, height;
    std::function<Bgra(int, int)> pixel;
    int colour_type, bit_depth; // kAny where the choice is not the point
    bool transparency;
    long present = -1;          // bytes of the stream present; -1 for all
};

const Case kCases[] = {
    {"palette_1bit_width17", 17, 3, [](int x, int y) { return (x + y) % 3 ? Bgra{0, 0, 255, 255} : Bgra{255, 0, 0, 255}; },
     3, 1, false},
    {"palette_2bit_width5", 5, 4, [](int x, int y) { return Bgra{Byte((x + y) % 3 * 40), 7, 1, 255}; }, 3, 2, false},
    {"palette_4bit_width9", 9, 5, [](int x, int y) { return Bgra{Byte((x + y) % 16), 1, 2, 255}; }, 3, 4, false},
    {"palette_8bit_17_colours", 17, 17, [](int x, int) { return Bgra{Byte(x), 200, 3, 255}; }, 3, 8, false},
    {"palette_exactly_256_colours", 16, 16, [](int x, int y) { return Bgra{Byte(16 * y + x), 9, 1, 255}; }, 3, 8, false},
    {"rgb_257_colours", 257, 1, [](int x, int) { return Bgra{Byte(x), Byte(x >> 8), 1, 255}; }, 2, 8, false},
    {"palette_with_alpha", 7, 3,
     [](int x, int) { return x == 3 ? Bgra{1, 2, 3, 128} : x % 2 ? Bgra{4, 5, 6, 255} : Bgra{7, 8, 9, 255}; }, 3, 2, true},
    // Fully transparent pixels keep their colour: three distinct entries.
    {"transparent_pixels_keep_rgb", 6, 2,
     [](int x, int) { return x % 3 == 0 ? Bgra{10, 20, 30, 0} : x % 3 == 1 ? Bgra{40, 50, 60, 0} : Bgra{1, 2, 3, 255}; },
     3, 2, true},
    {"grey_1bit", 17, 2, [](int x, int) { uint8_t v = x % 2 ? 255 : 0; return Bgra{v, v, v, 255}; }, 0, 1, false},
    {"grey_2bit_width3", 3, 3, [](int x, int y) { uint8_t v = Byte((x + y) % 4 * 85); return Bgra{v, v, v, 255}; }, 0, 2, false},
    {"grey_4bit_width5", 5, 4, [](int x, int y) { uint8_t v = Byte((x * 4 + y) % 16 * 17); return Bgra{v, v, v, 255}; },
     0, 4, false},
    {"grey_8bit_all_levels", 1, 300, [](int, int y) { uint8_t v = Byte(y); return Bgra{v, v, v, 255}; }, 0, 8, false},
    // Levels off the 2-bit grid: a 2-bit palette beats 8-bit grey.
    {"grey_levels_as_palette", 4, 4, [](int x, int) { uint8_t v = Byte(x % 3 * 100); return Bgra{v, v, v, 255}; }, 3, 2, false},
    {"grey_8bit_wide", 40, 3, [](int x, int y) { uint8_t v = Byte(x * 7 + y * 50 + 1); return Bgra{v, v, v, 255}; }, 0, 8, false},
    {"grey_with_one_colour_pixel", 256, 2,
     [](int x, int y) { uint8_t v = Byte(x); return x == 5 && y == 1 ? Bgra{v, v, 1, 255} : Bgra{v, v, v, 255}; }, 2, 8, false},
    {"grey_alpha", 300, 3, [](int x, int y) { uint8_t v = Byte(x); return Bgra{v, v, v, Byte(y * 100 + x % 7)}; }, 4, 8, false},
    {"rgb_noise", 33, 31, [](int x, int y) { uint32_t n = Noise(x, y); return Bgra{Byte(n), Byte(n >> 8), Byte(n >> 16), 255}; },
     2, 8, false},
    {"rgba_noise", 31, 33, [](int x, int y) { uint32_t n = Noise(x, y); return Bgra{Byte(n), Byte(n >> 8), Byte(n >> 16), Byte(n >> 24)}; },
     6, 8, false},
    {"one_black_pixel", 1, 1, [](int, int) { return Bgra{0, 0, 0, 255}; }, 0, 1, false},
    {"one_colour_pixel", 1, 1, [](int, int) { return Bgra{1, 2, 3, 255}; }, 3, 1, false},
    // Missing rows are transparent black, one more colour; the stream stops inside a pixel.
    {"short_palette_stream", 9, 6, [](int x, int) { return x % 2 ? Bgra{255, 255, 255, 255} : Bgra{0, 0, 255, 255}; }, 3, 2,
     true, 9 * 4 * 2 + 6},
    {"short_rgb_stream", 300, 4, [](int x, int y) { uint32_t n = Noise(x, y); return Bgra{Byte(n), Byte(n >> 8), 7, 255}; },
     6, 8, false, 300 * 4 * 2 + 2},
    {"short_stream_no_pixels", 3, 2, [](int, int) { return Bgra{1, 2, 3, 4}; }, kAny, kAny, false, 0},
    // Several compressed strips joined into one stream.
    {"rgb_many_strips", 700, 400,
     [](int x, int y) { uint32_t n = Noise(x / 3, y); return Bgra{Byte(n), Byte(x + y), Byte(n >> 9), 255}; }, 2, 8, false},
    // Noise stays in stored blocks, which the joins must step over.
    {"rgba_noise_many_strips", 500, 400,
     [](int x, int y) { uint32_t n = Noise(x, y); return Bgra{Byte(n), Byte(n >> 8), Byte(n >> 16), Byte(n >> 24)}; }, 6, 8,
     false},
    // Bands of noise (Huffman codes alone, ended by a sync flush) between
    // smooth bands (matches, joined by their walk), so that each kind of
    // strip is followed by the other.
    {"rgb_noise_and_smooth_strips", 1000, 900,
     [](int x, int y) {
         uint32_t n = Noise(x, y);
         return y / 150 % 2 ? Bgra{Byte(x / 4), Byte(y), Byte(x / 9 + y / 5), 255} : Bgra{Byte(n), Byte(n >> 8), Byte(n >> 16), 255};
     },
     2, 8, false},
    // Strips of all three codings after one another: noise, residuals that
    // match well (a gradient with a little noise: the faster level) and
    // smooth ones (the plan's own level), each joined to the next.
    {"rgb_strips_of_each_coding", 1000, 1056,
     [](int x, int y) {
         uint32_t n = Noise(x, y);
         switch (y / 132 % 3) {
         case 0: return Bgra{Byte(n), Byte(n >> 8), Byte(n >> 16), 255};
         case 1: return Bgra{Byte(x / 3 + (n >> 8 & 1)), Byte(y + (n & 1)), Byte(x / 9 + y / 5), 255};
         default: return Bgra{Byte(x / 4), Byte(y), Byte(x / 9 + y / 5), 255};
         }
     },
     2, 8, false},
    {"palette_many_strips", 1500, 900, [](int x, int y) { return Bgra{Byte(Noise(x / 2, y / 3) % 200), 3, 4, 255}; }, 3, 8,
     false},
    // Up-filtered levels: each strip's first row is filtered against the last row of the strip before.
    {"grey_8bit_many_strips", 3000, 700, [](int x, int y) { uint8_t v = Byte(x / 7 + y / 5); return Bgra{v, v, v, 255}; }, 0, 8,
     false},
    // Rows of few bits: strips are bounded by pixels, not by bytes.
    {"palette_1bit_many_strips", 1100, 2000,
     [](int x, int y) { return Noise(x / 4, y / 2) % 3 ? Bgra{0, 0, 0, 255} : Bgra{9, 9, 200, 255}; }, 3, 1, false},
    // Large enough to be analysed in bands; each quarter brings new colours, which keep their order.
    {"palette_colours_new_in_each_band", 2048, 2048,
     [](int x, int y) { return Bgra{Byte(x % 16 + y / 512 * 16), Byte(y % 3), 5, 255}; }, 3, 8, false},
    // Rows longer than a strip: one row per strip, more strips than threads can hold at once.
    {"rgba_row_per_strip", 131073, 12,
     [](int x, int y) { uint32_t n = Noise(x / 5, y / 3); return Bgra{Byte(n), Byte(x), Byte(n >> 16), Byte(y * 20)}; }, 6, 8,
     false},
};

class PngEncode : public testing::TestWithParam<Case> {};

TEST_P(PngEncode, DecodesToTheStreamPixels) {
    const Case& c = GetParam();
    Picture picture = Make(c.width, c.height, c.pixel);
    size_t present = c.present < 0 ? picture.bytes.size() : static_cast<size_t>(c.present);
    Decoded decoded;
    ASSERT_TRUE(Decode(Encode(picture, present), decoded));
    EXPECT_EQ(decoded.width, c.width);
    EXPECT_EQ(decoded.height, c.height);
    if (c.colour_type != kAny) {
        EXPECT_EQ(decoded.colour_type, c.colour_type);
        EXPECT_EQ(decoded.bit_depth, c.bit_depth);
        EXPECT_EQ(decoded.transparency, c.transparency);
    }
    std::vector<uint8_t> expected = picture.bytes;
    std::fill(expected.begin() + static_cast<long>(present), expected.end(), 0);
    ASSERT_EQ(decoded.bgra.size(), expected.size());
    for (size_t i = 0; i < expected.size(); i += 4)
        ASSERT_EQ(std::memcmp(decoded.bgra.data() + i, expected.data() + i, 4), 0)
            << "pixel " << i / 4 % c.width << "," << i / 4 / c.width;
}

// Strips compressed on several threads make the very same file.
TEST_P(PngEncode, TheSameBytesOnAnyNumberOfThreads) {
    const Case& c = GetParam();
    Picture picture = Make(c.width, c.height, c.pixel);
    size_t present = c.present < 0 ? picture.bytes.size() : static_cast<size_t>(c.present);
    std::vector<uint8_t> alone = Encode(picture, present);
    for (int threads : {3, 4})
        EXPECT_TRUE(Encode(picture, present, threads) == alone) << threads << " threads";
}

INSTANTIATE_TEST_SUITE_P(Kinds, PngEncode, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// The filter type byte of every row: the IDAT chunks joined and inflated.
std::vector<int> RowFilters(const std::vector<uint8_t>& png, size_t line_bytes, int height) {
    std::vector<uint8_t> idat;
    for (size_t at = 8; at + 12 <= png.size();) {
        size_t length = static_cast<size_t>(png[at]) << 24 | png[at + 1] << 16 | png[at + 2] << 8 | png[at + 3];
        if (std::memcmp(&png[at + 4], "IDAT", 4) == 0)
            idat.insert(idat.end(), png.begin() + static_cast<long>(at + 8), png.begin() + static_cast<long>(at + 8 + length));
        at += 12 + length;
    }
    std::vector<uint8_t> rows((line_bytes + 1) * static_cast<size_t>(height));
    uLongf size = rows.size();
    EXPECT_EQ(uncompress(rows.data(), &size, idat.data(), idat.size()), Z_OK);
    EXPECT_EQ(size, rows.size());
    std::vector<int> filters;
    for (int y = 0; y < height; ++y)
        filters.push_back(rows[static_cast<size_t>(y) * (line_bytes + 1)]);
    return filters;
}

// Rows whose samples follow one filter's predictor each, in turn (with a
// little noise), so that every filter is the best one for some row.
struct FilterCase {
    const char* name;
    int colour_type, channels;
};

const FilterCase kFilterCases[] = {{"grey", 0, 1}, {"grey_alpha", 4, 2}, {"rgb", 2, 3}, {"rgba", 6, 4}};

Picture PredictedRows(const FilterCase& c, int width, int height) {
    const int n = width * c.channels, step = c.channels;
    std::vector<std::vector<int>> s(height, std::vector<int>(n));
    for (int y = 0; y < height; ++y)
        for (int i = 0; i < n; ++i) {
            int a = i >= step ? s[y][i - step] : 0, b = y ? s[y - 1][i] : 0, c2 = y && i >= step ? s[y - 1][i - step] : 0;
            int noise = static_cast<int>(Noise(i, y) % 2);
            int p = a + b - c2, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c2);
            int paeth = pa <= pb && pa <= pc ? a : pb <= pc ? b : c2;
            int v = 0;
            switch (y % 6) {
            case 0: v = static_cast<int>(Noise(i, y) % 256); break;   // anything: a start for the rows below
            case 1: v = i / step % 2 * 3; break;                      // None
            case 2: v = a + 37 + noise; break;                        // Sub
            case 3: v = b + 1 + noise; break;                         // Up
            case 4: v = (a + b) / 2 + noise; break;                   // Average
            default: v = paeth + 2 * noise; break;                    // Paeth
            }
            s[y][i] = v & 0xFF;
        }
    return Make(width, height, [&](int x, int y) {
        const int* p = &s[y][x * c.channels];
        switch (c.channels) {
        case 1: return Bgra{Byte(p[0]), Byte(p[0]), Byte(p[0]), 255};
        case 2: return Bgra{Byte(p[0]), Byte(p[0]), Byte(p[0]), Byte(p[1])};
        case 3: return Bgra{Byte(p[2]), Byte(p[1]), Byte(p[0]), 255};
        default: return Bgra{Byte(p[2]), Byte(p[1]), Byte(p[0]), Byte(p[3])};
        }
    });
}

class PngFilters : public testing::TestWithParam<FilterCase> {};

// Each row's filter is undone exactly by a standard decoder, for every
// filter at every width, pixels of 1 to 4 bytes and rows shorter than the
// 16 bytes the filters work on at once; across the widths, every filter is
// chosen for some row.
TEST_P(PngFilters, EveryFilterDecodesExactly) {
    const FilterCase& c = GetParam();
    std::set<int> chosen;
    for (int width : {1, 3, 5, 17}) {
        Picture picture = PredictedRows(c, width, 600);
        std::vector<uint8_t> png = Encode(picture, picture.bytes.size());
        Decoded decoded;
        ASSERT_TRUE(Decode(png, decoded)) << width;
        EXPECT_TRUE(decoded.bgra == picture.bytes) << "width " << width;
        // A column of one pixel may hold few enough colours for a palette,
        // which is written unfiltered.
        if (width == 1 && decoded.colour_type == 3)
            continue;
        EXPECT_EQ(decoded.colour_type, c.colour_type) << width;
        EXPECT_EQ(decoded.bit_depth, 8) << width;
        for (int filter : RowFilters(png, static_cast<size_t>(width * c.channels), picture.height))
            chosen.insert(filter);
    }
    EXPECT_EQ(chosen, (std::set<int>{0, 1, 2, 3, 4}));
}

INSTANTIATE_TEST_SUITE_P(ColourTypes, PngFilters, testing::ValuesIn(kFilterCases),
                         [](const testing::TestParamInfo<FilterCase>& info) { return std::string(info.param.name); });

// The chunks of a PNG, type and data length, in order.
std::vector<std::pair<std::string, size_t>> Chunks(const std::vector<uint8_t>& png) {
    std::vector<std::pair<std::string, size_t>> chunks;
    for (size_t at = 8; at + 8 <= png.size();) {
        size_t length = static_cast<size_t>(png[at]) << 24 | png[at + 1] << 16 | png[at + 2] << 8 | png[at + 3];
        chunks.emplace_back(std::string(reinterpret_cast<const char*>(&png[at + 4]), 4), length);
        at += 12 + length;
    }
    return chunks;
}

long ChunkLength(const std::vector<uint8_t>& png, const char* type) {
    for (const auto& chunk : Chunks(png))
        if (chunk.first == type)
            return static_cast<long>(chunk.second);
    return -1;
}

// The tRNS chunk stops after the last non-opaque palette entry, and PLTE holds
// exactly the colours used.
TEST(PngEncodeChunks, PaletteAndAlphaHoldOnlyWhatIsUsed) {
    Picture picture = Make(5, 1, [](int x, int) {
        return x == 2 ? Bgra{0, 0, 0, 0} : x == 4 ? Bgra{9, 9, 9, 77} : Bgra{Byte(x), 1, 1, 255};
    });
    std::vector<uint8_t> png = Encode(picture, picture.bytes.size());
    EXPECT_EQ(ChunkLength(png, "PLTE"), 3 * 5);
    EXPECT_EQ(ChunkLength(png, "tRNS"), 2);
}

// Strips that compress to little share one IDAT chunk (eight strips of
// index rows here), on any number of threads; the pixels are checked with
// the other many-strip cases.
TEST(PngEncodeChunks, SmallStripsShareOneDataChunk) {
    Picture picture = Make(1500, 900, [](int x, int y) { return Bgra{Byte((x / 16 + y / 16) % 200), 3, 4, 255}; });
    for (int threads : {1, 4}) {
        int data_chunks = 0;
        for (const auto& chunk : Chunks(Encode(picture, picture.bytes.size(), threads)))
            data_chunks += chunk.first == "IDAT";
        EXPECT_EQ(data_chunks, 1) << threads << " threads";
    }
}

struct StoppingSink {
    size_t allowed; // bytes accepted before the sink stops
    size_t taken = 0;
    int calls_after_stop = 0;
};

bool StopAfter(const uint8_t*, size_t size, void* context) {
    auto* sink = static_cast<StoppingSink*>(context);
    if (sink->taken >= sink->allowed) {
        ++sink->calls_after_stop;
        return false;
    }
    sink->taken += size;
    return true;
}

// The sink is never called again once it stopped, whatever the threads
// still had in hand (the noise makes 8 strips).
TEST(PngEncodeSink, AStoppedSinkEndsTheEncodingWithoutAnError) {
    Picture picture = Make(1000, 1000, [](int x, int y) {
        uint32_t n = Noise(x, y);
        return Bgra{Byte(n), Byte(n >> 8), Byte(n >> 16), 255};
    });
    for (int threads : {1, 4})
        for (size_t allowed : {size_t{0}, size_t{8}, size_t{100000}, size_t{1500000}}) {
            tool::PixelImage image = Image(picture, picture.bytes.size(), threads);
            StoppingSink sink{allowed};
            std::string error;
            EXPECT_FALSE(tool::EncodePng(image, StopAfter, &sink, &error)) << allowed << " " << threads;
            EXPECT_EQ(error, "") << allowed << " " << threads;
            EXPECT_EQ(sink.calls_after_stop, 1) << allowed << " " << threads;
        }
}

} // namespace
