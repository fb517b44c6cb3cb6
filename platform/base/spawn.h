#pragma once
// Starting a program without copying the process that starts it.
//
// fork copies the caller's page tables and marks every page copy-on-write:
// in a large process (a sanitized one above all) that is milliseconds at
// the fork, more when the child's execve throws the copy away, and a fault
// on each page the caller's threads write afterwards. A child that only
// sets itself up and calls execve needs none of it. Here it runs in the
// caller's memory on a stack of its own, as posix_spawn's child does, and
// the calling thread waits until it has called execve or ended; what it
// does before execve is what the options describe (posix_spawn has no
// parent-death signal and no detached start).

#include <signal.h>
#include <sys/types.h>

#include <optional>
#include <utility>
#include <vector>

namespace platform::process {

struct SpawnOptions {
    // Descriptors the program gets: (a descriptor of this process, its
    // number in the program). Every other descriptor keeps its own
    // close-on-exec flag.
    std::vector<std::pair<int, int>> descriptors;
    // The signal mask the program starts with; the calling thread's when unset.
    std::optional<sigset_t> signalMask;
    // Every signal back to its default, ignored ones too; otherwise those
    // this process ignores stay ignored in the program, as across execve.
    bool defaultSignals = false;
    // A process group of its own (setpgid(0, 0)).
    bool ownProcessGroup = false;
    // Sent to the program when the thread that started it ends; the program
    // is not run when this process has ended before it was set.
    int parentDeathSignal = 0;
    // In a session of its own and a child of init: never this process's to
    // reap, and not ended with it.
    bool detached = false;
};

// Runs the program as execve would, with argv and envp as execve takes
// them, and returns its pid: -1 with errno when no process could be made.
// When execve fails, or the descriptors cannot be put in place, the process
// ends with status 127 (a detached one is reaped by init) and *execError,
// when given, is that errno; otherwise it is 0.
pid_t spawnProgram(const char *program, char *const argv[], char *const envp[], const SpawnOptions &options,
                   int *execError = nullptr);

}  // namespace platform::process
