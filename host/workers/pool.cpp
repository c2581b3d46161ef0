#include "host/workers/pool.h"

#include "host/output/output_file.h"
#include "host/process/signals.h"
#include "host/workers/memory.h"
#include "host/workers/wire.h"
#include "host/workers/worker.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <new>
#include <utility>

namespace tool {

namespace {

using Clock = std::chrono::steady_clock;
using wire::Request;

// In the tool's process: finishes a worker's in-place rewrite through its
// open descriptors (which stay open while it waits for the answer).
int32_t CommitForWorker(pid_t worker, const wire::CommitRequest& request) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/fd/%d", static_cast<int>(worker), static_cast<int>(request.staging));
    const int staging = open(path, O_RDONLY | O_CLOEXEC);
    std::snprintf(path, sizeof path, "/proc/%d/fd/%d", static_cast<int>(worker), static_cast<int>(request.out));
    const int out = staging < 0 ? -1 : open(path, O_WRONLY | O_CLOEXEC);
    int32_t answer = wire::kCommitHere;
    if (staging >= 0 && out >= 0)
        answer = WriteStagedInPlace(staging, out, request.size);
    for (int fd : {staging, out})
        if (fd >= 0)
            close(fd);
    return answer;
}

// A task handed to a worker: its index and the memory it runs within.
struct Assigned {
    size_t index;
    uint64_t memory;
};

// Tasks one worker holds at most: the running one and the next, so that
// it goes on without waiting for the parent between files. A worker whose
// last task was short holds more (each request then carries several), so
// that the parent's wake-up and write per file do not slow a batch of small
// files: a worker at -j 4 otherwise waits for a parent that serves three
// others. (2720 files of 0.1-200 KB to PNG, -j 4 on 4 CPUs, with the
// gathering of replies in Wait and the slots: 13400 context switches down
// to 900, 790 ms of CPU down to 660, -j 4 from 2.95x to 3.2x -j 1.)
constexpr size_t kDepth = 2;
constexpr size_t kShortDepth = 16;
constexpr Clock::duration kShortTask = std::chrono::milliseconds(2);

// The parent's bookkeeping takes all its memory before the first task is
// handed out, so that nothing it does once a worker has answered can fail
// for lack of memory (the worker may have written its output by then).

// Task indices in order, in room for every task made up front: each index
// enters at the back at most once, and only an index taken from the front
// goes back there.
class TaskQueue {
public:
    explicit TaskQueue(size_t room) : m_items(room) {}
    bool empty() const { return m_head == m_tail; }
    size_t size() const { return m_tail - m_head; }
    size_t front() const { return m_items[m_head]; }
    void pop_front() { ++m_head; }
    void push_back(size_t index) { m_items[m_tail++] = index; }
    void push_front(size_t index) { m_items[--m_head] = index; }
    void clear() { m_head = m_tail = 0; }
    const size_t* begin() const { return m_items.data() + m_head; }
    const size_t* end() const { return m_items.data() + m_tail; }

private:
    std::vector<size_t> m_items;
    size_t m_head = 0, m_tail = 0;
};

struct Worker {
    pid_t pid = -1;
    int requests = -1; // parent writes
    int replies = -1;  // parent reads
    int answers = -1;  // parent writes: the answers to commit requests
    wire::Slot* slot = nullptr; // shared with the process, kept across its replacements
    // Tasks sent and not yet answered, in order; the first is running.
    Assigned tasks[kShortDepth];
    size_t held = 0;
    uint64_t reserved = 0; // memory counted for it while it has tasks
    Clock::time_point started; // of the running task, as the parent saw it
    Clock::time_point deadline; // of the running task
    bool short_tasks = false; // its last task took less than kShortTask
    bool killed = false; // by the timeout
    bool committed = false; // its running task's OUT was written in place: no timeout ends it now
    std::string temp; // the running task's temporary file, once it is gone
    std::string writing; // the OUT the running task was writing, once it is gone
    std::string inbox;

    void Pop() {
        for (size_t i = 1; i < held; ++i)
            tasks[i - 1] = tasks[i];
        --held;
    }
    // Back to no process, keeping the storage of its texts.
    void Clear() {
        pid = requests = replies = answers = -1;
        held = 0;
        reserved = 0;
        short_tasks = killed = committed = false;
        temp.clear();
        writing.clear();
        inbox.clear();
    }
};

// The workers' slots, in one shared mapping made before the first fork.
class Slots {
public:
    explicit Slots(size_t count) : m_count(count) {
        void* p = mmap(nullptr, count * sizeof(wire::Slot), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED)
            return;
        m_slots = static_cast<wire::Slot*>(p);
        for (size_t i = 0; i < count; ++i)
            new (m_slots + i) wire::Slot();
    }
    ~Slots() {
        if (m_slots)
            munmap(m_slots, m_count * sizeof(wire::Slot));
    }
    Slots(const Slots&) = delete;
    Slots& operator=(const Slots&) = delete;
    wire::Slot* get(size_t i) const { return m_slots ? m_slots + i : nullptr; }

private:
    size_t m_count;
    wire::Slot* m_slots = nullptr;
};

class Pool {
public:
    Pool(const PoolLimits& limits, const TaskFn& task, const ReplyFn& reply, const EndFn& ended, unsigned count,
         size_t tasks)
        : m_limits(limits), m_task(task), m_reply(reply), m_ended(ended), m_signals(count), m_slots(count),
          m_normal(tasks), m_retry(tasks) {}

    // False when not even one worker could be started (no task ran then).
    bool Run(size_t count, unsigned workers) {
        for (size_t i = 0; i < count; ++i)
            m_normal.push_back(i);
        m_workers.resize(workers);
        if (!m_slots.get(0))
            return false;
        for (size_t i = 0; i < workers; ++i) {
            m_workers[i].slot = m_slots.get(i);
            Prepare(m_workers[i]);
        }
        m_fds.reserve(workers);
        m_owners.reserve(workers);
        m_left = count;
        m_share = m_limits.task_memory;
        if (m_limits.total_memory) {
            uint64_t share = std::max<uint64_t>(m_limits.total_memory / workers, uint64_t(64) << 20);
            m_share = m_share ? std::min(m_share, share) : share;
        }
        // Each worker gets its first tasks as soon as it is forked, while
        // the next is forked.
        unsigned started = 0;
        for (auto& w : m_workers)
            if (Spawn(w)) {
                ++started;
                DispatchTo(w);
            }
        if (started == 0)
            return false;
        while (m_left > 0) {
            Dispatch();
            Wait();
        }
        // Told all at once, the workers end side by side.
        for (auto& w : m_workers)
            if (w.pid >= 0) {
                close(w.requests);
                w.requests = -1;
            }
        for (auto& w : m_workers)
            Retire(w);
        return true;
    }

private:
    bool Spawn(Worker& w) {
        // Parent to worker (requests, answers) and worker to parent (replies).
        int to_child[2], to_parent[2], answers[2];
        int* pipes[] = {to_child, to_parent, answers};
        size_t made = 0;
        while (made < 3 && pipe2(pipes[made], O_CLOEXEC) == 0)
            ++made;
        auto close_made = [&] {
            for (size_t i = 0; i < made; ++i) {
                close(pipes[i][0]);
                close(pipes[i][1]);
            }
        };
        if (made < 3) {
            close_made();
            return false;
        }
        w.slot->task.store(0, std::memory_order_relaxed);
        std::fflush(nullptr);
        // The worker is a copy of this process with only the calling
        // thread: no other may run here, nor hold a lock the worker needs.
        // (0: the count could not be read, for want of memory or of /proc.)
        const ProcessStatus status = ReadStatus();
        assert(status.threads <= 1);
        const pid_t parent = getpid();
        pid_t pid = fork();
        if (pid < 0) {
            close_made();
            return false;
        }
        if (pid == 0) {
            // A worker never outlives the tool: the tool's death sends it
            // SIGTERM, whose handler removes its temporary files.
            WorkerSlots::ForgetInWorker();
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (getppid() != parent)
                _exit(0);
            for (auto& other : m_workers)
                for (int fd : {other.requests, other.replies, other.answers})
                    if (fd >= 0)
                        close(fd);
            close(to_child[1]);
            close(to_parent[0]);
            close(answers[1]);
            WorkerMain(to_child[0], to_parent[1], answers[0], *w.slot, m_task, status.data_bytes);
        }
        close(to_child[0]);
        close(to_parent[1]);
        close(answers[0]);
        m_signals.Set(static_cast<size_t>(&w - m_workers.data()), pid);
        w.Clear();
        w.pid = pid;
        w.requests = to_child[1];
        w.replies = to_parent[0];
        w.answers = answers[1];
        return true;
    }

    // Room for the usual replies and temporary names, made before tasks run.
    static void Prepare(Worker& w) {
        w.inbox.reserve(size_t(64) << 10);
        w.temp.reserve(wire::kPathRoom);
        w.writing.reserve(wire::kPathRoom);
    }

    // The next task for `w`, which holds `held`, or false. A worker takes a
    // retried task (which needs the whole limit) only when it holds
    // nothing, and once the memory is free; behind a task it holds, only
    // another of the same share.
    bool Next(const Worker& w, size_t held, Assigned& next) const {
        if (!m_normal.empty() && (held == 0 || w.tasks[0].memory == m_share)) {
            next = Assigned{m_normal.front(), m_share};
            return true;
        }
        if (!m_retry.empty() && held == 0 &&
            (m_in_use == 0 || !m_limits.total_memory || m_in_use + m_limits.task_memory <= m_limits.total_memory)) {
            next = Assigned{m_retry.front(), m_limits.task_memory};
            return true;
        }
        return false;
    }

    // How many tasks `w` may hold: a few more for short ones, never so many
    // that others would run out of tasks while it still holds some.
    size_t Depth(const Worker& w) const {
        if (!w.short_tasks)
            return kDepth;
        return std::min(kShortDepth, std::max(kDepth, m_normal.size() / (2 * m_workers.size())));
    }

    // Every worker runs short tasks and holds more than it needs before
    // its next request.
    bool WellSupplied() const {
        for (const auto& w : m_workers)
            if (w.pid < 0 || !w.short_tasks || w.held <= Depth(w) / 2)
                return false;
        return true;
    }

    void Dispatch() {
        for (auto& w : m_workers)
            DispatchTo(w);
    }

    // Tops up `w` once it has used up half of what it may hold, with one
    // write of all its new requests.
    void DispatchTo(Worker& w) {
        const size_t depth = Depth(w);
        if (w.pid < 0 || w.held > depth / 2)
            return;
        Request batch[kShortDepth];
        bool from_retry[kShortDepth];
        const size_t had = w.held;
        Assigned next;
        while (w.held < depth && Next(w, w.held, next)) {
            from_retry[w.held] = m_normal.empty() || m_normal.front() != next.index;
            (from_retry[w.held] ? m_retry : m_normal).pop_front();
            batch[w.held - had] = Request{next.index, next.memory};
            w.tasks[w.held++] = next;
        }
        if (w.held == had)
            return;
        if (!wire::WriteToWorker(w.requests, batch, (w.held - had) * sizeof batch[0])) {
            // It died: what it was just given goes back, in order.
            while (w.held > had) {
                --w.held;
                (from_retry[w.held] ? m_retry : m_normal).push_front(w.tasks[w.held].index);
            }
            Bury(w);
            return;
        }
        if (had == 0) {
            w.reserved = w.tasks[0].memory;
            m_in_use += w.reserved;
            Started(w, Clock::now());
        }
    }

    // The first task of `w` starts running now.
    void Started(Worker& w, Clock::time_point now) {
        w.killed = w.committed = false;
        w.started = now;
        if (m_limits.timeout_seconds > 0)
            w.deadline = now + std::chrono::duration_cast<Clock::duration>(
                                   std::chrono::duration<double>(m_limits.timeout_seconds));
    }

    void Wait() {
        std::vector<pollfd>& fds = m_fds;
        std::vector<Worker*>& owners = m_owners;
        fds.clear();
        owners.clear();
        int timeout = -1;
        const auto now = Clock::now();
        for (auto& w : m_workers) {
            if (w.pid < 0 || w.held == 0)
                continue;
            fds.push_back(pollfd{w.replies, POLLIN, 0});
            owners.push_back(&w);
            if (m_limits.timeout_seconds > 0 && !w.killed) {
                long long left = std::chrono::duration_cast<std::chrono::milliseconds>(w.deadline - now).count() + 1;
                left = std::max<long long>(0, std::min<long long>(left, INT32_MAX));
                timeout = timeout < 0 ? static_cast<int>(left) : std::min(timeout, static_cast<int>(left));
            }
        }
        if (fds.empty()) {
            // Every worker is gone: start them again, or give up on the rest.
            bool any = false;
            for (auto& w : m_workers)
                any = (w.pid >= 0 || Spawn(w)) || any;
            if (!any)
                GiveUp();
            return;
        }
        int ready = poll(fds.data(), fds.size(), timeout);
        if (ready < 0 && errno != EINTR)
            return;
        for (size_t i = 0; i < fds.size(); ++i)
            if (ready > 0 && fds[i].revents)
                Receive(*owners[i]);
        if (ready > 0 && WellSupplied()) {
            // Replies of short tasks are let gather for a moment and taken
            // together: a wake-up per file would take a CPU from the
            // workers for little (none of them needs more tasks yet).
            const timespec moment{0, 500 * 1000};
            nanosleep(&moment, nullptr);
        }
        const auto later = Clock::now();
        for (Worker* w : owners) {
            if (m_limits.timeout_seconds <= 0 || w->pid < 0 || w->held == 0 || w->killed || w->committed ||
                later < w->deadline)
                continue;
            // The clock is the task's own: a worker that has not taken it up
            // yet (a fresh one on a loaded machine) gets its time from then.
            if (w->slot->task.load(std::memory_order_acquire) != w->tasks[0].index + 1) {
                Started(*w, later);
                continue;
            }
            kill(w->pid, SIGKILL);
            w->killed = true;
        }
    }

    void GiveUp() {
        for (const TaskQueue* queue : {&m_normal, &m_retry})
            for (size_t index : *queue)
                m_ended(index, TaskEnd{TaskEnd::Crashed, 0, 127, std::string()});
        m_left -= m_normal.size() + m_retry.size();
        m_normal.clear();
        m_retry.clear();
    }

    void Receive(Worker& w) {
        char buffer[65536];
        ssize_t n = read(w.replies, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            return;
        if (n <= 0) {
            Bury(w);
            return;
        }
        w.inbox.append(buffer, static_cast<size_t>(n));
        TakeMessages(w);
    }

    // Acts on every whole message in the inbox: a request to finish an
    // in-place rewrite, or the reply to the running task (whose successor
    // then starts).
    void TakeMessages(Worker& w) {
        size_t used = 0, at, size;
        char kind;
        bool clock_read = false;
        Clock::time_point now;
        while (wire::NextMessage(w.inbox, used, kind, at, size)) {
            if (kind == wire::kCommit && size == sizeof(wire::CommitRequest)) {
                wire::CommitRequest request;
                std::memcpy(&request, w.inbox.data() + at, sizeof request);
                // A worker the timeout ended (SIGKILL takes a moment) writes nothing more.
                const int32_t answer = w.killed ? ETIMEDOUT : CommitForWorker(w.pid, request);
                w.committed = true;
                wire::WriteToWorker(w.answers, &answer, sizeof answer);
            } else if (kind == wire::kReply && w.held > 0) {
                TaskReply reply;
                if (!wire::DecodeReply(w.inbox, at, used, reply)) {
                    kill(w.pid, SIGKILL);
                    break;
                }
                if (!clock_read) {
                    now = Clock::now();
                    clock_read = true;
                }
                w.short_tasks = now - w.started < kShortTask;
                const Assigned done = w.tasks[0];
                w.Pop();
                if (reply.out_of_memory && done.memory < m_limits.task_memory) {
                    m_retry.push_back(done.index);
                } else {
                    --m_left;
                    m_reply(done.index, reply);
                }
                m_in_use -= w.reserved;
                w.reserved = 0;
                if (w.held > 0) {
                    w.reserved = w.tasks[0].memory;
                    m_in_use += w.reserved;
                    Started(w, now);
                }
            }
        }
        w.inbox.erase(0, used);
    }

    // A worker that is gone: its running task ends with why, its temporary
    // files go, the tasks queued behind it are handed out again, and a fresh
    // worker takes its place while work is left.
    void Bury(Worker& w) {
        // What it said before it went (a reply) still counts: a request
        // that found it gone comes here before its last messages were read.
        char buffer[65536];
        for (ssize_t n; (n = read(w.replies, buffer, sizeof buffer)) != 0;) {
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                break;
            w.inbox.append(buffer, static_cast<size_t>(n));
        }
        TakeMessages(w);
        int status = 0;
        m_signals.Set(static_cast<size_t>(&w - m_workers.data()), 0);
        close(w.requests);
        close(w.replies);
        close(w.answers);
        while (waitpid(w.pid, &status, 0) < 0 && errno == EINTR) {
        }
        // What the slot tells of the running task, once nothing writes it.
        if (w.held > 0 && w.slot->task.load(std::memory_order_acquire) == w.tasks[0].index + 1) {
            wire::Take(w.slot->temp, w.temp);
            wire::Take(w.slot->writing, w.writing);
        }
        // By its path: a ".ct-" name the worker itself created with
        // O_EXCL and announced, and nothing else.
        if (!w.temp.empty())
            unlink(w.temp.c_str());
        m_in_use -= w.reserved;
        if (w.held > 0) {
            const size_t index = w.tasks[0].index;
            // Only a task of the common share waits behind another.
            for (size_t i = w.held; i-- > 1;)
                m_normal.push_front(w.tasks[i].index);
            --m_left;
            TaskEnd end{w.killed ? TaskEnd::TimedOut : TaskEnd::Crashed, 0, 0, w.writing};
            if (WIFSIGNALED(status))
                end.signal = WTERMSIG(status);
            else if (WIFEXITED(status))
                end.exit_code = WEXITSTATUS(status);
            m_ended(index, end);
        }
        w.Clear();
        if (m_left > 0)
            Spawn(w);
    }

    void Retire(Worker& w) {
        if (w.pid < 0)
            return;
        m_signals.Set(static_cast<size_t>(&w - m_workers.data()), 0);
        if (w.requests >= 0)
            close(w.requests);
        // Every worker is waited for: none outlives the tool, and the tool's
        // resource usage counts its workers'.
        int status;
        while (waitpid(w.pid, &status, 0) < 0 && errno == EINTR) {
        }
        close(w.replies);
        close(w.answers);
        w.Clear();
    }

    const PoolLimits& m_limits;
    const TaskFn& m_task;
    const ReplyFn& m_reply;
    const EndFn& m_ended;
    WorkerSlots m_signals; // for the ending signals' handler, which ends them first
    Slots m_slots;
    std::vector<Worker> m_workers;
    TaskQueue m_normal, m_retry;
    // What Wait polls, kept between its calls so that it never allocates.
    std::vector<pollfd> m_fds;
    std::vector<Worker*> m_owners;
    size_t m_left = 0;
    uint64_t m_share = 0;
    uint64_t m_in_use = 0;
};

} // namespace

bool RunInWorkers(size_t count, const PoolLimits& limits, const TaskFn& task, const ReplyFn& reply,
                  const EndFn& ended) {
    if (count == 0)
        return true;
    unsigned workers = static_cast<unsigned>(std::min<size_t>(std::max(1u, limits.workers), count));
    Pool pool(limits, task, reply, ended, workers, count);
    return pool.Run(count, workers);
}

} // namespace tool
