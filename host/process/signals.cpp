/*
 * Shares a table of temporary files and an array of worker pids with a signal handler. Both are
 * reached through atomics, since the handler may interrupt the code that fills them. It reads the
 * workers first, then the files, and finally ends the process by the same signal.
 */
#include "host/process/signals.h"

#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "host/process/status.h"

namespace tool {

namespace {

constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP};

// The temporary files being written: one slot per output in progress (a
// process writes at most one per conversion it runs at once), holding the
// file's folder and its name.
constexpr int kTempSlots = static_cast<int>(kMaxJobs);
struct TempSlot {
    std::atomic<int> dir{-1}; // -1: free; -2: taken, being filled
    char name[kTempNameSize];
};
TempSlot g_temps[kTempSlots];
std::atomic<bool> g_ending{false};

// The live workers of the pool that runs (none in a worker).
std::atomic<std::atomic<pid_t>*> g_workers{nullptr};
std::atomic<size_t> g_worker_count{0};

extern "C" void OnEndingSignal(int sig) {
    g_ending = true;
    std::atomic<pid_t>* workers = g_workers.load();
    const size_t count = workers ? g_worker_count.load() : 0;
    // Each worker is signalled before the first wait, so they wind down side by side. A pid of 0
    // marks an empty entry and is skipped: kill with 0 would signal the whole process group.
    for (size_t i = 0; i < count; ++i)
        if (pid_t pid = workers[i].load())
            kill(pid, sig);
    for (size_t i = 0; i < count; ++i)
        if (pid_t pid = workers[i].load())
            while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
            }
    for (auto& slot : g_temps) {
        const int dir = slot.dir.load();
        if (dir >= 0)
            unlinkat(dir, slot.name, 0);
    }
    // The signal stays blocked until this handler returns, so the raised one is pending until then
    // and takes the default action.
    signal(sig, SIG_DFL);
    raise(sig);
}

sigset_t EndingSet() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : kEndingSignals)
        sigaddset(&set, sig);
    return set;
}

} // namespace

void InstallEndingHandler() {
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = OnEndingSignal;
    // A second ending signal waits instead of interrupting the handler.
    action.sa_mask = EndingSet();
    for (int sig : kEndingSignals)
        sigaction(sig, &action, nullptr);
}

int RegisterTemp(int dir, const char (&name)[kTempNameSize]) {
    for (int i = 0; i < kTempSlots; ++i) {
        int expected = -1;
        if (g_temps[i].dir.compare_exchange_strong(expected, -2)) {
            std::memcpy(g_temps[i].name, name, kTempNameSize);
            // Stored last: a dir of 0 or more tells the handler that the name is complete, while
            // -2 makes it skip the slot.
            g_temps[i].dir.store(dir);
            return i;
        }
    }
    return -1;
}

void UnregisterTemp(int slot) {
    if (slot >= 0)
        g_temps[slot].dir.store(-1);
}

bool Ending() { return g_ending.load(); }

WorkerSlots::WorkerSlots(size_t slots) : m_pids(new std::atomic<pid_t>[slots]) {
    for (size_t i = 0; i < slots; ++i)
        m_pids[i] = 0;
    // The count goes in before the pointer, which the handler reads first: a non-null pointer then
    // has its count.
    g_worker_count = slots;
    g_workers = m_pids.get();
}

WorkerSlots::~WorkerSlots() {
    g_workers = nullptr;
    g_worker_count = 0;
}

void WorkerSlots::ForgetInWorker() {
    g_workers = nullptr;
    g_worker_count = 0;
}

EndingSignalsHeld::EndingSignalsHeld() {
    const sigset_t ending = EndingSet();
    pthread_sigmask(SIG_BLOCK, &ending, &m_previous);
}

EndingSignalsHeld::~EndingSignalsHeld() {
    pthread_sigmask(SIG_SETMASK, &m_previous, nullptr);
}

void EndBySigpipe() {
    signal(SIGPIPE, SIG_DFL);
    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    // If SIGPIPE were still blocked, raise would leave it pending and return.
    sigprocmask(SIG_UNBLOCK, &pipe_only, nullptr);
    raise(SIGPIPE);
}

} // namespace tool
