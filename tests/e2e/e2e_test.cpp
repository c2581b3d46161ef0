// The five real plug-ins together, through the registry and the tool: one
// picture stored in every format decodes to the same pixel bytes, the
// registry picks the right plug-in for each (tga, the weakest signature,
// never takes another format's file), and a decode under a memory limit
// ends in a clean refusal.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <memory>
#include <sstream>
#include <utility>
#include <string>
#include <thread>
#include <vector>

#include "host/registry/translate.h"
#include "tests/support/bmp_builder.h"
#include "tests/support/pcx_builder.h"
#include "tests/support/harness.h"
#include "tests/support/tga_builder.h"

namespace {

constexpr int kW = 5, kH = 3;

// 0xAARRGGBB, top row first; every pixel distinct.
std::vector<uint32_t> Picture() {
    std::vector<uint32_t> px;
    for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x)
            px.push_back(0xFF000000u | uint32_t(40 * x + 10) << 16 | uint32_t(70 * y + 20) << 8 | uint32_t(13 * (x + y) + 3));
    return px;
}
uint8_t R(uint32_t p) { return static_cast<uint8_t>(p >> 16); }
uint8_t G(uint32_t p) { return static_cast<uint8_t>(p >> 8); }
uint8_t B(uint32_t p) { return static_cast<uint8_t>(p); }

std::vector<uint8_t> Bmp24(const std::vector<uint32_t>& px) {
    support::BmpFile bmp;
    bmp.width = kW;
    bmp.height = kH;
    bmp.pixels = support::BmpRows(px, kW, kH, 24);
    return bmp.Build();
}

std::vector<uint8_t> Tga24(const std::vector<uint32_t>& px, bool top_down) {
    support::Tga tga;
    tga.width = kW;
    tga.height = kH;
    tga.descriptor = top_down ? 0x20 : 0;
    for (int i = 0; i < kH; ++i) {
        const int y = top_down ? i : kH - 1 - i;
        for (int x = 0; x < kW; ++x) {
            uint32_t p = px[static_cast<size_t>(y * kW + x)];
            tga.data.insert(tga.data.end(), {B(p), G(p), R(p)});
        }
    }
    return tga.File();
}

std::vector<uint8_t> Pcx24(const std::vector<uint32_t>& px) {
    support::pcx::Header header;
    header.planes = 3;
    header.bytes_per_line = (kW + 1) / 2 * 2;
    header.Size(kW, kH);
    std::vector<uint8_t> f = header.Bytes();
    for (int y = 0; y < kH; ++y) {
        std::vector<uint8_t> line;
        for (uint8_t (*channel)(uint32_t) : {R, G, B})
            for (unsigned x = 0; x < header.bytes_per_line; ++x)
                line.push_back(x < kW ? channel(px[static_cast<size_t>(y * kW) + x]) : 0);
        f = support::pcx::Concat(f, support::pcx::Encode(line));
    }
    return f;
}

std::vector<uint8_t> Xpm(const std::vector<uint32_t>& px) {
    const std::string codes = "abcdefghijklmnopqrstuvwxyz";
    std::string text = "/* XPM */\nstatic char *picture[] = {\n\"5 3 15 1\",\n";
    char line[64];
    for (size_t i = 0; i < px.size(); ++i) {
        std::snprintf(line, sizeof line, "\"%c c #%02X%02X%02X\",\n", codes[i], R(px[i]), G(px[i]), B(px[i]));
        text += line;
    }
    for (int y = 0; y < kH; ++y)
        text += "\"" + codes.substr(static_cast<size_t>(y * kW), kW) + (y + 1 < kH ? "\",\n" : "\"\n");
    text += "};\n";
    return support::Bytes(text);
}

struct Stored {
    std::string name, plugin;
    std::vector<uint8_t> bytes;
};

std::vector<Stored> EveryFormat() {
    auto px = Picture();
    return {{"bmp 24-bit", "bmp", Bmp24(px)},
            {"tga bottom-up", "tga", Tga24(px, false)},
            {"tga top-down", "tga", Tga24(px, true)},
            {"pcx 24-bit", "pcx", Pcx24(px)},
            {"xpm", "xpm", Xpm(px)}};
}

TEST(AllFormats, OnePictureDecodesToTheSamePixelsInEveryFormat) {
    std::vector<uint8_t> expected = support::MakeStream(kW, kH, 1, Picture());
    std::vector<uint8_t> expected_pixels(expected.begin() + 76, expected.end());
    for (const auto& s : EveryFormat()) {
        SCOPED_TRACE(s.name);
        support::Decoded d = support::DecodeAllChunkings(s.plugin, s.bytes);
        ASSERT_EQ(d.status, 0) << d.AllMessages();
        support::StreamView v = support::ParseStream(d.stream);
        ASSERT_TRUE(v.valid);
        EXPECT_EQ(v.width, kW);
        EXPECT_EQ(v.height, kH);
        EXPECT_EQ(v.header.color_space, s.plugin == "xpm" ? 2 : 1);
        EXPECT_EQ(v.pixels, expected_pixels);
    }
}

TEST(AllFormats, RegistryPicksTheRightPluginForEach) {
    host::Registry registry;
    std::string error;
    ASSERT_TRUE(registry.LoadDirectory(CORVINEL_PLUGIN_DIR, &error)) << error;
    ASSERT_EQ(registry.Plugins().size(), 5u);
    EXPECT_EQ(registry.Plugins().back()->name, "tga") << "tga is asked last";
    auto stored = EveryFormat();
    std::string xbm = "#define x_width 8\n#define x_height 1\nstatic char x_bits[] = { 0x0f };\n";
    stored.push_back({"xbm", "xbm", support::Bytes(xbm)});
    for (const auto& s : stored) {
        const host::Plugin* plugin = registry.Identify(s.bytes.data(), s.bytes.size());
        ASSERT_NE(plugin, nullptr) << s.name;
        EXPECT_EQ(plugin->name, s.plugin) << s.name;
    }
    auto text = support::Bytes("just some words, no picture here at all\n");
    EXPECT_EQ(registry.Identify(text.data(), text.size()), nullptr);
}

std::vector<std::string> LoadedNames(const host::Registry& registry) {
    std::vector<std::string> names;
    for (const host::Plugin* plugin : registry.Plugins())
        names.push_back(plugin->name);
    return names;
}

// The inputs identification is tried on: every stored format, files no
// plug-in claims, the corpus's files, and broken copies of each (cut short,
// first byte changed), so that files two plug-ins claim are among them.
std::vector<std::pair<std::string, std::vector<uint8_t>>> IdentifyCases() {
    std::vector<std::pair<std::string, std::vector<uint8_t>>> cases;
    for (const auto& s : EveryFormat())
        cases.emplace_back(s.name, s.bytes);
    cases.emplace_back("xbm", support::Bytes("#define x_width 8\n#define x_height 1\nstatic char x_bits[] = { 0x0f };\n"));
    // PCX versions 0 and 1 read as a TGA header too (colour-map type 0 or
    // 1, image type 1): pcx, asked first, must keep them.
    for (uint8_t version : {0, 1}) {
        auto pcx = Pcx24(Picture());
        pcx[1] = version;
        cases.emplace_back("pcx version " + std::to_string(version), pcx);
    }
    cases.emplace_back("words", support::Bytes("just some words, no picture here at all\n"));
    cases.emplace_back("empty", std::vector<uint8_t>());
    if (!support::CorpusDir().empty())
        for (const auto& file : support::ListFiles(support::CorpusDir()))
            cases.emplace_back(file, support::ReadFile(file));
    const size_t whole = cases.size();
    for (size_t i = 0; i < whole; ++i) {
        const auto bytes = cases[i].second;
        for (size_t cut : {1, 2, 3, 18, 40})
            if (cut < bytes.size())
                cases.emplace_back(cases[i].first + " cut to " + std::to_string(cut),
                                   std::vector<uint8_t>(bytes.begin(), bytes.begin() + cut));
        if (!bytes.empty()) {
            auto changed = bytes;
            changed[0] ^= 0x5a;
            cases.emplace_back(cases[i].first + " first byte changed", changed);
        }
    }
    return cases;
}

// A registry that only opened the folder loads plug-ins as identification
// comes to ask them: it picks exactly what the registry with every plug-in
// loaded picks, having loaded the plug-ins before its pick in their order
// and no other (a well-formed file of a format: up to its plug-in only).
TEST(AllFormats, ALazyRegistryPicksWhatTheLoadedOneDoesLoadingOnlyThoseAsked) {
    host::Registry all;
    std::string error;
    ASSERT_TRUE(all.LoadDirectory(CORVINEL_PLUGIN_DIR, &error)) << error;
    const std::vector<std::string> order = LoadedNames(all);
    ASSERT_EQ(order.size(), 5u);
    const auto cases = IdentifyCases();
    size_t claimed_twice = 0;
    static const os::String empty;
    for (const auto& [name, bytes] : cases) {
        SCOPED_TRACE(name);
        size_t claims = 0;
        for (const host::Plugin* plugin : all.Plugins())
            claims += plugin->node->Identify(empty, empty, bytes.data(), static_cast<int>(bytes.size())) == 0;
        claimed_twice += claims > 1;
        host::Registry lazy;
        ASSERT_TRUE(lazy.OpenDirectory(CORVINEL_PLUGIN_DIR, &error)) << error;
        EXPECT_TRUE(lazy.Plugins().empty());
        const host::Plugin* expected = all.Identify(bytes.data(), bytes.size());
        const host::Plugin* got = lazy.Identify(bytes.data(), bytes.size());
        ASSERT_EQ(got == nullptr, expected == nullptr);
        const std::vector<std::string> loaded = LoadedNames(lazy);
        ASSERT_LE(loaded.size(), order.size());
        EXPECT_TRUE(std::equal(loaded.begin(), loaded.end(), order.begin())) << "loaded out of order";
        if (!expected) {
            EXPECT_EQ(loaded, order) << "every plug-in is asked before none is the answer";
            continue;
        }
        EXPECT_EQ(got->name, expected->name);
        EXPECT_NE(std::find(loaded.begin(), loaded.end(), got->name), loaded.end());
    }
    EXPECT_GT(claimed_twice, 0u) << "no input that two plug-ins claim was tried";
    // The stored formats' files load exactly the plug-ins up to their own.
    for (const auto& s : EveryFormat()) {
        host::Registry lazy;
        ASSERT_TRUE(lazy.OpenDirectory(CORVINEL_PLUGIN_DIR, &error)) << error;
        const host::Plugin* got = lazy.Identify(s.bytes.data(), s.bytes.size());
        ASSERT_NE(got, nullptr) << s.name;
        const auto at = std::find(order.begin(), order.end(), s.plugin);
        EXPECT_EQ(LoadedNames(lazy), std::vector<std::string>(order.begin(), at + 1)) << s.name;
    }
}

// Threads identifying through one lazy registry at once load each plug-in
// once and all get the loaded registry's answers.
TEST(AllFormats, ALazyRegistryIdentifiesFromManyThreadsAtOnce) {
    host::Registry all, lazy;
    std::string error;
    ASSERT_TRUE(all.LoadDirectory(CORVINEL_PLUGIN_DIR, &error)) << error;
    ASSERT_TRUE(lazy.OpenDirectory(CORVINEL_PLUGIN_DIR, &error)) << error;
    std::vector<std::pair<std::string, std::vector<uint8_t>>> cases;
    for (const auto& s : EveryFormat())
        cases.emplace_back(s.name, s.bytes);
    cases.emplace_back("words", support::Bytes("no picture\n"));
    std::vector<const host::Plugin*> expected;
    for (const auto& c : cases) {
        const host::Plugin* plugin = all.Identify(c.second.data(), c.second.size());
        expected.push_back(plugin ? all.Find(plugin->name) : nullptr);
    }
    std::vector<std::vector<std::string>> got(8);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < got.size(); ++t)
        threads.emplace_back([&, t] {
            for (size_t i = 0; i < cases.size(); ++i) {
                const auto& c = cases[(i + t) % cases.size()];
                const host::Plugin* plugin = lazy.Identify(c.second.data(), c.second.size());
                got[t].push_back(plugin ? plugin->name : "none");
            }
        });
    for (auto& thread : threads)
        thread.join();
    for (size_t t = 0; t < got.size(); ++t)
        for (size_t i = 0; i < cases.size(); ++i) {
            const host::Plugin* want = expected[(i + t) % cases.size()];
            EXPECT_EQ(got[t][i], want ? want->name : "none") << cases[(i + t) % cases.size()].first;
        }
    EXPECT_EQ(LoadedNames(lazy), LoadedNames(all));
}

// Plug-ins that fail to load, ordered before, between and after the good
// ones, change no answer: each is tried when its turn comes, recorded once,
// and skipped, as it is absent from a registry that loaded all.
TEST(AllFormats, ALazyRegistrySkipsPluginsThatFailToLoadWhereTheirTurnComes) {
    const std::string dir = support::TempDir();
    for (const char* format : {"bmp", "pcx", "tga", "xbm", "xpm"})
        ASSERT_EQ(symlink((std::string(CORVINEL_PLUGIN_DIR) + "/" + format + ".so").c_str(),
                          (dir + "/" + format + ".so").c_str()),
                  0);
    for (const char* broken : {"aaa", "pcy", "zzz"})
        support::WriteFile(dir + "/" + broken + ".so", support::Bytes("not a shared object"));
    host::Registry all;
    std::string error;
    ASSERT_TRUE(all.LoadDirectory(dir, &error)) << error;
    ASSERT_EQ(all.Failures().size(), 3u);
    for (const auto& [name, bytes] : IdentifyCases()) {
        SCOPED_TRACE(name);
        host::Registry lazy;
        ASSERT_TRUE(lazy.OpenDirectory(dir, &error)) << error;
        const host::Plugin* expected = all.Identify(bytes.data(), bytes.size());
        const host::Plugin* got = lazy.Identify(bytes.data(), bytes.size());
        ASSERT_EQ(got == nullptr, expected == nullptr);
        if (got) {
            EXPECT_EQ(got->name, expected->name);
        }
        const auto failures = lazy.Failures();
        ASSERT_FALSE(failures.empty());
        EXPECT_EQ(failures[0].path, dir + "/aaa.so");
        if (got && got->name == "bmp") {
            EXPECT_EQ(failures.size(), 1u) << "pcy.so is asked after bmp";
        }
        if (!got) {
            EXPECT_EQ(failures.size(), 3u);
        }
        lazy.Identify(bytes.data(), bytes.size());
        EXPECT_EQ(lazy.Failures().size(), failures.size()) << "a failure is recorded once";
    }
}

TEST(AllFormats, DataAddedAfterADecodeExtendsTheFileInsteadOfOverwritingIt) {
    // The in-memory-file formats decode from the start again on a second
    // final call. A bottom-up TGA leaves the read position inside the pixel
    // data; bytes added then must land after the file, not on its pixels.
    const host::Plugin* tga = support::LoadPlugin("tga");
    ASSERT_NE(tga, nullptr);
    auto file = Tga24(Picture(), false);
    std::unique_ptr<os::Translator> t(tga->node->CreateTranslator());
    ASSERT_EQ(t->AddData(file.data(), static_cast<uint32_t>(file.size()), true), 0);
    const uint8_t extra[4] = {0x55, 0x55, 0x55, 0x55};
    ASSERT_EQ(t->AddData(extra, sizeof extra, false), 0);
    ASSERT_EQ(t->AddData(nullptr, 0, true), 0);
    // A Read hands out up to what is asked for: drain it in a loop.
    std::vector<uint8_t> both;
    uint8_t piece[4096];
    for (int got; (got = t->Read(piece, sizeof piece)) > 0;)
        both.insert(both.end(), piece, piece + got);
    std::vector<uint8_t> one = support::MakeStream(kW, kH, 1, Picture());
    std::vector<uint8_t> twice = one;
    twice.insert(twice.end(), one.begin(), one.end());
    EXPECT_EQ(both, twice);
}


TEST(AllFormats, DecodeUnderAMemoryLimitEndsInACleanRefusal) {
#ifdef CORVINEL_UNDER_ASAN
    GTEST_SKIP() << "the address sanitizer needs more address space than the limit allows";
#else
    // A 40-byte TGA that declares a 20000 x 20000 image (1.6 GB of pixels),
    // decoded by the tool with 1 GB of address space and no pixel limit.
    support::Tga tga;
    tga.width = tga.height = 20000;
    tga.depth = 32;
    tga.descriptor = 0x20;
    tga.data.assign(22, 0x11);
    const std::vector<uint8_t> f = tga.File();
    std::string dir = support::TempDir();
    support::WriteFile(dir + "/huge.tga", f);
    std::string command = "ulimit -v 1000000; '" + std::string(CORVINEL_TOOL) + "' convert '" + dir +
                          "/huge.tga' -o '" + dir + "/huge.png' --max-pixels 0 2>'" + dir + "/err'";
    EXPECT_EQ(support::Run("bash -c \"" + command + "\""), 1);
    auto err = support::ReadFile(dir + "/err");
    std::string text(err.begin(), err.end());
    // Either the plug-in's own allocation message or the host's report of a
    // failed allocation: both are clean refusals.
    EXPECT_TRUE(text.find("Unable to allocate enough memory\n") != std::string::npos ||
                text.find("out of memory") != std::string::npos)
        << text;
    EXPECT_TRUE(support::ReadFile(dir + "/huge.png").empty());
#endif
}


// A decoder's input window that cannot be had is a failed allocation, said
// the format's way: bmp and tga with their allocation message, xbm and xpm
// (which have none) as the host's out of memory. Never data read as empty:
// no sanity or header message, no stream. (pcx sizes its window to the file.)
TEST(AllFormats, AWindowThatCannotBeAllocatedIsAnAllocationFailure) {
#if defined(CORVINEL_UNDER_ASAN) || defined(CORVINEL_UNDER_TSAN)
    GTEST_SKIP() << "AWindowThatCannotBeAllocatedIsAnAllocationFailure: a sanitizer's allocator ends the process "
                    "on a request it cannot serve";
#else
    const size_t kUnobtainable = SIZE_MAX / 2;
    const auto px = Picture();
    const struct {
        const char* plugin;
        std::vector<uint8_t> bytes;
        bool own_message; // the format's allocation message, rather than the host's out of memory
    } cases[] = {
        {"bmp", Bmp24(px), true},
        {"tga", Tga24(px, false), true},
        {"xpm", Xpm(px), false},
        {"xbm", support::Bytes("#define x_width 8\n#define x_height 1\nstatic char x_bits[] = { 0x0f };\n"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.plugin);
        support::Decoded d = support::Decode(c.plugin, c.bytes, 0, kUnobtainable);
        EXPECT_EQ(d.status, -1);
        EXPECT_TRUE(d.stream.empty());
        EXPECT_EQ(d.out_of_memory, !c.own_message);
        EXPECT_EQ(d.messages, c.own_message ? std::vector<std::string>{"Unable to allocate enough memory\n"}
                                            : std::vector<std::string>{});
    }
#endif
}

// A refusal the man page explains under WHAT IS NOT DECODED points there,
// and that section names it; the plug-in's own line stays exact, and a
// refusal many faults share gives no pointer.
TEST(AllFormats, KnownRefusalsPointToTheManPage) {
    auto bmp_with = [](uint32_t header_size, unsigned bits, uint32_t compression) {
        std::vector<uint8_t> info;
        for (uint32_t v : {header_size, 2u, 2u})
            support::PutU32(info, v);
        support::PutU16(info, 1);
        support::PutU16(info, bits);
        for (uint32_t v : {compression, 0u, 0u, 0u, 0u, 0u})
            support::PutU32(info, v);
        info.resize(header_size, 0);
        std::vector<uint8_t> f = {'B', 'M'};
        support::PutU32(f, static_cast<uint32_t>(14 + info.size() + 16));
        support::PutU32(f, 0);
        support::PutU32(f, static_cast<uint32_t>(14 + info.size()));
        f.insert(f.end(), info.begin(), info.end());
        f.resize(f.size() + 16, 0);
        return f;
    };
    support::Tga tga;
    tga.width = tga.height = 2;
    tga.depth = 8;
    tga.data.assign(4, 0);
    support::BmpFile rle; // a run that does not fit its row
    rle.width = 3;
    rle.bits = 8;
    rle.compression = 1;
    rle.clr_used = 2;
    rle.palette = {0, 0xFFFFFF};
    rle.pixels = {3, 1, 1, 1, 0, 1};
    rle.size_image = 6;
    const std::string readme = " (see corvinel-translate(1), WHAT IS NOT DECODED: ";
    // The section's text, its markup and hyphen escapes dropped.
    std::string section;
    {
        auto page = support::ReadFile(std::string(CORVINEL_SOURCE_DIR) + "/host/share/corvinel-translate.1");
        std::istringstream lines(std::string(page.begin(), page.end()));
        bool in = false;
        for (std::string line; std::getline(lines, line);) {
            if (line.rfind(".SH", 0) == 0)
                in = line == ".SH WHAT IS NOT DECODED";
            else if (in) {
                if (line.rfind(".B ", 0) == 0)
                    line = line.substr(3);
                for (size_t at; (at = line.find("\\-")) != std::string::npos;)
                    line.replace(at, 2, "-");
                section += line + "\n";
            }
        }
    }
    ASSERT_FALSE(section.empty()) << "the man page has no WHAT IS NOT DECODED section";
    const struct {
        const char* name;
        std::vector<uint8_t> bytes;
        std::string line, hint;
    } cases[] = {
        {"v5.bmp", bmp_with(124, 24, 0), "Unsupported header size (124 bytes)",
         readme + "BMP with a 108- or 124-byte info header)"},
        {"v4.bmp", bmp_with(108, 24, 0), "Unsupported header size (108 bytes)",
         readme + "BMP with a 108- or 124-byte info header)"},
        {"rgb16.bmp", bmp_with(40, 16, 0), "Sanity check of the MS header failed (invalid type)",
         readme + "16-bit BMP and BMP with bit-field masks)"},
        {"grey8.tga", tga.File(), "TGA image type not supported 2", readme + "TGA true-colour images at 8 bits per pixel)"},
        {"nocodes.xpm", support::Bytes("/* XPM */\nstatic char *x[] = {\n\"2 2 1 0\",\n\" c #FF0000\",\n};\n"),
         "Sanity check of the XPM image failed (invalid number of characters per pixel)",
         readme + "XPM with 0 characters per pixel)"},
        {"rle.bmp", rle.Build(), "Error while parsing compressed BMP", ""},
    };
    const std::string dir = support::TempDir();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string in = dir + "/" + c.name;
        support::WriteFile(in, c.bytes);
        const std::string err = dir + "/err";
        EXPECT_EQ(support::Run("'" + std::string(CORVINEL_TOOL) + "' convert '" + in + "' -o '" + dir +
                               "/out.png' 2>'" + err + "'"),
                  1);
        if (!c.hint.empty()) {
            const std::string what = c.hint.substr(readme.size(), c.hint.size() - readme.size() - 1);
            EXPECT_NE(section.find(what), std::string::npos) << what << " is not in WHAT IS NOT DECODED";
        }
        auto said = support::ReadFile(err);
        const std::string plugin = std::string(c.name).substr(std::string(c.name).rfind('.') + 1);
        EXPECT_EQ(std::string(said.begin(), said.end()), in + ": " + c.line + "\ncorvinel-translate: " + in + ": the " +
                                                           plugin + " translator could not decode the file" + c.hint +
                                                           "\n");
    }
}

// ---------------------------------------------------------------------------
// Files that end early, in every format that can: cut after the headers
// (no row of the image: a failure in every output kind, nothing written),
// and after one stored row (incomplete: the missing rows are transparent
// black in .png and .pam, and a .ppm is refused).

struct Cuttable {
    std::string name;
    std::vector<uint8_t> bytes;
    size_t headers;    // bytes before the first pixel data
    size_t one_row;    // bytes up to where one stored row is complete (and no more is)
    int row;           // the image row that stored row is
};

std::vector<Cuttable> CuttableFiles() {
    const auto px = Picture();
    std::vector<Cuttable> files;
    {
        const std::vector<uint8_t> f = Bmp24(px);
        const size_t headers = 14 + 40, stored_row = 16;
        files.push_back({"bmp 24-bit", f, headers, headers + stored_row + 5, kH - 1});
    }
    support::BmpFile indexed;
    indexed.width = kW;
    indexed.height = kH;
    indexed.bits = 8;
    indexed.clr_used = kW * kH;
    std::vector<uint32_t> indices;
    for (uint32_t i = 0; i < px.size(); ++i) {
        indexed.palette.push_back(px[i] & 0xFFFFFFu);
        indices.push_back(i);
    }
    const size_t indexed_headers = 14 + 40 + 4 * px.size();
    indexed.pixels = support::BmpRows(indices, kW, kH, 8);
    files.push_back({"bmp 8-bit", indexed.Build(), indexed_headers, indexed_headers + 8 + 3, kH - 1});
    // RLE8: each stored row an absolute run of its five indices and an end
    // of line; the last an end of bitmap.
    support::BmpFile rle = indexed;
    rle.compression = 1;
    rle.pixels.clear();
    for (int stored = 0; stored < kH; ++stored) {
        const int y = kH - 1 - stored;
        rle.pixels.insert(rle.pixels.end(), {0, kW});
        for (int x = 0; x < kW; ++x)
            rle.pixels.push_back(static_cast<uint8_t>(y * kW + x));
        rle.pixels.insert(rle.pixels.end(), {0, 0, static_cast<uint8_t>(stored + 1 < kH ? 0 : 1)});
    }
    rle.size_image = static_cast<uint32_t>(rle.pixels.size());
    files.push_back({"bmp RLE8", rle.Build(), indexed_headers, indexed_headers + 10, kH - 1});
    {
        // A whole row and two bytes of a pixel of the next.
        const size_t headers = 18;
        files.push_back({"tga uncompressed", Tga24(px, false), headers, headers + 3 * kW + 2, kH - 1});
    }
    support::Tga tga;
    tga.image_type = 10;
    tga.width = kW;
    tga.height = kH;
    for (int stored = 0; stored < kH; ++stored) {
        const int y = kH - 1 - stored;
        tga.data.push_back(kW - 1); // a literal of the row's pixels
        for (int x = 0; x < kW; ++x) {
            const uint32_t p = px[static_cast<size_t>(y * kW + x)];
            tga.data.insert(tga.data.end(), {B(p), G(p), R(p)});
        }
    }
    files.push_back({"tga RLE", tga.File(), 18, 18 + 1 + 3 * kW + 1, kH - 1});
    {
        // The first scanline, and a byte of the second.
        const std::vector<uint8_t> whole = Pcx24(px);
        support::pcx::Header header;
        header.planes = 3;
        header.bytes_per_line = (kW + 1) / 2 * 2;
        header.Size(kW, kH);
        std::vector<uint8_t> line;
        for (uint8_t (*channel)(uint32_t) : {R, G, B})
            for (unsigned x = 0; x < header.bytes_per_line; ++x)
                line.push_back(x < kW ? channel(px[x]) : 0);
        const size_t headers = header.Bytes().size();
        files.push_back({"pcx 24-bit", whole, headers, headers + support::pcx::Encode(line).size() + 1, 0});
    }
    {
        const std::vector<uint8_t> whole = Xpm(px);
        const std::string text(whole.begin(), whole.end());
        const size_t first = text.find("\"abcde\"");
        files.push_back({"xpm", whole, first, text.find('\n', first) + 1, 0});
    }
    return files;
}

std::vector<uint32_t> ReadBack(const std::string& path, int& w, int& h) {
    std::vector<uint32_t> pixels;
    const bool png = path.compare(path.size() - 4, 4, ".png") == 0;
    EXPECT_TRUE(png ? support::ReadPng(path, w, h, pixels) : support::ReadNetpbm(path, w, h, pixels)) << path;
    return pixels;
}

support::ToolRun Convert(const std::string& in, const std::string& out) {
    return support::RunTool("", "convert '" + in + "' " + out, CORVINEL_PLUGIN_DIR);
}

TEST(AllFormats, AFileWithoutImageDataIsAFailureInEveryOutputKind) {
    const std::string dir = support::TempDir();
    for (const Cuttable& f : CuttableFiles()) {
        SCOPED_TRACE(f.name);
        const std::string in = dir + "/cut";
        support::WriteFile(in, std::vector<uint8_t>(f.bytes.begin(), f.bytes.begin() + static_cast<long>(f.headers)));
        const std::string out = dir + "/out";
        for (const std::string& args : {"-o '" + out + "/t.png'", "-o '" + out + "/t.pam'", "-o '" + out + "/t.raw'",
                                        "-o '" + out + "/t.ppm'", "-o '" + out + "/t.png' --max-size 2",
                                        std::string("-o - --to raw"), std::string("-o - --to pam")}) {
            SCOPED_TRACE(args);
            mkdir(out.c_str(), 0700);
            const support::ToolRun run = Convert(in, args);
            EXPECT_EQ(run.status, 1);
            EXPECT_NE(run.err.find("corvinel-translate: " + in + ": no image data\n"), std::string::npos) << run.err;
            EXPECT_EQ(run.out, "");
            EXPECT_TRUE(support::ListFiles(out).empty());
        }
        // identify answers from the headers, which the file holds whole.
        const support::ToolRun id = support::RunTool("", "identify '" + in + "'", CORVINEL_PLUGIN_DIR);
        EXPECT_EQ(id.status, 0);
        EXPECT_NE(id.out.find(" 5x3\n"), std::string::npos) << id.out;
    }
}

TEST(AllFormats, AFileCutInsideTheImageHasItsMissingRowsTransparent) {
    const std::string dir = support::TempDir();
    const std::string ppm_refusal = " (1 of 3 rows decoded) and a PPM cannot show the missing rows as transparent; "
                                    "use .pam or .png\n";
    for (const Cuttable& f : CuttableFiles()) {
        SCOPED_TRACE(f.name);
        const std::string in = dir + "/cut";
        support::WriteFile(in, std::vector<uint8_t>(f.bytes.begin(), f.bytes.begin() + static_cast<long>(f.one_row)));
        std::vector<uint32_t> expected(Picture().size(), 0u);
        std::copy_n(Picture().begin() + f.row * kW, kW, expected.begin() + f.row * kW);
        for (const char* kind : {"png", "pam"}) {
            SCOPED_TRACE(kind);
            const std::string out = dir + "/t." + kind;
            const support::ToolRun run = Convert(in, "-o '" + out + "'");
            ASSERT_EQ(run.status, 0) << run.err;
            int w = 0, h = 0;
            EXPECT_EQ(ReadBack(out, w, h), expected);
            EXPECT_EQ(w, kW);
            EXPECT_EQ(h, kH);
        }
        const support::ToolRun ppm = Convert(in, "-o '" + dir + "/t.ppm'");
        EXPECT_EQ(ppm.status, 1);
        EXPECT_NE(ppm.err.find("corvinel-translate: " + in + ": the image data ends early" + ppm_refusal),
                  std::string::npos)
            << ppm.err;
        EXPECT_FALSE(support::ReadFile(dir + "/t.ppm").size() > 0);
    }
}

// An RLE bitmap that ends at once (an end of bitmap first) is complete: the
// format fills it with the first colour, and it converts like any other.
TEST(AllFormats, AnRleBitmapThatEndsAtOnceIsComplete) {
    const std::string dir = support::TempDir();
    support::BmpFile rle;
    rle.width = kW;
    rle.height = kH;
    rle.bits = 8;
    rle.compression = 1;
    rle.clr_used = 2;
    rle.palette = {0x336699, 0xFFFFFF};
    rle.pixels = {0, 1};
    rle.size_image = 2;
    const std::string in = dir + "/eob.bmp";
    support::WriteFile(in, rle.Build());
    for (const char* kind : {"png", "pam", "ppm"}) {
        SCOPED_TRACE(kind);
        const std::string out = dir + "/t." + kind;
        const support::ToolRun run = Convert(in, "-o '" + out + "'");
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.err, "");
        int w = 0, h = 0;
        EXPECT_EQ(ReadBack(out, w, h), std::vector<uint32_t>(kW * kH, 0xFF336699u));
    }
}

} // namespace
