#include "host/registry/stream_memory.h"

#include <sys/mman.h>

#include <algorithm>
#include <new>

#include "pages.h"

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

namespace host {

StreamMemory::~StreamMemory() { pages::Free(m_storage, m_capacity); }

void StreamMemory::Keep(ByteBuffer& buffer) {
    size_t capacity = 0;
    uint8_t* storage = buffer.GiveUp(capacity);
    if (!storage)
        return;
    std::lock_guard<std::mutex> lock(m_mutex);
    if (capacity > m_capacity) {
        std::swap(storage, m_storage);
        std::swap(capacity, m_capacity);
    }
    pages::Free(storage, capacity);
}

uint8_t* StreamMemory::Take(size_t size, size_t& capacity) {
    uint8_t* storage = nullptr;
    size_t held = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::swap(storage, m_storage);
        std::swap(held, m_capacity);
    }
    if (storage && held >= size) {
        capacity = held;
        return storage;
    }
    pages::Free(storage, held);
    capacity = 0;
    return nullptr;
}

size_t StreamMemory::held() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_capacity;
}

namespace {
// A block of fewer huge pages than this is left to the decoder: the threads
// would cost more to start than they save.
constexpr size_t kPrefaultLeast = 4;
constexpr size_t kStack = size_t(64) << 10;
} // namespace

void Prefault::Start(uint8_t* block, size_t size, int threads) {
    const size_t pages = (size + pages::kHugePage - 1) / pages::kHugePage;
    if (!m_threads.empty() || !block || threads <= 0 || pages < kPrefaultLeast)
        return;
    m_block = block;
    m_size = size;
    m_left.store(pages - 1, std::memory_order_relaxed);
    m_stop.store(false, std::memory_order_relaxed);
    // The threads call nothing but madvise: a small stack does, and costs
    // next to nothing under a worker's memory limit.
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0)
        return;
    pthread_attr_setstacksize(&attr, kStack);
    try {
        m_threads.reserve(static_cast<size_t>(threads));
    } catch (const std::bad_alloc&) {
        threads = 0;
    }
    for (int i = 0; i < threads; ++i) {
        pthread_t thread;
        if (pthread_create(&thread, &attr, Run, this) != 0)
            break; // fewer threads, or none: the decoder faults the rest
        m_threads.push_back(thread);
    }
    pthread_attr_destroy(&attr);
}

void* Prefault::Run(void* self) {
    Prefault& p = *static_cast<Prefault*>(self);
    p.Populate();
    return nullptr;
}

void Prefault::Populate() {
    const size_t pages = (m_size + pages::kHugePage - 1) / pages::kHugePage;
    while (!m_stop.load(std::memory_order_relaxed)) {
        const size_t page = m_left.fetch_sub(1, std::memory_order_relaxed);
        if (page == 0 || page >= pages) // the first page is the decoder's; past 0 the count wraps
            return;
        const size_t offset = page * pages::kHugePage;
        const size_t length = std::min(pages::kHugePage, m_size - offset);
        if (madvise(m_block + offset, length, MADV_POPULATE_WRITE) != 0) {
            m_stop.store(true, std::memory_order_relaxed); // a kernel without it, or no memory: leave it to the decoder
            return;
        }
        m_populated.fetch_add(1, std::memory_order_relaxed);
    }
}

void Prefault::Stop() {
    m_stop.store(true, std::memory_order_relaxed);
    for (pthread_t thread : m_threads)
        pthread_join(thread, nullptr);
    m_threads.clear();
}

} // namespace host
