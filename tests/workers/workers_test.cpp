// The worker processes on their own: every task ends exactly once, a task
// that crashed, hung or exited ends alone (its temporary files removed), and
// one that outgrew its share of memory is retried with the whole limit.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <map>
#include <string>

#include "host/workers/pool.h"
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
        limits.timeout_seconds = 2; // generous: a loaded machine must not time out the others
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
