// Where a translator's drained stream goes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "host/registry/byte_buffer.h"

namespace host {

// Where a drained stream goes. Room hands out space for up to `want` bytes
// (at least one), Commit takes the `size` bytes Read put there; Commit
// returns false to stop the draining (the sink keeps its own record of why).
// Either may throw std::bad_alloc.
class StreamSink {
public:
    virtual ~StreamSink() = default;
    virtual uint8_t* Room(size_t want, size_t& room) = 0;
    virtual bool Commit(size_t size) = 0;
};

// Gathers the stream in one buffer, sized once from what the translator
// announces after the decode.
class BufferSink : public StreamSink {
public:
    explicit BufferSink(ByteBuffer& buffer) : m_buffer(buffer) {}
    uint8_t* Room(size_t want, size_t& room) override;
    bool Commit(size_t size) override;

private:
    ByteBuffer& m_buffer;
};

} // namespace host
