/*
 * Manages the storage of a byte buffer that callers fill by asking Grow for room, writing there
 * and then committing the count. A Grow that needs a larger block may move the bytes, so pointers
 * taken earlier must be fetched again.
 */
#include "host/registry/byte_buffer.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>

#include "pages.h"

namespace host {

uint8_t* ByteBuffer::Grow(size_t extra) {
    if (m_capacity - m_size < extra) {
        if (extra > SIZE_MAX - m_size)
            throw std::bad_alloc();
        // At least doubles, so many small additions cost few reallocations: with 100 of 128 bytes
        // used, 50 more gives max(150, 256) = 256.
        size_t capacity = std::max(m_size + extra, m_capacity > SIZE_MAX / 2 ? SIZE_MAX : m_capacity * 2);
        void* bigger = m_data ? pages::Reallocate(m_data, m_capacity, capacity) : pages::Allocate(capacity);
        if (!bigger)
            throw std::bad_alloc();
        m_data = static_cast<uint8_t*>(bigger);
        m_capacity = capacity;
    }
    return m_data + m_size;
}

void ByteBuffer::Consume(size_t count) {
    count = std::min(count, m_size);
    if (count < m_size)
        std::memmove(m_data, m_data + count, m_size - count);
    m_size -= count;
}

void ByteBuffer::Release() {
    if (m_data)
        pages::Free(m_data, m_capacity);
    m_data = nullptr;
    m_size = m_capacity = 0;
}

// The old block is freed first, so `storage` must not be the one already held.
void ByteBuffer::Adopt(uint8_t* storage, size_t capacity, size_t size) {
    Release();
    m_data = storage;
    m_capacity = capacity;
    m_size = size;
}

uint8_t* ByteBuffer::GiveUp(size_t& capacity) {
    uint8_t* storage = m_data;
    capacity = m_capacity;
    m_data = nullptr;
    m_size = m_capacity = 0;
    return storage;
}

} // namespace host
