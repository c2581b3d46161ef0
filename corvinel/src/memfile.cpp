/*
 * Keeps a growable byte buffer whose one position is shared by reading, writing and seeking. A
 * write moves that position to the end and leaves it there, so a caller must seek back before it
 * can read what it wrote.
 */
#include "os/memfile.h"

#include <algorithm>
#include <new>

#include "pages.h"

namespace os {

MemFile::~MemFile() { pages::Free(m_data, m_capacity); }

int MemFile::ReadSlow(void* data, int size) {
    if (size <= 0 || m_pos >= m_size)
        return 0;
    size_t take = std::min(static_cast<size_t>(size), m_size - m_pos);
    std::memcpy(data, m_data + m_pos, take);
    m_pos += take;
    return static_cast<int>(take);
}

int MemFile::Write(const void* data, int size) {
    if (size <= 0)
        return 0;
    // Appending: bytes added after a decode never overwrite the file held.
    m_pos = m_size;
    size_t end = m_pos + static_cast<size_t>(size);
    if (end > m_capacity) {
        // A write larger than the doubled capacity gets exactly what it needs: with 8192 bytes
        // held and full, adding 10000 gives max(18192, 16384) = 18192.
        size_t capacity = std::max(end, m_capacity ? m_capacity * 2 : size_t(8192));
        void* grown = pages::Reallocate(m_data, m_capacity, capacity);
        if (!grown)
            throw std::bad_alloc();
        m_data = static_cast<uint8_t*>(grown);
        m_capacity = capacity;
    }
    std::memcpy(m_data + m_pos, data, static_cast<size_t>(size));
    m_pos = end;
    m_size = std::max(m_size, end);
    return size;
}

int64_t MemFile::Seek(int64_t offset, int origin) {
    int64_t base;
    switch (origin) {
    case SEEK_FROM_START: base = 0; break;
    case SEEK_FROM_CURRENT: base = static_cast<int64_t>(m_pos); break;
    case SEEK_FROM_END: base = static_cast<int64_t>(m_size); break;
    default: return -1;
    }
    // Reject targets before the start and sums that would overflow.
    if ((offset < 0 && base + offset < 0) || (offset > 0 && offset > INT64_MAX - base))
        return -1;
    // A position past the end is accepted: ReadSlow returns 0 there, and Write goes back to m_size
    // first.
    m_pos = static_cast<size_t>(base + offset);
    return base + offset;
}

} // namespace os
