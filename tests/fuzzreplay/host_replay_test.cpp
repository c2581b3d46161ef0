// Replays every seed of the whole-host-path fuzz target (fuzz/corpus/host)
// through that target, with its last byte set to each of the 15 choices of
// feeding and sink: the target aborts on any result that differs from the
// in-memory decode, so a finding added to the folder is tried here in every
// way the fuzzer could have tried it.
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "tests/support/harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

std::vector<std::string> Seeds() {
    std::vector<std::string> files;
    const std::string root = CORVINEL_SOURCE_DIR;
    for (const auto& file : support::ListFiles(root + "/fuzz/corpus/host"))
        files.push_back(file.substr(root.size() + 1));
    return files;
}

class HostFuzzReplay : public ::testing::TestWithParam<std::string> {};

TEST_P(HostFuzzReplay, EveryFeedingAndSinkMatchesTheInMemoryDecode) {
    std::vector<uint8_t> bytes = support::ReadFile(std::string(CORVINEL_SOURCE_DIR) + "/" + GetParam());
    ASSERT_FALSE(bytes.empty());
    for (unsigned choice = 0; choice < 15; ++choice) {
        bytes.back() = static_cast<uint8_t>(choice);
        EXPECT_EQ(LLVMFuzzerTestOneInput(bytes.data(), bytes.size()), 0);
    }
}

std::string TestName(const ::testing::TestParamInfo<std::string>& info) {
    std::string name;
    for (char c : info.param.substr(info.param.rfind('/') + 1))
        name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return name;
}

INSTANTIATE_TEST_SUITE_P(Host, HostFuzzReplay, ::testing::ValuesIn(Seeds()), TestName);

} // namespace
