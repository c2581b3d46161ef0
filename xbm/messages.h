// Every message of the xbm plug-in, each printed exactly as written here.
#pragma once

namespace xbm {

constexpr char kInvalidSize[] = "Sanity check of the XBM image failed (invalid size)\n";
constexpr char kLoadFailed16[] = "XBM loading failed\n";
constexpr char kLoadFailed8[] = "XBM loading failed 2\n";

} // namespace xbm
