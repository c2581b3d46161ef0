#include "os/circularbuffer.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>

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

// Blocks whose pages are to be faulted in ahead of the writer, taken in
// order by one thread started on first use. The ring never allocates: a
// block that finds it full is simply written without help. A block freed
// before its turn is taken out again.
class Prefaulter {
public:
    // Null when it cannot be had; it lives as long as its thread.
    static Prefaulter* Get() {
        static Prefaulter* prefaulter = new (std::nothrow) Prefaulter;
        return prefaulter;
    }

    void Add(uint8_t* begin, size_t size) {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!Start() || m_count == kSlots)
            return;
        m_ring[(m_first + m_count++) % kSlots] = {begin, size};
        m_wake.notify_one();
    }

    void Cancel(const uint8_t* begin) {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (size_t i = 0; i < m_count; ++i)
            if (m_ring[(m_first + i) % kSlots].begin == begin)
                m_ring[(m_first + i) % kSlots].begin = nullptr;
    }

private:
    struct Range {
        uint8_t* begin;
        size_t size;
    };
    static constexpr size_t kSlots = 16;

    bool Start() {
        if (!m_started && !m_failed) {
            try {
                std::thread([this] { Run(); }).detach();
                m_started = true;
            } catch (const std::exception&) {
                m_failed = true;
            }
        }
        return m_started;
    }

    void Run() {
        std::unique_lock<std::mutex> lock(m_mutex);
        for (;;) {
            m_wake.wait(lock, [this] { return m_count > 0; });
            Range range = m_ring[m_first];
            m_first = (m_first + 1) % kSlots;
            --m_count;
            if (!range.begin)
                continue;
            lock.unlock();
            pages::Populate(range.begin, range.size);
            lock.lock();
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_wake;
    Range m_ring[kSlots] = {};
    size_t m_first = 0, m_count = 0;
    bool m_started = false, m_failed = false;
};

std::atomic<bool> g_prefault{false};
// Blocks from this size on are prefaulted beyond their first huge page.
constexpr size_t kPrefaultFrom = size_t(4) << 20;
constexpr size_t kFirstPart = size_t(2) << 20;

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
    const size_t page = pages::PageSize();
    size_t capacity = std::max(min_size, m_next_block_size);
    if (capacity > SIZE_MAX - page)
        throw std::bad_alloc();
    capacity = (capacity + page - 1) / page * page;
    Block* block = new Block{nullptr, nullptr, capacity, 0};
    block->data = static_cast<uint8_t*>(pages::Allocate(capacity));
    if (!block->data) {
        delete block;
        throw std::bad_alloc();
    }
    m_block_bytes += capacity;
    if (g_prefault && capacity >= kPrefaultFrom && pages::IsMapped(capacity))
        if (Prefaulter* prefaulter = Prefaulter::Get())
            prefaulter->Add(block->data + kFirstPart, capacity - kFirstPart);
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
    m_write_end = block->data + capacity;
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
    if (g_prefault && head->capacity >= kPrefaultFrom)
        if (Prefaulter* prefaulter = Prefaulter::Get())
            prefaulter->Cancel(head->data + kFirstPart);
    pages::Free(head->data, head->capacity);
    delete head;
}

int CircularBuffer::WriteSlow(const void* data, int size) {
    if (size <= 0)
        return 0;
    const uint8_t* src = static_cast<const uint8_t*>(data);
    size_t left = static_cast<size_t>(size);
    size_t room = static_cast<size_t>(m_write_end - m_write_pos);
    if (room > 0) {
        std::memcpy(m_write_pos, src, room);
        m_write_pos += room;
        src += room;
        left -= room;
    }
    AppendBlock(left);
    std::memcpy(m_write_pos, src, left);
    m_write_pos += left;
    return size;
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
