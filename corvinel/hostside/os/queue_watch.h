// Host side only (no plug-in includes it): what a host learns of the byte
// queues a translator writes, while they are written. The translator's
// decode runs inside one AddData call and the host reaches its queues only
// afterwards (through Read, or through the watch that a queue was handed
// over to), so a queue that must be watched is told so when
// it is born: queues constructed on a thread while a QueueWatchScope is alive
// there (the host wraps CreateTranslator in one) report to that scope's
// watch, and to nothing else, for their whole life. Queues made anywhere
// else, on other threads or outside the scope, are not watched and behave
// exactly as before.
//
// A watched queue starts with a first block one byte short of the raw
// stream's two headers, so the write that completes them is one of its slow
// writes; after each slow write it shows the watch its first bytes until the
// watch has decided. A Refuse verdict makes that Write and every later growth
// of the queue throw std::bad_alloc, the one failure a queue's Write has:
// the decode unwinds there, before it writes (or allocates) the rows.
//
// A HandOver verdict makes the queue the watch's to take blocks from: the
// queue moves what it holds (the headers, a few bytes) into one block of the
// size the watch asks for (the whole stream, so its rows lie in one piece;
// the watch may give that block's storage, memory kept from an earlier
// stream, rather than have the queue allocate fresh pages),
// lays later blocks out as the watch asks (whole rows), tells the watch it
// may be taken from (Handed) and, when it dies, that it is gone (Gone).
// TakeBlocks then moves every block out of the queue, whole: the storage is
// the taker's alone from then on, never remapped or shared, and the queue
// goes on empty. Only the watch's own thread (the one that writes the
// queue, between the translator's calls) takes blocks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "raw_stream.h"

namespace os {

class CircularBuffer;

// One block of a queue's storage, taken out of it whole: `size()` bytes at
// `data()`, in the block's storage, which this object frees (or Release
// gives up to a new owner, who frees it with pages::Free and `capacity`).
class QueueBlock {
public:
    QueueBlock() = default;
    QueueBlock(uint8_t* storage, size_t capacity, size_t begin, size_t end)
        : m_storage(storage), m_capacity(capacity), m_begin(begin), m_end(end) {}
    ~QueueBlock();
    QueueBlock(QueueBlock&& other) noexcept { *this = static_cast<QueueBlock&&>(other); }
    QueueBlock& operator=(QueueBlock&& other) noexcept;
    QueueBlock(const QueueBlock&) = delete;
    QueueBlock& operator=(const QueueBlock&) = delete;

    const uint8_t* data() const { return m_storage + m_begin; }
    size_t size() const { return m_end - m_begin; }
    // Whether the bytes start at the storage's start (so it can be kept as a buffer whole).
    bool starts_storage() const { return m_begin == 0; }
    // Gives the storage up: its address (null when none) and its `capacity`.
    uint8_t* Release(size_t& capacity);

private:
    uint8_t* m_storage = nullptr;
    size_t m_capacity = 0;
    size_t m_begin = 0, m_end = 0;
};

class QueueWatch {
public:
    enum class Verdict {
        Watching, // show me more
        Done,     // stop watching this queue
        Refuse,   // end the decode: this queue grows no more
        HandOver, // stop watching; the watch takes this queue's blocks
    };
    // How a queue handed over lays out its storage from the verdict on.
    struct Blocks {
        size_t first = 0; // the block the queue's bytes move into (0: none, blocks as before)
        size_t later = 0; // every later block (0: as before), unless a write needs more
        // Storage for the first block, from pages::Allocate, `capacity` bytes
        // (null: the queue allocates it). It is the queue's from the verdict
        // on, whatever the verdict: the queue writes into it as its first
        // block when it holds `first` bytes, or frees it.
        uint8_t* storage = nullptr;
        size_t capacity = 0;
    };
    // Bytes a queue shows its watch at most: the raw stream's headers.
    static constexpr size_t kShownBytes = raw_stream::kHeadersBytes;

    // The queue's first `size` bytes (all it holds, up to kShownBytes).
    // Called on the thread that writes the queue. With HandOver, `blocks`
    // says how the queue lays out its storage (it starts zeroed).
    virtual Verdict Written(const uint8_t* first, size_t size, Blocks& blocks) = 0;
    // A queue handed over: from now until Gone, TakeBlocks may take from it.
    virtual void Handed(CircularBuffer* /*queue*/) {}
    // A queue handed over is being destroyed.
    virtual void Gone(CircularBuffer* /*queue*/) {}

protected:
    ~QueueWatch() = default;
    // Moves every block of `queue` (one handed to this watch) into `into`,
    // in stream order, each with the bytes it holds; the queue is left empty.
    static void TakeBlocks(CircularBuffer& queue, std::vector<QueueBlock>& into);
    // The storage of the first block of `queue` (one handed to this watch)
    // and its size in `capacity`, or null: it stays where it is, that
    // size, until Gone or TakeBlocks.
    static const uint8_t* FirstStorage(const CircularBuffer& queue, size_t& capacity);
};

class QueueWatchScope {
public:
    // Queues constructed on the calling thread while this lives report to
    // `watch`, which must outlive them. Scopes nest; the inner one holds.
    explicit QueueWatchScope(QueueWatch* watch);
    ~QueueWatchScope();
    QueueWatchScope(const QueueWatchScope&) = delete;
    QueueWatchScope& operator=(const QueueWatchScope&) = delete;

    // The watch for a queue being constructed on this thread, or null.
    static QueueWatch* Current();

private:
    QueueWatch* m_outer;
};

} // namespace os
