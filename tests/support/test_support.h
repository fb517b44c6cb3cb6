#pragma once
// What tests that run real processes share: a fresh data root per test, and
// child processes that are started with an environment, waited for with a
// time-out, and never outlive the test.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

#include "platform/value/value.h"

namespace corvel::testing {

// A fresh folder set as CORVEL_ROOT (and CORVEL_RUNTIME_DIR inside it) for
// the life of the object; removed afterwards.
class TempRoot {
  public:
    TempRoot();
    ~TempRoot();
    TempRoot(const TempRoot &) = delete;
    TempRoot &operator=(const TempRoot &) = delete;

    const std::string &path() const { return path_; }
    // The device path's place under this root.
    std::string resolve(const std::string &devicePath) const;

  private:
    std::string path_;
    std::optional<std::string> oldRoot_, oldRuntime_;
};

// One root for the whole process, made on first use and never torn down
// while threads may still reach it; its folder is removed when the process
// exits normally (as a test program or a fuzz target does).
TempRoot &processTempRoot();

// A child started here gets SIGTERM when the test process ends, even by a
// crash or a kill: it never outlives the test, nor keeps its output open.
class ChildProcess {
  public:
    // Starts the program with the arguments and the current environment plus
    // the given variables; standard output and error go to the test's.
    static ChildProcess start(const std::string &program, const std::vector<std::string> &args = {},
                              const std::map<std::string, std::string> &env = {});
    // The same with standard output and error in the file at `output`
    // (made afresh), for tests that read what the program printed.
    static ChildProcess startWithOutputIn(const std::string &output, const std::string &program,
                                          const std::vector<std::string> &args = {},
                                          const std::map<std::string, std::string> &env = {});
    ChildProcess() = default;
    ChildProcess(ChildProcess &&other) noexcept;
    ChildProcess &operator=(ChildProcess &&other) noexcept;
    ~ChildProcess();  // kills (SIGKILL) and reaps a child still running

    pid_t pid() const { return pid_; }
    bool running();
    void signal(int sig);
    // The exit status (as waitpid gives it) once the child has ended; empty on time-out.
    std::optional<int> wait(std::chrono::milliseconds timeout);

  private:
    static ChildProcess spawn(const std::string &program, const std::vector<std::string> &args,
                              const std::map<std::string, std::string> &env, const std::string *output);

    pid_t pid_ = -1;
    std::optional<int> status_;
};

// A program whose standard error goes to <root>/<name>.log, for tests that
// read what it logged.
struct LoggedProcess {
    std::string name, log;
    ChildProcess process;

    static LoggedProcess start(const TempRoot &root, const std::string &name, const std::string &program,
                               const std::map<std::string, std::string> &env = {});
    std::string text() const;
    bool logged(const std::string &what) const;
};

// A local socket's file is there a moment before its owner listens on it:
// true once a connection to it is accepted.
bool socketAccepting(const std::string &path);

// Up to `want` bytes read from a stream socket, less when it ends or gives
// nothing for ten seconds.
std::string readUpTo(int fd, size_t want);
// True once the stream socket's peer has closed (a read gives 0) within ten seconds.
bool seesEnd(int fd);

// Polls the condition every few milliseconds until it holds or time runs out.
bool waitUntil(const std::function<bool()> &condition,
               std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Bytes as lower-case hex digits and back (the text form test programs use
// on their command lines); unhex ignores a trailing odd digit.
std::string hex(const platform::Bytes &bytes);
platform::Bytes unhex(const std::string &text);

// The pids of the program's running processes whose data root
// (CORVEL_ROOT) is the one given: other tests run the same programs at the
// same time.
std::vector<pid_t> processesUnder(const std::string &program, const std::string &rootPath);

// The process's line in /proc (its /proc/<pid>/stat), or "" once it is
// gone. Read with the system's calls: a process that ends between the open
// and the read fails the read (ESRCH), which a stream buffer throws for.
inline std::string processStat(pid_t pid) {
    const int fd = ::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    std::string text;
    char buffer[512];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            text.clear();
            break;
        }
        text.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    return text;
}

// When the process of the pid started, in clock ticks since boot; none when
// no process has the pid (an ended child not yet reaped still has it).
// Inline, for test headers whose programs do not link this library.
inline std::optional<unsigned long long> processStartTime(pid_t pid) {
    const std::string text = processStat(pid);
    // The name in parentheses may hold spaces and parentheses: the fields follow the last ')'.
    const size_t paren = text.rfind(')');
    if (paren == std::string::npos) return std::nullopt;
    std::istringstream fields(text.substr(paren + 1));
    std::string field;
    for (int i = 0; i < 19 && fields >> field; ++i) {}  // the state and the 18 fields after it
    unsigned long long start = 0;
    if (!(fields >> start)) return std::nullopt;
    return start;
}

// A process as first seen: its pid and its start time. Under load the
// kernel hands an ended process's pid to another within seconds, which a
// probe of the bare pid takes for the first one still running; the start
// time tells them apart. Take it while the process is known to run.
class SeenProcess {
  public:
    explicit SeenProcess(pid_t pid) : pid_(pid), start_(processStartTime(pid)) {}
    pid_t pid() const { return pid_; }
    // While the pid is still the process first seen (until it is reaped).
    bool running() const { return start_ && processStartTime(pid_) == start_; }
    bool gone() const { return !running(); }

  private:
    pid_t pid_;
    std::optional<unsigned long long> start_;
};

// This test program's own path, as the entitlement policy names it.
std::string selfPath();

// A dictionary value of the entries, as tests write messages.
platform::Value dict(std::initializer_list<std::pair<const char *, platform::Value>> entries);

// The whole file, or "" when it cannot be read.
std::string readFile(const std::string &path);

// How many places in the text `what` begins at: how often a line was
// logged, for the lines tests count.
size_t occurrences(const std::string &text, const std::string &what);

// Installs a deliverable's shipped launch description as <name>.plist in the
// root's launch folder, with @CORVEL_BIN@ set to the folder of `program`;
// false when it cannot be read or written.
bool installLaunchDescription(const TempRoot &root, const std::string &name, const std::string &shippedPlist,
                              const std::string &program);

// Writes the root's entitlement policy file whole: executable path →
// entitlement dictionary.
bool writeEntitlementPolicy(const TempRoot &root,
                            const std::map<std::string, platform::Value::Dictionary> &policy);

// Sets one key of the property-list dictionary at `path`, keeping the rest
// (made, with its folders, when missing): a preference written before its
// readers start, without the change notification that would start a
// notification broker of the test's own.
bool setKeyInPropertyList(const std::string &path, const std::string &key, const platform::Value &value);

}  // namespace corvel::testing
