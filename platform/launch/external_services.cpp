#include "platform/launch/external_services.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/base/format.h"
#include "platform/base/spawn.h"
#include "platform/ipc/service_address.h"
#include "platform/launch/check_in.h"
#include "platform/launch/job_control.h"
#include "platform/log/log.h"

extern char **environ;

namespace platform::launch::detail {
namespace {

const log::Handle &logger() {
    static const log::Handle h("com.ovrin.platform.launch", "external");
    return h;
}

int openPidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

void closeFd(int &fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// A listening socket at the service's address, made afresh.
int bindExternal(const std::string &name, std::string &path) {
    ipc::detail::ServiceAddress address;
    Error error;
    if (!address.prepare(name, true, &error)) return -1;
    ::unlinkat(address.folder(), address.fileName().c_str(), 0);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (::bind(fd, address.address(), address.length()) != 0 || ::listen(fd, SOMAXCONN) != 0) {
        const int e = errno;
        ::close(fd);
        errno = e;
        return -1;
    }
    path = address.path();
    return fd;
}

}  // namespace

struct ExternalServices::Entry {
    ExternalServiceSpec spec;
    int listenFd = -1;
    std::string socketPath;
    int hostPidfd = -1;
    pid_t pid = -1;
    int pidfd = -1;
};

ExternalServices::ExternalServices() {
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    watcher_ = std::thread([this] { watch(); });
}

ExternalServices::~ExternalServices() {
    stopAll(std::chrono::milliseconds(0));
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wakeWatch();
    if (watcher_.joinable()) watcher_.join();
    closeFd(wake_);
}

void ExternalServices::wakeWatch() {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_, &one, sizeof one);
}

int ExternalServices::add(ExternalServiceSpec spec) {
    if (!ipc::isValidServiceName(spec.bundleIdentifier) || spec.executable.empty() ||
        spec.executable.find('\0') != std::string::npos || spec.sandboxProfile.find('\0') != std::string::npos)
        return EINVAL;
    for (const auto &[name, value] : spec.environment)
        if (name.empty() || name.find_first_of(std::string("=\0", 2)) != std::string::npos ||
            value.find('\0') != std::string::npos)
            return EINVAL;
    if (::access(spec.executable.c_str(), X_OK) != 0) return EINVAL;
    // The host by its audit token: the pidfd taken, then the token checked
    // again, so a pid used again meanwhile is not taken for the host.
    if (!spec.host.isCurrent()) return ESRCH;
    int hostPidfd = openPidfd(spec.host.pid);
    if (hostPidfd < 0 || !spec.host.isCurrent()) {
        closeFd(hostPidfd);
        return ESRCH;
    }
    std::lock_guard lock(mutex_);
    if (stopped_) {
        closeFd(hostPidfd);
        return ESHUTDOWN;
    }
    auto same = std::find_if(entries_.begin(), entries_.end(), [&](const std::unique_ptr<Entry> &e) {
        return e->spec.bundleIdentifier == spec.bundleIdentifier && e->spec.host == spec.host;
    });
    if (same != entries_.end()) {
        Entry &entry = **same;
        closeFd(hostPidfd);
        if (entry.spec.version != spec.version && entry.pid > 0) endInstance(entry, SIGKILL);
        logger().info("external service %s(%s) for host %d replaced; sandbox profile %s", spec.bundleIdentifier,
                      spec.version, static_cast<int>(spec.host.pid), spec.sandboxProfile);
        entry.spec = std::move(spec);
        return 0;
    }
    auto entry = std::make_unique<Entry>();
    entry->listenFd = bindExternal(externalServiceName(spec.bundleIdentifier, spec.host.pid), entry->socketPath);
    if (entry->listenFd < 0) {
        const int e = errno ? errno : EINVAL;
        closeFd(hostPidfd);
        return e;
    }
    entry->hostPidfd = hostPidfd;
    logger().info("external service %s(%s) added for host %d: %s, sandbox profile %s", spec.bundleIdentifier,
                  spec.version, static_cast<int>(spec.host.pid), spec.executable, spec.sandboxProfile);
    entry->spec = std::move(spec);
    entries_.push_back(std::move(entry));
    wakeWatch();
    return 0;
}

int ExternalServices::start(const std::string &bundleIdentifier, const codesign::AuditToken &host) {
    std::lock_guard lock(mutex_);
    auto found = std::find_if(entries_.begin(), entries_.end(), [&](const std::unique_ptr<Entry> &e) {
        return e->spec.bundleIdentifier == bundleIdentifier && e->spec.host == host;
    });
    if (found == entries_.end()) return ESRCH;
    Entry &entry = **found;
    if (entry.pid > 0) return 0;

    // The launcher's environment without its hand-over variables, then the
    // service's own entries over it.
    std::map<std::string, std::string> env;
    for (char **e = environ; *e; ++e) {
        std::string_view item(*e);
        auto eq = item.find('=');
        if (eq == std::string_view::npos) continue;
        env[std::string(item.substr(0, eq))] = std::string(item.substr(eq + 1));
    }
    for (const char *own : {kSocketsVariable, kIdleTimeOutVariable, kEventsVariable, kSandboxProfileVariable})
        env.erase(own);
    for (const auto &[name, value] : entry.spec.environment) env[name] = value;
    env[kSocketsVariable] = entry.spec.bundleIdentifier + "=3";
    env[kSandboxProfileVariable] = entry.spec.sandboxProfile;
    std::vector<std::string> items;
    for (const auto &[name, value] : env) items.push_back(name + "=" + value);
    std::vector<char *> envp;
    for (std::string &item : items) envp.push_back(item.data());
    envp.push_back(nullptr);
    std::string program = entry.spec.executable;
    std::vector<char *> argv{program.data(), nullptr};
    const int listenFd = entry.listenFd;

    process::SpawnOptions options;
    options.descriptors = {{listenFd, 3}};
    options.signalMask.emplace();
    sigemptyset(&*options.signalMask);
    options.defaultSignals = true;
    // Ends with the launcher however that ends, as its jobs do: no one
    // would end it with its host then.
    options.parentDeathSignal = SIGTERM;
    const pid_t pid = process::spawnProgram(argv[0], argv.data(), envp.data(), options);
    if (pid < 0) {
        const int e = errno;
        logger().error("cannot start the external service %s for host %d: %s", bundleIdentifier,
                       static_cast<int>(host.pid), std::strerror(e));
        return e;
    }
    entry.pid = pid;
    entry.pidfd = openPidfd(pid);
    logger().notice("started the external service %s(%s) for host %d as %d, sandbox profile %s", bundleIdentifier,
                    entry.spec.version, static_cast<int>(host.pid), static_cast<int>(pid), entry.spec.sandboxProfile);
    wakeWatch();
    return 0;
}

void ExternalServices::endInstance(Entry &entry, int signal) {
    if (entry.pid <= 0) return;
    ::kill(entry.pid, signal);
    ::waitpid(entry.pid, nullptr, 0);
    closeFd(entry.pidfd);
    entry.pid = -1;
}

void ExternalServices::forget(Entry &entry) {
    endInstance(entry, SIGKILL);
    closeFd(entry.listenFd);
    if (!entry.socketPath.empty()) ::unlink(entry.socketPath.c_str());
    closeFd(entry.hostPidfd);
}

int ExternalServices::remove(const std::string &bundleIdentifier, const std::string &version) {
    std::lock_guard lock(mutex_);
    int ended = 0;
    std::erase_if(entries_, [&](const std::unique_ptr<Entry> &e) {
        if (e->spec.bundleIdentifier != bundleIdentifier || e->spec.version != version) return false;
        if (e->pid > 0) ++ended;
        forget(*e);
        return true;
    });
    wakeWatch();
    return ended ? 0 : ESRCH;
}

void ExternalServices::stopAll(std::chrono::milliseconds grace) {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    std::vector<pollfd> running;
    for (auto &e : entries_)
        if (e->pid > 0) {
            ::kill(e->pid, SIGTERM);
            if (e->pidfd >= 0) running.push_back({e->pidfd, POLLIN, 0});
        }
    const auto deadline = std::chrono::steady_clock::now() + grace;
    while (!running.empty() && std::chrono::steady_clock::now() < deadline) {
        ::poll(running.data(), running.size(), 10);
        std::erase_if(running, [](const pollfd &p) { return p.revents != 0; });
    }
    for (auto &e : entries_) forget(*e);
    entries_.clear();
    wakeWatch();
}

// Reaps instances that ended and ends (and forgets) those whose host ended.
void ExternalServices::watch() {
    while (true) {
        std::vector<pollfd> fds{{wake_, POLLIN, 0}};
        {
            std::lock_guard lock(mutex_);
            if (stopping_) return;
            for (auto &e : entries_) {
                if (e->hostPidfd >= 0) fds.push_back({e->hostPidfd, POLLIN, 0});
                if (e->pidfd >= 0) fds.push_back({e->pidfd, POLLIN, 0});
            }
        }
        if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) return;
        if (fds[0].revents & POLLIN) {
            uint64_t count;
            [[maybe_unused]] ssize_t n = ::read(wake_, &count, sizeof count);
        }
        std::lock_guard lock(mutex_);
        // The entries may have changed since the poll: each is looked at anew.
        std::erase_if(entries_, [&](const std::unique_ptr<Entry> &e) {
            if (e->pid > 0 && ::waitpid(e->pid, nullptr, WNOHANG) == e->pid) {
                logger().info("external service %s for host %d ended", e->spec.bundleIdentifier,
                              static_cast<int>(e->spec.host.pid));
                closeFd(e->pidfd);
                e->pid = -1;
            }
            pollfd host{e->hostPidfd, POLLIN, 0};
            if (e->hostPidfd >= 0 && ::poll(&host, 1, 0) > 0) {
                logger().info("host %d ended: its external service %s ends too", static_cast<int>(e->spec.host.pid),
                              e->spec.bundleIdentifier);
                forget(*e);
                return true;
            }
            return false;
        });
    }
}

}  // namespace platform::launch::detail
