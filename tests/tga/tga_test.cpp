// The tga plug-in through its entry points: identification, the header
// checks and their messages, colour maps, every kind and depth in every
// orientation, plain and run-length encoded, and what happens to files that
// lie about their contents.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "host/registry/translate.h"
#include "tests/support/harness.h"
#include "tests/support/tga_builder.h"

namespace {

using support::Bytes;
using support::Decode;
using support::DecodeAllChunkings;
using support::MakeStream;
using support::PutU16;
using support::PutU8;
using support::Tga;

constexpr uint32_t kBlack = 0xFF000000u;  // indices the colour map does not cover
constexpr uint32_t kMissing = 0x00000000u; // pixels the file holds no data for

// Expects success with exactly the given top-first pixels and messages (a
// complete file prints none), fed in any chunks.
void ExpectPixels(const Tga& tga, const std::vector<uint32_t>& pixels, const std::string& messages = "") {
    support::Decoded d = DecodeAllChunkings("tga", tga.File());
    ASSERT_EQ(d.status, 0) << d.AllMessages();
    EXPECT_EQ(d.AllMessages(), messages);
    EXPECT_EQ(d.stream, MakeStream(tga.width, tga.height, 1, pixels));
}

// Expects a refusal with exactly one message and nothing in the output.
void ExpectRefusal(const std::vector<uint8_t>& file, const std::string& message) {
    support::Decoded d = DecodeAllChunkings("tga", file);
    EXPECT_EQ(d.status, -1);
    EXPECT_EQ(d.messages, std::vector<std::string>{message});
    EXPECT_TRUE(d.stream.empty()) << d.stream.size() << " bytes reached the output";
}

// ---------------------------------------------------------------------------

TEST(TgaIdentify, Table) {
    const host::Plugin* plugin = support::LoadPlugin("tga");
    ASSERT_NE(plugin, nullptr);
    struct Case {
        std::vector<uint8_t> sample;
        int expected;
    } cases[] = {
        {{}, -1},
        {{0, 0}, -1},
        {{0xFF, 0xFF}, -1},
        {{0, 0, 2}, 0},
        {{0, 1, 1}, 0},
        {{7, 0, 0}, 0}, // type 0 is recognised, refused by the decoder
        {{0, 0, 3}, 0},
        {{0, 1, 9}, 0},
        {{0, 0, 10}, 0},
        {{0, 0, 11}, 0},
        {{0, 2, 2}, -2},
        {{0, 0xFF, 1}, -2},
        {{0, 0, 4}, -2},
        {{0, 0, 8}, -2},
        {{0, 0, 12}, -2},
        {{0, 0, 0xFF}, -2},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> sample = c.sample;
        EXPECT_EQ(plugin->node->Identify(os::String(), os::String(), sample.data(), static_cast<int>(sample.size())),
                  c.expected)
            << "sample of " << sample.size() << " bytes, type " << (sample.size() > 2 ? sample[2] : -1);
        if (sample.size() > 2) {
            // A longer sample answers the same.
            sample.resize(64, 0xAB);
            EXPECT_EQ(plugin->node->Identify(os::String(), os::String(), sample.data(), 64), c.expected);
        }
    }
}

// Types 0 to 12 against depths: what is accepted and each refusal's message.
TEST(TgaHeader, TypeAndDepthTable) {
    const std::string m1 = "TGA image type not supported 1\n", m2 = "TGA image type not supported 2\n",
                      m3 = "TGA image type not supported 3\n", m4 = "TGA image type not supported 4\n",
                      m5 = "TGA image type not supported 5\n";
    struct Row {
        int type;
        std::vector<int> accepted;
        std::string message;
    } rows[] = {
        {0, {}, m5},           {1, {8}, m1},  {2, {16, 24, 32}, m2}, {3, {8, 16}, m4}, {4, {}, m5},
        {5, {}, m5},           {6, {}, m5},   {7, {}, m5},           {8, {}, m5},      {9, {8}, m1},
        {10, {16, 24, 32}, m3}, {11, {8, 16}, m4}, {12, {}, m5},
    };
    for (const Row& row : rows) {
        for (int depth : {0, 1, 4, 8, 15, 16, 24, 32, 33, 255}) {
            SCOPED_TRACE("type " + std::to_string(row.type) + ", depth " + std::to_string(depth));
            Tga tga;
            tga.image_type = static_cast<uint8_t>(row.type);
            tga.depth = static_cast<uint8_t>(depth);
            tga.colour_map_type = 1;
            tga.colour_map_length = 1;
            tga.entry_size = 24;
            tga.colour_map = {1, 2, 3};
            tga.data = {0, 0, 0, 0, 0}; // enough for one pixel, or one packet, of any depth
            bool accepted = false;
            for (int a : row.accepted)
                accepted |= a == depth;
            if (accepted) {
                support::Decoded d = Decode("tga", tga.File());
                EXPECT_EQ(d.status, 0) << d.AllMessages();
                EXPECT_EQ(d.stream.size(), 80u);
            } else {
                ExpectRefusal(tga.File(), row.message);
            }
        }
    }
}

TEST(TgaHeader, RefusalsAndTheirOrder) {
    Tga valid;
    valid.data = {1, 2, 3};
    struct Case {
        const char* what;
        std::vector<uint8_t> file;
        std::string message;
    };
    std::vector<Case> cases;
    std::vector<uint8_t> f = valid.File();
    cases.push_back({"17 bytes", std::vector<uint8_t>(f.begin(), f.begin() + 17), "Unable to read image header\n"});
    cases.push_back({"empty", {}, "Unable to read image header\n"});
    Tga t = valid;
    t.width = 0;
    t.descriptor = 0xC0; // the dimensions are examined before the descriptor and the type
    t.image_type = 7;
    cases.push_back({"width 0", t.File(), "TGA image has invalid dimensions\n"});
    t = valid;
    t.height = 0;
    cases.push_back({"height 0", t.File(), "TGA image has invalid dimensions\n"});
    for (uint8_t descriptor : {0x40, 0x80, 0xFF}) {
        t = valid;
        t.descriptor = descriptor;
        cases.push_back({"interleaved", t.File(), "TGA image type not supported 6\n"});
    }
    t = valid;
    t.descriptor = 0x40;
    t.image_type = 5; // interleaving is examined before the type
    cases.push_back({"interleaved, bad type", t.File(), "TGA image type not supported 6\n"});
    t = valid;
    t.width = t.height = 65535;
    cases.push_back({"65535 x 65535", t.File(), "Unable to allocate enough memory\n"});
    t.width = 32768;
    t.height = 16384; // exactly 2^31 bytes of pixels
    cases.push_back({"32768 x 16384", t.File(), "Unable to allocate enough memory\n"});
    t.image_type = 4; // a refused type is reported as such, whatever the size
    cases.push_back({"too large, bad type", t.File(), "TGA image type not supported 5\n"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ExpectRefusal(c.file, c.message);
    }
}

// ---------------------------------------------------------------------------
// One 3 x 2 picture in every kind, depth, orientation and compression.

// The file's values for one kind: how a picture pixel is stored, and what
// the decoder must make of it (the same whether compressed or not).
struct Kind {
    const char* name;
    uint8_t type, depth, entry_size;
    std::vector<uint32_t> picture; // top row first, 0xAARRGGBB as stored
    std::vector<uint32_t> decoded;
};

// Channels are multiples of 8 so that 5-bit storage keeps them.
const uint32_t A = 0x40F81008, Bc = 0xC0081880, C = 0x00A05028, D = 0xFF30C8E0;

std::vector<Kind> Kinds() {
    std::vector<uint32_t> colour = {A, A, Bc, Bc, Bc, C}; // runs inside and across rows
    std::vector<uint32_t> opaque;
    for (uint32_t p : colour)
        opaque.push_back(p | 0xFF000000u);
    std::vector<uint32_t> grey = {0x10202020, 0x10202020, 0x80F0F0F0, 0x80F0F0F0, 0x80F0F0F0, 0x00000000};
    std::vector<uint32_t> grey_opaque;
    for (uint32_t p : grey)
        grey_opaque.push_back(p | 0xFF000000u);
    return {
        {"truecolour16", 2, 16, 0, colour, opaque},
        {"truecolour24", 2, 24, 0, colour, opaque},
        {"truecolour32", 2, 32, 0, colour, opaque}, // the fourth byte is alpha only with 8 alpha bits
        {"grey8", 3, 8, 0, grey, grey_opaque},
        {"grey16", 3, 16, 0, grey, grey}, // the alpha byte is kept, compressed too
        {"mapped16", 1, 8, 16, colour, opaque},
        {"mapped15", 1, 8, 15, colour, opaque},
        {"mapped24", 1, 8, 24, colour, opaque},
        {"mapped32", 1, 8, 32, colour, colour}, // the entry's alpha, literal packets too
    };
}

// The palette of the colour-mapped kinds: index i is palette[i].
const std::vector<uint32_t> kPalette = {D, A, C, Bc};

int PaletteIndex(uint32_t p) {
    for (size_t i = 0; i < kPalette.size(); ++i)
        if (kPalette[i] == p)
            return static_cast<int>(i);
    ADD_FAILURE() << "not in the palette";
    return 0;
}

void PutValue(std::vector<uint8_t>& out, const Kind& k, uint32_t p, size_t n) {
    const unsigned b = p & 0xFF, g = p >> 8 & 0xFF, r = p >> 16 & 0xFF, a = p >> 24;
    if (k.type == 1) {
        PutU8(out, static_cast<unsigned>(PaletteIndex(p)));
    } else if (k.type == 3) {
        PutU8(out, b);
        if (k.depth == 16)
            PutU8(out, a);
    } else if (k.depth == 16) {
        // Bit 15 set on every other value: it is ignored.
        PutU16(out, (b >> 3) | (g >> 3) << 5 | (r >> 3) << 10 | (n % 2) << 15);
    } else {
        PutU8(out, b);
        PutU8(out, g);
        PutU8(out, r);
        if (k.depth == 32)
            PutU8(out, a);
    }
}

void PutEntry(std::vector<uint8_t>& out, int entry_size, uint32_t p) {
    const unsigned b = p & 0xFF, g = p >> 8 & 0xFF, r = p >> 16 & 0xFF, a = p >> 24;
    if (entry_size <= 16) {
        PutU16(out, (b >> 3) | (g >> 3) << 5 | (r >> 3) << 10 | 0x8000);
    } else {
        PutU8(out, b);
        PutU8(out, g);
        PutU8(out, r);
        if (entry_size == 32)
            PutU8(out, a);
    }
}

// Stores `picture` (w x h, top row first) in file order for the descriptor,
// uncompressed or with maximal runs and literal packets that ignore rows.
Tga Store(const Kind& k, int w, int h, uint8_t descriptor, bool rle) {
    Tga t;
    t.image_type = static_cast<uint8_t>(k.type + (rle ? 8 : 0));
    t.depth = k.depth;
    t.width = static_cast<uint16_t>(w);
    t.height = static_cast<uint16_t>(h);
    t.descriptor = descriptor;
    if (k.type == 1) {
        t.colour_map_type = 1;
        t.colour_map_length = static_cast<uint16_t>(kPalette.size());
        t.entry_size = k.entry_size;
        for (uint32_t p : kPalette)
            PutEntry(t.colour_map, k.entry_size, p);
    }
    std::vector<uint32_t> order;
    for (int fr = 0; fr < h; ++fr)
        for (int fc = 0; fc < w; ++fc) {
            int y = descriptor & 0x20 ? fr : h - 1 - fr;
            int x = descriptor & 0x10 ? w - 1 - fc : fc;
            order.push_back(k.picture[static_cast<size_t>(y * w + x)]);
        }
    if (!rle) {
        for (size_t i = 0; i < order.size(); ++i)
            PutValue(t.data, k, order[i], i);
        return t;
    }
    t.data = support::PackRle(
        order.size(), [&](size_t i, size_t j) { return order[i] == order[j]; },
        [&](std::vector<uint8_t>& out, size_t i) { PutValue(out, k, order[i], i); });
    return t;
}

TEST(TgaPicture, EveryKindOrientationAndCompression) {
    for (const Kind& k : Kinds())
        for (bool rle : {false, true})
            for (uint8_t descriptor : {0x00, 0x10, 0x20, 0x30, 0x08, 0x38, 0x01, 0x07, 0x09, 0x0F}) {
                SCOPED_TRACE(std::string(k.name) + (rle ? " rle" : " raw") + ", descriptor " +
                             std::to_string(descriptor));
                // A 32-bit true-colour value keeps its fourth byte as alpha
                // when the descriptor declares exactly 8 alpha bits; no other
                // kind looks at the alpha bits.
                const bool alpha = k.type == 2 && k.depth == 32 && (descriptor & 0x0F) == 8;
                ExpectPixels(Store(k, 3, 2, descriptor, rle), alpha ? k.picture : k.decoded);
            }
}

// Widths and heights where a flip has a middle pixel, or none, or is a no-op.
TEST(TgaPicture, OddAndDegenerateShapes) {
    std::vector<uint32_t> colours = {A, Bc, C, D};
    for (int w : {1, 2, 5, 17})
        for (int h : {1, 2, 3}) {
            Kind k{"truecolour24", 2, 24, 0, {}, {}};
            for (int i = 0; i < w * h; ++i) {
                uint32_t p = colours[static_cast<size_t>(i * 7 / 3 % 4)] ^ static_cast<uint32_t>(i * 8);
                k.picture.push_back(p);
                k.decoded.push_back(p | 0xFF000000u);
            }
            for (bool rle : {false, true})
                for (uint8_t descriptor : {0x00, 0x10, 0x20, 0x30}) {
                    SCOPED_TRACE(std::to_string(w) + " x " + std::to_string(h) + (rle ? " rle" : " raw") +
                                 ", descriptor " + std::to_string(descriptor));
                    ExpectPixels(Store(k, w, h, descriptor, rle), k.decoded);
                }
        }
}

// ---------------------------------------------------------------------------
// Colour maps.

// A colour-mapped image of 8-bit indices (type 1, or 9 run-length
// encoded), `width` pixels wide, whose map holds `entries` entries of
// `entry_size` bits, given as their bytes in `map`.
Tga Mapped(uint8_t type, uint8_t entry_size, uint16_t entries, std::vector<uint8_t> map, uint16_t width) {
    Tga t;
    t.image_type = type;
    t.depth = 8;
    t.colour_map_type = 1;
    t.colour_map_length = entries;
    t.entry_size = entry_size;
    t.colour_map = std::move(map);
    t.width = width;
    return t;
}

TEST(TgaColourMap, EntryDecoding) {
    struct Case {
        int entry_size;
        std::vector<uint8_t> entry;
        uint32_t expected;
    } cases[] = {
        {16, {0xFF, 0x7F}, 0xFFF8F8F8}, // 31 becomes 248, not 255
        {16, {0xFF, 0xFF}, 0xFFF8F8F8}, // bit 15 ignored
        {15, {0xFF, 0xFF}, 0xFFF8F8F8},
        {16, {0x00, 0x7C}, 0xFFF80000}, // red
        {16, {0xE0, 0x03}, 0xFF00F800}, // green
        {15, {0x1F, 0x00}, 0xFF0000F8}, // blue
        {16, {0x21, 0x04}, 0xFF080808}, // 1 in every channel becomes 8
        {24, {0x11, 0x22, 0x33}, 0xFF332211},
        {32, {0x11, 0x22, 0x33, 0x44}, 0x44332211},
        {32, {0x11, 0x22, 0x33, 0x00}, 0x00332211},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("entry size " + std::to_string(c.entry_size));
        for (uint8_t type : {1, 9}) {
            std::vector<uint8_t> map(c.entry.size(), 0x5A); // entry 0, never used
            map.insert(map.end(), c.entry.begin(), c.entry.end());
            Tga t = Mapped(type, static_cast<uint8_t>(c.entry_size), 2, map, 2);
            t.data = type == 1 ? std::vector<uint8_t>{1, 1} : std::vector<uint8_t>{0x81, 1};
            ExpectPixels(t, {c.expected, c.expected});
        }
    }
}

TEST(TgaColourMap, FirstEntryIndexIsIgnored) {
    Tga t = Mapped(1, 24, 2, {1, 2, 3, 4, 5, 6}, 2);
    t.first_entry = 5;
    t.data = {1, 0};
    ExpectPixels(t, {0xFF060504, 0xFF030201});
}

// Grey and true-colour images read a colour map only to pass over it.
TEST(TgaColourMap, OfNonMappedImages) {
    for (uint8_t type : {2, 10}) {
        Tga t;
        t.image_type = type;
        t.colour_map_type = 1;
        t.colour_map_length = 3;
        t.entry_size = 24;
        t.colour_map = {9, 9, 9, 8, 8, 8, 7, 7, 7};
        t.data = type == 2 ? std::vector<uint8_t>{1, 2, 3} : std::vector<uint8_t>{0x80, 1, 2, 3};
        ExpectPixels(t, {0xFF030201});

        t.entry_size = 8;
        ExpectRefusal(t.File(), "Unexpected bitdepth for colourmap entries\n");

        // With no entries the entry size is never examined.
        t.colour_map_length = 0;
        t.colour_map.clear();
        ExpectPixels(t, {0xFF030201});
    }
}

TEST(TgaColourMap, ImageIdIsSkipped) {
    Tga t = Mapped(9, 24, 1, {0x10, 0x20, 0x30}, 3);
    t.id = std::vector<uint8_t>(255, 0x81); // would read as packets or pixels
    t.data = {0x82, 0};
    ExpectPixels(t, {0xFF302010, 0xFF302010, 0xFF302010});
}

// Indices the colour map does not cover, and colour-mapped images that have
// none, read nothing outside it: those pixels are opaque black.
TEST(TgaColourMap, IndicesWithoutEntries) {
    for (uint8_t type : {1, 9}) {
        SCOPED_TRACE("type " + std::to_string(type));
        Tga t = Mapped(type, 32, 2, {1, 2, 3, 0x80, 4, 5, 6, 0x90}, 4);
        t.data = type == 1 ? std::vector<uint8_t>{1, 2, 0xFF, 0} : std::vector<uint8_t>{3, 1, 2, 0xFF, 0};
        ExpectPixels(t, {0x90060504, kBlack, kBlack, 0x80030201});

        t.colour_map_type = 0;
        t.colour_map_length = 0;
        t.colour_map.clear();
        ExpectPixels(t, {kBlack, kBlack, kBlack, kBlack});

        // A map whose entries the file cut off: the file ends there, so
        // every pixel is missing.
        t.colour_map_type = 1;
        t.colour_map_length = 300;
        t.colour_map = {1, 2, 3, 0x80, 4, 5};
        t.data.clear();
        ExpectPixels(t, {kMissing, kMissing, kMissing, kMissing}, "Image data ends early: 0 of 1 rows decoded\n");
    }
}

// ---------------------------------------------------------------------------
// Run-length packets.

TEST(TgaRle, PacketsCrossRows) {
    Tga t;
    t.image_type = 10;
    t.width = 3;
    t.height = 2;
    t.descriptor = 0x20;
    // A run of 5, then a literal of 1.
    t.data = {0x84, 1, 2, 3, 0x00, 4, 5, 6};
    const uint32_t p = 0xFF030201, q = 0xFF060504;
    ExpectPixels(t, {p, p, p, p, p, q});
    // A literal of 4 over the row end, then a run of 2.
    t.data = {0x03, 1, 2, 3, 4, 5, 6, 1, 2, 3, 4, 5, 6, 0x81, 7, 8, 9};
    const uint32_t r = 0xFF090807;
    ExpectPixels(t, {p, q, p, q, r, r});
}

TEST(TgaRle, PacketLengths) {
    Tga t;
    t.image_type = 11;
    t.depth = 8;
    t.width = 128;
    t.height = 3;
    t.descriptor = 0x20;
    t.data = {0xFF, 0x11, 0x7F}; // a run of 128, a literal of 128
    std::vector<uint32_t> expected(128, 0xFF111111);
    for (int i = 0; i < 128; ++i) {
        PutU8(t.data, static_cast<unsigned>(i));
        expected.push_back(0xFF000000u | static_cast<uint32_t>(i) * 0x010101u);
    }
    // A run of 1, a literal of 1, then a run of 126.
    t.data.insert(t.data.end(), {0x80, 0x22, 0x00, 0x33, 0xFD, 0x44});
    expected.push_back(0xFF222222);
    expected.push_back(0xFF333333);
    expected.insert(expected.end(), 126, 0xFF444444);
    ExpectPixels(t, expected);
}

// The kind `base` with a w x h picture of its colours: runs of every length
// from 1 to 140 between literals of 1 to 130 values, so that packets cross
// the rows of an odd width.
Kind LongPicture(const Kind& base, int w, int h) {
    // The kind's colours, each with what it decodes to.
    std::vector<std::pair<uint32_t, uint32_t>> colours;
    for (size_t i = 0; i < base.picture.size(); ++i)
        if (std::none_of(colours.begin(), colours.end(), [&](const auto& c) { return c.first == base.picture[i]; }))
            colours.push_back({base.picture[i], base.decoded[i]});
    Kind k = base;
    k.picture.clear();
    k.decoded.clear();
    auto put = [&](size_t c) {
        k.picture.push_back(colours[c % colours.size()].first);
        k.decoded.push_back(colours[c % colours.size()].second);
    };
    for (size_t length = 1, c = 0; k.picture.size() < size_t(w) * h; length = length % 140 + 1) {
        for (size_t i = 0; i < length; ++i)
            put(c);
        for (size_t i = 0; i < (length * 7) % 130 + 1; ++i)
            put(++c);
        ++c;
    }
    k.picture.resize(size_t(w) * h);
    k.decoded.resize(size_t(w) * h);
    return k;
}

// A picture of several kilobytes in every kind, so that most packets are
// decoded whole from the window, in both row orders and both directions.
TEST(TgaRle, EveryKindInLongData) {
    const int w = 301, h = 40;
    for (const Kind& base : Kinds()) {
        const Kind k = LongPicture(base, w, h);
        for (uint8_t descriptor : {0x00, 0x10, 0x20, 0x30}) {
            SCOPED_TRACE(std::string(k.name) + ", descriptor " + std::to_string(descriptor));
            ExpectPixels(Store(k, w, h, descriptor, true), k.decoded);
        }
    }
}

// Packets that reach past the last pixel are cut there; what follows the
// last pixel is never read.
TEST(TgaRle, PacketsPastTheLastPixel) {
    Tga t;
    t.image_type = 10;
    t.width = 2;
    t.height = 2;
    t.data = {0xFF, 1, 2, 3, 0x7F};
    ExpectPixels(t, std::vector<uint32_t>(4, 0xFF030201));
    t.data = {0x02, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0x82, 1, 2, 3, 0x7F, 0xEE};
    t.descriptor = 0x20;
    ExpectPixels(t, {0xFF030201, 0xFF060504, 0xFF090807, 0xFF030201});
}

// ---------------------------------------------------------------------------
// Pixel data that ends early: decoding succeeds, and every pixel the file
// holds no whole value for is transparent black.

TEST(TgaTruncated, UncompressedRows) {
    Tga t;
    t.width = 3;
    t.height = 3;
    // Bottom to top: the file's rows are the image's rows 2, 1, 0. The
    // file holds row 2, then one whole pixel and two bytes of the next.
    t.data = {1, 1, 1, 2, 2, 2, 3, 3, 3, 4, 4, 4, 5, 5};
    const uint32_t p1 = 0xFF010101, p2 = 0xFF020202, p3 = 0xFF030303, p4 = 0xFF040404;
    const std::string one_row = "Image data ends early: 1 of 3 rows decoded\n";
    ExpectPixels(t, {kMissing, kMissing, kMissing, p4, kMissing, kMissing, p1, p2, p3}, one_row);
    t.descriptor = 0x30; // top to bottom, right to left
    ExpectPixels(t, {p3, p2, p1, kMissing, kMissing, p4, kMissing, kMissing, kMissing}, one_row);
    t.data.clear();
    ExpectPixels(t, std::vector<uint32_t>(9, kMissing), "Image data ends early: 0 of 3 rows decoded\n");
}

TEST(TgaTruncated, RunLengthStreams) {
    Tga t;
    t.image_type = 10;
    t.width = 3;
    t.height = 2;
    t.descriptor = 0x20;
    const uint32_t p = 0xFF030201;
    struct Case {
        const char* what;
        std::vector<uint8_t> data;
        std::vector<uint32_t> expected;
        const char* message;
    } cases[] = {
        {"no data", {}, {kMissing, kMissing, kMissing, kMissing, kMissing, kMissing}, "Image data ends early: 0 of 2 rows decoded\n"},
        {"after a packet", {0x81, 1, 2, 3}, {p, p, kMissing, kMissing, kMissing, kMissing}, "Image data ends early: 0 of 2 rows decoded\n"},
        {"run without its value", {0x81, 1, 2, 3, 0x83, 1, 2}, {p, p, kMissing, kMissing, kMissing, kMissing}, "Image data ends early: 0 of 2 rows decoded\n"},
        {"inside a literal", {0x04, 1, 2, 3, 1, 2, 3, 1, 2, 3, 1}, {p, p, p, kMissing, kMissing, kMissing}, "Image data ends early: 1 of 2 rows decoded\n"},
        {"literal header only", {0x80, 1, 2, 3, 0x03}, {p, kMissing, kMissing, kMissing, kMissing, kMissing}, "Image data ends early: 0 of 2 rows decoded\n"},
        {"between packets, after a row", {0x82, 1, 2, 3}, {p, p, p, kMissing, kMissing, kMissing}, "Image data ends early: 1 of 2 rows decoded\n"},
        {"run over the row end, cut after it", {0x83, 1, 2, 3, 0x00}, {p, p, p, p, kMissing, kMissing}, "Image data ends early: 1 of 2 rows decoded\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        t.data = c.data;
        t.descriptor = 0x20;
        ExpectPixels(t, c.expected, c.message);
        // Bottom to top, right to left: the same pixels, turned round.
        t.descriptor = 0x10;
        std::vector<uint32_t> turned(c.expected.rbegin(), c.expected.rend());
        ExpectPixels(t, turned, c.message);
    }
}

// Every kind and depth, plain and run-length encoded, in both row orders,
// cut at several places: the line says how many rows the file held whole,
// and those rows (the bottom ones for a file stored bottom to top) are
// exactly the complete file's.
TEST(TgaTruncated, SaysHowManyRowsWereDecoded) {
    const std::string none = "Image data ends early: 0 of 2 rows decoded\n",
                      one = "Image data ends early: 1 of 2 rows decoded\n";
    for (const Kind& k : Kinds())
        for (bool rle : {false, true})
            for (uint8_t descriptor : {0x00, 0x20, 0x10, 0x30}) {
                const Tga whole = Store(k, 3, 2, descriptor, rle);
                const support::Decoded reference = Decode("tga", whole.File());
                ASSERT_EQ(reference.status, 0);
                const size_t row_bytes = 3 * ((k.depth + 7) / 8u);
                struct Cut {
                    size_t keep; // bytes of pixel data
                    const std::string* message;
                };
                std::vector<Cut> cuts = {{0, &none}, {whole.data.size() - 1, &one}};
                if (!rle)
                    cuts.insert(cuts.end(), {{1, &none}, {row_bytes - 1, &none}, {row_bytes, &one}, {row_bytes + 1, &one}});
                for (const Cut& cut : cuts) {
                    SCOPED_TRACE(std::string(k.name) + (rle ? " rle" : " raw") + ", descriptor " +
                                 std::to_string(descriptor) + ", " + std::to_string(cut.keep) + " bytes");
                    Tga t = whole;
                    t.data.resize(cut.keep);
                    support::Decoded d = DecodeAllChunkings("tga", t.File());
                    ASSERT_EQ(d.status, 0);
                    EXPECT_EQ(d.AllMessages(), *cut.message);
                    ASSERT_EQ(d.stream.size(), reference.stream.size());
                    // The row the file holds whole: output row 1 when stored
                    // bottom to top, row 0 otherwise.
                    const size_t at = 76 + (descriptor & 0x20 ? 0 : 12);
                    if (cut.message == &one) {
                        EXPECT_TRUE(std::equal(d.stream.begin() + static_cast<long>(at),
                                               d.stream.begin() + static_cast<long>(at + 12),
                                               reference.stream.begin() + static_cast<long>(at)));
                    }
                }
            }
}

// A header that announces a large image, and nothing more.
// Run-length data cut after every one of its bytes, in every kind: stored
// bottom to top (where each row's start is found first, then the rows are
// decoded from their starts, top row first), the rows are those of the same
// packets read top to bottom, turned round, and the line is the same.
TEST(TgaTruncated, BottomToTopAtEveryLength) {
    const int w = 61, h = 13;
    for (const Kind& base : Kinds()) {
        const Tga whole = Store(LongPicture(base, w, h), w, h, 0x20, true);
        for (size_t keep = 0; keep <= whole.data.size(); ++keep) {
            SCOPED_TRACE(std::string(base.name) + ", " + std::to_string(keep) + " bytes");
            Tga t = whole;
            t.data.resize(keep);
            const support::Decoded down = Decode("tga", t.File());
            t.descriptor = 0x00;
            const support::Decoded up = Decode("tga", t.File());
            ASSERT_EQ(up.status, 0);
            ASSERT_EQ(up.messages, down.messages);
            ASSERT_EQ(up.stream.size(), down.stream.size());
            const size_t row = size_t(w) * 4, headers = up.stream.size() - row * h;
            bool same = std::equal(up.stream.begin(), up.stream.begin() + static_cast<long>(headers), down.stream.begin());
            for (int y = 0; y < h; ++y)
                same = same && std::equal(up.stream.begin() + static_cast<long>(headers + row * y),
                                          up.stream.begin() + static_cast<long>(headers + row * (y + 1)),
                                          down.stream.begin() + static_cast<long>(headers + row * (h - 1 - y)));
            ASSERT_TRUE(same);
        }
    }
}

TEST(TgaTruncated, HeaderOnly) {
    Tga t;
    t.width = 875;
    t.height = 842;
    support::Decoded d = DecodeAllChunkings("tga", t.File());
    ASSERT_EQ(d.status, 0);
    EXPECT_EQ(d.AllMessages(), "Image data ends early: 0 of 842 rows decoded\n");
    EXPECT_EQ(d.stream, MakeStream(875, 842, 1, std::vector<uint32_t>(875 * 842, kMissing)));
}

// A colour map that the file cuts off: the entries it holds decode, the
// others are opaque black, and no pixel data follows: every pixel is missing.
TEST(TgaTruncated, InsideTheColourMap) {
    for (bool rle : {false, true}) {
        Tga t = Store(Kinds()[7] /* mapped24 */, 3, 2, 0x20, rle);
        ASSERT_EQ(t.colour_map.size(), 12u);
        t.colour_map.resize(7); // entries 0 and 1, and a third of entry 2
        t.data.clear();
        ExpectPixels(t, std::vector<uint32_t>(6, kMissing), "Image data ends early: 0 of 2 rows decoded\n");
    }
}

// A tiny file declaring a large image costs one fill, not a read per pixel.
TEST(TgaTruncated, LargeImageFromFewBytes) {
    for (uint8_t type : {2, 10}) {
        Tga t;
        t.image_type = type;
        t.width = 4096;
        t.height = 2048;
        t.data = {0x80, 1, 2, 3};
        support::Decoded d = Decode("tga", t.File());
        ASSERT_EQ(d.status, 0);
        EXPECT_EQ(d.AllMessages(), "Image data ends early: 0 of 2048 rows decoded\n");
        support::StreamView v = support::ParseStream(d.stream);
        ASSERT_EQ(v.pixels.size(), 4096u * 2048u * 4u);
        EXPECT_EQ(v.Pixel(0, 2047), type == 2 ? 0xFF020180u : 0xFF030201u);
        EXPECT_EQ(v.Pixel(1, 2047), kMissing);
        EXPECT_EQ(v.Pixel(4095, 0), kMissing);
    }
}

// ---------------------------------------------------------------------------

// A second final AddData decodes the file again and appends a second stream.
TEST(TgaTranslator, SecondFinalDecode) {
    const host::Plugin* plugin = support::LoadPlugin("tga");
    ASSERT_NE(plugin, nullptr);
    for (uint8_t descriptor : {0x00, 0x20}) {
        Kind k = Kinds()[1];
        std::vector<uint8_t> file = Store(k, 3, 2, descriptor, true).File();
        std::vector<uint8_t> one = MakeStream(3, 2, 1, k.decoded);
        std::unique_ptr<os::Translator> t(plugin->node->CreateTranslator());
        ASSERT_EQ(t->AddData(file.data(), static_cast<uint32_t>(file.size()), true), 0);
        ASSERT_EQ(t->AddData(nullptr, 0, true), 0);
        std::vector<uint8_t> out(one.size() * 2 + 16);
        size_t got = 0;
        for (int n; (n = t->Read(out.data() + got, static_cast<uint32_t>(out.size() - got))) > 0;)
            got += static_cast<size_t>(n);
        out.resize(got);
        std::vector<uint8_t> twice = one;
        twice.insert(twice.end(), one.begin(), one.end());
        EXPECT_EQ(out, twice);
    }
}

} // namespace
