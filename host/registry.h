// The translator registry: loads plug-ins with dlopen, identifies files and
// runs a translator over them, exactly as the host drives a plug-in:
// Identify on the first bytes, CreateTranslator, AddData in chunks with the
// final flag on the last, Read until drained.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "os/translator.h"
#include "pages.h"

namespace host {

struct Plugin {
    std::string name; // file name without ".so": "bmp"
    std::string path;
    void* handle = nullptr;
    os::TranslatorNode* node = nullptr;
    os::TranslatorInfo info;
};

// A "*.so" of a plug-in folder that could not be loaded, with the loader's reason.
struct LoadFailure {
    std::string path;
    std::string reason;
};

// The first bytes offered to Identify; more are offered while a node answers -1.
constexpr size_t kIdentifySample = 64 * 1024;

class InputReader;

class Registry {
public:
    Registry() = default;
    ~Registry();
    Registry(const Registry&) = delete;
    Registry& operator=(const Registry&) = delete;

    // Loads every "*.so" of `dir` that exports get_translator_count and
    // get_translator_node. Returns false (with `error`, and errno kept) when
    // the folder cannot be read. Files that fail to load are recorded in
    // Failures() and, when given, appended to `warnings`. Both throw
    // std::bad_alloc when memory runs out, in the loader as anywhere else: a
    // plug-in that could not be loaded for want of memory is no failure of
    // its file.
    bool LoadDirectory(const std::string& dir, std::string* error, std::vector<std::string>* warnings = nullptr);
    bool LoadFile(const std::string& path, std::string* error);

    // In identification order: by name, the weakest signatures (tga) last.
    const std::vector<std::unique_ptr<Plugin>>& Plugins() const { return m_plugins; }
    const std::vector<LoadFailure>& Failures() const { return m_failures; }
    const Plugin* Find(const std::string& name) const;

    // Offers the first kIdentifySample bytes (or all, when fewer) to every
    // node, more of them while a node answers -1 and the input has more;
    // null when no node recognises it.
    const Plugin* Identify(const uint8_t* data, size_t size) const;
    // The same over an input that is still being read: the sample grows by
    // reading on. Null with input.error() set when reading failed.
    const Plugin* Identify(InputReader& input) const;

private:
    template <class More>
    const Plugin* IdentifyGrowing(const uint8_t*& data, size_t& size, More more) const;
    void Sort();
    std::vector<std::unique_ptr<Plugin>> m_plugins;
    std::vector<LoadFailure> m_failures;
};

// A growable byte buffer that keeps its storage between uses and never
// initialises what it will overwrite anyway. Its storage comes from the page
// allocator, so a whole stream gathered here costs few page faults and goes
// back to the system when released. Throws std::bad_alloc when it cannot grow.
class ByteBuffer {
public:
    ByteBuffer() = default;
    ~ByteBuffer() { Release(); }
    ByteBuffer(const ByteBuffer&) = delete;
    ByteBuffer& operator=(const ByteBuffer&) = delete;

    uint8_t* data() { return m_data; }
    const uint8_t* data() const { return m_data; }
    size_t size() const { return m_size; }
    size_t capacity() const { return m_capacity; }
    bool empty() const { return m_size == 0; }
    void clear() { m_size = 0; }
    // Makes room for `extra` more bytes after size() and returns where they go.
    uint8_t* Grow(size_t extra);
    void Commit(size_t added) { m_size += added; }
    // Drops the first `count` bytes, keeping the storage.
    void Consume(size_t count);
    // Gives the storage back.
    void Release();

private:
    uint8_t* m_data = nullptr;
    size_t m_size = 0;
    size_t m_capacity = 0;
};

// An input read in large blocks as it is fed (a file or a pipe; the
// descriptor is the caller's). The bytes read for identification stay until
// they are fed; the host never holds more than a block beyond them.
class InputReader {
public:
    explicit InputReader(int fd) : m_fd(fd) {}

    // Reads on until the sample holds at least `size` bytes or the input
    // ends. False on a read error (error() has its errno).
    bool FillSample(size_t size);
    const uint8_t* sample() const { return m_buffer.data(); }
    size_t sample_size() const { return m_buffer.size(); }
    bool at_end() const { return m_eof; }
    int error() const { return m_error; }
    uint64_t bytes_read() const { return m_read; }
    // Reading more than `bytes` (0: no limit) fails with EFBIG; no more than
    // one byte beyond the limit is read.
    void SetLimit(uint64_t bytes) { m_limit = bytes; }

    // The next piece of at most `max` bytes (max > 0), in order; `last` is
    // set on the final one (an empty input gives one empty, last piece).
    // False on a read error. A piece stays valid until the next call.
    bool Next(size_t max, const uint8_t*& data, size_t& size, bool& last);
    // Gives the block's storage back once the last piece has been used.
    void Release() {
        m_buffer.Release();
        m_handed = 0;
    }

private:
    int m_fd;
    ByteBuffer m_buffer;
    size_t m_handed = 0; // bytes at the front of m_buffer already handed out
    uint64_t m_read = 0;
    uint64_t m_limit = 0;
    bool m_eof = false;
    int m_error = 0;
};

// Where a drained stream goes. Room hands out space for up to `want` bytes
// (at least one), Commit takes the `size` bytes Read put there; Commit
// returns false to stop the draining (the sink keeps its own record of why).
// Either may throw std::bad_alloc.
class StreamSink {
public:
    virtual ~StreamSink() = default;
    virtual uint8_t* Room(size_t want, size_t& room) = 0;
    virtual bool Commit(size_t size) = 0;
};

// Gathers the stream in one buffer, sized once from what the translator
// announces after the decode.
class BufferSink : public StreamSink {
public:
    explicit BufferSink(ByteBuffer& buffer) : m_buffer(buffer) {}
    uint8_t* Room(size_t want, size_t& room) override;
    bool Commit(size_t size) override;

private:
    ByteBuffer& m_buffer;
};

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
// then Read until it returns 0. `result` is reused: its stream keeps its
// storage. The plug-in's messages are captured into result.messages.
void Translate(const Plugin& plugin, const uint8_t* data, size_t size, size_t chunk, TranslateResult& result,
               const StreamLimits& limits = StreamLimits());

// The same over an input being read: pieces of `chunk` bytes (0: blocks of
// the reader's size), each read just before it is fed; the stream goes to
// `sink` as it is drained. The translator, and with it its copy of the
// input, is gone when this returns.
void Translate(const Plugin& plugin, InputReader& input, size_t chunk, StreamSink& sink, TranslateResult& result,
               const StreamLimits& limits = StreamLimits());

// The size of the blocks an InputReader is fed in when no chunk is given.
// One huge page: a memory file fed in such blocks keeps its huge pages.
constexpr size_t kFeedBlock = pages::kHugePage;

} // namespace host
