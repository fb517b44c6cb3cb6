#include "platform/launch/launcher.h"
#include "platform/base/spawn.h"
#include "platform/launch/exit_reason.h"
#include "platform/paths/paths.h"

#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include "platform/base/format.h"
#include "platform/codesign/code_identity.h"
#include "platform/dispatch/queue.h"
#include "platform/ipc/error_event.h"
#include "platform/ipc/listener.h"
#include "platform/ipc/service_address.h"
#include "platform/launch/check_in.h"
#include "platform/launch/event_stream.h"
#include "platform/launch/external_services.h"
#include "platform/launch/job_control.h"
#include "platform/launch/system_shutdown.h"
#include "platform/log/log.h"
#include "platform/notify/broker.h"
#include "platform/notify/distributed.h"
#include "platform/notify/distributed_protocol.h"
#include "platform/notify/named.h"
#include "platform/sandbox/upcall.h"
#include "platform/users/users.h"
#include "platform/value/plist.h"

extern char **environ;

namespace platform::launch {
namespace {

using Clock = std::chrono::steady_clock;

const log::Handle &logger() {
    static const log::Handle h("com.ovrin.platform.launch", "launcher");
    return h;
}

// A program that ends this many times in a row without taking a client that
// waited from its start has its waiting clients refused.
constexpr int kUntakenRuns = 3;
// How long programs have to end once asked to stop.
constexpr auto kStopTimeout = std::chrono::seconds(5);
constexpr auto kWatchWait = std::chrono::seconds(5);
// How long a sandboxed program's start waits for its containers.
constexpr auto kContainerWait = std::chrono::seconds(30);
// How long one boot check may hold the rest of the system.
constexpr auto kBootCheckTimeout = std::chrono::minutes(2);

Error socketError(const std::string &what, int e) {
    return Error::make(kErrorDomain, kErrorSocket, format("%s: %s", what, std::strerror(e)));
}

struct ServiceSocket {
    std::string name;
    int fd = -1;
    int lockFd = -1;
    std::string path;
    bool made = false;  // its file is the launcher's own, removed when it lets go
};

struct Job {
    LaunchDescription description;
    std::vector<ServiceSocket> sockets;
    pid_t pid = -1;
    int pidfd = -1;
    Clock::time_point startedAt{};
    std::optional<Clock::time_point> notBefore;  // throttled, or KeepAlive's restart
    std::optional<Clock::time_point> startAt;    // the start interval the program last set
    // The launch events' queue: the launcher writes one end, the program
    // inherits the other (-1 without LaunchEvents).
    int eventsOut = -1, eventsIn = -1;
    bool stopAsked = false;  // ended on a caller's request: no failure to pause after
    // A launch event came while the program ran, or while the throttle held
    // its start back: if the program is not running with the event still
    // unread in its queue, it never heard of it and is started (once the
    // throttle allows).
    bool launchedWhileRunning = false;
    // A provider's launch event came while it ran, or while the throttle held
    // its start back (or a kept fire's, while the throttle held it): that post
    // queues nothing to read, so the program is started again once it ends
    // (once the throttle allows).
    bool providerLaunchedWhileRunning = false;
    bool retired = false;    // a one-shot job that has run: never started again
    bool heldForBoot = false;  // a start that came while the boot checks ran, made once they have
    // The clients waiting on each socket as the program started (their
    // sockets' inodes, oldest first; empty when none or not known), and how
    // many runs in a row ended with them all still waiting.
    std::vector<std::vector<uint32_t>> waitingAtStart;
    int untakenRuns = 0;
    // A service's instance (serviceInstance): the service and the instance's
    // identifier; its one socket is handed over under the service's name.
    std::string instanceOf, instanceID;
    // Sandboxed: asking for the containers (off the loop, since the container
    // manager may itself be started on demand), and what came for this start.
    bool preparing = false;
    std::optional<sandbox::ProcessContainers> containers;
    std::thread asker;
};

// A caller's request to stop a job, answered by the serving thread.
struct StopRequest {
    std::string label;
    std::shared_ptr<ipc::Connection> peer;
    Value reply;
};

// A submitted job, taken in by the serving thread.
struct SubmitRequest {
    LaunchDescription description;
    std::shared_ptr<ipc::Connection> peer;
    Value reply;
};

// A caller's ask for an instance of a service, answered by the serving thread.
struct InstanceRequest {
    std::string service, instance;
    std::shared_ptr<ipc::Connection> peer;
    Value reply;
};

// A host's ask to start its external service, answered by the serving
// thread: the instance's end follows the thread that started it.
struct ExternalStartRequest {
    std::string bundleIdentifier;
    codesign::AuditToken host;
    std::shared_ptr<ipc::Connection> peer;
    Value reply;
};

// A submitted job's dictionary (job_control.h) as a description; EINVAL
// for one that breaks the rules.
int submittedDescription(const Value &job, LaunchDescription &d) {
    if (!job.isDictionary()) return EINVAL;
    const Value *label = job.get("Label");
    const Value *args = job.get("ProgramArguments");
    if (!label || !label->isString() || label->stringValue().empty() || !args || !args->asArray() ||
        args->asArray()->empty())
        return EINVAL;
    d.label = label->stringValue();
    for (const Value &a : *args->asArray()) {
        if (!a.isString()) return EINVAL;
        d.programArguments.push_back(a.stringValue());
    }
    if (d.programArguments[0].empty() || d.programArguments[0][0] != '/') return EINVAL;
    d.program = paths::resolve(d.programArguments[0]);
    if (const Value *services = job.get("MachServices")) {
        if (!services->isDictionary()) return EINVAL;
        for (const auto &[name, on] : *services->asDictionary()) {
            // A name that can name no service breaks the rules; it is no socket's failure.
            if (!ipc::isValidServiceName(name)) return EINVAL;
            if (on.isBool() && on.boolValue()) d.services.push_back(name);
        }
    }
    if (const Value *env = job.get("EnvironmentVariables")) {
        if (!env->isDictionary()) return EINVAL;
        for (const auto &[name, value] : *env->asDictionary()) {
            if (!value.isString() || name.empty() || name.find('=') != std::string::npos) return EINVAL;
            d.environment[name] = value.stringValue();
        }
    }
    if (const Value *user = job.get("UserName")) {
        if (!user->isString() || !users::accountNamed(user->stringValue())) return EINVAL;
        d.userName = user->stringValue();
    }
    auto flag = [&](const char *key, bool &out) {
        const Value *v = job.get(key);
        if (!v) return true;
        if (!v->isBool()) return false;
        out = v->boolValue();
        return true;
    };
    if (!flag("LaunchOnlyOnce", d.launchOnlyOnce) || !flag("RunAtLoad", d.runAtLoad) ||
        !flag("KeepAlive", d.keepAlive))
        return EINVAL;
    return 0;
}

// The clients whose connections wait, not yet accepted, on a listening Unix
// socket: their sockets' inodes, oldest first (0 for one already closed),
// as the kernel's socket diagnostics tell; nullopt when it does not.
std::optional<std::vector<uint32_t>> waitingClients(int fd) {
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) return std::nullopt;
    const int diag = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (diag < 0) return std::nullopt;
    struct {
        nlmsghdr header;
        unix_diag_req request;
    } ask{};
    ask.header.nlmsg_len = sizeof ask;
    ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    ask.header.nlmsg_flags = NLM_F_REQUEST;
    ask.request.sdiag_family = AF_UNIX;
    ask.request.udiag_states = ~0u;
    ask.request.udiag_ino = static_cast<uint32_t>(st.st_ino);
    ask.request.udiag_show = UDIAG_SHOW_ICONS;
    ask.request.udiag_cookie[0] = ask.request.udiag_cookie[1] = ~0u;  // any socket of that inode
    std::optional<std::vector<uint32_t>> out;
    alignas(nlmsghdr) char answer[16384];
    if (::send(diag, &ask, sizeof ask, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof ask)) {
        const ssize_t n = ::recv(diag, answer, sizeof answer, 0);
        const auto *header = reinterpret_cast<const nlmsghdr *>(answer);
        if (n > 0 && NLMSG_OK(header, static_cast<size_t>(n)) && header->nlmsg_type == SOCK_DIAG_BY_FAMILY &&
            header->nlmsg_len >= NLMSG_LENGTH(sizeof(unix_diag_msg))) {
            const auto *message = static_cast<const unix_diag_msg *>(NLMSG_DATA(header));
            out.emplace();
            int left = static_cast<int>(header->nlmsg_len - NLMSG_LENGTH(sizeof *message));
            for (auto *a = reinterpret_cast<const rtattr *>(message + 1); RTA_OK(a, left); a = RTA_NEXT(a, left)) {
                if (a->rta_type != UNIX_DIAG_ICONS) continue;
                const auto *inodes = static_cast<const uint32_t *>(RTA_DATA(a));
                out->assign(inodes, inodes + RTA_PAYLOAD(a) / sizeof(uint32_t));
            }
        }
    }
    ::close(diag);
    return out;
}

bool bindService(const std::string &name, ServiceSocket &out, Error *error) {
    ipc::detail::ServiceAddress address;
    if (!address.prepare(name, true, error)) return false;
    out.name = name;
    out.path = address.path();
    std::string lockName = address.fileName() + ".lock";
    out.lockFd = ::openat(address.folder(), lockName.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (out.lockFd < 0) {
        setError(error, socketError("cannot open " + lockName, errno));
        return false;
    }
    if (::flock(out.lockFd, LOCK_EX | LOCK_NB) != 0) {
        // Held, the lock is another program's socket, not a failure of ours:
        // the errno ("Resource temporarily unavailable") would only mislead.
        if (errno == EWOULDBLOCK)
            setError(error, Error::make(kErrorDomain, kErrorSocket,
                                        format("service %s already has a listener in another program (socket %s)",
                                               name, out.path)));
        else
            setError(error, socketError("cannot lock " + lockName, errno));
        return false;
    }
    if (::unlinkat(address.folder(), address.fileName().c_str(), 0) != 0 && errno != ENOENT) {
        setError(error, socketError("cannot remove the old socket " + out.path, errno));
        return false;
    }
    // Bound and listening under a passing name, then moved into place: a
    // client that sees the socket's file can connect at once.
    const ipc::detail::PassingName passing(out.path.substr(0, out.path.size() - address.fileName().size() - 1), address.folder());
    ::unlinkat(address.folder(), passing.file.c_str(), 0);
    out.fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (out.fd < 0 || ::bind(out.fd, passing.address(), passing.length()) != 0 || ::listen(out.fd, SOMAXCONN) != 0 ||
        ::renameat(address.folder(), passing.file.c_str(), address.folder(), address.fileName().c_str()) != 0) {
        setError(error, socketError("cannot listen on " + out.path, errno));
        ::unlinkat(address.folder(), passing.file.c_str(), 0);
        return false;
    }
    out.made = true;
    return true;
}

// The notification services' clients start the service's program themselves
// while no launcher holds its socket (a tool run while the system is down),
// and that copy stays for its idle time. A launcher starting on the root asks
// it to end and takes the socket over: only a copy of the job's own program,
// found as the socket's listener, and only for these services.
bool askOnDemandCopyToEnd(const std::string &path, const LaunchDescription &d) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe < 0) return false;
    ucred listener{};
    socklen_t length = sizeof listener;
    const bool found = ::connect(probe, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0 &&
                       ::getsockopt(probe, SOL_SOCKET, SO_PEERCRED, &listener, &length) == 0 && listener.pid > 0;
    ::close(probe);
    if (!found) return false;
    // Signalled through its pidfd, so a number taken again since is not hit.
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, listener.pid, 0));
    if (pidfd < 0) return false;
    std::error_code ec;
    std::string running = std::filesystem::read_symlink("/proc/" + std::to_string(listener.pid) + "/exe", ec);
    // A program file replaced since the copy started (a rebuild) reads so.
    constexpr std::string_view kReplaced = " (deleted)";
    if (running.size() > kReplaced.size() && running.ends_with(kReplaced)) running.resize(running.size() - kReplaced.size());
    const bool ours = !running.empty() && running == std::filesystem::weakly_canonical(d.program, ec).string();
    if (ours) {
        logger().notice("%@: asking the copy of %s a client started without the launcher (pid %d) to end", d,
                        d.program, static_cast<int>(listener.pid));
        ::syscall(SYS_pidfd_send_signal, pidfd, SIGTERM, nullptr, 0);
    }
    ::close(pidfd);
    return ours;
}

bool takeOverFromOnDemandCopy(const std::string &name, const LaunchDescription &d, ServiceSocket &out, Error *error) {
    if (name != notify::kBrokerServiceName && name != notify::kDistributedNotificationServiceName) return false;
    const std::string path = ipc::serviceSocketPath(name);
    if (!askOnDemandCopyToEnd(path, d)) return false;
    if (out.lockFd >= 0) ::close(out.lockFd);
    out = ServiceSocket{};
    // Taken as soon as the copy lets go; a client that started another copy
    // in between has it asked to end too.
    const auto deadline = Clock::now() + std::chrono::seconds(3);
    for (int attempt = 1;; ++attempt) {
        ServiceSocket fresh;
        Error bound;
        if (bindService(name, fresh, &bound)) {
            out = std::move(fresh);
            return true;
        }
        if (fresh.fd >= 0) ::close(fresh.fd);
        if (fresh.lockFd >= 0) ::close(fresh.lockFd);
        if (Clock::now() >= deadline) {
            setError(error, bound);
            return false;
        }
        if (attempt % 50 == 0) askOnDemandCopyToEnd(path, d);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// A socket the program names itself: a Unix path, or TCP on every address
// (its bound port published, check_in.h).
bool bindNamedSocket(const NamedSocket &ns, ServiceSocket &out, Error *error) {
    out.name = ns.name;
    if (ns.family == AF_UNIX) {
        std::string path = paths::resolve(ns.path);
        sockaddr_un a{};
        if (path.size() >= sizeof a.sun_path) {
            setError(error, socketError("socket path too long: " + path, ENAMETOOLONG));
            return false;
        }
        const std::string folder = path.substr(0, path.rfind('/'));
        paths::makeDirectories(folder, 0755);
        // Bound and listening under a passing name, then moved over whatever
        // file was left in its place: a client that sees the socket's file
        // can connect at once.
        const int dir = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        const ipc::detail::PassingName passing(folder, dir);
        const std::string file = path.substr(folder.size() + 1);
        if (dir >= 0) ::unlinkat(dir, passing.file.c_str(), 0);
        out.fd = ::socket(AF_UNIX, (ns.seqpacket ? SOCK_SEQPACKET : SOCK_STREAM) | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        const bool ok = dir >= 0 && out.fd >= 0 && ::bind(out.fd, passing.address(), passing.length()) == 0 &&
                        ::fchmodat(dir, passing.file.c_str(), 0666, 0) == 0 && ::listen(out.fd, SOMAXCONN) == 0 &&
                        ::renameat(dir, passing.file.c_str(), dir, file.c_str()) == 0;
        const int e = errno;
        if (!ok) ::unlinkat(dir, passing.file.c_str(), 0);
        if (dir >= 0) ::close(dir);
        if (!ok) {
            setError(error, socketError("cannot listen on " + path, e));
            return false;
        }
        out.path = path;
        out.made = true;
        return true;
    }
    int port = 0;
    out.fd = bindTCPListener(ns.family, ns.port, &port);
    if (out.fd < 0) {
        setError(error, socketError(format("cannot listen on TCP port %d", ns.port), errno));
        return false;
    }
    ::fcntl(out.fd, F_SETFL, ::fcntl(out.fd, F_GETFL) | O_NONBLOCK);
    publishPort(ns.name, port);
    logger().info("socket %s listens on TCP port %d", ns.name, port);
    return true;
}

// Where launch-event handlers leave their work. It outlives the launcher's
// state, so a post that arrives while the launcher goes away touches nothing
// freed.
struct EventSink {
    std::mutex mutex;
    bool live = true;
    int wake = -1;
    std::set<size_t> launches;  // jobs whose launch event was posted
    std::set<size_t> providerLaunches;  // of those, by a provider's event
    std::set<size_t> keptFires;  // of those, by a fire the event agent keeps for the program
    bool watching = false;      // every launch event has its watch
    std::vector<int> queues;    // per job: the launch events' queue, or -1
    std::vector<bool> full;     // per job: a post was dropped and not yet logged as over
    std::vector<StopRequest> stops;
    std::vector<SubmitRequest> submits;
    std::vector<InstanceRequest> instances;
    std::vector<InstanceRequest> withdrawals;  // by service; no instance
    std::vector<ExternalStartRequest> externalStarts;
    // False once the serving thread takes no more requests (it stops): a
    // request then ends its connection, as the launcher's end would, and its
    // client hears at once that the launcher is gone.
    bool taking = true;
    template <class Request>
    bool ask(std::vector<Request> &queue, Request request) {
        std::lock_guard lock(mutex);
        if (!live || !taking) return false;
        queue.push_back(std::move(request));
        uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(wake, &one, sizeof one);
        return true;
    }
    bool askExternalStart(ExternalStartRequest request) { return ask(externalStarts, std::move(request)); }
    bool askWithdrawal(InstanceRequest request) { return ask(withdrawals, std::move(request)); }
    bool askInstance(InstanceRequest request) { return ask(instances, std::move(request)); }
    bool askSubmit(SubmitRequest request) { return ask(submits, std::move(request)); }
    bool askStop(StopRequest request) { return ask(stops, std::move(request)); }
    std::vector<std::pair<pid_t, uint64_t>> intervals;  // program, seconds
    void askInterval(pid_t pid, uint64_t seconds) {
        std::lock_guard lock(mutex);
        if (!live) return;
        intervals.emplace_back(pid, seconds);
        uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(wake, &one, sizeof one);
    }
    // Takes no more requests; the connections of those still waiting, to be
    // ended.
    std::vector<std::shared_ptr<ipc::Connection>> endRequests() {
        std::lock_guard lock(mutex);
        taking = false;
        std::vector<std::shared_ptr<ipc::Connection>> peers;
        auto take = [&](auto &queue) {
            for (auto &request : queue) peers.push_back(std::move(request.peer));
            queue.clear();
        };
        take(stops);
        take(submits);
        take(instances);
        take(withdrawals);
        take(externalStarts);
        return peers;
    }

    // The launch events' registrations in this process's notification
    // clients. While one stays, the client connects again after the broker
    // ends and, once the launcher has let go of the broker's service, starts
    // a broker of its own, detached: it would outlive the launcher.
    std::vector<int> tokens;
    std::vector<notify::DistributedCenter::Token> observers;
    bool watchesEnded = false;
    // False once the watches have ended: the caller ends the one it made.
    bool keepWatch(int token, notify::DistributedCenter::Token observer) {
        std::lock_guard lock(mutex);
        if (watchesEnded) return false;
        if (observer) observers.push_back(observer);
        else tokens.push_back(token);
        return true;
    }
    void endWatches() {
        std::vector<int> ending;
        std::vector<notify::DistributedCenter::Token> endingObservers;
        {
            std::lock_guard lock(mutex);
            watchesEnded = true;
            ending.swap(tokens);
            endingObservers.swap(observers);
        }
        // A broker that has ended is not asked: its connection went with it.
        for (int token : ending) notify::cancel(token);
        for (auto observer : endingObservers) notify::DistributedCenter::defaultCenter().removeObserver(observer);
    }

    void watchesIn() {
        std::lock_guard lock(mutex);
        watching = true;
        uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(wake, &one, sizeof one);
    }

    void post(size_t job, const std::string &name, const std::string &label, bool keptFire = false) {
        std::lock_guard lock(mutex);
        if (!live) return;
        if (!name.empty() && job < queues.size() && queues[job] >= 0 && name.size() <= detail::kMaxEncodedEventLength) {
            // Queued whether or not the program runs: it reads them when it can.
            if (::send(queues[job], name.data(), name.size(), MSG_DONTWAIT | MSG_NOSIGNAL) < 0) {
                if (!full[job])
                    logger().error("%s: the launch events' queue is full; dropping %s", label,
                                   detail::decodeEvent(name).description());
                full[job] = true;
            } else {
                full[job] = false;
            }
        }
        launches.insert(job);
        if (keptFire) keptFires.insert(job);
        else if (name.empty()) providerLaunches.insert(job);
        uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(wake, &one, sizeof one);
    }
};

// What an "addExternalService" request asks for: the bundle the executable
// is the main program of (its Info.plist beside it), the overlay's
// environment and profile. EINVAL for what cannot be run.
int externalServiceSpec(const Value &message, detail::ExternalServiceSpec &spec) {
    const Value *host = message.get("host");
    const Value *executable = message.get("executable");
    const Value *overlay = message.get("overlay");
    if (!host || !host->asData() || !executable || !executable->isString() || !overlay || !overlay->isDictionary())
        return EINVAL;
    auto token = codesign::AuditToken::fromData(*host->asData());
    if (!token) return EINVAL;
    spec.host = *token;
    spec.executable = executable->stringValue();
    const Value *type = overlay->get("CFBundlePackageType");
    if (!type || !type->isString() || type->stringValue() != "NBX!") return EINVAL;
    const auto slash = spec.executable.rfind('/');
    if (spec.executable.empty() || spec.executable[0] != '/' || slash == 0 || slash == std::string::npos) return EINVAL;
    const std::optional<Value> info = plist::readFile(spec.executable.substr(0, slash) + "/Info.plist");
    const Value *identifier = info ? info->get("CFBundleIdentifier") : nullptr;
    const Value *name = info ? info->get("CFBundleExecutable") : nullptr;
    if (!identifier || !identifier->isString() || !name || !name->isString() ||
        name->stringValue() != spec.executable.substr(slash + 1))
        return EINVAL;
    spec.bundleIdentifier = identifier->stringValue();
    const Value *version = info->get("CFBundleVersion");
    spec.version = version && version->isString() ? version->stringValue() : "1";
    if (const Value *service = overlay->get("NBXService"); service && service->isDictionary()) {
        if (const Value *env = service->get("EnvironmentVariables"); env && env->asDictionary())
            for (const auto &[key, value] : *env->asDictionary())
                if (value.isString()) spec.environment[key] = value.stringValue();
        if (const Value *profile = service->get("_SandboxProfile"); profile && profile->isString())
            spec.sandboxProfile = profile->stringValue();
    }
    return 0;
}

}  // namespace

struct Launcher::State {
    std::vector<Job> jobs;
    int wake = -1;
    std::atomic<bool> stopping{false};
    std::shared_ptr<EventSink> events = std::make_shared<EventSink>();
    std::shared_ptr<detail::ExternalServices> externals = std::make_shared<detail::ExternalServices>();
    std::shared_ptr<dispatch::Queue> eventQueue;
    std::chrono::milliseconds stopTimeout = kStopTimeout;
    // The boot checks by job, in order; the one running (or next), and when its time is up.
    std::vector<size_t> bootChecks;
    size_t bootCheckAt = 0;
    std::optional<Clock::time_point> bootCheckDeadline;
    std::chrono::milliseconds bootCheckTimeout = kBootCheckTimeout;
    double timeScale = 1;  // setTimeScale
    std::shared_ptr<ipc::Listener> control;
    Error controlError;  // why there is no control, told when serving
    // Containers asked for by job; filled by the askers, taken by the loop.
    std::mutex preparedMutex;
    std::map<size_t, std::optional<sandbox::ProcessContainers>> prepared;

    ~State() {
        if (control) control->cancel();
        {
            std::lock_guard lock(events->mutex);
            events->live = false;
        }
        endRequests();  // served no more, without the wind-down too
        // Before the services' holds go (a launcher stopped without serving
        // has its watches yet).
        events->endWatches();
        closeServiceSockets();
        // An asker ends with its reply or its time-out; with the container
        // manager's socket closed, an ask still queued there fails at once.
        for (Job &job : jobs)
            if (job.asker.joinable()) job.asker.join();
        for (Job &job : jobs) {
            for (ServiceSocket &s : job.sockets)
                if (s.lockFd >= 0) ::close(s.lockFd);
            if (job.pidfd >= 0) ::close(job.pidfd);
            if (job.eventsOut >= 0) ::close(job.eventsOut);
            if (job.eventsIn >= 0) ::close(job.eventsIn);
        }
        if (wake >= 0) ::close(wake);
    }

    // A throttle or start interval as this launcher counts it.
    Clock::duration scaled(Clock::duration asked) const {
        if (timeScale == 1) return asked;
        return std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double, Clock::period>(static_cast<double>(asked.count()) * timeScale));
    }
    Clock::duration throttleOf(const LaunchDescription &d) const { return scaled(d.throttleInterval); }

    // The lock stays held until the launcher ends, so no other launcher takes
    // the names meanwhile.
    void closeServiceSockets() {
        closeListeningSockets();
        for (Job &job : jobs) removeSocketFiles(job);
    }

    static void removeSocketFiles(Job &job) {
        for (ServiceSocket &s : job.sockets) {
            if (s.made) ::unlink(s.path.c_str());
            s.made = false;
        }
    }

    // The launcher's copies only: a running program's socket still takes
    // connections until it ends; any other refuses them at once, a queued
    // one included.
    void closeListeningSockets() {
        for (Job &job : jobs)
            for (ServiceSocket &s : job.sockets) {
                if (s.fd >= 0) ::close(s.fd);
                s.fd = -1;
            }
    }

    // Watches every launch event. It runs on the event queue while serve()
    // runs, since the broker may itself be one of the launched programs.
    void watchLaunchEvents() {
        struct Watched {
            size_t job;
            StreamLaunchEvent event;
            bool keptFire = false;
        };
        std::vector<Watched> watched;
        for (size_t i = 0; i < jobs.size(); ++i) {
            for (const std::string &event : jobs[i].description.launchEvents)
                watched.push_back({i, {kNotificationEventStream, event, event}});
            for (const StreamLaunchEvent &event : jobs[i].description.streamEvents) watched.push_back({i, event});
            // Provider events reach the program from the event agent; its
            // posts only start the program (an empty stream queues nothing).
            if (!jobs[i].description.providerEvents.empty()) {
                const std::string name = providerLaunchEventName(jobs[i].description.label);
                watched.push_back({i, {"", name, name}});
                const std::string fire = providerFireEventName(jobs[i].description.label);
                watched.push_back({i, {"", fire, fire}, true});
            }
        }
        if (watched.empty()) {
            events->watchesIn();
            return;
        }
        std::vector<std::string> labels;
        for (const Job &job : jobs) labels.push_back(job.description.description());
        auto sink = events;
        auto queue = eventQueue;
        queue->async([sink, queue, watched, labels] {
            for (const Watched &w : watched) {
                {
                    std::lock_guard lock(sink->mutex);
                    if (!sink->live || sink->watchesEnded) return;
                }
                const size_t job = w.job;
                const bool keptFire = w.keptFire;
                const std::string wire =
                    w.event.stream.empty() ? std::string()
                                           : detail::encodeEvent(w.event.stream, w.event.name, w.event.notification);
                const std::string label = labels[job];
                bool watching = false;
                uint32_t status = notify::kStatusOK;
                if (isDistributedEventStream(w.event.stream)) {
                    auto &center = notify::DistributedCenter::defaultCenter();
                    const auto observer = center.addObserver(
                        w.event.notification, queue,
                        [sink, job, wire, label](const notify::Notification &) { sink->post(job, wire, label); });
                    watching = observer != 0;
                    if (watching && !sink->keepWatch(-1, observer)) {
                        center.removeObserver(observer);
                        return;
                    }
                } else {
                    int token = -1;
                    status = notify::registerDispatch(
                        w.event.notification, &token, queue,
                        [sink, job, wire, label, keptFire](int) { sink->post(job, wire, label, keptFire); });
                    watching = status == notify::kStatusOK;
                    if (watching && !sink->keepWatch(token, 0)) {
                        notify::cancel(token);
                        return;
                    }
                }
                if (!watching)
                    logger().error("%s: cannot watch the launch event %s of %s (status %u)", label, w.event.name,
                                   w.event.stream, status);
                else
                    logger().info("%s: watching the launch event %s of %s", label, w.event.name, w.event.stream);
            }
            sink->watchesIn();
        });
    }

    // The launcher's own service (job_control.h). Without it the launcher
    // still serves its jobs; only the requests are lost.
    void serveControl() {
        if (!control) {
            logger().error("cannot serve %s: %s", kLauncherServiceName, controlError.localizedDescription());
            return;
        }
        auto sink = events;
        auto externals = this->externals;
        control->setEventHandler([sink, externals](const ipc::ListenerEvent &event) {
            if (!event.peer) return;
            std::weak_ptr<ipc::Connection> weak = event.peer;
            event.peer->setEventHandler([sink, externals, weak](const Value &message) {
                auto peer = weak.lock();
                if (!peer || !message.isDictionary()) return;
                Value reply = ipc::createReply(message);
                if (reply.isNull()) return;
                auto refuse = [&](ErrorCode code, const std::string &reason) {
                    reply.set("result", false);
                    reply.set("code", static_cast<int64_t>(code));
                    reply.set("reason", reason);
                    peer->send(reply);
                };
                const Value *type = message.get("requestType");
                const Value *label = message.get("label");
                auto answer = [&](int status) {
                    reply.set("result", true);
                    reply.set("status", static_cast<int64_t>(status));
                    peer->send(reply);
                };
                const bool entitled =
                    peer->peer().uid() == ::getuid() && peer->hasEntitlement(kExternalServicesEntitlement);
                if (type && type->isString() && type->stringValue() == "addExternalService") {
                    if (!entitled) {
                        if (peer->mayLogRefusal())
                            logger().error("Refusing to add an external service for %@: missing entitlement '%s'",
                                           peer->peer(), kExternalServicesEntitlement);
                        return refuse(kErrorRefused,
                                      std::string("missing entitlement '") + kExternalServicesEntitlement + "'");
                    }
                    detail::ExternalServiceSpec spec;
                    int status = externalServiceSpec(message, spec);
                    if (status == 0) status = externals->add(std::move(spec));
                    // Past the external services' stop, as any request the
                    // launcher no longer takes.
                    if (status == ESHUTDOWN) {
                        peer->cancel();
                        return;
                    }
                    return answer(status);
                }
                if (type && type->isString() && type->stringValue() == "startExternalService") {
                    // Only the host it was added for starts it: the asker by
                    // its audit token.
                    const Value *bundle = message.get("bundleIdentifier");
                    if (!bundle || !bundle->isString()) return refuse(kErrorRefused, "a bundle identifier is needed");
                    if (!sink->askExternalStart({bundle->stringValue(), peer->peer().auditToken, peer, std::move(reply)}))
                        peer->cancel();
                    return;
                }
                if (type && type->isString() && type->stringValue() == "removeExternalServices") {
                    const Value *bundle = message.get("bundleIdentifier");
                    const Value *version = message.get("version");
                    if (!bundle || !bundle->isString() || !version || !version->isString())
                        return refuse(kErrorRefused, "a bundle identifier and version are needed");
                    if (!entitled) {
                        if (peer->mayLogRefusal())
                            logger().error("Refusing to end the services of %s for %@: missing entitlement '%s'",
                                           bundle->stringValue(), peer->peer(), kExternalServicesEntitlement);
                        return refuse(kErrorRefused,
                                      std::string("missing entitlement '") + kExternalServicesEntitlement + "'");
                    }
                    const int status = externals->remove(bundle->stringValue(), version->stringValue());
                    logger().info("ending the external services of %s(%s): %d", bundle->stringValue(),
                                  version->stringValue(), status);
                    return answer(status);
                }
                if (type && type->isString() && type->stringValue() == "submitJob") {
                    if (peer->peer().uid() != ::getuid() || !peer->hasEntitlement(kSubmitJobEntitlement)) {
                        if (peer->mayLogRefusal())
                            logger().error("Refusing a job from %@: missing entitlement '%s'", peer->peer(),
                                           kSubmitJobEntitlement);
                        return refuse(kErrorRefused,
                                      std::string("missing entitlement '") + kSubmitJobEntitlement + "'");
                    }
                    const Value *job = message.get("job");
                    LaunchDescription d;
                    if (!job || submittedDescription(*job, d) != 0) return answer(EINVAL);
                    reply.set("result", true);
                    if (!sink->askSubmit({std::move(d), peer, std::move(reply)})) peer->cancel();
                    return;
                }
                if (type && type->isString() && type->stringValue() == "serviceInstance") {
                    if (peer->peer().uid() != ::getuid() || !peer->hasEntitlement(kServiceInstanceEntitlement)) {
                        if (peer->mayLogRefusal())
                            logger().error("Refusing a service instance to %@: missing entitlement '%s'",
                                           peer->peer(), kServiceInstanceEntitlement);
                        return refuse(kErrorRefused,
                                      std::string("missing entitlement '") + kServiceInstanceEntitlement + "'");
                    }
                    const Value *service = message.get("service");
                    const Value *instance = message.get("instance");
                    const auto uuid = instance && instance->isString() ? Value::Uuid::fromString(instance->stringValue())
                                                                       : std::nullopt;
                    if (!service || !service->isString() || !uuid) return answer(EINVAL);
                    reply.set("result", true);
                    if (!sink->askInstance({service->stringValue(), uuid->string(), peer, std::move(reply)}))
                        peer->cancel();
                    return;
                }
                if (type && type->isString() && type->stringValue() == "withdrawOneShotService") {
                    if (peer->peer().uid() != ::getuid() || (!peer->hasEntitlement(kSubmitJobEntitlement) &&
                                                             !peer->hasEntitlement(kServiceInstanceEntitlement)))
                        return refuse(kErrorRefused,
                                      std::string("missing entitlement '") + kSubmitJobEntitlement + "'");
                    const Value *service = message.get("service");
                    if (!service || !service->isString()) return answer(EINVAL);
                    reply.set("result", true);
                    if (!sink->askWithdrawal({service->stringValue(), "", peer, std::move(reply)})) peer->cancel();
                    return;
                }
                if (type && type->isString() && type->stringValue() == "setStartInterval") {
                    // A program sets its own; the launcher knows it by its pid.
                    const Value *seconds = message.get("seconds");
                    if (!seconds || !seconds->asUInt()) return refuse(kErrorRefused, "seconds are needed");
                    if (peer->peer().uid() != ::getuid()) return refuse(kErrorRefused, "not this launcher's user");
                    sink->askInterval(peer->peer().pid(), std::min<uint64_t>(*seconds->asUInt(), kMaxStartInterval));
                    return answer(0);
                }
                if (!type || !type->isString() || type->stringValue() != "stopJob" || !label || !label->isString())
                    return refuse(kErrorRefused, "unknown request");
                // Only this user's entitled programs may end its jobs.
                if (peer->peer().uid() != ::getuid() || !peer->hasEntitlement(kStopJobEntitlement)) {
                    if (peer->mayLogRefusal())
                        logger().error("Refusing to stop %s for %@: missing entitlement '%s'", label->stringValue(),
                                       peer->peer(), kStopJobEntitlement);
                    return refuse(kErrorRefused, std::string("missing entitlement '") + kStopJobEntitlement + "'");
                }
                if (!sink->askStop({label->stringValue(), peer, std::move(reply)})) peer->cancel();
            });
            event.peer->activate();
        });
        control->activate();
    }

    // The requests still waiting end their connections: the loop no longer
    // answers them, and one held would wait out its client's time.
    void endRequests() {
        const auto peers = events->endRequests();
        if (!peers.empty()) logger().info("stopping: ending %zu unanswered requests", peers.size());
        for (const auto &peer : peers) peer->cancel();
    }

    void startExternals() {
        std::vector<ExternalStartRequest> starts;
        {
            std::lock_guard lock(events->mutex);
            starts.swap(events->externalStarts);
        }
        for (ExternalStartRequest &request : starts) {
            request.reply.set("result", true);
            request.reply.set("status", static_cast<int64_t>(externals->start(request.bundleIdentifier, request.host)));
            request.peer->send(request.reply);
        }
    }

    void answerStops() {
        std::vector<StopRequest> stops;
        {
            std::lock_guard lock(events->mutex);
            stops.swap(events->stops);
        }
        for (StopRequest &request : stops) {
            // A one-shot job that has run keeps its label, which a later job
            // may take: the live one is the job meant.
            auto job = std::find_if(jobs.begin(), jobs.end(), [&](const Job &j) {
                return !j.retired && j.description.label == request.label;
            });
            if (job == jobs.end())
                job = std::find_if(jobs.begin(), jobs.end(),
                                   [&](const Job &j) { return j.description.label == request.label; });
            if (job == jobs.end()) {
                request.reply.set("result", false);
                request.reply.set("code", static_cast<int64_t>(kErrorNoSuchJob));
                request.reply.set("reason", "no job " + request.label);
            } else {
                const bool running = job->pid > 0;
                if (running) {
                    logger().notice("stopping %@ (pid %d) on request", job->description, static_cast<int>(job->pid));
                    job->stopAsked = true;
                    ::kill(job->pid, SIGKILL);
                }
                request.reply.set("result", true);
                request.reply.set("wasRunning", running);
            }
            request.peer->send(request.reply);
        }
    }

    // Submitted jobs join the others; they are never removed, only retired.
    void takeSubmits() {
        std::vector<SubmitRequest> submits;
        {
            std::lock_guard lock(events->mutex);
            submits.swap(events->submits);
        }
        for (SubmitRequest &request : submits) {
            int status = 0;
            const std::string label = request.description.label;
            if (std::any_of(jobs.begin(), jobs.end(),
                            [&](const Job &j) { return !j.retired && j.description.label == label; })) {
                status = EEXIST;
            } else {
                Job job;
                job.description = std::move(request.description);
                for (const std::string &name : job.description.services) {
                    job.sockets.emplace_back();
                    Error error;
                    if (!bindService(name, job.sockets.back(), &error)) {
                        logger().error("%s: cannot hold %s: %@", label, name, error);
                        status = EADDRINUSE;
                        break;
                    }
                }
                if (status != 0) {
                    retire(job);
                } else {
                    {
                        std::lock_guard lock(events->mutex);
                        events->queues.push_back(-1);
                        events->full.push_back(false);
                    }
                    logger().notice("took the job %@%s", job.description,
                                    job.description.launchOnlyOnce ? " (once)" : "");
                    const bool now = job.description.runAtLoad;
                    jobs.push_back(std::move(job));
                    if (now) start(jobs.back());
                }
            }
            request.reply.set("status", static_cast<int64_t>(status));
            request.peer->send(request.reply);
        }
    }

    // An instance of a job's service per identifier: a job of its own, with
    // the service's program, started at the first connection to its socket
    // and gone once it has run. The same identifier while it lasts is the
    // same instance.
    void takeInstances() {
        std::vector<InstanceRequest> asks;
        {
            std::lock_guard lock(events->mutex);
            asks.swap(events->instances);
        }
        for (InstanceRequest &request : asks) {
            const std::string name = instanceServiceName(request.service, request.instance);
            int status = 0;
            auto live = std::find_if(jobs.begin(), jobs.end(), [&](const Job &j) {
                return !j.retired && j.instanceOf == request.service && j.instanceID == request.instance;
            });
            auto base = std::find_if(jobs.begin(), jobs.end(), [&](const Job &j) {
                return !j.retired && j.instanceOf.empty() &&
                       std::find(j.description.services.begin(), j.description.services.end(), request.service) !=
                           j.description.services.end();
            });
            if (live == jobs.end() && base == jobs.end()) {
                status = ESRCH;
            } else if (live == jobs.end()) {
                Job job;
                LaunchDescription d;
                d.label = base->description.label + "." + request.instance;
                d.program = base->description.program;
                d.programArguments = base->description.programArguments;
                d.sandboxed = base->description.sandboxed;
                d.idleTimeOut = base->description.idleTimeOut;
                d.environment = base->description.environment;
                d.userName = base->description.userName;
                d.launchOnlyOnce = true;
                job.description = std::move(d);
                job.instanceOf = request.service;
                job.instanceID = request.instance;
                job.sockets.emplace_back();
                Error error;
                if (!bindService(name, job.sockets.back(), &error)) {
                    logger().error("cannot hold the instance %s: %@", name, error);
                    retire(job);
                    status = EADDRINUSE;
                } else {
                    job.sockets.back().name = request.service;  // the program checks in under its service
                    {
                        std::lock_guard lock(events->mutex);
                        events->queues.push_back(-1);
                        events->full.push_back(false);
                    }
                    logger().notice("made the instance %s of %s", request.instance, request.service);
                    jobs.push_back(std::move(job));
                }
            }
            request.reply.set("status", static_cast<int64_t>(status));
            if (status == 0) request.reply.set("service", name);
            request.peer->send(request.reply);
        }
    }

    // A one-shot job (submitted, or an instance) whose program has not
    // started is given up; one that runs goes when it ends.
    void takeWithdrawals() {
        std::vector<InstanceRequest> asks;
        {
            std::lock_guard lock(events->mutex);
            asks.swap(events->withdrawals);
        }
        for (InstanceRequest &request : asks) {
            const std::string path = ipc::serviceSocketPath(request.service);
            auto job = std::find_if(jobs.begin(), jobs.end(), [&](const Job &j) {
                return !j.retired && j.description.launchOnlyOnce &&
                       std::any_of(j.sockets.begin(), j.sockets.end(),
                                   [&](const ServiceSocket &s) { return s.path == path; });
            });
            int status = ESRCH;
            if (job != jobs.end()) {
                status = job->pid > 0 || job->preparing ? EBUSY : 0;
                if (status == 0) {
                    logger().notice("%@ withdrawn before it ran", job->description);
                    retire(*job);
                }
            }
            request.reply.set("status", static_cast<int64_t>(status));
            request.peer->send(request.reply);
        }
    }

    // A one-shot job that has run lets go of its services.
    void retire(Job &job) {
        for (ServiceSocket &s : job.sockets) {
            if (s.fd >= 0) ::close(s.fd);
            // Its file too when the stop has closed the descriptor already.
            if (s.made) ::unlink(s.path.c_str());
            if (s.lockFd >= 0) ::close(s.lockFd);
        }
        job.sockets.clear();
        job.retired = true;
        // Never started again: nothing of it is due, or the loop would wake
        // for it at once, over and over.
        job.startAt.reset();
        job.notBefore.reset();
    }

    void takeIntervals() {
        std::vector<std::pair<pid_t, uint64_t>> intervals;
        {
            std::lock_guard lock(events->mutex);
            intervals.swap(events->intervals);
        }
        for (const auto &[pid, seconds] : intervals) {
            auto job = std::find_if(jobs.begin(), jobs.end(), [pid = pid](const Job &j) { return j.pid == pid; });
            if (job == jobs.end()) {
                logger().info("ignoring a start interval from %d, which is no job of this launcher", static_cast<int>(pid));
                continue;
            }
            job->startAt = Clock::now() + scaled(std::chrono::seconds(seconds));
            logger().notice("%@: start again in %llu s", job->description, static_cast<unsigned long long>(seconds));
        }
    }

    void signalWake() {
        uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(wake, &one, sizeof one);
    }

    // The kernel side of a sandboxed start: asks the container manager on a
    // thread of its own and wakes the loop with the answer.
    void askForContainers(size_t index) {
        Job &job = jobs[index];
        job.preparing = true;
        const std::string program = job.description.program, label = job.description.label;
        if (job.asker.joinable()) job.asker.join();  // the last one has answered
        job.asker = std::thread([this, index, program, label] {
            codesign::CodeIdentity identity = codesign::codeIdentityOfExecutable(program);
            const std::string identifier = identity.isValidlySigned() ? identity.identifier : label;
            std::optional<sandbox::ProcessContainers> got;
            if (auto mobile = users::accountNamed(users::kMobileUserName)) {
                Error error;
                got = sandbox::getProcessContainers(identifier, mobile->uid, kContainerWait, &error);
                if (!got) logger().error("%s: no containers for %s: %@", label, identifier, error);
            } else {
                logger().error("%s: no %s account to run it for", label, users::kMobileUserName);
            }
            {
                std::lock_guard lock(preparedMutex);
                prepared[index] = std::move(got);
            }
            signalWake();
        });
    }

    // Sandboxed programs whose containers came are started; those without
    // wait out the throttle.
    void takePrepared(std::set<size_t> &toStart) {
        std::map<size_t, std::optional<sandbox::ProcessContainers>> done;
        {
            std::lock_guard lock(preparedMutex);
            done.swap(prepared);
        }
        for (auto &entry : done) {
            Job &job = jobs[entry.first];
            job.preparing = false;
            job.containers = std::move(entry.second);
            if (job.containers) toStart.insert(entry.first);
            else job.notBefore = Clock::now() + throttleOf(job.description);
        }
    }

    void start(Job &job) {
        const LaunchDescription &d = job.description;
        if (job.retired) return;
        job.heldForBoot = false;  // started for a client meanwhile: that is the start it waited for
        // A program that is not there fails every start alike. The clients
        // that asked are refused, so one that has left leaves no connection
        // queued to start it again each second; the next connection tries
        // again, and starts it once it is there.
        if (::access(d.program.c_str(), F_OK) != 0 && (errno == ENOENT || errno == ENOTDIR)) {
            logger().error("%@: cannot start: there is no program %s", d, d.program);
            refuseWaitingClients(job);
            job.notBefore = Clock::now() + throttleOf(d);
            return;
        }
        if (d.sandboxed && !job.containers) {
            if (!job.preparing && !stopping) askForContainers(static_cast<size_t>(&job - jobs.data()));
            return;
        }
        std::optional<sandbox::ProcessContainers> containers = std::move(job.containers);
        job.containers.reset();  // asked again at every start
        std::vector<std::string> env;
        for (char **e = environ; *e; ++e) {
            std::string_view entry(*e);
            if (containers && (entry.starts_with("HOME=") || entry.starts_with("TMPDIR="))) continue;
            if (entry.starts_with(std::string(kSocketsVariable) + "=") ||
                entry.starts_with(std::string(kIdleTimeOutVariable) + "=") ||
                entry.starts_with(std::string(kEventsVariable) + "="))
                continue;
            env.emplace_back(entry);
        }
        std::string list;
        for (size_t i = 0; i < job.sockets.size(); ++i)
            list += format("%s%s=%d", i ? "," : "", job.sockets[i].name, static_cast<int>(3 + i));
        env.push_back(std::string(kSocketsVariable) + "=" + list);
        env.push_back(format("%s=%lld", kIdleTimeOutVariable, static_cast<long long>(d.idleTimeOut.count())));
        if (job.eventsIn >= 0) env.push_back(format("%s=%d", kEventsVariable, static_cast<int>(3 + job.sockets.size())));
        if (containers) {
            env.push_back("HOME=" + containers->data);
            env.push_back("TMPDIR=" + containers->temporary);
        }
        for (const auto &[name, value] : d.environment) {
            const std::string prefix = name + "=";
            std::erase_if(env, [&](const std::string &e) { return e.starts_with(prefix); });
            env.push_back(prefix + value);
        }
        std::vector<char *> argv, envp;
        for (const std::string &a : d.programArguments) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        for (std::string &e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        // The sockets become 3, 4, … in the program.
        process::SpawnOptions options;
        std::vector<int> fds;
        for (const ServiceSocket &s : job.sockets) fds.push_back(s.fd);
        if (job.eventsIn >= 0) fds.push_back(job.eventsIn);
        for (size_t i = 0; i < fds.size(); ++i) options.descriptors.emplace_back(fds[i], 3 + static_cast<int>(i));
        options.signalMask.emplace();
        sigemptyset(&*options.signalMask);
        options.defaultSignals = true;
        // A group of its own: a Ctrl-C reaches the launcher alone, which
        // stops the programs as it means to rather than all by SIGINT.
        options.ownProcessGroup = true;
        // Out of the terminal's reach, it still ends with the launcher
        // however that ends (a kill, a crash): left running it would hold
        // its stores beside the programs of the next boot. The signal
        // follows the starting thread, the one that serves the jobs.
        options.parentDeathSignal = SIGTERM;

        job.startedAt = Clock::now();
        job.notBefore.reset();
        job.startAt.reset();
        job.waitingAtStart.clear();
        for (const ServiceSocket &s : job.sockets)
            job.waitingAtStart.push_back(waitingClients(s.fd).value_or(std::vector<uint32_t>{}));
        const pid_t pid = process::spawnProgram(d.program.c_str(), argv.data(), envp.data(), options);
        if (pid < 0) {
            logger().error("%@: cannot start: %s", d, std::strerror(errno));
            job.notBefore = Clock::now() + throttleOf(d);
            return;
        }
        job.pid = pid;
        job.launchedWhileRunning = false;  // this start reads what waits
        job.providerLaunchedWhileRunning = false;
        job.pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
        if (d.userName.empty()) logger().notice("started %@ as %d", d, static_cast<int>(pid));
        else logger().notice("started %@ as %d for %s", d, static_cast<int>(pid), d.userName);
    }

    static void refuseWaitingClients(Job &job) {
        for (const ServiceSocket &s : job.sockets) {
            if (s.fd < 0) continue;
            // The program shares the socket's flags and may have made it
            // blocking: the last accept would then hang the launcher.
            if (const int flags = ::fcntl(s.fd, F_GETFL); flags >= 0 && !(flags & O_NONBLOCK))
                ::fcntl(s.fd, F_SETFL, flags | O_NONBLOCK);
            for (int c; (c = ::accept4(s.fd, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) ::close(c);
        }
    }

    // The event agent learns of the end, on the event queue as the watches:
    // what it still keeps for the label, that program never heard.
    void tellEnded(const std::string &label) {
        auto sink = events;
        const std::string name = providerEndedEventName(label);
        eventQueue->async([sink, name] {
            {
                std::lock_guard lock(sink->mutex);
                if (!sink->live || sink->watchesEnded) return;
            }
            notify::post(name);
        });
    }

    // Launch events wait in the queue's reading end, which the launcher keeps
    // for the program's next start.
    static bool unreadLaunchEvents(const Job &job) {
        if (job.eventsIn < 0) return false;
        pollfd p{job.eventsIn, POLLIN, 0};
        return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
    }

    // True when the job's program has ended (and has been reaped).
    bool reap(Job &job) {
        int status = 0;
        pid_t r = ::waitpid(job.pid, &status, WNOHANG);
        if (r == 0 || (r < 0 && errno == EINTR)) return false;
        if (job.pidfd >= 0) ::close(job.pidfd);
        job.pidfd = -1;
        job.pid = -1;
        const bool asked = job.stopAsked;
        bool clean = (r > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0) || asked;
        job.stopAsked = false;
        if (r > 0 && WIFEXITED(status))
            logger().notice("%@ exited with status %d", job.description, WEXITSTATUS(status));
        else if (r > 0 && WIFSIGNALED(status))
            logger().notice("%@ ended by signal %d", job.description, WTERMSIG(status));
        if (r > 0)
            if (auto reason = takeExitReason(r))
                logger().notice("%@ ended with reason namespace %u code %llu: %s", job.description,
                                reason->reasonNamespace, static_cast<unsigned long long>(reason->code), reason->text);
        if (!job.description.providerEvents.empty() && !stopping) tellEnded(job.description.label);
        if (job.description.launchOnlyOnce) {
            retire(job);
            logger().notice("%@ has run once; its job is done", job.description);
            return true;
        }
        auto now = Clock::now();
        const auto throttle = throttleOf(job.description);
        const bool untaken = !asked && !stopping && tookNoWaitingClient(job);
        // A kept-alive program that ends at once, or one that leaves its
        // clients waiting, would be started again in a spin, even when it
        // ends cleanly.
        bool tooSoon = !asked && (!clean || job.description.keepAlive || untaken) && now - job.startedAt < throttle;
        if (tooSoon) job.notBefore = job.startedAt + throttle;
        else if (job.description.keepAlive) job.notBefore = now;
        job.untakenRuns = untaken ? job.untakenRuns + 1 : 0;
        if (job.untakenRuns >= kUntakenRuns) {
            // A client that has given up would start it again and again;
            // the next connection tries again.
            logger().error("%@ ended %d times without taking a client that waited; refusing the waiting clients",
                           job.description, job.untakenRuns);
            refuseWaitingClients(job);
            job.untakenRuns = 0;
        }
        return true;
    }

    // True when clients waited as the program started and it has ended with
    // all of them waiting still, on every socket.
    static bool tookNoWaitingClient(const Job &job) {
        bool waited = false;
        for (size_t i = 0; i < job.sockets.size() && i < job.waitingAtStart.size(); ++i) {
            const std::vector<uint32_t> &before = job.waitingAtStart[i];
            if (before.empty()) continue;
            const auto now = waitingClients(job.sockets[i].fd);
            if (!now || now->size() < before.size() || !std::equal(before.begin(), before.end(), now->begin()))
                return false;
            waited = true;
        }
        return waited;
    }

    bool bootChecking() const { return bootCheckAt < bootChecks.size(); }

    // Runs the boot checks one after another from load on; once the last has
    // ended (or overrun its time), the starts held meanwhile are made.
    void runBootChecks() {
        if (!bootChecking()) return;
        while (bootChecking()) {
            Job &check = jobs[bootChecks[bootCheckAt]];
            if (!bootCheckDeadline) {
                logger().notice("boot check %@: the other jobs wait for its end", check.description);
                bootCheckDeadline = Clock::now() + bootCheckTimeout;
                start(check);
            }
            if (check.pid > 0 || check.preparing) {
                if (Clock::now() < *bootCheckDeadline) return;
                logger().error("boot check %@ has not ended in %.1f s; the boot goes on without it", check.description,
                               std::chrono::duration<double>(bootCheckTimeout).count());
            }
            ++bootCheckAt;
            bootCheckDeadline.reset();
        }
        logger().notice("the boot checks are done; starting the jobs that waited");
        const auto now = Clock::now();
        for (Job &job : jobs) {
            if (!job.heldForBoot) continue;
            job.heldForBoot = false;
            if (job.pid > 0 || job.preparing || stopping || (job.notBefore && *job.notBefore > now)) continue;
            start(job);
        }
    }

    // False when serving failed before a stop was asked for.
    bool serve() {
        setSystemShuttingDown(false);
        // What starts at load starts once the launch events are watched, so
        // none it posts is missed; the broker they need starts on demand
        // meanwhile. A broker that never answers holds them up only so long.
        watchLaunchEvents();
        serveControl();
        bool loaded = false, failed = false;
        const auto loadBy = Clock::now() + kWatchWait;
        while (!stopping) {
            if (!loaded) {
                {
                    std::lock_guard lock(events->mutex);
                    loaded = events->watching || Clock::now() >= loadBy;
                }
                if (loaded) {
                    for (Job &job : jobs) {
                        if (!job.description.runAtLoad || job.description.bootCheck || job.pid > 0) continue;
                        if (bootChecking()) job.heldForBoot = true;
                        else start(job);
                    }
                    runBootChecks();
                }
            }
            auto now = Clock::now();
            std::vector<pollfd> fds{{wake, POLLIN, 0}};
            std::vector<std::pair<size_t, bool>> owners{{SIZE_MAX, false}};  // job, is pidfd
            int timeout = -1;
            if (!loaded)
                timeout = static_cast<int>(std::max<long long>(
                    1, std::chrono::ceil<std::chrono::milliseconds>(loadBy - now).count()));
            else if (bootCheckDeadline)
                timeout = static_cast<int>(std::max<long long>(
                    1, std::chrono::ceil<std::chrono::milliseconds>(*bootCheckDeadline - now).count()));
            bool needReapPoll = false;
            for (size_t i = 0; i < jobs.size(); ++i) {
                Job &job = jobs[i];
                // What waits for the boot checks is due only for a connection.
                const bool held = bootChecking() && !job.description.bootCheck;
                if (job.pid > 0) {
                    if (job.pidfd >= 0) {
                        fds.push_back({job.pidfd, POLLIN, 0});
                        owners.emplace_back(i, true);
                    } else {
                        needReapPoll = true;
                    }
                    continue;
                }
                if (job.preparing) continue;  // its sockets wait for the containers
                if (job.startAt && !held) {
                    // Capped so the poll's milliseconds fit; the wait is taken again after.
                    const auto wait = std::min<long long>(
                        std::chrono::ceil<std::chrono::milliseconds>(*job.startAt - now).count(), 1 << 30);
                    timeout = timeout < 0 ? static_cast<int>(std::max<long long>(wait, 0))
                                          : std::min(timeout, static_cast<int>(std::max<long long>(wait, 0)));
                }
                if (job.notBefore) {
                    // Rounded up: a wait cut down to 0 ms would leave poll with no time-out at all.
                    auto wait = std::chrono::ceil<std::chrono::milliseconds>(*job.notBefore - now).count();
                    if (wait > 0) {
                        timeout = timeout < 0 ? static_cast<int>(wait) : std::min(timeout, static_cast<int>(wait));
                        continue;
                    }
                    // Due: started below. So is a launch event the throttle
                    // kept, whose end may have come only since the look after
                    // the last wake (another job's start in between).
                    const bool kept = job.providerLaunchedWhileRunning || job.launchedWhileRunning;
                    if ((job.description.keepAlive || kept) && !held) timeout = 0;
                }
                for (const ServiceSocket &s : job.sockets) {
                    fds.push_back({s.fd, POLLIN, 0});
                    owners.emplace_back(i, false);
                }
            }
            if (needReapPoll) timeout = timeout < 0 ? 50 : std::min(timeout, 50);
            int r = ::poll(fds.data(), fds.size(), timeout);
            if (r < 0 && errno != EINTR) {
                // Served no more, the programs still stop as at a stop.
                logger().fault("poll failed: %s", std::strerror(errno));
                failed = true;
                break;
            }
            // Connections (and the containers they waited for) start a program
            // even while the boot checks run; the rest waits for their end.
            // A kept fire's post starts a program that is not running; one
            // that runs reads the fire as it checks in, and the agent posts
            // it again if that program ended first.
            std::set<size_t> toStart, demanded, posted, byProvider, keptFires;
            if (fds[0].revents & POLLIN) {
                uint64_t count;
                [[maybe_unused]] ssize_t n = ::read(wake, &count, sizeof count);
                {
                    std::lock_guard lock(events->mutex);
                    toStart.swap(events->launches);
                    byProvider.swap(events->providerLaunches);
                    keptFires.swap(events->keptFires);
                }
                posted = toStart;
                for (size_t i : toStart)
                    if (i < jobs.size() && jobs[i].pid > 0) jobs[i].launchedWhileRunning = true;
                for (size_t i : byProvider)
                    if (i < jobs.size() && jobs[i].pid > 0) jobs[i].providerLaunchedWhileRunning = true;
                answerStops();
                startExternals();
                takeSubmits();
                takeInstances();
                takeWithdrawals();
                takeIntervals();
                takePrepared(demanded);
            }
            for (size_t k = 1; k < fds.size(); ++k) {
                if (!fds[k].revents) continue;
                auto [i, isPidfd] = owners[k];
                if (isPidfd) reap(jobs[i]);
                else demanded.insert(i);
            }
            now = Clock::now();
            for (size_t i = 0; i < jobs.size(); ++i) {
                Job &job = jobs[i];
                if (job.pid > 0 && job.pidfd < 0) reap(job);
                if (job.pid <= 0 && job.notBefore && *job.notBefore <= now && job.description.keepAlive)
                    toStart.insert(i);
                if (job.pid <= 0 && job.providerLaunchedWhileRunning && !job.retired) toStart.insert(i);
                if (job.pid <= 0 && job.launchedWhileRunning && !job.retired) {
                    if (unreadLaunchEvents(job)) toStart.insert(i);
                    else job.launchedWhileRunning = false;
                }
                if (job.startAt && *job.startAt <= now) {
                    // Due while it runs: that run is the start asked for.
                    if (job.pid > 0) job.startAt.reset();
                    else toStart.insert(i);
                }
            }
            if (loaded && !stopping) runBootChecks();
            toStart.insert(demanded.begin(), demanded.end());
            for (size_t i : toStart) {
                Job &job = jobs[i];
                if (job.pid > 0 || job.preparing || stopping) continue;
                if (job.notBefore && *job.notBefore > now) {
                    // The event waits in its queue for the start the
                    // throttle allows; a provider's, which queues nothing,
                    // is kept so.
                    if (posted.count(i)) job.launchedWhileRunning = true;
                    if (byProvider.count(i) || keptFires.count(i)) job.providerLaunchedWhileRunning = true;
                    continue;
                }
                if (bootChecking() && !demanded.count(i)) {
                    if (!job.description.bootCheck) job.heldForBoot = true;
                    continue;
                }
                start(job);
            }
        }
        windDown();
        return !failed;
    }

    // The notification services stop last, the broker after the relay that
    // posts through it: any program may post on its way out, and their
    // clients wait a while for a held service rather than fail at once.
    static int stopWave(const Job &job) {
        for (const ServiceSocket &s : job.sockets) {
            if (s.name == notify::kBrokerServiceName) return 2;
            if (s.name == notify::kDistributedNotificationServiceName) return 1;
        }
        return 0;
    }

    // Stops every program. The launcher's copies of the service sockets are
    // closed first, so nothing is started again: a program on its way out,
    // or one connecting again as a service ends, still reaches a service
    // that runs yet, and finds none where its program is not running (or
    // has ended): its socket's file goes with it, which tells a client that
    // waits for a held service that it waits in vain. Then the programs are
    // told, in their waves (stopWave); what still runs stopTimeout after its
    // wave was told is killed.
    void windDown() {
        setSystemShuttingDown(true);
        if (control) control->cancel();
        endRequests();
        // Nothing starts from an event now, and the broker still answers.
        events->endWatches();
        externals->stopAll(stopTimeout);
        closeListeningSockets();
        for (Job &job : jobs) {
            job.notBefore.reset();  // an end at the stop is no failure to pause after
            if (job.pid <= 0) removeSocketFiles(job);
        }
        for (int wave = 0; wave <= 2; ++wave) {
            for (Job &job : jobs)
                if (job.pid > 0 && stopWave(job) == wave) ::kill(job.pid, SIGTERM);
            const auto deadline = Clock::now() + stopTimeout;
            while (true) {
                std::vector<pollfd> fds;
                bool waiting = false;
                for (Job &job : jobs) {
                    if (job.pid <= 0) continue;
                    if (reap(job)) {
                        removeSocketFiles(job);
                        continue;
                    }
                    waiting |= stopWave(job) <= wave;
                    if (job.pidfd >= 0) fds.push_back({job.pidfd, POLLIN, 0});
                }
                if (!waiting || Clock::now() >= deadline) break;
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
                // Without a pidfd a program is looked at again now and then.
                ::poll(fds.data(), fds.size(), static_cast<int>(std::clamp<long long>(left, 1, 10)));
            }
            for (Job &job : jobs)
                if (stopWave(job) <= wave) killOverdue(job);
        }
        closeServiceSockets();
    }

    void killOverdue(Job &job) {
        if (job.pid <= 0) return;
        logger().error("%@ did not stop in time; killing it", job.description);
        ::kill(job.pid, SIGKILL);
        ::waitpid(job.pid, nullptr, 0);
        if (job.pidfd >= 0) ::close(job.pidfd);
        job.pidfd = -1;
        job.pid = -1;
        removeSocketFiles(job);
    }
};

Launcher::Launcher(std::unique_ptr<State> state) : s_(std::move(state)) {}

Launcher::~Launcher() = default;

std::unique_ptr<Launcher> Launcher::create(std::vector<LaunchDescription> descriptions, Error *error) {
    auto s = std::make_unique<State>();
    s->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (s->wake < 0) {
        setError(error, socketError("eventfd", errno));
        return nullptr;
    }
    // The launcher's own service is taken first: held by another launcher,
    // this root is served already, and every job's socket would be refused.
    s->control = ipc::Listener::create(kLauncherServiceName, nullptr, &s->controlError);
    if (!s->control && s->controlError.domain() == ipc::kErrorDomain &&
        s->controlError.code() == ipc::kErrorServiceInUse) {
        setError(error, Error::make(kErrorDomain, kErrorSocket,
                                    format("another launcher already serves %s (it holds %s)", paths::root(),
                                           kLauncherServiceName)));
        return nullptr;
    }
    for (LaunchDescription &d : descriptions) {
        Job job;
        job.description = std::move(d);
        for (const std::string &name : job.description.services) {
            job.sockets.emplace_back();
            Error bound;
            if (!bindService(name, job.sockets.back(), &bound) &&
                !takeOverFromOnDemandCopy(name, job.description, job.sockets.back(), &bound)) {
                setError(error, Error::make(kErrorDomain, kErrorSocket,
                                            job.description.label + ": " + bound.localizedDescription()));
                s->jobs.push_back(std::move(job));  // closed with the rest
                return nullptr;
            }
        }
        for (const NamedSocket &ns : job.description.sockets) {
            job.sockets.emplace_back();
            if (!bindNamedSocket(ns, job.sockets.back(), error)) {
                s->jobs.push_back(std::move(job));
                return nullptr;
            }
        }
        if (job.description.hasLaunchEvents()) {
            int pair[2];
            if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
                setError(error, socketError("socketpair", errno));
                s->jobs.push_back(std::move(job));
                return nullptr;
            }
            ::fcntl(pair[0], F_SETFL, ::fcntl(pair[0], F_GETFL) | O_NONBLOCK);
            job.eventsOut = pair[0];
            job.eventsIn = pair[1];
        }
        s->events->queues.push_back(job.eventsOut);
        s->events->full.push_back(false);
        if (job.description.bootCheck) s->bootChecks.push_back(s->jobs.size());
        s->jobs.push_back(std::move(job));
    }
    s->eventQueue = dispatch::Queue::createSerial("com.ovrin.platform.launch.events");
    s->events->wake = s->wake;
    return std::make_unique<Launcher>(std::move(s));
}

bool Launcher::run() {
    const bool served = s_->serve();
    setSystemShuttingDown(false);
    return served;
}

void Launcher::setStopTimeout(std::chrono::milliseconds timeout) { s_->stopTimeout = timeout; }

void Launcher::setBootCheckTimeout(std::chrono::milliseconds timeout) { s_->bootCheckTimeout = timeout; }

void Launcher::setTimeScale(double scale) {
    if (scale > 0 && scale <= 1) s_->timeScale = scale;
}

void Launcher::stop() {
    s_->stopping = true;
    s_->signalWake();
}

}  // namespace platform::launch
