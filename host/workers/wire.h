// What the tool's process and a worker tell each other. Three ways:
// - requests (parent to worker, a pipe): tasks to run, several per write;
// - messages (worker to parent, a pipe): each is its kind, its length and
//   its bytes: the reply to a task, or the request to finish an in-place
//   rewrite (the worker's descriptors of the staging file and of OUT, and
//   the size; answered on the worker's answer pipe);
// - the worker's slot (memory shared with the parent, which reads it only
//   once the worker is gone): the task it runs, the temporary file that task
//   created and the OUT it writes. Naming those costs the parent no wake-up,
//   and what is there when the worker dies is still there to read.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "host/workers/pool.h"

namespace tool::wire {

// Parent to worker: run task `index` within `memory` bytes (0: no limit).
struct Request {
    uint64_t index;
    uint64_t memory;
};

enum : char { kCommit = 'C', kReply = 'R' };

struct CommitRequest {
    int32_t staging;
    int32_t out;
    uint64_t size;
};

// The answer to a CommitRequest the tool's process could not take up (its
// way to the worker's files, /proc, is closed): the worker does it itself.
constexpr int32_t kCommitHere = -1;

// A message's kind and length, ahead of its bytes.
constexpr size_t kHeaderSize = 5;

// Room for one path in a slot: the longest a system call takes.
constexpr size_t kPathRoom = 4096;

struct SlotPath {
    std::atomic<uint32_t> size{0}; // 0: none; set after the bytes
    char bytes[kPathRoom];
};

// One worker's slot. The worker sets `task` (index + 1) once it has
// cleared the paths of the one before, so a path is read only with the task
// it belongs to.
struct Slot {
    std::atomic<uint64_t> task{0};
    SlotPath temp;    // the running task's temporary file
    SlotPath writing; // the OUT it is writing, once it said so
};
static_assert(std::atomic<uint64_t>::is_always_lock_free && std::atomic<uint32_t>::is_always_lock_free,
              "a slot is shared between processes");

// Worker side: records `path` (one that does not fit no call could name).
void Put(SlotPath& slot, const std::string& path);
// Parent side, once the worker is gone: the path, or empty (into storage
// made before, so that it needs no memory).
void Take(const SlotPath& slot, std::string& path);

bool WriteAll(int fd, const void* data, size_t size);
bool ReadAll(int fd, void* data, size_t size);

// A write to a worker that may have died: EPIPE instead of SIGPIPE (which
// would end the tool), the signal it raised consumed.
bool WriteToWorker(int fd, const void* data, size_t size);

// Worker side. Neither needs memory, so a worker can always answer.
bool SendReply(int fd, const TaskReply& reply);
bool SendCommit(int fd, const CommitRequest& request);

// The whole message at `used` in `inbox`, if it is all there: its kind and
// its bytes inbox[at, at + size); `used` then moves past it.
bool NextMessage(const std::string& inbox, size_t& used, char& kind, size_t& at, size_t& size);

// The reply in s[at, end). Its status and outcome need no memory; should
// its texts not fit, the reply comes without them rather than not at all
// (the worker may already have written the file it tells of).
bool DecodeReply(const std::string& s, size_t at, size_t end, TaskReply& reply);

} // namespace tool::wire
