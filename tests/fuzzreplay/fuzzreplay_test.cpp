// Replays every fuzz corpus file and every regression file of one plug-in
// through the fuzz harness, in every feeding a fuzz input can choose: each
// must end in a result or a refusal and give what the whole file through the
// default input window gives. A crash file added to the corpus is therefore
// tried here exactly as the fuzzer tried it.
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "harness.h"
#include "tests/support/harness.h"

namespace {

std::vector<std::string> Inputs() {
    std::vector<std::string> files;
    const std::string root = CORVINEL_SOURCE_DIR;
    for (const char* dir : {"/fuzz/corpus/", "/tests/regress/"})
        for (const auto& file : support::ListFiles(root + dir + CORVINEL_REPLAY_FORMAT))
            if (file.size() < 13 || file.compare(file.size() - 13, 13, "/expected.tsv") != 0)
                files.push_back(file.substr(root.size() + 1));
    return files;
}

class FuzzReplay : public ::testing::TestWithParam<std::string> {};

TEST_P(FuzzReplay, EveryFeedingGivesTheWholeFileOutcome) {
    const std::vector<uint8_t> bytes = support::ReadFile(std::string(CORVINEL_SOURCE_DIR) + "/" + GetParam());
    const fuzzing::Outcome reference = fuzzing::Decode(bytes.data(), bytes.size(), fuzzing::Feedings()[0]);
    EXPECT_TRUE(reference.status == 0 || reference.status == -1) << reference.status;
    for (const fuzzing::Feeding& feeding : fuzzing::Feedings()) {
        const std::string diff =
            fuzzing::Compare(reference, fuzzing::Decode(bytes.data(), bytes.size(), feeding), feeding);
        EXPECT_EQ(diff, "");
    }
}

// "corpus_pal1_bmp" for fuzz/corpus/bmp/pal1.bmp, "regress_gap_huge_bmp" for
// tests/regress/bmp/gap-huge.bmp.
std::string TestName(const ::testing::TestParamInfo<std::string>& info) {
    const std::string& path = info.param;
    std::string name = path.compare(0, 5, "fuzz/") == 0 ? "corpus_" : "regress_";
    for (char c : path.substr(path.rfind('/') + 1))
        name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return name;
}

INSTANTIATE_TEST_SUITE_P(CORVINEL_REPLAY_PREFIX, FuzzReplay, ::testing::ValuesIn(Inputs()), TestName);

} // namespace
