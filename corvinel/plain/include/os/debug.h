// dbprintf: the host's printf-style debug output. Every plug-in diagnostic
// goes through it. A host (or a test) chooses where the text goes: a
// process-wide sink, or a sink for the calling thread only, which takes
// precedence (parallel decodes keep their messages apart that way).
#pragma once

#include <cstdarg>

extern "C" int dbprintf(const char* format, ...) __attribute__((format(printf, 1, 2)));

namespace os {

// Receives one formatted dbprintf text, exactly as the caller formatted it.
using DebugSink = void (*)(const char* text, void* context);

// Process-wide sink; null restores the default (stderr).
void SetDebugSink(DebugSink sink, void* context);
// Sink for the calling thread only; null removes it.
void SetThreadDebugSink(DebugSink sink, void* context);

} // namespace os
