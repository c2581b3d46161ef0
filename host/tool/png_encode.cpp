#include "host/tool/png_encode.h"

#include <png.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace tool {

namespace {

struct PngState {
    png_structp png = nullptr;
    png_infop info = nullptr;
    ~PngState() { png_destroy_write_struct(&png, &info); }
};

struct SinkContext {
    ByteSink sink;
    void* context;
    bool stopped = false;
};

void WriteToSink(png_structp png, png_bytep data, png_size_t size) {
    auto* target = static_cast<SinkContext*>(png_get_io_ptr(png));
    if (!target->sink(data, size, target->context)) {
        target->stopped = true;
        png_error(png, "sink stopped");
    }
}

void NoFlush(png_structp) {}

// libpng reports errors by longjmp; nothing with a destructor lives in
// this frame.
bool EncodeRows(PngState& state, const PixelImage& image, SinkContext& target, uint8_t* scratch,
                std::string* error) {
    const size_t row_bytes = static_cast<size_t>(image.width) * 4;
    if (setjmp(png_jmpbuf(state.png))) {
        if (!target.stopped)
            *error = "PNG encoding failed";
        return false;
    }
    png_set_write_fn(state.png, &target, WriteToSink, NoFlush);
    png_set_IHDR(state.png, state.info, static_cast<png_uint_32>(image.width), static_cast<png_uint_32>(image.height),
                 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_write_info(state.png, state.info);
    png_set_bgr(state.png); // the stream's pixels are BGRA
    for (size_t y = 0; y < static_cast<size_t>(image.height); ++y) {
        size_t start = y * row_bytes;
        const uint8_t* row = image.pixels + start;
        if (start + row_bytes > image.present_bytes) {
            std::memset(scratch, 0, row_bytes);
            if (start < image.present_bytes)
                std::memcpy(scratch, image.pixels + start, image.present_bytes - start);
            row = scratch;
        }
        png_write_row(state.png, const_cast<png_bytep>(row));
    }
    png_write_end(state.png, nullptr);
    return true;
}

} // namespace

bool EncodePng(const PixelImage& image, ByteSink sink, void* context, std::string* error) {
    PngState state;
    state.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (!state.png || !(state.info = png_create_info_struct(state.png))) {
        *error = "out of memory";
        return false;
    }
    std::vector<uint8_t> scratch(static_cast<size_t>(image.width) * 4);
    SinkContext target{sink, context};
    return EncodeRows(state, image, target, scratch.data(), error);
}

} // namespace tool
