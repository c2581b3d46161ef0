#include "host/output/output_file.h"
#include "host/process/signals.h"
#include "host/tool/tool.h"

#ifdef CORVINEL_MIMALLOC
#include <mimalloc.h>
#endif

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
