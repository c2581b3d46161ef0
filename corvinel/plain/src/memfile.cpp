/*
 * Keeps the file in a growing vector: Write extends its end, while Seek and Read share one
 * separate position.
 */
#include "os/memfile.h"

#include <algorithm>
#include <cstring>

namespace os {

namespace {
constexpr uint64_t kReadLimit = CORVINEL_PLAIN_READ_LIMIT;
} // namespace

MemFile::MemFile() {}

MemFile::~MemFile() {}

int MemFile::Write(const void* data, int size) {
    if (size <= 0)
        return 0;
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    m_bytes.insert(m_bytes.end(), bytes, bytes + size);
    return size;
}

void MemFile::Seek(int64_t offset, int origin) {
    int64_t base;
    if (origin == 0)
        base = 0;
    else if (origin == 1)
        base = static_cast<int64_t>(m_pos);
    else
        return;
    // From position 10, offset -10 reaches 0 and -11 is refused; the second test keeps the sum
    // from overflowing.
    if (offset < -base || (offset > 0 && offset > INT64_MAX - base))
        return;
    m_pos = static_cast<uint64_t>(base + offset);
}

int MemFile::Read(void* data, int size) {
    // Seek may go past the end, so this must come before the unsigned subtraction below, which
    // would wrap.
    if (size <= 0 || m_pos >= m_bytes.size())
        return 0;
    uint64_t take = std::min({static_cast<uint64_t>(size), kReadLimit, m_bytes.size() - m_pos});
    std::memcpy(data, m_bytes.data() + m_pos, static_cast<size_t>(take));
    m_pos += take;
    return static_cast<int>(take);
}

} // namespace os
