// The tool's global allocation functions. Requests of 2 MiB and more get
// blocks of their own on huge pages (pages::AllocateLarge); the rest, and
// any large request the table cannot record, go to malloc. The plug-ins
// allocate their working buffers with new (std::nothrow) like any C++ code,
// and a decoder's large buffers are fresh memory on every decode: measured
// with `bench` on 12 Mpix images (fresh mappings for every large block),
// bmp24 208 -> 408 Mpix/s and bmp32 170 -> 309 Mpix/s, against malloc's
// small pages. Sanitizer builds keep their own allocator and leave these
// out.
#include <cstdlib>
#include <new>

#include "host/tool/workers.h"
#include "large_blocks.h"

namespace {

void* Get(size_t size) {
    if (size >= pages::kLargeBlock)
        if (void* block = pages::AllocateLarge(size))
            return block;
    void* block = std::malloc(size ? size : 1);
    if (!block)
        tool::g_allocations_refused.fetch_add(1, std::memory_order_relaxed);
    return block;
}

void Put(void* block) {
    if (!pages::FreeLarge(block))
        std::free(block);
}

void* GetOrThrow(size_t size) {
    if (void* block = Get(size))
        return block;
    throw std::bad_alloc();
}

} // namespace

void* operator new(size_t size) { return GetOrThrow(size); }
void* operator new[](size_t size) { return GetOrThrow(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept { return Get(size); }
void* operator new[](size_t size, const std::nothrow_t&) noexcept { return Get(size); }
void operator delete(void* block) noexcept { Put(block); }
void operator delete[](void* block) noexcept { Put(block); }
void operator delete(void* block, size_t) noexcept { Put(block); }
void operator delete[](void* block, size_t) noexcept { Put(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { Put(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { Put(block); }
