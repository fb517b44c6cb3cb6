#include "software/update/program_runner.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "software/update/update_ipc.h"

namespace software::update {

int run_program(const std::vector<std::string> &argv, const ProgramOutput &output) {
    if (argv.empty()) return EINVAL;
    const char *name = argv[0].c_str();
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        const int e = errno;
        log_update_message(true, "pipe failed while preparing to execute %s: %s\n", name, std::strerror(e));
        return e;
    }
    std::vector<char *> args;
    for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) {
        const int e = errno;
        log_update_message(true, "fork %s failed: %s\n", name, std::strerror(e));
        ::close(fds[0]);
        ::close(fds[1]);
        return e;
    }
    if (pid == 0) {
        // Only async-signal-safe calls until exec.
        if (::dup2(fds[1], STDOUT_FILENO) < 0) ::_exit(1);
        if (::dup2(fds[1], STDERR_FILENO) < 0) ::_exit(2);
        ::execv(args[0], args.data());
        const int e = errno;
        // Not strerror: it takes the message catalogs' lock, which another
        // thread may have held as this process forked. The plain
        // description is a table entry.
        const char *text = ::strerrordesc_np(e);
        if (!text) text = "Unknown error";
        (void)!::write(STDERR_FILENO, "execv: ", 7);
        (void)!::write(STDERR_FILENO, args[0], ::strlen(args[0]));
        (void)!::write(STDERR_FILENO, ": ", 2);
        (void)!::write(STDERR_FILENO, text, ::strlen(text));
        ::_exit(1);
    }
    ::close(fds[1]);
    char buffer[1024];
    for (;;) {
        const ssize_t n = ::read(fds[0], buffer, sizeof buffer - 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        buffer[n] = '\0';
        if (output) output(buffer, size_t(n));
    }
    ::close(fds[0]);
    int status = 0;
    pid_t waited;
    do {
        waited = ::waitpid(pid, &status, 0);
    } while (waited < 0 && errno == EINTR);
    if (waited < 0) {
        const int e = errno;
        log_update_message(true, "waitpid failed for %s: %s\n", name, std::strerror(e));
        return e;
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) log_update_message(true, "%s was terminated by signal %d\n", name, WTERMSIG(status));
    else if (WIFSTOPPED(status)) log_update_message(true, "%s was stopped by signal %d\n", name, WSTOPSIG(status));
    return -1;
}

}  // namespace software::update
