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
constexpr size_t kHugePage = size_t(2) << 20;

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

size_t PageSize() {
    static const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    return page;
}

size_t WholePages(size_t size) { return size > SIZE_MAX - PageSize() ? 0 : RoundUp(size, PageSize()); }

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
    // Within one kind of mapping, the pages move; a block that grows to huge
    // pages is copied into an aligned mapping.
    if (old_size >= kMapThreshold && new_size >= kMapThreshold && (old_size < kHugePage) == (new_size < kHugePage)) {
        size_t old_mapped = MappedSize(old_size);
        size_t new_mapped = MappedSize(new_size);
        if (old_mapped == new_mapped)
            return block;
        void* moved = mremap(block, old_mapped, new_mapped, MREMAP_MAYMOVE);
        if (moved != MAP_FAILED) {
            if (new_size >= kHugePage)
                madvise(moved, new_mapped, MADV_HUGEPAGE);
            return moved;
        }
        // A block that took pages from elsewhere (Move) is several mappings,
        // which remapping refuses: copy it instead.
    }
    void* fresh = Allocate(new_size);
    if (!fresh)
        return nullptr;
    std::memcpy(fresh, block, old_size < new_size ? old_size : new_size);
    Free(block, old_size);
    return fresh;
}

bool IsMapped(size_t size) { return size >= kMapThreshold; }

void AdviseSmallPages(void* block, size_t size) {
    const uintptr_t start = RoundUp(reinterpret_cast<uintptr_t>(block), PageSize());
    const uintptr_t end = (reinterpret_cast<uintptr_t>(block) + size) / PageSize() * PageSize();
    if (end > start)
        madvise(reinterpret_cast<void*>(start), end - start, MADV_NOHUGEPAGE);
}

void AdviseSmallTail(void* block, size_t size, size_t from, size_t to) {
    const size_t start = to / kHugePage * kHugePage;
    if (!block || size < kHugePage || to % kHugePage == 0 || from > start)
        return;
    const size_t mapped = MappedSize(size);
    if (start < mapped)
        AdviseSmallPages(static_cast<uint8_t*>(block) + start, mapped - start);
}

bool Populate(void* block, size_t size) {
#if defined(MADV_POPULATE_WRITE)
    return madvise(block, size, MADV_POPULATE_WRITE) == 0;
#else
    (void)block;
    (void)size;
    return false;
#endif
}

bool Move(void* dst, void* src, size_t size) {
    return mremap(src, size, size, MREMAP_MAYMOVE | MREMAP_FIXED, dst) != MAP_FAILED;
}

size_t Discard(void* block, size_t size, size_t offset, size_t length) {
    if (!block || size < kMapThreshold || offset >= size)
        return offset;
    length = std::min(length, size - offset);
    // Blocks of a huge page and more start on a huge-page boundary; smaller
    // ones hold no whole huge page, so nothing is handed back from them.
    const uintptr_t base = reinterpret_cast<uintptr_t>(block);
    const uintptr_t start = RoundUp(base + offset, kHugePage);
    const uintptr_t end = (base + offset + length) / kHugePage * kHugePage;
    if (end <= start)
        return offset;
    madvise(reinterpret_cast<void*>(start), end - start, MADV_DONTNEED);
    return static_cast<size_t>(end - base);
}

} // namespace pages
