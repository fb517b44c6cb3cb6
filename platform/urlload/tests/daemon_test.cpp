// The daemon routine as a daemon meets it: run by a process whose services
// already have threads of their own, it ends the process cleanly on a stop
// signal, whichever thread the kernel hands the signal to.

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <csignal>
#include <string>

#include "tests/support/test_support.h"

namespace {

using corvel::testing::ChildProcess;

TEST(DaemonMain, AStopSignalEndsTheDaemonCleanlyWhicheverThreadTakesIt) {
    corvel::testing::TempRoot root;
    for (int signal : {SIGTERM, SIGINT, SIGTERM, SIGINT, SIGTERM, SIGINT, SIGTERM, SIGINT}) {
        const std::string output = root.path() + "/daemon.out";
        auto daemon = ChildProcess::startWithOutputIn(output, DAEMON_HELPER_PATH);
        ASSERT_TRUE(corvel::testing::waitUntil(
            [&] { return corvel::testing::readFile(output).find("serving\n") != std::string::npos; },
            std::chrono::seconds(20)))
            << corvel::testing::readFile(output);
        daemon.signal(signal);
        const auto status = daemon.wait(std::chrono::seconds(20));
        ASSERT_TRUE(status.has_value()) << "signal " << signal << ": still running";
        EXPECT_TRUE(WIFEXITED(*status)) << "signal " << signal << ": ended by signal "
                                        << (WIFSIGNALED(*status) ? WTERMSIG(*status) : 0);
        EXPECT_EQ(WIFEXITED(*status) ? WEXITSTATUS(*status) : -1, 0) << "signal " << signal;
        EXPECT_NE(corvel::testing::readFile(output).find("stopped\n"), std::string::npos) << "signal " << signal;
    }
}

}  // namespace
