#include "pages.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace pages {

namespace {

// From this size on, blocks are mapped directly; from one huge page on they
// are aligned to huge pages and use them. A block below a huge page keeps
// small pages (as a huge page it would hold twice its size).
constexpr size_t kMapThreshold = size_t(1) << 20;

size_t PageSize() {
    static const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    return page;
}

size_t RoundUp(size_t size, size_t to) { return (size + to - 1) / to * to; }

// The bytes a mapped block of `size` bytes spans.
size_t MappedSize(size_t size) { return size < kHugePage ? RoundUp(size, PageSize()) : RoundUp(size, kHugePage); }

void* MapAligned(size_t size) {
    if (size < kHugePage) {
        void* block = mmap(nullptr, MappedSize(size), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        return block == MAP_FAILED ? nullptr : block;
    }
    size_t mapped = RoundUp(size, kHugePage);
    if (mapped < size)
        return nullptr;
    // Map one huge page more, then trim both ends to an aligned range.
    size_t over = mapped + kHugePage;
    if (over < mapped)
        return nullptr;
    void* raw = mmap(nullptr, over, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED)
        return nullptr;
    uintptr_t start = reinterpret_cast<uintptr_t>(raw);
    uintptr_t aligned = RoundUp(start, kHugePage);
    if (aligned > start)
        munmap(raw, aligned - start);
    uintptr_t end = aligned + mapped;
    uintptr_t raw_end = start + over;
    if (raw_end > end)
        munmap(reinterpret_cast<void*>(end), raw_end - end);
    void* block = reinterpret_cast<void*>(aligned);
    madvise(block, mapped, MADV_HUGEPAGE);
    return block;
}

} // namespace

void* Allocate(size_t size) {
    if (size >= kMapThreshold)
        return MapAligned(size);
    return std::malloc(size ? size : 1);
}

void Free(void* block, size_t size) {
    if (!block)
        return;
    if (size >= kMapThreshold)
        munmap(block, MappedSize(size));
    else
        std::free(block);
}

void* Reallocate(void* block, size_t old_size, size_t new_size) {
    if (!block)
        return Allocate(new_size);
    if (old_size < kMapThreshold && new_size < kMapThreshold)
        return std::realloc(block, new_size ? new_size : 1);
    // A mapped block is copied into a new one. Moving its pages with
    // mremap instead measured no faster (bench of tga24 and xpm256, whose
    // memory files grow to 36 and 6 MB) and no lower at the peak.
    void* fresh = Allocate(new_size);
    if (!fresh)
        return nullptr;
    std::memcpy(fresh, block, old_size < new_size ? old_size : new_size);
    Free(block, old_size);
    return fresh;
}

} // namespace pages
