#include "platform/notify/broker_launch.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "platform/paths/paths.h"

extern char **environ;

namespace platform::notify::detail {
namespace {

constexpr const char *kErrorDomain = "com.ovrin.platform.notify";

bool isExecutableFile(const std::string &path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

Error launchError(const std::string &what, int err) {
    Error e = Error::make(kErrorDomain, 1, what + ": " + std::strerror(err));
    e.userInfo()["errno"] = err;
    return e;
}

void closeIfOpen(int fd) {
    if (fd >= 0) close(fd);
}

}  // namespace

std::string findBrokerProgram() {
    if (const char *env = std::getenv(kBrokerPathVariable); env && *env) return env;

    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n > 0) {
        std::string exe(self, static_cast<size_t>(n));
        std::string beside = exe.substr(0, exe.find_last_of('/') + 1) + kBrokerProgramName;
        if (isExecutableFile(beside)) return beside;
    }

    if (const char *path = std::getenv("PATH")) {
        std::string_view rest = path;
        while (true) {
            size_t colon = rest.find(':');
            std::string_view dir = rest.substr(0, colon);
            std::string candidate = (dir.empty() ? std::string(".") : std::string(dir)) + "/" + kBrokerProgramName;
            if (isExecutableFile(candidate)) return candidate;
            if (colon == std::string_view::npos) break;
            rest.remove_prefix(colon + 1);
        }
    }
    return {};
}

bool launchBroker(const std::string &program, Error *error) {
    std::string runtime = paths::runtimeDir();
    paths::makeDirectories(runtime, 0700);
    std::string logPath = runtime + "/" + kBrokerProgramName + ".log";

    int input = open("/dev/null", O_RDONLY | O_CLOEXEC);
    int output = open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (output < 0) output = open("/dev/null", O_WRONLY | O_CLOEXEC);
    int status[2] = {-1, -1};
    if (input < 0 || output < 0 || pipe2(status, O_CLOEXEC) != 0) {
        setError(error, launchError("Cannot prepare to start " + program, errno));
        closeIfOpen(input);
        closeIfOpen(output);
        return false;
    }

    // Everything the children use is made before fork: between fork and exec
    // only async-signal-safe calls are allowed.
    char *const argv[] = {const_cast<char *>(program.c_str()), nullptr};
    pid_t child = fork();
    if (child == 0) {
        // Detach: a new session, and the broker becomes a child of init when
        // this intermediate process exits, so no caller ever reaps it.
        setsid();
        pid_t broker = fork();
        if (broker != 0) {
            if (broker < 0) {
                int e = errno;
                (void)!write(status[1], &e, sizeof e);
            }
            _exit(0);
        }
        dup2(input, STDIN_FILENO);
        dup2(output, STDOUT_FILENO);
        dup2(output, STDERR_FILENO);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGPIPE}) sigaction(sig, &dfl, nullptr);
        execve(program.c_str(), argv, environ);
        int e = errno;
        (void)!write(status[1], &e, sizeof e);
        _exit(127);
    }
    int forkErrno = errno;
    close(status[1]);
    close(input);
    close(output);
    if (child < 0) {
        close(status[0]);
        setError(error, launchError("Cannot start " + program, forkErrno));
        return false;
    }
    int ignored;
    while (waitpid(child, &ignored, 0) < 0 && errno == EINTR) {
    }
    // The pipe closes without data once the broker has been executed.
    int childErrno = 0;
    ssize_t got;
    do got = read(status[0], &childErrno, sizeof childErrno);
    while (got < 0 && errno == EINTR);
    close(status[0]);
    if (got == sizeof childErrno) {
        setError(error, launchError("Cannot start " + program, childErrno));
        return false;
    }
    return true;
}

}  // namespace platform::notify::detail
