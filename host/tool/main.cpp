#include "host/output/output_file.h"
#include "host/process/signals.h"
#include "host/process/status.h"
#include "host/tool/options.h"
#include "host/tool/tool.h"

#include <unistd.h>

#include <cstdlib>

#ifdef CORVINEL_MIMALLOC
#include <mimalloc.h>
#endif

namespace {

// Runs before every other static constructor of the tool (CLI11's among
// them, which allocate): the first allocation maps the allocator's first
// region (mimalloc maps 32 MiB at once, whatever is asked), and under a
// small address-space limit (ulimit -v) that fails. Left to those
// constructors, the failure would be a std::bad_alloc with no memory to
// throw it in, an abort; here it is the tool's exit for memory that ran out.
__attribute__((constructor(101))) void CheckMemoryToStart() {
    void* first = std::malloc(1);
    if (first) {
        std::free(first);
        return;
    }
    static const char kSay[] = ": out of memory (too little address space to start)\n";
    if (write(STDERR_FILENO, tool::kName, sizeof tool::kName - 1) > 0)
        (void)!write(STDERR_FILENO, kSay, sizeof kSay - 1);
    _exit(tool::EXIT_DECODE_FAILED);
}

} // namespace

int main(int argc, char** argv) {
#ifdef CORVINEL_MIMALLOC
    // Huge pages for the memory mimalloc maps from here on: a decoder writes
    // its whole output once, into fresh memory, and one fault per 2 MiB
    // costs a fraction of 512 (bench of 12 Mpix images: bmp24 410 -> 1000
    // Mpix/s, bmp32 330 -> 850).
    mi_option_set(mi_option_large_os_pages, 1);
#endif
    tool::InstallEndingHandler();
    tool::RememberUmask();
    return tool::Run(argc, argv, stdout, stderr);
}
