#include "os/circularbuffer.h"

#include <algorithm>
#include <cstddef>
#include <new>

#include "os/queue_watch.h"
#include "pages.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace os {

namespace {
// Blocks grow eightfold up to this cap (8 KiB, 64 KiB, 512 KiB, then 2 MiB,
// one huge page each), so a large stream soon lies in blocks of the cap and
// little of it in small ones: doubling took seven blocks and 2 MiB of small
// pages to get there, 1 to 2 ms of page faults for every image. Larger
// writes get a block of their own size. The cap bounds what a reader that
// drains the queue into a buffer of its own holds twice: the block it is
// reading out of stays until it is empty (4 MiB blocks cost 2 MiB more at
// the peak of every PNG conversion, for 3 to 6% of decode speed).
constexpr size_t kGrowth = 8;
constexpr size_t kMaxGrowth = pages::kHugePage;
// A drained sole block up to this size is kept for reuse; a larger one is freed.
constexpr size_t kKeepDrained = size_t(1) << 20;
// A queue handed over moves what it holds into the block its watch asks
// for only while that is little (the headers and the first rows); more is
// left where it lies.
constexpr size_t kRegatherMost = size_t(64) << 10;
// Copies a large read with streaming stores, which skip reading the
// destination into the cache first: a host drains a whole image in one Read,
// far more than any cache holds, so its bytes would only be evicted again.
// This machine's C library switches to such stores only above 283 MB. With
// bench on 12 Mpix images: pcx1 1050 -> 1348 Mpix/s, xbm 940 -> 1070, bmp8
// 790 -> 860 (the drain is most of their time); photos gain little.
void CopyOut(uint8_t* dst, const uint8_t* src, size_t size) {
#if defined(__SSE2__)
    if (size >= (size_t(256) << 10)) {
        const size_t head = (16 - reinterpret_cast<uintptr_t>(dst) % 16) % 16;
        std::memcpy(dst, src, head);
        dst += head;
        src += head;
        size -= head;
        const size_t blocks = size / 64;
        for (size_t i = 0; i < blocks; ++i, dst += 64, src += 64) {
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src));
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 16));
            const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 32));
            const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 48));
            _mm_stream_si128(reinterpret_cast<__m128i*>(dst), a);
            _mm_stream_si128(reinterpret_cast<__m128i*>(dst + 16), b);
            _mm_stream_si128(reinterpret_cast<__m128i*>(dst + 32), c);
            _mm_stream_si128(reinterpret_cast<__m128i*>(dst + 48), d);
        }
        _mm_sfence();
        size -= blocks * 64;
    }
#endif
    std::memcpy(dst, src, size);
}

} // namespace

CircularBuffer::CircularBuffer(int /*block_count*/, int block_size)
    : m_next_block_size(block_size > 0 ? static_cast<size_t>(block_size) : 8192),
      m_watch(QueueWatchScope::Current()) {
    if (m_watch) {
        // The write that completes the headers must cross the first block.
        m_size_after_first = m_next_block_size;
        m_next_block_size = QueueWatch::kShownBytes - 1;
    }
}

CircularBuffer::~CircularBuffer() {
    if (m_keeper)
        m_keeper->Gone(this);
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
    if (m_refused)
        throw std::bad_alloc();
    const size_t capacity = std::max(min_size, m_next_block_size);
    uint8_t* storage = static_cast<uint8_t*>(pages::Allocate(capacity));
    if (!storage)
        throw std::bad_alloc();
    Block* block = new (std::nothrow) Block{nullptr, storage, capacity, 0};
    if (!block) {
        pages::Free(storage, capacity);
        throw std::bad_alloc();
    }
    m_block_bytes += capacity;
    if (m_size_after_first) {
        m_next_block_size = m_size_after_first;
        m_size_after_first = 0;
    } else if (!m_fixed_blocks && m_next_block_size < kMaxGrowth)
        m_next_block_size = std::min(kMaxGrowth, m_next_block_size * kGrowth);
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
    for (;;) {
        const size_t piece = std::min(left, static_cast<size_t>(m_write_end - m_write_pos));
        if (piece) {
            std::memcpy(m_write_pos, src, piece);
            m_write_pos += piece;
            src += piece;
            left -= piece;
        }
        if (!left) {
            if (m_watch)
                ShowWatch();
            return size;
        }
        AppendBlock(left);
    }
}

void CircularBuffer::ShowWatch() {
    uint8_t first[QueueWatch::kShownBytes];
    size_t shown = 0;
    for (Block* b = m_head; b && shown < sizeof first; b = b->next) {
        const uint8_t* from = b == m_head ? m_read_pos : b->data;
        const uint8_t* end = b == m_tail ? m_write_pos : b->data + b->used;
        const size_t take = std::min(sizeof first - shown, static_cast<size_t>(end - from));
        std::memcpy(first + shown, from, take);
        shown += take;
    }
    QueueWatch::Blocks blocks;
    QueueWatch* watch = m_watch;
    const QueueWatch::Verdict verdict = watch->Written(first, shown, blocks);
    // Storage the watch gave is this queue's now, used or not.
    struct Given {
        uint8_t* storage;
        size_t capacity;
        ~Given() {
            if (storage)
                pages::Free(storage, capacity);
        }
    } given{blocks.storage, blocks.capacity};
    if (verdict == QueueWatch::Verdict::Watching)
        return;
    m_watch = nullptr;
    if (verdict == QueueWatch::Verdict::Refuse) {
        m_refused = true;
        throw std::bad_alloc();
    }
    if (verdict == QueueWatch::Verdict::HandOver) {
        if (blocks.first)
            Regather(blocks.first, given.storage, given.capacity);
        if (blocks.later) {
            m_next_block_size = blocks.later;
            m_fixed_blocks = true;
        }
        m_keeper = watch;
        watch->Handed(this);
    }
}

void CircularBuffer::Regather(size_t capacity, uint8_t*& given, size_t given_capacity) {
    const size_t held = Size();
    if (held > kRegatherMost)
        return;
    capacity = std::max(capacity, held);
    uint8_t* storage = nullptr;
    if (given && given_capacity >= capacity) {
        storage = given;
        capacity = given_capacity;
        given = nullptr;
    } else
        storage = static_cast<uint8_t*>(pages::Allocate(capacity));
    Block* block = storage ? new (std::nothrow) Block{nullptr, storage, capacity, 0} : nullptr;
    if (!block) { // the rows will find out for themselves whether memory is short
        if (storage)
            pages::Free(storage, capacity);
        return;
    }
    size_t copied = 0;
    for (Block* b = m_head; b; b = b->next) {
        const uint8_t* from = b == m_head ? m_read_pos : b->data;
        const uint8_t* end = b == m_tail ? m_write_pos : b->data + b->used;
        std::memcpy(storage + copied, from, static_cast<size_t>(end - from));
        copied += static_cast<size_t>(end - from);
    }
    while (m_head)
        DropHead();
    m_head = m_tail = block;
    m_block_bytes = capacity;
    m_read_pos = storage;
    m_write_pos = storage + copied;
    m_write_end = storage + capacity;
}

void QueueWatch::TakeBlocks(CircularBuffer& queue, std::vector<QueueBlock>& into) {
    size_t count = 0;
    for (CircularBuffer::Block* b = queue.m_head; b; b = b->next)
        ++count;
    into.reserve(into.size() + count);
    for (bool first = true; CircularBuffer::Block* b = queue.m_head; first = false) {
        const size_t begin = first ? static_cast<size_t>(queue.m_read_pos - b->data) : 0;
        const size_t end = b == queue.m_tail ? static_cast<size_t>(queue.m_write_pos - b->data) : b->used;
        queue.m_head = b->next;
        queue.m_block_bytes -= b->capacity;
        if (end > begin)
            into.emplace_back(b->data, b->capacity, begin, end);
        else
            pages::Free(b->data, b->capacity);
        delete b;
    }
    queue.m_tail = nullptr;
    queue.m_read_pos = queue.m_write_pos = queue.m_write_end = nullptr;
    queue.m_written_before_tail = queue.m_read_before_head = 0;
}

const uint8_t* QueueWatch::FirstStorage(const CircularBuffer& queue, size_t& capacity) {
    capacity = queue.m_head ? queue.m_head->capacity : 0;
    return queue.m_head ? queue.m_head->data : nullptr;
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
            CopyOut(dst + done, m_read_pos, take);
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

} // namespace os
