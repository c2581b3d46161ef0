#include "os/circularbuffer.h"

#include <algorithm>
#include <new>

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
} // namespace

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
