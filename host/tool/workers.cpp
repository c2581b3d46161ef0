#include "host/tool/workers.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <new>

namespace tool {

std::atomic<uint64_t> g_allocations_refused{0};

namespace {

using Clock = std::chrono::steady_clock;

// Parent to worker: run task `index` within `memory` bytes (0: no limit).
struct Request {
    uint64_t index;
    uint64_t memory;
};

// Worker to parent: a message is its kind, its length and its bytes.
enum : char { kTemp = 'T', kReply = 'R' };

bool WriteAll(int fd, const void* data, size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = write(fd, p, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool ReadAll(int fd, void* data, size_t size) {
    char* p = static_cast<char*>(data);
    while (size > 0) {
        ssize_t n = read(fd, p, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// A write to a worker that may have died: EPIPE instead of SIGPIPE (which
// would end the tool), the signal it raised consumed.
bool WriteToWorker(int fd, const void* data, size_t size) {
    sigset_t pipe_only, old;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_only, &old);
    const bool ok = WriteAll(fd, data, size);
    if (!ok && errno == EPIPE) {
        const timespec none{0, 0};
        sigtimedwait(&pipe_only, nullptr, &none);
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return ok;
}

void PutU32(std::string& s, uint32_t v) { s.append(reinterpret_cast<const char*>(&v), sizeof v); }

bool GetU32(const std::string& s, size_t& at, uint32_t& v) {
    if (s.size() - at < sizeof v)
        return false;
    std::memcpy(&v, s.data() + at, sizeof v);
    at += sizeof v;
    return true;
}

bool GetText(const std::string& s, size_t& at, std::string& text) {
    uint32_t size;
    if (!GetU32(s, at, size) || s.size() - at < size)
        return false;
    text.assign(s, at, size);
    at += size;
    return true;
}

bool SendMessage(int fd, char kind, const std::string& payload) {
    std::string message(1, kind);
    PutU32(message, static_cast<uint32_t>(payload.size()));
    message += payload;
    return WriteAll(fd, message.data(), message.size());
}

std::string EncodeReply(const TaskReply& r) {
    std::string s;
    PutU32(s, static_cast<uint32_t>(r.status));
    PutU32(s, static_cast<uint32_t>(r.outcome));
    PutU32(s, r.out_of_memory ? 1 : 0);
    PutU32(s, static_cast<uint32_t>(r.err.size()));
    s += r.err;
    PutU32(s, static_cast<uint32_t>(r.out.size()));
    s += r.out;
    return s;
}

bool DecodeReply(const std::string& s, TaskReply& r) {
    size_t at = 0;
    uint32_t status, outcome, oom;
    if (!GetU32(s, at, status) || !GetU32(s, at, outcome) || !GetU32(s, at, oom) || !GetText(s, at, r.err) ||
        !GetText(s, at, r.out))
        return false;
    r.status = static_cast<int>(status);
    r.outcome = static_cast<int>(outcome);
    r.out_of_memory = oom != 0;
    return true;
}

// The process's private writable memory now, in bytes: what RLIMIT_DATA
// counts against.
uint64_t DataInUse() {
    FILE* f = std::fopen("/proc/self/status", "re");
    if (!f)
        return 0;
    char line[256];
    uint64_t kib = 0;
    while (std::fgets(line, sizeof line, f))
        if (std::sscanf(line, "VmData: %lu kB", &kib) == 1)
            break;
    std::fclose(f);
    return kib << 10;
}

// Lets the worker hold `memory` bytes (0: no limit) beyond `baseline`, what
// it held when it started; what it keeps between tasks counts against each
// task. The hard limit stays, so the limit can be raised again.
void LimitMemory(uint64_t baseline, uint64_t memory) {
    struct rlimit limit;
    if (getrlimit(RLIMIT_DATA, &limit) != 0)
        return;
    limit.rlim_cur = limit.rlim_max;
    if (memory && (limit.rlim_max == RLIM_INFINITY || baseline + memory < limit.rlim_max))
        limit.rlim_cur = baseline + memory;
    setrlimit(RLIMIT_DATA, &limit);
}

class WorkerContext : public TaskContext {
public:
    WorkerContext(int fd, uint64_t memory) : m_fd(fd), m_memory(memory) {}
    void Announce(const std::string& temp_path) override { SendMessage(m_fd, kTemp, temp_path); }
    uint64_t memory_limit() const override { return m_memory; }

private:
    int m_fd;
    uint64_t m_memory;
};

[[noreturn]] void WorkerMain(int requests, int replies, const TaskFn& task) {
    const uint64_t baseline = DataInUse();
    uint64_t limited = 0; // the limit in force
    for (;;) {
        Request request;
        if (!ReadAll(requests, &request, sizeof request))
            _exit(0);
        if (request.memory != limited) {
            LimitMemory(baseline, request.memory);
            limited = request.memory;
        }
        WorkerContext context(replies, request.memory);
        TaskReply reply;
        try {
            reply = task(static_cast<size_t>(request.index), context);
        } catch (const std::bad_alloc&) {
            reply = TaskReply();
            reply.status = 1;
            reply.out_of_memory = true;
        }
        std::string payload;
        try {
            payload = EncodeReply(reply);
        } catch (const std::bad_alloc&) {
            _exit(125);
        }
        if (!SendMessage(replies, kReply, payload))
            _exit(0);
    }
}

// The live workers, for the signal handler below: a signal that ends the
// tool ends them first, and the tool waits until they have removed their
// temporary files, so that nothing is left once it is gone.
constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP};
std::atomic<pid_t>* g_worker_pids = nullptr;
size_t g_worker_slots = 0;
struct sigaction g_previous[3];

extern "C" void EndWorkersAndChain(int sig) {
    for (size_t i = 0; i < g_worker_slots; ++i)
        if (pid_t pid = g_worker_pids[i].load())
            kill(pid, sig);
    for (size_t i = 0; i < g_worker_slots; ++i)
        if (pid_t pid = g_worker_pids[i].load())
            while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
            }
    for (size_t i = 0; i < 3; ++i) {
        if (kEndingSignals[i] != sig)
            continue;
        if (g_previous[i].sa_handler != SIG_DFL && g_previous[i].sa_handler != SIG_IGN &&
            !(g_previous[i].sa_flags & SA_SIGINFO)) {
            g_previous[i].sa_handler(sig);
        }
    }
    signal(sig, SIG_DFL);
    raise(sig);
}

// Installs the handler above for the pool's life; workers get the tool's own
// handlers back.
class EndingSignals {
public:
    explicit EndingSignals(size_t slots) : m_pids(new std::atomic<pid_t>[slots]) {
        for (size_t i = 0; i < slots; ++i)
            m_pids[i] = 0;
        g_worker_pids = m_pids.get();
        g_worker_slots = slots;
        struct sigaction action;
        std::memset(&action, 0, sizeof action);
        action.sa_handler = EndWorkersAndChain;
        sigemptyset(&action.sa_mask);
        for (int sig : kEndingSignals)
            sigaddset(&action.sa_mask, sig);
        for (size_t i = 0; i < 3; ++i)
            sigaction(kEndingSignals[i], &action, &g_previous[i]);
    }
    ~EndingSignals() {
        for (size_t i = 0; i < 3; ++i)
            sigaction(kEndingSignals[i], &g_previous[i], nullptr);
        g_worker_slots = 0;
        g_worker_pids = nullptr;
    }
    static void RestoreInWorker() {
        for (size_t i = 0; i < 3; ++i)
            sigaction(kEndingSignals[i], &g_previous[i], nullptr);
    }
    void Set(size_t slot, pid_t pid) { m_pids[slot] = pid; }

private:
    std::unique_ptr<std::atomic<pid_t>[]> m_pids;
};

// A task handed to a worker: its index and the memory it runs within.
struct Assigned {
    size_t index;
    uint64_t memory;
};

struct Worker {
    pid_t pid = -1;
    int requests = -1; // parent writes
    int replies = -1;  // parent reads
    // Tasks sent and not yet answered, in order; the first is running. A
    // second one waits in the pipe, so the worker goes on without waiting
    // for the parent between small files.
    std::deque<Assigned> tasks;
    uint64_t reserved = 0; // memory counted for it while it has tasks
    Clock::time_point deadline; // of the running task
    bool killed = false; // by the timeout
    std::vector<std::string> temps; // of the running task
    std::string inbox;
};

// Tasks one worker holds at most: the running one and the next.
constexpr size_t kDepth = 2;

class Pool {
public:
    Pool(const PoolLimits& limits, const TaskFn& task, const ReplyFn& reply, const EndFn& ended, unsigned count)
        : m_limits(limits), m_task(task), m_reply(reply), m_ended(ended), m_signals(count) {}

    bool Start(unsigned count) {
        m_workers.resize(count);
        unsigned started = 0;
        for (auto& w : m_workers)
            started += Spawn(w) ? 1 : 0;
        return started > 0;
    }

    void Run(size_t count) {
        for (size_t i = 0; i < count; ++i)
            m_normal.push_back(i);
        m_left = count;
        const uint64_t workers = m_workers.size();
        m_share = m_limits.task_memory;
        if (m_limits.total_memory) {
            uint64_t share = std::max<uint64_t>(m_limits.total_memory / workers, uint64_t(64) << 20);
            m_share = m_share ? std::min(m_share, share) : share;
        }
        while (m_left > 0) {
            Dispatch();
            Wait();
        }
        for (auto& w : m_workers)
            Retire(w);
    }

private:
    bool Spawn(Worker& w) {
        int to_child[2], to_parent[2];
        if (pipe2(to_child, O_CLOEXEC) != 0)
            return false;
        if (pipe2(to_parent, O_CLOEXEC) != 0) {
            close(to_child[0]);
            close(to_child[1]);
            return false;
        }
        std::fflush(nullptr);
        const pid_t parent = getpid();
        pid_t pid = fork();
        if (pid < 0) {
            for (int fd : {to_child[0], to_child[1], to_parent[0], to_parent[1]})
                close(fd);
            return false;
        }
        if (pid == 0) {
            // A worker never outlives the tool: the tool's death sends it
            // SIGTERM, whose handler removes its temporary files.
            EndingSignals::RestoreInWorker();
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (getppid() != parent)
                _exit(0);
            for (auto& other : m_workers) {
                if (other.requests >= 0)
                    close(other.requests);
                if (other.replies >= 0)
                    close(other.replies);
            }
            close(to_child[1]);
            close(to_parent[0]);
            WorkerMain(to_child[0], to_parent[1], m_task);
        }
        close(to_child[0]);
        close(to_parent[1]);
        m_signals.Set(static_cast<size_t>(&w - m_workers.data()), pid);
        w = Worker();
        w.pid = pid;
        w.requests = to_child[1];
        w.replies = to_parent[0];
        return true;
    }

    // The next task for `w`, or false. A worker takes a retried task (which
    // needs the whole limit) only when it holds nothing, and once the memory
    // is free; behind a task it holds, only another of the same share.
    bool Next(const Worker& w, Assigned& next) const {
        if (!m_normal.empty() && (w.tasks.empty() || w.tasks.front().memory == m_share)) {
            next = Assigned{m_normal.front(), m_share};
            return true;
        }
        if (!m_retry.empty() && w.tasks.empty() &&
            (m_in_use == 0 || !m_limits.total_memory || m_in_use + m_limits.task_memory <= m_limits.total_memory)) {
            next = Assigned{m_retry.front(), m_limits.task_memory};
            return true;
        }
        return false;
    }

    void Dispatch() {
        for (auto& w : m_workers) {
            Assigned next;
            while (w.pid >= 0 && w.tasks.size() < kDepth && Next(w, next)) {
                Request request{next.index, next.memory};
                if (!WriteToWorker(w.requests, &request, sizeof request)) {
                    Bury(w); // it died: what it held is handed out again
                    break;
                }
                (m_normal.empty() || m_normal.front() != next.index ? m_retry : m_normal).pop_front();
                w.tasks.push_back(next);
                if (w.tasks.size() == 1) {
                    w.reserved = next.memory;
                    m_in_use += next.memory;
                    Started(w);
                }
            }
        }
    }

    // The first task of `w` starts running now.
    void Started(Worker& w) {
        w.killed = false;
        w.temps.clear();
        if (m_limits.timeout_seconds > 0)
            w.deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                            std::chrono::duration<double>(m_limits.timeout_seconds));
    }

    void Wait() {
        std::vector<pollfd> fds;
        std::vector<Worker*> owners;
        int timeout = -1;
        const auto now = Clock::now();
        for (auto& w : m_workers) {
            if (w.pid < 0 || w.tasks.empty())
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
        const auto later = Clock::now();
        for (Worker* w : owners)
            if (m_limits.timeout_seconds > 0 && w->pid >= 0 && !w->tasks.empty() && !w->killed &&
                later >= w->deadline) {
                kill(w->pid, SIGKILL);
                w->killed = true;
            }
    }

    void GiveUp() {
        for (auto* queue : {&m_normal, &m_retry})
            for (size_t index : *queue)
                m_ended(index, TaskEnd{TaskEnd::Crashed, 0, 127});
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
        size_t used = 0;
        for (;;) {
            size_t at = used + 1;
            uint32_t size;
            if (w.inbox.size() <= used || !GetU32(w.inbox, at, size) || w.inbox.size() - at < size)
                break;
            const char kind = w.inbox[used];
            std::string payload = w.inbox.substr(at, size);
            used = at + size;
            if (kind == kTemp) {
                w.temps.push_back(payload);
            } else if (kind == kReply && !w.tasks.empty()) {
                TaskReply reply;
                if (!DecodeReply(payload, reply)) {
                    kill(w.pid, SIGKILL);
                    break;
                }
                const Assigned done = w.tasks.front();
                w.tasks.pop_front();
                if (reply.out_of_memory && done.memory < m_limits.task_memory) {
                    m_retry.push_back(done.index);
                } else {
                    --m_left;
                    m_reply(done.index, reply);
                }
                m_in_use -= w.reserved;
                w.reserved = 0;
                if (!w.tasks.empty()) {
                    w.reserved = w.tasks.front().memory;
                    m_in_use += w.reserved;
                    Started(w);
                }
            }
        }
        w.inbox.erase(0, used);
    }

    // A worker that is gone: its running task ends with why, its temporary
    // files go, the task queued behind it is handed out again, and a fresh
    // worker takes its place while work is left.
    void Bury(Worker& w) {
        int status = 0;
        m_signals.Set(static_cast<size_t>(&w - m_workers.data()), 0);
        close(w.requests);
        close(w.replies);
        while (waitpid(w.pid, &status, 0) < 0 && errno == EINTR) {
        }
        for (const auto& temp : w.temps)
            unlink(temp.c_str());
        m_in_use -= w.reserved;
        if (!w.tasks.empty()) {
            const size_t index = w.tasks.front().index;
            for (size_t i = w.tasks.size(); i-- > 1;)
                (w.tasks[i].memory == m_share ? m_normal : m_retry).push_front(w.tasks[i].index);
            --m_left;
            TaskEnd end{w.killed ? TaskEnd::TimedOut : TaskEnd::Crashed, 0, 0};
            if (WIFSIGNALED(status))
                end.signal = WTERMSIG(status);
            else if (WIFEXITED(status))
                end.exit_code = WEXITSTATUS(status);
            m_ended(index, end);
        }
        w = Worker();
        if (m_left > 0)
            Spawn(w);
    }

    void Retire(Worker& w) {
        if (w.pid < 0)
            return;
        m_signals.Set(static_cast<size_t>(&w - m_workers.data()), 0);
        close(w.requests);
        int status;
        while (waitpid(w.pid, &status, 0) < 0 && errno == EINTR) {
        }
        close(w.replies);
        w = Worker();
    }

    const PoolLimits& m_limits;
    const TaskFn& m_task;
    const ReplyFn& m_reply;
    const EndFn& m_ended;
    EndingSignals m_signals;
    std::vector<Worker> m_workers;
    std::deque<size_t> m_normal, m_retry;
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
    Pool pool(limits, task, reply, ended, workers);
    if (!pool.Start(workers))
        return false;
    pool.Run(count);
    return true;
}

uint64_t HalfOfMachineMemory() {
    long pages = sysconf(_SC_PHYS_PAGES);
    long size = sysconf(_SC_PAGESIZE);
    if (pages <= 0 || size <= 0)
        return 0;
    return static_cast<uint64_t>(pages) * static_cast<uint64_t>(size) / 2;
}

} // namespace tool
