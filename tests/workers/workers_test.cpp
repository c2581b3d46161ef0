// The worker processes on their own: every task ends exactly once, a task
// that crashed, hung or exited ends alone (its temporary files removed), and
// one that outgrew its share of memory is retried with the whole limit.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/wait.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "host/workers/pool.h"
#include "tests/support/bmp_builder.h"
#include "tests/support/harness.h"


// A worker's crash stays a crash: a sanitizer would report it and exit 1.
#ifdef CORVINEL_UNDER_ASAN
extern "C" const char* __asan_default_options() { return "handle_segv=0"; }
#endif
#ifdef CORVINEL_UNDER_TSAN
extern "C" const char* __tsan_default_options() { return "handle_segv=0"; }
#endif


namespace {

bool Exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

TEST(Workers, ACrashedStuckOrExitedTaskEndsAloneAndItsTemporaryFilesGo) {
    const std::string dir = support::TempDir();
    auto temp = [&](size_t i) { return dir + "/temp" + std::to_string(i); };
    tool::TaskFn task = [&](size_t i, tool::TaskContext& context) {
        if (i % 5 != 0) {
            context.Announce(temp(i));
            close(open(temp(i).c_str(), O_CREAT | O_WRONLY, 0600));
        }
        switch (i % 5) {
        case 1:
            std::raise(SIGSEGV);
            break;
        case 2:
            for (;;)
                pause();
        case 3:
            _exit(3);
        case 4:
            unlink(temp(i).c_str());
            break;
        }
        tool::TaskReply reply;
        reply.status = static_cast<int>(i);
        reply.err = "task " + std::to_string(i) + "\n";
        return reply;
    };
    for (unsigned workers : {1u, 3u}) {
        SCOPED_TRACE(workers);
        std::map<size_t, std::string> ends;
        tool::ReplyFn reply = [&](size_t i, const tool::TaskReply& r) {
            EXPECT_EQ(r.status, static_cast<int>(i));
            EXPECT_TRUE(ends.emplace(i, r.err).second) << i;
        };
        tool::EndFn ended = [&](size_t i, const tool::TaskEnd& end) {
            std::string how = end.kind == tool::TaskEnd::TimedOut ? "timed out"
                              : end.signal ? "signal " + std::to_string(end.signal)
                                           : "exit " + std::to_string(end.exit_code);
            EXPECT_TRUE(ends.emplace(i, how).second) << i;
        };
        tool::PoolLimits limits;
        limits.workers = workers;
        // Short, yet no other task runs so long: each is a few system calls,
        // and the clock of a task starts only once its worker has taken it
        // up (a fresh worker after a crash may wait for a CPU first).
        limits.timeout_seconds = 0.3;
        ASSERT_TRUE(tool::RunInWorkers(10, limits, task, reply, ended));
        std::map<size_t, std::string> expected;
        for (size_t i : {0u, 5u})
            expected[i] = "task " + std::to_string(i) + "\n";
        for (size_t i : {4u, 9u})
            expected[i] = "task " + std::to_string(i) + "\n";
        for (size_t i : {1u, 6u})
            expected[i] = "signal 11";
        for (size_t i : {2u, 7u})
            expected[i] = "timed out";
        for (size_t i : {3u, 8u})
            expected[i] = "exit 3";
        EXPECT_EQ(ends, expected);
        for (size_t i = 0; i < 10; ++i)
            EXPECT_FALSE(Exists(temp(i))) << i;
    }
}

// Short tasks travel several to a request: a crash among them fails only
// its own task (told with the OUT it was writing, its temporary file
// removed), and those sent behind it in the same request still run.
TEST(Workers, ACrashAmongTasksSentTogetherFailsOnlyItsOwn) {
    const std::string dir = support::TempDir();
    auto temp = [&](size_t i) { return dir + "/temp" + std::to_string(i); };
    const std::set<size_t> crashing = {3, 17, 18, 40};
    constexpr size_t kTasks = 64;
    tool::TaskFn task = [&](size_t i, tool::TaskContext& context) {
        context.Announce(temp(i));
        close(open(temp(i).c_str(), O_CREAT | O_WRONLY, 0600));
        if (crashing.count(i)) {
            if (i % 2 == 0)
                context.Writing("out" + std::to_string(i));
            std::raise(SIGSEGV);
        }
        unlink(temp(i).c_str());
        tool::TaskReply reply;
        reply.status = static_cast<int>(i);
        return reply;
    };
    for (unsigned workers : {1u, 2u}) {
        SCOPED_TRACE(workers);
        std::map<size_t, std::string> ends;
        std::vector<size_t> order;
        tool::ReplyFn reply = [&](size_t i, const tool::TaskReply& r) {
            EXPECT_EQ(r.status, static_cast<int>(i));
            EXPECT_TRUE(ends.emplace(i, "done").second) << i;
            order.push_back(i);
        };
        tool::EndFn ended = [&](size_t i, const tool::TaskEnd& end) {
            EXPECT_TRUE(ends.emplace(i, "signal " + std::to_string(end.signal) + " " + end.writing).second) << i;
        };
        tool::PoolLimits limits;
        limits.workers = workers;
        ASSERT_TRUE(tool::RunInWorkers(kTasks, limits, task, reply, ended));
        std::map<size_t, std::string> expected;
        for (size_t i = 0; i < kTasks; ++i)
            expected[i] = !crashing.count(i) ? "done" : i % 2 == 0 ? "signal 11 out" + std::to_string(i) : "signal 11 ";
        EXPECT_EQ(ends, expected);
        if (workers == 1) { // one worker runs its tasks in the order given
            EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
        }
        for (size_t i = 0; i < kTasks; ++i)
            EXPECT_FALSE(Exists(temp(i))) << i;
    }
}

// The workers are forked while the tool runs no other thread (a fork keeps
// only the calling thread; a lock another held would stay held in the
// worker). Seen from outside, in the real tool: while its worker waits for
// the input, the tool's process has one thread and that worker as a child.
TEST(Workers, TheToolForksItsWorkerWithNoOtherThread) {
    const std::string dir = support::TempDir();
    const std::string fifo = dir + "/in.bmp";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Held open for writing first, so that the tool's open does not wait.
    const int feed = open(fifo.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(feed, 0);
    const std::string out = dir + "/out.png";
    const pid_t tool = fork();
    ASSERT_GE(tool, 0);
    if (tool == 0) {
        execl(CORVINEL_TOOL, CORVINEL_TOOL, "convert", fifo.c_str(), "-o", out.c_str(), "--plugins",
              CORVINEL_PLUGIN_DIR, static_cast<char*>(nullptr));
        _exit(127);
    }
    auto read_text = [](const std::string& path) {
        std::ifstream f(path);
        std::stringstream text;
        text << f.rdbuf();
        return text.str();
    };
    const std::string proc = "/proc/" + std::to_string(tool);
    std::string children;
    // The worker shows as the tool's child once forked (polled, not timed:
    // the loop ends at the fork, or when the tool ended without one).
    for (int tries = 0; tries < 20000 && children.empty(); ++tries) {
        children = read_text(proc + "/task/" + std::to_string(tool) + "/children");
        if (children.empty())
            usleep(1000);
    }
    const std::string status = read_text(proc + "/status");
    EXPECT_FALSE(children.empty()) << "no worker was forked";
    EXPECT_NE(status.find("\nThreads:\t1\n"), std::string::npos) << status;
    // The bytes go in once the worker holds the FIFO open: closing the
    // last writer before would leave it waiting for another.
    const std::string worker_fds = "/proc/" + std::to_string(std::atoi(children.c_str())) + "/fd";
    auto worker_has_fifo = [&] {
        for (int fd = 0; fd < 64; ++fd) {
            char target[4096];
            const std::string link = worker_fds + "/" + std::to_string(fd);
            const ssize_t n = readlink(link.c_str(), target, sizeof target);
            if (n > 0 && std::string(target, static_cast<size_t>(n)) == fifo)
                return true;
        }
        return false;
    };
    for (int tries = 0; tries < 20000 && !children.empty() && !worker_has_fifo(); ++tries)
        usleep(1000);
    support::BmpFile bmp;
    bmp.width = 2;
    bmp.height = 1;
    bmp.pixels = {1, 2, 3, 4, 5, 6, 0, 0};
    const std::vector<uint8_t> bytes = bmp.Build();
    ASSERT_EQ(write(feed, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    close(feed);
    int wait_status = 0;
    ASSERT_EQ(waitpid(tool, &wait_status, 0), tool);
    EXPECT_TRUE(WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0) << wait_status;
    EXPECT_TRUE(Exists(out));
}


TEST(Workers, ATaskThatOutgrowsItsShareIsRetriedWithTheWholeLimit) {
#if defined(CORVINEL_UNDER_ASAN) || defined(CORVINEL_UNDER_TSAN)
    GTEST_SKIP() << "the sanitizer's allocator takes its memory up front";
#else
    constexpr uint64_t kMiB = uint64_t(1) << 20;
    tool::TaskFn task = [&](size_t i, tool::TaskContext& context) {
        tool::TaskReply reply;
        reply.out = std::to_string(context.memory_limit() / kMiB);
        if (i == 2) {
            // Kept in a volatile so that the allocation cannot be left out.
            char* volatile big = new char[200 * kMiB];
            std::memset(big, 0, 200 * kMiB);
            reply.status = big[12345];
            delete[] big;
        }
        return reply;
    };
    std::map<size_t, std::string> limits_seen;
    tool::ReplyFn reply = [&](size_t i, const tool::TaskReply& r) {
        EXPECT_FALSE(r.out_of_memory) << i;
        EXPECT_TRUE(limits_seen.emplace(i, r.out).second) << i;
    };
    tool::EndFn ended = [&](size_t i, const tool::TaskEnd&) { ADD_FAILURE() << "task " << i << " ended"; };
    tool::PoolLimits limits;
    limits.workers = 3;
    limits.task_memory = 512 * kMiB;
    limits.total_memory = 192 * kMiB; // a share of 64 MiB each
    ASSERT_TRUE(tool::RunInWorkers(6, limits, task, reply, ended));
    EXPECT_EQ(limits_seen, (std::map<size_t, std::string>{
                               {0, "64"}, {1, "64"}, {2, "512"}, {3, "64"}, {4, "64"}, {5, "64"}}));
#endif
}

} // namespace
