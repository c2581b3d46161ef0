// corvinel-translate end to end: the real binary, loading the test-only
// trivial plug-in with dlopen. Every subcommand, the exit statuses, the
// output formats (PNG read back through libpng), batches and failures that
// must leave no file behind.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/support/harness.h"

namespace {

struct Outcome {
    int status;
    std::string out, err;
};

std::string Slurp(const std::string& path) {
    auto bytes = support::ReadFile(path);
    return std::string(bytes.begin(), bytes.end());
}

// Runs the tool with `args` (shell words) against the test plug-in folder.
Outcome Tool(const std::string& args, const std::string& env = "") {
    static int counter = 0;
    std::string dir = support::TempDir();
    std::string out = dir + "/stdout", err = dir + "/stderr";
    std::string command = env + " '" + std::string(CORVINEL_TOOL) + "' " + args + " --plugins '" +
                          CORVINEL_TEST_PLUGIN_DIR + "' >'" + out + "' 2>'" + err + "' </dev/null";
    ++counter;
    Outcome o;
    o.status = support::Run(command);
    o.out = Slurp(out);
    o.err = Slurp(err);
    return o;
}

bool Exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

std::vector<std::string> FilesIn(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& f : support::ListFiles(dir))
        names.push_back(f.substr(dir.size() + 1));
    return names;
}

std::vector<uint32_t> Gradient(int w, int h) {
    std::vector<uint32_t> px;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            px.push_back(static_cast<uint32_t>((x * 37 + y) & 0xFF) << 24 | static_cast<uint32_t>(x * 20) << 16 |
                         static_cast<uint32_t>(y * 30) << 8 | static_cast<uint32_t>((x + y) * 7));
    return px;
}

std::string TrivialFile(const std::string& dir, const std::string& name, int32_t w, int32_t h,
                        const std::vector<uint32_t>& pixels) {
    std::vector<uint8_t> f = support::Bytes("TRIV");
    support::PutU32(f, static_cast<uint32_t>(w));
    support::PutU32(f, static_cast<uint32_t>(h));
    for (uint32_t p : pixels)
        support::PutU32(f, p);
    std::string path = dir + "/" + name;
    support::WriteFile(path, f);
    return path;
}

using support::ReadPng;

TEST(Tool, ConvertWritesRawPamAndPngWithTheSamePixels) {
    std::string dir = support::TempDir();
    auto pixels = Gradient(5, 3);
    std::string in = TrivialFile(dir, "g.triv", 5, 3, pixels);
    ASSERT_EQ(Tool("convert '" + in + "' -o '" + dir + "/g.raw'").status, 0);
    EXPECT_EQ(support::ReadFile(dir + "/g.raw"), support::MakeStream(5, 3, 1, pixels));

    Outcome png = Tool("convert '" + in + "' -o '" + dir + "/g.png'");
    ASSERT_EQ(png.status, 0) << png.err;
    int w = 0, h = 0;
    std::vector<uint32_t> back;
    ASSERT_TRUE(ReadPng(dir + "/g.png", w, h, back));
    EXPECT_EQ(w, 5);
    EXPECT_EQ(h, 3);
    EXPECT_EQ(back, pixels);

    ASSERT_EQ(Tool("convert '" + in + "' -o '" + dir + "/g.pam'").status, 0);
    std::vector<uint32_t> pam;
    ASSERT_TRUE(support::ReadNetpbm(dir + "/g.pam", w, h, pam));
    EXPECT_EQ(pam, pixels);
    EXPECT_NE(Slurp(dir + "/g.pam").find("TUPLTYPE RGB_ALPHA\n"), std::string::npos);
}

TEST(Tool, OptionsMayFollowFileNamesAndChunkingChangesNothing) {
    std::string dir = support::TempDir();
    auto pixels = Gradient(9, 4);
    std::string in = TrivialFile(dir, "c.triv", 9, 4, pixels);
    ASSERT_EQ(Tool("convert --chunk 7 --translator trivial -o '" + dir + "/a.raw' '" + in + "'").status, 0);
    ASSERT_EQ(Tool("convert '" + in + "' -o '" + dir + "/b.raw' --translator trivial --chunk 1").status, 0);
    EXPECT_EQ(support::ReadFile(dir + "/a.raw"), support::MakeStream(9, 4, 1, pixels));
    EXPECT_EQ(support::ReadFile(dir + "/b.raw"), support::ReadFile(dir + "/a.raw"));
}

TEST(Tool, ShortStreamIsASuccessWithMissingRowsFilledAndReported) {
    std::string dir = support::TempDir();
    auto pixels = Gradient(3, 4);
    std::vector<uint32_t> two_rows(pixels.begin(), pixels.begin() + 6);
    std::string in = TrivialFile(dir, "s.triv", 3, 4, two_rows);
    Outcome raw = Tool("convert '" + in + "' -o '" + dir + "/s.raw'");
    EXPECT_EQ(raw.status, 0);
    EXPECT_EQ(support::ReadFile(dir + "/s.raw").size(), 76u + 24u) << ".raw holds the stream as it is";
    Outcome png = Tool("convert '" + in + "' -o '" + dir + "/s.png'");
    EXPECT_EQ(png.status, 0);
    EXPECT_NE(png.err.find("2 of 4 rows are missing"), std::string::npos) << png.err;
    int w, h;
    std::vector<uint32_t> back;
    ASSERT_TRUE(ReadPng(dir + "/s.png", w, h, back));
    std::vector<uint32_t> expected = two_rows;
    expected.resize(12, 0); // transparent black
    EXPECT_EQ(back, expected);
}

TEST(Tool, FailuresExitWithTheirStatusAndLeaveNoOutput) {
    std::string dir = support::TempDir();
    std::string good = TrivialFile(dir, "good.triv", 2, 2, Gradient(2, 2));
    std::string bad = TrivialFile(dir, "bad.triv", 0, 2, {});
    support::WriteFile(dir + "/text.txt", support::Bytes("hello, world\n"));
    struct Case {
        std::string args;
        int status;
        std::string err_contains;
    } cases[] = {
        // decode failure: the plug-in's diagnostic verbatim, then the tool's reason
        {"convert '" + bad + "' -o '" + dir + "/out/bad.png'", 1,
         "Sanity check of the TRIV image failed (invalid size)\ncorvinel-translate: "},
        {"convert '" + dir + "/text.txt' -o '" + dir + "/out/t.png'", 1, "no translator recognised the file"},
        {"convert '" + dir + "/missing.triv' -o '" + dir + "/out/m.png'", 2, "cannot read " + dir + "/missing.triv"},
        {"convert '" + good + "' -o '" + dir + "/out/g.bmp'", 2, "unknown output extension"},
        {"convert '" + good + "' -o '" + dir + "/no/such/folder/g.png'", 2, "cannot write"},
        {"convert '" + good + "' -o '" + dir + "/out/g.png' --bogus", 2, "unknown option: --bogus"},
        {"convert '" + good + "'", 2, "needs -o OUT or --out-dir DIR"},
        {"convert '" + good + "' -o '" + dir + "/out/g.png' --translator nope", 2, "unknown translator: nope"},
        {"convert '" + good + "' -o '" + dir + "/out/g.png' --chunk 0", 2, "--chunk needs"},
        {"frobnicate", 2, "unknown command: frobnicate"},
        {"", 2, "no command given"},
    };
    mkdir((dir + "/out").c_str(), 0700);
    for (const auto& c : cases) {
        Outcome o = Tool(c.args);
        EXPECT_EQ(o.status, c.status) << c.args << "\n" << o.err;
        EXPECT_NE(o.err.find(c.err_contains), std::string::npos) << c.args << "\n" << o.err;
    }
    EXPECT_TRUE(FilesIn(dir + "/out").empty()) << "a failed conversion left a file behind";
    // Forcing a translator that refuses the data is a decode failure.
    Outcome forced = Tool("convert '" + dir + "/text.txt' --translator trivial -o '" + dir + "/out/t.raw'");
    EXPECT_EQ(forced.status, 1);
    EXPECT_TRUE(FilesIn(dir + "/out").empty());
}

TEST(Tool, FailedConversionKeepsAnExistingOutputIntact) {
    std::string dir = support::TempDir();
    std::string bad = TrivialFile(dir, "bad.triv", 0, 2, {});
    support::WriteFile(dir + "/keep.png", support::Bytes("previous"));
    EXPECT_EQ(Tool("convert '" + bad + "' -o '" + dir + "/keep.png'").status, 1);
    EXPECT_EQ(Slurp(dir + "/keep.png"), "previous");
}

TEST(Tool, BatchConvertsInParallelAndReportsTheWorstStatus) {
    std::string dir = support::TempDir();
    std::string out = dir + "/out";
    mkdir(out.c_str(), 0700);
    std::string args = "convert";
    for (int i = 0; i < 6; ++i)
        args += " '" + TrivialFile(dir, "f" + std::to_string(i) + ".triv", 3 + i, 2, Gradient(3 + i, 2)) + "'";
    Outcome ok = Tool(args + " --out-dir '" + out + "' -j 3");
    EXPECT_EQ(ok.status, 0) << ok.err;
    EXPECT_EQ(FilesIn(out), std::vector<std::string>({"f0.png", "f1.png", "f2.png", "f3.png", "f4.png", "f5.png"}));
    int w, h;
    std::vector<uint32_t> back;
    ASSERT_TRUE(ReadPng(out + "/f4.png", w, h, back));
    EXPECT_EQ(back, Gradient(7, 2));

    // Inputs that share a name keep their extensions rather than overwrite each other.
    std::string twin = dir + "/twin";
    mkdir(twin.c_str(), 0700);
    TrivialFile(twin, "f1.trv", 2, 2, Gradient(2, 2));
    std::string same = Tool("convert '" + dir + "/f1.triv' '" + twin + "/f1.trv' '" + dir +
                            "/f2.triv' --out-dir '" + twin + "'").err;
    EXPECT_EQ(FilesIn(twin), std::vector<std::string>({"f1.triv.png", "f1.trv", "f1.trv.png", "f2.png"})) << same;

    std::string bad = TrivialFile(dir, "zbad.triv", -1, 2, {});
    Outcome mixed = Tool(args + " '" + bad + "' --out-dir '" + out + "' --to raw -j 2");
    EXPECT_EQ(mixed.status, 1);
    EXPECT_NE(mixed.err.find("Sanity check of the TRIV image failed (invalid size)\n"), std::string::npos);
    EXPECT_TRUE(Exists(out + "/f5.raw"));
    EXPECT_FALSE(Exists(out + "/zbad.raw"));
    EXPECT_EQ(mixed.err.find("converted"), std::string::npos) << "no progress line when stderr is not a terminal";
}

TEST(Tool, BatchShowsAProgressLineOnATerminal) {
    if (!support::HaveProgram("script"))
        GTEST_SKIP() << "script (util-linux) absent: no terminal to run the tool on";
    std::string dir = support::TempDir();
    std::string out = dir + "/out";
    mkdir(out.c_str(), 0700);
    std::string inputs;
    for (int i = 0; i < 3; ++i)
        inputs += " '" + TrivialFile(dir, "p" + std::to_string(i) + ".triv", 2, 2, Gradient(2, 2)) + "'";
    // `script` runs the tool on a pseudo-terminal and records what it shows.
    std::string tool = std::string(CORVINEL_TOOL) + " convert" + inputs + " --out-dir " + out + " -j 1 --plugins " +
                       CORVINEL_TEST_PLUGIN_DIR;
    std::string log = dir + "/typescript";
    ASSERT_EQ(support::Run("script -qec \"" + tool + "\" '" + log + "' >/dev/null 2>&1 </dev/null"), 0);
    std::string shown = Slurp(log);
    EXPECT_NE(shown.find("corvinel-translate: converted 3 of 3"), std::string::npos) << shown;
    EXPECT_EQ(FilesIn(out).size(), 3u);
}

TEST(Tool, IdentifyListAndHelp) {
    std::string dir = support::TempDir();
    std::string good = TrivialFile(dir, "i.triv", 1, 1, {0});
    support::WriteFile(dir + "/x.bin", support::Bytes("nothing to see"));
    Outcome id = Tool("identify '" + good + "'");
    EXPECT_EQ(id.status, 0);
    EXPECT_EQ(id.out, good + ": trivial image/x-trivial\n");
    Outcome some = Tool("identify '" + good + "' '" + dir + "/x.bin'");
    EXPECT_EQ(some.status, 1);
    EXPECT_EQ(some.out, good + ": trivial image/x-trivial\n" + dir + "/x.bin: not recognised\n");
    EXPECT_EQ(Tool("identify '" + dir + "/absent'").status, 2);

    Outcome list = Tool("list");
    EXPECT_EQ(list.status, 0);
    EXPECT_EQ(list.out.find("trivial  image/x-trivial -> image/x-kovrin_trans, rating 1.0"), 0u) << list.out;

    Outcome help = Tool("--help");
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("usage: corvinel-translate"), std::string::npos);
}

TEST(Tool, PluginFolderFromTheEnvironmentAndFromTheOption) {
    std::string dir = support::TempDir();
    std::string good = TrivialFile(dir, "e.triv", 1, 1, {0});
    // --plugins (appended by Tool) wins over the environment.
    EXPECT_EQ(Tool("identify '" + good + "'", "CORVINEL_TRANSLATORS=/nonexistent").status, 0);
    std::string command = "CORVINEL_TRANSLATORS='" + std::string(CORVINEL_TEST_PLUGIN_DIR) + "' '" + CORVINEL_TOOL +
                          "' identify '" + good + "' >/dev/null 2>&1";
    EXPECT_EQ(support::Run(command), 0);
    command = "CORVINEL_TRANSLATORS=/nonexistent '" + std::string(CORVINEL_TOOL) + "' list >/dev/null 2>&1";
    EXPECT_EQ(support::Run(command), 2);
}

TEST(Tool, BenchReportsMedianAndThroughput) {
    std::string dir = support::TempDir();
    std::string in = TrivialFile(dir, "b.triv", 64, 32, Gradient(64, 32));
    Outcome b = Tool("bench '" + in + "' --runs 3");
    EXPECT_EQ(b.status, 0) << b.err;
    EXPECT_NE(b.out.find("image: 64 x 32, stream 8268 bytes\n"), std::string::npos) << b.out;
    EXPECT_NE(b.out.find("runs: 3"), std::string::npos);
    EXPECT_NE(b.out.find("median: "), std::string::npos);
    EXPECT_NE(b.out.find(" Mpix/s\n"), std::string::npos);
    EXPECT_EQ(Tool("bench '" + TrivialFile(dir, "z.triv", 0, 1, {}) + "'").status, 1);
    EXPECT_EQ(Tool("bench").status, 2);
}

} // namespace
