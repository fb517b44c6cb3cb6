#include "platform/notify/broker_launch.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <thread>

#include "platform/base/spawn.h"
#include "platform/dispatch/queue.h"
#include "platform/ipc/service_address.h"
#include "platform/log/log.h"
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

std::string findProgram(const OnDemandService &service) {
    const std::string programName = service.programName;
    if (const char *env = std::getenv(service.pathVariable); env && *env) return env;

    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n > 0) {
        std::string exe(self, static_cast<size_t>(n));
        std::string beside = exe.substr(0, exe.find_last_of('/') + 1) + programName;
        if (isExecutableFile(beside)) return beside;
    }

    if (const char *path = std::getenv("PATH")) {
        std::string_view rest = path;
        while (true) {
            size_t colon = rest.find(':');
            std::string_view dir = rest.substr(0, colon);
            std::string candidate = (dir.empty() ? std::string(".") : std::string(dir)) + "/" + programName;
            if (isExecutableFile(candidate)) return candidate;
            if (colon == std::string_view::npos) break;
            rest.remove_prefix(colon + 1);
        }
    }
    return {};
}

bool launchProgram(const OnDemandService &service, const std::string &program, Error *error) {
    std::string runtime = paths::runtimeDir();
    paths::makeDirectories(runtime, 0700);
    std::string logPath = runtime + "/" + service.programName + ".log";

    int input = open("/dev/null", O_RDONLY | O_CLOEXEC);
    int output = open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (output < 0) output = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (input < 0 || output < 0) {
        setError(error, launchError("Cannot prepare to start " + program, errno));
        closeIfOpen(input);
        closeIfOpen(output);
        return false;
    }
    // Detached: a session of its own, and a child of init, so no caller
    // ever reaps it.
    process::SpawnOptions options;
    options.descriptors = {{input, STDIN_FILENO}, {output, STDOUT_FILENO}, {output, STDERR_FILENO}};
    options.signalMask.emplace();
    sigemptyset(&*options.signalMask);
    options.defaultSignals = true;
    options.detached = true;
    char *const argv[] = {const_cast<char *>(program.c_str()), nullptr};
    int execError = 0;
    const pid_t broker = process::spawnProgram(program.c_str(), argv, environ, options, &execError);
    const int spawnError = errno;
    close(input);
    close(output);
    if (broker < 0 || execError != 0) {
        setError(error, launchError("Cannot start " + program, broker < 0 ? spawnError : execError));
        return false;
    }
    return true;
}

namespace {

constexpr auto kStartTimeout = std::chrono::seconds(5);
// A program this process has just started may take long to reach its
// listener on a loaded machine (dynamic loading, sanitizer start-up); giving
// up early fails every caller until the retry pause ends. Starts refused for
// want of processes are tried again within the same wait.
constexpr auto kLaunchedStartTimeout = std::chrono::seconds(15);
constexpr auto kStartPoll = std::chrono::milliseconds(10);
// A program just started listens within tens of milliseconds, and every
// caller of a fresh data root waits for it: a failed connect costs next to
// nothing, so it is tried often.
constexpr auto kStartedPoll = std::chrono::milliseconds(2);
constexpr auto kLeavingHolderWait = std::chrono::milliseconds(500);
// Pauses between starts refused for want of processes.
constexpr auto kLaunchRetryFirst = std::chrono::milliseconds(20);
constexpr auto kLaunchRetryMost = std::chrono::milliseconds(1000);
// A start that failed is not tried again sooner than this.
constexpr auto kStartRetry = std::chrono::seconds(1);

const log::Handle &logger() {
    static const log::Handle h("com.ovrin.platform", "notify");
    return h;
}

// Serialises starts of one program per runtime folder, across processes.
class StartLock {
  public:
    StartLock(const std::string &runtime, const char *programName) {
        fd_ = open(startLockPath(runtime, programName).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd_ < 0) return;
        int rc;
        do rc = flock(fd_, LOCK_EX);
        while (rc != 0 && errno == EINTR);
    }
    ~StartLock() {
        if (fd_ >= 0) close(fd_);
    }
    StartLock(const StartLock &) = delete;
    StartLock &operator=(const StartLock &) = delete;

  private:
    int fd_ = -1;
};

// True while another process holds the service, as a launcher does for
// the programs it starts on demand: a copy started here could not listen.
bool serviceIsOwned(const OnDemandService &service) {
    std::string lock = ipc::serviceSocketPath(service.serviceName) + ".lock";
    int fd = open(lock.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    bool owned = flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    close(fd);
    return owned;
}

}  // namespace

bool serviceSocketExists(const OnDemandService &service) {
    struct stat st {};
    return stat(ipc::serviceSocketPath(service.serviceName).c_str(), &st) == 0;
}

std::shared_ptr<ipc::Connection> connectOrStart(const OnDemandService &service, StartAttempts &attempts,
                                                const std::function<std::shared_ptr<ipc::Connection>()> &tryConnect) {
    std::shared_ptr<ipc::Connection> c = tryConnect();
    if (c) return c;
    const std::string runtime = paths::runtimeDir();
    const std::string program = findProgram(service);
    if (program.empty() || access(program.c_str(), X_OK) != 0) {
        // Once is enough: callers see the failure.
        logger().log(attempts.reportedMissing ? log::Level::Debug : log::Level::Error,
                     "No %s is running and %s cannot be found (set %s)", service.programName,
                     program.empty() ? std::string(service.programName) : program, service.pathVariable);
        attempts.reportedMissing = true;
        return nullptr;
    }
    if (program == attempts.failedProgram && runtime == attempts.failedRuntime &&
        std::chrono::steady_clock::now() - attempts.failedAt < kStartRetry)
        return nullptr;
    // The attempt is for the runtime folder current as it began. Once this
    // process has moved to another, it ends, starting nothing more: what it
    // waits for is in the old folder, and its wait would hold off the start
    // in the new one.
    const auto moved = [&runtime] { return paths::runtimeDir() != runtime; };
    paths::makeDirectories(runtime, 0700);
    StartLock startLock(runtime, service.programName);
    if (!moved()) c = tryConnect();  // another process may have started it meanwhile
    if (!c && serviceIsOwned(service)) {
        // Held by a launcher, which starts the program for a new connection,
        // or by a copy on its way out: try again until one answers or the
        // holder lets go. A holder without its socket is leaving; a launcher
        // winding down keeps the hold until it ends, and nothing will answer
        // meanwhile, so that wait is short.
        const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
        bool socketGone = false;
        std::chrono::steady_clock::time_point socketGoneSince;
        while (!c && serviceIsOwned(service)) {
            const auto now = std::chrono::steady_clock::now();
            if (now >= deadline || moved()) break;
            if (serviceSocketExists(service)) socketGone = false;
            else if (!socketGone) {
                socketGone = true;
                socketGoneSince = now;
            } else if (now - socketGoneSince >= kLeavingHolderWait) break;
            std::this_thread::sleep_for(kStartPoll);
            c = tryConnect();
        }
    }
    if (!c && moved()) return nullptr;
    if (!c && !serviceIsOwned(service)) {
        const auto deadline = std::chrono::steady_clock::now() + kLaunchedStartTimeout;
        bool launched = false;
        // A start refused for want of processes is tried again within the
        // wait, after a pause growing each time: such a shortage is most often
        // over soon, and every client short of the program would fail meanwhile.
        for (auto pause = kLaunchRetryFirst;; pause = std::min(pause * 2, kLaunchRetryMost)) {
            Error error;
            if (launchProgram(service, program, &error)) {
                launched = true;
                break;
            }
            const auto err = error.userInfo().find("errno");
            const bool shortage = err != error.userInfo().end() && err->second.intValue() == EAGAIN;
            if (!shortage || std::chrono::steady_clock::now() + pause >= deadline) {
                logger().error("Cannot start %s: %@", service.programName, error);
                break;
            }
            logger().info("Cannot start %s yet, trying again: %@", service.programName, error);
            std::this_thread::sleep_for(pause);
        }
        if (launched) {
            // After a move the program is still waited for, with its start
            // held, until it listens in the folder it was started for: that
            // folder may be on its way out, and is not to be removed under it.
            const std::string startedSocket = runtime + "/" + ipc::serviceSocketName(service.serviceName, runtime);
            while (!c && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(kStartedPoll);
                struct stat st {};
                if (moved() && ::stat(startedSocket.c_str(), &st) == 0) return nullptr;
                c = tryConnect();
            }
            if (!c) logger().error("%s did not come up", program);
        }
    }
    if (!c) {
        attempts.failedProgram = program;
        attempts.failedRuntime = runtime;
        attempts.failedAt = std::chrono::steady_clock::now();
    }
    return c;
}

void ReconnectBackoff::schedule(std::function<bool()> wanted, std::function<bool()> connect) {
    static constexpr auto kFirstDelay = std::chrono::milliseconds(50);
    static constexpr auto kMaxDelay = std::chrono::milliseconds(5000);
    std::chrono::milliseconds delay;
    {
        std::lock_guard lock(mutex_);
        if (scheduled_) return;
        scheduled_ = true;
        delay = delay_;
    }
    dispatch::Queue::global()->after(delay, [this, wanted = std::move(wanted), connect = std::move(connect)] {
        {
            std::lock_guard lock(mutex_);
            scheduled_ = false;
        }
        if (!wanted()) return;
        const bool connected = connect();
        {
            std::lock_guard lock(mutex_);
            delay_ = connected ? kFirstDelay : std::min(delay_ * 2, kMaxDelay);
        }
        if (!connected) schedule(wanted, connect);
    });
}

}  // namespace platform::notify::detail
