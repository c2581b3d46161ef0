// Storage for the host side's large buffers (the stand-in's byte queues and
// memory files, the registry's gathered stream). Large blocks come straight
// from the kernel, aligned to huge pages and marked for them, and go back
// to it the moment they are freed: a conversion's peak holds only what is
// still in use. The tool's allocator keeps freed memory for reuse instead,
// which a decode in a loop likes and a conversion pays for at its peak
// (convert of 12 Mpix files to PNG, peak RSS with these buffers from plain
// new under mimalloc instead: tga32 102 -> 145 MB, pcx1 55 -> 99, xpm256
// 27 -> 51, bmp24 87 -> 99; bench of the same decodes gains 0 to 25%, pcx1
// 2090 -> 2530 Mpix/s). Small blocks come from malloc. A block is its
// owner's alone: nothing here keeps, shares or moves pages behind the
// owner's back, so freeing a block never touches memory anyone else holds.
// Never linked into a plug-in.
#pragma once

#include <cstddef>

namespace pages {

// One huge page: from this size on a block is aligned to and backed by them.
constexpr size_t kHugePage = size_t(2) << 20;

// Null when the memory cannot be had. `size` must be passed back unchanged to Free.
void* Allocate(size_t size);
void Free(void* block, size_t size);
// Grows or shrinks a block from Allocate, keeping its first
// min(old_size, new_size) bytes; null (and the old block intact) on failure.
void* Reallocate(void* block, size_t old_size, size_t new_size);

} // namespace pages
