#include "os/circularbuffer.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "os/queue_watch.h"
#include "pages.h"

namespace os {

namespace {
constexpr size_t kReadLimit = CORVINEL_PLAIN_READ_LIMIT;
} // namespace

CircularBuffer::CircularBuffer(int, int) : m_watch(QueueWatchScope::Current()) {}

CircularBuffer::~CircularBuffer() {}

int CircularBuffer::Write(const void* data, int size) {
    if (m_refused)
        throw std::bad_alloc();
    if (size <= 0)
        return 0;
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    m_bytes.insert(m_bytes.end(), bytes, bytes + size);
    if (m_watch) {
        const size_t held = m_bytes.size() - m_head;
        // A plain queue is never handed over (HandOver counts as Done): its
        // host drains it with Read.
        QueueWatch::Blocks blocks;
        const QueueWatch::Verdict verdict =
            m_watch->Written(m_bytes.data() + m_head, std::min(held, QueueWatch::kShownBytes), blocks);
        pages::Free(blocks.storage, blocks.capacity); // storage given is never used here
        if (verdict != QueueWatch::Verdict::Watching)
            m_watch = nullptr;
        if (verdict == QueueWatch::Verdict::Refuse) {
            m_refused = true;
            throw std::bad_alloc();
        }
    }
    return size;
}

int CircularBuffer::Read(void* data, int size) {
    if (size <= 0)
        return 0;
    size_t take = std::min({static_cast<size_t>(size), kReadLimit, m_bytes.size() - m_head});
    if (take == 0)
        return 0;
    std::memcpy(data, m_bytes.data() + m_head, take);
    m_head += take;
    // Drop what was read once it outweighs what is held, so a queue drained
    // in small reads costs linear time and a drained queue holds nothing.
    if (m_head == m_bytes.size()) {
        std::vector<uint8_t>().swap(m_bytes);
        m_head = 0;
    } else if (m_head >= (size_t(64) << 10) && m_head * 2 >= m_bytes.size()) {
        m_bytes.erase(m_bytes.begin(), m_bytes.begin() + static_cast<std::ptrdiff_t>(m_head));
        m_head = 0;
    }
    return static_cast<int>(take);
}

int64_t CircularBuffer::Size() const { return static_cast<int64_t>(m_bytes.size() - m_head); }

// No plain queue is ever handed to a watch, so there is never anything to take.
void QueueWatch::TakeBlocks(CircularBuffer&, std::vector<QueueBlock>&) {}
const uint8_t* QueueWatch::FirstStorage(const CircularBuffer&, size_t& capacity) {
    capacity = 0;
    return nullptr;
}

} // namespace os
