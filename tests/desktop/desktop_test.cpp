// What `cmake --install` puts on a desktop, used as the desktop uses it: the
// thumbnailer entry's Exec line run as a file manager runs it (its fields
// substituted, the installed tool found on PATH), and the bash completion
// sourced into bash and asked for completions.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/bmp_builder.h"
#include "tests/support/harness.h"
#include "tests/support/tga_builder.h"

namespace {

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
            ADD_FAILURE() << "cmake --install failed:\n" << support::ReadText(log);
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
    std::istringstream lines(support::ReadText(path));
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

// The plug-ins found by the installed tool: name -> the MIME type it reads.
std::map<std::string, std::string> InstalledPlugins() {
    const std::string out = support::TempDir() + "/list";
    EXPECT_EQ(RunInstalled("corvinel-translate list >" + Quote(out)), 0);
    std::istringstream lines(support::ReadText(out));
    std::map<std::string, std::string> plugins;
    for (std::string name, mime, rest; lines >> name >> mime && std::getline(lines, rest);)
        plugins[name] = mime;
    return plugins;
}

// BMP is left to the desktop's own thumbnailers: they open BMPs with 108-
// and 124-byte headers, which the bmp plug-in refuses by the format's rules.
const char kLeftToTheDesktop[] = "bmp";

TEST(Thumbnailer, EntryNamesTheInstalledToolWithDesktopLimits) {
    auto entry = ReadEntry(Prefix() + kThumbnailer);
    ASSERT_FALSE(entry.empty()) << "no [Thumbnailer Entry] in " << Prefix() + kThumbnailer;
    EXPECT_EQ(entry["TryExec"], "corvinel-translate");
    EXPECT_EQ(RunInstalled("sh -c 'command -v " + entry["TryExec"] + "' | grep -qx " +
                           Quote(Prefix() + "/bin/corvinel-translate")),
              0)
        << "TryExec does not find the installed tool first on PATH";
    const auto exec = Split(entry["Exec"], ' ');
    // A file manager's thumbnails come from files it did not make: every limit
    // is on the line, and the client's own %o is rewritten, not replaced.
    for (const char* word : {"--in-place", "--quiet", "--timeout", "--max-memory", "--max-pixels", "%i", "%o", "%s"})
        EXPECT_NE(std::find(exec.begin(), exec.end(), word), exec.end()) << word << " missing from " << entry["Exec"];
    EXPECT_EQ(entry["MimeType"].back(), ';');
}

// The types are those the desktop's shared-mime-info gives the claimed
// formats' files: for each plug-in's own type, the canonical type, its
// aliases and its sub-classes; none of a format left to the desktop.
TEST(Thumbnailer, MimeTypesAreWhatSharedMimeInfoGivesTheClaimedFormats) {
    const std::string mime_dir = "/usr/share/mime";
    if (support::ReadText(mime_dir + "/aliases").empty())
        GTEST_SKIP() << "shared-mime-info is not installed (no " << mime_dir << "/aliases)";
    std::map<std::string, std::string> canonical;          // alias -> type
    std::multimap<std::string, std::string> also_named;     // type -> alias or sub-class
    for (const char* file : {"/aliases", "/subclasses"}) {
        std::istringstream lines(support::ReadText(mime_dir + file));
        for (std::string first, second; lines >> first >> second;) {
            if (std::string(file) == "/aliases")
                canonical[first] = second;
            also_named.emplace(second, first); // an alias, or a sub-class of `second`
        }
    }
    auto names_of = [&](const std::string& mime) {
        const std::string type = canonical.count(mime) ? canonical[mime] : mime;
        std::set<std::string> names = {mime, type};
        for (auto range = also_named.equal_range(type); range.first != range.second; ++range.first)
            names.insert(range.first->second);
        return names;
    };
    std::set<std::string> claimed, left;
    const auto plugins = InstalledPlugins();
    ASSERT_EQ(plugins.size(), 5u);
    for (const auto& plugin : plugins)
        for (const auto& name : names_of(plugin.second))
            (plugin.first == kLeftToTheDesktop ? left : claimed).insert(name);
    const auto listed = Split(ReadEntry(Prefix() + kThumbnailer)["MimeType"], ';');
    const std::set<std::string> entry(listed.begin(), listed.end());
    EXPECT_EQ(listed.size(), entry.size()) << "a type listed twice";
    for (const auto& name : claimed)
        EXPECT_EQ(entry.count(name), 1u) << name << " is missing from the entry";
    for (const auto& name : entry)
        EXPECT_EQ(claimed.count(name), 1u) << name << " is in the entry but is no claimed format's type";
    EXPECT_TRUE(left.count("image/bmp")) << "shared-mime-info has no image/bmp";
    for (const auto& name : left)
        EXPECT_EQ(entry.count(name), 0u) << name << " is left to the desktop's own thumbnailers";
}

// The tool on the Exec line has --in-place (a client's own %o rewritten).
bool ToolHasInPlace() {
    const std::string out = support::TempDir() + "/convert-help";
    RunInstalled("corvinel-translate convert --help >" + Quote(out) + " 2>&1");
    return support::ReadText(out).find("--in-place") != std::string::npos;
}

// Every format, to an output named as file managers name it (.png) and to
// one with no extension at all; the PNG decodes and fits the size asked for.
TEST(Thumbnailer, ExecLineWritesAPngThatFitsTheSize) {
    if (!ToolHasInPlace())
        GTEST_SKIP() << "the tool has no convert --in-place yet, which the Exec line uses";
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
                                                                              << support::ReadText(dir + "/err");
            EXPECT_EQ(support::ReadText(dir + "/err"), "");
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
        EXPECT_NE(support::ReadText(dir + "/err").find(": no image data\n"), std::string::npos) << support::ReadText(dir + "/err");
        EXPECT_EQ(support::ReadText(out), "");
    }
}

// A file that declares more than a desktop should spend on a thumbnail is
// refused by the Exec line's limits from its header (a 140-byte PCX
// declaring 8000x8000 costs a second and 250 MB without them), exit 1, and
// no %o is made.
TEST(Thumbnailer, ExecLineRefusesAnImageOverTheDesktopsLimits) {
    if (!ToolHasInPlace())
        GTEST_SKIP() << "the tool has no convert --in-place yet, which the Exec line uses";
    auto entry = ReadEntry(Prefix() + kThumbnailer);
    const std::string dir = support::TempDir();
    std::vector<uint8_t> pcx = {10, 5, 1, 8};
    for (uint16_t v : {0, 0, 7999, 7999})
        support::PutU16(pcx, v);
    pcx.resize(65, 0);
    pcx.push_back(1); // planes
    support::PutU16(pcx, 8000); // bytes per line
    pcx.resize(128, 0);
    for (int i = 0; i < 6; ++i)
        pcx.insert(pcx.end(), {0xC1, 0x00});
    const std::string in = dir + "/huge.pcx", out = dir + "/thumb.png";
    support::WriteFile(in, pcx);
    const std::string command = Expand(entry["Exec"], "256", in, out);
    EXPECT_EQ(RunInstalled(command + " 2>" + Quote(dir + "/err")), 1) << command;
    EXPECT_NE(support::ReadText(dir + "/err").find("8000x8000"), std::string::npos) << support::ReadText(dir + "/err");
    EXPECT_NE(support::ReadText(dir + "/err").find("(--max-pixels)"), std::string::npos) << support::ReadText(dir + "/err");
    EXPECT_FALSE(support::Run("test -e " + Quote(out)) == 0) << "a refused file left " << out;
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
    std::string replies = support::ReadText(out);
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
        {{tool, "bench", "--"}, "--chunk --help --plugins --runs --translator --version"},
        {{tool, "list", "--"}, "--help --plugins --version"},
        {{tool, "convert", "--r"}, "--recursive"},
        {{tool, "identify", "--j"}, "--json"},
        {{tool, "convert", "--out-dir", "=", dir + "/p"}, dir + "/pics"},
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

// The options each command's --help shows, each with its names: the first
// word of each line of the Options section, split at commas
// ("-o,--output OUT" gives -o and --output).
std::vector<std::vector<std::string>> HelpOptionNames(const std::string& command) {
    const std::string out = support::TempDir() + "/help";
    EXPECT_EQ(RunInstalled("corvinel-translate " + command + " --help >" + Quote(out)), 0) << command;
    std::istringstream lines(support::ReadText(out));
    std::vector<std::vector<std::string>> options;
    bool in_options = false;
    for (std::string line; std::getline(lines, line);) {
        if (line.empty() || line[0] != ' ')
            in_options = line == "Options:";
        else if (in_options && line.find_first_not_of(' ') == 2 && line[2] == '-')
            options.push_back(Split(line.substr(2, line.find(' ', 2) - 2), ','));
    }
    return options;
}

std::set<std::string> HelpOptions(const std::string& command) {
    std::set<std::string> names;
    for (const auto& option : HelpOptionNames(command))
        names.insert(option.begin(), option.end());
    return names;
}

// The completion offers every option of every command, as the tool's own
// --help lists them (the tool's options, such as --plugins, after any
// command too), and every command.
TEST(BashCompletion, OffersWhatEachCommandsHelpLists) {
    const std::set<std::string> tools_own = HelpOptions("");
    EXPECT_TRUE(tools_own.count("--plugins")) << "the help's layout changed";
    for (const char* command : {"", "convert", "identify", "bench", "list", "help"}) {
        SCOPED_TRACE(std::string("command: ") + command);
        std::set<std::string> expected = HelpOptions(command);
        EXPECT_TRUE(expected.count("--help"));
        expected.insert(tools_own.begin(), tools_own.end());
        std::string joined;
        for (const auto& option : expected)
            joined += (joined.empty() ? "" : " ") + option;
        std::vector<std::string> words = {"corvinel-translate", command, "-"};
        if (!*command)
            words.erase(words.begin() + 1);
        EXPECT_EQ(Complete(words), joined);
    }
    EXPECT_EQ(Complete({"corvinel-translate", ""}), "bench convert help identify list");
}

// The installed man page is well-formed (its date one mandoc reads), and
// its SYNOPSIS names every option of every command, by one of its names.
TEST(ManPage, InstalledPageLintsCleanAndItsSynopsisNamesEveryOption) {
    const std::string page = Prefix() + "/share/man/man1/corvinel-translate.1";
    const std::string text = support::ReadText(page);
    const size_t synopsis = text.find(".SH SYNOPSIS\n");
    ASSERT_NE(synopsis, std::string::npos) << page;
    std::string shown = text.substr(synopsis, text.find(".SH ", synopsis + 1) - synopsis);
    for (size_t at; (at = shown.find("\\-")) != std::string::npos;)
        shown.replace(at, 2, "-");
    for (const char* command : {"", "convert", "identify", "bench", "list", "help"}) {
        for (const auto& names : HelpOptionNames(command)) {
            bool named = false;
            for (const auto& name : names)
                named = named || shown.find(" " + name + " ") != std::string::npos ||
                        shown.find(" " + name + "\n") != std::string::npos;
            EXPECT_TRUE(named) << names.front() << (*command ? " of " : "") << command
                               << " is not in the SYNOPSIS";
        }
    }
    if (support::Run("command -v mandoc >/dev/null") != 0)
        GTEST_SKIP() << "mandoc is not installed";
    const std::string lint = support::TempDir() + "/lint";
    EXPECT_EQ(support::Run("mandoc -T lint -W warning " + Quote(page) + " >" + Quote(lint) + " 2>&1"), 0) << support::ReadText(lint);
}

} // namespace
