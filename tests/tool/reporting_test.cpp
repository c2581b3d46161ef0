// corvinel-translate as a filter and as a reporter of names it did not
// choose: a reader that closes early (`| head`) ends the tool as it ends
// `cat`, by SIGPIPE and without a word; a name with control characters is
// shown escaped wherever it enters a line, so that it cannot forge one; and
// identify --json gives a name that is not UTF-8 as its bytes too.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/harness.h"

namespace {

using Outcome = support::ToolRun;

const std::string kTool = std::string("'") + CORVINEL_TOOL + "'";
const std::string kPlugins = std::string(" --plugins '") + CORVINEL_TEST_PLUGIN_DIR + "'";
// Bash's status of a command that SIGPIPE ended.
constexpr int kEndedBySigpipe = 128 + SIGPIPE;
// Ahead of a command: SIGPIPE ignored, as some callers hand it down.
const std::string kIgnoringSigpipe = "trap '' PIPE; ";

// Pixels no encoder can squeeze: every output format is then megabytes,
// far more than a pipe holds.
std::vector<uint32_t> Noise(size_t count) {
    std::vector<uint32_t> pixels(count);
    uint64_t state = 0x9E3779B97F4A7C15u;
    for (auto& p : pixels) {
        state = state * 6364136223846793005u + 1442695040888963407u;
        p = static_cast<uint32_t>(state >> 32);
    }
    return pixels;
}

// Runs `before` and then the tool with `args`, its standard output piped
// into `reader` (a shell command), through bash; the status is the tool's
// own, from ${PIPESTATUS[0]}, and `out` what the reader printed.
Outcome Piped(const std::string& before, const std::string& args, const std::string& reader) {
    const std::string dir = support::TempDir();
    const std::string script = before + kTool + " " + args + kPlugins + " 2>'" + dir + "/stderr' </dev/null | " +
                               reader + " >'" + dir + "/stdout'\necho \"${PIPESTATUS[0]}\" >'" + dir + "/status'\n";
    support::WriteFile(dir + "/run.sh", support::Bytes(script));
    support::Run("bash '" + dir + "/run.sh'");
    Outcome o;
    o.status = std::atoi(support::ReadText(dir + "/status").c_str());
    o.out = support::ReadText(dir + "/stdout");
    o.err = support::ReadText(dir + "/stderr");
    return o;
}

// Runs `command` (bash, which execs the tool at its end) with standard
// output a pipe whose reader is already gone, so that the tool's first write
// there meets it however little it writes. The status is the wait status.
Outcome IntoClosedPipe(const std::string& command) {
    const std::string err = support::TempDir() + "/stderr";
    int ends[2];
    EXPECT_EQ(pipe(ends), 0);
    close(ends[0]);
    const pid_t pid = fork();
    if (pid == 0) {
        signal(SIGPIPE, SIG_DFL);
        dup2(ends[1], STDOUT_FILENO);
        const int err_fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(err_fd, STDERR_FILENO);
        execl("/bin/bash", "bash", "-c", command.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(ends[1]);
    Outcome o;
    EXPECT_EQ(waitpid(pid, &o.status, 0), pid);
    o.err = support::ReadText(err);
    return o;
}

// -o - | head -c 100, to every output kind, through a real shell pipeline,
// with SIGPIPE as the shell hands it down and ignored: the tool says
// nothing and ends as `cat` ends. A FIFO whose reader goes is the same.
TEST(ToolAsAFilter, AReaderThatClosesEarlyEndsTheToolQuietly) {
    const std::string dir = support::TempDir();
    const std::string in = support::TrivialFile(dir, "noise.triv", 1000, 700, Noise(1000 * 700));
    const std::string fifo = dir + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        std::string before, args, reader;
        size_t out_size;
    } cases[] = {
        {"", "-o - --to pam", "head -c 100", 100},
        {"", "-o - --to raw", "head -c 100", 100},
        {"", "-o -", "head -c 100", 100},
        {"", "-o - --to png", "head -c 100", 100},
        {"", "-o /dev/stdout --to raw", "head -c 100", 100},
        {"", "--to pam -o - --max-size 900", "head -c 100", 100},
        // Its reader takes 100 bytes and goes; standard output is unused.
        {"head -c 100 '" + fifo + "' >/dev/null & ", "-o '" + fifo + "' --to pam", "cat", 0},
    };
    for (const std::string& sigpipe : {std::string(), kIgnoringSigpipe}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(sigpipe + c.before + c.args + " | " + c.reader);
            Outcome o = Piped(sigpipe + c.before, "convert '" + in + "' " + c.args, c.reader);
            EXPECT_EQ(o.status, kEndedBySigpipe);
            EXPECT_EQ(o.err, "");
            EXPECT_EQ(o.out.size(), c.out_size);
        }
    }
    // The whole output still goes to a reader that takes it all.
    Outcome whole = Piped("", "convert '" + in + "' -o - --to raw", "wc -c");
    EXPECT_EQ(whole.status, 0) << whole.err;
    EXPECT_EQ(std::atol(whole.out.c_str()), 76 + 1000 * 700 * 4);
}

// identify's lines into head -n 1: far more lines than a pipe holds, so the
// tool's own writes (not a worker's) meet the closed pipe.
TEST(ToolAsAFilter, IdentifyIntoHeadEndsQuietly) {
    const std::string dir = support::TempDir();
    const std::string in = support::TrivialFile(dir, std::string(80, 'i') + ".triv", 3, 2, Noise(6));
    std::string files;
    for (int i = 0; i < 1500; ++i)
        files += " '" + in + "'";
    const struct {
        std::string args, first_line;
    } cases[] = {
        {"identify" + files, in + ": trivial image/x-trivial 3x2\n"},
        {"identify --json" + files,
         "{\"file\":\"" + in +
             "\",\"outcome\":\"decoded\",\"translator\":\"trivial\",\"mime\":\"image/x-trivial\",\"width\":3,"
             "\"height\":2,\"messages\":[]}\n"},
    };
    for (const std::string& sigpipe : {std::string(), kIgnoringSigpipe}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(sigpipe + c.args.substr(0, 16));
            Outcome o = Piped(sigpipe, c.args, "head -n 1");
            EXPECT_EQ(o.status, kEndedBySigpipe);
            EXPECT_EQ(o.err, "");
            EXPECT_EQ(o.out, c.first_line);
        }
    }
}

// Every command's first write to standard output meets a reader that is
// gone: the tool ends by SIGPIPE, silent, whatever it was doing; a batch,
// which writes files and nothing on standard output, reports as ever.
TEST(ToolAsAFilter, EveryCommandEndsQuietlyIntoAClosedPipe) {
    const std::string dir = support::TempDir();
    const std::string in = support::TrivialFile(dir, "s.triv", 4, 3, Noise(12));
    const std::string file = " '" + in + "'";
    const std::string commands[] = {
        "list", "--help", "--version", "help convert", "identify" + file, "identify --json" + file,
        "bench --runs 1" + file, "convert -o - --to raw" + file, "convert -o - --to pam" + file,
        "convert -o -" + file,
    };
    for (const std::string& sigpipe : {std::string(), kIgnoringSigpipe}) {
        for (const auto& command : commands) {
            SCOPED_TRACE(sigpipe + command);
            Outcome o = IntoClosedPipe(sigpipe + "exec " + kTool + " " + command + kPlugins);
            EXPECT_TRUE(WIFSIGNALED(o.status) && WTERMSIG(o.status) == SIGPIPE) << o.status;
            EXPECT_EQ(o.err, "");
        }
        const std::string out = support::TempDir() + "/out";
        Outcome batch = IntoClosedPipe(sigpipe + "exec " + kTool + " convert" + file + " '" +
                                       support::TrivialFile(dir, "t.triv", 2, 2, Noise(4)) + "' --out-dir '" + out + "'" +
                                       kPlugins);
        EXPECT_TRUE(WIFEXITED(batch.status) && WEXITSTATUS(batch.status) == 0) << batch.status;
        EXPECT_EQ(batch.err, "corvinel-translate: 2 converted, 0 incomplete, 0 failed\n");
        EXPECT_EQ(support::ListFiles(out), (std::vector<std::string>{out + "/s.png", out + "/t.png"}));
    }
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// A failing file named to print a batch's summary line of its own: the
// batch's stderr shows the name escaped and holds exactly its own lines.
TEST(ToolNames, ANameCannotForgeASummaryLine) {
    const std::string dir = support::TempDir();
    const std::string forged = "x\ncorvinel-translate: 9 converted, 0 incomplete, 0 failed\n.bmp";
    const std::string shown = "x\\ncorvinel-translate: 9 converted, 0 incomplete, 0 failed\\n.bmp";
    support::WriteFile(dir + "/" + forged, support::Bytes("no image"));
    // A file the plug-in refuses: its line keeps its exact text behind the name.
    support::TrivialFile(dir, "r\n.triv", 0, 2, {});
    support::TrivialFile(dir, "good.triv", 2, 2, Noise(4));
    Outcome o = support::RunTool("mkdir '" + dir + "/out'; cd '" + dir + "';",
                                 "convert '" + forged + "' 'r\n.triv' good.triv --out-dir out -j 1",
                                 CORVINEL_TEST_PLUGIN_DIR);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(Lines(o.err),
              (std::vector<std::string>{"corvinel-translate: " + shown + ": no translator recognised the file",
                                        "r\\n.triv: Sanity check of the TRIV image failed (invalid size)",
                                        "corvinel-translate: r\\n.triv: the trivial translator could not decode the file",
                                        "corvinel-translate: 1 converted, 0 incomplete, 2 failed"}))
        << o.err;

    // identify's own line, and a single conversion's line about its output.
    Outcome id = support::RunTool("cd '" + dir + "';", "identify '" + forged + "' good.triv", CORVINEL_TEST_PLUGIN_DIR);
    EXPECT_EQ(id.out, shown + ": not recognised\ngood.triv: trivial image/x-trivial 2x2\n");
    EXPECT_EQ(id.err, "");
    support::WriteFile(dir + "/kept\n.png", support::Bytes("kept"));
    Outcome kept = support::RunTool("cd '" + dir + "';", "convert good.triv -o 'kept\n.png' -n",
                                    CORVINEL_TEST_PLUGIN_DIR);
    EXPECT_EQ(kept.err, "corvinel-translate: good.triv: kept\\n.png exists; kept (--no-clobber)\n");
}

// Every control character a name may hold is shown escaped, in the tool's
// own lines and in identify's; the letters of any script stay as they are,
// and so does a backslash.
TEST(ToolNames, ControlCharactersAreShownEscaped) {
    const std::string dir = support::TempDir();
    const struct {
        std::string name, shown;
    } cases[] = {
        {"esc\x1b[31mred", "esc\\x1b[31mred"},
        {"cr\rtab\tdel\x7f", "cr\\rtab\\tdel\\x7f"},
        {"bell\x07" "form\x0c", "bell\\x07form\\x0c"},
        {"c1 \xc2\x9b" "2J and \x9b" "2J", "c1 \\xc2\\x9b2J and \\x9b2J"},
        {"caf\xc3\xa9 \xe2\x82\xac", "caf\xc3\xa9 \xe2\x82\xac"},
        {"lat1-\xe9t\xe9", "lat1-\xe9t\xe9"},
        {"back\\slash\\n", "back\\slash\\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shown);
        support::WriteFile(dir + "/" + c.name, support::Bytes("no image"));
        Outcome id = support::RunTool("cd '" + dir + "';", "identify '" + c.name + "' absent/'" + c.name + "'",
                                      CORVINEL_TEST_PLUGIN_DIR);
        EXPECT_EQ(id.status, 2);
        EXPECT_EQ(id.out, c.shown + ": not recognised\n");
        EXPECT_EQ(id.err, "corvinel-translate: cannot read absent/" + c.shown + ": No such file or directory\n");
    }
}

// identify --json: a name that is not UTF-8 comes with its bytes, from which
// a script opens the file; a UTF-8 name has no such field.
TEST(ToolNames, JsonGivesTheBytesOfANameThatIsNotUtf8) {
    const std::string dir = support::TempDir();
    const std::vector<uint8_t> image = support::ReadFile(support::TrivialFile(dir, "image", 3, 2, Noise(6)));
    const struct {
        std::string name;
        bool utf8;
    } cases[] = {
        {"lat1-\xe9t\xe9.triv", false},
        {"half \xe2\x82.triv", false},
        {"surrogate \xed\xa0\x80.triv", false},
        {"caf\xc3\xa9 \xe2\x82\xac.triv", true},
        {"nl\nesc\x1b.triv", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir + "/" + c.name;
        support::WriteFile(path, image);
        Outcome o = support::RunTool("", "identify --json '" + path + "'", CORVINEL_TEST_PLUGIN_DIR);
        ASSERT_EQ(o.status, 0) << o.err;
        const nlohmann::json line = nlohmann::json::parse(o.out);
        EXPECT_EQ(line.at("outcome"), "decoded");
        if (c.utf8) {
            EXPECT_EQ(line.at("file").get<std::string>(), path);
            EXPECT_FALSE(line.contains("file_bytes"));
            continue;
        }
        ASSERT_TRUE(line.contains("file_bytes")) << o.out;
        std::string rebuilt;
        for (const auto& byte : line.at("file_bytes"))
            rebuilt += static_cast<char>(byte.get<uint8_t>());
        EXPECT_EQ(rebuilt, path);
        EXPECT_EQ(support::ReadFile(rebuilt), image) << "the bytes open the file";
        EXPECT_NE(line.at("file").get<std::string>().find("\xef\xbf\xbd"), std::string::npos)
            << "file shows U+FFFD for what is not UTF-8";
    }
}

} // namespace
