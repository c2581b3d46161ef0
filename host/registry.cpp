#include "host/registry.h"

#include <dirent.h>
#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "os/debug.h"
#include "os/queue_watch.h"
#include "pages.h"
#include "raw_stream.h"

namespace host {

namespace {

using CountFn = int (*)();
using NodeFn = os::TranslatorNode* (*)(int);

// Plug-ins whose signature is weakest are asked last.
bool IsWeakSignature(const std::string& name) { return name == "tga"; }

std::string StemOf(const std::string& path) {
    size_t slash = path.rfind('/');
    std::string file = slash == std::string::npos ? path : path.substr(slash + 1);
    size_t dot = file.rfind(".so");
    return dot == std::string::npos ? file : file.substr(0, dot);
}

void CaptureMessage(const char* text, void* context) {
    static_cast<std::vector<std::string>*>(context)->emplace_back(text);
}

// Whether a failed dlopen or dlsym ran out of memory. The loader reports
// its own allocation failures in its message ("Cannot allocate memory", or
// "out of memory" when even the message could not be made), but not every
// one: a name or a descriptor it could not allocate is said as a file that
// cannot be opened, with whatever reason its own errno last held. The C
// library's allocator sets errno to ENOMEM on every failure, so errno,
// cleared before the call, tells those apart.
bool RanOutOfMemory(int error_number, const char* reason) {
    if (error_number == ENOMEM)
        return true;
    return reason && (std::strstr(reason, std::strerror(ENOMEM)) || std::strstr(reason, "out of memory"));
}

struct CloseDir {
    void operator()(DIR* dir) const { closedir(dir); }
};

// Routes the calling thread's dbprintf texts into `messages` while alive.
class CaptureMessages {
public:
    explicit CaptureMessages(std::vector<std::string>& messages) { os::SetThreadDebugSink(CaptureMessage, &messages); }
    ~CaptureMessages() { os::SetThreadDebugSink(nullptr, nullptr); }
    CaptureMessages(const CaptureMessages&) = delete;
    CaptureMessages& operator=(const CaptureMessages&) = delete;
};

// Reads until the whole range is filled or the input ends; -1 on an error.
ssize_t ReadFully(int fd, uint8_t* into, size_t size) {
    size_t done = 0;
    while (done < size) {
        ssize_t got = read(fd, into + done, size - done);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (got == 0)
            break;
        done += static_cast<size_t>(got);
    }
    return static_cast<ssize_t>(done);
}

void ResetResult(TranslateResult& result) {
    result.header_seen = result.too_large = result.header_stopped = false;
    result.width = result.height = 0;
    result.status = -1;
    result.out_of_memory = false;
    result.read_failed = false;
    result.read_error = 0;
    result.sink_stopped = false;
    result.stream_size = 0;
    result.messages.clear();
}

// Hands `size` bytes to `sink` through its own room.
bool CopyInto(StreamSink& sink, const uint8_t* data, size_t size) {
    while (size > 0) {
        size_t room = 0;
        uint8_t* into = sink.Room(size, room);
        size_t take = std::min(room, size);
        std::memcpy(into, data, take);
        if (!sink.Commit(take))
            return false;
        data += take;
        size -= take;
    }
    return true;
}

// Whether the stream's headers declare more than `max_pixels` (0: no limit).
bool OverLimit(const raw_stream::Layout& layout, uint64_t max_pixels) {
    return max_pixels && static_cast<uint64_t>(layout.width) * static_cast<uint64_t>(layout.height) > max_pixels;
}

// The size the stream's headers declare, in `result`.
void RecordHeaders(const raw_stream::Layout& layout, TranslateResult& result) {
    result.header_seen = true;
    result.width = layout.width;
    result.height = layout.height;
}

// The headers of a stream whose queue the host could not watch (a plug-in
// that made it after CreateTranslator), read as they drain: one that
// declares more than the limit ends the draining, so the image is still not
// converted, though it was decoded.
class DrainedHeaders {
public:
    DrainedHeaders(const StreamLimits& limits, TranslateResult& result) : m_limits(limits), m_result(result) {}
    // False once the headers declare too much.
    bool Take(const uint8_t* data, size_t size) {
        if (m_result.header_seen || !m_limits.max_pixels || m_have >= sizeof m_bytes)
            return true;
        const size_t take = std::min(size, sizeof m_bytes - m_have);
        std::memcpy(m_bytes + m_have, data, take);
        m_have += take;
        raw_stream::Layout layout;
        if (raw_stream::ReadLayout(m_bytes, m_have, layout) != raw_stream::LayoutError::None)
            return true;
        // Within the limit, the headers are not recorded: the whole stream
        // answers for such a plug-in.
        if (!OverLimit(layout, m_limits.max_pixels))
            return true;
        RecordHeaders(layout, m_result);
        m_result.too_large = true;
        m_result.status = -1;
        return false;
    }

private:
    const StreamLimits& m_limits;
    TranslateResult& m_result;
    uint8_t m_bytes[raw_stream::kHeadersBytes];
    size_t m_have = 0;
};

// Reads the decoded stream out into `sink`: what AvailableDataSize announces
// straight into the sink's room, then on through a small probe until Read
// itself says the stream is exhausted (so a sink sized from the
// announcement is never asked to grow for nothing). A stream the host
// could not watch is held to the limits here.
void Drain(os::Translator& translator, StreamSink& sink, TranslateResult& result, const StreamLimits& limits) {
    DrainedHeaders headers(limits, result);
    for (;;) {
        size_t want = std::min<size_t>(translator.AvailableDataSize(), INT32_MAX);
        bool more;
        if (want > 0) {
            size_t room = 0;
            uint8_t* into = sink.Room(want, room);
            int got = translator.Read(into, static_cast<uint32_t>(std::min<size_t>(room, INT32_MAX)));
            if (got <= 0)
                return;
            if (!headers.Take(into, static_cast<size_t>(got)))
                return;
            result.stream_size += static_cast<size_t>(got);
            more = sink.Commit(static_cast<size_t>(got));
        } else {
            uint8_t probe[4096];
            int got = translator.Read(probe, sizeof probe);
            if (got <= 0)
                return;
            if (!headers.Take(probe, static_cast<size_t>(got)))
                return;
            result.stream_size += static_cast<size_t>(got);
            more = CopyInto(sink, probe, static_cast<size_t>(got));
        }
        if (!more) {
            result.sink_stopped = true;
            return;
        }
    }
}

} // namespace

Registry::~Registry() {
    // Nodes are statics of their plug-ins and die with them.
    for (auto& plugin : m_plugins)
        if (plugin->handle)
            dlclose(plugin->handle);
}

bool Registry::LoadFile(const std::string& path, std::string* error) {
    errno = 0;
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        int saved = errno;
        const char* reason = dlerror();
        if (RanOutOfMemory(saved, reason))
            throw std::bad_alloc();
        if (error)
            *error = reason ? reason : path + ": cannot be loaded";
        return false;
    }
    // Closes the handle on every way out until the plug-in is registered.
    std::unique_ptr<void, int (*)(void*)> guard(handle, dlclose);
    errno = 0;
    auto count = reinterpret_cast<CountFn>(dlsym(handle, "get_translator_count"));
    auto node_of = reinterpret_cast<NodeFn>(dlsym(handle, "get_translator_node"));
    if (!count || !node_of) {
        int saved = errno;
        if (RanOutOfMemory(saved, dlerror()))
            throw std::bad_alloc();
    }
    if (!count || !node_of || count() < 1) {
        if (error)
            *error = path + ": not a translator plug-in";
        return false;
    }
    os::TranslatorNode* node = node_of(0);
    if (!node) {
        if (error)
            *error = path + ": plug-in has no translator node";
        return false;
    }
    auto plugin = std::make_unique<Plugin>();
    plugin->name = StemOf(path);
    plugin->path = path;
    plugin->node = node;
    plugin->info = node->GetTranslatorInfo();
    if (Find(plugin->name)) {
        if (error)
            *error = path + ": a plug-in named " + plugin->name + " is already loaded";
        return false;
    }
    m_plugins.push_back(std::move(plugin));
    m_plugins.back()->handle = guard.release();
    Sort();
    return true;
}

bool Registry::LoadDirectory(const std::string& dir, std::string* error, std::vector<std::string>* warnings) {
    std::vector<std::string> files;
    {
        std::unique_ptr<DIR, CloseDir> folder(opendir(dir.c_str()));
        if (!folder) {
            int saved = errno;
            if (error)
                *error = dir + ": " + std::strerror(saved);
            errno = saved;
            return false;
        }
        while (dirent* entry = readdir(folder.get())) {
            size_t length = std::strlen(entry->d_name);
            if (length > 3 && std::strcmp(entry->d_name + length - 3, ".so") == 0)
                files.push_back(dir + "/" + entry->d_name);
        }
    }
    std::sort(files.begin(), files.end());
    for (const auto& file : files) {
        std::string problem;
        if (LoadFile(file, &problem))
            continue;
        m_failures.push_back(LoadFailure{file, problem});
        if (warnings)
            warnings->push_back(problem);
    }
    return true;
}

void Registry::Sort() {
    std::stable_sort(m_plugins.begin(), m_plugins.end(), [](const auto& a, const auto& b) {
        bool weak_a = IsWeakSignature(a->name), weak_b = IsWeakSignature(b->name);
        if (weak_a != weak_b)
            return weak_b;
        return a->name < b->name;
    });
}

const Plugin* Registry::Find(const std::string& name) const {
    for (const auto& plugin : m_plugins)
        if (plugin->name == name)
            return plugin.get();
    return nullptr;
}

// `more(offered)` makes a longer sample available (updating data and size)
// and returns false when there is none.
template <class More>
const Plugin* Registry::IdentifyGrowing(const uint8_t*& data, size_t& size, More more) const {
    static const os::String empty;
    size_t offered = std::min(size, kIdentifySample);
    for (;;) {
        int len = static_cast<int>(std::min<size_t>(offered, INT32_MAX));
        const Plugin* pick = nullptr;
        bool undecided_before_pick = false;
        for (const auto& plugin : m_plugins) {
            int answer = plugin->node->Identify(empty, empty, data, len);
            if (answer == 0) {
                pick = plugin.get();
                break;
            }
            if (answer == -1)
                undecided_before_pick = true;
        }
        // A node that wants more bytes outranks a later node that already
        // said yes; give it the longer sample while the input has one.
        if (undecided_before_pick && offered < INT32_MAX) {
            size_t want = std::min<size_t>(std::max<size_t>(offered * 2, 1), INT32_MAX);
            if (offered < size || more(want)) {
                offered = std::min(want, size);
                continue;
            }
        }
        return pick;
    }
}

const Plugin* Registry::Identify(const uint8_t* data, size_t size) const {
    return IdentifyGrowing(data, size, [](size_t) { return false; });
}

const Plugin* Registry::Identify(InputReader& input) const {
    if (!input.FillSample(kIdentifySample))
        return nullptr;
    const uint8_t* data = input.sample();
    size_t size = input.sample_size();
    bool failed = false;
    const Plugin* pick = IdentifyGrowing(data, size, [&](size_t want) {
        if (input.at_end())
            return false;
        if (!input.FillSample(want)) {
            failed = true;
            return false;
        }
        data = input.sample();
        size = input.sample_size();
        return true;
    });
    return failed ? nullptr : pick;
}

uint8_t* ByteBuffer::Grow(size_t extra) {
    if (m_capacity - m_size < extra) {
        if (extra > SIZE_MAX - m_size)
            throw std::bad_alloc();
        size_t capacity = std::max(m_size + extra, m_capacity > SIZE_MAX / 2 ? SIZE_MAX : m_capacity * 2);
        void* bigger = m_data ? pages::Reallocate(m_data, m_capacity, capacity) : pages::Allocate(capacity);
        if (!bigger)
            throw std::bad_alloc();
        m_data = static_cast<uint8_t*>(bigger);
        m_capacity = capacity;
    }
    return m_data + m_size;
}

void ByteBuffer::Consume(size_t count) {
    count = std::min(count, m_size);
    if (count < m_size)
        std::memmove(m_data, m_data + count, m_size - count);
    m_size -= count;
}

void ByteBuffer::Release() {
    if (m_data)
        pages::Free(m_data, m_capacity);
    m_data = nullptr;
    m_size = m_capacity = 0;
}

bool InputReader::FillSample(size_t size) {
    while (!m_eof && m_buffer.size() < size) {
        size_t want = size - m_buffer.size();
        if (m_limit)
            want = static_cast<size_t>(std::min<uint64_t>(want, m_limit + 1 - m_read));
        ssize_t got = ReadFully(m_fd, m_buffer.Grow(want), want);
        if (got < 0) {
            m_error = errno;
            return false;
        }
        m_buffer.Commit(static_cast<size_t>(got));
        m_read += static_cast<uint64_t>(got);
        if (m_limit && m_read > m_limit) {
            m_error = EFBIG;
            return false;
        }
        if (static_cast<size_t>(got) < want)
            m_eof = true;
    }
    return true;
}

bool InputReader::Next(size_t max, const uint8_t*& data, size_t& size, bool& last) {
    // Pieces are handed from the front of the buffer; once what is left of
    // it fits in one piece, it moves to the front and the buffer is refilled
    // to one byte beyond a piece, which tells whether that piece is the last.
    size_t left = m_buffer.size() - m_handed;
    if (left <= max) {
        m_buffer.Consume(m_handed);
        m_handed = 0;
        if (!FillSample(max + 1))
            return false;
        left = m_buffer.size();
    }
    size = std::min(left, max);
    data = m_buffer.data() + m_handed;
    m_handed += size;
    last = m_eof && m_handed == m_buffer.size();
    return true;
}

uint8_t* BufferSink::Room(size_t want, size_t& room) {
    room = want;
    return m_buffer.Grow(want);
}

bool BufferSink::Commit(size_t size) {
    m_buffer.Commit(size);
    return true;
}

namespace {

// Watches the queues of one translator for the stream's headers and applies
// `limits` to them. A queue whose first bytes are not a stream's headers, or
// are the file's own first bytes (an input queue holding the file as fed,
// however much it looks like a stream), is left alone.
class HeaderWatch : public os::QueueWatch {
public:
    HeaderWatch(const StreamLimits& limits, TranslateResult& result) : m_limits(limits), m_result(result) {}

    // The file's bytes, as they are about to go to AddData.
    void Fed(const uint8_t* data, size_t size) {
        const size_t take = std::min(size, sizeof m_fed - m_fed_size);
        if (take)
            std::memcpy(m_fed + m_fed_size, data, take);
        m_fed_size += take;
    }

    Verdict Written(const uint8_t* first, size_t size) override {
        raw_stream::Layout layout;
        const raw_stream::LayoutError error = raw_stream::ReadLayout(first, size, layout);
        if (error == raw_stream::LayoutError::Short)
            return Verdict::Watching;
        if (error != raw_stream::LayoutError::None || m_result.header_seen || HoldsTheFile(first, size))
            return Verdict::Done;
        RecordHeaders(layout, m_result);
        if (OverLimit(layout, m_limits.max_pixels)) {
            m_result.too_large = true;
            return Verdict::Refuse;
        }
        if (m_limits.header_only) {
            m_result.header_stopped = true;
            return Verdict::Refuse;
        }
        return Verdict::Done;
    }
    // The decode was ended by a verdict, not by a real shortage.
    bool ended() const { return m_result.too_large || m_result.header_stopped; }

private:
    bool HoldsTheFile(const uint8_t* first, size_t size) const {
        return size <= m_fed_size && std::memcmp(first, m_fed, size) == 0;
    }

    const StreamLimits& m_limits;
    TranslateResult& m_result;
    uint8_t m_fed[kShownBytes];
    size_t m_fed_size = 0;
};

// A translator of `plugin`; its queues are watched when `limits` ask for it.
std::unique_ptr<os::Translator> Create(const Plugin& plugin, const StreamLimits& limits, HeaderWatch& watch) {
    if (!limits.max_pixels && !limits.header_only)
        return std::unique_ptr<os::Translator>(plugin.node->CreateTranslator());
    os::QueueWatchScope scope(&watch);
    return std::unique_ptr<os::Translator>(plugin.node->CreateTranslator());
}

// A bad_alloc out of a translation: a verdict of the watch, or a shortage.
void Ended(const HeaderWatch& watch, TranslateResult& result) {
    result.status = -1;
    result.out_of_memory = !watch.ended();
}

// Hands `size` bytes to AddData in pieces of at most `piece` bytes, the last
// one final when `last` is set, showing each to `watch` first; returns the
// last AddData's status.
int Feed(os::Translator& translator, HeaderWatch& watch, const uint8_t* data, size_t size, size_t piece, bool last) {
    int status = 0;
    size_t offset = 0;
    do {
        size_t take = std::min(piece, size - offset);
        watch.Fed(data + offset, take);
        status = translator.AddData(data + offset, static_cast<uint32_t>(take), last && offset + take == size);
        offset += take;
    } while (offset < size);
    return status;
}

} // namespace

void Translate(const Plugin& plugin, const uint8_t* data, size_t size, size_t chunk, TranslateResult& result,
               const StreamLimits& limits) {
    ResetResult(result);
    result.stream.clear();
    CaptureMessages capture(result.messages);
    HeaderWatch watch(limits, result);
    try {
        std::unique_ptr<os::Translator> translator = Create(plugin, limits, watch);
        constexpr size_t kMaxPiece = UINT32_MAX;
        size_t piece = chunk == 0 ? kMaxPiece : std::min(chunk, kMaxPiece);
        result.status = Feed(*translator, watch, data, size, piece, true);
        BufferSink sink(result.stream);
        Drain(*translator, sink, result, limits);
    } catch (const std::bad_alloc&) {
        Ended(watch, result);
    }
}

void Translate(const Plugin& plugin, InputReader& input, size_t chunk, StreamSink& sink, TranslateResult& result,
               const StreamLimits& limits) {
    ResetResult(result);
    CaptureMessages capture(result.messages);
    HeaderWatch watch(limits, result);
    try {
        std::unique_ptr<os::Translator> translator = Create(plugin, limits, watch);
        constexpr size_t kMaxPiece = UINT32_MAX;
        // Blocks hold whole chunks, so every AddData gets exactly `chunk`
        // bytes but the file's last piece and the empty final call after it.
        size_t piece = chunk == 0 ? kFeedBlock : std::min(chunk, kMaxPiece);
        size_t block = std::max(piece, kFeedBlock / piece * piece);
        int status = 0;
        for (bool last = false; !last;) {
            const uint8_t* data;
            size_t size;
            if (!input.Next(block, data, size, last)) {
                result.read_failed = true;
                result.read_error = input.error();
                return;
            }
            if (last && size > 0) {
                // The last bytes go in as ordinary data, and the reader's
                // block is given back before the empty final call that
                // decodes: the block is not held beside the decoded image.
                Feed(*translator, watch, data, size, piece, false);
                input.Release();
                static const uint8_t kNothing = 0;
                status = translator->AddData(&kNothing, 0, true);
            } else {
                status = Feed(*translator, watch, data, size, piece, last);
            }
        }
        result.status = status;
        Drain(*translator, sink, result, limits);
    } catch (const std::bad_alloc&) {
        Ended(watch, result);
    }
}

} // namespace host
