// Files from anywhere, through the real tool: tiny files that declare huge
// images, the limits at their borders, and plug-ins that crash or never
// return in a batch with good files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "raw_stream.h"
#include "tests/support/bmp_builder.h"
#include "tests/support/harness.h"
#include "tests/support/pcx_builder.h"
#include "tests/support/tga_builder.h"
#include "tests/support/xpm_builder.h"

namespace {

using Outcome = support::ToolRun;

// Runs the tool with `args` (shell words); `prefix` stands before the
// command (variables, a ulimit), `stdin_from` is a shell redirection source.
Outcome Tool(const std::string& args, const std::string& plugins = CORVINEL_PLUGIN_DIR,
             const std::string& prefix = "", const std::string& stdin_from = "/dev/null") {
    return support::RunTool(prefix, args, plugins, stdin_from);
}

bool Exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

std::string Write(const std::string& dir, const std::string& name, const std::vector<uint8_t>& bytes) {
    support::WriteFile(dir + "/" + name, bytes);
    return dir + "/" + name;
}

std::vector<uint8_t> Text(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

// A real, small 24-bit BMP of width x height.
std::vector<uint8_t> SmallBmp(uint32_t width, uint32_t height) {
    support::BmpFile bmp;
    bmp.width = width;
    bmp.height = height;
    const size_t row = (width * 3 + 3) / 4 * 4;
    for (size_t i = 0; i < row * height; ++i)
        bmp.pixels.push_back(static_cast<uint8_t>(i * 7));
    return bmp.Build();
}

struct Declared {
    const char* name;
    std::vector<uint8_t> bytes;
    int width, height;
    const char* identify; // NAME MIME as identify names it
};

// Files of tens of bytes that declare images of about 512 Mpix (2 GB of
// pixels), one per format and layout that writes the stream headers before
// its rows.
std::vector<Declared> HugeDeclarations() {
    std::vector<Declared> files;
    {
        support::BmpFile bmp; // RLE8: one palette entry, then the end-of-bitmap code
        bmp.width = bmp.height = 23170;
        bmp.bits = 8;
        bmp.compression = 1;
        bmp.clr_used = 1;
        bmp.palette = {0};
        bmp.pixels = {0, 1};
        bmp.size_image = 2;
        files.push_back({"rle8.bmp", bmp.Build(), 23170, 23170, "bmp image/bmp"});
    }
    {
        support::BmpFile bmp; // OS/2 headers, 24 bits, no pixel data
        bmp.os2 = true;
        bmp.width = 65535;
        bmp.height = 8000;
        files.push_back({"os2.bmp", bmp.Build(), 65535, 8000, "bmp image/bmp"});
    }
    for (uint8_t type : {uint8_t(2), uint8_t(10)}) {
        support::Tga tga; // top-down, raw or run-length, two bytes of data
        tga.image_type = type;
        tga.width = 65535;
        tga.height = 8191;
        tga.descriptor = 0x20;
        tga.data = {0, 0};
        files.push_back({type == 2 ? "raw.tga" : "rle.tga", tga.File(), 65535, 8191, "tga image/x-targa"});
    }
    {
        support::pcx::Header h;
        h.Size(32767, 16000);
        h.bytes_per_line = 32768;
        std::vector<uint8_t> f = h.Bytes();
        f.resize(128, 0);
        f.push_back(0xC1);
        f.push_back(0);
        files.push_back({"huge.pcx", f, 32767, 16000, "pcx image/x-pcx"});
    }
    files.push_back({"huge.xpm", Text(support::XpmText("23170 23170 1 1", {"a c #FF0000"}, {})), 23170, 23170,
                     "xpm image/x-xpixmap"});
    files.push_back({"huge.xbm",
                     Text("#define h_width 23170\n#define h_height 23170\nstatic char h_bits[] = {\n0x00 };\n"),
                     23170, 23170, "xbm image/x-xbitmap"});
    return files;
}

// Within an address space far smaller than any of these images, each is
// refused from its headers with the limit's message, and nothing is written.
TEST(Untrusted, TinyFilesDeclaringHugeImagesAreRefusedFromTheirHeaders) {
    const std::string dir = support::TempDir();
#ifdef CORVINEL_UNDER_ASAN
    const std::string small_space; // the sanitizer's shadow needs more than any small limit
#else
    const std::string small_space = "ulimit -v 400000;";
#endif
    for (const auto& f : HugeDeclarations()) {
        SCOPED_TRACE(f.name);
        const std::string in = Write(dir, f.name, f.bytes);
        const std::string size = std::to_string(f.width) + "x" + std::to_string(f.height);
        Outcome c = Tool("convert '" + in + "' -o '" + dir + "/out.png'", CORVINEL_PLUGIN_DIR, small_space);
        EXPECT_EQ(c.status, 1) << c.err;
        EXPECT_NE(c.err.find("corvinel-translate: " + in + ": image too large: " + size + " ("), std::string::npos)
            << c.err;
        EXPECT_NE(c.err.find(" Mpix) is over the limit of 128 Mpix (--max-pixels)\n"), std::string::npos) << c.err;
        EXPECT_FALSE(Exists(dir + "/out.png"));

        Outcome i = Tool("identify '" + in + "'", CORVINEL_PLUGIN_DIR, small_space);
        EXPECT_EQ(i.status, 1) << i.err;
        EXPECT_EQ(i.out, in + ": " + f.identify + " " + size + " too large\n");
    }
    EXPECT_EQ(support::NamesIn(dir).size(), HugeDeclarations().size());
}

// A file whose first bytes are a raw stream's headers declaring 20000 x 20000
// pixels is no stream: a plug-in that copies its input into a queue (bmp,
// pcx) or a file (tga) is not refused as too large because of the copy, fed
// whole or byte by byte; its own message tells what it made of the file.
TEST(Untrusted, AFileLookingLikeStreamHeadersIsNotRefusedForItsInputQueue) {
    std::vector<uint8_t> file;
    for (uint32_t field : {40u, 0u, 0u, 0u, 0u, 19999u, 19999u, 1u, 80000u, 1u, 36u, 0u, 0u, 1u, 80000u, 0u, 0u, 19999u,
                           19999u})
        support::PutU32(file, field);
    file.resize(file.size() + 200, 0);
    const std::string dir = support::TempDir();
    const std::string in = Write(dir, "stream.raw", file);
    struct Case {
        const char* translator;
        const char* message;
    } cases[] = {
        {"bmp", "Unsupported header size (0 bytes)\n"},
        {"pcx", "Sanity check of the header failed (unsupported BPP)\n"},
        {"tga", "TGA image has invalid dimensions\n"},
    };
    for (const Case& c : cases)
        for (const char* chunk : {"", " --chunk 1"}) {
            SCOPED_TRACE(std::string(c.translator) + chunk);
            Outcome o = Tool("convert --translator " + std::string(c.translator) + chunk + " '" + in + "' -o '" + dir +
                             "/out.png'");
            EXPECT_EQ(o.status, 1);
            EXPECT_EQ(o.err, in + ": " + c.message + "corvinel-translate: " + in + ": the " + c.translator +
                                 " translator could not decode the file\n");
        }

    // The same through the registry's in-memory translation under the
    // limit; a real file declaring a huge image is still refused there.
    host::StreamLimits limits;
    limits.max_pixels = uint64_t(128) << 20;
    for (const Case& c : cases)
        for (size_t chunk : {0, 1}) {
            SCOPED_TRACE(std::string(c.translator) + " in chunks of " + std::to_string(chunk));
            const host::Plugin* plugin = support::LoadPlugin(c.translator);
            ASSERT_NE(plugin, nullptr);
            host::TranslateResult r;
            host::Translate(*plugin, file.data(), file.size(), chunk, r, limits);
            EXPECT_EQ(r.status, -1);
            EXPECT_FALSE(r.too_large);
            EXPECT_FALSE(r.header_seen);
            EXPECT_EQ(r.messages, std::vector<std::string>{c.message});
        }
    const std::vector<uint8_t> huge = HugeDeclarations()[0].bytes;
    host::TranslateResult r;
    host::Translate(*support::LoadPlugin("bmp"), huge.data(), huge.size(), 0, r, limits);
    EXPECT_TRUE(r.too_large);
}

// --max-pixels, CORVINEL_MAX_PIXELS and their order, at the border.
TEST(Untrusted, MaxPixelsHoldsAtItsBorder) {
    const std::string dir = support::TempDir();
    const std::string in = Write(dir, "seven.bmp", SmallBmp(7, 5)); // 35 pixels
    const std::string refused = "corvinel-translate: " + in +
                                ": image too large: 7x5 (0.000033 Mpix) is over the limit of 0.000032 Mpix "
                                "(--max-pixels)\n";
    struct Case {
        std::string env, option;
        bool converts;
    } cases[] = {
        {"", "--max-pixels 35", true},
        {"", "--max-pixels 34", false},
        {"", "--max-pixels 0", true},
        {"CORVINEL_MAX_PIXELS=34", "", false},
        {"CORVINEL_MAX_PIXELS=35", "", true},
        {"CORVINEL_MAX_PIXELS=34", "--max-pixels=35", true},
        {"CORVINEL_MAX_PIXELS=0", "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.env + " " + c.option);
        const std::string out = dir + "/seven.png";
        unlink(out.c_str());
        Outcome o = Tool("convert '" + in + "' -o '" + out + "' " + c.option, CORVINEL_PLUGIN_DIR, c.env);
        EXPECT_EQ(o.status, c.converts ? 0 : 1) << o.err;
        EXPECT_EQ(Exists(out), c.converts);
        EXPECT_EQ(o.err, c.converts ? "" : refused);
        Outcome i = Tool("identify '" + in + "' " + c.option, CORVINEL_PLUGIN_DIR, c.env);
        EXPECT_EQ(i.status, c.converts ? 0 : 1);
        EXPECT_EQ(i.out, in + ": bmp image/bmp 7x5" + std::string(c.converts ? "" : " too large") + "\n");
    }
    Outcome bad = Tool("identify '" + in + "'", CORVINEL_PLUGIN_DIR, "CORVINEL_MAX_PIXELS=lots");
    EXPECT_EQ(bad.status, 2);
    EXPECT_EQ(bad.err, "corvinel-translate: CORVINEL_MAX_PIXELS: not a number of pixels: lots\n");
}

// A conversion that needs more than --max-memory fails, naming the option;
// with room enough the same file converts.
TEST(Untrusted, MaxMemoryEndsAConversionThatNeedsMore) {
#ifdef CORVINEL_UNDER_ASAN
    GTEST_SKIP() << "the address sanitizer's allocator takes its memory up front";
#else
    const std::string dir = support::TempDir();
    const std::string in = Write(dir, "big.bmp", SmallBmp(1500, 1500)); // 9 MB of stream
    for (const char* to : {"png", "pam", "raw"}) {
        SCOPED_TRACE(to);
        const std::string out = dir + "/big." + to;
        Outcome o = Tool("convert '" + in + "' -o '" + out + "' --max-memory 4M");
        EXPECT_EQ(o.status, 1) << o.err;
        EXPECT_NE(o.err.find("corvinel-translate: " + in +
                             ": out of memory (limit 4 MiB, --max-memory)\n"),
                  std::string::npos)
            << o.err;
        EXPECT_FALSE(Exists(out));
        Outcome roomy = Tool("convert '" + in + "' -o '" + out + "' --max-memory 300M");
        EXPECT_EQ(roomy.status, 0) << roomy.err;
        EXPECT_TRUE(Exists(out));
    }
    EXPECT_EQ(support::NamesIn(dir).size(), 4u); // the input and its three outputs, no temporary file
    Outcome bad = Tool("convert '" + in + "' -o '" + dir + "/x.png' --max-memory 12X");
    EXPECT_EQ(bad.status, 2);
    EXPECT_EQ(bad.err, "corvinel-translate: --max-memory: not a size: 12X (digits, then K, M or G)\n");
#endif
}

// A plug-in that runs out of its worker's share of memory and says so in
// its own words is retried with the whole --max-memory, and converts. The
// share is the machine's half divided among the workers, never below
// 64 MiB: with as many workers as make it 64 MiB, a 48 MB BMP (whose pixels
// bmp copies out of its input whole) fails at the first try.
TEST(Untrusted, APluginsOwnRefusalForMemoryIsRetriedWithTheWholeLimit) {
#if defined(CORVINEL_UNDER_ASAN) || defined(CORVINEL_UNDER_TSAN)
    GTEST_SKIP() << "APluginsOwnRefusalForMemoryIsRetriedWithTheWholeLimit: the sanitizer's allocator takes its "
                    "memory up front";
#else
    constexpr uint64_t kShare = uint64_t(64) << 20;
    const uint64_t half = static_cast<uint64_t>(sysconf(_SC_PHYS_PAGES)) * static_cast<uint64_t>(sysconf(_SC_PAGESIZE)) / 2;
    const uint64_t workers = std::max<uint64_t>(2, (half + kShare - 1) / kShare);
    if (workers > 1024)
        GTEST_SKIP() << "APluginsOwnRefusalForMemoryIsRetriedWithTheWholeLimit: this machine's memory gives each of "
                        "the most workers (1024) more than 64 MiB";
    const std::string dir = support::TempDir();
    const std::string big = Write(dir, "big.bmp", SmallBmp(4000, 4000));
    // Alone, within the share: the plug-in's line, reported as out of memory.
    // (The plain host library's memory file, a vector, needs room for twice
    // the file as it grows: there the host runs out first.)
    Outcome alone = Tool("convert '" + big + "' -o '" + dir + "/alone.raw' --max-memory 64M");
    EXPECT_EQ(alone.status, 1) << alone.err;
    const std::string out_of_memory = "corvinel-translate: " + big + ": out of memory (limit 64 MiB, --max-memory)\n";
#ifdef CORVINEL_PLAIN_HOST
    EXPECT_NE(alone.err.find(out_of_memory), std::string::npos) << alone.err;
#else
    EXPECT_EQ(alone.err, big + ": Unable to allocate enough memory\n" + out_of_memory);
#endif
    // In a batch with one worker for each file.
    const std::string small = Write(dir, "small.bmp", SmallBmp(2, 2));
    std::string inputs = "'" + big + "'";
    for (uint64_t i = 1; i < workers; ++i) {
        const std::string name = dir + "/small" + std::to_string(i) + ".bmp";
        ASSERT_EQ(link(small.c_str(), name.c_str()), 0) << name;
        inputs += " '" + name + "'";
    }
    const std::string out = dir + "/out";
    Outcome batch = Tool("convert " + inputs + " --out-dir '" + out + "' --to raw -q -j " + std::to_string(workers) +
                         " --max-memory 1G");
    EXPECT_EQ(batch.status, 0) << batch.err;
    EXPECT_EQ(batch.err, "");
    EXPECT_EQ(support::NamesIn(out).size(), workers);
    struct stat st;
    ASSERT_EQ(stat((out + "/big.raw").c_str(), &st), 0);
    EXPECT_EQ(static_cast<uint64_t>(st.st_size), raw_stream::kHeadersBytes + uint64_t(4000) * 4000 * 4);
#endif
}

// A larger regular file is refused before it is read; a pipe or a device
// stops at the limit.
TEST(Untrusted, MaxInputRefusesLargerFilesAndStopsStreams) {
    const std::string dir = support::TempDir();
    const std::vector<uint8_t> bytes = SmallBmp(10, 10);
    const std::string in = Write(dir, "ten.bmp", bytes);
    const std::string size = std::to_string(bytes.size());
    const std::string one_less = std::to_string(bytes.size() - 1);
    auto over = [&](const std::string& name, const std::string& limit) {
        return "corvinel-translate: " + name + ": the input is larger than the limit of " + limit +
               " bytes (--max-input)\n";
    };
    Outcome at = Tool("convert '" + in + "' -o '" + dir + "/a.png' --max-input " + size);
    EXPECT_EQ(at.status, 0) << at.err;
    Outcome above = Tool("convert '" + in + "' -o '" + dir + "/b.png' --max-input " + one_less);
    EXPECT_EQ(above.status, 1);
    EXPECT_EQ(above.err, over(in, one_less));
    EXPECT_FALSE(Exists(dir + "/b.png"));

    Outcome piped_at = Tool("convert - -o '" + dir + "/c.png' --max-input " + size, CORVINEL_PLUGIN_DIR, "",
                            "<(cat '" + in + "')");
    EXPECT_EQ(piped_at.status, 0) << piped_at.err;
    Outcome piped = Tool("convert - -o '" + dir + "/d.png' --max-input " + one_less, CORVINEL_PLUGIN_DIR, "",
                         "<(cat '" + in + "')");
    EXPECT_EQ(piped.status, 1);
    EXPECT_EQ(piped.err, over("-", one_less));
    EXPECT_FALSE(Exists(dir + "/d.png"));

    // Zeros pass the weakest signature and never end.
    Outcome zeros = Tool("identify /dev/zero --max-input 1M");
    EXPECT_EQ(zeros.status, 1);
    EXPECT_EQ(zeros.err, "corvinel-translate: /dev/zero: the input is larger than the limit of 1 MiB (--max-input)\n");
}

// Lets a crash be a crash under the address sanitizer too, which would
// otherwise report it and exit 1.
const std::string kCrashesStayCrashes = "ASAN_OPTIONS=\"$ASAN_OPTIONS:handle_segv=0\"";

// A plug-in folder of a real plug-in and the two misbehaving ones.
std::string MixedPlugins() {
    const std::string dir = support::TempDir() + "/plugins";
    mkdir(dir.c_str(), 0700);
    for (const std::string& so : {std::string(CORVINEL_PLUGIN_DIR) + "/bmp.so",
                                  std::string(CORVINEL_MISBEHAVING_PLUGIN_DIR) + "/crash.so",
                                  std::string(CORVINEL_MISBEHAVING_PLUGIN_DIR) + "/hang.so"}) {
        const std::string link = dir + so.substr(so.rfind('/'));
        EXPECT_EQ(symlink(so.c_str(), link.c_str()), 0) << link;
    }
    return dir;
}

// A crash or a timeout ends only its file: it is reported with its cause,
// its temporary output is gone, and the batch goes on.
TEST(Untrusted, ACrashOrAHangEndsOnlyItsFile) {
    const std::string plugins = MixedPlugins();
    const std::string dir = support::TempDir();
    const std::string good1 = Write(dir, "a.bmp", SmallBmp(4, 3));
    const std::string crash = Write(dir, "b.crsh", Text("CRSH and then some"));
    const std::string hang = Write(dir, "c.hang", Text("HANG and then some"));
    const std::string good2 = Write(dir, "d.bmp", SmallBmp(3, 4));
    const std::string out = dir + "/out";
    for (const char* jobs : {"1", "3"}) {
        SCOPED_TRACE(std::string("-j ") + jobs);
        Outcome o = Tool("convert '" + good1 + "' '" + crash + "' '" + hang + "' '" + good2 + "' --out-dir '" + out +
                             "' --timeout 1.5 -j " + jobs,
                         plugins, "mkdir -p '" + out + "'; " + kCrashesStayCrashes);
        EXPECT_EQ(o.status, 1) << o.err;
        EXPECT_NE(o.err.find("corvinel-translate: " + crash + ": decode crashed (signal 11)\n"), std::string::npos)
            << o.err;
        EXPECT_NE(o.err.find("corvinel-translate: " + hang +
                             ": the decode took longer than the limit of 1.5 s (--timeout)\n"),
                  std::string::npos)
            << o.err;
        EXPECT_NE(o.err.find("corvinel-translate: 2 converted, 0 incomplete, 2 failed\n"), std::string::npos)
            << o.err;
        EXPECT_EQ(support::NamesIn(out), (std::vector<std::string>{"a.png", "d.png"}));
        support::Run("rm -rf '" + out + "'");
    }
    // One file alone, and identify, the same way.
    Outcome one = Tool("convert '" + crash + "' -o '" + dir + "/one.png'", plugins, kCrashesStayCrashes);
    EXPECT_EQ(one.status, 1);
    EXPECT_EQ(one.err, "corvinel-translate: " + crash + ": decode crashed (signal 11)\n");
    EXPECT_FALSE(Exists(dir + "/one.png"));
    Outcome named =
        Tool("identify '" + crash + "' '" + hang + "' '" + good1 + "' --timeout 1.5", plugins, kCrashesStayCrashes);
    EXPECT_EQ(named.status, 1);
    EXPECT_EQ(named.out, good1 + ": bmp image/bmp 4x3\n");
    EXPECT_EQ(named.err, "corvinel-translate: " + crash + ": decode crashed (signal 11)\ncorvinel-translate: " + hang +
                             ": the decode took longer than the limit of 1.5 s (--timeout)\n");
    EXPECT_EQ(support::NamesIn(dir).size(), 4u);
}

// A plug-in that dies of SIGPIPE by itself is a crash like any other where
// no reader of a stream went away: into files, a batch's or a single one,
// and into a standard output that is a file.
TEST(Untrusted, APluginDyingOfSigpipeIntoAFileIsACrash) {
    const std::string plugins = MixedPlugins();
    const std::string dir = support::TempDir();
    const std::string good = Write(dir, "a.bmp", SmallBmp(4, 3));
    const std::string pipe = Write(dir, "p.crsh", Text("CRSHPIPE"));
    const std::string crashed = "corvinel-translate: " + pipe + ": decode crashed (signal 13)\n";
    Outcome batch = Tool("convert '" + good + "' '" + pipe + "' --out-dir '" + dir + "/out' -j 2", plugins);
    EXPECT_EQ(batch.status, 1);
    EXPECT_NE(batch.err.find(crashed), std::string::npos) << batch.err;
    EXPECT_NE(batch.err.find("corvinel-translate: 1 converted, 0 incomplete, 1 failed\n"), std::string::npos)
        << batch.err;
    EXPECT_EQ(support::NamesIn(dir + "/out"), (std::vector<std::string>{"a.png"}));
    for (const std::string& out : {"-o '" + dir + "/one.png'", std::string("-o - --to raw")}) {
        Outcome one = Tool("convert '" + pipe + "' " + out, plugins);
        EXPECT_EQ(one.status, 1) << out;
        EXPECT_EQ(one.err, crashed) << out;
    }
}

// A plug-in folder holding only the plug-in that makes its output queue
// late; empty when it cannot be made.
std::string LatePluginFolder() {
    const std::string plugins = support::TempDir() + "/plugins";
    mkdir(plugins.c_str(), 0700);
    const std::string so = std::string(CORVINEL_MISBEHAVING_PLUGIN_DIR) + "/late.so";
    return symlink(so.c_str(), (plugins + "/late.so").c_str()) == 0 ? plugins : std::string();
}

// A plug-in that makes its output queue only when it decodes cannot be
// watched: identify then answers from its whole stream, with the rows it
// holds, and the limits are applied as the stream drains.
TEST(Untrusted, IdentifyAnswersAPluginItCannotWatchFromItsWholeStream) {
    const std::string plugins = LatePluginFolder();
    ASSERT_FALSE(plugins.empty());
    const std::string dir = support::TempDir();
    auto late = [&](const std::string& name, int32_t w, int32_t h, size_t rows) {
        std::vector<uint8_t> f = Text("LATE");
        support::PutU32(f, static_cast<uint32_t>(w));
        support::PutU32(f, static_cast<uint32_t>(h));
        f.resize(f.size() + rows * static_cast<size_t>(w) * 4, 0x7F);
        return Write(dir, name, f);
    };
    const std::string whole = late("whole.late", 3, 2, 2), cut = late("cut.late", 3, 4, 1);
    const std::string big = late("big.late", 20, 20, 1);
    Outcome text = Tool("identify '" + whole + "' '" + cut + "' '" + big + "' --max-pixels 100", plugins);
    EXPECT_EQ(text.status, 1) << text.err;
    // Unwatched, an image over --max-pixels is decoded, but its headers are
    // still read before its rows drain, and it goes no further.
    EXPECT_EQ(text.out, whole + ": late image/x-late 3x2\n" + cut + ": late image/x-late 3x4 (incomplete)\n" + big +
                            ": late image/x-late 20x20 too large\n");
    Outcome convert = Tool("convert '" + big + "' -o '" + dir + "/big.pam' --max-pixels 100", plugins);
    EXPECT_EQ(convert.status, 1);
    EXPECT_EQ(convert.err, "corvinel-translate: " + big +
                               ": image too large: 20x20 (0.000381 Mpix) is over the limit of 0.000095 Mpix "
                               "(--max-pixels)\n");
    EXPECT_FALSE(Exists(dir + "/big.pam"));
    Outcome json = Tool("identify --json '" + cut + "'", plugins);
    EXPECT_EQ(json.out, "{\"file\":\"" + cut +
                            "\",\"outcome\":\"incomplete\",\"translator\":\"late\",\"mime\":\"image/x-late\","
                            "\"width\":3,\"height\":4,\"rows\":1,\"messages\":[]}\n");
}

// A plug-in whose queue the host cannot watch is never handed over: its
// stream is drained with Read, and every output carries it as written.
TEST(Untrusted, AStreamThatIsNotHandedOverIsDrained) {
    const std::string plugins = LatePluginFolder();
    ASSERT_FALSE(plugins.empty());
    const std::string dir = support::TempDir();
    const int32_t w = 300, h = 200; // more than a queue's first blocks
    std::vector<uint8_t> f = Text("LATE");
    support::PutU32(f, static_cast<uint32_t>(w));
    support::PutU32(f, static_cast<uint32_t>(h));
    std::vector<uint8_t> pixels(static_cast<size_t>(w) * 4 * h);
    for (size_t i = 0; i < pixels.size(); ++i)
        pixels[i] = static_cast<uint8_t>(i * 7 + i / 1201);
    f.insert(f.end(), pixels.begin(), pixels.end());
    const std::string in = Write(dir, "rows.late", f);
    Outcome raw = Tool("convert '" + in + "' -o '" + dir + "/out.raw'", plugins);
    ASSERT_EQ(raw.status, 0) << raw.err;
    std::vector<uint8_t> got = support::ReadFile(dir + "/out.raw");
    ASSERT_EQ(got.size(), raw_stream::kHeadersBytes + pixels.size());
    EXPECT_TRUE(std::equal(got.begin() + raw_stream::kHeadersBytes, got.end(), pixels.begin()));
    Outcome pam = Tool("convert '" + in + "' -o '" + dir + "/out.pam'", plugins);
    ASSERT_EQ(pam.status, 0) << pam.err;
    const std::string header = "P7\nWIDTH 300\nHEIGHT 200\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n";
    std::vector<uint8_t> want(header.begin(), header.end());
    for (size_t i = 0; i < pixels.size(); i += 4)
        want.insert(want.end(), {pixels[i + 2], pixels[i + 1], pixels[i], pixels[i + 3]});
    EXPECT_TRUE(support::ReadFile(dir + "/out.pam") == want);
}

} // namespace
