// The host library's byte queue and in-memory file against simple models,
// over long random sequences of operations (fixed seeds, so a failure
// reproduces), on one thread and on many at once, plus the growth and edge
// cases the decoders depend on.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "large_blocks.h"
#include "os/circularbuffer.h"
#include "os/memfile.h"

namespace {

std::vector<uint8_t> Pattern(size_t n, uint32_t& counter) {
    std::vector<uint8_t> v(n);
    for (auto& b : v)
        b = static_cast<uint8_t>(counter++ * 2654435761u >> 24);
    return v;
}

// One queue against a model: mostly small writes (as decoders make), some
// block-crossing and some far larger than a block (blocks of their own, of
// mapped memory), read back in pieces of every size.
void RunQueueModel(uint32_t seed, int steps) {
    std::mt19937 rng(seed);
    os::CircularBuffer buffer(3, 8192);
    std::deque<uint8_t> model;
    uint32_t counter = seed;
    for (int step = 0; step < steps; ++step) {
        int pick = static_cast<int>(rng() % 10);
        size_t n = pick < 5 ? 4 : pick < 7 ? rng() % 64 : pick < 9 ? rng() % 20000 : rng() % 3000000;
        if (rng() % 2) {
            auto bytes = Pattern(n, counter);
            ASSERT_EQ(buffer.Write(bytes.data(), static_cast<int>(n)), static_cast<int>(n));
            model.insert(model.end(), bytes.begin(), bytes.end());
        } else {
            std::vector<uint8_t> got(n + 1, 0xEE);
            int read = buffer.Read(got.data(), static_cast<int>(n));
            size_t expect = std::min(n, model.size());
            ASSERT_EQ(read, static_cast<int>(expect)) << "seed " << seed << " step " << step;
            ASSERT_TRUE(std::equal(got.begin(), got.begin() + expect, model.begin())) << "seed " << seed;
            ASSERT_EQ(got[expect], 0xEE) << "Read wrote past the bytes it returned";
            model.erase(model.begin(), model.begin() + static_cast<long>(expect));
        }
        ASSERT_EQ(buffer.Size(), model.size());
    }
}

TEST(CircularBuffer, MatchesQueueModel) {
    for (uint32_t seed : {1u, 2u})
        RunQueueModel(seed, 4000);
}

// Many queues and memory files on as many threads, each growing, draining
// and freeing blocks (large ones are mappings of their own) while the others
// do: a block freed or moved by one must never be memory another still uses,
// which a wrong byte, or the sanitizers, would show here.
TEST(CircularBuffer, ManyThreadsEachWithTheirOwnQueueAndFile) {
    const unsigned threads = std::max(8u, 2 * std::thread::hardware_concurrency());
    std::vector<std::thread> workers;
    std::vector<int> failures(threads, 0);
    for (unsigned t = 0; t < threads; ++t)
        workers.emplace_back([t, &failures] {
            RunQueueModel(100 + t, 600);
            // A memory file grown to mapped sizes and read back whole.
            os::MemFile file;
            uint32_t counter = t;
            std::vector<uint8_t> all;
            for (size_t n : {size_t(5000), size_t(3) << 20, size_t(1), size_t(9) << 20}) {
                auto bytes = Pattern(n, counter);
                file.Write(bytes.data(), static_cast<int>(n));
                all.insert(all.end(), bytes.begin(), bytes.end());
            }
            std::vector<uint8_t> back(all.size());
            file.Seek(0, os::MemFile::SEEK_FROM_START);
            size_t done = 0;
            for (int got; done < back.size() && (got = file.Read(back.data() + done, 1 << 20)) > 0;)
                done += static_cast<size_t>(got);
            if (done != all.size() || back != all)
                failures[t] = 1;
        });
    for (auto& w : workers)
        w.join();
    for (unsigned t = 0; t < threads; ++t)
        EXPECT_EQ(failures[t], 0) << "thread " << t;
}

// The tool's large blocks, taken and given back on many threads at once
// among ordinary allocations: each block is its holder's alone while held
// (its pattern survives the others' traffic) and is recognised when given
// back, and no other pointer is ever taken for one.
TEST(LargeBlocks, ManyThreadsTakeAndGiveBackTheirOwn) {
    const unsigned threads = std::max(8u, 2 * std::thread::hardware_concurrency());
    std::vector<std::thread> workers;
    std::vector<std::string> problems(threads);
    for (unsigned t = 0; t < threads; ++t)
        workers.emplace_back([t, &problems] {
            std::mt19937 rng(500 + t);
            for (int round = 0; round < 40 && problems[t].empty(); ++round) {
                const size_t size = pages::kLargeBlock + rng() % (size_t(6) << 20);
                uint8_t* block = static_cast<uint8_t*>(pages::AllocateLarge(size));
                void* ordinary = std::malloc(64 + rng() % 100000);
                if (!block || !ordinary) {
                    problems[t] = "no memory";
                    break;
                }
                const uint8_t mark = static_cast<uint8_t>(t * 7 + round);
                for (size_t at = 0; at < size; at += 4096)
                    block[at] = mark;
                block[size - 1] = mark;
                std::this_thread::yield();
                for (size_t at = 0; at < size; at += 4096)
                    if (block[at] != mark)
                        problems[t] = "a block changed under its holder";
                if (block[size - 1] != mark)
                    problems[t] = "a block's last byte changed under its holder";
                if (pages::FreeLarge(ordinary))
                    problems[t] = "an ordinary allocation was taken for a large block";
                std::free(ordinary);
                if (!pages::FreeLarge(block))
                    problems[t] = "a large block was not recognised";
            }
        });
    for (auto& w : workers)
        w.join();
    for (const auto& problem : problems)
        EXPECT_EQ(problem, "");
    EXPECT_EQ(pages::AllocateLarge(pages::kLargeBlock - 1), nullptr) << "a small request is not large";
    EXPECT_FALSE(pages::FreeLarge(nullptr));
}

TEST(CircularBuffer, EmptyAndNonPositiveCounts) {
    os::CircularBuffer buffer(3, 8192);
    uint8_t byte = 7;
    EXPECT_EQ(buffer.Size(), 0u);
    EXPECT_EQ(buffer.Read(&byte, 1), 0);
    EXPECT_EQ(buffer.Write(&byte, 0), 0);
    EXPECT_EQ(buffer.Write(&byte, -5), 0);
    EXPECT_EQ(buffer.Read(&byte, -1), 0);
    EXPECT_EQ(buffer.Size(), 0u);
    // Drained to empty, the buffer keeps working.
    ASSERT_EQ(buffer.Write("abcd", 4), 4);
    char out[8] = {};
    EXPECT_EQ(buffer.Read(out, 8), 4);
    EXPECT_EQ(buffer.Read(out, 8), 0);
    ASSERT_EQ(buffer.Write("xy", 2), 2);
    EXPECT_EQ(buffer.Read(out, 8), 2);
    EXPECT_EQ(std::memcmp(out, "xy", 2), 0);
}

TEST(CircularBuffer, LargeTransferKeepsEveryByte) {
    // One image-sized write and one image-sized read, as a decoder and a
    // host make them.
    os::CircularBuffer buffer(3, 8192);
    uint32_t counter = 0;
    auto bytes = Pattern(48u << 20, counter);
    buffer.Write("hdr", 3);
    ASSERT_EQ(buffer.Write(bytes.data(), static_cast<int>(bytes.size())), static_cast<int>(bytes.size()));
    std::vector<uint8_t> out(bytes.size() + 3);
    ASSERT_EQ(buffer.Read(out.data(), static_cast<int>(out.size())), static_cast<int>(out.size()));
    EXPECT_EQ(std::memcmp(out.data(), "hdr", 3), 0);
    EXPECT_EQ(std::memcmp(out.data() + 3, bytes.data(), bytes.size()), 0);
    EXPECT_EQ(buffer.Size(), 0u);
}

TEST(CircularBuffer, DrainedBlocksAreReleased) {
    // A full first block, then an image-sized block of its own, read in
    // pieces that end exactly at each block's end: the read that drains a
    // block frees it, whichever path serves it.
    os::CircularBuffer buffer(3, 8192);
    uint32_t counter = 0;
    const auto small = Pattern(8192, counter), large = Pattern(4u << 20, counter);
    buffer.Write(small.data(), static_cast<int>(small.size()));
    buffer.Write(large.data(), static_cast<int>(large.size()));
    ASSERT_EQ(buffer.BlockBytes(), small.size() + large.size());
    std::vector<uint8_t> piece(4096);
    std::vector<uint8_t> out;
    struct Step {
        size_t bytes_read;
        size_t blocks_held;
    } steps[] = {{small.size(), large.size()}, {small.size() + large.size(), 0}};
    for (const auto& step : steps) {
        while (out.size() < step.bytes_read) {
            ASSERT_EQ(buffer.Read(piece.data(), static_cast<int>(piece.size())), static_cast<int>(piece.size()));
            out.insert(out.end(), piece.begin(), piece.end());
        }
        EXPECT_EQ(buffer.BlockBytes(), step.blocks_held) << "after reading " << step.bytes_read << " bytes";
    }
    EXPECT_TRUE(std::equal(small.begin(), small.end(), out.begin()));
    EXPECT_TRUE(std::equal(large.begin(), large.end(), out.begin() + static_cast<long>(small.size())));
    EXPECT_EQ(buffer.Size(), 0u);
}

TEST(MemFile, MatchesFileModel) {
    for (uint32_t seed : {11u, 12u, 13u}) {
        std::mt19937 rng(seed);
        os::MemFile file;
        std::vector<uint8_t> model;
        size_t pos = 0;
        uint32_t counter = 0;
        for (int step = 0; step < 3000; ++step) {
            switch (rng() % 4) {
            case 0: { // write: appends whatever the position, which moves to the end
                size_t n = rng() % 3 ? rng() % 16 : rng() % 40000;
                auto bytes = Pattern(n, counter);
                ASSERT_EQ(file.Write(bytes.data(), static_cast<int>(n)), static_cast<int>(n));
                if (n) {
                    model.insert(model.end(), bytes.begin(), bytes.end());
                    pos = model.size();
                }
                break;
            }
            case 1: { // read
                size_t n = rng() % 3 ? 1 : rng() % 5000;
                std::vector<uint8_t> got(n + 1, 0xEE);
                int read = file.Read(got.data(), static_cast<int>(n));
                size_t expect = pos < model.size() ? std::min(n, model.size() - pos) : 0;
                ASSERT_EQ(read, static_cast<int>(expect)) << "seed " << seed << " step " << step;
                if (expect) {
                    ASSERT_TRUE(std::equal(got.begin(), got.begin() + expect, model.begin() + static_cast<long>(pos)));
                }
                ASSERT_EQ(got[expect], 0xEE);
                pos += expect;
                break;
            }
            case 2: { // seek from the start, sometimes past the end
                int64_t target = static_cast<int64_t>(rng() % (model.size() + 100));
                ASSERT_EQ(file.Seek(target, os::MemFile::SEEK_FROM_START), target);
                pos = static_cast<size_t>(target);
                break;
            }
            case 3: { // seek back or forward from the current position
                int64_t delta = static_cast<int64_t>(rng() % 200) - 100;
                int64_t target = static_cast<int64_t>(pos) + delta;
                int64_t got = file.Seek(delta, os::MemFile::SEEK_FROM_CURRENT);
                if (target < 0) {
                    ASSERT_EQ(got, -1) << "a seek before the start must fail";
                } else {
                    ASSERT_EQ(got, target);
                    pos = static_cast<size_t>(target);
                }
                break;
            }
            }
            ASSERT_EQ(file.GetPosition(), static_cast<int64_t>(pos));
            ASSERT_EQ(file.GetSize(), static_cast<int64_t>(model.size()));
        }
    }
}

TEST(MemFile, OneByteReadsAndEnd) {
    os::MemFile file;
    file.Write("ab", 2);
    char c = 0;
    EXPECT_EQ(file.Read(&c, 1), 0) << "the position is at the end after writing";
    file.Seek(0, os::MemFile::SEEK_FROM_START);
    EXPECT_EQ(file.Read(&c, 1), 1);
    EXPECT_EQ(c, 'a');
    file.Seek(-1, os::MemFile::SEEK_FROM_CURRENT);
    EXPECT_EQ(file.Read(&c, 1), 1);
    EXPECT_EQ(c, 'a');
    EXPECT_EQ(file.Read(&c, 1), 1);
    EXPECT_EQ(c, 'b');
    EXPECT_EQ(file.Read(&c, 1), 0);
    EXPECT_EQ(file.Seek(0, 7), -1) << "unknown origin";
    EXPECT_EQ(file.GetPosition(), 2);
}

TEST(MemFile, WritesAfterReadingAppendInsteadOfOverwriting) {
    // A decoder leaves the position inside the file; bytes added afterwards
    // must extend the file, not replace what it holds.
    os::MemFile file;
    file.Write("abcdef", 6);
    file.Seek(2, os::MemFile::SEEK_FROM_START);
    file.Write("XY", 2);
    EXPECT_EQ(file.GetSize(), 8);
    EXPECT_EQ(file.GetPosition(), 8);
    char all[8];
    file.Seek(0, os::MemFile::SEEK_FROM_START);
    ASSERT_EQ(file.Read(all, 8), 8);
    EXPECT_EQ(std::string(all, 8), "abcdefXY");
}

} // namespace
