#include "host/registry/translate.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "os/debug.h"
#include "os/queue_watch.h"
#include "raw_stream.h"

namespace host {

namespace {

void CaptureMessage(const char* text, void* context) {
    static_cast<std::vector<std::string>*>(context)->emplace_back(text);
}

// Routes the calling thread's dbprintf texts into `messages` while alive.
class CaptureMessages {
public:
    explicit CaptureMessages(std::vector<std::string>& messages) { os::SetThreadDebugSink(CaptureMessage, &messages); }
    ~CaptureMessages() { os::SetThreadDebugSink(nullptr, nullptr); }
    CaptureMessages(const CaptureMessages&) = delete;
    CaptureMessages& operator=(const CaptureMessages&) = delete;
};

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

namespace {

// The blocks a queue handed over hold the stream as one block when it is
// at most this large; a larger stream lies in blocks of whole rows of
// about kRowsBlock bytes. A block is reserved whole as soon as the headers
// are seen, so the cap bounds what a short file that declares a large
// image holds beyond what it decodes.
constexpr size_t kOneBlockMost = size_t(128) << 20;
constexpr size_t kRowsBlock = size_t(32) << 20;

// How the queue of a stream of `layout` lays out its blocks: the stream in
// one block, or blocks of whole rows (none split between two); left to the
// queue when a single row is too large for that.
os::QueueWatch::Blocks BlocksFor(const raw_stream::Layout& layout) {
    os::QueueWatch::Blocks blocks;
    const uint64_t row = static_cast<uint64_t>(layout.width) * 4;
    const uint64_t stream = raw_stream::kHeadersBytes + layout.pixel_bytes();
    if (row == 0 || row > kRowsBlock)
        return blocks;
    const uint64_t rows = kRowsBlock / row * row;
    blocks.first = static_cast<size_t>(stream <= kOneBlockMost ? stream : raw_stream::kHeadersBytes + rows);
    blocks.later = static_cast<size_t>(rows);
    return blocks;
}

// Watches the queues of one translator for the stream's headers and applies
// `limits` to them. A queue whose first bytes are not a stream's headers, or
// are the file's own first bytes (an input queue holding the file as fed,
// however much it looks like a stream), is left alone. The stream's queue
// is handed over: after the decode, Take moves its blocks out whole, so the
// stream reaches the sink where the decoder wrote it, without a copy.
// bench --runs 15, two rounds interleaved with the drain through Read:
// bmp32 13.7-14.8 -> 11.9-12.4 ms, tga32 12.9 -> 10.6-11.0, bmp8 8.6-9.0 ->
// 7.0-7.2, xpm256 2.0-2.3 -> 1.9 (9 to 22% of the decode); bmp24 1-9%,
// pcx24 4-8%, tga24rle none (its RLE decode is most of the time). In one
// perfcompare over bmp and tga (2 rounds): 10 to 24% of the time on bmp8,
// bmp8rle, bmp1, tga24, tga32 and tga32rle, 3 to 10% on the rest. The peak
// of a conversion is unchanged (the drained blocks were freed as read).
class HeaderWatch : public os::QueueWatch {
public:
    HeaderWatch(const StreamLimits& limits, TranslateResult& result, StreamMemory* memory)
        : m_limits(limits), m_result(result), m_memory(memory) {}
    // The populating threads are joined before the queue's blocks can go.
    ~HeaderWatch() { m_prefault.Stop(); }

    // The file's bytes, as they are about to go to AddData.
    void Fed(const uint8_t* data, size_t size) {
        const size_t take = std::min(size, sizeof m_fed - m_fed_size);
        if (take)
            std::memcpy(m_fed + m_fed_size, data, take);
        m_fed_size += take;
    }

    Verdict Written(const uint8_t* first, size_t size, Blocks& blocks) override {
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
        blocks = BlocksFor(layout);
        m_stream = raw_stream::kHeadersBytes + layout.pixel_bytes();
        // The caller's kept block, when the stream fits it in one piece
        // (bench of a 12 Mpix tga32 1160 -> 1336 Mpix/s: see StreamMemory).
        if (m_memory && blocks.first && blocks.first == m_stream)
            blocks.storage = m_memory->Take(blocks.first, blocks.capacity);
        m_warm = blocks.storage != nullptr;
        return Verdict::HandOver;
    }
    void Handed(os::CircularBuffer* queue) override {
        m_queue = queue;
        // A fresh block that holds the whole stream is faulted in ahead of
        // the decoder, when the caller asked for it (a one-file conversion
        // of a 12 Mpix bmp1 to PNG 0.061 -> 0.026 s: see Prefault).
        size_t capacity = 0;
        const uint8_t* first = FirstStorage(*queue, capacity);
        if (m_memory && !m_warm && first && m_stream <= capacity)
            m_prefault.Start(const_cast<uint8_t*>(first), static_cast<size_t>(m_stream), m_memory->populate_threads());
    }
    void Gone(os::CircularBuffer* queue) override {
        if (queue == m_queue) {
            m_prefault.Stop();
            m_queue = nullptr;
        }
    }
    // Moves the blocks of the stream's queue, if one was handed over, into `into`.
    void Take(std::vector<os::QueueBlock>& into) {
        m_prefault.Stop();
        if (m_queue)
            TakeBlocks(*m_queue, into);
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
    os::CircularBuffer* m_queue = nullptr; // the stream's queue, handed over and alive
    StreamMemory* m_memory;
    uint64_t m_stream = 0; // the bytes the headers declare
    bool m_warm = false;   // the stream's block came from m_memory
    Prefault m_prefault;   // over the queue's first block, while it lives there
};

// A translator of `plugin`, its queues watched by `watch`.
std::unique_ptr<os::Translator> Create(const Plugin& plugin, HeaderWatch& watch) {
    os::QueueWatchScope scope(&watch);
    return std::unique_ptr<os::Translator>(plugin.node->CreateTranslator());
}

// The decoded stream into `sink`: the blocks of a queue handed over, then
// whatever Read still hands out (all of it, for a queue that was not).
// Draining only after the decode stays: a thread that wrote the stream to
// OUT's file in pieces of 4 MiB as the decoder got past each took, timed
// against this drain (12 Mpix, 20-30 runs interleaved, pinned), 0.82-0.97
// of a conversion's wall time to .pam and 0.86-0.99 to .raw on bmp24 and
// tga32 (pcx24 0.73-0.92): under a tenth to .raw, and 4-20 MiB more peak
// when the stream kept its one block.
void Collect(os::Translator& translator, HeaderWatch& watch, StreamSink& sink, TranslateResult& result,
             const StreamLimits& limits) {
    std::vector<os::QueueBlock> blocks;
    watch.Take(blocks);
    for (os::QueueBlock& block : blocks) {
        result.stream_size += block.size();
        if (!sink.Take(std::move(block))) {
            result.sink_stopped = true;
            return;
        }
    }
    Drain(translator, sink, result, limits);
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

constexpr size_t kMaxPiece = UINT32_MAX;

// One translation's frame: the result reset, the plug-in's messages
// captured, the queues watched, and a bad_alloc out of the plug-in (a
// verdict of the watch, or a shortage) recorded. `run(translator, watch)`
// feeds and drains.
template <class Run>
void Translation(const Plugin& plugin, const StreamLimits& limits, StreamMemory* memory, TranslateResult& result,
                 Run run) {
    ResetResult(result);
    CaptureMessages capture(result.messages);
    HeaderWatch watch(limits, result, memory);
    try {
        std::unique_ptr<os::Translator> translator = Create(plugin, watch);
        run(*translator, watch);
    } catch (const std::bad_alloc&) {
        Ended(watch, result);
    }
}

} // namespace

void Translate(const Plugin& plugin, const uint8_t* data, size_t size, size_t chunk, TranslateResult& result,
               const StreamLimits& limits, StreamMemory* memory) {
    result.stream.clear();
    Translation(plugin, limits, memory, result, [&](os::Translator& translator, HeaderWatch& watch) {
        size_t piece = chunk == 0 ? kMaxPiece : std::min(chunk, kMaxPiece);
        result.status = Feed(translator, watch, data, size, piece, true);
        BufferSink sink(result.stream);
        Collect(translator, watch, sink, result, limits);
    });
}

void Translate(const Plugin& plugin, InputReader& input, size_t chunk, StreamSink& sink, TranslateResult& result,
               const StreamLimits& limits, StreamMemory* memory) {
    Translation(plugin, limits, memory, result, [&](os::Translator& translator, HeaderWatch& watch) {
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
                Feed(translator, watch, data, size, piece, false);
                input.Release();
                static const uint8_t kNothing = 0;
                status = translator.AddData(&kNothing, 0, true);
            } else {
                status = Feed(translator, watch, data, size, piece, last);
            }
        }
        result.status = status;
        Collect(translator, watch, sink, result, limits);
    });
}

} // namespace host
