#include "os/circularbuffer.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <new>
#include <thread>

#include "os/bitmap.h"
#include "pages.h"

namespace os {

namespace {
// Blocks double in size up to this cap; larger writes get a block of their own
// size. The cap also bounds what a reader that drains the queue as it goes
// holds twice: the block it is reading out of stays until it is empty.
constexpr size_t kMaxGrowth = size_t(4) << 20;
// A drained sole block up to this size is kept for reuse; a larger one is freed.
constexpr size_t kKeepDrained = size_t(1) << 20;
// Reads shorter than this are copied even into a page target.
constexpr size_t kLeastMove = size_t(256) << 10;

thread_local uint8_t* t_target = nullptr;
thread_local size_t t_target_size = 0;

// Blocks from this size on are prefaulted ahead of their writer.
constexpr size_t kPrefaultFrom = size_t(4) << 20;
// A prefaulted block is written in steps of this size (its writable end moves
// on by a step at a time), so the prefaulter learns where the writer is.
constexpr size_t kWriteStep = size_t(2) << 20;

// The pages of large blocks faulted in ahead of their writer by a few
// threads started on first use, one step (a huge page) at a time, in order.
// On a fresh machine the kernel takes about as long to clear a huge page as
// a decoder takes to fill it, so clearing several at once keeps the writer
// from waiting: while pages come slowly, the prefaulter runs kDeepAhead steps
// ahead of the writer's step, else one. A writer that copies large pieces
// (a decoder moving its own image out, page by page) gets no help: the pages
// it hands back come fast, and a page faulted in ahead would be held beside
// both. An image that stops short leaves at most kDeepAhead steps faulted in
// for nothing.
// The table of jobs never allocates: a block that finds it full is written
// without help. A block is taken out before it is freed; a piece already
// being faulted in may then meet the unmapped range, which the kernel
// refuses, or a range mapped again meanwhile, whose bytes a populating write
// fault never changes.
class Prefaulter {
public:
    // Null when it cannot be had; it lives as long as its threads.
    static Prefaulter* Get() {
        static Prefaulter* prefaulter = new (std::nothrow) Prefaulter;
        return prefaulter;
    }

    // A new block whose writer starts at `begin`; false when it is not taken.
    bool Add(uint8_t* begin, size_t size) {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!Start())
            return false;
        for (Job& job : m_jobs)
            if (!job.begin) {
                job = {begin, begin + size, begin, begin, 1, false};
                Allow(job);
                return true;
            }
        return false;
    }

    // The writer of the block at `begin` has come to the step at `writer`,
    // with a write of `size` bytes.
    void Progress(const uint8_t* begin, uint8_t* writer, size_t size) {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (Job& job : m_jobs)
            if (job.begin == begin) {
                job.writer = writer;
                job.bulk = size >= kBulkWrite;
                Allow(job);
            }
    }

    void Cancel(const uint8_t* begin) {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (Job& job : m_jobs)
            if (job.begin == begin)
                job = Job{};
    }

private:
    struct Job {
        uint8_t* begin;   // null: a free entry
        uint8_t* end;
        uint8_t* next;    // the first page not yet taken
        uint8_t* writer;  // where the writer's step begins
        size_t ahead;     // steps taken ahead of the writer's
        bool bulk;        // the writer copies large pieces
    };
    static constexpr size_t kJobs = 16;
    static constexpr size_t kDeepAhead = 3;
    static constexpr size_t kBulkWrite = size_t(512) << 10;
    // A step that takes longer than this to fault in came slowly.
    static constexpr std::chrono::microseconds kSlowStep{600};

    // Pages of the job up to here may be taken.
    static uint8_t* Limit(const Job& job) {
        const size_t reach = ((job.bulk ? 0 : job.ahead) + 1) * kWriteStep;
        return static_cast<size_t>(job.end - job.writer) > reach ? job.writer + reach : job.end;
    }

    // After the writer or the depth changed: never the writer's own step,
    // nor one it has passed, and wake a thread when there is work.
    void Allow(Job& job) {
        const size_t from = std::min(kWriteStep, static_cast<size_t>(job.end - job.writer));
        if (job.next < job.writer + from)
            job.next = job.writer + from;
        if (job.next < Limit(job))
            m_wake.notify_all();
    }

    Job* Ready() {
        for (Job& job : m_jobs)
            if (job.begin && job.next < Limit(job))
                return &job;
        return nullptr;
    }

    bool Start() {
        if (m_workers == 0 && !m_failed) {
            // One thread per spare processor, up to three.
            const unsigned spare = std::thread::hardware_concurrency();
            const int want = static_cast<int>(std::min(3u, spare > 1 ? spare - 1 : 1u));
            try {
                for (; m_workers < want; ++m_workers)
                    std::thread([this] { Run(); }).detach();
            } catch (const std::exception&) {
                m_failed = m_workers == 0;
            }
        }
        return m_workers > 0;
    }

    void Run() {
        std::unique_lock<std::mutex> lock(m_mutex);
        for (;;) {
            Job* job = nullptr;
            m_wake.wait(lock, [&] { return (job = Ready()) != nullptr; });
            const uint8_t* const begin = job->begin;
            uint8_t* piece = job->next;
            const size_t size = std::min(kWriteStep, static_cast<size_t>(job->end - piece));
            job->next = piece + size;
            lock.unlock();
            const auto start = std::chrono::steady_clock::now();
            pages::Populate(piece, size);
            const bool slow = std::chrono::steady_clock::now() - start > kSlowStep;
            lock.lock();
            if (job->begin == begin && size == kWriteStep) {
                job->ahead = slow ? kDeepAhead : 1;
                Allow(*job);
            }
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_wake;
    Job m_jobs[kJobs] = {};
    int m_workers = 0;
    bool m_failed = false;
};

std::atomic<bool> g_prefault{false};

// The bytes that follow a raw bitmap stream's two headers at the front of a
// buffer (the frame header's data size), or 0 when its first `held` bytes
// are not such headers. The stream's fields are little-endian.
size_t StreamDataAfterHeaders(const uint8_t* front, size_t held) {
    constexpr size_t kStreamHeader = sizeof(BitmapHeader), kFrameHeader = sizeof(BitmapFrameHeader);
    if (held < kStreamHeader + kFrameHeader)
        return 0;
    auto field = [front](size_t at) {
        return static_cast<uint32_t>(front[at]) | static_cast<uint32_t>(front[at + 1]) << 8 |
               static_cast<uint32_t>(front[at + 2]) << 16 | static_cast<uint32_t>(front[at + 3]) << 24;
    };
    const uint32_t data = field(kStreamHeader + offsetof(BitmapFrameHeader, data_size));
    if (field(offsetof(BitmapHeader, header_size)) != kStreamHeader ||
        field(kStreamHeader + offsetof(BitmapFrameHeader, header_size)) != kFrameHeader || data > INT32_MAX)
        return 0;
    return data;
}

} // namespace

void SetBlockPrefault(bool on) { g_prefault = on; }

void SetReadPageTarget(void* begin, size_t size) {
    t_target = begin && size ? static_cast<uint8_t*>(begin) : nullptr;
    t_target_size = t_target ? size : 0;
}

CircularBuffer::CircularBuffer(int /*block_count*/, int block_size)
    : m_next_block_size(block_size > 0 ? static_cast<size_t>(block_size) : 8192) {}

CircularBuffer::~CircularBuffer() {
    while (m_head)
        DropHead();
}

size_t CircularBuffer::Size() const {
    if (!m_head)
        return 0;
    uint64_t written = m_written_before_tail + static_cast<uint64_t>(m_write_pos - m_tail->data);
    uint64_t read = m_read_before_head + static_cast<uint64_t>(m_read_pos - m_head->data);
    return static_cast<size_t>(written - read);
}

void CircularBuffer::AppendBlock(size_t min_size) {
    // Whole pages, so that every block starts on a page of the stream and a
    // read into a page target can take its pages.
    auto allocate = [](size_t want, size_t& capacity) {
        capacity = pages::WholePages(want);
        return capacity ? static_cast<uint8_t*>(pages::Allocate(capacity)) : nullptr;
    };
    const size_t usual = std::max(min_size, m_next_block_size);
    size_t capacity = 0;
    uint8_t* storage = nullptr;
    // A raw bitmap stream at the front says how long it is: its second block
    // takes the rest of the stream, so a decoded image lies in one block and
    // no block outgrows it. A rest that cannot be mapped (a size a file only
    // claims) leaves the usual growth.
    if (m_head == m_tail && m_head && m_read_before_head == 0 && m_read_pos == m_head->data) {
        const size_t held = static_cast<size_t>(m_write_pos - m_head->data);
        const size_t data = StreamDataAfterHeaders(m_head->data, held);
        const size_t whole = sizeof(BitmapHeader) + sizeof(BitmapFrameHeader) + data;
        if (data && whole > held + usual)
            storage = allocate(whole - held, capacity);
    }
    if (!storage && !(storage = allocate(usual, capacity)))
        throw std::bad_alloc();
    Block* block = new (std::nothrow) Block{nullptr, storage, capacity, 0, false};
    if (!block) {
        pages::Free(storage, capacity);
        throw std::bad_alloc();
    }
    m_block_bytes += capacity;
    // A prefaulted block is written a step at a time (see WriteSlow).
    size_t writable = capacity;
    if (g_prefault && capacity >= kPrefaultFrom && pages::IsMapped(capacity))
        if (Prefaulter* prefaulter = Prefaulter::Get())
            if (prefaulter->Add(storage, capacity)) {
                block->prefaulted = true;
                writable = kWriteStep;
            }
    if (m_next_block_size < kMaxGrowth)
        m_next_block_size = std::min(kMaxGrowth, m_next_block_size * 2);
    if (m_tail) {
        m_tail->used = static_cast<size_t>(m_write_pos - m_tail->data);
        m_written_before_tail += m_tail->used;
        m_tail->next = block;
    } else {
        m_head = block;
        m_read_pos = block->data;
    }
    m_tail = block;
    m_write_pos = block->data;
    m_write_end = block->data + writable;
}

void CircularBuffer::DropHead() {
    Block* head = m_head;
    m_head = head->next;
    if (head == m_tail) {
        m_tail = nullptr;
        m_write_pos = m_write_end = m_read_pos = nullptr;
        m_written_before_tail = m_read_before_head = 0;
    } else {
        m_read_before_head += head->used;
        m_read_pos = m_head->data;
    }
    m_block_bytes -= head->capacity;
    if (head->prefaulted)
        Prefaulter::Get()->Cancel(head->data);
    pages::Free(head->data, head->capacity);
    delete head;
}

int CircularBuffer::WriteSlow(const void* data, int size) {
    if (size <= 0)
        return 0;
    const uint8_t* src = static_cast<const uint8_t*>(data);
    size_t left = static_cast<size_t>(size);
    for (;;) {
        const size_t piece = std::min(left, static_cast<size_t>(m_write_end - m_write_pos));
        if (piece) {
            std::memcpy(m_write_pos, src, piece);
            m_write_pos += piece;
            src += piece;
            left -= piece;
        }
        if (!left)
            return size;
        uint8_t* const block_end = m_tail ? m_tail->data + m_tail->capacity : nullptr;
        if (m_write_end != block_end) {
            // The next step of a prefaulted block.
            m_write_end = static_cast<size_t>(block_end - m_write_end) > kWriteStep ? m_write_end + kWriteStep : block_end;
            Prefaulter::Get()->Progress(m_tail->data, m_write_pos, static_cast<size_t>(size));
        } else {
            AppendBlock(left);
        }
    }
}

int CircularBuffer::ReadSlow(void* data, int size) {
    if (size <= 0)
        return 0;
    uint8_t* dst = static_cast<uint8_t*>(data);
    size_t want = static_cast<size_t>(size);
    size_t done = 0;
    while (m_head && done < want) {
        size_t avail = static_cast<size_t>(HeadEnd() - m_read_pos);
        size_t take = std::min(avail, want - done);
        if (take) {
            size_t moved = MovePages(dst + done, take);
            std::memcpy(dst + done + moved, m_read_pos + moved, take - moved);
            m_read_pos += take;
            done += take;
        }
        if (m_read_pos == HeadEnd()) {
            if (m_head != m_tail) {
                DropHead();
            } else {
                // The only block is drained: start it over instead of freeing it,
                // unless it is large (a drained image should not linger).
                if (m_head->capacity > kKeepDrained) {
                    DropHead();
                } else {
                    m_written_before_tail += static_cast<uint64_t>(m_write_pos - m_tail->data);
                    m_read_before_head += static_cast<uint64_t>(m_read_pos - m_head->data);
                    m_read_pos = m_write_pos = m_head->data;
                }
                break;
            }
        }
    }
    return static_cast<int>(done);
}

// Hands the whole pages at the front of the next `size` bytes of the head
// block over to `dst`, when the thread's page target holds them and the
// block will be freed once drained (so the hole they leave is never read or
// written again); returns how many bytes moved, 0 when none could.
size_t CircularBuffer::MovePages(uint8_t* dst, size_t size) {
    const size_t page = pages::PageSize();
    if (!t_target || size < kLeastMove || dst < t_target || size > t_target_size ||
        static_cast<size_t>(dst - t_target) > t_target_size - size)
        return 0;
    if (!pages::IsMapped(m_head->capacity) || (m_head == m_tail && m_head->capacity <= kKeepDrained))
        return 0;
    if (reinterpret_cast<uintptr_t>(dst) % page || reinterpret_cast<uintptr_t>(m_read_pos) % page)
        return 0;
    const size_t bytes = size / page * page;
    return pages::Move(dst, m_read_pos, bytes) ? bytes : 0;
}

} // namespace os
