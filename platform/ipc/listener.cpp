#include "platform/ipc/listener.h"

#include "platform/ipc/lifecycle.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "platform/base/format.h"
#include "platform/ipc/accounting.h"
#include "platform/ipc/inbox.h"
#include "platform/ipc/io_loop.h"
#include "platform/ipc/lifecycle.h"
#include "platform/ipc/refusal_log.h"
#include "platform/ipc/service_address.h"
#include "platform/log/log.h"

namespace platform::ipc {
namespace {

const log::Handle &logger() {
    static const log::Handle h("com.ovrin.platform.ipc", "listener");
    return h;
}

using Clock = std::chrono::steady_clock;

// Running out of descriptors is logged at most once per interval.
constexpr auto kShortageLogInterval = std::chrono::seconds(10);
// Without even the spare descriptor, the socket is looked at again after this.
constexpr auto kAcceptRetry = std::chrono::milliseconds(100);

#ifndef SO_PASSPIDFD
#define SO_PASSPIDFD 76
#endif
#ifndef SCM_PIDFD
#define SCM_PIDFD 0x04
#endif

bool outOfDescriptors(int e) { return e == EMFILE || e == ENFILE; }

// Every listener of the process, for whether a new peer can find any.
std::mutex gCensusMutex;
std::vector<std::weak_ptr<Listener>> gCensus;  // gCensusMutex

// Every listener's state, for the idle exit's look at the sockets.
std::mutex gStatesMutex;
std::vector<const Listener::State *> gStates;  // gStatesMutex

void enrol(const std::shared_ptr<Listener> &listener) {
    std::lock_guard lock(gCensusMutex);
    std::erase_if(gCensus, [](const std::weak_ptr<Listener> &l) { return l.expired(); });
    gCensus.push_back(listener);
}

Error socketError(const std::string &what, int e) {
    Error err = Error::make(kErrorDomain, kErrorSocket, format("%s: %s", what, std::strerror(e)));
    err.userInfo()["errno"] = Value(e);
    return err;
}

}  // namespace

struct Listener::State {
    struct Handler : detail::IoHandler {
        explicit Handler(std::shared_ptr<Listener> l) : listener(std::move(l)) {}
        void onIoEvents(uint32_t) override {
            listener->s_->acceptPeers();
            listener->s_->inbox->deliverHere();
        }
        std::shared_ptr<Listener> listener;
    };

    // An endpoint's server end, watched until its first bytes say who the
    // peer is.
    // It owns the descriptor until it hands it to the connection, so one
    // dropped by cancel() is closed only once no I/O thread looks at it.
    struct EndpointHandler : detail::IoHandler {
        EndpointHandler(std::weak_ptr<Listener> l, int f) : listener(std::move(l)), fd(f) {}
        ~EndpointHandler() override {
            if (fd >= 0) ::close(fd);
        }
        void onIoEvents(uint32_t) override {
            if (auto l = listener.lock()) {
                l->s_->claimEndpoint(*this);
                l->s_->inbox->deliverHere();
            }
        }
        std::weak_ptr<Listener> listener;
        int fd;  // -1 once handed over (one I/O thread at a time: one-shot)
        uint64_t token = 0;
    };

    struct TerminationRelay : detail::TerminationObserver {
        explicit TerminationRelay(std::weak_ptr<detail::Inbox<ListenerEvent>> i) : inbox(std::move(i)) {}
        void terminationImminent() override {
            if (auto i = inbox.lock()) i->push(ListenerEvent{nullptr, kErrorTerminationImminent.value(), nullptr});
        }
        std::weak_ptr<detail::Inbox<ListenerEvent>> inbox;
    };

    State(std::string name, std::shared_ptr<dispatch::Queue> queue)
        : serviceName(std::move(name)),
          inbox(std::make_shared<detail::Inbox<ListenerEvent>>(std::move(queue))) {
        std::lock_guard lock(gStatesMutex);
        gStates.push_back(this);
    }

    ~State() {
        {
            std::lock_guard lock(gStatesMutex);
            std::erase(gStates, this);
        }
        closeSocket();
        closeEndpoints();
        if (spareFd >= 0) ::close(spareFd);
    }

    const std::string serviceName;
    detail::ServiceAddress address;
    const std::shared_ptr<detail::Inbox<ListenerEvent>> inbox;
    std::shared_ptr<TerminationRelay> relay;
    std::weak_ptr<Listener> self;
    std::string path;  // for description()
    bool ownsPath = true;  // false for an adopted socket: its owner keeps the path
    // The socket file this listener put in place, to tell whether its path
    // still names it.
    bool placed = false;
    dev_t placedDevice = 0;
    ino_t placedInode = 0;

    mutable std::mutex mutex;
    int listenFd = -1;
    int lockFd = -1;
    uint64_t token = 0;
    bool activated = false;
    bool cancelled = false;
    uint64_t retryTimer = 0;
    // Limits, and what this listener's connections share under them.
    Limits limits = Limits().resolved();
    std::shared_ptr<detail::Budget> budget =
        std::make_shared<detail::Budget>(limits.maxBufferedBytes, limits.maxBufferedDescriptors);
    const std::shared_ptr<detail::ConnectionCounter> counter = std::make_shared<detail::ConnectionCounter>();

    // Endpoints made and not yet claimed: server end → registration.
    std::map<int, uint64_t> endpoints;
    bool anonymous = false;

    int spareFd = -1;  // given up to accept and close a peer when out of descriptors (under mutex)
    // Only on the accepting thread (accept runs on one I/O thread at a time).
    bool short_ = false;
    Clock::time_point shortageLogged{}, recoveryLogged{};
    uint64_t shortageRefused = 0;

    // False when there is none, and none to be had.
    bool takeSpare() {
        std::lock_guard lock(mutex);
        if (spareFd < 0 && !cancelled) spareFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        return spareFd >= 0;
    }

    // Each reading of every writer's credentials lets connections check
    // that only their peer writes (accepted sockets inherit it).
    void passCredentials() {
        int one = 1;
        if (::setsockopt(listenFd, SOL_SOCKET, SO_PASSCRED, &one, sizeof one) != 0)
            logger().error("%s: cannot have writers' credentials passed: %s", serviceName, std::strerror(errno));
    }

    bool open(Error *error) {
        if (!address.prepare(serviceName, true, error)) return false;
        path = address.path();
        std::string lockName = address.fileName() + ".lock";
        lockFd = ::openat(address.folder(), lockName.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (lockFd < 0) {
            setError(error, socketError("cannot open " + lockName, errno));
            return false;
        }
        if (::flock(lockFd, LOCK_EX | LOCK_NB) != 0) {
            int e = errno;
            if (e == EWOULDBLOCK) {
                setError(error, Error::make(kErrorDomain, kErrorServiceInUse,
                                            format("service %s already has a listener", serviceName)));
            } else {
                setError(error, socketError("cannot lock " + lockName, e));
            }
            return false;
        }
        // Holding the lock, any socket file left is stale.
        if (::unlinkat(address.folder(), address.fileName().c_str(), 0) != 0 && errno != ENOENT) {
            setError(error, socketError("cannot remove the old socket " + address.path(), errno));
            return false;
        }
        listenFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (listenFd < 0) {
            setError(error, socketError("socket", errno));
            return false;
        }
        // Bound and listening under a passing name, then moved into place: a
        // client that sees the socket's file can connect at once.
        const detail::PassingName passing(
            address.path().substr(0, address.path().size() - address.fileName().size() - 1), address.folder());
        ::unlinkat(address.folder(), passing.file.c_str(), 0);
        if (::bind(listenFd, passing.address(), passing.length()) != 0) {
            setError(error, socketError("cannot bind " + address.path(), errno));
            return false;
        }
        passCredentials();
        if (::listen(listenFd, SOMAXCONN) != 0) {
            setError(error, socketError("cannot listen on " + address.path(), errno));
            ::unlinkat(address.folder(), passing.file.c_str(), 0);
            return false;
        }
        if (::renameat(address.folder(), passing.file.c_str(), address.folder(), address.fileName().c_str()) != 0) {
            setError(error, socketError("cannot place the socket " + address.path(), errno));
            ::unlinkat(address.folder(), passing.file.c_str(), 0);
            return false;
        }
        struct stat st {};
        if (::fstatat(address.folder(), address.fileName().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
            placed = true;
            placedDevice = st.st_dev;
            placedInode = st.st_ino;
        }
        return true;
    }

    // Takes fd, which must be a listening Unix stream socket.
    bool adopt(int fd, Error *error) {
        ownsPath = false;
        listenFd = fd;  // closed with the state from here on
        if (!isValidServiceName(serviceName)) {
            setError(error, Error::make(kErrorDomain, kErrorInvalidServiceName,
                                        format("invalid service name \"%s\"", serviceName)));
            return false;
        }
        path = serviceSocketPath(serviceName);
        int domain = 0, type = 0, listening = 0;
        socklen_t len = sizeof domain;
        if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) != 0) {
            setError(error, socketError(format("descriptor %d is not a socket", fd), errno));
            return false;
        }
        len = sizeof type;
        bool ok = ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) == 0;
        len = sizeof listening;
        ok = ok && ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) == 0;
        if (!ok || domain != AF_UNIX || type != SOCK_STREAM || !listening) {
            setError(error, socketError(format("descriptor %d is not a listening Unix stream socket", fd), EINVAL));
            return false;
        }
        // The accept path must never block an I/O thread.
        int flags = ::fcntl(fd, F_GETFL);
        if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0 || ::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
            setError(error, socketError(format("cannot set up descriptor %d", fd), errno));
            return false;
        }
        passCredentials();
        return true;
    }

    void closeSocket() {
        if (listenFd >= 0) {
            ::close(listenFd);
            listenFd = -1;
            if (ownsPath) ::unlinkat(address.folder(), address.fileName().c_str(), 0);
        }
        if (lockFd >= 0) {
            ::close(lockFd);  // releases the service
            lockFd = -1;
        }
    }

    void closeEndpoints() {
        std::map<int, uint64_t> open;
        {
            std::lock_guard lock(mutex);
            open.swap(endpoints);
        }
        for (auto &[fd, token] : open) detail::IoLoop::shared().remove(fd, token);
    }

    Value makeEndpoint(Error *error) {
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) != 0) {
            setError(error, socketError("socketpair", errno));
            return Value();
        }
        // The writer's credentials come with every read, as on accepted sockets.
        int one = 1;
        if (::setsockopt(pair[0], SOL_SOCKET, SO_PASSCRED, &one, sizeof one) != 0) {
            setError(error, socketError("cannot have writers' credentials passed", errno));
            ::close(pair[0]);
            ::close(pair[1]);
            return Value();
        }
        // The client end goes to another process: it must not block there.
        ::fcntl(pair[1], F_SETFL, ::fcntl(pair[1], F_GETFL) & ~O_NONBLOCK);
        std::lock_guard lock(mutex);
        if (cancelled) {
            ::close(pair[0]);
            ::close(pair[1]);
            setError(error, Error::make(kErrorDomain, kErrorSocket, serviceName + ": the listener is cancelled"));
            return Value();
        }
        auto handler = std::make_shared<EndpointHandler>(self, pair[0]);
        // Registered under the mutex, so its first event finds it listed.
        const uint64_t token = detail::IoLoop::shared().add(pair[0], EPOLLIN | EPOLLRDHUP | EPOLLONESHOT, handler);
        if (token == 0) {
            setError(error, socketError("cannot watch an endpoint", errno));
            ::close(pair[1]);
            return Value();
        }
        handler->token = token;
        endpoints.emplace(pair[0], token);
        return Value(std::make_shared<FileDescriptor>(pair[1]));
    }

    // The first bytes on an endpoint name its peer: peeked, not read, so the
    // connection reads them as its first message.
    void claimEndpoint(EndpointHandler &handler) {
        int fd = handler.fd;
        if (fd < 0) return;
        int one = 1, zero = 0;
        const bool pidfds = ::setsockopt(fd, SOL_SOCKET, SO_PASSPIDFD, &one, sizeof one) == 0;
        char byte;
        iovec iov{&byte, 1};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred)) + CMSG_SPACE(sizeof(int)) +
                                      CMSG_SPACE(sizeof(int) * 253)];
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        ssize_t n;
        do {
            n = ::recvmsg(fd, &msg, MSG_PEEK | MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
        } while (n < 0 && errno == EINTR);
        const int e = errno;
        // Later reads carry the credentials alone, as the connection expects.
        if (pidfds) ::setsockopt(fd, SOL_SOCKET, SO_PASSPIDFD, &zero, sizeof zero);
        if (n < 0 && (e == EAGAIN || e == EWOULDBLOCK)) {
            std::lock_guard lock(mutex);
            auto it = endpoints.find(fd);
            if (it != endpoints.end() && it->second == handler.token)
                detail::IoLoop::shared().modify(fd, it->second, EPOLLIN | EPOLLRDHUP | EPOLLONESHOT);
            return;
        }
        std::optional<ucred> cred;
        FileDescriptor pidfd;
        for (cmsghdr *c = n > 0 ? CMSG_FIRSTHDR(&msg) : nullptr; c; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level != SOL_SOCKET) continue;
            const size_t data = c->cmsg_len - CMSG_LEN(0);
            if (c->cmsg_type == SCM_CREDENTIALS && data == sizeof(ucred)) {
                ucred u;
                std::memcpy(&u, CMSG_DATA(c), sizeof u);
                cred = u;
            } else if (c->cmsg_type == SCM_PIDFD && data == sizeof(int)) {
                int p;
                std::memcpy(&p, CMSG_DATA(c), sizeof p);
                pidfd.reset(p);
            } else if (c->cmsg_type == SCM_RIGHTS) {
                // A peek hands out copies of what the message carries.
                for (size_t i = 0; i + sizeof(int) <= data; i += sizeof(int)) {
                    int copy;
                    std::memcpy(&copy, CMSG_DATA(c) + i, sizeof copy);
                    ::close(copy);
                }
            }
        }
        std::shared_ptr<detail::IoHandler> registration;  // may be the handler's last reference
        {
            std::lock_guard lock(mutex);
            auto it = endpoints.find(fd);
            if (it == endpoints.end() || it->second != handler.token) return;  // cancelled meanwhile
            registration = detail::IoLoop::shared().remove(fd, it->second);
            endpoints.erase(it);
        }
        // Closed unused, or the process is on its way out: the handler closes it.
        if (!cred || !beginAccept()) return;
        handler.fd = -1;
        std::shared_ptr<void> accepting(nullptr, [](void *) { endAccept(); });
        Limits limitsNow;
        std::shared_ptr<detail::Budget> budgetNow;
        std::shared_ptr<dispatch::Queue> queue = inbox->queue();
        {
            std::lock_guard lock(mutex);
            limitsNow = limits;
            budgetNow = budget;
        }
        std::string why;
        auto slot = counter->admit(limitsNow, cred->uid, cred->pid, why);
        if (!slot) {
            refuse(*cred, why);
            ::close(fd);
            return;
        }
        auto identity = peerIdentityOfWriter(*cred, std::move(pidfd));
        if (!identity) {  // the shortage's own account belongs to the accepting thread
            refuse(*cred, "out of file descriptors");
            ::close(fd);
            return;
        }
        detail::PeerSetup setup{limitsNow, budgetNow, std::move(slot), true};
        inbox->push(ListenerEvent{Connection::createForPeer(fd, *identity, serviceName, queue, std::move(setup)),
                                  Value(), std::move(accepting)},
                    false);
    }

    void rearm() {
        std::lock_guard lock(mutex);
        if (!cancelled && token) detail::IoLoop::shared().modify(listenFd, token, EPOLLIN | EPOLLONESHOT);
    }

    // Looks at the socket again in a moment rather than spin on a peer that
    // cannot be taken now.
    void retryLater() {
        std::lock_guard lock(mutex);
        if (cancelled || retryTimer) return;
        std::weak_ptr<Listener> weak = self;
        retryTimer = detail::IoLoop::shared().addTimer(Clock::now() + kAcceptRetry, [weak] {
            auto l = weak.lock();
            if (!l) return;
            {
                std::lock_guard lock(l->s_->mutex);
                l->s_->retryTimer = 0;
            }
            l->s_->takeSpare();
            l->s_->rearm();
        });
    }

    // Out of descriptors: the spare one makes room to take the waiting peer
    // off the socket and close it, so it is told at once and nothing spins.
    // False when there was no peer to take, or no spare.
    bool refuseForShortage() {
        if (!takeSpare()) return false;
        int fd;
        {
            std::lock_guard lock(mutex);
            ::close(spareFd);
            spareFd = -1;
            fd = cancelled || listenFd < 0 ? -1 : ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        }
        if (fd >= 0) ::close(fd);
        takeSpare();
        if (fd < 0) return false;
        noteShortage();
        return true;
    }

    // A peer closed for want of descriptors, at accept or for its identity.
    // At the edge of the limit accepts come and go: a line each way at most
    // once per interval.
    void noteShortage() {
        ++shortageRefused;
        short_ = true;
        auto now = Clock::now();
        if (shortageLogged != Clock::time_point{} && now - shortageLogged < kShortageLogInterval) return;
        logger().error("%s: out of file descriptors; closing new connections until some are free (%llu so far)",
                       serviceName, static_cast<unsigned long long>(shortageRefused));
        shortageLogged = now;
    }

    void noteAccepted() {
        if (!short_) return;
        auto now = Clock::now();
        if (recoveryLogged != Clock::time_point{} && now - recoveryLogged < kShortageLogInterval) return;
        logger().notice("%s: accepting connections again (%llu closed for want of descriptors)", serviceName,
                        static_cast<unsigned long long>(shortageRefused));
        recoveryLogged = now;
        short_ = false;
        shortageRefused = 0;
    }

    void refuse(const ucred &cred, const std::string &why) {
        uint64_t skipped = 0;
        AuditToken token{cred.pid, cred.uid, cred.gid, 0};
        if (!RefusalLog::shared().admit(token, &skipped)) return;
        logger().error("%s: refusing a connection from pid %d uid %u: %s%s", serviceName, cred.pid, cred.uid, why,
                       skipped ? format(" (%llu more refused)", static_cast<unsigned long long>(skipped))
                               : std::string());
    }

    void acceptPeers() {
        std::shared_ptr<dispatch::Queue> queue = inbox->queue();
        Limits limitsNow;
        std::shared_ptr<detail::Budget> budgetNow;
        {
            std::lock_guard lock(mutex);
            limitsNow = limits;
            budgetNow = budget;
        }
        for (int i = 0; i < 64; ++i) {
            // On its way out the process takes no one: the launcher starts
            // the next instance for whoever waits on the socket. One that
            // only stopped taking peers for a while may take them again.
            if (!beginAccept()) {
                retryLater();
                return;
            }
            std::shared_ptr<void> accepting(nullptr, [](void *) { endAccept(); });
            int fd;
            {
                std::lock_guard lock(mutex);
                if (cancelled || listenFd < 0) return;
                fd = ::accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            }
            if (fd < 0) {
                int e = errno;
                if (e == EINTR || e == ECONNABORTED) continue;
                if (e == EAGAIN || e == EWOULDBLOCK) break;
                if (outOfDescriptors(e)) {
                    if (refuseForShortage()) continue;
                    if (!takeSpare()) {
                        retryLater();
                        return;
                    }
                    break;
                }
                uint64_t skipped;
                if (RefusalLog::shared().admit(AuditToken{}, &skipped))
                    logger().error("%s: accept failed: %s", serviceName, std::strerror(e));
                if (e == ENOBUFS || e == ENOMEM) {
                    retryLater();
                    return;
                }
                break;
            }
            // The limits need only the credentials; the rest of the identity
            // is read once the peer is let in.
            ucred cred{};
            socklen_t len = sizeof cred;
            if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) {
                logger().error("%s: dropping a peer without credentials", serviceName);
                ::close(fd);
                continue;
            }
            std::string why;
            auto slot = counter->admit(limitsNow, cred.uid, cred.pid, why);
            if (!slot) {
                refuse(cred, why);
                ::close(fd);
                continue;
            }
            // Without descriptors for its pidfd, a peer is not taken on its
            // pid alone.
            auto identity = peerIdentityOfSocket(fd);
            if (!identity) {
                noteShortage();
                ::close(fd);
                continue;
            }
            int passing = 0;
            len = sizeof passing;
            ::getsockopt(fd, SOL_SOCKET, SO_PASSCRED, &passing, &len);
            noteAccepted();
            detail::PeerSetup setup{limitsNow, budgetNow, std::move(slot), passing != 0};
            inbox->push(ListenerEvent{Connection::createForPeer(fd, *identity, serviceName, queue, std::move(setup)),
                                      Value(), std::move(accepting)},
                        false);
        }
        rearm();
    }
};

Listener::Listener(Private, std::unique_ptr<State> state) : s_(std::move(state)) {}

Listener::~Listener() = default;

std::shared_ptr<Listener> Listener::create(std::string serviceName, std::shared_ptr<dispatch::Queue> queue,
                                           Error *error) {
    if (!queue) queue = dispatch::Queue::createSerial("com.ovrin.platform.ipc.listener." + serviceName);
    auto state = std::make_unique<State>(std::move(serviceName), std::move(queue));
    if (!state->open(error)) return nullptr;
    auto listener = std::make_shared<Listener>(Private{}, std::move(state));
    listener->s_->self = listener;
    enrol(listener);
    return listener;
}

std::shared_ptr<Listener> Listener::createWithSocket(int listeningFd, std::string serviceName,
                                                     std::shared_ptr<dispatch::Queue> queue, Error *error) {
    if (!queue) queue = dispatch::Queue::createSerial("com.ovrin.platform.ipc.listener." + serviceName);
    auto state = std::make_unique<State>(std::move(serviceName), std::move(queue));
    if (!state->adopt(listeningFd, error)) return nullptr;
    auto listener = std::make_shared<Listener>(Private{}, std::move(state));
    listener->s_->self = listener;
    enrol(listener);
    return listener;
}

std::shared_ptr<Listener> Listener::createAnonymous(std::string serviceName, std::shared_ptr<dispatch::Queue> queue) {
    if (!queue) queue = dispatch::Queue::createSerial("com.ovrin.platform.ipc.listener." + serviceName);
    auto state = std::make_unique<State>(std::move(serviceName), std::move(queue));
    state->anonymous = true;
    state->ownsPath = false;
    state->path = "(anonymous)";
    auto listener = std::make_shared<Listener>(Private{}, std::move(state));
    listener->s_->self = listener;
    enrol(listener);
    return listener;
}

Value Listener::makeEndpoint(Error *error) { return s_->makeEndpoint(error); }

void Listener::setEventHandler(ListenerHandler handler) { s_->inbox->setHandler(std::move(handler)); }

void Listener::setLimits(const Limits &limits) {
    std::lock_guard lock(s_->mutex);
    s_->limits = limits.resolved();
    // Connections already accepted keep the budget they share.
    s_->budget = std::make_shared<detail::Budget>(s_->limits.maxBufferedBytes, s_->limits.maxBufferedDescriptors);
}

Limits Listener::limits() const {
    std::lock_guard lock(s_->mutex);
    return s_->limits;
}

void Listener::activate() {
    {
        std::lock_guard lock(s_->mutex);
        if (s_->activated || s_->cancelled) return;
        s_->activated = true;
        if (s_->spareFd < 0 && !s_->anonymous) s_->spareFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (!s_->anonymous)
            s_->token = detail::IoLoop::shared().add(s_->listenFd, EPOLLIN | EPOLLONESHOT,
                                                     std::make_shared<State::Handler>(shared_from_this()));
        if (s_->token == 0 && !s_->anonymous) {
            // Nothing would ever serve the socket; ending lets the launcher
            // start the service again when a client next asks.
            logger().error("%s: cannot watch the socket: %s", s_->serviceName, std::strerror(errno));
            std::_Exit(kExitCannotServe);
        }
        s_->relay = std::make_shared<State::TerminationRelay>(s_->inbox);
    }
    detail::IoLoop::shared().observeTermination(s_->relay);
    s_->inbox->activate();
}

void Listener::cancel() {
    auto keep = shared_from_this();  // the registration may hold the last reference
    std::shared_ptr<detail::IoHandler> registration;
    {
        std::lock_guard lock(s_->mutex);
        if (s_->cancelled) return;
        s_->cancelled = true;
        if (s_->token) registration = detail::IoLoop::shared().remove(s_->listenFd, s_->token);
        s_->token = 0;
        if (s_->retryTimer) detail::IoLoop::shared().cancelTimer(s_->retryTimer);
        s_->retryTimer = 0;
        if (s_->spareFd >= 0) ::close(s_->spareFd);
        s_->spareFd = -1;
        s_->closeSocket();
    }
    s_->closeEndpoints();
    s_->inbox->pushFinal(ListenerEvent{nullptr, kErrorConnectionInvalid.value(), nullptr}, true, true);
}

bool noListenerCanBeFound() {
    std::vector<std::shared_ptr<Listener>> listeners;
    {
        std::lock_guard lock(gCensusMutex);
        for (const auto &weak : gCensus)
            if (auto l = weak.lock()) listeners.push_back(std::move(l));
    }
    size_t placed = 0;
    for (const auto &l : listeners) {
        {
            std::lock_guard lock(l->s_->mutex);
            if (l->s_->cancelled) continue;
            if (!l->s_->placed) return false;  // adopted or anonymous: found another way
        }
        // A peer it took may still ask: the process stays for it.
        if (l->s_->counter->open() > 0) return false;
        if (l->isReachable()) return false;
        ++placed;
    }
    return placed > 0;
}

namespace detail {

bool peerWaitsToBeTaken() {
    std::lock_guard lock(gStatesMutex);
    for (const Listener::State *s : gStates) {
        std::lock_guard stateLock(s->mutex);
        if (s->cancelled || s->listenFd < 0) continue;
        pollfd p{s->listenFd, POLLIN, 0};
        if (::poll(&p, 1, 0) > 0 && (p.revents & POLLIN)) return true;
    }
    return false;
}

}  // namespace detail

bool Listener::isReachable() const {
    std::lock_guard lock(s_->mutex);
    if (s_->cancelled) return false;
    if (!s_->placed) return true;
    struct stat st {};
    if (::stat(s_->path.c_str(), &st) != 0) return errno != ENOENT && errno != ENOTDIR;
    return st.st_dev == s_->placedDevice && st.st_ino == s_->placedInode;
}

const std::string &Listener::serviceName() const { return s_->serviceName; }

std::shared_ptr<dispatch::Queue> Listener::queue() const { return s_->inbox->queue(); }

std::string Listener::description() const {
    return format("<listener %s at %s>", s_->serviceName, s_->path);
}

}  // namespace platform::ipc
