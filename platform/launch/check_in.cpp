/*
 * Reads the launcher's hand-over from the environment once, checks the descriptors in it and
 * removes its variables; the listeners and the idle exit build on that result. A service listener
 * wraps the inherited socket of its name, or makes its own when there is none. Exit is decided by
 * a block that repeats on a private serial queue and watches the open transactions. It either
 * waits out a grace period or, in a process asked to end, also alternates between taking and
 * refusing peers. The first checkIn() alters the environment, so it belongs before other threads
 * use it.
 */
#include "platform/launch/check_in.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>

#include "platform/ipc/lifecycle.h"
#include "platform/ipc/service_address.h"
#include "platform/launch/daemon_frame.h"
#include "platform/log/log.h"
#include "platform/paths/paths.h"

namespace platform::launch {
namespace {

const log::Handle &logger() {
    static const log::Handle h("com.ovrin.platform.launch", "check-in");
    return h;
}

// The fstat check turns away closed descriptors, files and pipes before any socket option is read.
// SO_ACCEPTCONN is nonzero only after listen(), so a connected or merely bound socket fails as
// well.
bool isListeningStreamSocket(int fd) {
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) return false;
    int type = 0, listening = 0;
    socklen_t len = sizeof type;
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || (type != SOCK_STREAM && type != SOCK_SEQPACKET))
        return false;
    len = sizeof listening;
    return ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) == 0 && listening;
}

// A bad entry is dropped and the rest of the hand-over still counts. An empty socket list still
// marks the process as launched, since it is the variable's presence that decides.
CheckIn readCheckIn() {
    CheckIn c;
    const char *list = std::getenv(kSocketsVariable);
    if (list) {
        c.launched = true;
        std::string text(list);
        std::set<int> seen;
        size_t start = 0;
        // For "a=3,b=4", of size 7, the first pass ends at 3 and moves start to 4. The second
        // finds no comma, ends at 7 and sets start to 8, which ends the loop.
        while (start <= text.size()) {
            size_t end = text.find(',', start);
            if (end == std::string::npos) end = text.size();
            std::string pair = text.substr(start, end - start);
            start = end + 1;
            size_t eq = pair.find('=');
            if (eq == std::string::npos) continue;
            std::string name = pair.substr(0, eq);
            std::string digits = pair.substr(eq + 1);
            // Digits only, and at most six of them, so std::stoi below can neither throw nor
            // overflow.
            if (!ipc::isValidServiceName(name) || digits.empty() || digits.size() > 6 ||
                digits.find_first_not_of("0123456789") != std::string::npos)
                continue;
            int fd = std::stoi(digits);
            // Descriptors 0 to 2 are the standard streams. The set refuses a descriptor listed
            // under a second name, which would otherwise give two services the same socket.
            if (fd < 3 || !seen.insert(fd).second || !isListeningStreamSocket(fd)) {
                logger().error("ignoring the hand-over of %s on descriptor %d", name, fd);
                continue;
            }
            // For a repeated name, emplace keeps the first descriptor.
            c.sockets.emplace(name, fd);
        }
        ::unsetenv(kSocketsVariable);
    }
    if (const char *idle = std::getenv(kIdleTimeOutVariable)) {
        std::string digits(idle);
        // Nine digits allow at most 999,999,999 ms, about eleven and a half days, which std::stol
        // can hold. Zero is accepted and means no grace at all.
        if (!digits.empty() && digits.size() <= 9 && digits.find_first_not_of("0123456789") == std::string::npos)
            c.idleTimeOut = std::chrono::milliseconds(std::stol(digits));
        ::unsetenv(kIdleTimeOutVariable);
    }
    if (const char *events = std::getenv(kEventsVariable)) {
        std::string digits(events);
        int fd = -1, type = 0;
        socklen_t len = sizeof type;
        if (!digits.empty() && digits.size() <= 6 && digits.find_first_not_of("0123456789") == std::string::npos)
            fd = std::stoi(digits);
        if (fd >= 3 && ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) == 0 && type == SOCK_SEQPACKET) {
            c.eventsFd = fd;
            ::fcntl(fd, F_SETFD, FD_CLOEXEC);  // not for the program's own children
        } else {
            logger().error("ignoring the launch events' hand-over %s", digits);
        }
        ::unsetenv(kEventsVariable);
    }
    if (const char *profile = std::getenv(kSandboxProfileVariable)) {
        c.sandboxProfile = std::string(profile);
        ::unsetenv(kSandboxProfileVariable);
    }
    return c;
}

std::mutex gAdoptMutex;
std::set<std::string> gAdopted;  // a handed-over socket is adopted once

}  // namespace

const CheckIn &checkIn() {
    // A function-local static is initialised once even when threads race to it. A second reading
    // would find nothing, as the first removes the variables.
    static const CheckIn c = readCheckIn();
    return c;
}

int namedSocket(const std::string &name) {
    const CheckIn &c = checkIn();
    auto it = c.sockets.find(name);
    return it == c.sockets.end() ? -1 : it->second;
}

bool ephemeralPortsRequested() {
    const char *v = std::getenv(kEphemeralPortsVariable);
    return v && std::strcmp(v, "1") == 0;
}

bool publishPort(const std::string &name, int port) {
    std::string folder = paths::runtimeDir() + "/ports";
    if (!paths::makeDirectories(folder, 0755)) return false;
    return paths::writeFileWhole(folder + "/" + name, std::to_string(port) + "\n", 0644);
}

std::optional<int> publishedPort(const std::string &name) {
    std::ifstream in(paths::runtimeDir() + "/ports/" + name);
    int port = 0;
    // A missing file or text that is not a number fails the extraction; 0 and 65536 fail the range
    // check. All of them read as not published.
    if (!(in >> port) || port <= 0 || port > 65535) return std::nullopt;
    return port;
}

int bindTCPListener(int family, int port, int *boundPort) {
    int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Without this, an IPv6 socket on the wildcard address may also claim the IPv4 port, and a
    // separate AF_INET listener on the same port could not bind.
    if (family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    auto bindTo = [&](int p) {
        if (family == AF_INET6) {
            sockaddr_in6 a{};
            a.sin6_family = AF_INET6;
            a.sin6_addr = in6addr_any;
            a.sin6_port = htons(static_cast<uint16_t>(p));
            return ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
        }
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        a.sin_port = htons(static_cast<uint16_t>(p));
        return ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    };
    int wanted = ephemeralPortsRequested() ? 0 : port;
    int rc = bindTo(wanted);
    // Only a taken port falls back to port 0, which lets the kernel choose. Other failures, such
    // as lacking permission for a low port, go on to the error return. When wanted is already 0 a
    // second try would ask for the same thing.
    if (rc != 0 && errno == EADDRINUSE && wanted != 0) {
        logger().notice("port %d is taken; listening on a port of the kernel's choosing", wanted);
        rc = bindTo(0);
    }
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    // After a bind to port 0, getsockname is what reveals the port in use.
    if (rc != 0 || ::listen(fd, 128) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr *>(&ss), &len) != 0) {
        // close() may overwrite errno, which the caller is promised on -1.
        int e = errno;
        ::close(fd);
        errno = e;
        return -1;
    }
    int bound = family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port)
                                   : ntohs(reinterpret_cast<sockaddr_in *>(&ss)->sin_port);
    if (boundPort) *boundPort = bound;
    return fd;
}

ServiceListener::ServiceListener(Private, std::shared_ptr<ipc::Listener> listener, bool adopted)
    : listener_(std::move(listener)), adopted_(adopted) {}

ServiceListener::~ServiceListener() = default;

std::shared_ptr<ServiceListener> ServiceListener::create(std::string serviceName,
                                                         std::shared_ptr<dispatch::Queue> queue, Error *error) {
    const CheckIn &c = checkIn();
    auto it = c.sockets.find(serviceName);
    if (it != c.sockets.end()) {
        // Held until return, so two threads asking for the same service cannot both pass the
        // insert; the second gets kErrorServiceInUse.
        std::lock_guard lock(gAdoptMutex);
        if (!gAdopted.insert(serviceName).second) {
            setError(error, Error::make(ipc::kErrorDomain, ipc::kErrorServiceInUse,
                                        "service " + serviceName + " already has a listener"));
            return nullptr;
        }
        // The iterator points into the hand-over's map, not at serviceName, so moving the name in
        // the same call cannot disturb it->second.
        auto adopted = ipc::Listener::createWithSocket(it->second, std::move(serviceName), std::move(queue), error);
        if (!adopted) return nullptr;
        return std::make_shared<ServiceListener>(Private{}, std::move(adopted), true);
    }
    auto own = ipc::Listener::create(std::move(serviceName), std::move(queue), error);
    if (!own) return nullptr;
    return std::make_shared<ServiceListener>(Private{}, std::move(own), false);
}

void ServiceListener::setEventHandler(ipc::ListenerHandler handler) { listener_->setEventHandler(std::move(handler)); }

void ServiceListener::activate() { listener_->activate(); }

void ServiceListener::cancel() { listener_->cancel(); }

namespace {

// How long a process asked to end once clean goes on taking new peers: past
// it, whoever comes waits for the next instance, or a steady stream of
// clients, each arriving before the last is served, would keep it up for good.
constexpr std::chrono::milliseconds kTakeNewPeersWhileEndingFor{200};
// Work of its own (an alert on screen, a long migration) may keep it up far
// longer than its peers do: not ended this long after it stopped taking
// peers, it takes them again for a while, then stops again, so that no one
// waits on the socket for as long as that work lasts.
constexpr std::chrono::milliseconds kRefuseNewPeersWhileEndingFor{1000};

// Starts a repeating check that exits once no transaction has been open for grace. Only with
// ending set does it also switch peer acceptance off and on. It returns at once, and the process
// ends later from the queue's block.
void exitAfterIdleFor(std::chrono::milliseconds grace, std::function<void()> beforeExit, bool ending = false) {
    using Clock = std::chrono::steady_clock;
    // Checks eight times per grace but no more often than every 5 ms: a grace of 30,000 ms is
    // checked every 3,750 ms, and a grace of 0 every 5 ms.
    auto period = std::max(std::chrono::milliseconds(5), grace / 8);
    const auto refusing = std::chrono::duration_cast<Clock::duration>(secondsFromEnvironment(
        kEndingRefusalVariable, std::chrono::duration<double>(kRefuseNewPeersWhileEndingFor).count()));
    auto queue = dispatch::Queue::createSerial("com.ovrin.platform.launch.idle");
    // Once the first tick is queued, only ticks touch this, one at a time on the serial queue, so
    // it needs no lock.
    struct Watch {
        Clock::time_point busySince;
        Clock::time_point phaseSince;  // taking new peers, or not (draining)
        bool draining = false;
    };
    const auto asked = Clock::now();
    auto watch = std::make_shared<Watch>(Watch{asked, asked});
    auto tick = std::make_shared<std::function<void()>>();
    *tick = [queue, watch, grace, period, refusing, beforeExit, ending,
             weakTick = std::weak_ptr<std::function<void()>>(tick)] {
        auto now = Clock::now();
        const auto phase = watch->draining ? refusing : Clock::duration(kTakeNewPeersWhileEndingFor);
        // With the default times and steady work, peers are refused from about 200 ms after the
        // request, taken again from about 1,200 ms and refused again from about 1,400 ms.
        if (ending && now - watch->phaseSince >= phase) {
            watch->draining = !watch->draining;
            watch->phaseSince = now;
            if (watch->draining)
                ipc::stopAccepting();
            else
                ipc::resumeAccepting();
        }
        if (ipc::openTransactionCount() > 0) {
            // Any open transaction restarts the idle clock, so the grace is counted from the last
            // tick that saw one. Work that opens and closes between two ticks is not noticed here.
            watch->busySince = now;
        } else if (const bool waited = now - watch->busySince >= grace;
                   // Started on demand in a root since removed: no new peer
                   // can come and none is left, so waiting out the grace serves
                   // nobody.
                   waited || ipc::noListenerCanBeFound()) {
            if (!ipc::beginIdleExit()) {
                // The whole grace starts over; with a grace of 0 the next tick simply tries again.
                watch->busySince = now;  // a peer is being taken
            } else {
                if (waited)
                    logger().info("idle for %lld ms with no transaction open; exiting",
                                  static_cast<long long>(grace.count()));
                else
                    logger().info("no transaction open and no peer can find this process any more; exiting");
                if (beforeExit) beforeExit();
                // _exit skips exit handlers, static destructors and the flushing of stdio, so
                // buffered output would be lost without this.
                std::fflush(nullptr);
                ::_exit(0);
            }
        }
        // The function holds only a weak reference to itself, since a strong one would be a cycle
        // that never frees it. The queued block carries the strong one until the next run.
        if (auto t = weakTick.lock()) queue->after(period, [t] { (*t)(); });
    };
    // The tick holds itself through the queue's pending block.
    queue->after(period, [tick] { (*tick)(); });
}

}  // namespace

void exitWhenIdle(std::chrono::milliseconds grace, std::function<void()> beforeExit) {
    // The launcher's period wins over the program's, which therefore counts only when none was
    // handed over.
    if (checkIn().idleTimeOut) grace = *checkIn().idleTimeOut;
    exitAfterIdleFor(grace, std::move(beforeExit));
}

void exitWhenClean(std::function<void()> beforeExit) {
    // Asked again (after each request, say), the first ask's turns of taking
    // and refusing peers go on: watches of their own would undo each other's.
    static std::atomic<bool> turning{false};
    // exchange returns the old value, so only the first call passes ending as true. Later calls
    // still start a watch that can exit and run their own beforeExit, but leave peer acceptance
    // alone.
    exitAfterIdleFor(std::chrono::milliseconds(0), std::move(beforeExit), !turning.exchange(true));
}

}  // namespace platform::launch
