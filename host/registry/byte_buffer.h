// A growable byte buffer for the host's inputs and gathered streams.
#pragma once

#include <cstddef>
#include <cstdint>

namespace host {

// A growable byte buffer that keeps its storage between uses and never
// initialises what it will overwrite anyway. Its storage comes from the page
// allocator, so a whole stream gathered here costs few page faults and goes
// back to the system when released. Throws std::bad_alloc when it cannot grow.
class ByteBuffer {
public:
    ByteBuffer() = default;
    ~ByteBuffer() { Release(); }
    ByteBuffer(const ByteBuffer&) = delete;
    ByteBuffer& operator=(const ByteBuffer&) = delete;

    uint8_t* data() { return m_data; }
    const uint8_t* data() const { return m_data; }
    size_t size() const { return m_size; }
    size_t capacity() const { return m_capacity; }
    bool empty() const { return m_size == 0; }
    void clear() { m_size = 0; }
    // Makes room for `extra` more bytes after size() and returns where they go.
    uint8_t* Grow(size_t extra);
    void Commit(size_t added) { m_size += added; }
    // Drops the first `count` bytes, keeping the storage.
    void Consume(size_t count);
    // Gives the storage back.
    void Release();
    // Takes `storage` (from pages::Allocate, `capacity` bytes, the first
    // `size` of them held) as its own, giving its old storage back.
    void Adopt(uint8_t* storage, size_t capacity, size_t size);
    // Gives the storage up to the caller (null when none): its address, and
    // its size in `capacity`; the buffer goes on empty.
    uint8_t* GiveUp(size_t& capacity);

private:
    uint8_t* m_data = nullptr;
    size_t m_size = 0;
    size_t m_capacity = 0;
};

} // namespace host
