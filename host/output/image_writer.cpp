#include "host/output/image_writer.h"

#include "host/output/netpbm.h"
#include "host/output/resize.h"
#include "host/png/encode.h"
#include "host/process/status.h"

#include <algorithm>
#include <cstdio>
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
           "use .png, .pam, .ppm or .pnm";
}

namespace {

bool WriteToOutput(const uint8_t* data, size_t size, void* context) {
    return static_cast<OutputFile*>(context)->Write(data, size);
}

// Why `image` cannot be a PPM or PNM (`name`): the file held only
// `rows_decoded` of its rows (the other formats show the missing ones as
// transparent black), or a pixel is not opaque; empty when it can.
std::string OpaqueProblem(const PixelImage& image, uint64_t rows_decoded, const std::string& name) {
    const char use[] = "; use .pam or .png";
    if (rows_decoded < static_cast<uint64_t>(image.height))
        return "the image data ends early (" + std::to_string(rows_decoded) + " of " +
               std::to_string(image.height) + " rows decoded) and a " + name +
               " cannot show the missing rows as transparent" + use;
    for (size_t i = 3; i < image.present_bytes; i += 4) {
        if (image.pixels[i] != 255) {
            const size_t pixel = i / 4, width = static_cast<size_t>(image.width);
            return "the picture is not opaque (the pixel at " + std::to_string(pixel % width) + "," +
                   std::to_string(pixel / width) + " has alpha " + std::to_string(image.pixels[i]) +
                   ") and a " + name + " has no transparency" + use;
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

// The smallest netpbm kind that holds every pixel of an opaque image exactly.
enum class PnmKind { Bitmap, Grey, Colour };

PnmKind KindOf(const PixelImage& image) {
    PnmKind kind = PnmKind::Bitmap;
    for (size_t i = 0; i + 4 <= image.present_bytes; i += 4) {
        const uint8_t* p = image.pixels + i;
        if (p[0] != p[1] || p[1] != p[2])
            return PnmKind::Colour;
        if (p[0] != 0 && p[0] != 255)
            kind = PnmKind::Grey;
    }
    return kind;
}

// A PBM (P4: one bit a pixel, 1 black, rows padded to a byte) or PGM (P5:
// the level) of an opaque image whose pixels are all grey, row by row.
bool WriteBitmapOrGrey(OutputFile& out, PnmKind kind, const PixelImage& image) {
    const size_t width = static_cast<size_t>(image.width), height = static_cast<size_t>(image.height);
    const bool bitmap = kind == PnmKind::Bitmap;
    const size_t row_bytes = bitmap ? (width + 7) / 8 : width;
    std::unique_ptr<uint8_t[]> row(new (std::nothrow) uint8_t[row_bytes]);
    if (!row)
        return false;
    char header[64];
    int size = std::snprintf(header, sizeof header, bitmap ? "P4\n%d %d\n" : "P5\n%d %d\n255\n", image.width,
                             image.height);
    if (size <= 0 || !out.Write(reinterpret_cast<const uint8_t*>(header), static_cast<size_t>(size)))
        return false;
    for (size_t y = 0; y < height; ++y) {
        const uint8_t* bgra = image.pixels + y * width * 4;
        if (bitmap) {
            std::memset(row.get(), 0, row_bytes);
            for (size_t x = 0; x < width; ++x)
                if (bgra[4 * x] == 0)
                    row[x / 8] = static_cast<uint8_t>(row[x / 8] | 0x80 >> (x % 8));
        } else {
            for (size_t x = 0; x < width; ++x)
                row[x] = bgra[4 * x];
        }
        if (!out.Write(row.get(), row_bytes))
            return false;
    }
    return true;
}

// The PAM, PPM or PNM of `image`; its missing pixels are transparent black
// (a PPM or PNM has none: it is opaque, so whole).
bool WriteNetpbm(OutputFile& out, OutputFormat format, const PixelImage& image) {
    const size_t all = static_cast<size_t>(image.width) * 4 * static_cast<size_t>(image.height);
    if (format == OutputFormat::Pnm) {
        PnmKind kind = KindOf(image);
        if (kind != PnmKind::Colour)
            return WriteBitmapOrGrey(out, kind, image);
    }
    if (format == OutputFormat::Ppm || format == OutputFormat::Pnm)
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
    if (format == OutputFormat::Ppm || format == OutputFormat::Pnm) {
        *error = OpaqueProblem(image, rows_decoded, format == OutputFormat::Ppm ? "PPM" : "PNM");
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
