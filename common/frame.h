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
#include <memory>
#include <new>
#include <utility>

#include "os/circularbuffer.h"
#include "os/memfile.h"
#include "os/translator.h"

#include "input_window.h"
#include "raw_stream.h"
#include "stream_records.h"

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
// A working buffer of `T`, owned, released on every path. Contents start
// unspecified.
template <class T>
class Buffer {
public:
    // Replaces the contents with `count` elements; false (and empty) when the
    // memory cannot be had or the byte size overflows.
    bool Allocate(size_t count) {
        Release();
        if (count > SIZE_MAX / sizeof(T))
            return false;
        m_data.reset(new (std::nothrow) T[count ? count : 1]);
        if (!m_data)
            return false;
        m_count = count;
        return true;
    }
    void Release() {
        m_data.reset();
        m_count = 0;
    }

    T* get() const { return m_data.get(); }
    size_t size() const { return m_count; }
    T& operator[](size_t i) const { return m_data[i]; }
    explicit operator bool() const { return m_data != nullptr; }

private:
    std::unique_ptr<T[]> m_data;
    size_t m_count = 0;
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
        const raw_stream::Headers h = raw_stream::ImageHeaders(ToRect(bounds), size.width(), size.height(), color_space);
        ToRecords(h, stream_header, frame_header);

        uint8_t bytes[raw_stream::kHeadersBytes];
        raw_stream::Encode(h, bytes);
        output_buffer.Write(bytes, static_cast<int>(raw_stream::kBitmapHeaderBytes));
        output_buffer.Write(bytes + raw_stream::kBitmapHeaderBytes, static_cast<int>(raw_stream::kFrameHeaderBytes));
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
