#include "host/registry/input_reader.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace host {

namespace {

// Reads until the whole range is filled or the input ends; -1 on an error.
ssize_t ReadFully(int fd, uint8_t* into, size_t size) {
    size_t done = 0;
    while (done < size) {
        ssize_t got = read(fd, into + done, size - done);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (got == 0)
            break;
        done += static_cast<size_t>(got);
    }
    return static_cast<ssize_t>(done);
}

} // namespace

bool InputReader::FillSample(size_t size) {
    while (!m_eof && m_buffer.size() < size) {
        size_t want = size - m_buffer.size();
        if (m_limit)
            want = static_cast<size_t>(std::min<uint64_t>(want, m_limit + 1 - m_read));
        ssize_t got = ReadFully(m_fd, m_buffer.Grow(want), want);
        if (got < 0) {
            m_error = errno;
            return false;
        }
        m_buffer.Commit(static_cast<size_t>(got));
        m_read += static_cast<uint64_t>(got);
        if (m_limit && m_read > m_limit) {
            m_error = EFBIG;
            return false;
        }
        if (static_cast<size_t>(got) < want)
            m_eof = true;
    }
    return true;
}

bool InputReader::Next(size_t max, const uint8_t*& data, size_t& size, bool& last) {
    // Pieces are handed from the front of the buffer; once what is left of
    // it fits in one piece, it moves to the front and the buffer is refilled
    // to one byte beyond a piece, which tells whether that piece is the last.
    size_t left = m_buffer.size() - m_handed;
    if (left <= max) {
        m_buffer.Consume(m_handed);
        m_handed = 0;
        if (!FillSample(max + 1))
            return false;
        left = m_buffer.size();
    }
    size = std::min(left, max);
    data = m_buffer.data() + m_handed;
    m_handed += size;
    last = m_eof && m_handed == m_buffer.size();
    return true;
}

} // namespace host
