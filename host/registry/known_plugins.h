// What the host knows of particular plug-ins beyond the translator
// interface, declared in one table (kKnownPlugins): which plug-in
// identification asks last, the lines of theirs the host reads, and the
// refusals the man page explains. Nothing else in the host names a plug-in
// or reads a plug-in's words.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "raw_stream.h"

namespace host {

struct Plugin;

// A refusal the man page explains under WHAT IS NOT DECODED: a file other
// programs open that a plug-in refuses by its format's rules, known by the
// plug-in's exact line. Lines that many faults share (a broken run, an
// impossible size) are not listed: they would point at the wrong reason.
struct KnownRefusal {
    const char* plugin;
    const char* line;
    const char* what; // the man page's entry
};

struct KnownPlugins {
    // Identification asks this plug-in after every other: its signature is
    // the weakest (a TGA header has no magic number, so many files pass it).
    const char* asked_last;
    // The start of the line bmp and tga say when the file ends before the
    // image does: "Image data ends early: R of H rows decoded". Their
    // streams hold every row, those the file lacks transparent black.
    const char* ends_early;
    // The line bmp, tga and pcx say for an allocation they could not make
    // (xpm and xbm have no such words: their shortages reach the host as
    // std::bad_alloc).
    const char* out_of_memory;
    const KnownRefusal* refusals;
    size_t refusal_count;
};
extern const KnownPlugins kKnownPlugins;

// Whether identification asks the plug-in named `name` last.
bool AskedLast(const std::string& name);

// Whether a plug-in said the image data ended early: false when it said
// none; else the rows it decoded wholly from the file go to `rows`.
bool EndsEarly(const std::vector<std::string>& messages, uint64_t* rows = nullptr);

// How much of the image the file held, as the host learns it: from the
// plug-in's early-end line where it says one, else from the stream's whole
// rows (a pcx or xpm stream that ends early stays short). `layout` may be
// null when the stream's headers are not known.
struct RowsHeld {
    bool incomplete = false;
    uint64_t rows = 0; // rows decoded from the file
};
RowsHeld HeldRows(const std::vector<std::string>& messages, const raw_stream::Layout* layout);

// Whether a plug-in said, in its words for an allocation it could not make,
// that memory ran out.
bool SaidOutOfMemory(const std::vector<std::string>& messages);

// " (see corvinel-translate(1), WHAT IS NOT DECODED: WHAT)" for a refusal the
// man page explains (an installed user has it; the README carries the same
// list), else empty.
std::string RefusalHint(const Plugin& plugin, const std::vector<std::string>& messages);

} // namespace host
