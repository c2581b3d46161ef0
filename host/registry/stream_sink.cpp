/*
 * Moves stream bytes into a sink by rounds of Room, copy and Commit, or lets BufferSink adopt a
 * block's storage without copying.
 */
#include "host/registry/stream_sink.h"

#include <algorithm>
#include <cstring>

namespace host {

bool CopyInto(StreamSink& sink, const uint8_t* data, size_t size) {
    while (size > 0) {
        size_t room = 0;
        uint8_t* into = sink.Room(size, room);
        // Room may grant less than asked: 10 bytes through rooms of 4 go in as 4, 4 and 2.
        size_t take = std::min(room, size);
        std::memcpy(into, data, take);
        if (!sink.Commit(take))
            return false;
        data += take;
        size -= take;
    }
    return true;
}

bool StreamSink::Take(os::QueueBlock&& block) { return CopyInto(*this, block.data(), block.size()); }

uint8_t* BufferSink::Room(size_t want, size_t& room) {
    room = want;
    return m_buffer.Grow(want);
}

bool BufferSink::Commit(size_t size) {
    m_buffer.Commit(size);
    return true;
}

bool BufferSink::Take(os::QueueBlock&& block) {
    // Bytes already gathered must stay in front, so a later block is copied in behind them.
    if (!m_buffer.empty() || !block.starts_storage())
        return CopyInto(*this, block.data(), block.size());
    const size_t size = block.size();
    size_t capacity = 0;
    uint8_t* storage = block.Release(capacity);
    m_buffer.Adopt(storage, capacity, size);
    return true;
}

} // namespace host
