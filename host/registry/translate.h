// Running one translator over a file, exactly as the host drives a plug-in:
// CreateTranslator, AddData in chunks with the final flag on the last, Read
// until drained; the stream's headers watched against the limits as the
// plug-in writes them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "host/registry/byte_buffer.h"
#include "host/registry/input_reader.h"
#include "host/registry/registry.h"
#include "host/registry/stream_memory.h"
#include "host/registry/stream_sink.h"
#include "pages.h"

namespace host {

// What the host checks of the stream's headers as the plug-in writes them
// (the decode runs inside one AddData call, so this is the only moment to
// stop an image that declares too much before it costs its memory).
struct StreamLimits {
    uint64_t max_pixels = 0;  // a header declaring more pixels ends the decode (0: none)
    bool header_only = false; // end the decode as soon as the headers are written
};

struct TranslateResult {
    int status = -1;            // AddData's final result: 0 decoded, -1 failed
    bool out_of_memory = false; // the decode ran out of memory (status -1)
    bool read_failed = false;   // the input could not be read (status -1; errno in read_error)
    int read_error = 0;
    bool sink_stopped = false;  // the sink refused bytes (status as decoded)
    uint64_t stream_size = 0;   // bytes Read handed out
    ByteBuffer stream;          // every byte Read handed out (the in-memory Translate)
    std::vector<std::string> messages; // the plug-in's dbprintf texts, in order
    // The stream's headers, once written (whether or not the decode went on).
    bool header_seen = false;
    int32_t width = 0, height = 0;
    bool too_large = false;       // they declared more than max_pixels: decode ended (status -1)
    bool header_stopped = false;  // header_only: decode ended after them (status -1)
};

// Runs one translator of `plugin` over the file: AddData in pieces of
// `chunk` bytes (0: the whole file in one final call), the last one final,
// then the stream collected: the blocks of its queue taken whole when the
// queue was handed over (a stream in one block becomes result.stream's
// storage), then Read until it returns 0. `result` is reused: its stream
// keeps its storage when the stream is gathered by copying. The plug-in's
// messages are captured into result.messages. With `memory`, a stream
// that fits the block it holds is written into that block, and a fresh one
// is faulted in ahead of the decoder by its populating threads (both in
// stream_memory.h).
void Translate(const Plugin& plugin, const uint8_t* data, size_t size, size_t chunk, TranslateResult& result,
               const StreamLimits& limits = StreamLimits(), StreamMemory* memory = nullptr);

// The same over an input being read: pieces of `chunk` bytes (0: blocks of
// the reader's size), each read just before it is fed; the stream goes to
// `sink` as it is collected (blocks handed over through StreamSink::Take,
// the rest drained). The translator, and with it its copy of the
// input, is gone when this returns.
void Translate(const Plugin& plugin, InputReader& input, size_t chunk, StreamSink& sink, TranslateResult& result,
               const StreamLimits& limits = StreamLimits(), StreamMemory* memory = nullptr);

// The size of the blocks an InputReader is fed in when no chunk is given.
// One huge page: a memory file fed in such blocks keeps its huge pages.
constexpr size_t kFeedBlock = pages::kHugePage;

} // namespace host
