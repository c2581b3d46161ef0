/*
 * Runs a worker's loop: take a request, publish it in the shared slot, set the memory limit, run
 * the task and send its reply. While a task runs, its WorkerContext records paths in the slot and
 * passes in-place writes to the parent over the reply pipe. Requests are handled strictly one at a
 * time, so neither replies nor commit answers carry a task number.
 */
#include "host/workers/worker.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "host/output/output_file.h"
#include "host/workers/memory.h"

namespace tool {

namespace {

class WorkerContext : public TaskContext {
public:
    WorkerContext(int replies, int answers, wire::Slot& slot, uint64_t memory)
        : m_replies(replies), m_answers(answers), m_slot(slot), m_memory(memory) {}
    void Announce(const std::string& temp_path) override { wire::Put(m_slot.temp, temp_path); }
    void Writing(const std::string& out_path) override { wire::Put(m_slot.writing, out_path); }
    // Blocks the task until the parent's four-byte answer arrives. Any answer but kCommitHere is
    // the result as it stands.
    int WriteInPlace(int staging, int out, uint64_t size) override {
        int32_t answer;
        if (!wire::SendCommit(m_replies, wire::CommitRequest{staging, out, size}) ||
            !wire::ReadAll(m_answers, &answer, sizeof answer))
            return EPIPE; // the tool is gone, and this worker with it
        return answer == wire::kCommitHere ? WriteStagedInPlace(staging, out, size) : answer;
    }
    uint64_t memory_limit() const override { return m_memory; }

private:
    int m_replies;
    int m_answers;
    wire::Slot& m_slot;
    uint64_t m_memory;
};

// The requests from the parent, as many per read as it wrote.
class Requests {
public:
    explicit Requests(int fd) : m_fd(fd) {}
    // The next request; false once the parent closed the pipe.
    bool Next(wire::Request& request) {
        while (m_end - m_begin < sizeof request) {
            // A request cut off by the end of a read moves to the front, so the next read
            // completes it: after 40 bytes, two requests of 16 are served and 8 bytes stay. Fewer
            // than 16 of the buffer's 1024 bytes are held here, so read is never asked for zero
            // bytes.
            std::memmove(m_buffer, m_buffer + m_begin, m_end - m_begin);
            m_end -= m_begin;
            m_begin = 0;
            const ssize_t n = read(m_fd, m_buffer + m_end, sizeof m_buffer - m_end);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            m_end += static_cast<size_t>(n);
        }
        std::memcpy(&request, m_buffer + m_begin, sizeof request);
        m_begin += sizeof request;
        return true;
    }

private:
    int m_fd;
    char m_buffer[sizeof(wire::Request) * 64];
    size_t m_begin = 0, m_end = 0;
};

} // namespace

void WorkerMain(int requests, int replies, int answers, wire::Slot& slot, const TaskFn& task, uint64_t baseline) {
    uint64_t limited = 0; // the limit in force
    Requests from_parent(requests);
    for (;;) {
        wire::Request request;
        // _exit skips the exit handlers and stdio buffers copied from the tool at the fork, which
        // are the parent's to run and flush.
        if (!from_parent.Next(request))
            _exit(0);
        slot.temp.size.store(0, std::memory_order_relaxed);
        slot.writing.size.store(0, std::memory_order_relaxed);
        // The release store comes after both paths are cleared, so whoever sees the new number
        // cannot pair it with the previous task's paths. Adding 1 keeps task 0 apart from the
        // slot's initial 0.
        slot.task.store(request.index + 1, std::memory_order_release);
        if (request.memory != limited) {
            LimitMemory(baseline, request.memory);
            limited = request.memory;
        }
        WorkerContext context(replies, answers, slot, request.memory);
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
        if (!wire::SendReply(replies, reply))
            _exit(0);
    }
}

} // namespace tool
