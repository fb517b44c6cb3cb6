#pragma once
// Helpers for tests that run real processes and the real broker: a fresh
// data root per test, running a program and reading its output, and
// stopping the broker that the test's processes started.

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/ipc/connection.h"
#include "platform/ipc/service_address.h"
#include "platform/notify/broker.h"
#include "platform/notify/broker_launch.h"
#include "platform/notify/distributed_protocol.h"
#include "platform/paths/paths.h"
#include "tests/support/test_support.h"

namespace platform::notify::testing {

// The variables useFreshRoot and these tests change, put back when the
// object goes as they were when it was made: later tests in the program
// still want the root and broker the test main chose.
class SavedEnvironment {
  public:
    SavedEnvironment() {
        for (size_t i = 0; i < std::size(kNames); ++i)
            if (const char *value = std::getenv(kNames[i])) saved_[i] = value;
    }
    ~SavedEnvironment() {
        for (size_t i = 0; i < std::size(kNames); ++i) {
            if (saved_[i]) setenv(kNames[i], saved_[i]->c_str(), 1);
            else unsetenv(kNames[i]);
        }
    }
    SavedEnvironment(const SavedEnvironment &) = delete;
    SavedEnvironment &operator=(const SavedEnvironment &) = delete;

  private:
    static constexpr const char *kNames[] = {"CORVEL_ROOT", "CORVEL_RUNTIME_DIR", "CORVEL_NOTIFYD",
                                             "CORVEL_NOTIFYD_IDLE_SECONDS", "CORVEL_NOTIFYD_SOCKET_CHECK_SECONDS",
                                             "CORVEL_GLOBALNOTICED", "CORVEL_GLOBALNOTICED_IDLE_SECONDS"};
    std::optional<std::string> saved_[std::size(kNames)];
};

// Makes a fresh CORVEL_ROOT and points clients at the given broker program.
inline std::string useFreshRoot(const char *prefix, const std::string &brokerProgram) {
    std::string tmpl = std::filesystem::temp_directory_path().string() + "/" + prefix + "-XXXXXX";
    std::vector<char> buffer(tmpl.begin(), tmpl.end());
    buffer.push_back('\0');
    if (!mkdtemp(buffer.data())) return {};
    std::string root = buffer.data();
    setenv("CORVEL_ROOT", root.c_str(), 1);
    unsetenv("CORVEL_RUNTIME_DIR");
    setenv("CORVEL_NOTIFYD", brokerProgram.c_str(), 1);
    return root;
}

struct RunResult {
    int exitCode = -1;
    std::string output;
};

// Starts the program with the arguments; the caller waits with finish().
struct Running {
    pid_t pid = -1;
    int output = -1;
    int input = -1;  // the program's standard input, until closeInput()

    // Reads a line of the program's output (without the newline).
    std::string readLine() {
        std::string line;
        char c;
        while (read(output, &c, 1) == 1 && c != '\n') line += c;
        return line;
    }
    void closeInput() {
        if (input >= 0) close(input);
        input = -1;
    }

    RunResult finish() {
        closeInput();
        RunResult r;
        char buf[512];
        ssize_t n;
        while ((n = read(output, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
            if (n > 0) r.output.append(buf, static_cast<size_t>(n));
        close(output);
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return r;
    }
};

inline Running start(const std::vector<std::string> &args) {
    std::vector<char *> argv;
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    int out[2], in[2];
    if (pipe2(out, O_CLOEXEC) != 0) return {};
    if (pipe2(in, O_CLOEXEC) != 0) return {};
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        dup2(in[0], STDIN_FILENO);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(out[1]);
    close(in[0]);
    return Running{pid, out[0], in[1]};
}

inline RunResult run(const std::vector<std::string> &args) { return start(args).finish(); }

// Waits until the condition holds, at most the time-out.
template <class F>
bool waitFor(F condition, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

inline bool brokerSocketExists() {
    return std::filesystem::exists(ipc::serviceSocketPath(kBrokerServiceName));
}

// Gone once reaped, ended (a zombie), or its pid is another process's.
inline bool processGone(const corvel::testing::SeenProcess &process) {
    if (process.gone()) return true;
    const std::string text = corvel::testing::processStat(process.pid());
    size_t paren = text.rfind(')');
    return paren == std::string::npos || (paren + 2 < text.size() && text[paren + 2] == 'Z');
}

// The pid of the running broker, or -1.
inline pid_t brokerPid() {
    if (!brokerSocketExists()) return -1;
    auto c = ipc::Connection::createForService(kBrokerServiceName, nullptr);
    if (!c) return -1;
    c->setEventHandler([](const Value &) {});
    c->activate();
    Value probe = Value::dictionary();
    probe.set(kKeyRequest, kRequestGeneration);
    probe.set(kKeyName, "com.ovrin.platform.test.probe");
    Value reply = c->sendWithReplySync(probe, std::chrono::seconds(5));
    pid_t pid = ipc::isErrorEvent(reply) ? -1 : c->peer().pid();
    c->cancel();
    return pid;
}

// The pid of the running distributed-notification relay, or -1.
inline pid_t relayPid() {
    if (!std::filesystem::exists(ipc::serviceSocketPath(kDistributedNotificationServiceName))) return -1;
    auto c = ipc::Connection::createForService(kDistributedNotificationServiceName, nullptr);
    if (!c) return -1;
    c->setEventHandler([](const Value &) {});
    c->activate();
    Value ping = Value::dictionary();
    ping.set(kDistributedKeyMethod, kDistributedMethodPing);
    ping.set(kDistributedKeyVersion, kDistributedProtocolVersion);
    ping.set(kNeedsAcknowledgementKey, true);
    Value reply = c->sendWithReplySync(ping, std::chrono::seconds(5));
    pid_t pid = ipc::isErrorEvent(reply) ? -1 : c->peer().pid();
    c->cancel();
    return pid;
}

// True while a thread or process waits for the lock on the file: a
// waiter's line in /proc/locks has "->" and the file's inode.
inline bool lockWaitedOn(const std::string &file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return false;
    const std::string inode = ":" + std::to_string(st.st_ino) + " ";
    std::ifstream locks("/proc/locks");
    for (std::string line; std::getline(locks, line);)
        if (line.find("->") != std::string::npos && line.find(inode) != std::string::npos) return true;
    return false;
}

// Holds off starts of the program (the broker's or the relay's) in the
// current runtime folder, across processes, while it lives. A start holds
// the same lock until its program answers, so taking it waits out a start
// in progress.
class StartHold {
  public:
    explicit StartHold(const char *programName)
        : path_(detail::startLockPath(paths::runtimeDir(), programName)) {
        fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        int rc = -1;
        if (fd_ >= 0)
            do rc = ::flock(fd_, LOCK_EX);
            while (rc != 0 && errno == EINTR);
        held_ = rc == 0;
    }
    ~StartHold() {
        if (fd_ >= 0) ::close(fd_);
    }
    StartHold(const StartHold &) = delete;
    StartHold &operator=(const StartHold &) = delete;

    // False when there is no runtime folder to hold starts in.
    bool held() const { return held_; }
    // True once a start waits for it.
    bool waitedOn() const { return lockWaitedOn(path_); }

  private:
    std::string path_;
    int fd_ = -1;
    bool held_ = false;
};

// Stops the broker and the relay of the current root, if they run, and
// waits until they are gone. A client may be starting one of them right now
// (its program run, its socket not made yet): starts are held off first,
// which waits out one in progress, so what it started is found and stopped
// too. A caller that holds off the broker's starts itself passes its hold.
// The relay's start may start the broker, so its starts are held first.
inline bool stopBroker(const StartHold *brokerStartsHeld = nullptr) {
    StartHold relayStarts(kDistributedNotificationProgramName);
    std::optional<StartHold> brokerStarts;
    if (!brokerStartsHeld) brokerStarts.emplace(detail::kBrokerProgramName);
    bool stopped = true;
    for (pid_t pid : {brokerPid(), relayPid()}) {
        if (pid <= 0) continue;
        const corvel::testing::SeenProcess process(pid);
        kill(pid, SIGTERM);
        stopped = waitFor([&process] { return processGone(process); }) && stopped;
    }
    return stopped;
}

}  // namespace platform::notify::testing
