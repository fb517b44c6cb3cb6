#pragma once
// Cases where a pipe stands where code looks for a file: they must not hang
// on it, and a case whose code does hang is let go so it can end.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>

namespace corvel::testing {

// Waits up to `wait` for `pending`. False, with a failure added, when it has
// not come by then: the pipe at `pipe` was waited on; a writer is opened on
// it until the call goes on, so the case can end.
template <class T>
bool cameWithoutWaitingOn(const std::string &pipe, std::future<T> &pending,
                          std::chrono::milliseconds wait = std::chrono::seconds(20)) {
    if (pending.wait_for(wait) == std::future_status::ready) return true;
    ADD_FAILURE() << "the pipe was waited on";
    do {
        const int fd = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) ::close(fd);
    } while (pending.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready);
    return false;
}

// A race against whoever may change a folder: one thread keeps exchanging
// two names while the code under test runs round after round, so a look at
// a file and the open after it see different things now and then.

// Runs round() up to rounds times while the names a and b are exchanged
// again and again. False, with a failure added, when no round ended for 20 s:
// a pipe at one of the names was waited on; a writer opened on either name
// then lets the round go, so the case can end.
inline bool runWhileSwapping(const std::string &a, const std::string &b, int rounds,
                             const std::function<void()> &round) {
    std::atomic<bool> stop = false;
    std::thread swapper([&] {
        while (!stop) ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
    });
    std::atomic<int> done = 0;
    auto runs = std::async(std::launch::async, [&] {
        for (; !stop && done < rounds; ++done) round();
    });
    bool waited = false;
    for (int seen = -1; runs.wait_for(std::chrono::seconds(20)) != std::future_status::ready;) {
        if (done != seen) {
            seen = done;
            continue;
        }
        ADD_FAILURE() << "the pipe was waited on";
        waited = true;
        stop = true;
        swapper.join();
        do {
            for (const std::string *name : {&a, &b}) {
                const int fd = ::open(name->c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                if (fd >= 0) ::close(fd);
            }
        } while (runs.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready);
        break;
    }
    if (!waited) {
        stop = true;
        swapper.join();
    }
    return !waited;
}

}  // namespace corvel::testing
