// Where a translator's drained stream goes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "host/registry/byte_buffer.h"
#include "os/queue_watch.h"

namespace host {

// Where a drained stream goes. Room hands out space for up to `want` bytes
// (at least one), Commit takes the `size` bytes Read put there; Commit
// returns false to stop the draining (the sink keeps its own record of why).
// Either may throw std::bad_alloc. Take gets the stream's next bytes as a
// block the decoder wrote them into, handed over by its queue: the sink
// may keep it; by default its bytes are copied through Room and Commit.
class StreamSink {
public:
    virtual ~StreamSink() = default;
    virtual uint8_t* Room(size_t want, size_t& room) = 0;
    virtual bool Commit(size_t size) = 0;
    virtual bool Take(os::QueueBlock&& block);
};

// Hands `size` bytes to `sink` through its own room.
bool CopyInto(StreamSink& sink, const uint8_t* data, size_t size);

// Gathers the stream in one buffer, sized once from what the translator
// announces after the decode; a stream handed over in one block becomes
// the buffer itself, so its bytes stay where the decoder wrote them.
class BufferSink : public StreamSink {
public:
    explicit BufferSink(ByteBuffer& buffer) : m_buffer(buffer) {}
    uint8_t* Room(size_t want, size_t& room) override;
    bool Commit(size_t size) override;
    bool Take(os::QueueBlock&& block) override;

private:
    ByteBuffer& m_buffer;
};

} // namespace host
