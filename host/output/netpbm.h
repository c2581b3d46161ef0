// The netpbm writers' pieces, on BGRA pixels, into an output file.
#pragma once

#include <cstddef>
#include <cstdint>

#include "host/output/output_file.h"

namespace tool {

// The netpbm writers' pieces, on BGRA pixels: a PAM (RGB_ALPHA) or PPM (P6,
// maxval 255) header, the pixels as RGBA or as RGB (alpha dropped), and
// `size` zero bytes. False when the output failed (its error() says why).
bool WritePamHeader(OutputFile& out, int32_t width, int32_t height);
bool WritePpmHeader(OutputFile& out, int32_t width, int32_t height);
bool WriteRgba(OutputFile& out, const uint8_t* bgra, size_t size);
bool WriteRgb(OutputFile& out, const uint8_t* bgra, size_t size);
bool WriteZeros(OutputFile& out, size_t size);

} // namespace tool
