/*
 * Reads process figures from /proc and sets the soft data limit to a baseline plus an allowance;
 * failures give zeros or leave the limit unchanged, with no error reported.
 */
#include "host/workers/memory.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace tool {

ProcessStatus ReadStatus() {
    ProcessStatus status;
    FILE* f = std::fopen("/proc/self/status", "re");
    if (!f)
        return status;
    char line[256];
    unsigned long long value = 0;
    int found = 0;
    while (found < 2 && std::fgets(line, sizeof line, f)) {
        if (std::strncmp(line, "Threads:", 8) == 0 && std::sscanf(line + 8, "%llu", &value) == 1) {
            status.threads = value;
            ++found;
        } else if (std::strncmp(line, "VmData:", 7) == 0 && std::sscanf(line + 7, "%llu", &value) == 1) {
            // The kernel reports this in kB: 2048 becomes 2097152 bytes.
            status.data_bytes = static_cast<uint64_t>(value) << 10;
            ++found;
        }
    }
    std::fclose(f);
    return status;
}

void LimitMemory(uint64_t baseline, uint64_t memory) {
    struct rlimit limit;
    if (getrlimit(RLIMIT_DATA, &limit) != 0)
        return;
    // Starting from the hard limit lifts a lower soft limit set earlier; it stands when `memory`
    // is 0 or the sum reaches the hard limit.
    limit.rlim_cur = limit.rlim_max;
    if (memory && (limit.rlim_max == RLIM_INFINITY || baseline + memory < limit.rlim_max))
        limit.rlim_cur = baseline + memory;
    setrlimit(RLIMIT_DATA, &limit);
}

uint64_t HalfOfMachineMemory() {
    long pages = sysconf(_SC_PHYS_PAGES);
    long size = sysconf(_SC_PAGESIZE);
    // sysconf gives -1 on failure, which the unsigned casts would turn into a huge size.
    if (pages <= 0 || size <= 0)
        return 0;
    return static_cast<uint64_t>(pages) * static_cast<uint64_t>(size) / 2;
}

} // namespace tool
