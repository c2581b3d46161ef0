// The memory a worker may use: RLIMIT_DATA set from what the worker held
// when it started, and the machine's memory that a batch shares out.
#pragma once

#include <cstdint>

namespace tool {

// A number that /proc/self/status gives after `key` (e.g. "Threads:"); 0
// when unknown.
uint64_t StatusNumber(const char* key);

// The process's private writable memory now, in bytes: what RLIMIT_DATA
// counts against (0 when unknown).
uint64_t DataInUse();

// Lets this process hold `memory` bytes (0: no limit) beyond `baseline`,
// what it held when it started; what it keeps between tasks counts against
// each task. The hard limit stays, so the limit can be raised again.
void LimitMemory(uint64_t baseline, uint64_t memory);

// Half of this machine's memory (0 when unknown).
uint64_t HalfOfMachineMemory();

} // namespace tool
