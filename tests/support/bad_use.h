#pragma once
// A program run by hand the way its usage does not allow: it must end by
// itself with status 2 and say its usage, neither crashing nor serving.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace corvel::testing {

// Runs `program` with each list of arguments in `cases`, its output in a file
// of `folder`; each run must end with status 2 having printed `usage`. One
// that keeps running is stopped and failed.
inline void expectBadUse(const std::string &program, const std::vector<std::vector<std::string>> &cases,
                         const std::string &usage, const std::string &folder) {
    using namespace std::chrono_literals;
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].empty() ? "no arguments" : cases[i][0]);
        const std::string out = folder + "/bad-use-" + std::to_string(i) + ".out";
        ChildProcess run = ChildProcess::startWithOutputIn(out, program, cases[i]);
        auto status = run.wait(20s);
        if (!status) {
            run.signal(SIGTERM);
            status = run.wait(20s);
            ADD_FAILURE() << "it kept running";
        }
        ASSERT_TRUE(status);
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 2) << *status << "\n" << readFile(out);
        EXPECT_NE(readFile(out).find(usage), std::string::npos) << readFile(out);
    }
}

}  // namespace corvel::testing
