// Memory for the streams of translations that one holder runs one after
// another (bench's runs, a worker's files), and the populating of a fresh
// stream block ahead of the decoder.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include <pthread.h>

#include "host/registry/byte_buffer.h"

namespace host {

// Holds at most one block of stream storage between translations, given
// back by whoever last owned it, and offers it to the next stream that fits
// in it, whose decoder then writes into pages already faulted in instead of
// fresh ones. bench keeps its runs' stream block so (perfcompare, 3 rounds,
// against the build without it in the same run): bmp24 1174 -> 1237 Mpix/s,
// bmp32 1041 -> 1112, tga24 1196 -> 1383, tga32 1160 -> 1336 (5 to 16% of a
// decode; 46 -> 20 page faults a run of tga32, the rest the plug-in's copy
// of its input); bench --runs 15, two rounds interleaved: bmp8 7.3 -> 5.9
// ms, bmp1 4.8 -> 3.3-3.7, pcx24 37-38 -> 35-37. Safe from many threads: a block is in exactly one owner's
// hands at a time (the caller that gave it back has let go of it; Take
// hands it out once).
class StreamMemory {
public:
    // `populate_threads`: threads that fault a fresh stream block in ahead
    // of the decoder (0: none; see Prefault).
    explicit StreamMemory(int populate_threads = 0) : m_populate_threads(populate_threads) {}
    ~StreamMemory();
    StreamMemory(const StreamMemory&) = delete;
    StreamMemory& operator=(const StreamMemory&) = delete;

    // Takes `buffer`'s storage for a later stream; the caller reads its
    // bytes no more (and no thread it started does). The larger of it and
    // the block held is kept, the other freed.
    void Keep(ByteBuffer& buffer);
    // A block of at least `size` bytes, now the caller's (from
    // pages::Allocate, `capacity` bytes); null when none that large is held,
    // and whatever was held is then freed, before the caller allocates a
    // fresh block beside it.
    uint8_t* Take(size_t size, size_t& capacity);
    // Bytes held.
    size_t held() const;
    int populate_threads() const { return m_populate_threads; }

private:
    mutable std::mutex m_mutex;
    uint8_t* m_storage = nullptr;
    size_t m_capacity = 0;
    const int m_populate_threads;
};

// Faults in the pages of a fresh block on other threads while the decoder
// writes it, huge page by huge page from the end down, the decoder's way
// being from the start up (MADV_POPULATE_WRITE: it never changes the
// contents of a page already present, so it is safe beside the decoder's
// writes). Stop, or the destructor, joins the threads: from then on none
// touches the block, so its owner must Stop before the block can be freed.
// It pays where fresh memory is dear: memory this VM's kernel got back from
// the host costs 38 to 102 ms per 48 MB to touch on one thread. One-file
// conversions to PNG with 3 threads, e2ecompare --cores 3-6 (3 rounds,
// against the build without it): bmp1 0.061 -> 0.026 s, bmp8 0.118 ->
// 0.078, tga8 0.158 -> 0.105, bmp24 0.352 -> 0.204 (cpu 0.80 -> 0.66 s);
// 3 s apart, 10 interleaved: bmp1 78 -> 35 ms, tga8 142 -> 84, bmp24 343 ->
// 271, bmp8 161 -> 147. The peak rises by what the decoder would have freed
// of its input by the time it wrote those pages (bmp24 85.1 -> 89.3 MiB).
class Prefault {
public:
    Prefault() = default;
    ~Prefault() { Stop(); }
    Prefault(const Prefault&) = delete;
    Prefault& operator=(const Prefault&) = delete;

    // Starts `threads` threads over the `size` bytes at `block` (aligned to
    // huge pages), all but its first huge page. Does nothing for a block of
    // a few huge pages, or when already started.
    void Start(uint8_t* block, size_t size, int threads);
    void Stop();
    // Huge pages the threads faulted in (for tests).
    size_t populated() const { return m_populated.load(std::memory_order_relaxed); }

private:
    static void* Run(void* self);
    void Populate();

    uint8_t* m_block = nullptr;
    size_t m_size = 0;
    std::atomic<size_t> m_left{0}; // pages yet to do are 1 .. m_left (counted down)
    std::atomic<bool> m_stop{false};
    std::atomic<size_t> m_populated{0};
    std::vector<pthread_t> m_threads;
};

} // namespace host
