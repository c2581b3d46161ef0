/*
 * Writes an image as a complete PNG, from the signature to the end chunk. EncodePng analyses the
 * pixels, plans the format from the result and prepares the strip pipeline before the first byte
 * goes to the sink. One ChunkWriter then carries all output in order.
 */
#include "host/png/encode.h"

#include "host/png/plan.h"
#include "host/png/strips.h"
#include "host/process/status.h"

#include <memory>
#include <new>

namespace tool {

namespace {

using namespace png;

bool WriteHeaderChunks(const Plan& plan, const PixelImage& image, ChunkWriter& writer) {
    static const uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    if (!writer.Put(kSignature, sizeof kSignature))
        return false;
    // Eight bytes for length and type, four for the checksum, and room for the largest palette
    // between them.
    uint8_t chunk[12 + 3 * ColourSet::kMax];
    uint8_t* data = chunk + 8;
    PutBE32(data, static_cast<uint32_t>(image.width));
    PutBE32(data + 4, static_cast<uint32_t>(image.height));
    data[8] = static_cast<uint8_t>(plan.depth);
    data[9] = plan.type;
    data[10] = data[11] = data[12] = 0; // deflate, adaptive filtering, no interlace
    if (!writer.PutChunk("IHDR", chunk, 13))
        return false;
    if (plan.type != kPalette)
        return true;
    for (int i = 0; i < plan.palette_size; ++i) {
        uint32_t c = plan.palette[i];
        // Palette words hold blue in the low byte, while PNG wants red first.
        data[3 * i] = static_cast<uint8_t>(c >> 16);
        data[3 * i + 1] = static_cast<uint8_t>(c >> 8);
        data[3 * i + 2] = static_cast<uint8_t>(c);
    }
    if (!writer.PutChunk("PLTE", chunk, 3 * static_cast<size_t>(plan.palette_size)))
        return false;
    if (plan.alpha_entries == 0)
        return true;
    // The plan puts non-opaque colours first; PNG takes entries past the end of this chunk as
    // opaque.
    for (int i = 0; i < plan.alpha_entries; ++i)
        data[i] = static_cast<uint8_t>(plan.palette[i] >> 24);
    return writer.PutChunk("tRNS", chunk, static_cast<size_t>(plan.alpha_entries));
}

} // namespace

bool EncodePng(const PixelImage& image, ByteSink sink, void* context, std::string* error) {
    // Checked before the casts, which would turn a negative size into a huge one.
    if (image.width <= 0 || image.height <= 0) {
        *error = "PNG encoding failed: the image has no pixels";
        return false;
    }
    const size_t width = static_cast<size_t>(image.width), height = static_cast<size_t>(image.height);
    // Allocated without throwing, so a shortage ends in the error text below.
    auto analysis = std::unique_ptr<Analysis>(new (std::nothrow) Analysis);
    auto plan = std::unique_ptr<Plan>(new (std::nothrow) Plan);
    if (!analysis || !plan || !AnalyseImage(image, width, height, image.threads, *analysis)) {
        *error = kOutOfMemory;
        return false;
    }
    MakePlan(*analysis, width, *plan);

    StripPipeline pipeline(image, *plan, analysis->colours);
    if (!pipeline.Prepare(image.threads)) {
        *error = kOutOfMemory;
        return false;
    }

    ChunkWriter writer(sink, context);
    if (!WriteHeaderChunks(*plan, image, writer))
        return false;
    switch (pipeline.Run(writer)) {
    case StripPipeline::kStopped:
        // `error` stays empty, which tells the caller that the sink stopped.
        return false;
    case StripPipeline::kFailed:
        *error = "PNG encoding failed";
        return false;
    case StripPipeline::kWritten:
        break;
    }
    // An empty chunk is only its 12 bytes of framing.
    uint8_t end[12];
    return writer.PutChunk("IEND", end, 0);
}

} // namespace tool
