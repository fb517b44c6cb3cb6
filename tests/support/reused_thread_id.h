// For tests of what the leak check at exit finds. The leak checker of the
// sanitizer runtime CI builds with skips a running thread whose kernel id a
// thread of the same process that has ended had (it looks threads up by id
// and finds the ended one's record first), and so counts what only that
// thread's stack, registers and thread-local storage hold as leaked. Ids come
// round again once the system has handed out all of them, which a loaded
// machine does within one test program's run. A case makes that happen at
// will: this program runs it again as the first process of a process-id
// namespace of its own, in which the case sets which id comes next.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/test_support.h"

namespace corvel::testing {

inline constexpr const char *kOwnPidNamespaceVariable = "CORVEL_TEST_OWN_PID_NAMESPACE";

// True in the copy of the program runCaseInOwnPidNamespace started.
inline bool inOwnPidNamespace() { return std::getenv(kOwnPidNamespaceVariable) != nullptr; }

// Runs the named case of this program alone in a new process-id namespace
// (with a /proc of its own, which the leak checker reads); its wait status,
// or -1 where no such namespace can be made (it takes privilege).
inline int runCaseInOwnPidNamespace(const std::string &testCase) {
    constexpr int kNoNamespace = 77;
    const std::string self = selfPath();
    const std::string filter = "--gtest_filter=" + testCase;
    std::vector<std::string> env;
    for (char **e = environ; *e; ++e) env.emplace_back(*e);
    env.push_back(std::string(kOwnPidNamespaceVariable) + "=1");
    std::vector<char *> envp;
    for (auto &e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    char *argv[] = {const_cast<char *>(self.c_str()), const_cast<char *>(filter.c_str()), nullptr};
    // Between fork and exec only calls that are safe there.
    const pid_t child = ::fork();
    if (child < 0) return -1;
    if (child == 0) {
        if (::unshare(CLONE_NEWPID | CLONE_NEWNS) != 0) ::_exit(kNoNamespace);
        const pid_t first = ::fork();
        if (first < 0) ::_exit(kNoNamespace);
        if (first == 0) {
            if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                ::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
                ::_exit(kNoNamespace);
            ::execve(argv[0], argv, envp.data());
            ::_exit(127);
        }
        int status = 0;
        while (::waitpid(first, &status, 0) < 0 && errno == EINTR) {
        }
        ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == kNoNamespace) return -1;
    return status;
}

// In that copy: the next thread this process starts takes the id of one of
// its threads that has ended; that id, or 0 when the namespace does not let
// the next id be set.
inline pid_t nextThreadTakesAnEndedThreadsId() {
    pid_t ended = 0;
    std::thread([&] { ended = static_cast<pid_t>(::syscall(SYS_gettid)); }).join();
    // The join returns once the thread is done with its stack, which is
    // before the system lets go of its id: taken still, the id is passed
    // over and the next thread gets the one after it.
    if (!waitUntil([&] { return ::syscall(SYS_tgkill, ::getpid(), ended, 0) != 0 && errno == ESRCH; })) return 0;
    const int fd = ::open("/proc/sys/kernel/ns_last_pid", O_WRONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    const std::string last = std::to_string(ended - 1);
    const bool set = ::write(fd, last.data(), last.size()) == static_cast<ssize_t>(last.size());
    ::close(fd);
    return set ? ended : 0;
}

}  // namespace corvel::testing

// A case's first lines: outside the namespace, runs the case there and ends
// with its result (skipped where no such namespace can be made); inside it,
// goes on.
#define CORVEL_RUN_CASE_IN_OWN_PID_NAMESPACE(testCase)                                          \
    do {                                                                                         \
        if (!corvel::testing::inOwnPidNamespace()) {                                             \
            const int status_ = corvel::testing::runCaseInOwnPidNamespace(testCase);             \
            if (status_ == -1) GTEST_SKIP() << "no process-id namespace of its own here";        \
            EXPECT_TRUE(WIFEXITED(status_) && WEXITSTATUS(status_) == 0) << "wait status " << status_; \
            return;                                                                              \
        }                                                                                        \
    } while (false)

