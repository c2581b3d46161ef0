// A batch of large images of every format, converted by the real tool at a
// -j of twice the CPUs, to every output kind, against a -j 1 conversion of
// the same sources: every output must be the same, byte for byte. Many
// workers then decode, gather and write large images at once, so memory
// that one of them frees, moves or reuses while another still uses it shows
// here as a wrong byte, a crash or a sanitizer's report.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "host/registry/translate.h"
#include "host/output/output_file.h"
#include "host/output/stream_sinks.h"
#include "pages.h"
#include "raw_stream.h"
#include "tests/support/bmp_builder.h"
#include "tests/support/harness.h"
#include "tests/support/pcx_builder.h"
#include "tests/support/tga_builder.h"
#include "tests/support/xbm_builder.h"
#include "tests/support/xpm_builder.h"

namespace {

using support::PutU8;

// About 2 Mpix each: large enough that every output lies in many blocks of
// mapped memory, small enough for a sanitizer build.
constexpr int kWidth = 1601, kHeight = 1250;

// A picture with flat stretches (runs for the run-length formats) and
// edges: channel values of 8x8 blocks.
uint8_t Channel(int x, int y, int c) {
    // Shifting right by 3 gives the block's column and row: pixel (16, 8) lies in block bx = 2, by
    // = 1.
    const unsigned bx = static_cast<unsigned>(x) >> 3, by = static_cast<unsigned>(y) >> 3;
    // The cast wraps the sum modulo 256. For pixel (16, 8) the three channels are 2 * 7 + 1 = 15,
    // 1 * 5 + 0 = 5 and (2 ^ 1) * 3 = 9.
    return static_cast<uint8_t>(c == 0 ? bx * 7 + by : c == 1 ? by * 5 + (bx >> 2) : (bx ^ by) * 3);
}
// The mask keeps the result in 0..63, which the 64 XPM colours and the palettes of the 8-bit files
// rely on. Pixel (16, 8) gives 15 ^ 9 = 6.
unsigned Index(int x, int y) { return (Channel(x, y, 0) ^ Channel(x, y, 2)) & 0x3F; }
// Bit 4 of the sum of two channels. The sum is an int and does not wrap: pixel (16, 8) gives 15 +
// 5 = 20 = 0x14, so true.
bool Bit(int x, int y) { return (Channel(x, y, 0) + Channel(x, y, 1)) & 0x10; }

std::vector<uint8_t> Bmp24() {
    support::BmpFile f;
    f.width = kWidth;
    f.height = kHeight;
    // BMP rows are padded to a multiple of 4 bytes: 1601 * 3 = 4803 bytes of pixels become 4804.
    const size_t stride = (static_cast<size_t>(kWidth) * 3 + 3) / 4 * 4;
    for (int y = kHeight - 1; y >= 0; --y) { // bottom-up
        const size_t start = f.pixels.size();
        // Channel 2 goes first because BMP stores a pixel as blue, green, red.
        for (int x = 0; x < kWidth; ++x)
            for (int c = 2; c >= 0; --c)
                f.pixels.push_back(Channel(x, y, c));
        // Pads the row to its stride, here with a single zero byte. Counting from `start` keeps
        // this right whatever the rows before it hold.
        f.pixels.resize(start + stride, 0);
    }
    return f.Build();
}

std::vector<uint8_t> Bmp8Rle() {
    support::BmpFile f;
    f.width = kWidth;
    f.height = kHeight;
    f.bits = 8;
    f.compression = 1;
    // The mask matters for the last entry alone: 255 * 0x010203 is 0x10100FD, which becomes
    // 0x0100FD.
    for (unsigned i = 0; i < 256; ++i)
        f.palette.push_back(i * 0x010203u & 0xFFFFFF);
    for (int y = kHeight - 1; y >= 0; --y) {
        for (int x = 0; x < kWidth;) {
            // A run is cut at 255, the largest count one byte holds, and at the row's end, so no
            // run reaches into the next row. Row 0 starts with eight pixels of index 0, then eight
            // of index 4: bytes 8, 0, 8, 4.
            int n = 1;
            while (x + n < kWidth && n < 255 && Index(x + n, y) == Index(x, y))
                ++n;
            PutU8(f.pixels, static_cast<unsigned>(n));
            PutU8(f.pixels, Index(x, y));
            x += n;
        }
        PutU8(f.pixels, 0);
        // The loop stores y = 0, the top row, last, so that row alone gets the end-of-bitmap code;
        // the others get the end-of-line code.
        PutU8(f.pixels, y ? 0 : 1); // end of line, end of bitmap
    }
    // Set after the loop because the size of compressed data is known only once every row is
    // packed.
    f.size_image = static_cast<uint32_t>(f.pixels.size());
    return f.Build();
}

std::vector<uint8_t> Bmp1() {
    support::BmpFile f;
    f.width = kWidth;
    f.height = kHeight;
    f.bits = 1;
    f.palette = {0x000000, 0xFFFFFF};
    // One-bit rows are padded to 32 bits: 1601 pixels need 201 bytes and take 51 * 4 = 204.
    const size_t stride = (static_cast<size_t>(kWidth) + 31) / 32 * 4;
    for (int y = kHeight - 1; y >= 0; --y) {
        std::vector<uint8_t> row(stride, 0);
        // The leftmost pixel is the highest bit of its byte: x = 10 sets 0x80 >> 2 = 0x20 in byte
        // 1. Pixels whose bit is clear keep the zero the row was filled with.
        for (int x = 0; x < kWidth; ++x)
            if (Bit(x, y))
                row[static_cast<size_t>(x) / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
        f.pixels.insert(f.pixels.end(), row.begin(), row.end());
    }
    return f.Build();
}

// Bottom-up and run-length: gathered whole, then emitted top row first.
std::vector<uint8_t> Tga32Rle() {
    support::Tga t;
    // Type 10 is run-length true colour.
    t.image_type = 10;
    t.width = kWidth;
    t.height = kHeight;
    t.depth = 32;
    // Eight alpha bits, with the top-down bit (0x20) left clear, so the first row stored is the
    // bottom one.
    t.descriptor = 8;
    // Maps a pixel's position in the file to the picture: i = 0 is x = 0, y = 1249, and i = 1601
    // is x = 0, y = 1248. Bytes 0 to 2 are blue, green and red.
    auto at = [](size_t i, int c) {
        const int x = static_cast<int>(i % kWidth), y = kHeight - 1 - static_cast<int>(i / kWidth);
        // Alpha runs from 255 down to 128 and differs between neighbouring rows, so a stretch of
        // equal pixels ends with its row.
        return c < 3 ? Channel(x, y, 2 - c) : static_cast<uint8_t>(255 - (y & 0x7F));
    };
    // The packer works on pixel numbers: the first function tells whether two pixels are equal in
    // all four bytes, the second appends one pixel's bytes.
    t.data = support::PackRle(
        static_cast<size_t>(kWidth) * kHeight,
        [&](size_t i, size_t j) {
            for (int c = 0; c < 4; ++c)
                if (at(i, c) != at(j, c))
                    return false;
            return true;
        },
        [&](std::vector<uint8_t>& out, size_t i) {
            for (int c = 0; c < 4; ++c)
                out.push_back(at(i, c));
        });
    return t.File();
}

std::vector<uint8_t> Tga24TopDown() {
    support::Tga t;
    t.width = kWidth;
    t.height = kHeight;
    // Bit 0x20 puts the first stored row at the top, which is why this loop counts y upwards,
    // unlike the bottom-up builders.
    t.descriptor = 0x20;
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x)
            for (int c = 2; c >= 0; --c)
                t.data.push_back(Channel(x, y, c));
    return t.File();
}

// One plane gives an indexed picture with its palette at the end of the file; three planes give
// red, green and blue, without a palette.
std::vector<uint8_t> Pcx(int planes) {
    support::pcx::Header h;
    h.Size(kWidth, kHeight);
    h.planes = static_cast<uint8_t>(planes);
    // PCX lines have an even number of bytes per plane: 1601 pixels take 1602.
    h.bytes_per_line = (kWidth + 1) / 2 * 2;
    std::vector<uint8_t> f = h.Bytes();
    for (int y = 0; y < kHeight; ++y) {
        // Holds one row of all planes, one after another. With three planes it is 4806 bytes and
        // green starts at 1602; the last byte of each plane stays zero as padding.
        std::vector<uint8_t> line(h.bytes_per_line * static_cast<size_t>(planes), 0);
        for (int p = 0; p < planes; ++p)
            for (int x = 0; x < kWidth; ++x)
                line[p * h.bytes_per_line + static_cast<size_t>(x)] =
                    planes == 1 ? static_cast<uint8_t>(Index(x, y)) : Channel(x, y, p);
        // Each row is encoded by itself, planes together, so no run continues into the next row.
        const auto packed = support::pcx::Encode(line);
        f.insert(f.end(), packed.begin(), packed.end());
    }
    if (planes == 1) {
        const auto palette = support::pcx::Palette256();
        f.insert(f.end(), palette.begin(), palette.end());
    }
    return f;
}

std::vector<uint8_t> Xpm() {
    // Exactly 64 characters, one for each value Index can give.
    const char* digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+-";
    std::vector<std::string> colours;
    // The key of colour i is the pair digits[i], digits[63 - i]. Colour 6 gives "G5 c #18F912",
    // from 6 * 4 = 24, 255 - 6 = 249 and 6 * 3 = 18; no channel exceeds 255, so two hex digits are
    // enough.
    for (unsigned i = 0; i < 64; ++i) {
        char line[32];
        std::snprintf(line, sizeof line, "%c%c c #%02X%02X%02X", digits[i], digits[63 - i], i * 4, 255 - i, i * 3);
        // Colour 5 is the transparent one. Its key "F6" is spelled out by the same rule, since 63
        // - 5 = 58, and has to agree with the keys written in the rows below.
        colours.push_back(i == 5 ? std::string(1, digits[5]) + digits[58] + " c None" : std::string(line));
    }
    std::vector<std::string> rows;
    for (int y = 0; y < kHeight; ++y) {
        std::string row;
        for (int x = 0; x < kWidth; ++x) {
            // Two characters a pixel, so a row is 3202 characters long; the pair must be built as
            // in the colour table.
            const unsigned i = Index(x, y);
            row += digits[i];
            row += digits[63 - i];
        }
        rows.push_back(row);
    }
    const std::string text =
        support::XpmText(std::to_string(kWidth) + " " + std::to_string(kHeight) + " 64 2", colours, rows);
    return support::Bytes(text);
}

std::vector<uint8_t> Xbm() {
    // One int for each pixel, top row first, indexed as y * width + x.
    support::XbmPicture p{kWidth, kHeight, std::vector<int>(static_cast<size_t>(kWidth) * kHeight)};
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x)
            p.bits[static_cast<size_t>(y) * kWidth + x] = Bit(x, y);
    return support::Bytes(support::XbmX11(p));
}

struct Source {
    // The extension is replaced by the output kind to find the converted file, so the part before
    // the last dot must be unique among the sources.
    const char* name;
    std::function<std::vector<uint8_t>()> build;
};

// Counts the CPUs this process may run on, which can be fewer than the machine has, as under a
// container's CPU set or taskset.
unsigned UsableCpus() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        return static_cast<unsigned>(CPU_COUNT(&set));
    // Reached when the affinity call fails, as it does where the kernel's mask is larger than
    // cpu_set_t. hardware_concurrency may return 0, hence the minimum of 1.
    return std::max(1u, std::thread::hardware_concurrency());
}

// Runs the tool once through a shell and returns its exit status and its stderr as one text, which
// the caller both checks and prints on failure. `inputs` is pasted in as it is, so each path in it
// must already be quoted.
std::string Convert(const std::string& inputs, const std::string& out_dir, unsigned jobs, const std::string& kind,
                    const std::string& dir) {
    // The name holds kind and job count, so the two runs of one test keep separate logs.
    const std::string err = dir + "/stderr-" + kind + "-" + std::to_string(jobs);
    const std::string command = "'" + std::string(CORVINEL_TOOL) + "' convert " + inputs + " --out-dir '" + out_dir +
                                "' -j " + std::to_string(jobs) + " --to " + kind + " --plugins '" +
                                CORVINEL_PLUGIN_DIR + "' 2>'" + err + "' </dev/null";
    const int status = support::Run(command);
    const auto text = support::ReadFile(err);
    return "exit " + std::to_string(status) + ": " + std::string(text.begin(), text.end());
}

// The parameter serves both as the value of --to and as the extension of the output files.
class Batch : public ::testing::TestWithParam<const char*> {};

TEST_P(Batch, ManyWorkersWriteWhatOneWorkerWrites) {
    const std::string kind = GetParam();
    // The order ties everything together: input i is made from source i % count and compared with
    // expected[i % count].
    const Source sources[] = {
        {"bmp24.bmp", Bmp24},          {"bmp8rle.bmp", Bmp8Rle}, {"bmp1.bmp", Bmp1},
        {"tga32rle.tga", Tga32Rle},    {"tga24.tga", Tga24TopDown}, {"pcx24.pcx", [] { return Pcx(3); }},
        {"pcx8.pcx", [] { return Pcx(1); }}, {"xpm.xpm", Xpm},   {"xbm.xbm", Xbm},
    };
    const size_t count = sizeof sources / sizeof sources[0];
    const std::string dir = support::TempDir();
    const std::string src = dir + "/src", in = dir + "/in", ref = dir + "/ref", out = dir + "/out";
    for (const auto& d : {src, in, ref, out})
        ASSERT_EQ(support::Run("mkdir -p '" + d + "'"), 0);
    std::string sources_list;
    for (const Source& s : sources) {
        support::WriteFile(src + "/" + s.name, s.build());
        sources_list += " '" + src + "/" + s.name + "'";
    }

    // One worker converts each source once.
    const std::string one = Convert(sources_list, ref, 1, kind, dir);
    // The colon is part of the comparison, so the whole status number has to be 0.
    ASSERT_EQ(one.substr(0, 7), "exit 0:") << one;
    // The tool's own summary must count every source as converted, so a file that was left out or
    // only partly decoded is caught before the outputs are compared.
    ASSERT_NE(one.find(std::to_string(count) + " converted, 0 incomplete, 0 failed"), std::string::npos) << one;

    // Twice the CPUs convert three times as many inputs, each a link to a
    // source under a name of its own.
    const unsigned jobs = std::min(1024u, 2 * UsableCpus());
    const size_t inputs = 3 * static_cast<size_t>(jobs);
    std::string inputs_list;
    for (size_t i = 0; i < inputs; ++i) {
        // The number makes each name, and thus each output file, unique: i = 10 gives
        // "1010-bmp8rle.bmp".
        const std::string name = std::to_string(1000 + i) + "-" + sources[i % count].name;
        // A relative link target would be resolved from the link's own directory, so the temporary
        // directory's path has to be absolute.
        ASSERT_EQ(symlink((src + "/" + sources[i % count].name).c_str(), (in + "/" + name).c_str()), 0);
        inputs_list += " '" + in + "/" + name + "'";
    }
    const std::string many = Convert(inputs_list, out, jobs, kind, dir);
    ASSERT_EQ(many.substr(0, 7), "exit 0:") << many;
    ASSERT_NE(many.find(std::to_string(inputs) + " converted, 0 incomplete, 0 failed"), std::string::npos) << many;

    std::vector<std::vector<uint8_t>> expected;
    for (const Source& s : sources) {
        const std::string name = s.name;
        // "bmp24.bmp" is looked up as "bmp24.png" when the kind is png.
        expected.push_back(support::ReadFile(ref + "/" + name.substr(0, name.rfind('.')) + "." + kind));
        // An empty reference would compare equal to an equally empty output, so the test stops
        // here.
        ASSERT_FALSE(expected.back().empty()) << name;
    }
    for (size_t i = 0; i < inputs; ++i) {
        const std::string name = std::to_string(1000 + i) + "-" + sources[i % count].name;
        const std::string path = out + "/" + name.substr(0, name.rfind('.')) + "." + kind;
        // Comparing inside EXPECT_TRUE reports the path without printing the image bytes, and the
        // loop goes on to name every output that differs.
        EXPECT_TRUE(support::ReadFile(path) == expected[i % count]) << path << " differs from the -j 1 output";
    }
}

INSTANTIATE_TEST_SUITE_P(EveryOutputKind, Batch, ::testing::Values("png", "pam", "raw"));

// A pixel sink that keeps what it is given.
class KeepingSink : public tool::PixelSink {
public:
    std::vector<uint8_t> pixels;
    // Counted in bytes, like the pixels, so the two can be added up to the size of the image.
    size_t missing = 0;

protected:
    bool Pixels(const uint8_t* data, size_t size) override {
        // Copies the bytes, so the result does not depend on how long the caller's block lives.
        pixels.insert(pixels.end(), data, data + size);
        return true;
    }
    bool Missing(size_t size) override {
        missing += size;
        return true;
    }
};

// `size` bytes at `data` as a block of their own, as a queue hands one over.
os::QueueBlock BlockOf(const uint8_t* data, size_t size, size_t offset = 0) {
    // The data sits at `offset` within the allocation; an offset other than 0 gives a block whose
    // bytes do not start its storage.
    uint8_t* storage = static_cast<uint8_t*>(pages::Allocate(offset + size));
    std::memcpy(storage + offset, data, size);
    return os::QueueBlock(storage, offset + size, offset, offset + size);
}

// Blocks handed over may split the stream anywhere (in the headers, in a
// pixel): a pixel sink passes on exactly the pixels a drain through Room
// and Commit passes on, with the same layout, also for a short stream and
// one with bytes beyond its image.
TEST(Sinks, BlocksSplitAnywhereGiveThePixelsOfADrain) {
    const int32_t w = 5, h = 4;
    std::vector<uint8_t> stream(raw_stream::kHeadersBytes);
    raw_stream::Encode(raw_stream::ImageHeaders(w, h, 0x0008), stream.data());
    // 80 bytes of pixels and 9 beyond them. As 13 is odd, no value repeats within 256 bytes, so a
    // lost or misplaced byte changes the result.
    for (int i = 0; i < w * h * 4 + 9; ++i)
        stream.push_back(static_cast<uint8_t>(i * 13 + 1));
    // The headers take 76 bytes and the image 5 * 4 * 4 = 80. The short stream has 42 bytes of
    // pixels: two whole rows of 20 and half a pixel. A first cut of 77 puts one byte of the first
    // pixel in the headers' block.
    const struct {
        const char* name;
        size_t length; // of the stream
        std::vector<size_t> cuts; // block sizes, the rest in one last block
    } cases[] = {
        {"whole", 76 + 80, {}},
        {"in the headers", 76 + 80, {1, 40, 30}},
        {"in pixels", 76 + 80, {77, 3, 1, 6, 2}},
        {"short, cut in a pixel", 76 + 42, {76, 2, 3}},
        {"bytes beyond the image", 76 + 89, {100, 50}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        KeepingSink drained, taken;
        ASSERT_TRUE(host::CopyInto(drained, stream.data(), c.length));
        size_t at = 0;
        for (size_t cut : c.cuts) {
            // The offset varies with the position, so some blocks start inside their storage: cuts
            // of 77, 3, 1, 6 and 2 give offsets 0, 2, 2, 0 and 0.
            ASSERT_TRUE(taken.Take(BlockOf(stream.data() + at, cut, at % 3)));
            at += cut;
        }
        ASSERT_TRUE(taken.Take(BlockOf(stream.data() + at, c.length - at)));
        std::string e1, e2;
        ASSERT_TRUE(drained.Finish(&e1)) << e1;
        ASSERT_TRUE(taken.Finish(&e2)) << e2;
        EXPECT_EQ(taken.pixels, drained.pixels);
        EXPECT_EQ(taken.missing, drained.missing);
        EXPECT_EQ(taken.layout().rows_present, drained.layout().rows_present);
        // Holds both sinks to a fixed total of 80; comparing them only with each other would let
        // through an error they share.
        EXPECT_EQ(taken.pixels.size() + taken.missing, size_t(w * h * 4));
    }
}

// A stream handed over in one block becomes the gathered buffer itself; a
// block after it, or one that does not start its storage, is copied on.
TEST(Sinks, AStreamInOneBlockBecomesTheBuffer) {
    const std::vector<uint8_t> bytes = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    host::ByteBuffer buffer;
    host::BufferSink sink(buffer);
    os::QueueBlock first = BlockOf(bytes.data(), 5);
    // Taken before the move, as `first` no longer stands for the block afterwards.
    const uint8_t* where = first.data();
    ASSERT_TRUE(sink.Take(std::move(first)));
    // The same address proves that the storage was taken over and not copied.
    EXPECT_EQ(buffer.data(), where);
    // The address is not checked again after this block, because appending may move the buffer;
    // only the contents must be right.
    ASSERT_TRUE(sink.Take(BlockOf(bytes.data() + 5, 4, 2)));
    EXPECT_EQ(std::vector<uint8_t>(buffer.data(), buffer.data() + buffer.size()), bytes);
    host::ByteBuffer other;
    host::BufferSink offset_sink(other);
    os::QueueBlock offset = BlockOf(bytes.data(), 9, 1);
    ASSERT_TRUE(offset_sink.Take(std::move(offset)));
    EXPECT_EQ(std::vector<uint8_t>(other.data(), other.data() + other.size()), bytes);
}

// The registry's feeding and draining into each kind of the tool's sinks
// (a gathered buffer, a raw file, a PAM file), on many threads at once, in
// the process itself, where the sanitizers see every block change hands.
TEST(Sinks, ManyThreadsDrainIntoEveryKindOfSink) {
    const host::Plugin* bmp = support::LoadPlugin("bmp");
    const host::Plugin* tga = support::LoadPlugin("tga");
    ASSERT_TRUE(bmp && tga);
    const std::string dir = support::TempDir();
    struct Input {
        const host::Plugin* plugin;
        std::string path;
        host::TranslateResult reference;
    } inputs[] = {{bmp, dir + "/a.bmp", {}}, {tga, dir + "/b.tga", {}}};
    support::WriteFile(inputs[0].path, Bmp24());
    support::WriteFile(inputs[1].path, Tga32Rle());
    for (Input& in : inputs) {
        const auto bytes = support::ReadFile(in.path);
        // The reference is translated from memory on this thread, before any worker starts; the
        // workers then only read it.
        host::Translate(*in.plugin, bytes.data(), bytes.size(), 0, in.reference);
        ASSERT_EQ(in.reference.status, 0);
    }
    const unsigned threads = std::max(8u, 2 * UsableCpus());
    // One slot a thread, allocated before the threads start, so each writes its own element
    // without a lock.
    std::vector<std::string> problems(threads);
    std::vector<std::thread> workers;
    for (unsigned t = 0; t < threads; ++t)
        workers.emplace_back([&, t] {
            for (unsigned round = 0; round < 3 && problems[t].empty(); ++round) {
                // The input alternates with t + round and the sink rotates through three, so sums
                // 0 to 5 pair each input with each sink. At least 8 threads reach all of them.
                const Input& in = inputs[(t + round) % 2];
                // Only the middle round asks for a chunk size of its own; the others pass 0, as
                // the reference does.
                const size_t chunk = round == 1 ? 100000 : 0;
                const int fd = open(in.path.c_str(), O_RDONLY | O_CLOEXEC);
                host::InputReader reader(fd);
                host::TranslateResult result;
                std::vector<uint8_t> got;
                const int kind = static_cast<int>((t + round) % 3);
                // The thread number keeps the files of different threads apart.
                const std::string out_path = dir + "/out-" + std::to_string(t) + (kind == 1 ? ".pam" : ".raw");
                if (kind == 0) {
                    host::ByteBuffer stream;
                    host::BufferSink sink(stream);
                    host::Translate(*in.plugin, reader, chunk, sink, result);
                    got.assign(stream.data(), stream.data() + stream.size());
                } else {
                    tool::OutputFile out(out_path);
                    if (!out.Open()) {
                        problems[t] = out.error();
                        break;
                    }
                    if (kind == 1) {
                        tool::PamSink sink(out);
                        host::Translate(*in.plugin, reader, chunk, sink, result);
                        std::string error;
                        // The PAM sink is finished after the translation and before the file is
                        // committed.
                        if (!sink.Finish(&error))
                            problems[t] = error;
                    } else {
                        tool::RawSink sink(out);
                        host::Translate(*in.plugin, reader, chunk, sink, result);
                    }
                    // The file is read back only after this commit.
                    if (!out.Commit())
                        problems[t] = out.error();
                    got = support::ReadFile(out_path);
                }
                close(fd);
                // A copy, because the PAM case rewrites it while other threads read the shared
                // reference.
                std::vector<uint8_t> want(in.reference.stream.data(),
                                          in.reference.stream.data() + in.reference.stream.size());
                if (kind == 1) { // the PAM: its header, then the pixels as RGBA
                    const std::string header = "P7\nWIDTH " + std::to_string(kWidth) + "\nHEIGHT " +
                                               std::to_string(kHeight) +
                                               "\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n";
                    // Drops the stream's 76 bytes of headers, leaving pixels alone.
                    want.erase(want.begin(), want.begin() + 76);
                    // Swaps blue and red: 9, 5, 15, 247 becomes 15, 5, 9, 247. This must come
                    // before the text header is inserted, or it would shuffle that too.
                    for (size_t i = 0; i < want.size(); i += 4)
                        std::swap(want[i], want[i + 2]);
                    want.insert(want.begin(), header.begin(), header.end());
                }
                if (result.status != 0 || got != want)
                    problems[t] = "thread " + std::to_string(t) + " round " + std::to_string(round) +
                                  ": the drained stream differs";
            }
        });
    // The threads use this function's variables by reference, so all are joined before the
    // problems are read and before anything goes out of scope.
    for (auto& w : workers)
        w.join();
    for (const auto& problem : problems)
        EXPECT_EQ(problem, "");
}

} // namespace
