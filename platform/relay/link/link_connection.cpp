#include "platform/relay/link/link_connection.h"

#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "platform/dispatch/backlog.h"
#include "platform/log/log.h"
#include "platform/relay/link/link_frame.h"
#include "platform/relay/relay_errors.h"

namespace platform::relay::link {

namespace {
const log::Handle &logger() {
    static const log::Handle h("com.ovrin.relay", "link");
    return h;
}

thread_local bool framesFollow = false;
}  // namespace

bool LinkConnection::moreFramesFollow() { return framesFollow; }

struct LinkConnection::State {
    int fd = -1;
    std::shared_ptr<dispatch::Queue> queue;
    std::string label;
    FrameHandler onFrame;
    CloseHandler onClose;
    pid_t onlyWriter = -1;

    // Bytes to write, or messages the writer makes into frames first; size
    // is what it counts towards outBytes.
    struct Out {
        Bytes bytes;
        std::vector<LinkMessage> messages;
        size_t size = 0;
    };

    mutable std::mutex mutex;
    std::condition_variable cv;
    std::deque<Out> out;
    Bytes held;  // frames the next send carries ahead of its own
    size_t outOffset = 0;  // bytes of out.front() already written
    size_t outBytes = 0;
    bool writerBusy = false;
    bool closed = false;
    bool writeEnded = false;  // a write failed: the peer has gone
    bool started = false;
    std::atomic<bool> handedOn{false};  // a read's frames wait on the queue

    ~State() {
        if (fd >= 0) ::close(fd);
    }

    void closeLocked() {
        if (closed) return;
        closed = true;
        ::shutdown(fd, SHUT_RDWR);
        out.clear();
        outBytes = 0;
        held.clear();
        cv.notify_all();
    }

    // Puts the held frames ahead of bytes (or on the writer's list ahead of
    // what follows when bytes are many: copied, they would cost more than a
    // write of their own).
    void takeHeldLocked(Bytes *bytes) {
        if (held.empty()) return;
        if (bytes && bytes->size() <= kHeldCarryLimit) {
            held.insert(held.end(), bytes->begin(), bytes->end());
            bytes->swap(held);
            held.clear();
            return;
        }
        const size_t size = held.size();
        outBytes += size;
        out.push_back(Out{std::move(held), {}, size});
        held = Bytes();
        cv.notify_all();
    }
    static constexpr size_t kHeldCarryLimit = 64 * 1024;

    // A write failed: the peer has gone. Nothing more goes out, but what it
    // wrote before it went (its last frame may be an unpair) is still read
    // and handed on; the reader ends the link at the end of it.
    void writeFailedLocked() {
        if (closed || writeEnded) return;
        writeEnded = true;
        ::shutdown(fd, SHUT_WR);
        out.clear();
        outBytes = 0;
        held.clear();
        cv.notify_all();
    }

    // Leaves out to the writer; a peer that has left too much unread is cut off.
    bool queueLocked(Out item, const std::string &label) {
        outBytes += item.size;
        out.push_back(std::move(item));
        if (outBytes > kMaxPendingBytes) {
            logger().error("%s: the peer does not read; dropping the link", label);
            closeLocked();
            return false;
        }
        cv.notify_all();
        return true;
    }

    // Writes what it can without blocking; true when nothing is left of it.
    static bool writeSome(int fd, const uint8_t *data, size_t size, size_t *written) {
        while (*written < size) {
            ssize_t n = ::send(fd, data + *written, size - *written, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n > 0) {
                *written += static_cast<size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
            throw std::system_error(errno, std::generic_category());
        }
        return true;
    }

    // A read whose bytes the expected writer wrote; -1 (EPIPE) for bytes of
    // any other process, or without their writer's credentials.
    ssize_t receiveFromWriter(std::vector<uint8_t> &buffer) {
        iovec iov{buffer.data(), buffer.size()};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred)) + CMSG_SPACE(sizeof(int) * 16)];
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        const ssize_t n = ::recvmsg(fd, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
        if (n <= 0) return n;
        std::optional<pid_t> writer;
        for (cmsghdr *c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level != SOL_SOCKET) continue;
            if (c->cmsg_type == SCM_CREDENTIALS && c->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
                ucred cred;
                std::memcpy(&cred, CMSG_DATA(c), sizeof cred);
                writer = cred.pid;
            } else if (c->cmsg_type == SCM_RIGHTS) {
                // Nothing on the link carries descriptors.
                const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
                for (size_t k = 0; k < count; ++k) {
                    int raw;
                    std::memcpy(&raw, CMSG_DATA(c) + k * sizeof(int), sizeof raw);
                    ::close(raw);
                }
            }
        }
        if (writer && *writer == onlyWriter) return n;
        if (writer)
            logger().error("%s: bytes written by pid %d, not by the peer; dropping the link", label, *writer);
        else
            logger().error("%s: bytes without their writer's credentials; dropping the link", label);
        errno = EPIPE;
        return -1;
    }

    // On the queue: the frames of one read, until a handler closes the link.
    void handOn(const std::vector<std::pair<Value, Bytes>> &frames) {
        for (size_t i = 0; i < frames.size(); ++i) {
            {
                std::lock_guard lock(mutex);
                if (closed) break;
            }
            framesFollow = i + 1 < frames.size();
            if (onFrame) onFrame(frames[i].first, frames[i].second);
        }
        framesFollow = false;
    }

    static void readLoop(std::shared_ptr<State> s) {
        FrameReader reader;
        std::vector<uint8_t> buffer(64 * 1024);
        std::vector<std::pair<Value, Bytes>> frames;
        for (;;) {
            // Waits in poll rather than a blocking read: a poll wait is woken
            // only for input, a blocked read each time the peer drains what
            // this side wrote.
            pollfd p{s->fd, POLLIN, 0};
            if (::poll(&p, 1, -1) < 0) {
                if (errno == EINTR) continue;
                break;
            }
            ssize_t n = s->onlyWriter >= 0 ? s->receiveFromWriter(buffer)
                                           : ::recv(s->fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
            if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
            if (n <= 0) break;
            reader.append(std::span(buffer.data(), static_cast<size_t>(n)));
            bool broken = false;
            frames.clear();
            for (;;) {
                Error error;
                Bytes raw;
                auto frame = reader.next(&error, &raw);
                if (!frame) {
                    if (reader.failed()) {
                        logger().error("%s: dropping the link: %@", s->label, error);
                        broken = true;
                    }
                    break;
                }
                frames.emplace_back(std::move(*frame), std::move(raw));
            }
            // The frames of one read go in one block (inline when the queue
            // is free). Taken a block each, they waited behind everything
            // else the queue had, once per frame: a busy queue (a client
            // streaming sends) starved the link of its acknowledgements. A
            // handler may close the link; what follows is not handed on then.
            // What the handlers leave for after them (a pump put off until
            // the read's last frame) runs here next rather than on a worker
            // woken for it: this thread holds nothing while it hands on.
            // A queue held by another thread (one delivering a client's
            // send) takes the frames to run once its block is done, rather
            // than this thread sleeping until it is free; one batch at a
            // time, so what is unread stays in the socket while the queue is
            // behind.
            if (!frames.empty() && !dispatch::runIfFree(*s->queue, [&] { s->handOn(frames); }, true)) {
                if (!s->handedOn.exchange(true)) {
                    s->queue->async([s, batch = std::move(frames)] {
                        s->handOn(batch);
                        s->handedOn = false;
                    });
                    frames = {};
                } else {
                    dispatch::syncRunningLeftWork(*s->queue, [&] { s->handOn(frames); });
                }
            }
            if (broken) break;
            std::lock_guard lock(s->mutex);
            if (s->closed) break;
        }
        // What was handed on goes before the link ends.
        if (s->handedOn) dispatch::syncRunningLeftWork(*s->queue, [] {});
        {
            std::lock_guard lock(s->mutex);
            s->closeLocked();
        }
        CloseHandler handler = s->onClose;
        s->queue->async([s, handler] {
            if (handler) handler();
            s->onFrame = nullptr;
            s->onClose = nullptr;
        });
    }

    static void writeLoop(std::shared_ptr<State> s) {
        std::unique_lock lock(s->mutex);
        for (;;) {
            s->cv.wait(lock, [&] { return s->closed || s->writeEnded || !s->out.empty(); });
            if (s->closed || s->writeEnded) return;
            Out front = std::move(s->out.front());
            s->out.pop_front();
            size_t written = s->outOffset;
            const size_t startOffset = written;
            s->outOffset = 0;
            s->writerBusy = true;
            lock.unlock();
            bool ok = true;
            if (!front.messages.empty()) {
                auto bytes = encodeMessages(front.messages);
                if (bytes) {
                    front.bytes = std::move(*bytes);
                } else {
                    for (const auto &m : front.messages) {
                        Error error;
                        if (!encodeFrame(m.toFrame(), &error))
                            logger().error("%s: the frame of %s cannot be made: %@", s->label, m.id, error);
                    }
                    ok = false;
                }
            }
            if (ok) {
                try {
                    while (!writeSome(s->fd, front.bytes.data(), front.bytes.size(), &written)) {
                        pollfd p{s->fd, POLLOUT, 0};
                        if (::poll(&p, 1, -1) < 0 && errno != EINTR)
                            throw std::system_error(errno, std::generic_category());
                        if (p.revents & (POLLERR | POLLHUP | POLLNVAL))
                            throw std::system_error(EPIPE, std::generic_category());
                    }
                } catch (const std::system_error &e) {
                    logger().info("%s: write failed: %s", s->label, e.what());
                    lock.lock();
                    s->writerBusy = false;
                    s->writeFailedLocked();
                    return;
                }
            }
            lock.lock();
            s->writerBusy = false;
            s->outBytes -= std::min(s->outBytes, front.size - startOffset);
            if (!ok) {
                s->closeLocked();
                return;
            }
        }
    }
};

std::shared_ptr<LinkConnection> LinkConnection::create(int fd, std::shared_ptr<dispatch::Queue> queue,
                                                       std::string label) {
    auto s = std::make_shared<State>();
    s->fd = fd;
    s->queue = std::move(queue);
    s->label = label;
    return std::shared_ptr<LinkConnection>(new LinkConnection(std::move(s), std::move(label)));
}

LinkConnection::LinkConnection(std::shared_ptr<State> state, std::string label)
    : s_(std::move(state)), label_(std::move(label)) {}

LinkConnection::~LinkConnection() { close(); }

void LinkConnection::setFrameHandler(FrameHandler handler) { s_->onFrame = std::move(handler); }
void LinkConnection::setCloseHandler(CloseHandler handler) { s_->onClose = std::move(handler); }
void LinkConnection::setOnlyWriter(pid_t pid) { s_->onlyWriter = pid; }

void LinkConnection::start() {
    {
        std::lock_guard lock(s_->mutex);
        if (s_->started) return;
        s_->started = true;
    }
    std::thread(State::readLoop, s_).detach();
    std::thread(State::writeLoop, s_).detach();
}

bool LinkConnection::send(const Value &frame, Error *error) {
    auto bytes = encodeFrame(frame, error);
    if (!bytes) return false;
    if (!sendBytes(std::move(*bytes))) {
        setError(error, Error::make(RLYErrorDomain, kRLYErrorRefused, "the link is closed"));
        return false;
    }
    return true;
}

bool LinkConnection::sendBytes(Bytes frameBytes) {
    auto bytes = &frameBytes;
    std::lock_guard lock(s_->mutex);
    if (s_->closed || s_->writeEnded) return false;
    const bool idle = s_->out.empty() && !s_->writerBusy;
    s_->takeHeldLocked(bytes);
    if (idle && s_->out.empty()) {
        size_t written = 0;
        try {
            if (State::writeSome(s_->fd, bytes->data(), bytes->size(), &written)) return true;
        } catch (const std::system_error &e) {
            logger().info("%s: write failed: %s", label_, e.what());
            s_->writeFailedLocked();
            return false;
        }
        s_->outOffset = written;
        s_->outBytes += bytes->size() - written;
        const size_t size = bytes->size();
        s_->out.push_back(State::Out{std::move(*bytes), {}, size});
        s_->cv.notify_all();
        return true;
    }
    const size_t size = bytes->size();
    return s_->queueLocked(State::Out{std::move(*bytes), {}, size}, label_);
}

bool LinkConnection::sendMessages(std::vector<LinkMessage> messages, bool mayWait) {
    if (messages.empty()) return true;
    bool idle;
    {
        std::lock_guard lock(s_->mutex);
        if (s_->closed || s_->writeEnded) return false;
        idle = s_->out.empty() && !s_->writerBusy;
    }
    // Handed to the writer, a lone frame would wait for that thread to wake.
    // One the caller says may wait leaves at once all the same when the peer
    // has read all that was sent before: it waits for it, with nothing else
    // to read.
    if (idle && messages.size() == 1 && (!mayWait || peerHasReadAll())) {
        Error error;
        auto bytes = encodeFrame(messages.front().toFrame(), &error);
        if (!bytes) {
            logger().error("%s: the frame of %s cannot be made: %@", label_, messages.front().id, error);
            return false;
        }
        return sendBytes(std::move(*bytes));
    }
    size_t size = 0;
    for (const auto &m : messages) size += kFrameHeaderSize + m.body.size();
    std::lock_guard lock(s_->mutex);
    if (s_->closed || s_->writeEnded) return false;
    s_->takeHeldLocked(nullptr);
    return s_->queueLocked(State::Out{{}, std::move(messages), size}, label_);
}

bool LinkConnection::holdBytes(Bytes bytes) {
    std::lock_guard lock(s_->mutex);
    if (s_->closed || s_->writeEnded) return false;
    s_->held.insert(s_->held.end(), bytes.begin(), bytes.end());
    return true;
}

void LinkConnection::flushHeld() {
    {
        std::lock_guard lock(s_->mutex);
        if (s_->held.empty()) return;
    }
    sendBytes({});
}

bool LinkConnection::hasHeld() const {
    std::lock_guard lock(s_->mutex);
    return !s_->held.empty();
}

bool LinkConnection::peerHasReadAll() const {
    int unread = 0;
    return ::ioctl(s_->fd, SIOCOUTQ, &unread) == 0 && unread == 0;
}

void LinkConnection::close() {
    std::lock_guard lock(s_->mutex);
    s_->closeLocked();
}

bool LinkConnection::isClosed() const {
    std::lock_guard lock(s_->mutex);
    return s_->closed;
}

}  // namespace platform::relay::link
