// Regression files and fuzz corpora, replayed through the built plug-ins.
//
// tests/regress/<format>/expected.tsv pins each regression file's whole
// outcome, one line per file:
//   file <TAB> status <TAB> stream bytes <TAB> stream hash <TAB> last message
// The hash is the 64-bit FNV-1a of the whole stream (headers and pixels) in
// 16 hex digits; the message is the exact last diagnostic with newline, tab
// and backslash written as \n, \t and \\ (empty when the decode prints
// nothing). Lines starting with '#' are comments.
//
// `regress_test --regenerate` (scripts/regen-regress.sh) rewrites the tables
// from what the plug-ins decode now, keeping the order of the rows; review
// the diff by hand before committing it.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/harness.h"

namespace {

const char kTableHeader[] = "# file\tstatus\tstream bytes\tFNV-1a 64 of the stream\tlast message";

std::vector<std::string> BuiltPlugins() {
    std::vector<std::string> names;
    std::stringstream list(CORVINEL_BUILT_PLUGINS);
    for (std::string name; std::getline(list, name, ',');)
        if (!name.empty())
            names.push_back(name);
    return names;
}

std::string RegressDir(const std::string& format) {
    return std::string(CORVINEL_SOURCE_DIR) + "/tests/regress/" + format;
}

std::string Escape(const std::string& text) {
    std::string out;
    for (char c : text)
        out += c == '\n' ? "\\n" : c == '\t' ? "\\t" : c == '\\' ? "\\\\" : std::string(1, c);
    return out;
}

std::string Unescape(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size()) {
            char c = text[++i];
            out += c == 'n' ? '\n' : c == 't' ? '\t' : c;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::string Fnv1a64(const std::vector<uint8_t>& bytes) {
    uint64_t h = 0xcbf29ce484222325u;
    for (uint8_t b : bytes) {
        h ^= b;
        h *= 0x100000001b3u;
    }
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(h));
    return hex;
}

// One row of a table: what a file decodes to.
struct Row {
    std::string file, status, length, hash, message; // message escaped
};

Row Outcome(const std::string& file, const support::Decoded& d) {
    return {file, std::to_string(d.status), std::to_string(d.stream.size()), Fnv1a64(d.stream),
            Escape(d.messages.empty() ? std::string() : d.messages.back())};
}

std::vector<Row> ReadTable(const std::string& format) {
    std::vector<Row> rows;
    std::ifstream table(RegressDir(format) + "/expected.tsv");
    for (std::string line; std::getline(table, line);) {
        if (line.empty() || line[0] == '#')
            continue;
        std::stringstream fields(line);
        Row row;
        std::getline(fields, row.file, '\t');
        std::getline(fields, row.status, '\t');
        std::getline(fields, row.length, '\t');
        std::getline(fields, row.hash, '\t');
        std::getline(fields, row.message);
        rows.push_back(row);
    }
    return rows;
}

// The regression files of a format (everything in its folder but the table).
std::set<std::string> RegressionFiles(const std::string& format) {
    std::set<std::string> names;
    const std::string dir = RegressDir(format);
    for (const auto& path : support::ListFiles(dir)) {
        std::string name = path.substr(dir.size() + 1);
        if (name != "expected.tsv")
            names.insert(name);
    }
    return names;
}

class Replay : public ::testing::TestWithParam<std::string> {};

TEST_P(Replay, RegressionFilesMeetTheirExpectedOutcome) {
    const std::string format = GetParam();
    std::set<std::string> unlisted = RegressionFiles(format);
    if (unlisted.empty())
        GTEST_SKIP() << "no regression files for " << format;
    for (const Row& row : ReadTable(format)) {
        SCOPED_TRACE(format + "/" + row.file);
        unlisted.erase(row.file);
        auto bytes = support::ReadFile(RegressDir(format) + "/" + row.file);
        ASSERT_FALSE(bytes.empty()) << "missing or empty regression file";
        const Row got = Outcome(row.file, support::DecodeAllChunkings(format, bytes));
        EXPECT_EQ(got.status, row.status);
        EXPECT_EQ(got.length, row.length);
        EXPECT_EQ(got.hash, row.hash);
        EXPECT_EQ(Unescape(got.message), Unescape(row.message));
    }
    for (const auto& file : unlisted)
        ADD_FAILURE() << format << "/" << file << " has no row in expected.tsv";
}

TEST_P(Replay, FuzzCorpusEndsInAResultOrARefusal) {
    const std::string format = GetParam();
    auto files = support::ListFiles(std::string(CORVINEL_SOURCE_DIR) + "/fuzz/corpus/" + format);
    if (files.empty())
        GTEST_SKIP() << "no fuzz corpus for " << format;
    for (const auto& file : files) {
        SCOPED_TRACE(file);
        support::Decoded d = support::DecodeAllChunkings(format, support::ReadFile(file));
        EXPECT_TRUE(d.status == 0 || d.status == -1);
        EXPECT_FALSE(d.out_of_memory);
    }
}

INSTANTIATE_TEST_SUITE_P(Plugins, Replay, ::testing::ValuesIn(BuiltPlugins()),
                         [](const auto& info) { return info.param; });
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(Replay);

// Rewrites every table from what the plug-ins decode now: the rows in their
// present order, then rows for files not yet listed; rows of files that are
// gone are dropped.
int Regenerate() {
    for (const auto& format : BuiltPlugins()) {
        std::set<std::string> files = RegressionFiles(format);
        if (files.empty())
            continue;
        std::vector<std::string> order;
        for (const Row& row : ReadTable(format))
            if (files.erase(row.file))
                order.push_back(row.file);
        order.insert(order.end(), files.begin(), files.end());
        std::ostringstream out;
        out << kTableHeader << "\n";
        for (const auto& file : order) {
            const Row r = Outcome(file, support::Decode(format, support::ReadFile(RegressDir(format) + "/" + file)));
            out << r.file << '\t' << r.status << '\t' << r.length << '\t' << r.hash << '\t' << r.message << "\n";
        }
        support::WriteFile(RegressDir(format) + "/expected.tsv", support::Bytes(out.str()));
        std::printf("%s: %zu rows\n", format.c_str(), order.size());
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--regenerate") == 0)
            return Regenerate();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
