// A worker process's side of the pool: it runs the tasks the parent hands
// it, one after another, each within the memory the request gives it.
#pragma once

#include <cstdint>

#include "host/workers/pool.h"
#include "host/workers/wire.h"

namespace tool {

// Runs the requests read from `requests` until the parent closes it, then
// exits. Replies and commit requests go to `replies`, commit answers come on
// `answers`; `slot` tells the parent what the running task made. `baseline`
// is the private writable memory the worker held when it was forked (the
// tool's then, ReadStatus().data_bytes), which each task's limit comes on top of.
[[noreturn]] void WorkerMain(int requests, int replies, int answers, wire::Slot& slot, const TaskFn& task,
                             uint64_t baseline);

} // namespace tool
