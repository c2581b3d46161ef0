// os::MemFile: an in-memory file with one read position. Write appends at
// the end and leaves the position where it was; Read hands out at most a few
// bytes per call, whatever is asked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace os {

class MemFile {
public:
    MemFile();
    ~MemFile();

    MemFile(const MemFile&) = delete;
    MemFile& operator=(const MemFile&) = delete;

    int Write(const void* data, int size);
    // Origin 0: from the start; 1: from the current position. A target
    // before the start, or any other origin, leaves the position unchanged.
    void Seek(int64_t offset, int origin);
    // Copies up to `size` bytes from the position and advances it; returns
    // the count, 0 at the end.
    int Read(void* data, int size);

private:
    std::vector<uint8_t> m_bytes;
    uint64_t m_pos = 0;
};

} // namespace os
