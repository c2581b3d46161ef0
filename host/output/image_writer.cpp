#include "host/output/image_writer.h"

#include "host/process/status.h"
#include "host/png/encode.h"
#include "host/output/resize.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

namespace tool {

Size FitWithin(int32_t width, int32_t height, uint32_t max_size) {
    const uint64_t longer = static_cast<uint64_t>(std::max(width, height));
    if (max_size == 0 || longer <= max_size)
        return Size{width, height};
    // Each side is below 2^31 and so is max_size: the products fit 64 bits.
    auto scaled = [&](int32_t side) {
        const uint64_t n = (static_cast<uint64_t>(side) * max_size + longer / 2) / longer;
        return static_cast<int32_t>(std::max<uint64_t>(n, 1));
    };
    return Size{scaled(width), scaled(height)};
}

std::string MaxSizeProblem(OutputFormat format) {
    if (format != OutputFormat::Raw)
        return std::string();
    return "--max-size does not apply to raw output, which is the stream exactly as the translator handed it out; "
           "use .png, .pam or .ppm";
}

namespace {

bool WriteToOutput(const uint8_t* data, size_t size, void* context) {
    return static_cast<OutputFile*>(context)->Write(data, size);
}

// Why `image` cannot be a PPM: the file held only `rows_decoded` of its
// rows (the other formats show the missing ones as transparent black), or a
// pixel is not opaque; empty when it can.
std::string PpmProblem(const PixelImage& image, uint64_t rows_decoded) {
    const char use[] = "; use .pam or .png";
    if (rows_decoded < static_cast<uint64_t>(image.height))
        return "the image data ends early (" + std::to_string(rows_decoded) + " of " +
               std::to_string(image.height) + " rows decoded) and a PPM cannot show the missing rows as " +
               "transparent" + use;
    for (size_t i = 3; i < image.present_bytes; i += 4) {
        if (image.pixels[i] != 255) {
            const size_t pixel = i / 4, width = static_cast<size_t>(image.width);
            return "the picture is not opaque (the pixel at " + std::to_string(pixel % width) + "," +
                   std::to_string(pixel / width) + " has alpha " + std::to_string(image.pixels[i]) +
                   ") and a PPM has no transparency" + use;
        }
    }
    return std::string();
}

// `image` scaled to `to` into `scaled` (whose pixels it then points at);
// false when memory ran out.
bool Scale(PixelImage& image, Size to, std::unique_ptr<uint8_t[]>& scaled) {
    const uint64_t in_bytes = static_cast<uint64_t>(image.width) * 4 * static_cast<uint64_t>(image.height);
    const uint64_t out_bytes = static_cast<uint64_t>(to.width) * 4 * static_cast<uint64_t>(to.height);
    if (in_bytes > SIZE_MAX || out_bytes > SIZE_MAX)
        return false;
    // The resizer reads every pixel: a short stream's missing ones are
    // transparent black, as in the formats written unscaled.
    std::unique_ptr<uint8_t[]> whole;
    const uint8_t* pixels = image.pixels;
    if (image.present_bytes < in_bytes) {
        whole.reset(new (std::nothrow) uint8_t[static_cast<size_t>(in_bytes)]);
        if (!whole)
            return false;
        std::memcpy(whole.get(), image.pixels, image.present_bytes);
        std::memset(whole.get() + image.present_bytes, 0, static_cast<size_t>(in_bytes) - image.present_bytes);
        pixels = whole.get();
    }
    scaled.reset(new (std::nothrow) uint8_t[static_cast<size_t>(out_bytes)]);
    if (!scaled || !ResizeBgra(pixels, image.width, image.height, scaled.get(), to.width, to.height))
        return false;
    image.pixels = scaled.get();
    image.present_bytes = static_cast<size_t>(out_bytes);
    image.width = to.width;
    image.height = to.height;
    return true;
}

// The PAM or PPM of `image`; its missing pixels are transparent black.
bool WriteNetpbm(OutputFile& out, OutputFormat format, const PixelImage& image) {
    const size_t all = static_cast<size_t>(image.width) * 4 * static_cast<size_t>(image.height);
    if (format == OutputFormat::Ppm) // opaque, so whole
        return WritePpmHeader(out, image.width, image.height) && WriteRgb(out, image.pixels, image.present_bytes);
    return WritePamHeader(out, image.width, image.height) && WriteRgba(out, image.pixels, image.present_bytes) &&
           WriteZeros(out, all - image.present_bytes);
}

} // namespace

ImageWrite WriteImage(OutputFile& out, OutputFormat format, const uint8_t* stream, size_t size,
                      const StreamLayout& layout, uint64_t rows_decoded, uint32_t max_size, int threads,
                      std::string* error) {
    error->clear();
    PixelImage image;
    image.pixels = stream + kHeadersSize;
    image.present_bytes = static_cast<size_t>(std::min<uint64_t>(size - kHeadersSize, layout.pixel_bytes()));
    image.width = layout.width;
    image.height = layout.height;
    image.threads = threads;
    if (format == OutputFormat::Ppm) {
        *error = PpmProblem(image, rows_decoded);
        if (!error->empty())
            return ImageWrite::Refused;
    }
    std::unique_ptr<uint8_t[]> scaled;
    const Size to = FitWithin(layout.width, layout.height, max_size);
    if ((to.width != layout.width || to.height != layout.height) && !Scale(image, to, scaled)) {
        *error = kOutOfMemory;
        return ImageWrite::OutOfMemory;
    }
    if (format != OutputFormat::Png)
        return WriteNetpbm(out, format, image) ? ImageWrite::Written : ImageWrite::OutputFailed;
    if (EncodePng(image, WriteToOutput, &out, error))
        return ImageWrite::Written;
    if (error->empty())
        return ImageWrite::OutputFailed;
    return *error == kOutOfMemory ? ImageWrite::OutOfMemory : ImageWrite::EncoderFailed;
}

} // namespace tool
