#include "host/workers/memory.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace tool {

uint64_t StatusNumber(const char* key) {
    FILE* f = std::fopen("/proc/self/status", "re");
    if (!f)
        return 0;
    const size_t length = std::strlen(key);
    char line[256];
    unsigned long long value = 0;
    while (std::fgets(line, sizeof line, f))
        if (std::strncmp(line, key, length) == 0) {
            std::sscanf(line + length, "%llu", &value);
            break;
        }
    std::fclose(f);
    return value;
}

uint64_t DataInUse() { return StatusNumber("VmData:") << 10; }

void LimitMemory(uint64_t baseline, uint64_t memory) {
    struct rlimit limit;
    if (getrlimit(RLIMIT_DATA, &limit) != 0)
        return;
    limit.rlim_cur = limit.rlim_max;
    if (memory && (limit.rlim_max == RLIM_INFINITY || baseline + memory < limit.rlim_max))
        limit.rlim_cur = baseline + memory;
    setrlimit(RLIMIT_DATA, &limit);
}

uint64_t HalfOfMachineMemory() {
    long pages = sysconf(_SC_PHYS_PAGES);
    long size = sysconf(_SC_PAGESIZE);
    if (pages <= 0 || size <= 0)
        return 0;
    return static_cast<uint64_t>(pages) * static_cast<uint64_t>(size) / 2;
}

} // namespace tool
