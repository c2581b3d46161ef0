#include "host/registry/stream_sink.h"

namespace host {

uint8_t* BufferSink::Room(size_t want, size_t& room) {
    room = want;
    return m_buffer.Grow(want);
}

bool BufferSink::Commit(size_t size) {
    m_buffer.Commit(size);
    return true;
}

} // namespace host
