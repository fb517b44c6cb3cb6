// SeenProcess: a process told by its pid and start time, so that another
// process that took the pid is never taken for it.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "tests/support/reused_thread_id.h"
#include "tests/support/test_support.h"

namespace {

using corvel::testing::SeenProcess;

pid_t pausingChild() {
    const pid_t pid = ::fork();
    if (pid == 0)
        for (;;) ::pause();
    return pid;
}

void endAndReap(pid_t pid) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

// Clock ticks since boot, as start times are counted.
unsigned long long ticksSinceBoot() {
    timespec now{};
    ::clock_gettime(CLOCK_BOOTTIME, &now);
    const unsigned long long hz = static_cast<unsigned long long>(::sysconf(_SC_CLK_TCK));
    return static_cast<unsigned long long>(now.tv_sec) * hz +
           static_cast<unsigned long long>(now.tv_nsec) * hz / 1000000000ull;
}

TEST(SeenProcess, RunsUntilItIsReaped) {
    const pid_t pid = pausingChild();
    ASSERT_GT(pid, 0);
    const SeenProcess seen(pid);
    EXPECT_EQ(seen.pid(), pid);
    EXPECT_TRUE(seen.running());
    ::kill(pid, SIGKILL);
    // Ended but not reaped, the pid is still its own.
    EXPECT_TRUE(corvel::testing::waitUntil([&] {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        return text.find(") Z") != std::string::npos;
    }));
    EXPECT_TRUE(seen.running());
    ASSERT_EQ(::waitpid(pid, nullptr, 0), pid);
    EXPECT_TRUE(seen.gone());
    // Seen only after it was reaped, it was never there.
    EXPECT_TRUE(SeenProcess(pid).gone());
}

// Run alone in a process-id namespace of its own, where this case sets which
// pid comes next without steering the forks of the rest of the machine.
TEST(SeenProcess, IsGoneOnceAnotherProcessTakesItsPid) {
    CORVEL_RUN_CASE_IN_OWN_PID_NAMESPACE("SeenProcess.IsGoneOnceAnotherProcessTakesItsPid");
    const pid_t first = pausingChild();
    ASSERT_GT(first, 0);
    const SeenProcess seen(first);
    ASSERT_TRUE(seen.running());
    const auto started = corvel::testing::processStartTime(first);
    ASSERT_TRUE(started);
    endAndReap(first);
    // The next one starts at a later tick than the first did.
    ASSERT_TRUE(corvel::testing::waitUntil([&] { return ticksSinceBoot() >= *started + 2; }));
    {
        std::ofstream last("/proc/sys/kernel/ns_last_pid");
        last << first - 1;
        last.flush();
        if (!last) GTEST_SKIP() << "the next pid cannot be chosen here";
    }
    const pid_t second = pausingChild();
    ASSERT_EQ(second, first);
    EXPECT_TRUE(seen.gone());
    EXPECT_FALSE(seen.running());
    EXPECT_TRUE(SeenProcess(second).running());
    endAndReap(second);
}

}  // namespace
