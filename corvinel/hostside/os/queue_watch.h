// Host side only (no plug-in includes it): what a host learns of the byte
// queues a translator writes, while they are written. The translator's
// decode runs inside one AddData call and the host reaches its queues only
// through Read afterwards, so a queue that must be watched is told so when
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
#pragma once

#include <cstddef>
#include <cstdint>

#include "raw_stream.h"

namespace os {

class QueueWatch {
public:
    enum class Verdict {
        Watching, // show me more
        Done,     // stop watching this queue
        Refuse,   // end the decode: this queue grows no more
    };
    // Bytes a queue shows its watch at most: the raw stream's headers.
    static constexpr size_t kShownBytes = raw_stream::kHeadersBytes;

    // The queue's first `size` bytes (all it holds, up to kShownBytes).
    // Called on the thread that writes the queue.
    virtual Verdict Written(const uint8_t* first, size_t size) = 0;

protected:
    ~QueueWatch() = default;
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
