// os::MemFile: an in-memory file with one position. Write appends at the end
// and leaves the position there, as a file opened for appending does, so
// data added after a decode extends the file instead of overwriting what
// was read; Read copies from the position and advances it. One-byte reads
// are the text decoders' hottest call, so Read that can be served whole is
// inline.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace os {

class MemFile {
public:
    enum { SEEK_FROM_START = 0, SEEK_FROM_CURRENT = 1, SEEK_FROM_END = 2 };

    MemFile() = default;
    ~MemFile();

    MemFile(const MemFile&) = delete;
    MemFile& operator=(const MemFile&) = delete;

    // Copies up to `size` bytes from the position; returns the count, 0 at
    // the end.
    int Read(void* data, int size) {
        if (size > 0 && m_pos < m_size && static_cast<size_t>(size) <= m_size - m_pos) {
            std::memcpy(data, m_data + m_pos, static_cast<size_t>(size));
            m_pos += static_cast<size_t>(size);
            return size;
        }
        return ReadSlow(data, size);
    }

    // Appends `size` bytes and moves the position to the new end; returns
    // `size`. Throws std::bad_alloc when the file cannot grow.
    int Write(const void* data, int size);

    // Moves the position; returns the new position, or -1 (position
    // unchanged) for an unknown origin or a target before the start.
    int64_t Seek(int64_t offset, int origin);

    int64_t GetSize() const { return static_cast<int64_t>(m_size); }
    int64_t GetPosition() const { return static_cast<int64_t>(m_pos); }

private:
    int ReadSlow(void* data, int size);

    uint8_t* m_data = nullptr;
    size_t m_size = 0;
    size_t m_capacity = 0;
    size_t m_pos = 0;
};

} // namespace os
