// The translator frame shared by every plug-in: the node (identification is
// the format's, the description record and translator creation are here),
// the translator's feeding and draining protocol, the two stream headers,
// the image size guard and the working-buffer type. A plug-in derives its
// node from frame::Node and its translator from frame::Translator, supplies
// Identify and its decode routine, and names its node once with
// CORVINEL_TRANSLATOR_PLUGIN.
#pragma once

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <utility>

#include "os/circularbuffer.h"
#include "os/memfile.h"
#include "os/translator.h"

#include "input_window.h"
#include "pages.h"

namespace frame {

// The raw stream's colour spaces.
enum : int32_t { COLOR_SPACE_BGRA = 1, COLOR_SPACE_BGRA_TRANSPARENT = 2 };

// ---------------------------------------------------------------------------
// Size guard. An image is decoded only when width > 0, height > 0 and
// width * 4 * height fits the stream's signed 32-bit data_size.
enum class SizeCheck { Ok, Invalid, TooLarge };

#ifdef CORVINEL_FUZZ_MAX_IMAGE_BYTES
// Fuzz builds refuse images above this many bytes (a build setting of its
// own), so that a tiny input declaring a huge image costs one small fill
// and the fuzzer keeps its pace and its memory limit.
constexpr uint64_t kMaxImageBytes = CORVINEL_FUZZ_MAX_IMAGE_BYTES;
#else
constexpr uint64_t kMaxImageBytes = static_cast<uint64_t>(INT32_MAX);
#endif

// A checked image size: only CheckImageSize makes one, and WriteHeaders takes
// nothing else, so headers are never written for an image that did not pass
// the guard. width() and height() are 0 unless ok().
class ImageSize {
public:
    SizeCheck check() const { return m_check; }
    bool ok() const { return m_check == SizeCheck::Ok; }
    int32_t width() const { return m_width; }
    int32_t height() const { return m_height; }
    size_t pixels() const { return static_cast<size_t>(m_width) * static_cast<size_t>(m_height); }
    // Bytes of one stream row and of the whole pixel data; both fit int32_t.
    int32_t row_bytes() const { return m_width * 4; }
    int32_t data_bytes() const { return m_width * 4 * m_height; }

private:
    constexpr ImageSize(SizeCheck check, int32_t width, int32_t height)
        : m_check(check), m_width(width), m_height(height) {}
    friend constexpr ImageSize CheckImageSize(int64_t width, int64_t height);

    SizeCheck m_check;
    int32_t m_width;
    int32_t m_height;
};

constexpr ImageSize CheckImageSize(int64_t width, int64_t height) {
    if (width <= 0 || height <= 0)
        return ImageSize(SizeCheck::Invalid, 0, 0);
    if (width > INT32_MAX || height > INT32_MAX ||
        static_cast<uint64_t>(width) * 4u * static_cast<uint64_t>(height) > kMaxImageBytes)
        return ImageSize(SizeCheck::TooLarge, 0, 0);
    return ImageSize(SizeCheck::Ok, static_cast<int32_t>(width), static_cast<int32_t>(height));
}

// ---------------------------------------------------------------------------
// The stream's two headers as bytes: every field a 32-bit little-endian
// integer in declaration order, rectangles as left, top, right, bottom. The
// layout belongs to the stream, not to the host's records, so it is written
// here field by field. `reserved` is always written as 0, whatever the
// record holds (the host's constructor leaves it unassigned).
constexpr int kStreamHeaderBytes = 40;
constexpr int kFrameHeaderBytes = 36;

inline void PutLE32(uint8_t* p, int32_t v) {
    const uint32_t u = static_cast<uint32_t>(v);
    p[0] = static_cast<uint8_t>(u);
    p[1] = static_cast<uint8_t>(u >> 8);
    p[2] = static_cast<uint8_t>(u >> 16);
    p[3] = static_cast<uint8_t>(u >> 24);
}
inline void PutRect(uint8_t* p, const os::IRect& r) {
    PutLE32(p, r.left);
    PutLE32(p + 4, r.top);
    PutLE32(p + 8, r.right);
    PutLE32(p + 12, r.bottom);
}
inline void PutStreamHeader(const os::BitmapHeader& h, uint8_t out[kStreamHeaderBytes]) {
    PutLE32(out + 0, h.header_size);
    PutLE32(out + 4, h.data_size);
    PutLE32(out + 8, 0);
    PutRect(out + 12, h.bounds);
    PutLE32(out + 28, h.frame_count);
    PutLE32(out + 32, h.bytes_per_row);
    PutLE32(out + 36, h.color_space);
}
inline void PutFrameHeader(const os::BitmapFrameHeader& h, uint8_t out[kFrameHeaderBytes]) {
    PutLE32(out + 0, h.header_size);
    PutLE32(out + 4, h.data_size);
    PutLE32(out + 8, h.time_stamp);
    PutLE32(out + 12, h.color_space);
    PutLE32(out + 16, h.bytes_per_row);
    PutRect(out + 20, h.frame);
}

// ---------------------------------------------------------------------------
// A working buffer of `T`, owned, released on every path. Large buffers use
// the same huge-page-backed storage as the host's byte queues. Contents
// start unspecified.
template <class T>
class Buffer {
public:
    Buffer() = default;
    ~Buffer() { Release(); }
    Buffer(Buffer&& other) noexcept : m_data(other.m_data), m_count(other.m_count), m_discarded(other.m_discarded) {
        other.m_data = nullptr;
        other.m_count = 0;
        other.m_discarded = 0;
    }
    Buffer& operator=(Buffer&& other) noexcept {
        if (this != &other) {
            Release();
            std::swap(m_data, other.m_data);
            std::swap(m_count, other.m_count);
            std::swap(m_discarded, other.m_discarded);
        }
        return *this;
    }
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;

    // Replaces the contents with `count` elements; false (and empty) when the
    // memory cannot be had or the byte size overflows.
    bool Allocate(size_t count) {
        Release();
        if (count > SIZE_MAX / sizeof(T))
            return false;
        m_data = static_cast<T*>(pages::Allocate(count * sizeof(T)));
        if (!m_data)
            return false;
        m_count = count;
        return true;
    }
    void Release() {
        if (m_data)
            pages::Free(m_data, m_count * sizeof(T));
        m_data = nullptr;
        m_count = 0;
        m_discarded = 0;
    }

    // Hands the memory of the first `count` elements back to the system
    // where it is whole huge pages of a large block (each part once); their contents become
    // unspecified (zero, where handed back). For a buffer emptied from the
    // front, so that what has left it stops taking memory.
    void DiscardFront(size_t count) {
        const size_t bytes = std::min(count, m_count) * sizeof(T);
        if (m_data && bytes > m_discarded)
            m_discarded = pages::Discard(m_data, m_count * sizeof(T), m_discarded, bytes - m_discarded);
    }

    T* get() const { return m_data; }
    size_t size() const { return m_count; }
    T& operator[](size_t i) const { return m_data[i]; }
    explicit operator bool() const { return m_data != nullptr; }

private:
    T* m_data = nullptr;
    size_t m_count = 0;
    size_t m_discarded = 0; // bytes at the front already handed back
};

// ---------------------------------------------------------------------------
// The input buffer: a byte queue (constructed with 3, 8192) or an in-memory file.
template <class Input>
struct InputBuffer : Input {
    InputBuffer() : Input() {}
};
template <>
struct InputBuffer<os::CircularBuffer> : os::CircularBuffer {
    InputBuffer() : os::CircularBuffer(3, 8192) {}
};

// ---------------------------------------------------------------------------
// What every translator of this frame shares beyond the host's interface:
// the size of the window through which its decoder reads the input
// (InputWindow). Tests and the fuzz harness make it small to reach every
// refill path; it never changes what a file decodes to.
class TranslatorBase : public os::Translator {
public:
    // The integer type the host's AvailableDataSize returns.
    using AvailableSize = decltype(std::declval<os::Translator&>().AvailableDataSize());

    void SetInputWindowSize(size_t bytes) { input_window_size = bytes; }
    size_t InputWindowSize() const { return input_window_size; }

protected:
    size_t input_window_size = kDefaultInputWindow;
};

// ---------------------------------------------------------------------------
// The translator. `Derived` supplies `int Decode()`, which runs its format's
// decode routine over input_buffer and writes the stream to output_buffer.
template <class Derived, class Input>
class Translator : public TranslatorBase {
public:
    Translator() : output_buffer(3, 8192) {}

    void SetConfig(const os::Message&) override {}

    int AddData(const void* data, uint32_t size, bool final_data) override {
        final_flag = final_data;
        const uint8_t* bytes = static_cast<const uint8_t*>(data);
        while (size > 0 && bytes) {
            int piece = size > static_cast<uint32_t>(INT_MAX) ? INT_MAX : static_cast<int>(size);
            input_buffer.Write(bytes, piece);
            input_bytes += static_cast<uint64_t>(piece);
            bytes += piece;
            size -= static_cast<uint32_t>(piece);
        }
        if (!final_data)
            return 0;
        return static_cast<Derived*>(this)->Decode();
    }

    // The output buffer's Size(), in the base class's result type (clamped
    // to it, should that be narrower than a stream can grow).
    AvailableSize AvailableDataSize() override {
        const auto held = output_buffer.Size();
        if (static_cast<uint64_t>(held) > static_cast<uint64_t>(std::numeric_limits<AvailableSize>::max()))
            return std::numeric_limits<AvailableSize>::max();
        return static_cast<AvailableSize>(held);
    }

    int Read(void* data, uint32_t size) override {
        if (!final_flag)
            return -2;
        int piece = size > static_cast<uint32_t>(INT_MAX) ? INT_MAX : static_cast<int>(size);
        return output_buffer.Read(data, piece);
    }

    void Abort() override {}
    void Reset() override {}

protected:
    // Fills both headers for a checked image with the given bounds and
    // writes them to the output buffer, bitmap header first. Writes nothing
    // (and returns false) for a size that did not pass the guard.
    bool WriteHeaders(const ImageSize& size, const os::IRect& bounds, int32_t color_space) {
        if (!size.ok())
            return false;
        stream_header.header_size = kStreamHeaderBytes;
        stream_header.data_size = 0;
        stream_header.bounds = bounds;
        stream_header.frame_count = 1;
        stream_header.bytes_per_row = size.row_bytes();
        stream_header.color_space = color_space;

        frame_header.header_size = kFrameHeaderBytes;
        frame_header.data_size = size.data_bytes();
        frame_header.time_stamp = 0;
        frame_header.color_space = color_space;
        frame_header.bytes_per_row = stream_header.bytes_per_row;
        frame_header.frame = bounds;

        uint8_t bytes[kStreamHeaderBytes + kFrameHeaderBytes];
        PutStreamHeader(stream_header, bytes);
        PutFrameHeader(frame_header, bytes + kStreamHeaderBytes);
        output_buffer.Write(bytes, kStreamHeaderBytes);
        output_buffer.Write(bytes + kStreamHeaderBytes, kFrameHeaderBytes);
        return true;
    }
    // The common case: bounds (0, 0, width - 1, height - 1).
    bool WriteHeaders(const ImageSize& size, int32_t color_space) {
        os::IRect bounds;
        bounds.left = 0;
        bounds.top = 0;
        bounds.right = size.width() - 1;
        bounds.bottom = size.height() - 1;
        return WriteHeaders(size, bounds, color_space);
    }

    os::BitmapHeader stream_header;
    os::BitmapFrameHeader frame_header;
    os::CircularBuffer output_buffer;
    InputBuffer<Input> input_buffer;
    // Every byte AddData has appended to input_buffer so far: the file's
    // length, which the host library does not tell.
    uint64_t input_bytes = 0;
    bool final_flag = false;
};

// ---------------------------------------------------------------------------
// The node. `DerivedNode` supplies Identify and `static constexpr const char*
// kSourceType`; `Trans` is the translator class it creates.
template <class DerivedNode, class Trans>
class Node : public os::TranslatorNode {
public:
    os::TranslatorInfo GetTranslatorInfo() override {
        static const os::TranslatorInfo sInfo = MakeInfo();
        return sInfo;
    }

    os::Translator* CreateTranslator() override { return new Trans(); }

private:
    static os::TranslatorInfo MakeInfo() {
        os::TranslatorInfo info;
        info.source_type = DerivedNode::kSourceType;
        info.dest_type = os::TRANSLATOR_TYPE_IMAGE;
        info.rating = 1.0f;
        return info;
    }
};

} // namespace frame

// The plug-in's two exported entry points; everything else stays hidden.
#define CORVINEL_TRANSLATOR_PLUGIN(NodeClass)                                                  \
    extern "C" __attribute__((visibility("default"))) int get_translator_count() { return 1; } \
    extern "C" __attribute__((visibility("default"))) os::TranslatorNode* get_translator_node(int) { \
        static NodeClass sNode;                                                                \
        return &sNode;                                                                         \
    }
