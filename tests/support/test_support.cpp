/*
 * Gives tests a private data root, child processes tied to the test's life, and small helpers for
 * polling, sockets, /proc and property lists. A TempRoot points the environment at its folder, and
 * a child copies the environment when it is started, so the root has to exist before the children
 * meant to use it. Starts pass through one lasting thread, while waiting and reaping happen on the
 * caller's thread. Helpers that install files resolve their paths under the root they are given.
 */
#include "tests/support/test_support.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <utility>

#include "platform/base/spawn.h"
#include "platform/launch/launch_description.h"
#include "platform/notify/broker_launch.h"
#include "platform/notify/distributed_protocol.h"
#include "platform/paths/paths.h"
#include "platform/value/plist.h"

extern char **environ;

namespace corvel::testing {
namespace {

std::optional<std::string> getenvString(const char *name) {
    // Copied at once, since a later setenv may invalidate getenv's pointer. An unset variable
    // stays distinct from an empty one, so restore can unset it again.
    const char *v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
}

void restore(const char *name, const std::optional<std::string> &old) {
    if (old) setenv(name, old->c_str(), 1);
    else unsetenv(name);
}

// Every child is started on this one thread, which lasts as long as the
// process: a child's parent-death signal comes when the thread that started
// it ends, and a child started from a helper thread that ends first would
// be stopped with it.
class StartingThread {
  public:
    static StartingThread &shared() {
        static auto *thread = new StartingThread;  // never destroyed: its thread waits on it to the end
        return *thread;
    }

    // What `start` returns (a pid, -1 when none could be started), run on the thread.
    pid_t run(const std::function<pid_t()> &start) {
        // Held for the whole exchange, so a second caller cannot overwrite the single pending_
        // slot. mutex_ alone would not do: the wait below lets go of it.
        std::lock_guard one(callers_);
        std::unique_lock lock(mutex_);
        Request request{&start};
        pending_ = &request;
        changed_.notify_all();
        // The request lives on this stack frame, so the frame must not be left before done is set.
        // The same condition variable wakes both sides, hence the predicate here and in serve.
        changed_.wait(lock, [&] { return request.done; });
        return request.pid;
    }

  private:
    struct Request {
        const std::function<pid_t()> *start;
        pid_t pid = -1;
        bool done = false;
    };

    StartingThread() {
        // Every signal blocked on it, so none meant for the test's own
        // threads lands here; each child gets its caller's mask.
        sigset_t all, before;
        sigfillset(&all);
        // A new thread inherits its creator's signal mask, so the signals are blocked before the
        // thread is made and the creator's own mask is put back after it.
        pthread_sigmask(SIG_SETMASK, &all, &before);
        std::thread([this] { serve(); }).detach();
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
    }

    void serve() {
        std::unique_lock lock(mutex_);
        while (true) {
            changed_.wait(lock, [&] { return pending_ != nullptr; });
            // Taking the request empties the slot, so the next turn of the loop waits instead of
            // starting the same child twice.
            Request *request = std::exchange(pending_, nullptr);
            request->pid = (*request->start)();
            request->done = true;
            changed_.notify_all();
        }
    }

    std::mutex callers_, mutex_;
    std::condition_variable changed_;
    Request *pending_ = nullptr;
};

}  // namespace

TempRoot::TempRoot() : oldRoot_(getenvString("CORVEL_ROOT")), oldRuntime_(getenvString("CORVEL_RUNTIME_DIR")) {
    std::string base = std::filesystem::temp_directory_path().string() + "/corvel-test-XXXXXX";
    // mkdtemp writes the chosen name over the X's, so it needs a writable, null-terminated copy.
    std::vector<char> buf(base.begin(), base.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) std::abort();
    path_ = buf.data();
    setenv("CORVEL_ROOT", path_.c_str(), 1);
    setenv("CORVEL_RUNTIME_DIR", (path_ + "/run").c_str(), 1);
}

TempRoot::~TempRoot() {
    // The environment first: what resolves a path from here on (a late
    // write, a notification client starting its service again) goes to the
    // outer root, not into this one as it is removed. A start of the broker
    // or the relay already under way here holds its lock until its program
    // answers; it is waited out, or its program would make the root again.
    restore("CORVEL_ROOT", oldRoot_);
    restore("CORVEL_RUNTIME_DIR", oldRuntime_);
    for (const char *program : {platform::notify::detail::kBrokerProgramName,
                                platform::notify::kDistributedNotificationProgramName}) {
        // Opened without O_CREAT: where there is no lock file to open, there is nothing to wait
        // for and the loop moves on.
        const int fd = ::open(platform::notify::detail::startLockPath(path_ + "/run", program).c_str(),
                              O_RDWR | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0) continue;
        // A signal can interrupt the wait, so EINTR tries again. Closing the descriptor afterwards
        // gives the lock up.
        while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
        }
        ::close(fd);
    }
    std::error_code ec;
    // The error_code form keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(path_, ec);
}

TempRoot &processTempRoot() {
    static TempRoot *root = [] {
        auto *made = new TempRoot;
        // atexit takes a plain function, so the lambda can capture nothing and reads the path from
        // a static. That static is complete before the handler is registered, so it is destroyed
        // only after the handler has run. TempRoot's destructor never runs here, and the
        // environment keeps naming the folder.
        static const std::string folder = made->path();
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(folder, ec);
        });
        return made;
    }();
    return *root;
}

std::string TempRoot::resolve(const std::string &devicePath) const {
    return path_ + platform::paths::withoutPrivatePrefix(devicePath);
}

ChildProcess ChildProcess::start(const std::string &program, const std::vector<std::string> &args,
                                 const std::map<std::string, std::string> &env) {
    return spawn(program, args, env, nullptr);
}

ChildProcess ChildProcess::startWithOutputIn(const std::string &output, const std::string &program,
                                             const std::vector<std::string> &args,
                                             const std::map<std::string, std::string> &env) {
    return spawn(program, args, env, &output);
}

ChildProcess ChildProcess::spawn(const std::string &program, const std::vector<std::string> &args,
                                 const std::map<std::string, std::string> &env, const std::string *output) {
    std::vector<std::string> argvStore{program};
    argvStore.insert(argvStore.end(), args.begin(), args.end());
    std::map<std::string, std::string> envMap;
    for (char **e = environ; *e; ++e) {
        std::string kv = *e;
        size_t eq = kv.find('=');
        if (eq != std::string::npos) envMap[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    // Given variables go in last and replace inherited ones of the same name; the map leaves one
    // entry for each name.
    for (const auto &[k, v] : env) envMap[k] = v;
    std::vector<std::string> envStore;
    for (const auto &[k, v] : envMap) envStore.push_back(k + "=" + v);

    // These arrays point into the strings of argvStore and envStore, so both stores must be
    // complete by now and stay unchanged until the spawn returns.
    std::vector<char *> argv, envp;
    for (auto &a : argvStore) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto &e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);

    // SIGTERM when the test process ends however it ends (a crash, a kill
    // at a time-out): a child left running would hold the test's output
    // open and keep the test runner waiting.
    platform::process::SpawnOptions options;
    options.parentDeathSignal = SIGTERM;
    options.signalMask.emplace();
    // With a null new set this only reads the mask. It has to be read here, on the caller's
    // thread, because the starting thread has its signals blocked and a child would inherit that.
    pthread_sigmask(SIG_SETMASK, nullptr, &*options.signalMask);
    int outputFd = -1;
    if (output) {
        outputFd = ::open(output->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        // The empty ChildProcess has pid -1: running() is false, and wait() returns at once with
        // no status.
        if (outputFd < 0) return ChildProcess();
        // Both streams use one open file and so share its offset: neither overwrites what the
        // other wrote.
        options.descriptors = {{outputFd, STDOUT_FILENO}, {outputFd, STDERR_FILENO}};
    }
    ChildProcess child;
    child.pid_ = StartingThread::shared().run(
        [&] { return platform::process::spawnProgram(program.c_str(), argv.data(), envp.data(), options); });
    if (outputFd >= 0) ::close(outputFd);
    return child;
}

ChildProcess::ChildProcess(ChildProcess &&other) noexcept : pid_(other.pid_), status_(other.status_) {
    // Only one object may own the pid; otherwise the moved-from one would kill and reap the child
    // in its destructor.
    other.pid_ = -1;
}

ChildProcess &ChildProcess::operator=(ChildProcess &&other) noexcept {
    if (this != &other) {
        this->~ChildProcess();
        pid_ = other.pid_;
        status_ = other.status_;
        other.pid_ = -1;
    }
    return *this;
}

ChildProcess::~ChildProcess() {
    // A stored status means the child was already reaped. Its pid may belong to another process by
    // then, so it must not be signalled.
    if (pid_ > 0 && !status_) {
        kill(pid_, SIGKILL);
        int st = 0;
        waitpid(pid_, &st, 0);
    }
    pid_ = -1;
}

bool ChildProcess::running() {
    if (pid_ <= 0 || status_) return false;
    int st = 0;
    // WNOHANG gives 0 while the child runs and its pid once it has ended. That call also reaps it,
    // so the status is kept here: waitpid cannot give it a second time.
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) status_ = st;
    return !status_;
}

void ChildProcess::signal(int sig) {
    // running() reaps a child that has ended, so the signal is not sent to a pid the system may
    // have given away.
    if (running()) kill(pid_, sig);
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout) {
    // The result is not needed, as status_ stays empty on a time-out. The child is then left
    // running, and the caller may signal it or wait again.
    waitUntil([this] { return !running(); }, timeout);
    return status_;
}

bool waitUntil(const std::function<bool()> &condition, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // Most conditions come true within a millisecond or two: look again soon
    // at first, then every few milliseconds.
    auto pause = std::chrono::milliseconds(1);
    // The condition is tested before the clock, so even a zero time-out tests it once, and it gets
    // a last look after the final sleep. The pauses run 1, 2, 4, 5, 5 milliseconds.
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(5));
    }
    return true;
}

std::string hex(const platform::Bytes &bytes) {
    static const char *digits = "0123456789abcdef";
    std::string s;
    s.reserve(bytes.size() * 2);
    for (uint8_t v : bytes) {
        // High half first: 0xa7 gives "a" and then "7".
        s += digits[v >> 4];
        s += digits[v & 15];
    }
    return s;
}

platform::Bytes unhex(const std::string &text) {
    platform::Bytes b;
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        b.push_back(static_cast<uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
    return b;
}

platform::Value dict(std::initializer_list<std::pair<const char *, platform::Value>> entries) {
    platform::Value d = platform::Value::dictionary();
    for (const auto &[k, v] : entries) d.set(k, v);
    return d;
}

std::vector<pid_t> processesUnder(const std::string &program, const std::string &rootPath) {
    namespace fs = std::filesystem;
    std::vector<pid_t> out;
    std::error_code ec;
    // The exe links in /proc hold resolved paths, so the program's path is resolved too before
    // comparing. A program that does not exist gives an empty list.
    const std::string wanted = fs::canonical(program, ec).string();
    if (ec) return out;
    const std::string rootVariable = "CORVEL_ROOT=" + rootPath;
    for (const auto &entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code link;
        // A process that has ended or may not be inspected gives an empty path, which does not
        // match.
        if (fs::read_symlink(entry.path() / "exe", link).string() != wanted) continue;
        const std::string environment = readFile((entry.path() / "environ").string());
        size_t at = 0;
        // The entries in environ each end with a null byte. Comparing a whole entry keeps the root
        // /tmp/a from matching a process under /tmp/ab.
        for (size_t end; (end = environment.find('\0', at)) != std::string::npos; at = end + 1)
            if (environment.compare(at, end - at, rootVariable) == 0) {
                out.push_back(pid_t(std::stol(name)));
                break;
            }
    }
    return out;
}

std::string selfPath() {
    std::error_code ec;
    return std::filesystem::read_symlink("/proc/self/exe", ec).string();
}

std::string readFile(const std::string &path) {
    std::ifstream f(path);
    std::stringstream s;
    // Streamed to the end rather than sized first, because files in /proc report a size of 0.
    s << f.rdbuf();
    return s.str();
}

size_t occurrences(const std::string &text, const std::string &what) {
    size_t n = 0;
    // Moves on by one character, so overlapping places count: "aa" is found twice in "aaa".
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

bool installLaunchDescription(const TempRoot &root, const std::string &name, const std::string &shippedPlist,
                              const std::string &program) {
    std::string text = readFile(shippedPlist);
    if (text.empty()) return false;
    const std::string bin = std::filesystem::path(program).parent_path().string();
    const std::string marker = "@CORVEL_BIN@";
    for (size_t at; (at = text.find(marker)) != std::string::npos;) text.replace(at, marker.size(), bin);
    const std::string folder = root.resolve(platform::launch::kLaunchDescriptionFolder);
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    std::ofstream out(folder + "/" + name + ".plist");
    out << text;
    // Closed before the check, so that a write failing only at the final flush is reported too.
    out.close();
    return !ec && out.good();
}

bool writeEntitlementPolicy(const TempRoot &root,
                            const std::map<std::string, platform::Value::Dictionary> &policy) {
    platform::Value::Dictionary all;
    for (const auto &[exe, ents] : policy) all[exe] = platform::Value(ents);
    std::string path = root.resolve("/etc/corvel/entitlements.plist");
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    return platform::plist::writeFileAtomically(path, platform::Value(all), platform::plist::Format::Xml);
}

LoggedProcess LoggedProcess::start(const TempRoot &root, const std::string &name, const std::string &program,
                                   const std::map<std::string, std::string> &env) {
    LoggedProcess p{name, root.path() + "/" + name + ".log", {}};
    // The shell receives the program as $0 and the log as $1, so spaces or quotes in either path
    // do no harm. exec puts the program in the shell's place under the same pid, so signals and
    // the exit status are the program's own.
    p.process = ChildProcess::start("/bin/sh", {"-c", "exec \"$0\" 2>\"$1\"", program, p.log}, env);
    return p;
}

std::string LoggedProcess::text() const { return readFile(log); }

bool LoggedProcess::logged(const std::string &what) const { return text().find(what) != std::string::npos; }

bool socketAccepting(const std::string &path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // A path past sun_path (a deep TMPDIR) is reached through its folder,
    // as the platform's clients reach it.
    std::string at = path;
    int folder = -1;
    // A path exactly as long as sun_path is too long as well, since the terminating null needs a
    // place.
    if (at.size() >= sizeof addr.sun_path) {
        const size_t slash = path.rfind('/');
        if (slash != std::string::npos && slash > 0)
            folder = ::open(path.substr(0, slash).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (folder < 0) return false;  // no folder yet: the service is not up
        // With folder descriptor 7, /deep/folder/sock becomes /proc/self/fd/7/sock. The descriptor
        // must stay open until connect has used that path.
        at = "/proc/self/fd/" + std::to_string(folder) + path.substr(slash);
        if (at.size() >= sizeof addr.sun_path) {
            // Never reachable, so never "not yet": waiting on it would only
            // wait out the caller's time-out.
            std::fprintf(stderr, "socketAccepting: the socket's file name is too long to connect to: %s\n",
                         path.c_str());
            std::abort();
        }
    }
    std::memcpy(addr.sun_path, at.c_str(), at.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool up = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
    if (fd >= 0) ::close(fd);
    if (folder >= 0) ::close(folder);
    return up;
}

std::string readUpTo(int fd, size_t want) {
    std::string out;
    char buf[4096];
    while (out.size() < want) {
        pollfd p{fd, POLLIN, 0};
        // The ten seconds start afresh for each read. A time-out or an error ends the loop, and
        // what has arrived so far is returned.
        if (::poll(&p, 1, 10000) != 1) break;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

bool seesEnd(int fd) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1) return false;
    char c;
    // Data still unread gives 1 and so false, and one byte of it is consumed: read what is
    // expected before asking for the end.
    return ::recv(fd, &c, 1, 0) == 0;
}

bool setKeyInPropertyList(const std::string &path, const std::string &key, const platform::Value &value) {
    auto kept = platform::plist::readFile(path);
    // A file that holds something other than a dictionary is replaced by one with just this key.
    platform::Value dictionary = kept && kept->isDictionary() ? *kept : platform::Value::dictionary();
    dictionary.set(key, value);
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    return platform::plist::writeFileAtomically(path, dictionary, platform::plist::Format::Binary);
}

}  // namespace corvel::testing
