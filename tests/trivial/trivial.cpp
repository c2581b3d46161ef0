// A test-only plug-in over a trivial format, built on the same frame as the
// real ones: "TRIV", signed 32-bit width and height (little-endian), then
// the pixels as BGRA rows, top row first. Rows the file does not hold are
// left out of the stream (the stream stays short), so the host's handling of
// short streams can be tested too.
#include "frame.h"

#include "os/debug.h"

namespace {

class TrivialTrans : public frame::Translator<TrivialTrans, os::MemFile> {
public:
    int Decode() { return _TranslateTrivial(); }

private:
    int _TranslateTrivial() {
        input_buffer.Seek(0, 0);
        frame::InputWindow<os::MemFile> in(input_buffer);
        if (!in.Begin(input_window_size)) {
            dbprintf("Unable to allocate enough memory\n");
            return -1;
        }
        uint8_t header[12];
        if (in.Take(header, sizeof header) != sizeof header) {
            dbprintf("Unable to read header\n");
            return -1;
        }
        int32_t width = Get32(header + 4), height = Get32(header + 8);
        const frame::ImageSize size = frame::CheckImageSize(width, height);
        switch (size.check()) {
        case frame::SizeCheck::Invalid:
            dbprintf("Sanity check of the TRIV image failed (invalid size)\n");
            return -1;
        case frame::SizeCheck::TooLarge:
            dbprintf("Unable to allocate enough memory\n");
            return -1;
        case frame::SizeCheck::Ok:
            break;
        }
        frame::Buffer<uint8_t> row;
        if (!row.Allocate(static_cast<size_t>(width) * 4)) {
            dbprintf("Unable to allocate enough memory\n");
            return -1;
        }
        WriteHeaders(size, frame::COLOR_SPACE_BGRA);
        for (int32_t y = 0; y < height; ++y) {
            if (in.Take(row.get(), row.size()) != row.size())
                break;
            output_buffer.Write(row.get(), width * 4);
        }
        return 0;
    }

    static int32_t Get32(const uint8_t* p) {
        return static_cast<int32_t>(uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24);
    }
};

class TrivialTransNode : public frame::Node<TrivialTransNode, TrivialTrans> {
public:
    static constexpr const char* kSourceType = "image/x-trivial";

    int Identify(const os::String&, const os::String&, const void* data, int len) override {
        if (len < 4)
            return -1;
        const uint8_t* p = static_cast<const uint8_t*>(data);
        return p[0] == 'T' && p[1] == 'R' && p[2] == 'I' && p[3] == 'V' ? 0 : -2;
    }
};

} // namespace

CORVINEL_TRANSLATOR_PLUGIN(TrivialTransNode)
