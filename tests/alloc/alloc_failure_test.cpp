// The real tool and plug-ins when memory runs out: with the test-only
// preload library (fail_alloc.so) one allocation is made to fail, and every
// allocation a command makes from main on takes its turn. Each run must end
// as if nothing had failed, or say "out of memory" and nothing else with
// exit 1: never an abort, a plug-in reported missing, a file reported
// unrecognised or a decoder's complaint about its data, and never a file
// (a temporary one included) left behind.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/harness.h"
#include "tests/support/xbm_builder.h"
#include "tests/support/xpm_builder.h"

namespace {

struct Outcome {
    int status = -1;
    std::string out, err;
    bool failed = false;     // the chosen allocation was reached and failed
    std::string allocation;  // "N SIZE" of that allocation
};

// Runs the tool with `args` (shell words) against the real plug-ins, the
// `fail_at`th allocation of at least `min_size` bytes failing (0: none).
Outcome Tool(const std::string& args, uint64_t fail_at, uint64_t min_size = 0) {
    std::string dir = support::TempDir();
    std::string log = dir + "/failed";
    std::string command = "CORVINEL_FAIL_ALLOC=" + std::to_string(fail_at) +
                          " CORVINEL_FAIL_ALLOC_MIN=" + std::to_string(min_size) + " CORVINEL_FAIL_ALLOC_LOG='" + log +
                          "' LD_PRELOAD='" + CORVINEL_FAIL_ALLOC_LIBRARY + "' '" + CORVINEL_TOOL + "' " + args +
                          " --plugins '" + CORVINEL_PLUGIN_DIR + "' >'" + dir + "/stdout' 2>'" + dir + "/stderr' </dev/null";
    Outcome o;
    o.status = support::Run(command);
    o.out = support::ReadText(dir + "/stdout");
    o.err = support::ReadText(dir + "/stderr");
    struct stat st;
    o.failed = stat(log.c_str(), &st) == 0;
    if (o.failed) {
        o.allocation = support::ReadText(log);
        if (!o.allocation.empty() && o.allocation.back() == '\n')
            o.allocation.pop_back();
    }
    return o;
}

// True when stderr holds at least one line and every line is the tool's
// report of memory running out.
bool SaysOnlyOutOfMemory(const std::string& err) {
    if (err.empty() || err.back() != '\n')
        return false;
    const std::string prefix = "corvinel-translate: ", suffix = ": out of memory";
    for (size_t start = 0; start < err.size();) {
        size_t end = err.find('\n', start);
        std::string line = err.substr(start, end - start);
        bool bare = line == prefix + "out of memory";
        // "FILE: out of memory", or with the limit in force: "... (limit 2 GiB, --max-memory)".
        const size_t limit = line.find(" (limit ");
        const std::string ending = limit != std::string::npos && line.size() > limit &&
                                           line.compare(line.size() - 15, 15, ", --max-memory)") == 0
                                       ? line.substr(0, limit)
                                       : line;
        bool named = ending.compare(0, prefix.size(), prefix) == 0 && ending.size() > suffix.size() &&
                     ending.compare(ending.size() - suffix.size(), suffix.size(), suffix) == 0;
        if (!bare && !named)
            return false;
        start = end + 1;
    }
    return true;
}

// One command, swept: `args` with OUT standing for the output file when
// there is one.
struct Case {
    const char* name;
    std::string args;
    std::string out; // the output file's name in a fresh folder; empty: none (stdout is compared)
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

std::string Replace(std::string text, const std::string& from, const std::string& to) {
    for (size_t at; (at = text.find(from)) != std::string::npos;)
        text.replace(at, from.size(), to);
    return text;
}

// Small files, so that the decoders' windows (64 KiB) stand out among the
// decode's few allocations: an xbm file with its two size lines and two rows
// of data, an xpm file with its comment, two colours (one transparent) and
// two rows. Written once per process.
const std::string& Fixtures() {
    static const std::string dir = [] {
        std::string d = support::TempDir();
        std::string xbm = support::XbmX11(support::XbmPicture::Random(13, 2, 5));
        std::string xpm = support::XpmText("3 2 2 1", {". c #FF8000", "# c None"}, {".#.", "#.."});
        support::WriteFile(d + "/small.xbm", std::vector<uint8_t>(xbm.begin(), xbm.end()));
        support::WriteFile(d + "/small.xpm", std::vector<uint8_t>(xpm.begin(), xpm.end()));
        // Two of its three rows: converted with a note on stderr after OUT is in place.
        std::string cut = support::XpmText("3 3 2 1", {". c #FF8000", "# c None"}, {".#.", "#.."});
        cut = cut.substr(0, cut.rfind("\"#..\""));
        support::WriteFile(d + "/cut.xpm", std::vector<uint8_t>(cut.begin(), cut.end()));
        return d;
    }();
    return dir;
}

std::vector<Case> Cases() {
    const std::string xbm = "'" + Fixtures() + "/small.xbm'", xpm = "'" + Fixtures() + "/small.xpm'";
    return {
        // Loading the plug-ins, and listing those that did not load.
        {"List", "list", ""},
        // A temporary file beside OUT, renamed over it; the xbm decoder.
        {"XbmToRaw", "convert " + xbm + " -o OUT", "out.raw"},
        // The PAM writer's sink; the xpm decoder, which rewinds its window.
        {"XpmToPam", "convert " + xpm + " -o OUT", "out.pam"},
        // The whole stream gathered, then encoded.
        {"XbmToPng", "convert " + xbm + " -o OUT", "out.png"},
        // A file that ends early: OUT, then the note about its missing rows.
        {"ShortXpmToPng", "convert '" + Fixtures() + "/cut.xpm' -o OUT", "out.png"},
        // Every pixel checked for opacity, then the netpbm writer.
        {"XbmToPpm", "convert " + xbm + " -o OUT", "out.ppm"},
        // The resizer's buffers, then the PAM of the smaller picture.
        {"XpmScaledToPam", "convert " + xpm + " -o OUT --max-size 2", "out.pam"},
    };
}

class AllocationFailure : public ::testing::TestWithParam<Case> {};

TEST_P(AllocationFailure, EndsInTheResultOrOutOfMemory) {
    if (std::string(CORVINEL_FAIL_ALLOC_LIBRARY).empty())
        GTEST_SKIP() << "AllocationFailure: a sanitizer's allocator is out of the preload library's reach";
    const Case& c = GetParam();
    std::string folder = support::TempDir();
    std::string out = c.out.empty() ? "" : folder + "/" + c.out;
    std::string args = Replace(c.args, "OUT", "'" + out + "'");
    Outcome reference = Tool(args, 0);
    ASSERT_EQ(reference.status, 0) << reference.err;
    ASSERT_EQ(reference.out.find("not loaded"), std::string::npos) << reference.out;
    const std::string expected = out.empty() ? reference.out : support::ReadText(out);
    ASSERT_FALSE(expected.empty());
    const std::vector<std::string> only_out = out.empty() ? std::vector<std::string>{} : std::vector<std::string>{out};
    if (!out.empty())
        std::remove(out.c_str());

    int problems = 0;
    uint64_t n = 1;
    for (;; ++n) {
        Outcome o = Tool(args, n);
        if (!o.failed)
            break; // the command made fewer than n allocations
        std::vector<std::string> left = support::ListFiles(folder);
        std::string problem;
        if (o.status == 0) {
            // Its notes, or none when there was no memory left for them.
            if (!o.err.empty() && o.err != reference.err)
                problem = "it succeeded, saying:\n" + o.err;
            else if ((out.empty() ? o.out : support::ReadText(out)) != expected)
                problem = "it succeeded with another result:\n" + o.out;
            else if (left != only_out)
                problem = "it succeeded, leaving " + std::to_string(left.size()) + " files";
        } else if (o.status != 1 || !SaysOnlyOutOfMemory(o.err)) {
            problem = "exit status " + std::to_string(o.status) + ", saying:\n" + o.err;
        } else if (!left.empty()) {
            problem = "it ran out of memory, leaving " + left[0];
        }
        for (const auto& file : left)
            std::remove(file.c_str());
        // The first few accounts are enough to go on.
        if (!problem.empty() && ++problems <= 5)
            ADD_FAILURE() << "allocation " << o.allocation << " (number, bytes) failed: " << problem;
    }
    EXPECT_EQ(problems, 0) << "allocations whose failure went wrong, of " << n - 1;
    EXPECT_GT(n, 1u) << "the preload library made no allocation fail";
}

INSTANTIATE_TEST_SUITE_P(Commands, AllocationFailure, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

} // namespace
