// Built without the sanitizers (platform/base/CMakeLists.txt): the child
// runs in the parent's memory, on a stack the sanitizers know nothing of,
// so its code makes system calls only and writes nothing but its own stack
// and the start's record, which the parent reads once the child has gone
// on to execve or ended.

#include "platform/base/spawn.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace platform::process {
namespace {

constexpr size_t kStack = 64 * 1024;

// The kernel's own forms: glibc's sigaction and sigset_t are larger, and
// its wrappers are what a sanitizer intercepts.
struct KernelSigaction {
    void (*handler)(int);
    unsigned long flags;
    void (*restorer)();
    uint64_t mask;
};

struct Start {
    const char *program;
    char *const *argv;
    char *const *envp;
    const std::pair<int, int> *descriptors;
    int *moved;  // one per descriptor, made by the parent
    size_t descriptorCount;
    int above;  // every target is below it
    uint64_t mask;
    bool defaultSignals;
    bool ownProcessGroup;
    int parentDeathSignal;
    pid_t parent;
    char *programStackTop;  // a detached start's second child
    // Written by the children, read by the parent once they have gone on.
    int execError;
    pid_t started;
    int startError;
};

[[noreturn]] void leave(int status) {
    syscall(SYS_exit, status);
    __builtin_unreachable();
}

// The program never runs: told as an execve that fails is, so that no
// caller takes it for started.
[[noreturn]] void failBeforeExec(Start &s) {
    s.execError = errno;
    leave(127);
}

int runProgram(void *argument) {
    Start &s = *static_cast<Start *>(argument);
    // Out of the way first, so a target that is also another's source is
    // not overwritten before it is moved; dup3 without flags clears
    // close-on-exec (a moved copy is never its target, which dup3 refuses,
    // and every architecture has dup3, not all dup2).
    for (size_t i = 0; i < s.descriptorCount; ++i) {
        s.moved[i] = static_cast<int>(syscall(SYS_fcntl, s.descriptors[i].first, F_DUPFD, s.above));
        if (s.moved[i] < 0) failBeforeExec(s);
    }
    for (size_t i = 0; i < s.descriptorCount; ++i) {
        if (syscall(SYS_dup3, s.moved[i], s.descriptors[i].second, 0) < 0) failBeforeExec(s);
        syscall(SYS_close, s.moved[i]);
    }
    // A handler of the parent's must never run here, in its memory: every
    // signal has been blocked since before the child was made.
    const KernelSigaction byDefault{SIG_DFL, 0, nullptr, 0};
    for (int sig = 1; sig < 65; ++sig) {
        if (sig == SIGKILL || sig == SIGSTOP) continue;
        KernelSigaction now{};
        if (syscall(SYS_rt_sigaction, sig, nullptr, &now, sizeof now.mask) != 0) continue;
        if (now.handler == SIG_DFL || (now.handler == SIG_IGN && !s.defaultSignals)) continue;
        syscall(SYS_rt_sigaction, sig, &byDefault, nullptr, sizeof byDefault.mask);
    }
    if (s.ownProcessGroup) syscall(SYS_setpgid, 0, 0);
    if (s.parentDeathSignal != 0) {
        if (syscall(SYS_prctl, PR_SET_PDEATHSIG, s.parentDeathSignal, 0, 0, 0) != 0) leave(127);
        if (syscall(SYS_getppid) != s.parent) leave(127);
    }
    syscall(SYS_rt_sigprocmask, SIG_SETMASK, &s.mask, nullptr, sizeof s.mask);
    syscall(SYS_execve, s.program, s.argv, s.envp);
    s.execError = errno;
    leave(127);
}

// A session of its own, then the program as its child; its own end makes
// the program init's.
int detach(void *argument) {
    Start &s = *static_cast<Start *>(argument);
    syscall(SYS_setsid);
    s.started = clone(runProgram, s.programStackTop, CLONE_VM | CLONE_VFORK | SIGCHLD, &s);
    if (s.started < 0) s.startError = errno;
    leave(0);
}

}  // namespace

pid_t spawnProgram(const char *program, char *const argv[], char *const envp[], const SpawnOptions &options,
                   int *execError) {
    std::vector<int> moved(options.descriptors.size(), -1);
    // Above the targets only: F_DUPFD never lands on a source, which is
    // open, and a source near the descriptor limit leaves no room above it.
    int above = 3;
    for (const auto &[from, to] : options.descriptors) above = std::max(above, to + 1);
    sigset_t mask;
    if (options.signalMask) mask = *options.signalMask;
    else pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    Start s{};
    s.program = program;
    s.argv = argv;
    s.envp = envp;
    s.descriptors = options.descriptors.data();
    s.moved = moved.data();
    s.descriptorCount = options.descriptors.size();
    s.above = above;
    std::memcpy(&s.mask, &mask, sizeof s.mask);
    s.defaultSignals = options.defaultSignals;
    s.ownProcessGroup = options.ownProcessGroup;
    s.parentDeathSignal = options.parentDeathSignal;
    s.parent = getpid();
    s.started = -1;

    const size_t size = options.detached ? 2 * kStack : kStack;
    void *stack = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (stack == MAP_FAILED) return -1;
    char *const bottom = static_cast<char *>(stack);
    s.programStackTop = bottom + kStack;

    sigset_t all, before;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &before);
    pid_t pid = clone(options.detached ? detach : runProgram, bottom + size, CLONE_VM | CLONE_VFORK | SIGCHLD, &s);
    const int cloneError = errno;
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    munmap(stack, size);
    if (pid < 0) {
        errno = cloneError;
        return -1;
    }
    if (options.detached) {
        int status;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        pid = s.started;
        if (pid < 0) {
            errno = s.startError;
            return -1;
        }
    }
    if (execError) *execError = s.execError;
    return pid;
}

}  // namespace platform::process
