// The host library's byte queue and in-memory file against simple models,
// over long random sequences of operations (fixed seeds, so a failure
// reproduces), on one thread and on many at once, plus the growth and edge
// cases the decoders depend on.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "os/circularbuffer.h"
#include "os/memfile.h"
#include "os/queue_watch.h"
#include "pages.h"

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

// A watch that records what it was shown and answers `verdict` once it has
// been shown the headers' worth of bytes.
class RecordingWatch : public os::QueueWatch {
public:
    explicit RecordingWatch(Verdict verdict) : m_verdict(verdict) {}
    Verdict Written(const uint8_t* first, size_t size, Blocks&) override {
        ++calls;
        shown.assign(first, first + size);
        return size < kShownBytes ? Verdict::Watching : m_verdict;
    }
    int calls = 0;
    std::vector<uint8_t> shown; // at the last call
private:
    Verdict m_verdict;
};

// However the headers are written, the watch sees them when the write that
// completes them returns, and the queue keeps every byte.
TEST(QueueWatch, SeesTheHeadersWhenTheirLastByteIsWritten) {
    const struct {
        const char* name;
        std::vector<int> writes; // byte counts, in order
        size_t held;             // bytes held when the watch decides
    } cases[] = {
        {"two headers, then rows", {40, 36, 400, 400, 9000, 70000}, 76},
        {"both headers at once", {76, 8, 100000}, 76},
        {"a byte at a time", std::vector<int>(200, 1), 76},
        {"headers and rows in one write", {5000, 5000}, 5000},
        {"headers then one huge write", {40, 36, 3 << 20}, 76},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingWatch watch(os::QueueWatch::Verdict::Done);
        std::unique_ptr<os::CircularBuffer> queue;
        {
            os::QueueWatchScope scope(&watch);
            queue.reset(new os::CircularBuffer(3, 8192));
        }
        uint32_t counter = 0;
        std::vector<uint8_t> written;
        size_t held_at_verdict = 0;
        for (int n : c.writes) {
            std::vector<uint8_t> bytes = Pattern(static_cast<size_t>(n), counter);
            const int calls = watch.calls;
            const bool deciding = written.size() < os::QueueWatch::kShownBytes &&
                                  written.size() + bytes.size() >= os::QueueWatch::kShownBytes;
            ASSERT_EQ(queue->Write(bytes.data(), n), n);
            written.insert(written.end(), bytes.begin(), bytes.end());
            if (deciding) {
                EXPECT_GT(watch.calls, calls) << "the write that completed the headers was not shown";
                held_at_verdict = written.size();
            }
        }
        EXPECT_EQ(held_at_verdict, c.held);
        ASSERT_EQ(watch.shown.size(), os::QueueWatch::kShownBytes);
        EXPECT_TRUE(std::equal(watch.shown.begin(), watch.shown.end(), written.begin()));
        const int after_verdict = watch.calls;
        std::vector<uint8_t> more = Pattern(1 << 20, counter);
        queue->Write(more.data(), static_cast<int>(more.size()));
        written.insert(written.end(), more.begin(), more.end());
        EXPECT_EQ(watch.calls, after_verdict) << "a queue the watch is done with is still shown";
        std::vector<uint8_t> back(written.size());
        size_t got = 0;
        while (got < back.size()) {
            int n = queue->Read(back.data() + got, static_cast<int>(back.size() - got));
            ASSERT_GT(n, 0);
            got += static_cast<size_t>(n);
        }
        EXPECT_EQ(back, written);
    }
}

// A refused queue throws from the write that completed the headers and from
// every growth after it, before it takes any memory for them.
TEST(QueueWatch, ARefusedQueueGrowsNoMore) {
    RecordingWatch watch(os::QueueWatch::Verdict::Refuse);
    std::unique_ptr<os::CircularBuffer> queue;
    {
        os::QueueWatchScope scope(&watch);
        queue.reset(new os::CircularBuffer(3, 8192));
    }
    uint8_t headers[76] = {};
    EXPECT_EQ(queue->Write(headers, 40), 40);
    EXPECT_THROW(queue->Write(headers + 40, 36), std::bad_alloc);
    const size_t held = queue->BlockBytes(); // the first block and the one the last header byte went to
    EXPECT_LE(held, 75u + 8192u);
    std::vector<uint8_t> rows(64 << 20);
    EXPECT_THROW(queue->Write(rows.data(), static_cast<int>(rows.size())), std::bad_alloc);
    for (int i = 0; i < 3; ++i)
        EXPECT_THROW(queue->Write(rows.data(), 100000), std::bad_alloc);
    EXPECT_EQ(queue->BlockBytes(), held);
    EXPECT_EQ(watch.calls, 2);
}

// Only queues constructed on the scope's thread while it lives are watched;
// scopes nest.
TEST(QueueWatch, OnlyQueuesBornInTheScopeOnItsThreadAreWatched) {
    RecordingWatch outer_watch(os::QueueWatch::Verdict::Refuse), inner_watch(os::QueueWatch::Verdict::Refuse);
    const std::vector<uint8_t> bytes(10000);
    auto refused = [&](os::CircularBuffer& queue) {
        try {
            queue.Write(bytes.data(), 76);
            queue.Write(bytes.data(), 10000);
        } catch (const std::bad_alloc&) {
            return true;
        }
        return false;
    };
    os::CircularBuffer before(3, 8192);
    std::unique_ptr<os::CircularBuffer> outer, inner, restored, elsewhere;
    {
        os::QueueWatchScope scope(&outer_watch);
        outer.reset(new os::CircularBuffer(3, 8192));
        {
            os::QueueWatchScope nested(&inner_watch);
            inner.reset(new os::CircularBuffer(3, 8192));
            std::thread other([&] { elsewhere.reset(new os::CircularBuffer(3, 8192)); });
            other.join();
        }
        restored.reset(new os::CircularBuffer(3, 8192));
    }
    os::CircularBuffer after(3, 8192);
    EXPECT_FALSE(refused(before));
    EXPECT_FALSE(refused(after));
    EXPECT_FALSE(refused(*elsewhere));
    EXPECT_EQ(outer_watch.calls + inner_watch.calls, 0);
    EXPECT_TRUE(refused(*inner));
    EXPECT_EQ(inner_watch.calls, 1);
    EXPECT_TRUE(refused(*outer));
    EXPECT_TRUE(refused(*restored));
    EXPECT_EQ(outer_watch.calls, 2);
}

// A watch that takes the queue handed to it, asking for `blocks`.
class TakingWatch : public os::QueueWatch {
public:
    explicit TakingWatch(Blocks blocks) : m_blocks(blocks) {}
    Verdict Written(const uint8_t*, size_t size, Blocks& blocks) override {
        if (size < kShownBytes)
            return Verdict::Watching;
        blocks = m_blocks;
        return Verdict::HandOver;
    }
    void Handed(os::CircularBuffer* queue) override { handed = queue; }
    void Gone(os::CircularBuffer* queue) override {
        if (queue == handed)
            handed = nullptr;
        ++gone;
    }
    std::vector<os::QueueBlock> Take() {
        std::vector<os::QueueBlock> blocks;
        if (handed)
            TakeBlocks(*handed, blocks);
        return blocks;
    }
    os::CircularBuffer* handed = nullptr;
    int gone = 0;

private:
    Blocks m_blocks;
};

// The bytes of `blocks`, in order.
std::vector<uint8_t> Joined(const std::vector<os::QueueBlock>& blocks) {
    std::vector<uint8_t> bytes;
    for (const os::QueueBlock& block : blocks)
        bytes.insert(bytes.end(), block.data(), block.data() + block.size());
    return bytes;
}

// A stream of 76 header bytes and `rows` rows of `row` bytes written as a
// decoder writes it (the two headers, then row by row) into a queue born in
// a scope of `watch`; returns the queue and, in `written`, its bytes.
std::unique_ptr<os::CircularBuffer> WriteStream(os::QueueWatch& watch, size_t row, size_t rows, uint32_t seed,
                                                std::vector<uint8_t>& written) {
    std::unique_ptr<os::CircularBuffer> queue;
    {
        os::QueueWatchScope scope(&watch);
        queue.reset(new os::CircularBuffer(3, 8192));
    }
    uint32_t counter = seed;
    written = Pattern(76 + row * rows, counter);
    queue->Write(written.data(), 40);
    queue->Write(written.data() + 40, 36);
    for (size_t y = 0; y < rows; ++y)
        queue->Write(written.data() + 76 + y * row, static_cast<int>(row));
    return queue;
}

// A queue handed over gives up its blocks whole, in order, laid out as the
// watch asked: the stream in one block, or later blocks of whole rows; it
// goes on empty, takes new bytes, and tells the watch when it dies.
TEST(QueueWatch, AHandedQueueGivesUpItsBlocksWhole) {
    const size_t row = 1000, rows = 600;
    const struct {
        const char* name;
        os::QueueWatch::Blocks blocks;
        std::vector<size_t> sizes; // of the blocks taken
    } cases[] = {
        {"the stream in one block", {76 + row * rows, 0}, {76 + row * rows}},
        {"blocks of whole rows", {76 + 100 * row, 250 * row}, {76 + 100 * row, 250 * row, 250 * row}},
        {"as the queue grows", {0, 0}, {75, 8192, 65536, 524288, 1985}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TakingWatch watch(c.blocks);
        std::vector<uint8_t> written;
        std::unique_ptr<os::CircularBuffer> queue = WriteStream(watch, row, rows, 7, written);
        ASSERT_EQ(watch.handed, queue.get());
        std::vector<os::QueueBlock> blocks = watch.Take();
        std::vector<size_t> sizes;
        for (const os::QueueBlock& block : blocks)
            sizes.push_back(block.size());
        EXPECT_EQ(sizes, c.sizes);
        if (c.blocks.first) {
            EXPECT_TRUE(blocks.front().starts_storage());
        }
        EXPECT_EQ(Joined(blocks), written);
        EXPECT_EQ(queue->Size(), 0u);
        EXPECT_EQ(queue->BlockBytes(), 0u);
        uint8_t byte = 0;
        EXPECT_EQ(queue->Read(&byte, 1), 0);
        const uint8_t more[3] = {1, 2, 3};
        ASSERT_EQ(queue->Write(more, 3), 3);
        uint8_t back[3] = {};
        EXPECT_EQ(queue->Read(back, 3), 3);
        EXPECT_EQ(std::vector<uint8_t>(back, back + 3), std::vector<uint8_t>(more, more + 3));
        queue.reset();
        EXPECT_EQ(watch.gone, 1);
        EXPECT_EQ(watch.handed, nullptr);
        // The blocks outlive the queue: they are the taker's alone.
        EXPECT_EQ(Joined(blocks), written);
    }
}

// Bytes read before the hand-over are not handed out again, and a block
// given up by Release is the new owner's to free.
TEST(QueueWatch, TakenBlocksStartWhereReadingStopped) {
    TakingWatch watch({0, 0});
    std::vector<uint8_t> written;
    std::unique_ptr<os::CircularBuffer> queue = WriteStream(watch, 100, 50, 3, written);
    std::vector<uint8_t> head(120);
    ASSERT_EQ(queue->Read(head.data(), 120), 120);
    std::vector<os::QueueBlock> blocks = watch.Take();
    ASSERT_FALSE(blocks.empty());
    std::vector<uint8_t> all = head;
    const std::vector<uint8_t> rest = Joined(blocks);
    all.insert(all.end(), rest.begin(), rest.end());
    EXPECT_EQ(all, written);
    EXPECT_FALSE(blocks.front().starts_storage());
    size_t capacity = 0;
    uint8_t* storage = blocks.back().Release(capacity);
    ASSERT_NE(storage, nullptr);
    EXPECT_EQ(blocks.back().size(), 0u);
    pages::Free(storage, capacity);
}

// Storage a watch gives with its verdict becomes the first block when it
// holds that block (the stream is written where the watch's bytes were,
// beyond it the storage is as given), and is freed by the queue otherwise,
// also when the verdict ends the decode (a leak or a double free shows under
// the sanitizers).
TEST(QueueWatch, StorageGivenWithTheVerdictIsUsedOrFreed) {
    const size_t row = 1000, rows = 60, stream = 76 + row * rows;
    const struct {
        const char* name;
        size_t given;   // bytes of storage given
        bool used;      // whether the stream lies in it
    } cases[] = {
        {"just the stream's size", stream, true},
        {"larger than the stream", stream + 5000, true},
        {"too small", stream - 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        uint8_t* storage = static_cast<uint8_t*>(pages::Allocate(c.given));
        ASSERT_NE(storage, nullptr);
        std::memset(storage, 0xA5, c.given);
        TakingWatch watch({stream, 0, storage, c.given});
        std::vector<uint8_t> written;
        std::unique_ptr<os::CircularBuffer> queue = WriteStream(watch, row, rows, 5, written);
        std::vector<os::QueueBlock> blocks = watch.Take();
        EXPECT_EQ(Joined(blocks), written);
        ASSERT_FALSE(blocks.empty());
        EXPECT_EQ(blocks.front().data() == storage, c.used);
        if (c.used && c.given > stream) {
            EXPECT_EQ(blocks.front().data()[stream], 0xA5) << "the storage beyond the stream is untouched";
        }
    }
    // A verdict that refuses the queue frees what it was given, too.
    class RefusingWatch : public os::QueueWatch {
    public:
        Verdict Written(const uint8_t*, size_t, Blocks& blocks) override {
            blocks.storage = static_cast<uint8_t*>(pages::Allocate(size_t(4) << 20));
            blocks.capacity = size_t(4) << 20;
            return Verdict::Refuse;
        }
    } refusing;
    std::unique_ptr<os::CircularBuffer> queue;
    {
        os::QueueWatchScope scope(&refusing);
        queue.reset(new os::CircularBuffer(3, 8192));
    }
    const std::vector<uint8_t> bytes(100, 1);
    EXPECT_THROW(queue->Write(bytes.data(), 100), std::bad_alloc);
}

// Many threads at once, each with its own scope, watch and queues: every
// queue born in a scope is handed to that scope's watch alone, its blocks
// hold exactly its stream, and a queue born outside any scope beside them
// is never handed over and drains as before.
TEST(QueueWatch, HandOversOnManyThreadsStayApart) {
    constexpr int kThreads = 8, kRounds = 20;
    std::vector<std::thread> threads;
    std::vector<int> failures(kThreads, 0);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &failures] {
            for (int round = 0; round < kRounds; ++round) {
                const size_t row = 4 * static_cast<size_t>(50 + t * 7 + round), rows = 40 + round;
                TakingWatch watch({round % 2 ? 76 + row * rows : 0, round % 3 ? row * 8 : 0});
                std::vector<uint8_t> written;
                std::unique_ptr<os::CircularBuffer> queue =
                    WriteStream(watch, row, rows, static_cast<uint32_t>(t * 1000 + round), written);
                os::CircularBuffer unwatched(3, 8192);
                unwatched.Write(written.data(), static_cast<int>(written.size()));
                std::vector<uint8_t> drained(written.size());
                size_t got = 0;
                while (int n = unwatched.Read(drained.data() + got, static_cast<int>(drained.size() - got)))
                    got += static_cast<size_t>(n);
                if (watch.handed != queue.get() || Joined(watch.Take()) != written || drained != written)
                    ++failures[static_cast<size_t>(t)];
                queue.reset();
                if (watch.gone != 1)
                    ++failures[static_cast<size_t>(t)];
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(failures, std::vector<int>(kThreads, 0));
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
