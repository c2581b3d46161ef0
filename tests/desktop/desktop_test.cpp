// What `cmake --install` puts on a desktop, used as the desktop uses it: the
// thumbnailer entry's Exec line run as a file manager runs it (its fields
// substituted, the installed tool found on PATH), and the bash completion
// sourced into bash and asked for completions.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/bmp_builder.h"
#include "tests/support/harness.h"
#include "tests/support/tga_builder.h"

namespace {

std::string Slurp(const std::string& path) {
    auto bytes = support::ReadFile(path);
    return std::string(bytes.begin(), bytes.end());
}

std::string Quote(const std::string& word) {
    std::string quoted = "'";
    for (char ch : word)
        quoted += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
    return quoted + "'";
}

// The build installed into a fresh prefix, once per process.
const std::string& Prefix() {
    static const std::string prefix = [] {
        std::string p = support::TempDir() + "/prefix";
        const std::string log = p + ".log";
        if (support::Run(Quote(CORVINEL_CMAKE) + " --install " + Quote(CORVINEL_BINARY_DIR) + " --prefix " +
                         Quote(p) + " >" + Quote(log) + " 2>&1") != 0)
            ADD_FAILURE() << "cmake --install failed:\n" << Slurp(log);
        return p;
    }();
    return prefix;
}

// Runs `command` with the installed tool first on PATH and no plug-in folder
// forced, as a desktop session would.
int RunInstalled(const std::string& command) {
    return support::Run("env -u CORVINEL_TRANSLATORS PATH=" + Quote(Prefix() + "/bin") + ":\"$PATH\" " + command);
}

// The keys of the [Thumbnailer Entry] group.
std::map<std::string, std::string> ReadEntry(const std::string& path) {
    std::istringstream lines(Slurp(path));
    std::map<std::string, std::string> keys;
    std::string line, group;
    while (std::getline(lines, line)) {
        if (!line.empty() && line[0] == '[')
            group = line;
        else if (group == "[Thumbnailer Entry]" && line.find('=') != std::string::npos)
            keys[line.substr(0, line.find('='))] = line.substr(line.find('=') + 1);
    }
    return keys;
}

std::vector<std::string> Split(const std::string& text, char by) {
    std::vector<std::string> parts;
    std::istringstream in(text);
    for (std::string part; std::getline(in, part, by);)
        if (!part.empty())
            parts.push_back(part);
    return parts;
}

// The Exec line as a file manager expands it: %s the size, %i the input's
// path, %u its file:// URI, %o the output, %% a percent sign; each field one
// argument, however many spaces it holds.
std::string Expand(const std::string& exec, const std::string& size, const std::string& in, const std::string& out) {
    std::string command;
    for (const auto& word : Split(exec, ' ')) {
        std::string arg;
        for (size_t i = 0; i < word.size(); ++i) {
            if (word[i] != '%' || i + 1 == word.size()) {
                arg += word[i];
                continue;
            }
            switch (word[++i]) {
            case 's': arg += size; break;
            case 'i': arg += in; break;
            case 'u': arg += "file://" + in; break;
            case 'o': arg += out; break;
            case '%': arg += '%'; break;
            default: ADD_FAILURE() << "unknown field %" << word[i] << " in " << exec;
            }
        }
        command += (command.empty() ? "" : " ") + Quote(arg);
    }
    return command;
}

const std::string kThumbnailer = "/share/thumbnailers/corvinel-translate.thumbnailer";

TEST(Thumbnailer, EntryNamesTheToolAndEveryPluginsMimeType) {
    auto entry = ReadEntry(Prefix() + kThumbnailer);
    ASSERT_FALSE(entry.empty()) << "no [Thumbnailer Entry] in " << Prefix() + kThumbnailer;
    EXPECT_EQ(entry["TryExec"], "corvinel-translate");
    EXPECT_EQ(RunInstalled("sh -c 'command -v " + entry["TryExec"] + "' | grep -qx " +
                           Quote(Prefix() + "/bin/corvinel-translate")),
              0)
        << "TryExec does not find the installed tool first on PATH";
    const std::string& mimes = entry["MimeType"];
    ASSERT_FALSE(mimes.empty());
    EXPECT_EQ(mimes.back(), ';');
    const auto listed = Split(mimes, ';');
    // Every type a plug-in says it reads.
    const std::string out = support::TempDir() + "/list";
    ASSERT_EQ(RunInstalled("corvinel-translate list >" + Quote(out)), 0);
    std::istringstream lines(Slurp(out));
    int plugins = 0;
    for (std::string name, mime, rest; lines >> name >> mime && std::getline(lines, rest); ++plugins)
        EXPECT_NE(std::find(listed.begin(), listed.end(), mime), listed.end()) << name << " reads " << mime;
    EXPECT_EQ(plugins, 5);
}

// Every format, to an output named as file managers name it (.png) and to
// one with no extension at all; the PNG decodes and fits the size asked for.
TEST(Thumbnailer, ExecLineWritesAPngThatFitsTheSize) {
    auto entry = ReadEntry(Prefix() + kThumbnailer);
    ASSERT_NE(entry["Exec"], "");
    const std::string dir = support::TempDir() + "/thumbs with space";
    ASSERT_EQ(support::Run("mkdir -p " + Quote(dir)), 0);
    struct Case {
        const char* sample;
        int width, height; // the sample's
        const char* size;
        int thumb_width, thumb_height;
    } cases[] = {
        {"bmp/gradient24.bmp", 40, 30, "16", 16, 12},
        {"tga/sunset.tga", 64, 48, "32", 32, 24},
        {"pcx/gradient24.pcx", 48, 32, "16", 16, 11},
        {"xpm/sunset.xpm", 48, 32, "128", 48, 32}, // smaller than asked: as it is
        {"xbm/dither.xbm", 72, 40, "9", 9, 5},
    };
    for (const auto& c : cases) {
        for (const char* name : {"thumb.png", "thumb"}) {
            SCOPED_TRACE(std::string(c.sample) + " -> " + name);
            const std::string in = std::string(CORVINEL_SOURCE_DIR) + "/samples/" + c.sample;
            const std::string out = dir + "/" + name;
            std::remove(out.c_str());
            const std::string command = Expand(entry["Exec"], c.size, in, out);
            ASSERT_EQ(RunInstalled(command + " 2>" + Quote(dir + "/err")), 0) << command << "\n"
                                                                              << Slurp(dir + "/err");
            EXPECT_EQ(Slurp(dir + "/err"), "");
            int w = 0, h = 0;
            std::vector<uint32_t> pixels;
            ASSERT_TRUE(support::ReadPng(out, w, h, pixels));
            EXPECT_EQ(w, c.thumb_width);
            EXPECT_EQ(h, c.thumb_height);
            EXPECT_LE(std::max(w, h), std::stoi(c.size));
        }
    }
}

// A file that ends before its first row is a failure, never a blank
// thumbnail: the Exec line fails and the client's %o (made empty, as the
// clients make it) stays as it was.
TEST(Thumbnailer, AFileWithoutImageDataMakesNoThumbnail) {
    auto entry = ReadEntry(Prefix() + kThumbnailer);
    ASSERT_NE(entry["Exec"], "");
    const std::string dir = support::TempDir();
    support::BmpFile bmp;
    bmp.width = 64;
    bmp.height = 48;
    support::Tga tga;
    tga.width = 64;
    tga.height = 48;
    const struct {
        const char* name;
        std::vector<uint8_t> bytes;
    } cases[] = {{"headers.bmp", bmp.Build()}, {"headers.tga", tga.File()}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string in = dir + "/" + c.name, out = dir + "/thumb.png";
        support::WriteFile(in, c.bytes);
        support::WriteFile(out, {});
        const std::string command = Expand(entry["Exec"], "128", in, out);
        EXPECT_NE(RunInstalled(command + " 2>" + Quote(dir + "/err")), 0) << command;
        EXPECT_NE(Slurp(dir + "/err").find(": no image data\n"), std::string::npos) << Slurp(dir + "/err");
        EXPECT_EQ(Slurp(out), "");
    }
}

// COMP_WORDS and COMP_CWORD set as bash sets them for the words typed, the
// completion function called; the replies, sorted.
std::string Complete(const std::vector<std::string>& words) {
    const std::string dir = support::TempDir();
    const std::string script = dir + "/complete.sh";
    support::WriteFile(script, support::Bytes(
                                   "source \"$1\" || exit 9\nshift\n"
                                   "complete -p corvinel-translate >/dev/null || exit 8\n"
                                   "COMP_WORDS=(\"$@\")\nCOMP_CWORD=$(($# - 1))\nCOMP_LINE=\"$*\"\n"
                                   "COMP_POINT=${#COMP_LINE}\n_corvinel_translate\n"
                                   "printf '%s\\n' \"${COMPREPLY[@]}\" | LC_ALL=C sort | tr '\\n' ' '\n"));
    std::string command = "bash --norc --noprofile " + Quote(script) + " " +
                          Quote(Prefix() + "/share/bash-completion/completions/corvinel-translate");
    for (const auto& word : words)
        command += " " + Quote(word);
    const std::string out = dir + "/out";
    int status = RunInstalled(command + " >" + Quote(out) + " 2>&1");
    std::string replies = Slurp(out);
    if (status != 0)
        return "exit " + std::to_string(status) + ": " + replies;
    if (!replies.empty() && replies.back() == ' ')
        replies.pop_back();
    return replies;
}

TEST(BashCompletion, CommandsOptionsValuesAndFileNames) {
    const std::string dir = support::TempDir();
    for (const char* f : {"/pic.bmp", "/pic.tga", "/other.pcx"})
        support::WriteFile(dir + f, {});
    ASSERT_EQ(support::Run("mkdir " + Quote(dir + "/pics")), 0);
    const std::string tool = "corvinel-translate";
    struct Case {
        std::vector<std::string> words; // the last one is being completed
        std::string replies;
    } cases[] = {
        {{tool, ""}, "bench convert help identify list"},
        {{tool, "conv"}, "convert"},
        {{tool, "--plugins", dir, "i"}, "identify"},
        {{tool, "help", ""}, "bench convert identify list"},
        {{tool, "convert", "--to", ""}, "pam png pnm ppm raw"},
        {{tool, "convert", "--to", "=", "p"}, "pam png pnm ppm"},
        {{tool, "convert", "--ma"}, "--max-input --max-memory --max-pixels --max-size"},
        {{tool, "identify", "--ma"}, "--max-input --max-memory --max-pixels"},
        {{tool, "bench", "--"}, "--chunk --help --plugins --runs --translator"},
        {{tool, "list", "--"}, "--help --plugins"},
        {{tool, "convert", "--translator", ""}, "bmp pcx tga xbm xpm"},
        {{tool, "convert", "--max-size", ""}, ""},
        {{tool, "convert", dir + "/pic"}, dir + "/pic.bmp " + dir + "/pic.tga " + dir + "/pics"},
        {{tool, "identify", dir + "/o"}, dir + "/other.pcx"},
        {{tool, "convert", "x.bmp", "-o", dir + "/pic."}, dir + "/pic.bmp " + dir + "/pic.tga"},
        {{tool, "convert", "--out-dir", dir + "/p"}, dir + "/pics"},
    };
    for (const auto& c : cases) {
        std::string typed;
        for (const auto& w : c.words)
            typed += "[" + w + "]";
        EXPECT_EQ(Complete(c.words), c.replies) << typed;
    }
}

} // namespace
