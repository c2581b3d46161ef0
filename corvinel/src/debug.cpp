/*
 * Formats printf-style messages and hands each text to one receiver: the calling thread's sink if
 * set, else the process-wide sink, else stderr.
 */
#include "os/debug.h"

#include <atomic>
#include <cstdio>
#include <string>

namespace {

struct Sink {
    os::DebugSink sink;
    void* context;
};

std::atomic<Sink*> g_sink{nullptr};
thread_local Sink t_sink{nullptr, nullptr};

void Deliver(const char* text) {
    if (t_sink.sink) {
        t_sink.sink(text, t_sink.context);
        return;
    }
    // Acquire pairs with the release store in SetDebugSink: a thread that sees the new pointer
    // also sees its filled record.
    Sink* global = g_sink.load(std::memory_order_acquire);
    if (global && global->sink) {
        global->sink(text, global->context);
        return;
    }
    std::fputs(text, stderr);
}

} // namespace

namespace os {

void SetDebugSink(DebugSink sink, void* context) {
    // Sinks are installed rarely (once per host); the old record is kept
    // alive so a concurrent dbprintf never reads freed memory.
    Sink* fresh = sink ? new Sink{sink, context} : nullptr;
    g_sink.store(fresh, std::memory_order_release);
}

// A null sink sends this thread's messages back to the process-wide one.
void SetThreadDebugSink(DebugSink sink, void* context) { t_sink = Sink{sink, context}; }

} // namespace os

extern "C" int dbprintf(const char* format, ...) {
    char small[512];
    va_list args;
    va_start(args, format);
    // The first vsnprintf uses up args, so formatting a long text again needs this copy.
    va_list again;
    va_copy(again, args);
    int length = std::vsnprintf(small, sizeof small, format, args);
    va_end(args);
    if (length < 0) {
        va_end(again);
        return length;
    }
    // length leaves out the terminator: 511 characters fit the 512 bytes, 512 do not.
    if (static_cast<size_t>(length) < sizeof small) {
        va_end(again);
        Deliver(small);
        return length;
    }
    std::string large(static_cast<size_t>(length) + 1, '\0');
    std::vsnprintf(&large[0], large.size(), format, again);
    va_end(again);
    large.resize(static_cast<size_t>(length));
    Deliver(large.c_str());
    return length;
}
