#include "platform/base/spawn.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

extern char **environ;

namespace {

using platform::process::SpawnOptions;
using platform::process::spawnProgram;

pid_t start(std::vector<std::string> args, const SpawnOptions &options, int *execError = nullptr) {
    std::vector<char *> argv;
    for (std::string &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    return spawnProgram(argv[0], argv.data(), environ, options, execError);
}

int waitFor(pid_t pid) {
    int status = -1;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

std::string readAll(int fd) {
    std::string text;
    char buffer[256];
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
    return text;
}

// A field of the process's /proc status ("SigBlk", "SigIgn", …).
std::string statusField(pid_t pid, const std::string &name) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.starts_with(name + ":")) return line.substr(line.find_first_not_of(" \t", name.size() + 1));
    return {};
}

uint64_t bit(int sig) { return uint64_t{1} << (sig - 1); }

uint64_t statusMask(pid_t pid, const std::string &name) { return std::stoull(statusField(pid, name), nullptr, 16); }

// Waits until the program has called execve: its /proc name is then its own.
bool execed(pid_t pid, const std::string &name) {
    for (int i = 0; i < 2000; ++i) {
        if (statusField(pid, "Name") == name) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

TEST(SpawnProgram, DescriptorsLandWhereAskedEvenWhenTargetsAreEachOthersSources) {
    int a[2], b[2];
    ASSERT_EQ(pipe2(a, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(b, O_CLOEXEC), 0);
    // a's writer becomes b's writer's number and the other way round.
    SpawnOptions options;
    options.descriptors = {{a[1], b[1]}, {b[1], a[1]}};
    const std::string script = "echo to-a >&" + std::to_string(b[1]) + "; echo to-b >&" + std::to_string(a[1]);
    const pid_t pid = start({"/bin/sh", "-c", script}, options);
    ASSERT_GT(pid, 0);
    close(a[1]);
    close(b[1]);
    EXPECT_EQ(readAll(a[0]), "to-a\n");
    EXPECT_EQ(readAll(b[0]), "to-b\n");
    EXPECT_EQ(waitFor(pid), 0);
    close(a[0]);
    close(b[0]);
}

// A process near its descriptor limit (many connections open) hands on a
// descriptor numbered just below that limit as readily as a low one.
TEST(SpawnProgram, ADescriptorNumberedJustBelowTheLimitLandsWhereAsked) {
    rlimit was{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &was), 0);
    rlimit tight = was;
    tight.rlim_cur = std::min<rlim_t>(was.rlim_cur, 256);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
    struct Restore {
        rlimit limit;
        ~Restore() { setrlimit(RLIMIT_NOFILE, &limit); }
    } restore{was};
    const int high = static_cast<int>(tight.rlim_cur) - 1;
    ASSERT_EQ(fcntl(high, F_GETFD), -1) << "descriptor " << high << " is in use";
    int p[2];
    ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
    ASSERT_EQ(dup3(p[1], high, O_CLOEXEC), high);
    close(p[1]);
    SpawnOptions options;
    options.descriptors = {{high, 3}};
    const pid_t pid = start({"/bin/sh", "-c", "echo high >&3"}, options);
    close(high);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(readAll(p[0]), "high\n");
    EXPECT_EQ(waitFor(pid), 0);
    close(p[0]);
}

// With no descriptor free to hand one on, the program never runs: the start
// says so, as it does for an execve that fails, and does not pass for one
// that ran (a detached start has no other word of it).
TEST(SpawnProgram, AChildThatCannotPlaceItsDescriptorsTellsWhy) {
    int p[2];
    ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
    // Every number from 4 up to the limit in use: none left to move to.
    const int firstFree = fcntl(p[1], F_DUPFD_CLOEXEC, 4);
    ASSERT_GE(firstFree, 4);
    close(firstFree);
    rlimit was{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &was), 0);
    rlimit tight = was;
    tight.rlim_cur = static_cast<rlim_t>(firstFree);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
    struct Result {
        pid_t pid;
        int error;
        int execError;
    };
    std::vector<Result> results;
    for (const bool detached : {false, true}) {
        SpawnOptions options;
        options.descriptors = {{p[1], 3}};
        options.detached = detached;
        Result r{};
        r.pid = start({"/bin/sh", "-c", "exit 0"}, options, &r.execError);
        r.error = errno;
        results.push_back(r);
    }
    setrlimit(RLIMIT_NOFILE, &was);
    close(p[0]);
    close(p[1]);
    for (size_t i = 0; i < results.size(); ++i) {
        SCOPED_TRACE(i == 0 ? "a child" : "detached");
        const Result &r = results[i];
        if (r.pid < 0) {
            EXPECT_EQ(r.error, EMFILE);
            continue;
        }
        EXPECT_EQ(r.execError, EMFILE);
        if (i == 0) {
            EXPECT_EQ(waitFor(r.pid), 127 << 8);
        }
    }
}

TEST(SpawnProgram, AProgramThatCannotRunEndsWith127AndTellsWhy) {
    for (const bool detached : {false, true}) {
        SCOPED_TRACE(detached ? "detached" : "a child");
        SpawnOptions options;
        options.detached = detached;
        int execError = 0;
        const pid_t pid = start({"/nonexistent/program"}, options, &execError);
        ASSERT_GT(pid, 0);
        EXPECT_EQ(execError, ENOENT);
        if (!detached) {
            const int status = waitFor(pid);
            ASSERT_TRUE(WIFEXITED(status));
            EXPECT_EQ(WEXITSTATUS(status), 127);
        }
    }
}

TEST(SpawnProgram, TheMaskIsTheCallersOrTheOneAskedForAndIgnoredSignalsStayUnlessDefaulted) {
    sigset_t blocked, before;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR2);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &blocked, &before), 0);
    struct sigaction ignore {}, old{};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(sigaction(SIGUSR1, &ignore, &old), 0);
    struct Row {
        const char *name;
        bool askMask;
        bool defaultSignals;
        bool usr2Blocked;
        bool usr1Ignored;
    };
    const Row rows[] = {{"the caller's", false, false, true, true}, {"asked, defaulted", true, true, false, false}};
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        SpawnOptions options;
        if (r.askMask) {
            options.signalMask.emplace();
            sigemptyset(&*options.signalMask);
        }
        options.defaultSignals = r.defaultSignals;
        const pid_t pid = start({"/bin/sleep", "30"}, options);
        ASSERT_GT(pid, 0);
        ASSERT_TRUE(execed(pid, "sleep"));
        EXPECT_EQ((statusMask(pid, "SigBlk") & bit(SIGUSR2)) != 0, r.usr2Blocked);
        EXPECT_EQ((statusMask(pid, "SigIgn") & bit(SIGUSR1)) != 0, r.usr1Ignored);
        kill(pid, SIGKILL);
        waitFor(pid);
    }
    sigaction(SIGUSR1, &old, nullptr);
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

TEST(SpawnProgram, TheParentDeathSignalComesWhenTheStartingThreadEnds) {
    pid_t pid = -1;
    std::thread([&] {
        SpawnOptions options;
        options.parentDeathSignal = SIGTERM;
        options.ownProcessGroup = true;
        pid = start({"/bin/sleep", "30"}, options);
    }).join();
    ASSERT_GT(pid, 0);
    const int status = waitFor(pid);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
}

TEST(SpawnProgram, AProgramOfItsOwnGroupOrDetachedIsAsAsked) {
    SpawnOptions grouped;
    grouped.ownProcessGroup = true;
    const pid_t child = start({"/bin/sleep", "30"}, grouped);
    ASSERT_GT(child, 0);
    ASSERT_TRUE(execed(child, "sleep"));
    EXPECT_EQ(getpgid(child), child);
    EXPECT_EQ(getsid(child), getsid(0));
    kill(child, SIGKILL);
    waitFor(child);

    SpawnOptions detached;
    detached.detached = true;
    const pid_t alone = start({"/bin/sleep", "30"}, detached);
    ASSERT_GT(alone, 0);
    ASSERT_TRUE(execed(alone, "sleep"));
    EXPECT_NE(getsid(alone), getsid(0)) << "in a session of its own";
    int status;
    EXPECT_EQ(waitpid(alone, &status, WNOHANG), -1) << "not this process's child";
    EXPECT_EQ(errno, ECHILD);
    EXPECT_NE(std::stoi(statusField(alone, "PPid")), getpid());
    kill(alone, SIGKILL);
}

}  // namespace
