/*
 * Formats each message into a string of exactly the needed size, then gives it to the calling
 * thread's sink, else to the process-wide one, else to stderr.
 */
#include "os/debug.h"

#include <cstdio>
#include <mutex>
#include <string>

namespace {

struct Sink {
    os::DebugSink sink = nullptr;
    void* context = nullptr;
};

std::mutex g_lock;
Sink g_sink;
thread_local Sink t_sink;

} // namespace

namespace os {

void SetDebugSink(DebugSink sink, void* context) {
    std::lock_guard<std::mutex> hold(g_lock);
    g_sink = Sink{sink, context};
}

void SetThreadDebugSink(DebugSink sink, void* context) { t_sink = Sink{sink, context}; }

} // namespace os

extern "C" int dbprintf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list again;
    // Measuring uses up `args`, so the second pass needs its own copy.
    va_copy(again, args);
    int length = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    if (length < 0) {
        va_end(again);
        return length;
    }
    std::string text(static_cast<size_t>(length) + 1, '\0');
    std::vsnprintf(&text[0], text.size(), format, again);
    va_end(again);
    text.resize(static_cast<size_t>(length));

    if (t_sink.sink) {
        t_sink.sink(text.c_str(), t_sink.context);
        return length;
    }
    // Held through the call, so messages from several threads do not overlap; the mutex is not
    // recursive, so a process-wide sink must not call SetDebugSink.
    std::lock_guard<std::mutex> hold(g_lock);
    if (g_sink.sink)
        g_sink.sink(text.c_str(), g_sink.context);
    else
        std::fputs(text.c_str(), stderr);
    return length;
}
