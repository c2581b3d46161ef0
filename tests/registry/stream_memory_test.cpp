// Stream memory kept between translations, and the populating of a fresh
// stream block beside the decoder: through the test-only trivial plug-in and
// the registry's Translate, as bench and the tool's workers use them.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "host/registry/stream_memory.h"
#include "host/registry/translate.h"
#include "pages.h"
#include "tests/support/harness.h"

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

namespace {

using support::TrivialBytes;

#ifdef CORVINEL_PLAIN_HOST
constexpr bool kHandsOver = false; // the plain library's queues are drained, never handed over
#else
constexpr bool kHandsOver = true;
#endif

std::vector<uint32_t> Pixels(int32_t width, int32_t height, uint32_t seed) {
    std::vector<uint32_t> pixels(static_cast<size_t>(width) * static_cast<size_t>(height));
    for (uint32_t& p : pixels)
        p = seed++ * 2654435761u;
    return pixels;
}

class StreamMemoryTest : public support::TrivialPlugin {
protected:
    // The stream of a trivial image, translated without any stream memory.
    std::vector<uint8_t> Plain(const std::vector<uint8_t>& file) {
        host::TranslateResult result;
        host::Translate(*plugin, file.data(), file.size(), 0, result);
        return std::vector<uint8_t>(result.stream.data(), result.stream.data() + result.stream.size());
    }
};

// A block kept is where the next stream that fits it is written (its bytes
// beyond the stream still as they were: no fresh block at the same
// address); a stream larger than it gets a fresh block, and the kept one is
// freed first. The streams are the same bytes as without the memory.
TEST_F(StreamMemoryTest, AKeptBlockHoldsTheNextStreamThatFitsIt) {
    if (!kHandsOver)
        GTEST_SKIP() << "plain host library: its queues are never handed over";
    const struct {
        const char* name;
        int32_t width, height;
        size_t kept; // bytes of the block kept
        bool reused;
    } cases[] = {
        {"the same size", 300, 200, 76 + 300 * 200 * 4, true},
        {"a smaller stream", 300, 100, 76 + 300 * 200 * 4, true},
        {"a larger stream", 300, 201, 76 + 300 * 200 * 4, false},
        {"one in a huge-page block", 1000, 1000, size_t(8) << 20, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<uint8_t> file = TrivialBytes(c.width, c.height, Pixels(c.width, c.height, 9));
        host::StreamMemory memory;
        host::ByteBuffer given;
        uint8_t* storage = given.Grow(c.kept);
        std::memset(storage, 0x5A, given.capacity());
        const size_t capacity = given.capacity();
        memory.Keep(given);
        EXPECT_EQ(given.data(), nullptr);
        EXPECT_EQ(memory.held(), capacity);
        host::TranslateResult result;
        host::Translate(*plugin, file.data(), file.size(), 0, result, host::StreamLimits(), &memory);
        ASSERT_EQ(result.status, 0);
        EXPECT_EQ(std::vector<uint8_t>(result.stream.data(), result.stream.data() + result.stream.size()), Plain(file));
        EXPECT_EQ(memory.held(), 0u) << "the block was taken, or freed";
        const bool untouched_beyond = result.stream.size() == capacity || result.stream.data()[capacity - 1] == 0x5A;
        EXPECT_EQ(result.stream.data() == storage && result.stream.capacity() == capacity && untouched_beyond,
                  c.reused);
    }
}

// Keep holds the larger of two blocks; Take of more than it holds frees it.
TEST(StreamMemory, KeepsTheLargerBlock) {
    host::StreamMemory memory;
    for (size_t size : {size_t(3) << 20, size_t(1) << 20, size_t(5) << 20, size_t(4) << 20}) {
        host::ByteBuffer buffer;
        buffer.Grow(size);
        memory.Keep(buffer);
    }
    EXPECT_EQ(memory.held(), size_t(5) << 20);
    size_t capacity = 1;
    EXPECT_EQ(memory.Take((size_t(5) << 20) + 1, capacity), nullptr);
    EXPECT_EQ(memory.held(), 0u);
    EXPECT_EQ(memory.Take(1, capacity), nullptr);
    EXPECT_EQ(capacity, 0u);
}

// Many threads share one stream memory, each translating images of its own
// sizes and giving each stream back when it has checked it: every stream is
// exactly its image's, whichever block it landed in, and no block is in two
// hands at once (run under ThreadSanitizer and AddressSanitizer in CI).
TEST_F(StreamMemoryTest, ThreadsSharingOneMemoryGetTheirOwnStreams) {
    constexpr int kThreads = 8, kRounds = 12;
    host::StreamMemory memory(2);
    std::vector<std::vector<uint8_t>> files, expected;
    for (int i = 0; i < kThreads * 2; ++i) {
        const int32_t width = 700 + 37 * i, height = 300 + 41 * (i % 5);
        files.push_back(TrivialBytes(width, height, Pixels(width, height, static_cast<uint32_t>(i))));
        expected.push_back(Plain(files.back()));
    }
    std::vector<int> failures(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            host::TranslateResult result;
            for (int round = 0; round < kRounds; ++round) {
                const size_t i = static_cast<size_t>((t + round) % (kThreads * 2));
                host::Translate(*plugin, files[i].data(), files[i].size(), 0, result, host::StreamLimits(), &memory);
                if (result.status != 0 || result.stream.size() != expected[i].size() ||
                    std::memcmp(result.stream.data(), expected[i].data(), expected[i].size()) != 0)
                    ++failures[static_cast<size_t>(t)];
                memory.Keep(result.stream);
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(failures, std::vector<int>(kThreads, 0));
}

// Populating a block while another thread writes it changes none of the
// bytes written, before or after the threads pass, and Stop leaves no
// thread touching it.
TEST(Prefault, PopulatingBesideAWriterKeepsEveryByteWritten) {
    const size_t size = size_t(24) << 20;
    uint8_t* block = static_cast<uint8_t*>(pages::Allocate(size));
    ASSERT_NE(block, nullptr);
    if (madvise(block, pages::kHugePage, MADV_POPULATE_WRITE) != 0 && errno == EINVAL) {
        pages::Free(block, size);
        GTEST_SKIP() << "this kernel has no MADV_POPULATE_WRITE";
    }
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        host::Prefault prefault;
        prefault.Start(block, size, 3);
        // The writer goes from the start up, as a decoder does, and also
        // writes near the end, where the threads begin.
        for (size_t i = 0; i < size; i += 4096)
            block[i] = static_cast<uint8_t>(i / 4096 + round);
        for (size_t i = size - 1; i >= size - (size_t(3) << 20); i -= 999)
            block[i] = static_cast<uint8_t>(i + round);
        prefault.Stop();
        EXPECT_LE(prefault.populated(), size / pages::kHugePage - 1);
        size_t wrong = 0;
        for (size_t i = 0; i < size; i += 4096)
            wrong += block[i] != static_cast<uint8_t>(i / 4096 + round) && i < size - (size_t(3) << 20);
        for (size_t i = size - 1; i >= size - (size_t(3) << 20); i -= 999)
            wrong += block[i] != static_cast<uint8_t>(i + round);
        EXPECT_EQ(wrong, 0u);
    }
    pages::Free(block, size);
}

// A translation whose fresh stream block is populated on other threads
// gives the same stream as one without.
TEST_F(StreamMemoryTest, APopulatedStreamIsTheSameStream) {
    const std::vector<uint8_t> file = TrivialBytes(2000, 1500, Pixels(2000, 1500, 4));
    host::StreamMemory memory(3);
    host::TranslateResult result;
    host::Translate(*plugin, file.data(), file.size(), 0, result, host::StreamLimits(), &memory);
    ASSERT_EQ(result.status, 0);
    EXPECT_EQ(std::vector<uint8_t>(result.stream.data(), result.stream.data() + result.stream.size()), Plain(file));
}

} // namespace
