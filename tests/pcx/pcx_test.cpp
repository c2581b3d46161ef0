// The pcx plug-in through its entry points: identification, the header
// checks, run-length scanlines, every converter, the 256-colour palette.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>

#include "tests/support/pcx_builder.h"
#include "tests/support/harness.h"

using support::pcx::Concat;
using support::pcx::Encode;
using support::pcx::Header;
using support::pcx::Palette256;
using support::pcx::Palette256Colour;
using support::pcx::Pixels;
using support::pcx::Rgb;
using support::pcx::StreamHeaders;

namespace {

support::Decoded DecodePcx(const std::vector<uint8_t>& bytes) { return support::DecodeAllChunkings("pcx", bytes); }

// A valid 2 x 2 24-bit image (version 5, three 8-bit planes).
Header Rgb2x2() {
    Header h;
    h.bits = 8;
    h.planes = 3;
    h.bytes_per_line = 2;
    h.Size(2, 2);
    return h;
}
const std::vector<uint8_t> kRgb2x2Data = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

TEST(PcxIdentify, FirstThreeBytesDecide) {
    const host::Plugin* plugin = support::LoadPlugin("pcx");
    ASSERT_NE(plugin, nullptr);
    struct Case {
        std::vector<uint8_t> bytes;
        int expected;
    } cases[] = {
        {{}, -1},
        {{10}, -1},
        {{10, 5}, -1},
        {{0, 0}, -1},
        {{10, 5, 1}, 0},
        {{10, 0, 1}, 0},
        {{10, 5, 1, 8, 0, 0}, 0},
        {{10, 6, 1}, -2},
        {{10, 5, 0}, -2},
        {{10, 5, 2}, -2},
        {{11, 5, 1}, -2},
        {{'B', 'M', 1}, -2},
    };
    const os::String empty;
    for (const Case& c : cases) {
        std::vector<uint8_t> data = c.bytes;
        data.push_back(0xEE); // a byte past len that must not be read
        EXPECT_EQ(plugin->node->Identify(empty, empty, data.data(), static_cast<int>(c.bytes.size())), c.expected)
            << "sample of " << c.bytes.size() << " bytes";
    }
}

TEST(PcxHeader, RefusedHeadersLeaveTheStreamEmpty) {
    const std::string kInvalid = "Sanity check of the header failed (invalid size)\n";
    const std::string kBpp = "Sanity check of the header failed (unsupported BPP)\n";
    const std::string kMemory = "Unable to allocate enough memory\n";
    struct Case {
        const char* what;
        void (*mutate)(Header&);
        std::string message;
    } cases[] = {
        {"width 0", [](Header& h) { h.xmax = h.xmin - 1; }, kInvalid},
        {"height 0", [](Header& h) { h.ymax = h.ymin - 1; }, kInvalid},
        {"negative width", [](Header& h) { h.xmin = 5, h.xmax = 1; }, kInvalid},
        {"negative height", [](Header& h) { h.ymin = 30000, h.ymax = -30000; }, kInvalid},
        {"8 bits 3 planes before version 5", [](Header& h) { h.version = 3; }, kInvalid},
        {"8 bits 2 planes", [](Header& h) { h.planes = 2; }, kInvalid},
        {"1 bit 0 planes", [](Header& h) { h.bits = 1, h.planes = 0; }, kInvalid},
        {"1 bit 5 planes", [](Header& h) { h.bits = 1, h.planes = 5; }, kInvalid},
        {"2 bits 2 planes", [](Header& h) { h.bits = 2, h.planes = 2; }, kInvalid},
        {"4 bits 2 planes", [](Header& h) { h.bits = 4, h.planes = 2; }, kInvalid},
        {"24 bits 0 planes", [](Header& h) { h.bits = 24, h.planes = 0; }, kInvalid},
        {"bytes_per_line 0", [](Header& h) { h.bytes_per_line = 0; }, kInvalid},
        {"16 bits", [](Header& h) { h.bits = 16, h.planes = 1; }, kBpp},
        {"3 bits", [](Header& h) { h.bits = 3, h.planes = 1; }, kBpp},
        {"0 bits", [](Header& h) { h.bits = 0; }, kBpp},
        {"32 bits and bytes_per_line 0", [](Header& h) { h.bits = 32, h.bytes_per_line = 0; }, kBpp},
        {"65536 x 8192", [](Header& h) { h.xmin = -32768, h.xmax = 32767, h.ymin = 0, h.ymax = 8191; }, kMemory},
        {"23171 x 23171", [](Header& h) { h.xmin = h.ymin = -11585, h.xmax = h.ymax = 11585; }, kMemory},
    };
    for (const Case& c : cases) {
        Header h = Rgb2x2();
        c.mutate(h);
        support::Decoded d = DecodePcx(Concat(h.Bytes(), kRgb2x2Data));
        EXPECT_EQ(d.status, -1) << c.what;
        EXPECT_EQ(d.messages, std::vector<std::string>{c.message}) << c.what;
        EXPECT_TRUE(d.stream.empty()) << c.what;
    }

    std::vector<uint8_t> short_header = Rgb2x2().Bytes();
    short_header.pop_back();
    support::Decoded d = DecodePcx(short_header);
    EXPECT_EQ(d.status, -1);
    EXPECT_EQ(d.messages, std::vector<std::string>{"Unvalid header (wrong size)\n"});
    EXPECT_TRUE(d.stream.empty());
}

TEST(PcxHeader, AcceptedLayoutsAndTheFilesOwnEdges) {
    struct Case {
        const char* what;
        int version, bits, planes, xmin, ymin, xmax, ymax;
    } cases[] = {
        {"1 x 1 at the origin", 5, 8, 3, 0, 0, 0, 0},
        {"10 x 1 at (10, 5)", 5, 8, 3, 10, 5, 19, 5},
        {"negative edges", 5, 8, 3, -7, -3, -5, -2},
        {"24 bits stated directly", 3, 24, 3, 0, 0, 1, 1},
        {"1 bit in 4 planes, version 0", 0, 1, 4, 0, 0, 2, 0},
        {"2 bits", 2, 2, 1, 0, 0, 0, 2},
        {"4 bits", 5, 4, 1, 0, 0, 1, 0},
    };
    for (const Case& c : cases) {
        Header h;
        h.version = static_cast<uint8_t>(c.version);
        h.bits = static_cast<uint8_t>(c.bits);
        h.planes = static_cast<uint8_t>(c.planes);
        h.xmin = c.xmin, h.ymin = c.ymin, h.xmax = c.xmax, h.ymax = c.ymax;
        h.bytes_per_line = 10;
        // Zero scanlines (one run each), so every pixel is black or colour 0.
        std::vector<uint8_t> data;
        const int height = c.ymax - c.ymin + 1, width = c.xmax - c.xmin + 1;
        for (int y = 0; y < height; ++y)
            data = Concat(data, Encode(std::vector<uint8_t>(10u * c.planes, 0)));
        support::Decoded d = DecodePcx(Concat(h.Bytes(), data));
        EXPECT_EQ(d.status, 0) << c.what;
        EXPECT_TRUE(d.messages.empty()) << c.what;
        EXPECT_EQ(d.stream, Concat(StreamHeaders(c.xmin, c.ymin, c.xmax, c.ymax),
                                   Pixels(std::vector<uint32_t>(size_t(width) * height, Rgb(0, 0, 0)))))
            << c.what;
    }
}

// A header alone costs headers and nothing more, whatever image it declares,
// up to the largest the stream can describe.
TEST(PcxHeader, HugeDeclaredImageWithoutDataGivesTheHeadersOnly) {
    struct Case {
        int bits, planes, xmin, ymin, xmax, ymax;
    } cases[] = {
        {8, 3, -11585, -11585, 11584, 11584}, // 23170 x 23170
        {8, 1, -11585, -11585, 11584, 11584},
        {1, 4, -32768, 0, 32767, 8190}, // 65536 x 8191
    };
    for (const Case& c : cases) {
        Header h;
        h.bits = static_cast<uint8_t>(c.bits);
        h.planes = static_cast<uint8_t>(c.planes);
        h.xmin = c.xmin, h.ymin = c.ymin, h.xmax = c.xmax, h.ymax = c.ymax;
        h.bytes_per_line = 65535;
        support::Decoded d = support::Decode("pcx", h.Bytes());
        EXPECT_EQ(d.status, 0);
        EXPECT_EQ(d.messages, std::vector<std::string>{"Unable to read image data\n"});
        EXPECT_EQ(d.stream, StreamHeaders(c.xmin, c.ymin, c.xmax, c.ymax));
    }
}

// 8-bit scanlines: what each byte sequence stores, seen through a palette
// whose colour i is known.
TEST(PcxScanline, RunsAndLiterals) {
    struct Case {
        const char* what;
        unsigned width, height, bytes_per_line;
        std::vector<uint8_t> data;
        std::vector<unsigned> indices;
    } cases[] = {
        {"run, literal below 0xC0, run of one holding a run byte", 5, 1, 5, {0xC3, 0x55, 0xBF, 0xC1, 0xC5},
         {0x55, 0x55, 0x55, 0xBF, 0xC5}},
        {"a run is cut at the scanline's end", 4, 2, 4, {0xC6, 0x11, 0x22, 0xC3, 0x33},
         {0x11, 0x11, 0x11, 0x11, 0x22, 0x33, 0x33, 0x33}},
        {"padding bytes are ignored", 3, 2, 4, {1, 2, 3, 0xC1, 0xFF, 5, 0xC2, 6, 0xC9, 7},
         {1, 2, 3, 5, 6, 6}},
        {"run of 63", 63, 1, 63, {0xFF, 0x3F}, std::vector<unsigned>(63, 0x3F)},
    };
    for (const Case& c : cases) {
        Header h;
        h.Size(static_cast<int>(c.width), static_cast<int>(c.height));
        h.bytes_per_line = c.bytes_per_line;
        support::Decoded d = DecodePcx(Concat(Concat(h.Bytes(), c.data), Palette256()));
        std::vector<uint32_t> pixels;
        for (unsigned i : c.indices)
            pixels.push_back(Palette256Colour(i));
        EXPECT_EQ(d.status, 0) << c.what;
        EXPECT_TRUE(d.messages.empty()) << c.what;
        EXPECT_EQ(d.stream, support::MakeStream(static_cast<int>(c.width), static_cast<int>(c.height), 1, pixels))
            << c.what;
    }
}

// Runs continue from one plane into the next of the same scanline, and
// the rest of a run that completes the last plane is dropped.
TEST(PcxScanline, RunsCarryAcrossPlanesButNotIntoTheNextScanline) {
    Header h;
    h.bits = 8;
    h.planes = 3;
    h.bytes_per_line = 2;
    h.Size(2, 2);
    // Row 0: a run of 3 fills plane 0 and starts plane 1. Row 1: a run of 7
    // fills all three planes (6 bytes) and loses its last byte.
    std::vector<uint8_t> data = {0xC3, 0xAA, 0x01, 0x02, 0x03, 0xC7, 0x44, 0x10, 0x20, 0x30};
    support::Decoded d = DecodePcx(Concat(h.Bytes(), data));
    EXPECT_EQ(d.status, 0);
    EXPECT_TRUE(d.messages.empty());
    EXPECT_EQ(d.stream, support::MakeStream(2, 2, 1,
                                            {Rgb(0xAA, 0xAA, 0x02), Rgb(0xAA, 0x01, 0x03), Rgb(0x44, 0x44, 0x44),
                                             Rgb(0x44, 0x44, 0x44)}));
    // The stray bytes 0x10, 0x20, 0x30 after the last row are left alone.
}

// Planes beyond the three a 24-bit image shows are decoded and dropped:
// runs and literals in them, runs that carry into them from a shown plane
// and from one dropped plane into the next, and the rest of a run cut at
// the scanline's end, all consume their bytes and store nothing.
TEST(PcxScanline, PlanesBeyondTheThirdAreDecodedAndDropped) {
    Header h;
    h.bits = 24;
    h.planes = 5;
    h.bytes_per_line = 4;
    h.Size(4, 2);
    const std::vector<uint8_t> data = {
        // Row 0: red literals; green a run and literals; blue literals and a
        // run of 5 that carries 3 bytes into plane 3; a literal ends plane 3;
        // a run of 9 fills plane 4 and loses 5.
        0x01, 0x02, 0x03, 0x04, 0xC2, 0x10, 0x11, 0x12, 0x20, 0x21, 0xC5, 0x22, 0x99, 0xC9, 0x77,
        // Row 1: red a run; green literals; blue a run; plane 3 literals and
        // a run of 8 that fills plane 3 and 4 and loses 2.
        0xC4, 0x30, 0x40, 0x41, 0x42, 0x43, 0xC4, 0x50, 0x05, 0x06, 0xC8, 0x66};
    support::Decoded d = DecodePcx(Concat(h.Bytes(), data));
    EXPECT_EQ(d.status, 0);
    EXPECT_TRUE(d.messages.empty());
    EXPECT_EQ(d.stream, support::MakeStream(4, 2, 1,
                                            {Rgb(0x01, 0x10, 0x20), Rgb(0x02, 0x10, 0x21), Rgb(0x03, 0x11, 0x22),
                                             Rgb(0x04, 0x12, 0x22), Rgb(0x30, 0x40, 0x50), Rgb(0x30, 0x41, 0x50),
                                             Rgb(0x30, 0x42, 0x50), Rgb(0x30, 0x43, 0x50)}));
}

// Data that ends inside a scanline, or holds the run byte 0xC0, ends the
// decode with status 0: the headers and the complete rows before stay; an
// 8-bit image, whose colours come last, keeps its headers only.
TEST(PcxScanline, BrokenDataKeepsTheCompleteRows) {
    const std::string kShort = "Unable to read image data\n";
    const std::string kZero = "Unable to read image data (count == 0 )\n";
    struct Case {
        const char* what;
        std::vector<uint8_t> second_row;
        std::string message;
    } cases[] = {
        {"ends inside a plane", {5}, kShort},
        {"ends between planes", {5, 6}, kShort},
        {"ends after a run byte", {5, 6, 7, 0xC4}, kShort},
        {"run byte 0xC0", {5, 6, 0xC0, 7, 8, 9, 10}, kZero},
        {"nothing", {}, kShort},
    };
    for (const Case& c : cases) {
        Header h = Rgb2x2();
        h.Size(2, 3);
        const std::vector<uint8_t> first_row = {1, 2, 3, 4, 0xC1, 0xF0, 6};
        support::Decoded d = DecodePcx(Concat(Concat(h.Bytes(), first_row), c.second_row));
        EXPECT_EQ(d.status, 0) << c.what;
        EXPECT_EQ(d.messages, std::vector<std::string>{c.message}) << c.what;
        EXPECT_EQ(d.stream, Concat(StreamHeaders(0, 0, 1, 2), Pixels({Rgb(1, 3, 0xF0), Rgb(2, 4, 6)}))) << c.what;

        Header h8;
        h8.Size(2, 3);
        h8.bytes_per_line = 2;
        std::vector<uint8_t> data = Concat(std::vector<uint8_t>{1, 2}, c.second_row);
        d = DecodePcx(Concat(h8.Bytes(), data));
        EXPECT_EQ(d.status, 0) << c.what;
        EXPECT_EQ(d.messages, std::vector<std::string>{c.message}) << c.what;
        EXPECT_EQ(d.stream, StreamHeaders(0, 0, 1, 2)) << c.what;
    }
}

// Every layout at widths that expose stride mistakes, with and without a
// padding byte at the end of each plane, from random scanline bytes.
TEST(PcxConverters, EveryLayoutAtAwkwardWidths) {
    struct Layout {
        int version, bits, planes, pixel_bits; // pixel_bits: per plane, as decoded
    } layouts[] = {
        {5, 1, 1, 1}, {5, 1, 2, 1}, {5, 1, 3, 1}, {5, 1, 4, 1}, {5, 2, 1, 2},
        {5, 4, 1, 4}, {5, 8, 1, 8}, {5, 8, 3, 24}, {2, 24, 3, 24},
    };
    std::mt19937 random(7);
    for (const Layout& l : layouts) {
        for (unsigned width : {1u, 3u, 9u, 17u}) {
            for (unsigned pad : {0u, 1u}) {
                const unsigned bits_per_plane = l.pixel_bits == 24 ? 8 : l.pixel_bits;
                Header h;
                h.version = static_cast<uint8_t>(l.version);
                h.bits = static_cast<uint8_t>(l.bits);
                h.planes = static_cast<uint8_t>(l.planes);
                h.bytes_per_line = (width * bits_per_plane + 7) / 8 + pad;
                const unsigned height = 3;
                h.Size(static_cast<int>(width), static_cast<int>(height));
                for (auto& b : h.palette)
                    b = static_cast<uint8_t>(random());
                std::vector<uint8_t> data;
                std::vector<uint32_t> pixels;
                for (unsigned y = 0; y < height; ++y) {
                    std::vector<uint8_t> line(h.bytes_per_line * h.planes);
                    for (auto& b : line)
                        b = static_cast<uint8_t>(random() % 3 == 0 ? 0xC7 : random());
                    data = Concat(data, Encode(line));
                    for (unsigned x = 0; x < width; ++x)
                        pixels.push_back(support::pcx::Expected(h, static_cast<unsigned>(l.pixel_bits), line, x));
                }
                if (l.pixel_bits == 8)
                    data = Concat(data, Palette256());
                SCOPED_TRACE("bits " + std::to_string(l.bits) + " planes " + std::to_string(l.planes) + " width " +
                             std::to_string(width) + " bytes_per_line " + std::to_string(h.bytes_per_line));
                support::Decoded d = DecodePcx(Concat(h.Bytes(), data));
                EXPECT_EQ(d.status, 0);
                EXPECT_TRUE(d.messages.empty());
                EXPECT_EQ(d.stream, support::MakeStream(static_cast<int>(width), static_cast<int>(height), 1, pixels));
            }
        }
    }
}

// Single pixels whose colour follows directly from the layout rules.
TEST(PcxConverters, LongRunsInWideScanlines) {
    // Scanlines wider than 64 bytes made of runs up to the longest a byte can
    // count (63), crossing plane borders: the wide run fills of the decoder.
    std::mt19937 random(11);
    for (unsigned planes : {1u, 3u}) {
        for (unsigned width : {70u, 131u}) {
            Header h;
            h.planes = static_cast<uint8_t>(planes);
            h.bytes_per_line = width + 1;
            const unsigned height = 3;
            h.Size(static_cast<int>(width), static_cast<int>(height));
            std::vector<uint8_t> data;
            std::vector<uint32_t> pixels;
            for (unsigned y = 0; y < height; ++y) {
                std::vector<uint8_t> line;
                while (line.size() < h.bytes_per_line * planes) {
                    size_t run = 40 + random() % 40;
                    line.insert(line.end(), std::min(run, h.bytes_per_line * planes - line.size()),
                                static_cast<uint8_t>(random()));
                }
                data = Concat(data, Encode(line));
                for (unsigned x = 0; x < width; ++x)
                    pixels.push_back(support::pcx::Expected(h, planes == 1 ? 8 : 24, line, x));
            }
            if (planes == 1)
                data = Concat(data, Palette256());
            SCOPED_TRACE("planes " + std::to_string(planes) + " width " + std::to_string(width));
            support::Decoded d = DecodePcx(Concat(h.Bytes(), data));
            EXPECT_EQ(d.status, 0);
            EXPECT_TRUE(d.messages.empty());
            EXPECT_EQ(d.stream, support::MakeStream(static_cast<int>(width), static_cast<int>(height), 1, pixels));
        }
    }
}

TEST(PcxConverters, PixelLayouts) {
    Header palette_header;
    for (unsigned i = 0; i < 16; ++i) {
        palette_header.palette[3 * i] = static_cast<uint8_t>(16 * i);
        palette_header.palette[3 * i + 1] = static_cast<uint8_t>(i);
        palette_header.palette[3 * i + 2] = static_cast<uint8_t>(255 - i);
    }
    auto colour = [](unsigned i) { return Rgb(16 * i, i, 255 - i); };
    struct Case {
        const char* what;
        int bits, planes, width;
        unsigned bytes_per_line;
        std::vector<uint8_t> line;
        std::vector<uint32_t> pixels;
    } cases[] = {
        {"2 bits: 0x1B is 0, 1, 2, 3", 2, 1, 4, 1, {0x1B}, {colour(0), colour(1), colour(2), colour(3)}},
        {"4 bits: 0x3A is 3, 10", 4, 1, 2, 1, {0x3A}, {colour(3), colour(10)}},
        {"1 bit, 4 planes: planes 0 and 2 give entry 5", 1, 4, 1, 1, {0x80, 0x00, 0x80, 0x00}, {colour(5)}},
        {"1 bit, 4 planes: plane 3 alone gives entry 8", 1, 4, 2, 1, {0x00, 0x00, 0x00, 0x40}, {colour(0), colour(8)}},
        {"1 bit, width 10: the last two pixels are the top bits of byte 2", 1, 1, 10, 2, {0x00, 0x80},
         {colour(0), colour(0), colour(0), colour(0), colour(0), colour(0), colour(0), colour(0), colour(1),
          colour(0)}},
        {"24 bits: planes 0x10, 0x20, 0x30", 24, 3, 1, 1, {0x10, 0x20, 0x30}, {Rgb(0x10, 0x20, 0x30)}},
    };
    for (const Case& c : cases) {
        Header h = palette_header;
        h.bits = static_cast<uint8_t>(c.bits);
        h.planes = static_cast<uint8_t>(c.planes);
        h.bytes_per_line = c.bytes_per_line;
        h.Size(c.width, 1);
        support::Decoded d = DecodePcx(Concat(h.Bytes(), Encode(c.line)));
        EXPECT_EQ(d.status, 0) << c.what;
        EXPECT_EQ(d.stream, support::MakeStream(c.width, 1, 1, c.pixels)) << c.what;
    }
    // The 24-bit pixel as bytes: blue, green, red, 255.
    Header h;
    h.bits = 24;
    h.planes = 3;
    h.Size(1, 1);
    support::Decoded d = DecodePcx(Concat(h.Bytes(), {0x10, 0x20, 0x30}));
    ASSERT_EQ(d.stream.size(), 80u);
    EXPECT_EQ(std::vector<uint8_t>(d.stream.begin() + 76, d.stream.end()), (std::vector<uint8_t>{0x30, 0x20, 0x10, 0xFF}));
}

// A 1-bit image takes its two colours from header palette entries 0 and 1;
// when those are alike, one plane decodes as black (0) and white (1).
// Images of more planes keep the palette whatever its entries.
TEST(PcxConverters, OneBitColoursFromTheHeaderPalette) {
    const uint32_t kB = Rgb(0, 0, 0), kW = Rgb(255, 255, 255), kRed = Rgb(255, 0, 0), kGreen = Rgb(0, 128, 0);
    struct Case {
        const char* what;
        uint8_t planes;
        std::vector<uint8_t> entries; // RGB of entries 0, 1, ...; the rest of the palette is 0
        uint32_t zero, one;           // the colours of a clear and a set bit
    } cases[] = {
        {"both black", 1, {0, 0, 0, 0, 0, 0}, kB, kW},
        {"both red", 1, {255, 0, 0, 255, 0, 0}, kB, kW},
        {"red and green", 1, {255, 0, 0, 0, 128, 0}, kRed, kGreen},
        {"white and black", 1, {255, 255, 255, 0, 0, 0}, kW, kB},
        {"entries differ only in blue", 1, {9, 9, 9, 9, 9, 8}, Rgb(9, 9, 9), Rgb(9, 9, 8)},
        {"2 planes, all entries red", 2, {255, 0, 0, 255, 0, 0, 255, 0, 0, 255, 0, 0}, kRed, kRed},
        {"2 planes, all entries black", 2, {}, kB, kB},
    };
    // Row bits 1010 0101 1: the second plane, where there is one, is clear.
    const std::vector<uint8_t> plane = {0xA5, 0x80};
    for (const Case& c : cases) {
        Header h;
        h.bits = 1;
        h.planes = c.planes;
        h.bytes_per_line = 2;
        h.Size(9, 1);
        std::copy(c.entries.begin(), c.entries.end(), h.palette.begin());
        std::vector<uint8_t> line = plane;
        line.resize(2u * c.planes, 0);
        support::Decoded d = DecodePcx(Concat(h.Bytes(), Encode(line)));
        const uint32_t o = c.one, z = c.zero;
        EXPECT_EQ(d.status, 0) << c.what;
        EXPECT_EQ(d.stream, support::MakeStream(9, 1, 1, {o, z, o, z, z, o, z, o, o})) << c.what;
    }
}

// Pixels the scanline's bytes do not reach are opaque black; colour planes
// a 24-bit image does not have count as 0; planes beyond three are dropped.
TEST(PcxConverters, ScanlinesThatDoNotMatchTheWidth) {
    const uint32_t kBlack = Rgb(0, 0, 0);
    Header base;
    for (unsigned i = 0; i < 48; ++i)
        base.palette[i] = static_cast<uint8_t>(100 + i);
    auto colour = [&](unsigned i) { return support::pcx::HeaderColour(base, i); };
    struct Case {
        const char* what;
        int bits, planes, width;
        unsigned bytes_per_line;
        std::vector<uint8_t> rows; // raw scanlines, two rows
        std::vector<uint32_t> pixels;
        bool palette;
    } cases[] = {
        {"8 bits, width 5, 3 bytes per line", 8, 1, 5, 3, {1, 2, 3, 4, 5, 6},
         {Palette256Colour(1), Palette256Colour(2), Palette256Colour(3), kBlack, kBlack, Palette256Colour(4),
          Palette256Colour(5), Palette256Colour(6), kBlack, kBlack},
         true},
        {"1 bit, width 10, 1 byte per line", 1, 1, 10, 1, {0x80, 0x01},
         {colour(1), colour(0), colour(0), colour(0), colour(0), colour(0), colour(0), colour(0), kBlack, kBlack,
          colour(0), colour(0), colour(0), colour(0), colour(0), colour(0), colour(0), colour(1), kBlack, kBlack},
         false},
        {"1 bit in 2 planes, width 9, 1 byte per line", 1, 2, 9, 1, {0x80, 0x80, 0x00, 0x01},
         {colour(3), colour(0), colour(0), colour(0), colour(0), colour(0), colour(0), colour(0), kBlack, colour(0),
          colour(0), colour(0), colour(0), colour(0), colour(0), colour(0), colour(2), kBlack},
         false},
        {"2 bits, width 5, 1 byte per line", 2, 1, 5, 1, {0x1B, 0xE4},
         {colour(0), colour(1), colour(2), colour(3), kBlack, colour(3), colour(2), colour(1), colour(0), kBlack},
         false},
        {"4 bits, width 3, 1 byte per line", 4, 1, 3, 1, {0x12, 0xF0},
         {colour(1), colour(2), kBlack, colour(15), colour(0), kBlack}, false},
        {"24 bits, width 3, 2 bytes per line", 24, 3, 3, 2, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12},
         {Rgb(1, 3, 5), Rgb(2, 4, 6), kBlack, Rgb(7, 9, 11), Rgb(8, 10, 12), kBlack}, false},
        {"24 bits in 1 plane", 24, 1, 2, 2, {1, 2, 3, 4}, {Rgb(1, 0, 0), Rgb(2, 0, 0), Rgb(3, 0, 0), Rgb(4, 0, 0)},
         false},
        {"24 bits in 2 planes", 24, 2, 1, 1, {1, 2, 3, 4}, {Rgb(1, 2, 0), Rgb(3, 4, 0)}, false},
        {"24 bits in 4 planes", 24, 4, 1, 1, {1, 2, 3, 4, 5, 6, 7, 8}, {Rgb(1, 2, 3), Rgb(5, 6, 7)}, false},
    };
    for (const Case& c : cases) {
        Header h = base;
        h.bits = static_cast<uint8_t>(c.bits);
        h.planes = static_cast<uint8_t>(c.planes);
        h.bytes_per_line = c.bytes_per_line;
        h.Size(c.width, 2);
        const size_t line = c.rows.size() / 2;
        std::vector<uint8_t> data = Concat(Encode({c.rows.begin(), c.rows.begin() + line}),
                                           Encode({c.rows.begin() + line, c.rows.end()}));
        if (c.palette)
            data = Concat(data, Palette256());
        support::Decoded d = DecodePcx(Concat(h.Bytes(), data));
        EXPECT_EQ(d.status, 0) << c.what;
        EXPECT_TRUE(d.messages.empty()) << c.what;
        EXPECT_EQ(d.stream, support::MakeStream(c.width, 2, 1, c.pixels)) << c.what;
    }
}

// The palette is read from wherever the input stands after the last
// scanline, whatever follows it and whatever its marker.
TEST(Pcx8, PaletteFollowsTheLastScanline) {
    Header h;
    h.Size(3, 1);
    h.bytes_per_line = 4;
    const std::vector<uint8_t> row = {7, 0xC1, 200, 9, 10};
    std::vector<uint8_t> trailer(800, 0x33); // a decoy palette at the end of the file
    for (uint8_t marker : {uint8_t(12), uint8_t(0), uint8_t(0xFF)}) {
        support::Decoded d = DecodePcx(Concat(Concat(Concat(h.Bytes(), row), Palette256(marker)), trailer));
        EXPECT_EQ(d.status, 0);
        EXPECT_TRUE(d.messages.empty());
        EXPECT_EQ(d.stream, support::MakeStream(3, 1, 1, {Palette256Colour(7), Palette256Colour(200),
                                                          Palette256Colour(9)}));
    }
    const std::vector<uint8_t> palette = Palette256();
    for (size_t kept : {size_t(0), size_t(1), size_t(768)}) {
        std::vector<uint8_t> cut(palette.begin(), palette.begin() + static_cast<long>(kept));
        support::Decoded d = DecodePcx(Concat(Concat(h.Bytes(), row), cut));
        EXPECT_EQ(d.status, -1) << kept;
        EXPECT_EQ(d.messages, std::vector<std::string>{"Unable to read palette data\n"}) << kept;
        EXPECT_EQ(d.stream, StreamHeaders(0, 0, 2, 0)) << kept;
    }
}

// The decode consumes exactly the file's bytes from the input buffer: a
// later final call decodes what followed.
TEST(PcxProtocol, ASecondFinalCallDecodesWhatFollowed) {
    const host::Plugin* plugin = support::LoadPlugin("pcx");
    ASSERT_NE(plugin, nullptr);
    Header a;
    a.Size(2, 1);
    a.bytes_per_line = 2;
    const std::vector<uint8_t> first = Concat(Concat(a.Bytes(), {1, 2}), Palette256());
    const std::vector<uint8_t> second = Concat(Rgb2x2().Bytes(), kRgb2x2Data);
    // Enough of the second file to reach past the decoder's block of input.
    Header big = Rgb2x2();
    big.Size(300, 300);
    big.bytes_per_line = 300;
    std::vector<uint8_t> third = big.Bytes();
    std::vector<uint32_t> third_pixels;
    for (unsigned y = 0; y < 300; ++y) {
        std::vector<uint8_t> line(900);
        for (unsigned i = 0; i < 900; ++i)
            line[i] = static_cast<uint8_t>((y * 7 + i) % 190);
        third = Concat(third, line);
        for (unsigned x = 0; x < 300; ++x)
            third_pixels.push_back(Rgb(line[x], line[300 + x], line[600 + x]));
    }

    std::unique_ptr<os::Translator> t(plugin->node->CreateTranslator());
    std::vector<uint8_t> all = Concat(Concat(first, second), third);
    ASSERT_EQ(t->AddData(all.data(), static_cast<uint32_t>(all.size()), true), 0);
    auto drain = [&] {
        const size_t available = t->AvailableDataSize();
        std::vector<uint8_t> out = support::pcx::ReadAll(*t, available);
        EXPECT_EQ(out.size(), available);
        return out;
    };
    EXPECT_EQ(drain(), support::MakeStream(2, 1, 1, {Palette256Colour(1), Palette256Colour(2)}));
    ASSERT_EQ(t->AddData(nullptr, 0, true), 0);
    EXPECT_EQ(drain(), support::MakeStream(2, 2, 1, {Rgb(1, 3, 5), Rgb(2, 4, 6), Rgb(7, 9, 11), Rgb(8, 10, 12)}));
    ASSERT_EQ(t->AddData(nullptr, 0, true), 0);
    EXPECT_EQ(drain(), support::MakeStream(300, 300, 1, third_pixels));
}

} // namespace
