/*
 * Moves messages between the tool's process and its workers over pipes, and keeps the paths in a
 * worker's shared slot. SendReply and SendCommit put a header ahead of the body and hand both to
 * WriteVector; at the other end NextMessage cuts whole messages out of the bytes gathered so far.
 * DecodeReply reads the fields in the order SendReply lays them down, so the two must change
 * together.
 */
#include "host/workers/wire.h"

#include <pthread.h>
#include <signal.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

namespace tool::wire {

namespace {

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

// Writes all the pieces, in one call when the pipe takes them, so that the
// parent wakes once for a message.
bool WriteVector(int fd, iovec* pieces, int count) {
    while (count > 0) {
        ssize_t n = writev(fd, pieces, count);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        size_t left = static_cast<size_t>(n);
        // Pieces written in full are dropped, and empty ones with them even when left is 0; a
        // trailing empty text would otherwise lead to a writev of nothing, whose 0 counts as
        // failure. With pieces of 5 and 16 bytes and n = 12, the second resumes at its byte 7 with
        // 9 to go.
        for (; count > 0 && left >= pieces->iov_len; --count, ++pieces)
            left -= pieces->iov_len;
        if (count > 0) {
            pieces->iov_base = static_cast<char*>(pieces->iov_base) + left;
            pieces->iov_len -= left;
        }
    }
    return true;
}

void PutHeader(char (&at)[kHeaderSize], char kind, size_t size) {
    at[0] = kind;
    const uint32_t length = static_cast<uint32_t>(size);
    std::memcpy(at + 1, &length, sizeof length);
}

bool GetU32(const std::string& s, size_t& at, uint32_t& v) {
    // Testing at first keeps the unsigned subtraction from wrapping round to a huge remainder.
    if (at > s.size() || s.size() - at < sizeof v)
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

} // namespace

void Put(SlotPath& slot, const std::string& path) {
    // Clearing the size first means that a path refused below also erases the one before.
    slot.size.store(0, std::memory_order_relaxed);
    if (path.empty() || path.size() >= kPathRoom)
        return;
    std::memcpy(slot.bytes, path.data(), path.size());
    slot.size.store(static_cast<uint32_t>(path.size()), std::memory_order_release);
}

void Take(const SlotPath& slot, std::string& path) {
    const uint32_t size = slot.size.load(std::memory_order_acquire);
    // A size outside the buffer counts as no path, so assign stays within bytes.
    path.assign(slot.bytes, size < kPathRoom ? size : 0);
}

bool WriteAll(int fd, const void* data, size_t size) {
    return TransferAll(fd, static_cast<const char*>(data), size, ::write);
}

bool ReadAll(int fd, void* data, size_t size) { return TransferAll(fd, static_cast<char*>(data), size, ::read); }

bool WriteToWorker(int fd, const void* data, size_t size) {
    sigset_t pipe_only, old;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    // The write's SIGPIPE goes to the calling thread and stays pending while blocked. It has to be
    // taken before the old mask returns, or it would be delivered then; the zero timeout avoids
    // waiting for one.
    pthread_sigmask(SIG_BLOCK, &pipe_only, &old);
    const bool ok = WriteAll(fd, data, size);
    if (!ok && errno == EPIPE) {
        const timespec none{0, 0};
        sigtimedwait(&pipe_only, nullptr, &none);
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return ok;
}

bool SendReply(int fd, const TaskReply& r) {
    uint32_t fields[] = {static_cast<uint32_t>(r.status), static_cast<uint32_t>(r.outcome),
                         r.out_of_memory ? 1u : 0u, static_cast<uint32_t>(r.err.size())};
    uint32_t out_size = static_cast<uint32_t>(r.out.size());
    uint32_t warnings_size = static_cast<uint32_t>(r.warnings.size());
    char header[kHeaderSize];
    // The length leaves out the header: with a two-byte err and empty out and warnings it is 16 +
    // 2 + 4 + 0 + 4 + 0 = 26, and 31 bytes go out.
    PutHeader(header, kReply,
              sizeof fields + r.err.size() + sizeof out_size + r.out.size() + sizeof warnings_size +
                  r.warnings.size());
    iovec pieces[] = {{header, sizeof header},
                      {fields, sizeof fields},
                      {const_cast<char*>(r.err.data()), r.err.size()},
                      {&out_size, sizeof out_size},
                      {const_cast<char*>(r.out.data()), r.out.size()},
                      {&warnings_size, sizeof warnings_size},
                      {const_cast<char*>(r.warnings.data()), r.warnings.size()}};
    return WriteVector(fd, pieces, 7);
}

bool SendCommit(int fd, const CommitRequest& request) {
    char header[kHeaderSize];
    PutHeader(header, kCommit, sizeof request);
    iovec pieces[] = {{header, sizeof header}, {const_cast<CommitRequest*>(&request), sizeof request}};
    return WriteVector(fd, pieces, 2);
}

bool NextMessage(const std::string& inbox, size_t& used, char& kind, size_t& at, size_t& size) {
    size_t start = used + 1;
    uint32_t length;
    // The caller's variables stay untouched until the whole message is there, so it can append
    // bytes and ask again. With used = 0 and a length of 26, at becomes 5 and used 31.
    if (inbox.size() <= used || !GetU32(inbox, start, length) || inbox.size() - start < length)
        return false;
    kind = inbox[used];
    at = start;
    size = length;
    used = start + length;
    return true;
}

bool DecodeReply(const std::string& s, size_t at, size_t end, TaskReply& r) {
    uint32_t status, outcome, oom;
    if (!GetU32(s, at, status) || !GetU32(s, at, outcome) || !GetU32(s, at, oom) || at > end)
        return false;
    r.status = static_cast<int>(status);
    r.outcome = static_cast<int>(outcome);
    r.out_of_memory = oom != 0;
    try {
        // GetText checks only against the end of s, which may hold further messages; the last test
        // catches a text that ran past this one.
        if (!GetText(s, at, r.err) || !GetText(s, at, r.out) || !GetText(s, at, r.warnings) || at > end)
            return false;
    } catch (const std::bad_alloc&) {
        r.err.clear();
        r.out.clear();
        r.warnings.clear();
    }
    return true;
}

} // namespace tool::wire
