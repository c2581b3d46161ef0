// What the tool knows of particular plug-ins beyond the translator
// interface: the early-end line of bmp and tga, and the refusals the man
// page explains. Nothing else in the tool reads a plug-in's words.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/registry/translate.h"
#include "host/output/stream_sinks.h"

namespace tool {

// The plug-in's "Image data ends early: R of H rows decoded" line (bmp,
// tga): false when it said none; else the rows it decoded wholly from the
// file (R).
bool EndsEarly(const std::vector<std::string>& messages, uint64_t* rows = nullptr);

// How much of the image the file held, as the host learns it: from the
// plug-in's line where it says one (a bmp or tga stream holds every row,
// those the file lacks transparent black), else from the stream's whole
// rows (a pcx or xpm stream that ends early stays short). `layout` may be
// null when the stream's headers are not known.
struct RowsHeld {
    bool incomplete = false;
    uint64_t rows = 0; // rows decoded from the file
};
RowsHeld HeldRows(const std::vector<std::string>& messages, const StreamLayout* layout);

// Whether the plug-in said, in the words bmp, tga and pcx print for an
// allocation they could not make, that memory ran out (xpm and xbm have no
// such words: their shortages reach the host as std::bad_alloc).
bool SaidOutOfMemory(const std::vector<std::string>& messages);

// " (see corvinel-translate(1), WHAT IS NOT DECODED: WHAT)" for a refusal the
// man page explains (an installed user has it; the README carries the same
// list), else empty.
std::string RefusalHint(const host::Plugin& plugin, const std::vector<std::string>& messages);

} // namespace tool
