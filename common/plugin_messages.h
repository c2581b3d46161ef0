// The messages every plug-in prints alike, each exactly as written here. A
// format's own table (<format>/messages.h) names the ones it prints beside
// its own.
#pragma once

namespace plugin_messages {

constexpr char kNoMemory[] = "Unable to allocate enough memory\n";
// Informational: the stream still holds every row; the rows the file lacks
// are transparent black.
constexpr char kEndsEarly[] = "Image data ends early: %d of %d rows decoded\n";

} // namespace plugin_messages
