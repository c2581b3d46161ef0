// Every message of the xpm plug-in, each printed exactly as written here.
#pragma once

namespace xpm {

constexpr char kNoHeader[] = "Unable to read XPM header\n";
constexpr char kInvalidHeader[] = "Invalid XPM header\n";
constexpr char kInvalidSize[] = "Sanity check of the XPM image failed (invalid size)\n";
constexpr char kInvalidCharsPerPixel[] =
    "Sanity check of the XPM image failed (invalid number of characters per pixel)\n";
constexpr char kNoColourmap[] = "Unable to read XPM colourmap\n";

} // namespace xpm
