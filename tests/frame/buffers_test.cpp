// The host library's byte queue and in-memory file against simple models,
// over long random sequences of operations (fixed seeds, so a failure
// reproduces), plus the growth and edge cases the decoders depend on.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <random>
#include <string>
#include <vector>

#include "os/circularbuffer.h"
#include "os/memfile.h"
#include "pages.h"

namespace {

std::vector<uint8_t> Pattern(size_t n, uint32_t& counter) {
    std::vector<uint8_t> v(n);
    for (auto& b : v)
        b = static_cast<uint8_t>(counter++ * 2654435761u >> 24);
    return v;
}

TEST(CircularBuffer, MatchesQueueModel) {
    // Seeds 3 and 4 with the host's prefaulting on: its large blocks are
    // written a step at a time.
    for (uint32_t seed : {1u, 2u, 3u, 4u}) {
        os::SetBlockPrefault(seed > 2);
        std::mt19937 rng(seed);
        os::CircularBuffer buffer(3, 8192);
        std::deque<uint8_t> model;
        uint32_t counter = 0;
        for (int step = 0; step < 4000; ++step) {
            int pick = static_cast<int>(rng() % 10);
            // Mostly small writes (as decoders make), some block-crossing and
            // some far larger than a block.
            size_t n = pick < 5 ? 4 : pick < 7 ? rng() % 64 : pick < 9 ? rng() % 20000 : rng() % 300000;
            if (rng() % 2) {
                auto bytes = Pattern(n, counter);
                ASSERT_EQ(buffer.Write(bytes.data(), static_cast<int>(n)), static_cast<int>(n));
                model.insert(model.end(), bytes.begin(), bytes.end());
            } else {
                std::vector<uint8_t> got(n + 1, 0xEE);
                int read = buffer.Read(got.data(), static_cast<int>(n));
                size_t expect = std::min(n, model.size());
                ASSERT_EQ(read, static_cast<int>(expect)) << "seed " << seed << " step " << step;
                ASSERT_TRUE(std::equal(got.begin(), got.begin() + expect, model.begin()));
                ASSERT_EQ(got[expect], 0xEE) << "Read wrote past the bytes it returned";
                model.erase(model.begin(), model.begin() + static_cast<long>(expect));
            }
            ASSERT_EQ(buffer.Size(), model.size());
        }
    }
    os::SetBlockPrefault(false);
}

// A raw bitmap stream at the front of a queue says how many bytes follow its
// two headers: the second block holds all of them, whether the writer then
// stops short or writes more. Any other front keeps the usual doubling.
TEST(CircularBuffer, ABitmapStreamGetsOneBlockForItsData) {
    const size_t page = pages::PageSize();
    struct Case {
        const char* what;
        int32_t stream_header, frame_header, data_size;
        size_t written; // after the headers
        bool prefault;
        size_t second_block; // 0: that of the stream's rest
    };
    const Case cases[] = {
        {"a whole stream", 40, 36, (5 << 20) + 3, (5 << 20) + 3, false, 0},
        {"a whole stream, prefaulted", 40, 36, (9 << 20) + 5, (9 << 20) + 5, true, 0},
        {"a stream that stops short, prefaulted", 40, 36, 30 << 20, (3 << 20) + 1, true, 0},
        {"a second stream after the first", 40, 36, 6 << 20, (14 << 20) + 7, true, 0},
        {"a small stream", 40, 36, 9000, 9000, false, 16384},
        {"not a stream header", 41, 36, 6 << 20, 6 << 20, false, 16384},
        {"not a frame header", 40, 37, 6 << 20, 6 << 20, false, 16384},
        {"a negative data size", 40, 36, -8, 6 << 20, false, 16384},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        os::SetBlockPrefault(c.prefault);
        {
            os::CircularBuffer buffer(3, 8192);
            uint32_t counter = 0;
            std::vector<uint8_t> bytes = Pattern(76 + c.written, counter);
            auto put = [&bytes](size_t at, int32_t v) { // little-endian, as streams are
                for (int i = 0; i < 4; ++i)
                    bytes[at + i] = static_cast<uint8_t>(static_cast<uint32_t>(v) >> (8 * i));
            };
            put(0, c.stream_header);
            put(40, c.frame_header);
            put(44, c.data_size);
            buffer.Write(bytes.data(), 40);
            buffer.Write(bytes.data() + 40, 36);
            // Rows of a 4000-pixel image, the last one short; the first row
            // fills the first block and starts the second.
            for (size_t at = 76; at < bytes.size(); at += 16000) {
                buffer.Write(bytes.data() + at, static_cast<int>(std::min<size_t>(16000, bytes.size() - at)));
                if (at == 76) {
                    const size_t whole = 76 + static_cast<size_t>(c.data_size);
                    const size_t second = c.second_block ? c.second_block : (whole - 8192 + page - 1) / page * page;
                    EXPECT_EQ(buffer.BlockBytes(), 8192 + second);
                }
            }
            std::vector<uint8_t> out(bytes.size());
            ASSERT_EQ(buffer.Read(out.data(), static_cast<int>(out.size())), static_cast<int>(out.size()));
            EXPECT_TRUE(out == bytes);
            EXPECT_EQ(buffer.Size(), 0u);
        }
    }
    os::SetBlockPrefault(false);
}

// Reads into a page target: whole pages of drained blocks are handed over
// where they line up, the rest copied; every byte arrives either way, and
// the queue goes on working. Reads start at offsets that do and do not line
// up with pages, and the last, sole block is one kept for reuse.
TEST(CircularBuffer, ReadsIntoAPageTargetKeepEveryByte) {
    struct Case {
        size_t total, first_write, row, first_read, read;
    };
    const Case cases[] = {
        {20u << 20, 76, 16000, 0, 20u << 20},             // headers, rows, one read of all, as the host drains
        {20u << 20, 76, 16000, 76, 3u << 20},             // the headers read first, then pieces
        {9u << 20, 4096, 4096, 8192, (1u << 20) + 1},     // pieces that start on and off pages
        {12u << 20, (5u << 20) + 3, 16000, 0, 12u << 20}, // a write of its own block, of no whole pages
        {(1u << 20) + 8192, 76, 8192, 0, 1u << 20},       // a drained last block kept and written again
    };
    for (const Case& c : cases) {
        os::CircularBuffer buffer(3, 8192);
        uint32_t counter = 0;
        auto bytes = Pattern(c.total, counter);
        buffer.Write(bytes.data(), static_cast<int>(c.first_write));
        for (size_t at = c.first_write; at < c.total; at += c.row)
            buffer.Write(bytes.data() + at, static_cast<int>(std::min(c.row, c.total - at)));
        uint8_t* target = static_cast<uint8_t*>(pages::Allocate(c.total));
        ASSERT_NE(target, nullptr);
        size_t done = 0;
        for (size_t want = c.first_read ? c.first_read : c.read; done < c.total; want = c.read) {
            os::SetReadPageTarget(target, c.total);
            int got = buffer.Read(target + done, static_cast<int>(std::min(want, c.total - done)));
            os::SetReadPageTarget(nullptr, 0);
            ASSERT_GT(got, 0);
            done += static_cast<size_t>(got);
        }
        EXPECT_EQ(buffer.Size(), 0u);
        EXPECT_EQ(std::memcmp(target, bytes.data(), c.total), 0) << c.total << " " << c.first_read;
        pages::Free(target, c.total);
        auto more = Pattern(100000, counter);
        ASSERT_EQ(buffer.Write(more.data(), 100000), 100000);
        std::vector<uint8_t> out(100000);
        ASSERT_EQ(buffer.Read(out.data(), 100000), 100000);
        EXPECT_TRUE(out == more);
    }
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
