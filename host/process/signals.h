// The process's signals, in one place. SIGINT, SIGTERM and SIGHUP end the
// tool: their one handler ends the live workers and waits until they are
// gone (each removes its own temporary files on the way), removes this
// process's live temporary files, then lets the signal end the process as
// it would have. The tables it reads are filled before the things they name
// exist and need no memory in the handler.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <memory>

namespace tool {

// Installs the handler of the ending signals; once, early.
void InstallEndingHandler();

// A temporary file's name: short and of a fixed size, so that the handler
// needs no memory and a name fits beside any name the file system takes.
constexpr size_t kTempNameSize = 16;

// Enters the file `name` in folder `dir` into the handler's table before it
// is created; the slot, or -1 when the table is full (more live outputs
// than conversions may run at once).
int RegisterTemp(int dir, const char (&name)[kTempNameSize]);
void UnregisterTemp(int slot);
// True once the handler has begun: a file created after it passed the
// table must be removed by its creator.
bool Ending();

// The live workers of a pool, for the handler, while the object lives.
class WorkerSlots {
public:
    explicit WorkerSlots(size_t slots);
    ~WorkerSlots();
    WorkerSlots(const WorkerSlots&) = delete;
    WorkerSlots& operator=(const WorkerSlots&) = delete;
    void Set(size_t slot, pid_t pid) { m_pids[slot] = pid; }
    // In a freshly forked worker: the tool's workers are not its own.
    static void ForgetInWorker();

private:
    std::unique_ptr<std::atomic<pid_t>[]> m_pids;
};

// Holds the ending signals off while it lives (the last write of an
// in-place rewrite); a signal held off takes effect when it ends.
class EndingSignalsHeld {
public:
    EndingSignalsHeld();
    ~EndingSignalsHeld();
    EndingSignalsHeld(const EndingSignalsHeld&) = delete;
    EndingSignalsHeld& operator=(const EndingSignalsHeld&) = delete;

private:
    sigset_t m_previous; // the thread's signal mask before
};

// Ends the tool as a filter ends when its reader closed early: by SIGPIPE,
// whose default action is restored first (whatever the tool inherited), so
// that a shell sees 128 + 13. Returns only when the signal did not end it.
void EndBySigpipe();

} // namespace tool
