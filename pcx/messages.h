// Every message of the pcx plug-in, each printed exactly as written here.
#pragma once

#include "plugin_messages.h"

namespace pcx {

constexpr char kWrongHeaderSize[] = "Unvalid header (wrong size)\n";
constexpr char kInvalidSize[] = "Sanity check of the header failed (invalid size)\n";
constexpr char kUnsupportedBpp[] = "Sanity check of the header failed (unsupported BPP)\n";
constexpr char kNoImageData[] = "Unable to read image data\n";
constexpr char kZeroCount[] = "Unable to read image data (count == 0 )\n";
constexpr char kNoPaletteData[] = "Unable to read palette data\n";
constexpr char kUnsupportedPlanes[] = "Unsupported number of colour planes (%d)\n";

// Printed alike by every plug-in.
using plugin_messages::kNoMemory;

} // namespace pcx
