// Reading an input (a file or a pipe) in blocks as it is identified and fed.
#pragma once

#include <cstddef>
#include <cstdint>

#include "host/registry/byte_buffer.h"

namespace host {

// An input read in large blocks as it is fed (a file or a pipe; the
// descriptor is the caller's). The bytes read for identification stay until
// they are fed; the host never holds more than a block beyond them.
class InputReader {
public:
    explicit InputReader(int fd) : m_fd(fd) {}

    // Reads on until the sample holds at least `size` bytes or the input
    // ends. False on a read error (error() has its errno).
    bool FillSample(size_t size);
    const uint8_t* sample() const { return m_buffer.data(); }
    size_t sample_size() const { return m_buffer.size(); }
    bool at_end() const { return m_eof; }
    int error() const { return m_error; }
    uint64_t bytes_read() const { return m_read; }
    // Reading more than `bytes` (0: no limit) fails with EFBIG; no more than
    // one byte beyond the limit is read.
    void SetLimit(uint64_t bytes) { m_limit = bytes; }

    // The next piece of at most `max` bytes (max > 0), in order; `last` is
    // set on the final one (an empty input gives one empty, last piece).
    // False on a read error. A piece stays valid until the next call.
    bool Next(size_t max, const uint8_t*& data, size_t& size, bool& last);
    // Gives the block's storage back once the last piece has been used.
    void Release() {
        m_buffer.Release();
        m_handed = 0;
    }

private:
    int m_fd;
    ByteBuffer m_buffer;
    size_t m_handed = 0; // bytes at the front of m_buffer already handed out
    uint64_t m_read = 0;
    uint64_t m_limit = 0;
    bool m_eof = false;
    int m_error = 0;
};

} // namespace host
