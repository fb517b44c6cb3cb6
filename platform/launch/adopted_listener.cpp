/*
 * Polls a listening descriptor on a detached thread, turns each accepted socket into an
 * ipc::Connection carrying its peer's identity, and posts it to a dispatch queue where the handler
 * runs. The owner, the thread and the queued blocks share one reference-counted state, so the
 * descriptors close when the last of them lets go. Cancelling wakes the thread through an eventfd
 * and queues a final event without a peer. The handler belongs in place before activation, since
 * an event delivered without one is dropped.
 */
#include "platform/launch/adopted_listener.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/ipc/connection.h"
#include "platform/ipc/peer_identity.h"
#include "platform/log/log.h"

namespace platform::launch {
namespace {

const log::Handle &logger() {
    static const log::Handle h("com.ovrin.platform.launch", "listener");
    return h;
}

// ipc::Connection makes a peer's connection only for its own Listener. Until
// ipc::Listener can adopt a socket, reach that factory through an explicit
// instantiation, which the language lets name a private member.
using CreateForPeer = std::shared_ptr<ipc::Connection> (*)(int, const ipc::PeerIdentity &, std::string,
                                                           std::shared_ptr<dispatch::Queue>);
struct CreateForPeerTag {
    // Declared here and defined by the instantiation below. Argument-dependent lookup on the tag
    // finds it, which is why it takes a tag it never reads.
    friend CreateForPeer createForPeerOf(CreateForPeerTag);
};
template <CreateForPeer F>
struct CreateForPeerExposer {
    friend CreateForPeer createForPeerOf(CreateForPeerTag) { return F; }
};
template struct CreateForPeerExposer<&ipc::Connection::createForPeer>;

}  // namespace

// The mutex guards handler, activated and cancelled. The other members are set in the constructor,
// before the thread can exist, and are read without it.
struct AdoptedListener::Shared {
    int fd = -1;
    int wake = -1;
    std::string serviceName;
    std::shared_ptr<dispatch::Queue> queue;
    std::mutex mutex;
    ipc::ListenerHandler handler;
    bool activated = false;
    bool cancelled = false;

    ~Shared() {
        if (fd >= 0) ::close(fd);
        if (wake >= 0) ::close(wake);
    }

    static void deliver(const std::shared_ptr<Shared> &s, ipc::ListenerEvent event) {
        s->queue->async([s, event] {
            // The handler is copied under the lock and called outside it, so it may itself call
            // setEventHandler() or cancel() without deadlock.
            ipc::ListenerHandler h;
            {
                std::lock_guard lock(s->mutex);
                h = s->handler;
                if (!event.peer) s->handler = nullptr;  // the last event
            }
            if (h) h(event);
        });
    }

    // The accept thread: until cancelled.
    static void run(std::shared_ptr<Shared> s) {
        for (;;) {
            pollfd fds[2] = {{s->fd, POLLIN, 0}, {s->wake, POLLIN, 0}};
            int r = ::poll(fds, 2, -1);
            if (r < 0 && errno == EINTR) continue;
            // The wake descriptor is looked at before accepting, so after a cancel the peers still
            // waiting are left in the kernel's queue.
            if (r < 0 || (fds[1].revents & POLLIN)) break;
            int peer = ::accept4(s->fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (peer < 0) {
                if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
                logger().error("%s: accept failed: %s", s->serviceName, std::strerror(errno));
                ::usleep(100000);  // out of descriptors: the peer stays queued
                continue;
            }
            auto identity = ipc::peerIdentityOfSocket(peer);
            if (!identity) {
                ::close(peer);
                continue;
            }
            auto connection = createForPeerOf(CreateForPeerTag{})(peer, *identity, s->serviceName, s->queue);
            // Checking the flag and queueing under one lock keeps every peer event ahead of the
            // final one, because cancel() sets the flag under the same mutex before it queues that
            // event.
            std::lock_guard lock(s->mutex);
            if (s->cancelled) return;  // the connection closes the socket
            deliver(s, ipc::ListenerEvent{std::move(connection), Value()});
        }
    }
};

AdoptedListener::AdoptedListener(int fd, std::string serviceName, std::shared_ptr<dispatch::Queue> queue)
    : s_(std::make_shared<Shared>()) {
    s_->fd = fd;
    s_->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    s_->serviceName = std::move(serviceName);
    s_->queue = queue ? std::move(queue)
                      : dispatch::Queue::createSerial("com.ovrin.platform.launch.listener." + s_->serviceName);
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
}

AdoptedListener::~AdoptedListener() { cancel(); }

void AdoptedListener::setEventHandler(ipc::ListenerHandler handler) {
    std::lock_guard lock(s_->mutex);
    s_->handler = std::move(handler);
}

void AdoptedListener::activate() {
    std::lock_guard lock(s_->mutex);
    if (s_->activated || s_->cancelled) return;
    s_->activated = true;
    // The thread gets its own reference to the state, so it can outlive this object.
    std::thread(&Shared::run, s_).detach();
}

void AdoptedListener::cancel() {
    {
        std::lock_guard lock(s_->mutex);
        // A repeated cancel, such as the destructor's after an explicit one, stops here, so the
        // final event is queued once.
        if (s_->cancelled) return;
        s_->cancelled = true;
    }
    // An eventfd takes writes of eight bytes, hence the 64-bit type.
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(s_->wake, &one, sizeof one);
    Shared::deliver(s_, ipc::ListenerEvent{nullptr, ipc::kErrorConnectionInvalid.value()});
}

}  // namespace platform::launch
