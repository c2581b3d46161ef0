// The memory a worker may use: RLIMIT_DATA set from what the worker held
// when it started, and the machine's memory that a batch shares out.
#pragma once

#include <cstdint>

namespace tool {

// The process's threads and its private writable memory now, in bytes
// (what RLIMIT_DATA counts against), from one reading of /proc/self/status;
// each 0 when unknown. A worker's memory baseline is the tool's at the fork,
// so the tool reads it beside the thread count it checks before forking (a
// reading costs about 13 us, and the worker's own would also copy the pages
// its stdio buffers land on).
struct ProcessStatus {
    uint64_t threads = 0;
    uint64_t data_bytes = 0;
};
ProcessStatus ReadStatus();

// Lets this process hold `memory` bytes (0: no limit) beyond `baseline`,
// what it held when it started; what it keeps between tasks counts against
// each task. The hard limit stays, so the limit can be raised again.
void LimitMemory(uint64_t baseline, uint64_t memory);

// Half of this machine's memory (0 when unknown).
uint64_t HalfOfMachineMemory();

} // namespace tool
