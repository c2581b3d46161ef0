// The translator frame, driven through a real plug-in loaded with dlopen
// (the test-only trivial format): entry points, node, the feeding and
// draining protocol, stream headers and the size guard.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "frame.h"
#include "host/registry/translate.h"
#include "os/debug.h"
#include "tests/support/harness.h"

namespace {

// The same file serves in three ways: opened by path, copied to a fresh file, and put to the
// export check alongside the other plug-ins.
const std::string kTrivial = std::string(CORVINEL_TEST_PLUGIN_DIR) + "/trivial.so";

using CountFn = int (*)();
using NodeFn = os::TranslatorNode* (*)(int);

// AvailableDataSize in a type that compares cleanly whatever the host's
// result type is.
int64_t Available(os::Translator& t) { return static_cast<int64_t>(t.AvailableDataSize()); }

// Everything Read hands out, `step` bytes asked at a time.
std::vector<uint8_t> Drain(os::Translator& t, uint32_t step) {
    // Collects until Read answers zero or less, so a refusal such as -2 gives the same empty
    // vector as a drained translator. Tests that care about the difference check Read or AddData
    // themselves.
    std::vector<uint8_t> out;
    std::vector<uint8_t> piece(step);
    for (int got; (got = t.Read(piece.data(), step)) > 0;)
        out.insert(out.end(), piece.begin(), piece.begin() + got);
    return out;
}

// Whether the host library hands out every byte a Read asks for while it
// holds them (the stand-in does; the plain library hands out fewer).
#ifdef CORVINEL_PLAIN_HOST
constexpr bool kFullReads = false;
#else
// Only the expected number of calls depends on this; the bytes and their order are checked under
// either host.
constexpr bool kFullReads = true;
#endif

class Frame : public support::TrivialPlugin {
protected:
    // The caller owns the translator. Tests keep it in a local, so it is destroyed when the test
    // body ends, before the fixture that holds the plug-in goes.
    std::unique_ptr<os::Translator> Create() { return std::unique_ptr<os::Translator>(plugin->node->CreateTranslator()); }

    // Pixels of a 2 x 3 image. The top byte takes the values FF, 80 and 00, so a path that forced
    // or dropped it would change the compared stream.
    const std::vector<uint32_t> six{0xFF010203, 0xFF040506, 0xFF070809, 0x800A0B0C, 0x000D0E0F, 0xFF101112};
};

TEST_F(Frame, ReadAnswersMinusTwoUntilFinalData) {
    auto t = Create();
    uint8_t byte;
    EXPECT_EQ(t->Read(&byte, 1), -2);
    EXPECT_EQ(Available(*t), 0);
    auto file = support::TrivialBytes(2, 3, six);
    // Five bytes are only a part of the file; they are accepted and kept, and the rest must
    // continue from offset 5.
    EXPECT_EQ(t->AddData(file.data(), 5, false), 0);
    EXPECT_EQ(t->Read(&byte, 1), -2);
    EXPECT_EQ(t->AddData(file.data() + 5, static_cast<uint32_t>(file.size() - 5), true), 0);
    EXPECT_EQ(Available(*t), 100) << "76 header bytes and 2 x 3 pixels";
    EXPECT_EQ(t->Read(&byte, 1), 1);
    // A later non-final AddData clears the final flag again.
    EXPECT_EQ(t->AddData(nullptr, 0, false), 0);
    // 99 of the 100 bytes are still queued here, yet the answer is -2: the final flag decides, not
    // what the queue holds.
    EXPECT_EQ(t->Read(&byte, 1), -2);
}

TEST_F(Frame, SplitFeedingThenEmptyFinalCallDecodesLikeOneCall) {
    auto file = support::TrivialBytes(2, 3, six);
    auto whole = Create();
    ASSERT_EQ(whole->AddData(file.data(), static_cast<uint32_t>(file.size()), true), 0);
    auto expected = Drain(*whole, 4096);

    auto split = Create();
    // Three bytes a call cuts the input at places unrelated to its fields; the min keeps the last
    // piece inside the file when its size is no multiple of three.
    for (size_t i = 0; i < file.size(); i += 3)
        ASSERT_EQ(split->AddData(file.data() + i, static_cast<uint32_t>(std::min<size_t>(3, file.size() - i)), false), 0);
    // This call brings no bytes, only the final flag, so the decode has to run on what the earlier
    // calls left behind.
    ASSERT_EQ(split->AddData(nullptr, 0, true), 0);
    EXPECT_EQ(Drain(*split, 4096), expected);
    // Both feedings could agree on the same wrong output, so the result is also held against a
    // stream built without the translator.
    EXPECT_EQ(expected, support::MakeStream(2, 3, 1, six));
}

TEST_F(Frame, SevenByteReadsYieldEveryByteThenZero) {
    auto t = Create();
    auto file = support::TrivialBytes(2, 3, six);
    ASSERT_EQ(t->AddData(file.data(), static_cast<uint32_t>(file.size()), true), 0);
    std::vector<uint8_t> out;
    uint8_t piece[7];
    int got;
    size_t calls = 0;
    while ((got = t->Read(piece, 7)) > 0) {
        EXPECT_LE(got, 7);
        out.insert(out.end(), piece, piece + got);
        // Available data must fall by exactly what Read handed out: 93 after the first 7 bytes, 86
        // after the second when reads are full.
        EXPECT_EQ(Available(*t), static_cast<int64_t>(100 - out.size()));
        ++calls;
    }
    // The loop also ends on a negative answer, so this tells a proper end of data from an error.
    EXPECT_EQ(got, 0);
    if (kFullReads) {
        EXPECT_EQ(calls, 15u); // 14 full reads and one of 2 bytes
    }
    EXPECT_EQ(out, support::MakeStream(2, 3, 1, six));
    // The end is stable: asking again after the zero gives zero once more.
    EXPECT_EQ(t->Read(piece, 7), 0);
}

TEST_F(Frame, HeadersOfAOneByOneImage) {
    auto t = Create();
    auto file = support::TrivialBytes(1, 1, {0xFFAABBCC});
    ASSERT_EQ(t->AddData(file.data(), static_cast<uint32_t>(file.size()), true), 0);
    // The stream is 40 + 36 header bytes and one 4-byte pixel, 80 in all, so 64-byte reads need at
    // least two calls and the first can cross both header borders.
    auto v = support::ParseStream(Drain(*t, 64));
    ASSERT_TRUE(v.valid);
    support::ExpectHeaders(v, 0, 0, 4, 4);
    EXPECT_EQ(v.Pixel(0, 0), 0xFFAABBCCu);
}

TEST_F(Frame, SecondFinalCallAppendsAnotherStream) {
    auto t = Create();
    auto file = support::TrivialBytes(1, 1, {0xFF000001});
    ASSERT_EQ(t->AddData(file.data(), static_cast<uint32_t>(file.size()), true), 0);
    ASSERT_EQ(t->AddData(nullptr, 0, true), 0);
    // The second final call decodes the kept input again, although it adds nothing. Its 80 bytes
    // go behind the 80 not yet read, which makes 160.
    EXPECT_EQ(Available(*t), 160);
}

TEST_F(Frame, NodeAndEntryPoints) {
    // Each plug-in exports the same two names, so RTLD_LOCAL keeps them out of the global scope
    // and dlsym looks them up through this handle.
    void* handle = dlopen(kTrivial.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr);
    auto count = reinterpret_cast<CountFn>(dlsym(handle, "get_translator_count"));
    auto node_of = reinterpret_cast<NodeFn>(dlsym(handle, "get_translator_node"));
    ASSERT_TRUE(count && node_of);
    EXPECT_EQ(count(), 1);
    os::TranslatorNode* node = node_of(0);
    ASSERT_NE(node, nullptr);
    // The index does not select anything: out-of-range and negative values give the one node too.
    EXPECT_EQ(node_of(1), node);
    EXPECT_EQ(node_of(-7), node);
    os::TranslatorInfo a = node->GetTranslatorInfo(), b = node->GetTranslatorInfo();
    EXPECT_STREQ(a.source_type.c_str(), "image/x-trivial");
    EXPECT_STREQ(a.dest_type.c_str(), "image/x-kovrin_trans");
    EXPECT_EQ(a.rating, 1.0f);
    EXPECT_STREQ(b.source_type.c_str(), a.source_type.c_str());
    EXPECT_STREQ(b.dest_type.c_str(), a.dest_type.c_str());
    EXPECT_EQ(b.rating, a.rating);

    // Two translators are independent.
    std::unique_ptr<os::Translator> one(node->CreateTranslator()), two(node->CreateTranslator());
    auto file = support::TrivialBytes(1, 1, {0xFF123456});
    ASSERT_EQ(one->AddData(file.data(), static_cast<uint32_t>(file.size()), true), 0);
    EXPECT_EQ(Available(*two), 0);
    uint8_t byte;
    EXPECT_EQ(two->Read(&byte, 1), -2);
    EXPECT_EQ(two->AddData(nullptr, 0, true), -1) << "the second translator saw none of the first one's data";
    // The destructors are the plug-in's code, so both translators must go before dlclose may unmap
    // it; left to the end of the scope, they would be destroyed after it.
    one.reset();
    two.reset();
    dlclose(handle);
}

TEST(FrameConcurrency, FirstCallsFromManyThreadsSeeOneNodeAndOneRecord) {
    // A fresh copy of the plug-in, so its statics are built by the threads below.
    std::string copy = support::TempDir() + "/trivial-copy.so";
    // The loader recognises a file it already has open and would hand back the loaded library with
    // its statics built. A copy is a different file, so it is loaded anew.
    support::WriteFile(copy, support::ReadFile(kTrivial));
    void* handle = dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << dlerror();
    auto node_of = reinterpret_cast<NodeFn>(dlsym(handle, "get_translator_node"));
    ASSERT_NE(node_of, nullptr);
    constexpr int kThreads = 16;
    // Sized before the threads start, so each thread writes only its own element and no lock or
    // reallocation comes into play.
    std::vector<os::TranslatorNode*> nodes(kThreads);
    std::vector<std::string> types(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&, i] {
            nodes[i] = node_of(0);
            types[i] = nodes[i]->GetTranslatorInfo().source_type.c_str();
            std::unique_ptr<os::Translator> t(nodes[i]->CreateTranslator());
        });
    // All threads must be done before the results are read and before dlclose, since they run code
    // of the plug-in.
    for (auto& t : threads)
        t.join();
    for (int i = 0; i < kThreads; ++i) {
        EXPECT_EQ(nodes[i], nodes[0]);
        EXPECT_EQ(types[i], "image/x-trivial");
    }
    dlclose(handle);
}

// A translator of the frame whose decode writes only the two headers, after
// filling the field the host's constructor leaves unassigned; it shows the
// header records the frame keeps.
class HeadersOnly : public frame::Translator<HeadersOnly, os::MemFile> {
public:
    // Takes the size already checked, including a failed check, which is how the refusal case
    // below reaches WriteHeaders.
    explicit HeadersOnly(frame::ImageSize size) : m_size(size) {}
    const os::BitmapHeader& Header() const { return stream_header; }
    const os::BitmapFrameHeader& FrameHeader() const { return frame_header; }
    // Reached through the frame when AddData is given the final flag; its result comes back as
    // AddData's status, as the 0 and -1 expected below show.
    int Decode() {
        // A non-zero filler, so the zero expected in the output proves that the frame set the
        // field and did not merely find it zero.
        stream_header.reserved = 0x5A5A5A5A;
        os::IRect bounds;
        bounds.left = -2;
        bounds.top = 1;
        // Four different bytes make the order visible: little-endian output is 4, 3, 2, 1. The
        // bounds do not match the 3 x 2 size on purpose of the check: they must be copied as
        // given, while row and data sizes come from the size.
        bounds.right = 0x01020304;
        bounds.bottom = 7;
        return WriteHeaders(m_size, bounds, frame::COLOR_SPACE_BGRA_TRANSPARENT) ? 0 : -1;
    }

private:
    frame::ImageSize m_size;
};

TEST(FrameHeaders, BytesAreLittleEndianFieldsWithReservedZero) {
    // Three pixels of 4 bytes give a row of 12, and two rows give the data size of 24 expected in
    // the frame header.
    HeadersOnly t(frame::CheckImageSize(3, 2));
    ASSERT_EQ(t.AddData(nullptr, 0, true), 0);
    const std::vector<uint8_t> out = Drain(t, 100);
    // 40 bytes of stream header, then 36 of frame header. The left edge of -2 appears as FE FF FF
    // FF, its two's complement form.
    const std::vector<uint8_t> expected = {
        40, 0, 0, 0,   0, 0, 0, 0,   0, 0, 0, 0,                       // header_size, data_size, reserved
        0xFE, 0xFF, 0xFF, 0xFF,   1, 0, 0, 0,   4, 3, 2, 1,   7, 0, 0, 0, // bounds
        1, 0, 0, 0,    12, 0, 0, 0,  2, 0, 0, 0,                       // frame_count, bytes_per_row, color_space
        36, 0, 0, 0,   24, 0, 0, 0,  0, 0, 0, 0,                       // header_size, data_size, time_stamp
        2, 0, 0, 0,    12, 0, 0, 0,                                    // color_space, bytes_per_row
        0xFE, 0xFF, 0xFF, 0xFF,   1, 0, 0, 0,   4, 3, 2, 1,   7, 0, 0, 0, // frame
    };
    EXPECT_EQ(out, expected);

    // The frame's own records hold what it wrote.
    const os::BitmapHeader& h = t.Header();
    // The stream header's own data size stays 0; the 24 pixel bytes are counted in the frame
    // header only.
    EXPECT_EQ(std::vector<int>({h.header_size, h.data_size, h.reserved, h.bounds.left, h.bounds.top, h.bounds.right,
                                h.bounds.bottom, h.frame_count, h.bytes_per_row, h.color_space}),
              std::vector<int>({40, 0, 0, -2, 1, 0x01020304, 7, 1, 12, 2}));
    const os::BitmapFrameHeader& f = t.FrameHeader();
    EXPECT_EQ(std::vector<int>({f.header_size, f.data_size, f.time_stamp, f.color_space, f.bytes_per_row, f.frame.left,
                                f.frame.top, f.frame.right, f.frame.bottom}),
              std::vector<int>({36, 24, 0, 2, 12, -2, 1, 0x01020304, 7}));

    // A zero width does not stop CheckImageSize from returning a value; the refusal shows up when
    // WriteHeaders is given it and the decode answers -1.
    HeadersOnly refused(frame::CheckImageSize(0, 2));
    EXPECT_EQ(refused.AddData(nullptr, 0, true), -1);
    EXPECT_EQ(Drain(refused, 100), std::vector<uint8_t>()) << "no header for a size that failed the guard";
}

TEST(FrameSizeGuard, BordersOfTheSignedThirtyTwoBitDataSize) {
    // At 4 bytes a pixel, 536870911 pixels take 2147483644 bytes, just under the signed limit of
    // 2147483647, and one more pixel takes 2147483648. The squares straddle it likewise: 23170
    // gives 2147395600, 23171 gives 2147580964. 4294967297 would become 1 if cut to 32 bits, and
    // the INT64_MAX pair would overflow a plain 64-bit product.
    struct Case {
        int64_t width, height;
        frame::SizeCheck expected;
    } cases[] = {
        {1, 536870911, frame::SizeCheck::Ok},        {1, 536870912, frame::SizeCheck::TooLarge},
        {536870911, 1, frame::SizeCheck::Ok},        {536870912, 1, frame::SizeCheck::TooLarge},
        {23170, 23170, frame::SizeCheck::Ok},        {23171, 23171, frame::SizeCheck::TooLarge},
        {0, 5, frame::SizeCheck::Invalid},           {5, 0, frame::SizeCheck::Invalid},
        {-1, 5, frame::SizeCheck::Invalid},          {5, -1, frame::SizeCheck::Invalid},
        {INT64_MAX, INT64_MAX, frame::SizeCheck::TooLarge}, {4294967297, 1, frame::SizeCheck::TooLarge},
    };
    for (const auto& c : cases)
        EXPECT_EQ(frame::CheckImageSize(c.width, c.height).check(), c.expected) << c.width << " x " << c.height;
}

TEST_F(Frame, SizeGuardMessagesComeBeforeAnyAllocation) {
    struct Case {
        int32_t width, height;
        int status;
        std::string message;
    } cases[] = {
        {0, 1, -1, "Sanity check of the TRIV image failed (invalid size)\n"},
        {-3, 1, -1, "Sanity check of the TRIV image failed (invalid size)\n"},
        {23171, 23171, -1, "Unable to allocate enough memory\n"},
        {23170, 23170, 0, ""}, // accepted; the file holds no rows, so the stream is only the headers
    };
    for (const auto& c : cases) {
        host::TranslateResult result;
        // The pixel list is empty, so the dimensions are only claimed by the file and even the
        // largest case needs a small input.
        auto file = support::TrivialBytes(c.width, c.height, {});
        host::Translate(*plugin, file.data(), file.size(), 0, result);
        EXPECT_EQ(result.status, c.status) << c.width << " x " << c.height;
        // Messages are joined before comparing, so the test fixes the text and its order, not how
        // many pieces it arrives in.
        std::string all;
        for (const auto& m : result.messages)
            all += m;
        EXPECT_EQ(all, c.message);
    }
}

TEST(Exports, EveryPluginExportsOnlyTheTwoEntryPoints) {
    std::vector<std::string> files = support::ListFiles(CORVINEL_PLUGIN_DIR);
    files.push_back(kTrivial);
    size_t checked = 0;
    for (const auto& file : files) {
        // The length test comes first because size() - 3 is unsigned and would wrap for a shorter
        // name.
        if (file.size() < 3 || file.compare(file.size() - 3, 3, ".so") != 0)
            continue;
        // The function-type RTTI that UndefinedBehaviorSanitizer's function
        // check adds (_ZTIF..., _ZTSF...) is the sanitizer's, not the plug-in's.
        std::string command = "nm -D --defined-only '" + file + "' | awk '{print $3}' | grep -v '^_ZT[IS]F' | sort";
        // nm lists the dynamic symbols the file itself defines as address, type and name; awk
        // keeps the name, and sort gives an order that one fixed string can match.
        FILE* pipe = popen(command.c_str(), "r");
        ASSERT_NE(pipe, nullptr);
        std::string symbols;
        char line[512];
        // A line longer than the buffer arrives in several pieces, and appending them restores it.
        while (fgets(line, sizeof line, pipe))
            symbols += line;
        pclose(pipe);
        // The comparison is exact, so an extra symbol and a missing one both fail, as does empty
        // output from a command that did not work.
        EXPECT_EQ(symbols, "get_translator_count\nget_translator_node\n") << file;
        ++checked;
    }
    // Had the suffix filter skipped everything, the loop would pass without looking at a single
    // plug-in.
    EXPECT_GE(checked, 1u);
}

} // namespace
