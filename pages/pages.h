// Storage for the byte queues. Large blocks come straight from the kernel,
// aligned to 2 MiB and marked for transparent huge pages: a decoder writes its
// whole output once, and on fresh memory one huge-page fault per 2 MiB costs a
// fraction of 512 small ones. Small blocks come from malloc.
#pragma once

#include <cstddef>

namespace pages {

// Null when the memory cannot be had. `size` must be passed back unchanged to Free.
void* Allocate(size_t size);
void Free(void* block, size_t size);
// Grows or shrinks a block from Allocate, keeping its first
// min(old_size, new_size) bytes; null (and the old block intact) on failure.
void* Reallocate(void* block, size_t old_size, size_t new_size);
// Hands the whole huge pages inside [offset, offset + length) of a block of
// `size` bytes from Allocate back to the system (whole ones, so no huge page
// is split); those bytes read as zero afterwards. A no-op for small blocks,
// which come from malloc. Returns the offset up to which the block's memory
// is now handed back from `offset` on (`offset` itself when nothing was).
size_t Discard(void* block, size_t size, size_t offset, size_t length);

// Whether a block of `size` bytes from Allocate is a mapping of its own
// (and so may give its pages to Move).
bool IsMapped(size_t size);

// Small pages for [block, block + size) from now on: for a block whose
// pages mostly arrive by Move, where a huge page faulted in by the bytes
// copied beside them would be held in full.
void AdviseSmallPages(void* block, size_t size);

// Faults in the pages of [block, block + size) ahead of their first write,
// leaving any page already there as it is; false when the system cannot.
bool Populate(void* block, size_t size);

// For a block from Allocate whose bytes [from, to) are about to be written
// after [0, from), maybe for the last time: when `to` ends inside a huge page
// that these bytes are the first to touch, that page and every one after it
// take small pages from now on, so a last, partial huge page holds only the
// pages its bytes need. Costs no call to the system otherwise.
void AdviseSmallTail(void* block, size_t size, size_t from, size_t to);

// The system's page size.
size_t PageSize();
// `size` rounded up to whole pages; 0 when that does not fit a size_t.
size_t WholePages(size_t size);

// Moves the pages [src, src + size) to [dst, dst + size) without copying
// their bytes: dst then holds what src held, and src is left unmapped. Both
// must be page-aligned, `size` a whole number of pages, src inside a mapped
// block and dst private anonymous memory the caller owns outright (its old
// pages are dropped). False, with nothing changed, when the system refuses.
bool Move(void* dst, void* src, size_t size);

} // namespace pages
