// Storage for the host side's large buffers (the stand-in's byte queues and
// memory files, the registry's gathered stream, the tool's large blocks).
// Large blocks come straight from the kernel, aligned to 2 MiB and marked
// for transparent huge pages: a decoder writes its whole output once, and on
// fresh memory one huge-page fault per 2 MiB costs a fraction of 512 small
// ones (bench of 12 Mpix images with the queues and memory files on small
// pages instead: bmp1 1040 -> 306 Mpix/s, tga24 606 -> 169; a bmp1
// conversion to PNG 0.03 -> 0.10 s). Small blocks come from malloc. A block
// is its owner's alone: nothing here keeps, shares or moves pages behind the
// owner's back, so freeing a block never touches memory anyone else holds.
// Never linked into a plug-in.
#pragma once

#include <cstddef>

namespace pages {

// Null when the memory cannot be had. `size` must be passed back unchanged to Free.
void* Allocate(size_t size);
void Free(void* block, size_t size);
// Grows or shrinks a block from Allocate, keeping its first
// min(old_size, new_size) bytes; null (and the old block intact) on failure.
void* Reallocate(void* block, size_t old_size, size_t new_size);

} // namespace pages
