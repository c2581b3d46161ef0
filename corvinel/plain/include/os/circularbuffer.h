// os::CircularBuffer: a byte queue that grows without limit. Read hands out
// at most a few bytes per call, whatever is asked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace os {

class QueueWatch;

class CircularBuffer {
public:
    CircularBuffer(int block_count, int block_size);
    ~CircularBuffer();

    CircularBuffer(const CircularBuffer&) = delete;
    CircularBuffer& operator=(const CircularBuffer&) = delete;

    // Appends all `size` bytes. Throws std::bad_alloc when the host's watch
    // (os/queue_watch.h) refused this queue.
    int Write(const void* data, int size);
    // Removes up to `size` bytes from the front into `data`; returns the
    // count, 0 when empty.
    int Read(void* data, int size);
    // Number of bytes held.
    int64_t Size() const;

private:
    std::vector<uint8_t> m_bytes;
    size_t m_head = 0; // bytes before it have been read
    QueueWatch* m_watch = nullptr; // until the host's watch decides
    bool m_refused = false;
};

} // namespace os
