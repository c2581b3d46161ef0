// Regression files and fuzz corpora, replayed through the built plug-ins.
// expected.tsv: one line per file, "file<TAB>status<TAB>message", where the
// message is the exact last diagnostic with "\n" written as backslash-n
// (empty when the decode prints nothing).
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/harness.h"

namespace {

std::vector<std::string> BuiltPlugins() {
    std::vector<std::string> names;
    std::stringstream list(CORVINEL_BUILT_PLUGINS);
    for (std::string name; std::getline(list, name, ',');)
        if (!name.empty())
            names.push_back(name);
    return names;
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

class Replay : public ::testing::TestWithParam<std::string> {};

TEST_P(Replay, RegressionFilesMeetTheirExpectedOutcome) {
    const std::string format = GetParam();
    const std::string dir = std::string(CORVINEL_SOURCE_DIR) + "/tests/regress/" + format;
    std::ifstream table(dir + "/expected.tsv");
    if (!table)
        GTEST_SKIP() << "no regression table for " << format;
    size_t checked = 0;
    for (std::string line; std::getline(table, line);) {
        if (line.empty() || line[0] == '#')
            continue;
        std::stringstream fields(line);
        std::string file, status, message;
        std::getline(fields, file, '\t');
        std::getline(fields, status, '\t');
        std::getline(fields, message);
        SCOPED_TRACE(format + "/" + file);
        auto bytes = support::ReadFile(dir + "/" + file);
        ASSERT_FALSE(bytes.empty()) << "missing or empty regression file";
        support::Decoded d = support::DecodeAllChunkings(format, bytes);
        EXPECT_EQ(d.status, std::stoi(status));
        std::string last = d.messages.empty() ? std::string() : d.messages.back();
        EXPECT_EQ(last, Unescape(message));
        ++checked;
    }
    EXPECT_GT(checked, 0u);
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

} // namespace
