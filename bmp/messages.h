// Every message of the bmp plug-in, each printed exactly as written here.
#pragma once

#include "plugin_messages.h"

namespace bmp {

// Texts holding a conversion are themselves the dbprintf format, with one argument cast to match;
// the others are printed through "%s".
constexpr char kNoFileHeader[] = "Unable to read file header\n";
constexpr char kNoHeaderSize[] = "Unable to read header size\n";
constexpr char kNoMSHeader[] = "Unable to read file MS header\n";
// Also refuses a negative height when compression is 1 or 2.
constexpr char kMSInvalidSize[] = "Sanity check of the MS header failed (invalid size)\n";
constexpr char kMSInvalidPlanes[] = "Sanity check of the MS header failed (invalid number of planes)\n";
constexpr char kMSInvalidType[] = "Sanity check of the MS header failed (invalid type)\n";
constexpr char kMSInvalidImageSize[] = "Sanity check of the MS header failed (invalid image size)\n";
// A clr_used of 0 otherwise selects the full table, yet with a nonzero clr_important it is refused
// here.
constexpr char kMSInvalidColoursUsed[] = "Sanity check of the MS header failed (invalid nujmber of colours used)\n";
// Printed for offsets below 26, the 14-byte file header plus 12.
constexpr char kOS2WrongDataOffset[] = "Sanity check of the OS/2 header failed (wrong data offset %d bytes)\n";
constexpr char kNoOS2Header[] = "Unable to read header";
constexpr char kOS2InvalidSize[] = "Sanity check of the OS/2 header failed (invalid size)\n";
constexpr char kOS2InvalidPlanes[] = "Sanity check of the OS/2 header failed (invalid number of planes)\n";
constexpr char kOS2InvalidType[] = "Sanity check of the OS/2 header failed (invalid type)\n";
constexpr char kUnsupportedHeaderSize[] = "Unsupported header size (%d bytes)\n";
constexpr char kNoPalette[] = "Not enough data for palette\n";
// Printed before the skip is tried, and not for a zero gap: offset 70 with a table end of 54 gives
// 16.
constexpr char kSkipping[] = "Skiping %lld number of bytes\n";
constexpr char kCannotSkip[] = "Unable to skip %lld bytes\n";
// Comes from the first RLE pass, after the stream headers but before any row is written.
constexpr char kBadRle[] = "Error while parsing compressed BMP\n";

// Printed alike by every plug-in.
using plugin_messages::kNoMemory;
using plugin_messages::kEndsEarly;

} // namespace bmp
