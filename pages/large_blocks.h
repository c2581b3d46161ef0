// The host process's large allocations: blocks from 2 MiB on come from the
// page allocator (aligned to and backed by huge pages) and are recorded in
// a table of live blocks, so that a pointer is known to be one of them by
// exact lookup, never by guessing from its bytes. On this kind of machine a
// fresh 48 MB buffer of small pages costs about 30 ms in page faults, of
// huge pages a few; a decoder's working buffers are such fresh memory on
// every decode. Thread-safe: the table is guarded by one lock, taken only
// for blocks of this size, each of which costs a mapping anyway.
#pragma once

#include <cstddef>

namespace pages {

// Blocks from this size on are large.
constexpr size_t kLargeBlock = size_t(2) << 20;

// A new large block of `size` (>= kLargeBlock) bytes, or null when none can
// be had or the table is full (the caller then uses its usual allocator).
void* AllocateLarge(size_t size);
// Frees `block` and returns true when it is a live large block; false (and
// nothing done) for any other pointer, null included.
bool FreeLarge(void* block);

} // namespace pages
