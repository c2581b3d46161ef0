// Encoding a decoded image as PNG. The image is the raw stream's pixel data:
// height rows of width BGRA pixels, top row first, rows following one
// another directly. A short stream holds only its first `present_bytes`
// bytes; every pixel past them is transparent black.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tool {

struct PixelImage {
    const uint8_t* pixels = nullptr;
    size_t present_bytes = 0; // at most width * height * 4
    int32_t width = 0;
    int32_t height = 0;
    // Strips are compressed on up to this many threads, the calling one
    // included; the PNG is the same for every count.
    int threads = 1;
};

// Receives the encoded bytes in order; returns false to stop the encoding
// (the sink keeps its own record of why).
using ByteSink = bool (*)(const uint8_t* data, size_t size, void* context);

// Encodes `image` and hands the PNG to `sink`. Returns false when the sink
// stopped (error left empty) or the encoder failed (`error` says why; "out of
// memory" when memory ran out).
bool EncodePng(const PixelImage& image, ByteSink sink, void* context, std::string* error);

} // namespace tool
