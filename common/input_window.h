// The one way a decoder reads its input buffer: through a window of a few
// kilobytes that is refilled from the buffer's Read. The host's Read hands
// out *up to* the bytes asked for, so a refill loops until the window is full
// or the buffer has nothing more; no decoder ever assumes a full read.
//
// The window's size is a run-time value (the translator's
// input_window_size), so tests and the fuzz harness can make it tiny and
// drive every refill path.
//
// Positions: `Consumed()` counts the bytes the decoder took out of the window
// since Begin; bytes read from the buffer but not taken are "unread".
// GiveBack() returns the unread bytes to the buffer, so that what follows the
// decoded data is where the next reader expects it: for an in-memory file
// the position is set back (the decoders seek the file to its start before
// Begin, so the position is Consumed() from the start); for a byte queue the
// unread bytes are put back in front of what it still holds.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

#include "os/circularbuffer.h"
#include "os/memfile.h"

namespace frame {

// Default window sizes; a translator may choose its own.
constexpr size_t kDefaultInputWindow = size_t(64) << 10;

template <class Source>
class InputWindow {
public:
    explicit InputWindow(Source& source) : m_source(source) {}
    ~InputWindow() { End(); }
    InputWindow(const InputWindow&) = delete;
    InputWindow& operator=(const InputWindow&) = delete;

    // Allocates the window (at least one byte); false when the memory cannot
    // be had, and the decoder says so with its format's allocation message.
    // Nothing is read yet.
    bool Begin(size_t capacity) {
        End();
        m_capacity = std::max<size_t>(capacity, 1);
        return Use(new (std::nothrow) uint8_t[m_capacity]);
    }
    // The same for a format that has no allocation message (xbm, xpm): a
    // window that cannot be had passes to the host as std::bad_alloc, as the
    // format's other working storage (its strings and tables) does, and the
    // host reports it as out of memory. Never a window that reads as empty data.
    void BeginOrThrow(size_t capacity) {
        End();
        m_capacity = std::max<size_t>(capacity, 1);
        Use(new uint8_t[m_capacity]);
    }
    // Frees the window; unread bytes are dropped (call GiveBack first to keep them).
    void End() {
        m_storage.reset();
        m_data = nullptr;
        m_pos = m_end = nullptr;
    }

    // The unread bytes in the window: [Data(), Data() + Available()).
    const uint8_t* Data() const { return m_pos; }
    size_t Available() const { return static_cast<size_t>(m_end - m_pos); }
    size_t Capacity() const { return m_capacity; }
    // Marks `n` (at most Available()) bytes as taken.
    void Advance(size_t n) {
        m_pos += n;
        m_consumed += n;
    }
    uint64_t Consumed() const { return m_consumed; }
    // True once a refill found nothing more in the buffer.
    bool AtEnd() const { return m_at_end && m_pos == m_end; }

    // Keeps the unread bytes (moved to the front) and reads more behind them
    // until the window is full or the buffer is drained. Returns whether
    // anything new arrived.
    bool Refill() {
        if (!m_data)
            return false;
        size_t unread = Available();
        if (unread && m_pos != m_data)
            std::memmove(m_data, m_pos, unread);
        m_pos = m_data;
        m_end = m_pos + unread;
        bool grew = false;
        while (static_cast<size_t>(m_end - m_data) < m_capacity) {
            size_t room = m_capacity - static_cast<size_t>(m_end - m_data);
            int got = m_source.Read(m_end, static_cast<int>(std::min<size_t>(room, INT32_MAX)));
            if (got <= 0) {
                m_at_end = true;
                break;
            }
            m_end += got;
            grew = true;
        }
        return grew;
    }
    // The next byte, or -1 when the input has ended.
    int Next() {
        if (m_pos == m_end && !Refill())
            return -1;
        ++m_consumed;
        return *m_pos++;
    }
    // Copies up to `n` bytes to `dest`; returns how many (fewer only at the end).
    size_t Take(void* dest, size_t n) {
        uint8_t* d = static_cast<uint8_t*>(dest);
        size_t done = 0;
        while (done < n) {
            if (m_pos == m_end) {
                // The rest of a request at least as large as the window
                // bypasses it: the bytes go straight from the buffer to their
                // destination, and the window reads nothing beyond them.
                if (n - done >= m_capacity && m_data) {
                    while (done < n) {
                        int got = m_source.Read(d + done, static_cast<int>(std::min<size_t>(n - done, INT32_MAX)));
                        if (got <= 0) {
                            m_at_end = true;
                            return done;
                        }
                        m_consumed += static_cast<size_t>(got);
                        done += static_cast<size_t>(got);
                    }
                    return done;
                }
                if (!Refill())
                    break;
            }
            size_t piece = std::min(n - done, Available());
            std::memcpy(d + done, m_pos, piece);
            Advance(piece);
            done += piece;
        }
        return done;
    }
    // Passes over up to `n` bytes; returns how many.
    uint64_t Skip(uint64_t n) {
        uint64_t done = 0;
        while (done < n) {
            if (m_pos == m_end && !Refill())
                break;
            size_t piece = static_cast<size_t>(std::min<uint64_t>(n - done, Available()));
            Advance(piece);
            done += piece;
        }
        return done;
    }

    // Returns the unread bytes to the buffer (see the top of this file) and
    // empties the window.
    void GiveBack() { GiveBackTo(m_source); }

private:
    bool Use(uint8_t* storage) {
        m_storage.reset(storage);
        m_data = storage;
        m_pos = m_end = m_data;
        m_consumed = 0;
        m_at_end = false;
        return m_data != nullptr;
    }
    void GiveBackTo(os::MemFile& file) {
        file.Seek(static_cast<int64_t>(m_consumed), 0);
        m_pos = m_end = m_data;
    }
    void GiveBackTo(os::CircularBuffer& queue) {
        size_t unread = Available();
        if (unread == 0)
            return;
        // Append the unread bytes, then move everything that stood before
        // them to the back: the unread bytes end up in front, in order.
        size_t before = queue.Size();
        queue.Write(m_pos, static_cast<int>(unread));
        m_pos = m_end = m_data;
        while (before > 0) {
            int got = queue.Read(m_data, static_cast<int>(std::min<size_t>(before, m_capacity)));
            if (got <= 0)
                break;
            queue.Write(m_data, got);
            before -= static_cast<size_t>(got);
        }
    }

    Source& m_source;
    std::unique_ptr<uint8_t[]> m_storage;
    uint8_t* m_data = nullptr; // m_storage's bytes
    size_t m_capacity = 0;
    uint8_t* m_pos = nullptr;
    uint8_t* m_end = nullptr;
    uint64_t m_consumed = 0;
    bool m_at_end = false;
};

} // namespace frame
