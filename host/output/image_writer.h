// Writing a whole decoded stream, gathered in memory, as PNG, PAM, PPM or
// PNM, scaled down first when --max-size asks for it. PPM and PNM take only
// opaque pictures; whether one is opaque (and which netpbm kind a PNM is) is
// known only once every pixel has been seen, so neither is ever written
// from a stream as it comes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "host/output/output_file.h"
#include "host/output/output_format.h"
#include "host/output/stream_sinks.h"

namespace tool {

// The size a width x height image is written at to fit max_size x max_size:
// unchanged when it fits already (or max_size is 0; never larger); else the
// longer side becomes max_size and the other is scaled in proportion,
// rounded to the nearest (halves up) and at least 1.
struct Size {
    int32_t width = 0, height = 0;
};
Size FitWithin(int32_t width, int32_t height, uint32_t max_size);

// Why --max-size cannot be given with this output format; empty when it can.
std::string MaxSizeProblem(OutputFormat format);

enum class ImageWrite {
    Written,
    OutputFailed,  // out.error() says why
    OutOfMemory,
    EncoderFailed, // `error` says why
    Refused,       // the picture cannot be written in this format: `error` says why
};

// Writes the stream (`size` bytes, headers included, with `layout` read from
// them) to `out` as `format` (Png, Pam, Ppm or Pnm), scaled down to fit
// `max_size` (0: as it is) by area averaging with alpha weighting. A PNG is
// compressed on up to `threads` threads. `rows_decoded` is how many rows
// the file held (the height when it held the whole image). Missing rows are
// transparent black; a PPM or PNM is refused for an incomplete image and for
// any pixel that is not opaque, before a byte of it is written. A PNM is the
// smallest netpbm file that holds the pixels exactly: PBM when every pixel
// is black or white, PGM when every pixel is grey, else PPM.
ImageWrite WriteImage(OutputFile& out, OutputFormat format, const uint8_t* stream, size_t size,
                      const StreamLayout& layout, uint64_t rows_decoded, uint32_t max_size, int threads,
                      std::string* error);

} // namespace tool
