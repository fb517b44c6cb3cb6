#pragma once
// A program run by hand, as a person types it, and how each run ended.

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace corvel::testing {

// How one run by hand ended: its wait status (none when it kept running and
// had to be stopped) and what it printed.
struct HandRun {
    std::optional<int> status;
    bool keptRunning = false;
    std::string output;
    bool endedWith(int code) const { return status && WIFEXITED(*status) && WEXITSTATUS(*status) == code; }
};

// Runs `program` once with each list of arguments in `cases`, its output in
// a file of `folder`; one that keeps running is stopped.
inline std::vector<HandRun> runByHand(const std::string &program, const std::vector<std::vector<std::string>> &cases,
                                      const std::string &folder) {
    using namespace std::chrono_literals;
    std::vector<HandRun> runs;
    for (size_t i = 0; i < cases.size(); ++i) {
        const std::string out = folder + "/by-hand-" + std::to_string(i) + ".out";
        ChildProcess run = ChildProcess::startWithOutputIn(out, program, cases[i]);
        HandRun r;
        r.status = run.wait(20s);
        if (!r.status) {
            r.keptRunning = true;
            run.signal(SIGTERM);
            r.status = run.wait(20s);
        }
        r.output = readFile(out);
        runs.push_back(std::move(r));
    }
    return runs;
}

}  // namespace corvel::testing
