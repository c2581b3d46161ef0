/*
 * Takes in a stream piece by piece: Room lends a buffer, Commit says how much of it was filled,
 * and Take accepts a block already in memory. RawSink lends the output's own buffer and copies the
 * headers on the side. PixelSink gathers the headers, parses them once, calls Start and then
 * passes whole pixels to its subclass. A Commit refers to the Room before it, and Finish comes
 * after the last byte to fill up what the stream lacks.
 */
#include "host/output/stream_sinks.h"

#include <algorithm>
#include <cstring>

#include "host/output/netpbm.h"

namespace tool {

bool ParseLayout(const uint8_t* stream, size_t size, StreamLayout& layout, std::string* error) {
    switch (raw_stream::ReadLayout(stream, size, layout)) {
    case raw_stream::LayoutError::None: return true;
    case raw_stream::LayoutError::Short:
        *error = "the stream is shorter than its headers (" + std::to_string(size) + " bytes)";
        return false;
    case raw_stream::LayoutError::Inconsistent: break;
    }
    *error = "the stream's headers are inconsistent";
    return false;
}

uint8_t* RawSink::Room(size_t want, size_t& room) {
    uint8_t* into = m_out.Space(room);
    if (!into) { // a failed flush: Commit of nothing reports it
        static thread_local uint8_t spare[4096];
        room = sizeof spare;
        m_last = spare;
        return spare;
    }
    room = std::min(room, want);
    // Commit is told only a size, so the place lent out is remembered here.
    m_last = into;
    return into;
}

bool RawSink::Commit(size_t size) {
    if (m_seen < kHeadersSize)
        std::memcpy(m_headers + m_seen, m_last, std::min<size_t>(size, kHeadersSize - m_seen));
    m_seen += size;
    // After a failed flush the bytes went into the spare buffer, so the output must not advance
    // over them.
    return m_out.error().empty() && m_out.Advance(size);
}

bool RawSink::Layout(uint64_t stream_size, StreamLayout& layout) const {
    if (m_seen < kHeadersSize || raw_stream::ReadLayout(m_headers, kHeadersSize, layout) != raw_stream::LayoutError::None)
        return false;
    layout.CountRows(stream_size);
    return true;
}

PixelSink::PixelSink() = default;

uint8_t* PixelSink::Room(size_t want, size_t& room) {
    if (!m_block)
        m_block.reset(new uint8_t[kBlock]);
    // m_carry is at most 3 here, so the caller gets at least one byte of room even when it wants
    // none.
    room = std::min(kBlock - m_carry, std::max<size_t>(want, 1));
    return m_block.get() + m_carry;
}

bool PixelSink::Commit(size_t size) {
    const uint8_t* p = m_block.get();
    size_t n = m_carry + size;
    // With 102 bytes seen before this call and 2 of them carried, p[0] is stream byte 100.
    uint64_t offset = m_seen - m_carry; // the stream offset of p[0]
    m_seen += size;
    m_carry = 0;
    if (offset < kHeadersSize) {
        size_t take = std::min<size_t>(n, kHeadersSize - offset);
        std::memcpy(m_headers + offset, p, take);
        p += take;
        n -= take;
        if (offset + take < kHeadersSize)
            return true;
        if (!ParseLayout(m_headers, kHeadersSize, m_layout, &m_header_error)) {
            m_bad_headers = true;
            return false;
        }
        // Set before Start, so that Finish does not take a failed Start for missing headers.
        m_have_layout = true;
        m_pixel_bytes = m_layout.pixel_bytes();
        if (!Start())
            return false;
    }
    uint64_t wanted = m_pixel_bytes - m_passed;
    // Of 10 bytes with plenty still wanted, 8 are passed on and 2 carried; with only 4 wanted, 4
    // are passed on and the rest dropped.
    size_t whole = n & ~size_t(3);
    size_t pass = static_cast<size_t>(std::min<uint64_t>(whole, wanted));
    if (pass && !Pixels(p, pass))
        return false;
    m_passed += pass;
    if (pass == whole && m_passed < m_pixel_bytes) {
        m_carry = n - whole;
        std::memmove(m_block.get(), p + whole, m_carry);
    }
    return true;
}

bool PixelSink::Take(os::QueueBlock&& block) {
    const uint8_t* p = block.data();
    size_t n = block.size();
    // The headers, or a pixel begun in the last piece, are completed through
    // the own block first.
    while (n > 0 && (m_seen < kHeadersSize || m_carry)) {
        // Just enough to complete the headers or the pixel (3 bytes carried: 1 wanted), so what
        // remains of the block starts on a pixel.
        const size_t want = m_seen < kHeadersSize ? static_cast<size_t>(kHeadersSize - m_seen) : 4 - m_carry;
        size_t room;
        uint8_t* into = Room(want, room);
        const size_t take = std::min({room, want, n});
        std::memcpy(into, p, take);
        if (!Commit(take))
            return false;
        p += take;
        n -= take;
    }
    if (n == 0)
        return true;
    m_seen += n;
    const size_t whole = n & ~size_t(3);
    const size_t pass = static_cast<size_t>(std::min<uint64_t>(whole, m_pixel_bytes - m_passed));
    if (pass && !Pixels(p, pass))
        return false;
    m_passed += pass;
    if (pass == whole && m_passed < m_pixel_bytes) {
        m_carry = n - whole;
        if (!m_block)
            m_block.reset(new uint8_t[kBlock]);
        // The tail moves to the front of the own block, where the next Room and Commit expect it.
        std::memcpy(m_block.get(), p + whole, m_carry);
    }
    return true;
}

bool PixelSink::Finish(std::string* error) {
    if (m_bad_headers) {
        *error = m_header_error;
        return false;
    }
    if (!m_have_layout) {
        *error = "the stream is shorter than its headers (" + std::to_string(m_seen) + " bytes)";
        return false;
    }
    // Counted from the pixel bytes kept, not from m_seen, so neither surplus bytes nor the padding
    // added below make rows.
    m_layout.CountRows(kHeadersSize + m_passed + m_carry);
    if (m_carry) { // a partial pixel: its missing bytes are zero
        uint8_t pixel[4] = {0, 0, 0, 0};
        std::memcpy(pixel, m_block.get(), m_carry);
        // A false from Finish stands for bad headers; a stop here just ends the filling.
        if (!Pixels(pixel, 4))
            return true;
        m_passed += 4;
        m_carry = 0;
    }
    if (m_passed < m_pixel_bytes)
        Missing(static_cast<size_t>(m_pixel_bytes - m_passed));
    return true;
}

bool PamSink::Start() { return WritePamHeader(m_out, layout().width, layout().height); }

bool PamSink::Pixels(const uint8_t* data, size_t size) { return WriteRgba(m_out, data, size); }

// Transparent black is four zero bytes in either channel order, so nothing needs converting.
bool PamSink::Missing(size_t size) { return WriteZeros(m_out, size); }

} // namespace tool
