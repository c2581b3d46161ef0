// Every message of the tga plug-in, each printed exactly as written here.
#pragma once

#include "plugin_messages.h"

namespace tga {

// Texts that the decoder passes to dbprintf just before it gives up on a file and returns failure.
constexpr char kNoHeader[] = "Unable to read image header\n";
constexpr char kInvalidSize[] = "TGA image has invalid dimensions\n";
constexpr char kInterleaved[] = "TGA image type not supported 6\n";
constexpr char kRefusedMapped[] = "TGA image type not supported 1\n";
constexpr char kRefusedTruecolor[] = "TGA image type not supported 2\n";
// The digit is no image type: type 10 at a depth of 8 prints 3, while types 3 and 11 at 24 print
// 4.
constexpr char kRefusedTruecolorRle[] = "TGA image type not supported 3\n";
constexpr char kRefusedGrey[] = "TGA image type not supported 4\n";
constexpr char kRefusedType[] = "TGA image type not supported 5\n";
constexpr char kEntrySize[] = "Unexpected bitdepth for colourmap entries\n";
constexpr char kUnknownType[] = "Unknown image type when parsing\n";
// Serves as the format string itself, with image_type as its argument; the other texts defined
// here are printed through "%s".
constexpr char kUnknownTypeRle[] = "Unknown image type when parsing %d\n";
constexpr char kGreyDepth[] = "Unexpected bitdepth for gray colour image\n";
constexpr char kTruecolorDepth[] = "Unexpected bitdepth for true colour image\n";

// Printed alike by every plug-in.
using plugin_messages::kNoMemory;
using plugin_messages::kEndsEarly;

} // namespace tga
