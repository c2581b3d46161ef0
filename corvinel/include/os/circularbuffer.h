// os::CircularBuffer: a byte queue that grows without limit. Bytes are kept
// in a chain of blocks; Write appends at the tail, Read removes from the head.
// Writes that fit the current block and reads that leave bytes in the head
// block are inline memcpy's; the rest (a new block, a drained or crossed
// block) takes the out-of-line path. Block sizes grow eightfold up to a cap (2 MiB), and a
// Write larger than that gets a block of its own size, so large transfers
// are whole-block memcpy's. Every block belongs to this queue alone and is
// freed, whole, only once drained or with the queue, so what a Read copies
// out is never touched again by the queue. A host's watch may take the
// blocks themselves instead (os/queue_watch.h): then they leave the queue
// whole, and it goes on empty.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace os {

class QueueWatch;

class CircularBuffer {
public:
    // `block_count` is accepted for the host's interface and not needed here;
    // `block_size` is the size of the first block.
    CircularBuffer(int block_count, int block_size);
    ~CircularBuffer();

    CircularBuffer(const CircularBuffer&) = delete;
    CircularBuffer& operator=(const CircularBuffer&) = delete;

    // Appends all `size` bytes and returns `size` (0 for size <= 0).
    // Throws std::bad_alloc when no block can be had, or when the host's
    // watch (os/queue_watch.h) refused this queue.
    int Write(const void* data, int size) {
        if (size > 0 && static_cast<size_t>(size) <= static_cast<size_t>(m_write_end - m_write_pos)) {
            std::memcpy(m_write_pos, data, static_cast<size_t>(size));
            m_write_pos += size;
            return size;
        }
        return WriteSlow(data, size);
    }

    // Removes up to `size` bytes from the front into `data`; returns the count.
    // The inline path serves reads that leave bytes in the head block; the
    // read that drains it goes out of line, which frees the block (or starts
    // a small last block over), so a drained block never lingers.
    int Read(void* data, int size) {
        if (size > 0 && static_cast<size_t>(size) < static_cast<size_t>(HeadEnd() - m_read_pos)) {
            std::memcpy(data, m_read_pos, static_cast<size_t>(size));
            m_read_pos += size;
            return size;
        }
        return ReadSlow(data, size);
    }

    // Number of bytes held.
    size_t Size() const;
    // Bytes of block storage held, drained or not (for tests and measurements).
    size_t BlockBytes() const { return m_block_bytes; }

private:
    friend class QueueWatch; // takes the blocks of a queue handed to it

    struct Block {
        Block* next;
        uint8_t* data;
        size_t capacity;
        size_t used; // valid once the block is no longer the tail
    };

    const uint8_t* HeadEnd() const {
        return m_head == m_tail ? m_write_pos : (m_head ? m_head->data + m_head->used : m_write_pos);
    }
    int WriteSlow(const void* data, int size);
    int ReadSlow(void* data, int size);
    void AppendBlock(size_t min_size);
    void DropHead();
    void ShowWatch();
    // Moves what the queue holds into one block of at least `capacity`
    // bytes: `given` (storage of `given_capacity` bytes, set to null when
    // taken) when it is large enough, else a fresh one.
    void Regather(size_t capacity, uint8_t*& given, size_t given_capacity);

    Block* m_head = nullptr;
    Block* m_tail = nullptr;
    uint8_t* m_read_pos = nullptr;  // in m_head
    uint8_t* m_write_pos = nullptr; // in m_tail
    uint8_t* m_write_end = nullptr; // end of m_tail
    size_t m_next_block_size;
    // Running totals that make Size() cheap: bytes written into blocks before
    // the tail, and bytes read out of blocks before the head.
    uint64_t m_written_before_tail = 0;
    uint64_t m_read_before_head = 0;
    size_t m_block_bytes = 0;
    // Set while a host watches this queue (from its construction until the
    // watch decides); m_size_after_first is the block size the constructor
    // was given, used once the watched first block is full.
    QueueWatch* m_watch = nullptr;
    size_t m_size_after_first = 0;
    bool m_refused = false;
    // The watch this queue was handed over to (told when it dies), and
    // whether its blocks keep the size that watch asked for.
    QueueWatch* m_keeper = nullptr;
    bool m_fixed_blocks = false;
};

} // namespace os
