// White-box: the decoder reads its input through a window of
// input_window_size bytes; neither the stream, the messages nor what is
// left in the input buffer may depend on where the window's refills fall.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "os/debug.h"
#include "pcx.h"
#include "tests/support/pcx_builder.h"
#include "tests/support/harness.h"

struct TranslatorProbe {
    struct Result {
        int status;
        std::vector<uint8_t> stream;
        std::vector<std::string> messages;
        std::vector<uint8_t> left; // the input buffer after the decode
    };
    static Result Decode(const std::vector<uint8_t>& bytes, size_t window_size) {
        Result r;
        os::SetThreadDebugSink(
            [](const char* text, void* all) { static_cast<std::vector<std::string>*>(all)->push_back(text); },
            &r.messages);
        PCXTrans trans;
        trans.SetInputWindowSize(window_size);
        r.status = trans.AddData(bytes.data(), static_cast<uint32_t>(bytes.size()), true);
        os::SetThreadDebugSink(nullptr, nullptr);
        r.stream = support::pcx::ReadAll(trans, trans.AvailableDataSize());
        r.left = support::pcx::ReadAll(trans.input_buffer, trans.input_buffer.Size());
        return r;
    }
};

namespace {

using support::pcx::Concat;

// Random scanlines with runs of every length, runs across planes and runs
// cut at the scanline's end.
std::vector<uint8_t> RandomData(std::mt19937& random, size_t tokens) {
    std::vector<uint8_t> data;
    for (size_t i = 0; i < tokens; ++i) {
        if (random() % 2) {
            data.push_back(static_cast<uint8_t>(0xC1 + random() % 63));
            data.push_back(static_cast<uint8_t>(random()));
        } else {
            data.push_back(static_cast<uint8_t>(random() % 0xC0));
        }
    }
    return data;
}

TEST(PcxInputWindow, OutputAndLeftoverInputDoNotDependOnTheWindowSize) {
    // The fuzz seeds and regression files come first: the fuzz replay runs
    // them in every window and chunking already, so here only what is left
    // of their input is compared.
    std::vector<std::vector<uint8_t>> inputs;
    for (const char* dir : {"/fuzz/corpus/pcx", "/tests/regress/pcx"})
        for (const std::string& file : support::ListFiles(std::string(CORVINEL_SOURCE_DIR) + dir))
            if (file.size() > 4 && file.compare(file.size() - 4, 4, ".pcx") == 0)
                inputs.push_back(support::ReadFile(file));
    const size_t replayed = inputs.size();
    ASSERT_GT(replayed, 10u);
    for (const std::string& file : support::ListFiles(std::string(CORVINEL_SOURCE_DIR) + "/samples/pcx"))
        if (file.size() > 4 && file.compare(file.size() - 4, 4, ".pcx") == 0)
            inputs.push_back(support::ReadFile(file));

    std::mt19937 random(3);
    const std::vector<uint8_t> junk(300, 0xC5);
    std::vector<std::vector<uint8_t>> whole; // complete files followed by junk
    for (int bits : {1, 8, 24}) {
        support::pcx::Header h;
        h.bits = static_cast<uint8_t>(bits);
        h.planes = bits == 8 ? 1 : bits == 1 ? 4 : 3;
        h.bytes_per_line = 37;
        h.Size(bits == 1 ? 290 : 37, 20);
        std::vector<uint8_t> file = Concat(h.Bytes(), RandomData(random, 3000));
        // Cut right after the last scanline, found by a full decode.
        TranslatorProbe::Result full = TranslatorProbe::Decode(file, 1 << 16);
        ASSERT_EQ(full.status, 0);
        // (An 8-bit decode took 769 bytes more as its palette.)
        file.resize(file.size() - full.left.size() - (bits == 8 ? 769 : 0));
        if (bits == 8)
            file = Concat(file, support::pcx::Palette256());
        whole.push_back(Concat(file, junk));
    }
    for (const auto& file : whole) {
        for (size_t cut : {size_t(129), file.size() / 3, file.size() - junk.size() - 1})
            inputs.emplace_back(file.begin(), file.begin() + static_cast<long>(cut));
        inputs.push_back(file);
    }

    for (size_t i = 0; i < inputs.size(); ++i) {
        SCOPED_TRACE("input " + std::to_string(i) + " of " + std::to_string(inputs[i].size()) + " bytes");
        const TranslatorProbe::Result reference = TranslatorProbe::Decode(inputs[i], 1 << 16);
        for (size_t window : {1, 2, 3, 7, 61, 500}) {
            TranslatorProbe::Result r = TranslatorProbe::Decode(inputs[i], window);
            EXPECT_TRUE(r.left == reference.left) << "window " << window;
            if (i < replayed)
                continue;
            EXPECT_EQ(r.status, reference.status) << "window " << window;
            EXPECT_TRUE(r.stream == reference.stream) << "window " << window;
            EXPECT_EQ(r.messages, reference.messages) << "window " << window;
        }
    }
    // A complete file leaves exactly what followed it.
    for (const auto& file : whole) {
        TranslatorProbe::Result r = TranslatorProbe::Decode(file, 7);
        EXPECT_EQ(r.status, 0);
        EXPECT_TRUE(r.messages.empty());
        EXPECT_TRUE(r.left == junk);
    }
}

} // namespace
