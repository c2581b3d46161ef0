/* A test-only preload library (LD_PRELOAD) that makes one chosen allocation
 * of a process fail, so that tests can check what the tool does when memory
 * runs out at that very point.
 *
 *   CORVINEL_FAIL_ALLOC=N          the Nth allocation counted fails (from 1)
 *   CORVINEL_FAIL_ALLOC_MIN=BYTES  count only requests of at least BYTES
 *   CORVINEL_FAIL_ALLOC_LOG=PATH   when the Nth fails, "N SIZE\n" is written
 *                                  to PATH; without the file, the process
 *                                  made fewer than N counted allocations
 *
 * Every allocation function of the C library is counted (malloc, calloc,
 * realloc, the aligned ones), so the C++ allocation functions, the dynamic
 * loader and the C library's own allocations fail through them too.
 * Requests go on to the process's allocator: the tool's mimalloc, which
 * provides the __libc_ names too, or the C library's.
 * Counting starts when main is entered: what static constructors allocate
 * before it is not counted (a failure there can only end the process). Only
 * that one request fails: every later one succeeds, as when memory that
 * was short for a moment comes free again. A failed request returns null
 * with errno ENOMEM. Without CORVINEL_FAIL_ALLOC nothing fails.
 *
 * Allocators that do not go through the C library (a sanitizer's, or pages
 * mapped directly) are out of its reach; the log file tells a test whether
 * the failure was made. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

extern void* __libc_malloc(size_t size);
extern void* __libc_calloc(size_t count, size_t size);
extern void* __libc_realloc(void* block, size_t size);
extern void* __libc_memalign(size_t alignment, size_t size);

static unsigned long long g_fail_at;  /* 0: nothing fails */
static unsigned long long g_min_size;
static const char* g_log;
static unsigned long long g_counted;
static int g_ready;
static int g_in_main;

static unsigned long long Number(const char* text) {
    return text ? strtoull(text, NULL, 10) : 0;
}

/* getenv and strtoull allocate nothing, so this may run inside malloc. */
static void Setup(void) {
    if (__atomic_load_n(&g_ready, __ATOMIC_ACQUIRE))
        return;
    g_fail_at = Number(getenv("CORVINEL_FAIL_ALLOC"));
    g_min_size = Number(getenv("CORVINEL_FAIL_ALLOC_MIN"));
    g_log = getenv("CORVINEL_FAIL_ALLOC_LOG");
    __atomic_store_n(&g_ready, 1, __ATOMIC_RELEASE);
}

static void Log(unsigned long long n, size_t size) {
    if (!g_log)
        return;
    char line[64];
    int length = snprintf(line, sizeof line, "%llu %zu\n", n, size);
    int fd = open(g_log, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    if (length > 0 && write(fd, line, (size_t)length) < 0) {
        /* nothing to be done: the test sees no log */
    }
    close(fd);
}

/* True when this request is the one to fail. */
static int Fails(size_t size) {
    Setup();
    if (g_fail_at == 0 || size < g_min_size || !__atomic_load_n(&g_in_main, __ATOMIC_ACQUIRE))
        return 0;
    unsigned long long n = __atomic_add_fetch(&g_counted, 1, __ATOMIC_RELAXED);
    if (n != g_fail_at)
        return 0;
    Log(n, size);
    errno = ENOMEM;
    return 1;
}

void* malloc(size_t size) {
    return Fails(size) ? NULL : __libc_malloc(size);
}

void* calloc(size_t count, size_t size) {
    size_t total = count && size > (size_t)-1 / count ? (size_t)-1 : count * size;
    return Fails(total) ? NULL : __libc_calloc(count, size);
}

void* realloc(void* block, size_t size) {
    /* realloc(p, 0) frees: there is nothing to fail. */
    if (size == 0 && block)
        return __libc_realloc(block, size);
    return Fails(size) ? NULL : __libc_realloc(block, size);
}

void* memalign(size_t alignment, size_t size) {
    return Fails(size) ? NULL : __libc_memalign(alignment, size);
}

void* aligned_alloc(size_t alignment, size_t size) {
    return Fails(size) ? NULL : __libc_memalign(alignment, size);
}

int posix_memalign(void** result, size_t alignment, size_t size) {
    if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0)
        return EINVAL;
    if (Fails(size))
        return ENOMEM;
    void* block = __libc_memalign(alignment, size);
    if (!block)
        return ENOMEM;
    *result = block;
    return 0;
}

void* valloc(size_t size) {
    return Fails(size) ? NULL : __libc_memalign((size_t)sysconf(_SC_PAGESIZE), size);
}

/* main is entered through the C library's start routine: it is given a main
 * of ours that starts the counting, then runs the program's own. */
typedef int (*MainFn)(int, char**, char**);
typedef int (*StartFn)(MainFn, int, char**, void (*)(void), void (*)(void), void (*)(void), void*);
static MainFn g_main;

static int CountingMain(int argc, char** argv, char** envp) {
    __atomic_store_n(&g_in_main, 1, __ATOMIC_RELEASE);
    return g_main(argc, argv, envp);
}

int __libc_start_main(MainFn main_fn, int argc, char** argv, void (*init)(void), void (*fini)(void),
                      void (*rtld_fini)(void), void* stack_end) {
    StartFn start = (StartFn)dlsym(RTLD_NEXT, "__libc_start_main");
    g_main = main_fn;
    return start(CountingMain, argc, argv, init, fini, rtld_fini, stack_end);
}
