#include "host/workers/pool.h"

#include "host/output/output_file.h"
#include "host/process/signals.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <initializer_list>
#include <utility>
#include <memory>
#include <new>

namespace tool {

namespace {

using Clock = std::chrono::steady_clock;

// Parent to worker: run task `index` within `memory` bytes (0: no limit).
struct Request {
    uint64_t index;
    uint64_t memory;
};

// Worker to parent: a message is its kind, its length and its bytes: a
// temporary file's path, OUT's path once it is being written, the request
// to finish an in-place rewrite (the worker's descriptors of the staging
// file and of OUT, and the size; answered on the worker's answer pipe), or
// the reply.
enum : char { kTemp = 'T', kWriting = 'W', kCommit = 'C', kReply = 'R' };

struct CommitRequest {
    int32_t staging;
    int32_t out;
    uint64_t size;
};

// The answer to a CommitRequest the tool's process could not take up (its
// way to the worker's files, /proc, is closed): the worker does it itself.
constexpr int32_t kCommitHere = -1;

// Moves all `size` bytes with `transfer` (read or write), whatever each
// call takes; false at the end of the data or on an error.
template <class Byte, class Transfer>
bool TransferAll(int fd, Byte* p, size_t size, Transfer transfer) {
    while (size > 0) {
        ssize_t n = transfer(fd, p, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool WriteAll(int fd, const void* data, size_t size) {
    return TransferAll(fd, static_cast<const char*>(data), size, ::write);
}

bool ReadAll(int fd, void* data, size_t size) { return TransferAll(fd, static_cast<char*>(data), size, ::read); }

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

// Writes the pieces in order, whatever the pipe takes per call. Needs no
// memory, so a worker can always answer.
bool WriteEach(int fd, std::initializer_list<std::pair<const void*, size_t>> pieces) {
    for (const auto& piece : pieces)
        if (!WriteAll(fd, piece.first, piece.second))
            return false;
    return true;
}

// A message: its kind, its length, then its bytes.
void PutHeader(char* at, char kind, size_t size) {
    at[0] = kind;
    const uint32_t length = static_cast<uint32_t>(size);
    std::memcpy(at + 1, &length, sizeof length);
}

bool SendText(int fd, char kind, const std::string& path) {
    char header[5];
    PutHeader(header, kind, path.size());
    return WriteEach(fd, {{header, sizeof header}, {path.data(), path.size()}});
}

bool SendReply(int fd, const TaskReply& r) {
    const uint32_t fields[] = {static_cast<uint32_t>(r.status), static_cast<uint32_t>(r.outcome),
                               r.out_of_memory ? 1u : 0u, static_cast<uint32_t>(r.err.size())};
    const uint32_t out_size = static_cast<uint32_t>(r.out.size());
    char header[5];
    PutHeader(header, kReply, sizeof fields + r.err.size() + sizeof out_size + r.out.size());
    return WriteEach(fd, {{header, sizeof header},
                          {fields, sizeof fields},
                          {r.err.data(), r.err.size()},
                          {&out_size, sizeof out_size},
                          {r.out.data(), r.out.size()}});
}

// The reply in s[at, end). Its status and outcome need no memory; should
// its texts not fit, the reply comes without them rather than not at all
// (the worker may already have written the file it tells of).
bool DecodeReply(const std::string& s, size_t at, size_t end, TaskReply& r) {
    uint32_t status, outcome, oom;
    if (!GetU32(s, at, status) || !GetU32(s, at, outcome) || !GetU32(s, at, oom) || at > end)
        return false;
    r.status = static_cast<int>(status);
    r.outcome = static_cast<int>(outcome);
    r.out_of_memory = oom != 0;
    try {
        if (!GetText(s, at, r.err) || !GetText(s, at, r.out) || at > end)
            return false;
    } catch (const std::bad_alloc&) {
        r.err.clear();
        r.out.clear();
    }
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
    WorkerContext(int fd, int answers, uint64_t memory) : m_fd(fd), m_answers(answers), m_memory(memory) {}
    void Announce(const std::string& temp_path) override { SendText(m_fd, kTemp, temp_path); }
    void Writing(const std::string& out_path) override { SendText(m_fd, kWriting, out_path); }
    int WriteInPlace(int staging, int out, uint64_t size) override {
        const CommitRequest request{staging, out, size};
        char header[5];
        PutHeader(header, kCommit, sizeof request);
        int32_t answer;
        if (!WriteEach(m_fd, {{header, sizeof header}, {&request, sizeof request}}) ||
            !ReadAll(m_answers, &answer, sizeof answer))
            return EPIPE; // the tool is gone, and this worker with it
        return answer == kCommitHere ? WriteStagedInPlace(staging, out, size) : answer;
    }
    uint64_t memory_limit() const override { return m_memory; }

private:
    int m_fd;
    int m_answers;
    uint64_t m_memory;
};

// In the tool's process: finishes a worker's in-place rewrite through its
// open descriptors (which stay open while it waits for the answer).
int32_t CommitForWorker(pid_t worker, const CommitRequest& request) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/fd/%d", static_cast<int>(worker), static_cast<int>(request.staging));
    const int staging = open(path, O_RDONLY | O_CLOEXEC);
    std::snprintf(path, sizeof path, "/proc/%d/fd/%d", static_cast<int>(worker), static_cast<int>(request.out));
    const int out = staging < 0 ? -1 : open(path, O_WRONLY | O_CLOEXEC);
    int32_t answer = kCommitHere;
    if (staging >= 0 && out >= 0)
        answer = WriteStagedInPlace(staging, out, request.size);
    for (int fd : {staging, out})
        if (fd >= 0)
            close(fd);
    return answer;
}

[[noreturn]] void WorkerMain(int requests, int replies, int answers, const TaskFn& task) {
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
        WorkerContext context(replies, answers, request.memory);
        TaskReply reply;
        try {
            reply = task(static_cast<size_t>(request.index), context);
        } catch (const std::bad_alloc&) {
            reply = TaskReply();
            reply.status = 1;
            reply.out_of_memory = true;
        } catch (...) {
            // Nothing may unwind out of here: this process's stack below
            // is a copy of the tool's.
            _exit(124);
        }
        if (!SendReply(replies, reply))
            _exit(0);
    }
}

// A task handed to a worker: its index and the memory it runs within.
struct Assigned {
    size_t index;
    uint64_t memory;
};

// Tasks one worker holds at most: the running one and the next.
constexpr size_t kDepth = 2;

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
    // Tasks sent and not yet answered, in order; the first is running. A
    // second one waits in the pipe, so the worker goes on without waiting
    // for the parent between small files.
    Assigned tasks[kDepth];
    size_t held = 0;
    uint64_t reserved = 0; // memory counted for it while it has tasks
    Clock::time_point deadline; // of the running task
    bool killed = false; // by the timeout
    bool committed = false; // its running task's OUT was written in place: no timeout ends it now
    std::string temp; // the running task's temporary file, if it named one
    std::string writing; // the OUT the running task is writing, once it said so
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
        killed = committed = false;
        temp.clear();
        writing.clear();
        inbox.clear();
    }
};

class Pool {
public:
    Pool(const PoolLimits& limits, const TaskFn& task, const ReplyFn& reply, const EndFn& ended, unsigned count,
         size_t tasks)
        : m_limits(limits), m_task(task), m_reply(reply), m_ended(ended), m_signals(count), m_normal(tasks),
          m_retry(tasks) {}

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
        for (auto& w : m_workers)
            Prepare(w);
        m_fds.reserve(m_workers.size());
        m_owners.reserve(m_workers.size());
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
        std::fflush(nullptr);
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
            WorkerMain(to_child[0], to_parent[1], answers[0], m_task);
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
        w.temp.reserve(4096);
        w.writing.reserve(4096);
    }

    // The next task for `w`, or false. A worker takes a retried task (which
    // needs the whole limit) only when it holds nothing, and once the memory
    // is free; behind a task it holds, only another of the same share.
    bool Next(const Worker& w, Assigned& next) const {
        if (!m_normal.empty() && (w.held == 0 || w.tasks[0].memory == m_share)) {
            next = Assigned{m_normal.front(), m_share};
            return true;
        }
        if (!m_retry.empty() && w.held == 0 &&
            (m_in_use == 0 || !m_limits.total_memory || m_in_use + m_limits.task_memory <= m_limits.total_memory)) {
            next = Assigned{m_retry.front(), m_limits.task_memory};
            return true;
        }
        return false;
    }

    void Dispatch() {
        for (auto& w : m_workers) {
            Assigned next;
            while (w.pid >= 0 && w.held < kDepth && Next(w, next)) {
                Request request{next.index, next.memory};
                if (!WriteToWorker(w.requests, &request, sizeof request)) {
                    Bury(w); // it died: what it held is handed out again
                    break;
                }
                (m_normal.empty() || m_normal.front() != next.index ? m_retry : m_normal).pop_front();
                w.tasks[w.held++] = next;
                if (w.held == 1) {
                    w.reserved = next.memory;
                    m_in_use += next.memory;
                    Started(w);
                }
            }
        }
    }

    // The first task of `w` starts running now.
    void Started(Worker& w) {
        w.killed = w.committed = false;
        w.temp.clear();
        w.writing.clear();
        if (m_limits.timeout_seconds > 0)
            w.deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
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
        const auto later = Clock::now();
        for (Worker* w : owners)
            if (m_limits.timeout_seconds > 0 && w->pid >= 0 && w->held > 0 && !w->killed && !w->committed &&
                later >= w->deadline) {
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

    // Acts on every whole message in the inbox: a temporary file named, or
    // the reply to the running task (whose successor then starts).
    void TakeMessages(Worker& w) {
        size_t used = 0;
        for (;;) {
            size_t at = used + 1;
            uint32_t size;
            if (w.inbox.size() <= used || !GetU32(w.inbox, at, size) || w.inbox.size() - at < size)
                break;
            const char kind = w.inbox[used];
            used = at + size;
            if (kind == kTemp) {
                w.temp.assign(w.inbox, at, size);
            } else if (kind == kWriting) {
                w.writing.assign(w.inbox, at, size);
            } else if (kind == kCommit && size == sizeof(CommitRequest)) {
                CommitRequest request;
                std::memcpy(&request, w.inbox.data() + at, sizeof request);
                // A worker the timeout ended (SIGKILL takes a moment) writes nothing more.
                const int32_t answer = w.killed ? ETIMEDOUT : CommitForWorker(w.pid, request);
                w.committed = true;
                WriteToWorker(w.answers, &answer, sizeof answer);
            } else if (kind == kReply && w.held > 0) {
                TaskReply reply;
                if (!DecodeReply(w.inbox, at, used, reply)) {
                    kill(w.pid, SIGKILL);
                    break;
                }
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
        // What it said before it went (a reply, the name of a temporary
        // file) still counts: a request that found it gone comes here before
        // its last messages were read.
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
        close(w.requests);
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
