// Worker processes: each decode runs in a process of its own, so that a
// crash, a memory limit or a timeout in one file ends only that file. The
// workers are forked once the plug-ins are loaded, or before a lazy
// registry loads any (the worker of a single conversion loads those it
// asks), and before the tool starts any thread; each is reused across
// files, and one that died is replaced by a fresh fork. The parent only hands out tasks, watches the
// clock and the workers, and prints what they report.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace tool {

// What a worker tells the parent of one task.
struct TaskReply {
    int status = 0;
    int outcome = 0;
    // The task ran out of the memory it was given (a task retried with
    // more, when there is more to give).
    bool out_of_memory = false;
    std::string err; // text for stderr
    std::string out; // text for stdout
    // Lines for stderr said whatever the outcome, before `err`: the
    // plug-ins the task found unloadable (said even under --quiet).
    std::string warnings;
};

// Inside a worker: lets a task name each temporary file before it creates
// it (and "" once no file of that name will be), so that the parent removes
// it should the worker die at any moment.
class TaskContext {
public:
    virtual ~TaskContext() = default;
    virtual void Announce(const std::string& temp_path) = 0;
    // The decode is over and OUT (`out_path`) is being written: a worker
    // that dies from here on is reported as killed while writing it.
    virtual void Writing(const std::string& out_path) = 0;
    // The last step of an in-place rewrite (WriteStagedInPlace), done in the
    // tool's own process, which neither a timeout nor a kill of the worker
    // ends midway; 0 or an errno.
    virtual int WriteInPlace(int staging, int out, uint64_t size) = 0;
    // The memory this task may use, in bytes (0: no limit).
    virtual uint64_t memory_limit() const = 0;
};

// How the parent reports a task that ended without a reply.
struct TaskEnd {
    enum Kind { Crashed, TimedOut } kind;
    int signal = 0;    // Crashed: the signal that ended the worker (0: it exited)
    int exit_code = 0; // Crashed by exiting: its status
    std::string writing; // the OUT it was writing when it ended (empty: it was decoding)
};

struct PoolLimits {
    unsigned workers = 1;
    double timeout_seconds = 0;   // 0: none
    uint64_t task_memory = 0;     // most one task may use (0: no limit)
    uint64_t total_memory = 0;    // most all running tasks together may use (0: no limit)
};

using TaskFn = std::function<TaskReply(size_t index, TaskContext& context)>;
// Called in the parent as each task ends, in the order they end.
using ReplyFn = std::function<void(size_t index, const TaskReply& reply)>;
using EndFn = std::function<void(size_t index, const TaskEnd& end)>;

// Runs tasks 0 .. count - 1 in worker processes. Each task first gets a
// share of total_memory (at most task_memory); one that runs out of it is
// retried with task_memory once that much is free. Returns false when not
// even one worker could be started (errno set); the tasks then did not run.
bool RunInWorkers(size_t count, const PoolLimits& limits, const TaskFn& task, const ReplyFn& reply,
                  const EndFn& ended);

} // namespace tool
