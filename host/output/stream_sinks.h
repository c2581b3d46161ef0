// The sinks a decoded stream drains into on its way to an output: as it
// comes (.raw), as whole pixels (the PAM writer, and the layout alone for
// identify), and the stream's layout read from its headers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "host/output/output_file.h"
#include "host/registry/stream_sink.h"
#include "raw_stream.h"

namespace tool {

constexpr size_t kHeadersSize = raw_stream::kHeadersBytes;

// What the two headers at the start of a stream announce.
using StreamLayout = raw_stream::Layout;

// The layout of a stream of `size` bytes, its rows counted; false (with the
// tool's text for it in `error`) when the stream is too short or its
// headers are inconsistent.
bool ParseLayout(const uint8_t* stream, size_t size, StreamLayout& layout, std::string* error);

// Writes the stream's bytes as they come (.raw), keeping a copy of the
// headers for Layout.
class RawSink : public host::StreamSink {
public:
    explicit RawSink(OutputFile& out) : m_out(out) {}
    uint8_t* Room(size_t want, size_t& room) override;
    bool Commit(size_t size) override;
    // The layout of the stream as written; false when its headers are short or inconsistent.
    bool Layout(uint64_t stream_size, StreamLayout& layout) const;

private:
    OutputFile& m_out;
    uint8_t* m_last = nullptr;
    uint64_t m_seen = 0;
    uint8_t m_headers[kHeadersSize];
};

// Reads the layout from the headers as the stream comes, passing the pixel
// bytes on in whole pixels. Bytes beyond what the headers announce are
// passed over; Finish tells whether the headers were sound.
class PixelSink : public host::StreamSink {
public:
    PixelSink();
    uint8_t* Room(size_t want, size_t& room) override;
    bool Commit(size_t size) override;
    // A block's whole pixels go to Pixels where they lie, without a copy.
    bool Take(os::QueueBlock&& block) override;
    // After draining: false (with `error`) when the stream's headers are short or inconsistent.
    bool Finish(std::string* error);
    const StreamLayout& layout() const { return m_layout; }

protected:
    // The next whole pixels, in stream order; false stops the draining.
    virtual bool Pixels(const uint8_t* data, size_t size) = 0;
    // The pixels the stream lacks, as `size` zero bytes, at the end.
    virtual bool Missing(size_t size) = 0;
    // Called once the layout is known, before any pixel.
    virtual bool Start() { return true; }

private:
    static constexpr size_t kBlock = 1 << 20;
    std::unique_ptr<uint8_t[]> m_block;
    uint8_t m_headers[kHeadersSize];
    size_t m_carry = 0; // bytes of an incomplete pixel (or of the headers) at the block's front
    uint64_t m_seen = 0; // stream bytes committed
    uint64_t m_pixel_bytes = 0; // the pixel bytes the headers announce
    uint64_t m_passed = 0; // pixel bytes passed on
    bool m_have_layout = false;
    bool m_bad_headers = false;
    std::string m_header_error;
    StreamLayout m_layout;
};

// Writes the stream as a PAM (RGB_ALPHA), missing rows transparent black.
class PamSink : public PixelSink {
public:
    explicit PamSink(OutputFile& out) : m_out(out) {}

protected:
    bool Start() override;
    bool Pixels(const uint8_t* data, size_t size) override;
    bool Missing(size_t size) override;

private:
    OutputFile& m_out;
};

// Only reads the layout (identify).
class LayoutSink : public PixelSink {
protected:
    bool Pixels(const uint8_t*, size_t) override { return true; }
    bool Missing(size_t) override { return true; }
};

} // namespace tool
