#include "platform/ipc/listener.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "platform/base/format.h"
#include "platform/ipc/inbox.h"
#include "platform/ipc/io_loop.h"
#include "platform/ipc/service_address.h"
#include "platform/log/log.h"

namespace platform::ipc {
namespace {

const log::Handle &logger() {
    static const log::Handle h("com.ovrin.platform.ipc", "listener");
    return h;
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

    struct TerminationRelay : detail::TerminationObserver {
        explicit TerminationRelay(std::weak_ptr<detail::Inbox<ListenerEvent>> i) : inbox(std::move(i)) {}
        void terminationImminent() override {
            if (auto i = inbox.lock()) i->push(ListenerEvent{nullptr, kErrorTerminationImminent.value()});
        }
        std::weak_ptr<detail::Inbox<ListenerEvent>> inbox;
    };

    State(std::string name, std::shared_ptr<dispatch::Queue> queue)
        : serviceName(std::move(name)),
          inbox(std::make_shared<detail::Inbox<ListenerEvent>>(std::move(queue))) {}

    ~State() { closeSocket(); }

    const std::string serviceName;
    detail::ServiceAddress address;
    const std::shared_ptr<detail::Inbox<ListenerEvent>> inbox;
    std::shared_ptr<TerminationRelay> relay;
    std::weak_ptr<Listener> self;
    std::string path;  // for description()
    bool ownsPath = true;  // false for an adopted socket: its owner keeps the path

    mutable std::mutex mutex;
    int listenFd = -1;
    int lockFd = -1;
    uint64_t token = 0;
    bool activated = false;
    bool cancelled = false;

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
        if (::bind(listenFd, address.address(), address.length()) != 0) {
            setError(error, socketError("cannot bind " + address.path(), errno));
            return false;
        }
        if (::listen(listenFd, SOMAXCONN) != 0) {
            setError(error, socketError("cannot listen on " + address.path(), errno));
            return false;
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

    void rearm() {
        std::lock_guard lock(mutex);
        if (!cancelled && token) detail::IoLoop::shared().modify(listenFd, token, EPOLLIN | EPOLLONESHOT);
    }

    void acceptPeers() {
        std::shared_ptr<dispatch::Queue> queue = inbox->queue();
        for (int i = 0; i < 64; ++i) {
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
                logger().error("%s: accept failed: %s", serviceName, std::strerror(e));
                if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) {
                    // Out of resources: the waiting peer stays ready, so look
                    // again in a moment rather than spin.
                    std::weak_ptr<Listener> weak = self;
                    dispatch::Queue::global()->after(std::chrono::milliseconds(100), [weak] {
                        if (auto l = weak.lock()) l->s_->rearm();
                    });
                    return;
                }
                break;
            }
            auto identity = peerIdentityOfSocket(fd);
            if (!identity) {
                logger().error("%s: dropping a peer without credentials", serviceName);
                ::close(fd);
                continue;
            }
            inbox->push(ListenerEvent{Connection::createForPeer(fd, *identity, serviceName, queue), Value()},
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
    return listener;
}

std::shared_ptr<Listener> Listener::createWithSocket(int listeningFd, std::string serviceName,
                                                     std::shared_ptr<dispatch::Queue> queue, Error *error) {
    if (!queue) queue = dispatch::Queue::createSerial("com.ovrin.platform.ipc.listener." + serviceName);
    auto state = std::make_unique<State>(std::move(serviceName), std::move(queue));
    if (!state->adopt(listeningFd, error)) return nullptr;
    auto listener = std::make_shared<Listener>(Private{}, std::move(state));
    listener->s_->self = listener;
    return listener;
}

void Listener::setEventHandler(ListenerHandler handler) { s_->inbox->setHandler(std::move(handler)); }

void Listener::activate() {
    {
        std::lock_guard lock(s_->mutex);
        if (s_->activated || s_->cancelled) return;
        s_->activated = true;
        s_->token = detail::IoLoop::shared().add(s_->listenFd, EPOLLIN | EPOLLONESHOT,
                                                 std::make_shared<State::Handler>(shared_from_this()));
        if (s_->token == 0)
            logger().error("%s: cannot watch the socket: %s", s_->serviceName, std::strerror(errno));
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
        s_->closeSocket();
    }
    s_->inbox->pushFinal(ListenerEvent{nullptr, kErrorConnectionInvalid.value()}, true, true);
}

const std::string &Listener::serviceName() const { return s_->serviceName; }

std::shared_ptr<dispatch::Queue> Listener::queue() const { return s_->inbox->queue(); }

std::string Listener::description() const {
    return format("<listener %s at %s>", s_->serviceName, s_->path);
}

}  // namespace platform::ipc
