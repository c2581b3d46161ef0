#include "large_blocks.h"

#include <cstdint>
#include <mutex>

#include "pages.h"

namespace pages {

namespace {

// Enough for every large buffer of a batch of 1024 conversions; past it,
// new blocks come from the caller's usual allocator.
constexpr size_t kTable = 8192;

struct Entry {
    void* block;
    size_t size;
};

// Constant-initialised (std::mutex's constructor is constexpr, the rest is
// zero), so usable by an operator new called during static initialisation.
std::mutex g_lock;
Entry g_live[kTable];
size_t g_count = 0;

} // namespace

void* AllocateLarge(size_t size) {
    if (size < kLargeBlock)
        return nullptr;
    void* block = Allocate(size);
    if (!block)
        return nullptr;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        if (g_count < kTable) {
            g_live[g_count++] = Entry{block, size};
            return block;
        }
    }
    Free(block, size);
    return nullptr;
}

bool FreeLarge(void* block) {
    // Large blocks start on a huge page; no other pointer needs the lock.
    if (!block || reinterpret_cast<uintptr_t>(block) % kLargeBlock != 0)
        return false;
    size_t size = 0;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        size_t i = 0;
        while (i < g_count && g_live[i].block != block)
            ++i;
        if (i == g_count)
            return false;
        size = g_live[i].size;
        g_live[i] = g_live[--g_count];
    }
    Free(block, size);
    return true;
}

} // namespace pages
