// The C++ allocation functions of the preload library: an allocator that
// serves operator new itself (the tool's mimalloc does) would keep those
// requests from the C library's functions, so they are made here, through
// the counted malloc, and the chosen one fails as std::bad_alloc (or null
// for the nothrow forms). Freeing is left to the process's own free, which
// owns every block malloc handed out.
#include <cstdlib>
#include <new>

namespace {

void* Get(std::size_t size) noexcept { return std::malloc(size ? size : 1); }

void* GetOrThrow(std::size_t size) {
    if (void* block = Get(size))
        return block;
    throw std::bad_alloc();
}

} // namespace

void* operator new(std::size_t size) { return GetOrThrow(size); }
void* operator new[](std::size_t size) { return GetOrThrow(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return Get(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return Get(size); }
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }
