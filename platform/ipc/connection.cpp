#include "platform/ipc/connection.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <unordered_map>

#include "platform/base/assert.h"
#include "platform/base/format.h"
#include "platform/ipc/entitlements.h"
#include "platform/ipc/inbox.h"
#include "platform/ipc/io_loop.h"
#include "platform/ipc/service_address.h"
#include "platform/ipc/wire.h"
#include "platform/log/log.h"

namespace platform::ipc {
namespace {

using Clock = std::chrono::steady_clock;

const log::Handle &logger() {
    static const log::Handle h("com.ovrin.platform.ipc", "connection");
    return h;
}

// A peer that stops reading may not make us hold its traffic without end.
constexpr size_t kMaxBacklogBytes = 64u * 1024 * 1024;
// Descriptors that arrived ahead of the frames that claim them.
constexpr size_t kMaxQueuedDescriptors = 4 * wire::kMaxDescriptors;
constexpr size_t kInitialReadBuffer = 16 * 1024;
constexpr size_t kMinReadSpace = 4096;
constexpr size_t kMaxReadBuffer = wire::kHeaderSize + wire::kMaxBodySize + kMinReadSpace;
// Reads per readiness event, so one busy peer does not starve the others.
constexpr int kReadBudget = 16;
constexpr size_t kScratchKeep = 1024 * 1024;

constexpr uint32_t kIn = EPOLLIN | EPOLLRDHUP;

std::atomic<uint64_t> gNextSerial{1};

void putLE64(uint8_t *out, uint64_t v) {
    for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint64_t getLE64(const uint8_t *in) {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= static_cast<uint64_t>(in[i]) << (8 * i);
    return v;
}

// The reply context: the receiving connection's serial and the request's id.
Value makeReplyContext(uint64_t serial, uint64_t id) {
    Bytes b(16);
    putLE64(b.data(), serial);
    putLE64(b.data() + 8, id);
    return Value(std::move(b));
}

bool readReplyContext(const Value &message, uint64_t &serial, uint64_t &id) {
    const Value *ctx = message.get(kReplyContextKey);
    const Bytes *b = ctx ? ctx->asData() : nullptr;
    if (!b || b->size() != 16) return false;
    serial = getLE64(b->data());
    id = getLE64(b->data() + 8);
    return id != 0;
}

ssize_t sendBytes(int fd, const uint8_t *data, size_t length, const wire::Descriptors *fds) {
    iovec iov{const_cast<uint8_t *>(data), length};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * wire::kMaxDescriptors)];
    if (fds && !fds->empty()) {
        size_t n = fds->size();
        msg.msg_control = control;
        msg.msg_controllen = CMSG_SPACE(sizeof(int) * n);
        cmsghdr *c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int) * n);
        for (size_t i = 0; i < n; ++i) {
            int raw = (*fds)[i]->get();
            std::memcpy(CMSG_DATA(c) + i * sizeof(int), &raw, sizeof(int));
        }
    }
    for (;;) {
        ssize_t r = ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (r < 0 && errno == EINTR) continue;
        return r;
    }
}

// One connected socket. A client connection gets a new one at each connect.
struct Channel {
    explicit Channel(int f) : fd(f) {}
    ~Channel() { ::close(fd); }
    Channel(const Channel &) = delete;
    Channel &operator=(const Channel &) = delete;

    const int fd;
    std::atomic<bool> closed{false};

    // Under the connection's mutex.
    uint64_t token = 0;        // I/O registration, 0 when none
    bool reading = false;      // someone holds the reader role
    bool syncReading = false;  // ...a thread waiting for a synchronous reply
    uint32_t armed = 0;        // the registration's events (0: a one-shot that fired)
    bool wantOut = false;      // the backlog waits for the socket to drain

    // Only for the holder of the reader role.
    Bytes rbuf;
    size_t rbegin = 0, rend = 0;
    std::deque<std::shared_ptr<FileDescriptor>> rfds;

    // Under writeMutex (taken before the connection's mutex).
    struct Out {
        Bytes bytes;
        size_t offset = 0;
        wire::Descriptors fds;
        bool fdsSent = false;
    };
    std::mutex writeMutex;
    std::deque<Out> backlog;
    size_t backlogBytes = 0;
};

struct SyncWaiter {
    std::atomic<bool> done{false};
    Value result;  // under the connection's mutex
};

struct Pending {
    std::shared_ptr<dispatch::Queue> queue;
    ReplyHandler handler;
    SyncWaiter *waiter = nullptr;
};

enum class Cause { PeerClosed, Fault, Cancel };

// Deliveries an I/O thread holds back until it has let go of the socket, to
// make them on its own thread (see IoLoop).
struct Deferred {
    std::vector<std::pair<std::shared_ptr<dispatch::Queue>, dispatch::Block>> replies;
};

}  // namespace

struct Connection::State {
    enum class Phase { Idle, Connected, Interrupted, Invalid };

    struct ChannelHandler : detail::IoHandler {
        ChannelHandler(std::shared_ptr<Connection> c, std::shared_ptr<Channel> ch)
            : connection(std::move(c)), channel(std::move(ch)) {}
        void onIoEvents(uint32_t events) override { connection->s_->onIo(channel, events); }
        std::shared_ptr<Connection> connection;
        std::shared_ptr<Channel> channel;
    };

    struct TerminationRelay : detail::TerminationObserver {
        explicit TerminationRelay(std::weak_ptr<detail::Inbox<Value>> i) : inbox(std::move(i)) {}
        void terminationImminent() override {
            if (auto i = inbox.lock()) i->push(kErrorTerminationImminent.value());
        }
        std::weak_ptr<detail::Inbox<Value>> inbox;
    };

    State(bool client, std::string name, std::shared_ptr<dispatch::Queue> queue)
        : isClient(client),
          serviceName(std::move(name)),
          serial(gNextSerial.fetch_add(1)),
          inbox(std::make_shared<detail::Inbox<Value>>(std::move(queue))) {}

    const bool isClient;
    const std::string serviceName;
    const uint64_t serial;
    std::weak_ptr<Connection> self;
    const std::shared_ptr<detail::Inbox<Value>> inbox;
    std::shared_ptr<TerminationRelay> relay;

    std::mutex connectMutex;  // taken before mutex
    mutable std::mutex mutex;
    std::condition_variable cv;
    Phase phase = Phase::Idle;
    std::shared_ptr<Channel> channel;
    bool activated = false;
    uint64_t nextId = 1;
    std::unordered_map<uint64_t, Pending> pending;
    PeerIdentity peer;
    int syncWaiters = 0;

    std::string describe() const {
        std::lock_guard lock(mutex);
        return describeLocked();
    }
    std::string describeLocked() const {
        if (phase == Phase::Connected || peer.pid > 0)
            return format("<connection %s%s, peer %@>", isClient ? "to " : "from client of ",
                          serviceName, peer);
        return format("<connection %s%s>", isClient ? "to " : "from client of ", serviceName);
    }

    // Registration

    // The events the registration should wait for now (always one-shot, as
    // the I/O threads share the epoll set). While a thread waiting for a
    // synchronous reply reads the socket itself, the I/O threads keep out:
    // the registration then waits for no input, and a hang-up reaches it at
    // most once.
    uint32_t wantedLocked(const Channel &ch) const {
        uint32_t m = ch.syncReading ? EPOLLONESHOT : kIn | EPOLLONESHOT;
        if (ch.wantOut) m |= EPOLLOUT;
        return m;
    }

    void rearmLocked(Channel &ch) {
        if (ch.closed || ch.token == 0) return;
        uint32_t want = wantedLocked(ch);
        if (want == ch.armed || (want == EPOLLONESHOT && ch.armed == 0)) return;
        detail::IoLoop::shared().modify(ch.fd, ch.token, want);
        ch.armed = want;
    }

    void registerLocked(const std::shared_ptr<Channel> &ch) {
        if (ch->token != 0 || ch->closed) return;
        auto conn = self.lock();
        PLATFORM_ASSERT(conn);
        uint32_t want = wantedLocked(*ch);
        ch->token = detail::IoLoop::shared().add(ch->fd, want,
                                                 std::make_shared<ChannelHandler>(std::move(conn), ch));
        if (ch->token == 0) {
            logger().error("%s: cannot watch the socket: %s", describeLocked(), std::strerror(errno));
            return;
        }
        ch->armed = want;
    }

    // Teardown

    void teardown(const std::shared_ptr<Channel> &ch, Cause cause, const std::string &why) {
        auto keep = self.lock();  // the registration may hold the last reference
        std::shared_ptr<detail::IoHandler> registration;
        std::vector<Pending> failed;
        ErrorEvent error = kErrorConnectionInvalid;
        {
            std::lock_guard lock(mutex);
            if (cause == Cause::Cancel) {
                if (phase == Phase::Invalid) return;
            } else if (!ch || ch != channel || ch->closed) {
                return;  // that socket is already gone
            }
            if (!why.empty()) logger().error("%s: %s", describeLocked(), why);
            if (channel) {
                channel->closed = true;
                if (channel->token) registration = detail::IoLoop::shared().remove(channel->fd, channel->token);
                channel->token = 0;
                ::shutdown(channel->fd, SHUT_RDWR);  // wakes a thread polling it
                channel.reset();
            }
            bool forGood = cause == Cause::Cancel || !isClient;
            phase = forGood ? Phase::Invalid : Phase::Interrupted;
            error = forGood ? kErrorConnectionInvalid : kErrorConnectionInterrupted;
            for (auto &[id, p] : pending) {
                if (p.waiter) {
                    p.waiter->result = error.value();
                    p.waiter->done = true;
                } else {
                    failed.push_back(std::move(p));
                }
            }
            pending.clear();
            cv.notify_all();
            if (forGood)
                inbox->pushFinal(error.value(), cause == Cause::Cancel, cause == Cause::Cancel);
            else
                inbox->push(error.value());
        }
        deliverFailures(failed, error);
    }

    static void deliverFailures(std::vector<Pending> &failed, const ErrorEvent &error) {
        for (auto &p : failed) {
            Value e = error.value();
            p.queue->async([h = std::move(p.handler), e] { h(e); });
        }
    }

    // Reading (only by the holder of the reader role)

    // Reads what the socket has; returns false once the channel is closed.
    bool readAvailable(const std::shared_ptr<Channel> &ch, SyncWaiter *waiter, int budget,
                       Deferred *deferred = nullptr) {
        Channel &c = *ch;
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * wire::kMaxDescriptors)];
        for (int i = 0; i < budget; ++i) {
            if (c.rbuf.size() - c.rend < kMinReadSpace) {
                if (c.rbegin > 0) {
                    std::memmove(c.rbuf.data(), c.rbuf.data() + c.rbegin, c.rend - c.rbegin);
                    c.rend -= c.rbegin;
                    c.rbegin = 0;
                }
                if (c.rbuf.size() - c.rend < kMinReadSpace) {
                    size_t grown = std::max(kInitialReadBuffer, c.rbuf.size() * 2);
                    c.rbuf.resize(std::min(grown, kMaxReadBuffer));
                }
            }
            size_t space = c.rbuf.size() - c.rend;
            iovec iov{c.rbuf.data() + c.rend, space};
            msghdr msg{};
            msg.msg_iov = &iov;
            msg.msg_iovlen = 1;
            msg.msg_control = control;
            msg.msg_controllen = sizeof control;
            ssize_t n = ::recvmsg(c.fd, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
            if (n < 0) {
                if (errno == EINTR) continue;
                if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
                int e = errno;
                teardown(ch, Cause::PeerClosed,
                         c.closed ? std::string() : format("read failed: %s", std::strerror(e)));
                return false;
            }
            for (cmsghdr *cm = CMSG_FIRSTHDR(&msg); cm; cm = CMSG_NXTHDR(&msg, cm)) {
                if (cm->cmsg_level != SOL_SOCKET || cm->cmsg_type != SCM_RIGHTS) continue;
                size_t count = (cm->cmsg_len - CMSG_LEN(0)) / sizeof(int);
                for (size_t k = 0; k < count; ++k) {
                    int raw;
                    std::memcpy(&raw, CMSG_DATA(cm) + k * sizeof(int), sizeof(int));
                    c.rfds.push_back(std::make_shared<FileDescriptor>(raw));
                }
            }
            if (msg.msg_flags & MSG_CTRUNC) return fault(ch, "descriptors lost in transit");
            if (c.rfds.size() > kMaxQueuedDescriptors) return fault(ch, "descriptors without frames");
            if (n == 0) {
                bool partial = c.rend > c.rbegin;
                teardown(ch, partial ? Cause::Fault : Cause::PeerClosed,
                         partial ? format("closing: truncated frame (%u bytes) at end of stream",
                                          c.rend - c.rbegin)
                                 : std::string());
                return false;
            }
            c.rend += static_cast<size_t>(n);
            if (!processFrames(ch, deferred)) return false;
            if (waiter && waiter->done) return true;
            if (static_cast<size_t>(n) < space) return true;  // drained for now
        }
        return true;
    }

    bool fault(const std::shared_ptr<Channel> &ch, const std::string &why) {
        teardown(ch, Cause::Fault, "closing: " + why);
        return false;
    }

    bool processFrames(const std::shared_ptr<Channel> &ch, Deferred *deferred) {
        Channel &c = *ch;
        while (c.rend - c.rbegin >= wire::kHeaderSize) {
            Error error;
            const uint8_t *start = c.rbuf.data() + c.rbegin;
            auto header = wire::readHeader({start, wire::kHeaderSize}, &error);
            if (!header) return fault(ch, error.localizedDescription());
            size_t total = wire::kHeaderSize + header->length;
            if (c.rend - c.rbegin < total) break;
            if (c.rfds.size() < header->descriptorCount) return fault(ch, "frame without its descriptors");
            wire::Descriptors fds;
            fds.reserve(header->descriptorCount);
            for (uint16_t k = 0; k < header->descriptorCount; ++k) {
                fds.push_back(std::move(c.rfds.front()));
                c.rfds.pop_front();
            }
            auto message = wire::decodeValue({start + wire::kHeaderSize, header->length}, fds, &error);
            c.rbegin += total;
            if (!message) return fault(ch, error.localizedDescription());
            if (!message->isDictionary()) return fault(ch, "message is not a dictionary");
            if (message->contains(kErrorKey) || message->contains(kReplyContextKey))
                return fault(ch, "message uses a reserved key");
            route(ch, *header, std::move(*message), deferred);
        }
        if (c.rbegin == c.rend) {
            c.rbegin = c.rend = 0;
            if (c.rbuf.size() > kInitialReadBuffer * 64) Bytes().swap(c.rbuf);
        }
        return true;
    }

    void route(const std::shared_ptr<Channel> &ch, const wire::Header &header, Value message,
               Deferred *deferred) {
        if (header.flags & wire::kFlagWantsReply)
            message.set(kReplyContextKey, makeReplyContext(serial, header.messageId));
        std::unique_lock lock(mutex);
        if (ch != channel) return;
        if (header.replyTo == 0) {
            inbox->push(std::move(message), deferred == nullptr);
            return;
        }
        auto it = pending.find(header.replyTo);
        if (it == pending.end()) {
            lock.unlock();
            logger().debug("%s: dropping a reply to %llu, which nobody awaits", describe(),
                           static_cast<unsigned long long>(header.replyTo));
            return;
        }
        Pending p = std::move(it->second);
        pending.erase(it);
        if (p.waiter) {
            p.waiter->result = std::move(message);
            p.waiter->done = true;
            cv.notify_all();
            return;
        }
        lock.unlock();
        dispatch::Block deliver = [h = std::move(p.handler), m = std::move(message)] { h(m); };
        if (deferred)
            deferred->replies.emplace_back(std::move(p.queue), std::move(deliver));
        else
            p.queue->async(std::move(deliver));
    }

    // The I/O thread's side.
    void onIo(const std::shared_ptr<Channel> &ch, uint32_t events) {
        bool reader = false;
        {
            std::lock_guard lock(mutex);
            if (ch->closed) return;
            ch->armed = 0;  // the one-shot registration fired
            if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) {
                if (!ch->reading) {
                    ch->reading = true;
                    reader = true;
                } else {
                    // Another reader holds the socket; it sees input and
                    // hang-ups itself and re-arms when it lets go.
                    return;
                }
            }
        }
        bool open = true;
        Deferred deferred;
        if (reader) open = readAvailable(ch, nullptr, kReadBudget, &deferred);
        if (open && (events & EPOLLOUT)) open = flush(ch);
        {
            std::lock_guard lock(mutex);
            if (reader) {
                ch->reading = false;
                if (syncWaiters > 0) cv.notify_all();
            }
            rearmLocked(*ch);
        }
        for (auto &[queue, deliver] : deferred.replies) detail::deliverOn(queue, std::move(deliver));
        inbox->deliverHere();
    }

    // Writing

    bool writeFrame(const std::shared_ptr<Channel> &ch, Bytes &frame, wire::Descriptors &fds) {
        std::unique_lock w(ch->writeMutex);
        if (ch->closed) return false;
        Channel::Out out;
        if (ch->backlog.empty()) {
            ssize_t n = sendBytes(ch->fd, frame.data(), frame.size(), &fds);
            if (n == static_cast<ssize_t>(frame.size())) return true;
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
                int e = errno;
                w.unlock();
                teardown(ch, Cause::PeerClosed,
                         e == EPIPE || e == ECONNRESET ? std::string()
                                                       : format("write failed: %s", std::strerror(e)));
                return false;
            }
            size_t sent = n < 0 ? 0 : static_cast<size_t>(n);
            out.bytes.assign(frame.begin() + static_cast<ptrdiff_t>(sent), frame.end());
            out.fdsSent = sent > 0;
            if (!out.fdsSent) out.fds = std::move(fds);
        } else {
            out.bytes = frame;
            out.fds = std::move(fds);
        }
        ch->backlogBytes += out.bytes.size();
        ch->backlog.push_back(std::move(out));
        if (ch->backlogBytes > kMaxBacklogBytes) {
            w.unlock();
            teardown(ch, Cause::Fault, "closing: the peer does not read its messages");
            return false;
        }
        std::lock_guard lock(mutex);
        if (!ch->wantOut) {
            ch->wantOut = true;
            rearmLocked(*ch);
        }
        return true;
    }

    bool flush(const std::shared_ptr<Channel> &ch) {
        std::unique_lock w(ch->writeMutex);
        while (!ch->backlog.empty()) {
            Channel::Out &out = ch->backlog.front();
            ssize_t n = sendBytes(ch->fd, out.bytes.data() + out.offset, out.bytes.size() - out.offset,
                                  out.fdsSent ? nullptr : &out.fds);
            if (n < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK) break;
                w.unlock();
                teardown(ch, Cause::PeerClosed, std::string());
                return false;
            }
            if (n > 0) {
                out.fdsSent = true;
                out.fds.clear();
            }
            out.offset += static_cast<size_t>(n);
            ch->backlogBytes -= static_cast<size_t>(n);
            if (out.offset == out.bytes.size()) ch->backlog.pop_front();
        }
        std::lock_guard lock(mutex);
        ch->wantOut = !ch->backlog.empty();
        return true;
    }

    // Connecting (client connections)

    std::shared_ptr<Channel> channelForSend(ErrorEvent &failure) {
        {
            std::lock_guard lock(mutex);
            if (phase == Phase::Connected) return channel;
            if (phase == Phase::Invalid || !isClient) {
                failure = kErrorConnectionInvalid;
                return nullptr;
            }
        }
        std::lock_guard connecting(connectMutex);
        Phase before;
        {
            std::lock_guard lock(mutex);
            if (phase == Phase::Connected) return channel;
            if (phase == Phase::Invalid) {
                failure = kErrorConnectionInvalid;
                return nullptr;
            }
            before = phase;
        }
        Error error;
        int fd = connectToService(error);
        if (fd < 0) {
            if (before == Phase::Idle) {
                // The service refused the first connect: over for good.
                logger().error("%s: %s", describe(), error.localizedDescription());
                teardown(nullptr, Cause::Cancel, std::string());
                failure = kErrorConnectionInvalid;
            } else {
                logger().info("%s: %s", describe(), error.localizedDescription());
                failure = kErrorConnectionInterrupted;
            }
            return nullptr;
        }
        auto identity = peerIdentityOfSocket(fd);
        auto ch = std::make_shared<Channel>(fd);
        std::lock_guard lock(mutex);
        if (phase == Phase::Invalid) {  // cancelled meanwhile
            failure = kErrorConnectionInvalid;
            return nullptr;
        }
        channel = ch;
        phase = Phase::Connected;
        peer = identity.value_or(PeerIdentity{});
        if (activated) registerLocked(ch);
        return ch;
    }

    int connectToService(Error &error) {
        detail::ServiceAddress address;
        if (!address.prepare(serviceName, false, &error)) return -1;
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            error = Error::make(kErrorDomain, kErrorSocket, format("socket: %s", std::strerror(errno)));
            return -1;
        }
        int r;
        do {
            r = ::connect(fd, address.address(), address.length());
        } while (r != 0 && errno == EINTR);
        if (r != 0) {
            int e = errno;
            ::close(fd);
            error = Error::make(kErrorDomain, kErrorSocket,
                                format("cannot connect to %s: %s", address.path(), std::strerror(e)));
            error.userInfo()["errno"] = Value(e);
            return -1;
        }
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        return fd;
    }

    // Sending

    // Sends the message; with a pending entry, registers it for the reply.
    // Returns the failure when nothing was sent and no entry registered; once
    // an entry is registered, teardown answers it if the write fails.
    std::optional<ErrorEvent> submit(const Value &message, Pending *entry, std::shared_ptr<Channel> *used,
                                     uint64_t *idOut) {
        if (!message.isDictionary()) {
            logger().error("%s: not sending a message that is not a dictionary", describe());
            return kErrorMessageInvalid;
        }
        if (message.contains(kErrorKey)) {
            logger().error("%s: not sending an error event as a message", describe());
            return kErrorMessageInvalid;
        }
        uint64_t replyTo = 0;
        uint64_t ctxSerial, ctxId;
        // A reply context from another connection is not ours to answer.
        if (readReplyContext(message, ctxSerial, ctxId) && ctxSerial == serial) replyTo = ctxId;

        thread_local Bytes frame;
        thread_local wire::Descriptors fds;
        frame.resize(wire::kHeaderSize);
        fds.clear();
        Error error;
        bool encoded = wire::encodeValue(message, frame, fds, &error, kReplyContextKey);
        if (encoded && frame.size() - wire::kHeaderSize > wire::kMaxBodySize) {
            error = Error::make(kErrorDomain, kErrorEncoding, "message larger than the frame limit");
            encoded = false;
        }
        if (encoded && fds.size() > wire::kMaxDescriptors) {
            error = Error::make(kErrorDomain, kErrorEncoding, "message carries too many descriptors");
            encoded = false;
        }
        auto release = [&] {
            fds.clear();
            if (frame.capacity() > kScratchKeep) Bytes().swap(frame);
        };
        if (!encoded) {
            logger().error("%s: cannot send message: %s", describe(), error.localizedDescription());
            release();
            return kErrorMessageInvalid;
        }

        ErrorEvent failure = kErrorConnectionInvalid;
        std::shared_ptr<Channel> ch = channelForSend(failure);
        if (!ch) {
            release();
            return failure;
        }
        wire::Header header;
        {
            std::lock_guard lock(mutex);
            if (ch != channel || ch->closed) {
                release();
                return phase == Phase::Invalid ? kErrorConnectionInvalid : kErrorConnectionInterrupted;
            }
            header.messageId = nextId++;
            if (entry) pending.emplace(header.messageId, std::move(*entry));
        }
        header.length = static_cast<uint32_t>(frame.size() - wire::kHeaderSize);
        header.flags = entry ? wire::kFlagWantsReply : 0;
        header.descriptorCount = static_cast<uint16_t>(fds.size());
        header.replyTo = replyTo;
        wire::writeHeader(header, frame.data());
        if (used) *used = ch;
        if (idOut) *idOut = header.messageId;
        bool written = writeFrame(ch, frame, fds);
        release();
        if (!written && !entry) {
            std::lock_guard lock(mutex);
            return phase == Phase::Invalid ? kErrorConnectionInvalid : kErrorConnectionInterrupted;
        }
        return std::nullopt;
    }

    // Waits for a synchronous reply, reading the socket itself when nobody
    // else does, so the reply needs no hop through the I/O thread.
    Value awaitReply(const std::shared_ptr<Channel> &ch, uint64_t id, SyncWaiter &waiter,
                     Clock::time_point deadline) {
        std::unique_lock lock(mutex);
        ++syncWaiters;
        for (;;) {
            if (waiter.done) {
                --syncWaiters;
                return std::move(waiter.result);
            }
            if (Clock::now() >= deadline) {
                pending.erase(id);
                --syncWaiters;
                return kErrorReplyTimedOut.value();
            }
            if (ch == channel && !ch->closed && !ch->reading) {
                ch->reading = true;
                ch->syncReading = true;
                rearmLocked(*ch);  // the I/O thread stays out while we read
                lock.unlock();
                readUntilReply(ch, waiter, deadline);
                lock.lock();
                ch->reading = false;
                ch->syncReading = false;
                rearmLocked(*ch);
                if (syncWaiters > 1) cv.notify_all();
                continue;
            }
            cv.wait_until(lock, deadline);
        }
    }

    // Waits in ppoll rather than a blocking read: a poll wait is woken only
    // for input, not each time the peer drains what we sent.
    void readUntilReply(const std::shared_ptr<Channel> &ch, SyncWaiter &waiter, Clock::time_point deadline) {
        while (!waiter.done && !ch->closed) {
            auto left = deadline - Clock::now();
            if (left <= Clock::duration::zero()) return;
            auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
            timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
            pollfd p{ch->fd, POLLIN, 0};
            int r = ::ppoll(&p, 1, &ts, nullptr);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) return;
            if (!readAvailable(ch, &waiter, 1 << 20)) return;
        }
    }

    void failPendingOnDestruction() {
        std::vector<Pending> failed;
        {
            std::lock_guard lock(mutex);
            for (auto &[id, p] : pending)
                if (!p.waiter) failed.push_back(std::move(p));
            pending.clear();
        }
        deliverFailures(failed, kErrorConnectionInvalid);
    }
};

// Connection

Connection::Connection(Private, std::unique_ptr<State> state) : s_(std::move(state)) {}

Connection::~Connection() { s_->failPendingOnDestruction(); }

std::shared_ptr<Connection> Connection::createForService(std::string serviceName,
                                                         std::shared_ptr<dispatch::Queue> queue,
                                                         Error *error) {
    if (!isValidServiceName(serviceName)) {
        setError(error, Error::make(kErrorDomain, kErrorInvalidServiceName,
                                    format("invalid service name \"%s\"", serviceName)));
        return nullptr;
    }
    if (!queue) queue = dispatch::Queue::createSerial("com.ovrin.platform.ipc.connection." + serviceName);
    auto c = std::make_shared<Connection>(Private{}, std::make_unique<State>(true, std::move(serviceName),
                                                                             std::move(queue)));
    c->s_->self = c;
    return c;
}

std::shared_ptr<Connection> Connection::createForPeer(int fd, const PeerIdentity &peer,
                                                      std::string serviceName,
                                                      std::shared_ptr<dispatch::Queue> queue) {
    auto c = std::make_shared<Connection>(Private{}, std::make_unique<State>(false, std::move(serviceName),
                                                                             std::move(queue)));
    c->s_->self = c;
    c->s_->channel = std::make_shared<Channel>(fd);
    c->s_->phase = State::Phase::Connected;
    c->s_->peer = peer;
    return c;
}

void Connection::setEventHandler(EventHandler handler) { s_->inbox->setHandler(std::move(handler)); }

void Connection::setTargetQueue(std::shared_ptr<dispatch::Queue> queue) { s_->inbox->setQueue(std::move(queue)); }

std::shared_ptr<dispatch::Queue> Connection::queue() const { return s_->inbox->queue(); }

void Connection::activate() {
    {
        std::lock_guard lock(s_->mutex);
        if (s_->activated) return;
        s_->activated = true;
        if (s_->phase == State::Phase::Connected) s_->registerLocked(s_->channel);
        s_->relay = std::make_shared<State::TerminationRelay>(s_->inbox);
    }
    detail::IoLoop::shared().observeTermination(s_->relay);
    s_->inbox->activate();
}

void Connection::cancel() { s_->teardown(nullptr, Cause::Cancel, std::string()); }

bool Connection::send(const Value &message) { return !s_->submit(message, nullptr, nullptr, nullptr); }

void Connection::sendWithReply(const Value &message, std::shared_ptr<dispatch::Queue> queue,
                               ReplyHandler handler) {
    PLATFORM_ASSERT(handler);
    Pending entry;
    entry.queue = queue ? std::move(queue) : s_->inbox->queue();
    entry.handler = handler;
    auto q = entry.queue;
    if (auto failure = s_->submit(message, &entry, nullptr, nullptr)) {
        Value e = failure->value();
        q->async([handler = std::move(handler), e] { handler(e); });
    }
}

Value Connection::sendWithReplySync(const Value &message, std::chrono::nanoseconds timeout) {
    auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout);
    SyncWaiter waiter;
    Pending entry;
    entry.waiter = &waiter;
    std::shared_ptr<Channel> ch;
    uint64_t id = 0;
    if (auto failure = s_->submit(message, &entry, &ch, &id)) return failure->value();
    return s_->awaitReply(ch, id, waiter, deadline);
}

PeerIdentity Connection::peer() const {
    std::lock_guard lock(s_->mutex);
    return s_->peer;
}

Value Connection::entitlement(std::string_view name) const {
    return EntitlementPolicy::shared().entitlement(peer().executable, name);
}

bool Connection::hasEntitlement(std::string_view name) const {
    return entitlement(name).asBool().value_or(false);
}

const std::string &Connection::serviceName() const { return s_->serviceName; }

std::string Connection::description() const { return s_->describe(); }

Value createReply(const Value &request) {
    const Value *ctx = request.get(kReplyContextKey);
    uint64_t serial, id;
    if (!ctx || !readReplyContext(request, serial, id)) return Value();
    Value::Dictionary reply;
    reply.emplace(kReplyContextKey, *ctx);
    return Value(std::move(reply));
}

}  // namespace platform::ipc
