#include "platform/mig/port.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>

#include "platform/dispatch/fd_source.h"
#include "platform/ipc/io_loop.h"
#include "platform/ipc/refusal_log.h"
#include "platform/ipc/wire.h"
#include "platform/log/log.h"
#include "platform/mig/inbox.h"

namespace platform::mig {

namespace {

const log::Handle &migLog() {
    static const log::Handle h("com.ovrin.platform.mig", "port");
    return h;
}

// A packet holds the wire header and the message's value; the largest one
// a port takes (the kernel's socket buffer bounds what can be sent anyway).
constexpr size_t kMaxPacketSize = 256 * 1024;
constexpr int kSocketBuffer = 1024 * 1024;

bool isUnixSocket(int fd) {
    int domain = 0;
    socklen_t length = sizeof domain;
    return ::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &length) == 0 && domain == AF_UNIX;
}

// The packet of a message; false when it cannot be encoded. A call's
// request is numbered, and its reply names the number it answers.
bool encodePacket(const Message &m, Bytes &packet, ipc::wire::Descriptors &fds, uint64_t number, uint64_t answers) {
    // What the receiving side would drop is not sent.
    if (m.bytes.size() > kMaxInlineSize || m.ports.size() > kMaxDescriptors || m.ool.size() > kMaxDescriptors ||
        std::any_of(m.ool.begin(), m.ool.end(), [](const Bytes &region) { return region.size() > kMaxOOLSize; }))
        return false;
    Bytes body;
    if (!ipc::wire::encodeValue(toValue(m), body, fds)) return false;
    if (body.size() + ipc::wire::kHeaderSize > kMaxPacketSize || fds.size() > 2 * kMaxDescriptors) return false;
    ipc::wire::Header header;
    header.length = static_cast<uint32_t>(body.size());
    header.descriptorCount = static_cast<uint16_t>(fds.size());
    header.messageId = number;
    header.replyTo = answers;
    packet.assign(ipc::wire::kHeaderSize, 0);
    ipc::wire::writeHeader(header, packet.data());
    packet.insert(packet.end(), body.begin(), body.end());
    return true;
}

// Sends one packet, waiting at most until the deadline for room. 0, or the
// errno.
int sendPacket(int fd, const Message &m, std::chrono::steady_clock::time_point deadline, uint64_t number = 1,
               uint64_t answers = 0) {
    Bytes packet;
    ipc::wire::Descriptors fds;
    if (!encodePacket(m, packet, fds, number, answers)) return EMSGSIZE;
    iovec iov{packet.data(), packet.size()};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    std::vector<uint8_t> control;
    if (!fds.empty()) {
        control.assign(CMSG_SPACE(sizeof(int) * fds.size()), 0);
        msg.msg_control = control.data();
        msg.msg_controllen = control.size();
        cmsghdr *cm = CMSG_FIRSTHDR(&msg);
        cm->cmsg_level = SOL_SOCKET;
        cm->cmsg_type = SCM_RIGHTS;
        cm->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
        for (size_t i = 0; i < fds.size(); ++i) {
            int raw = fds[i]->get();
            std::memcpy(CMSG_DATA(cm) + i * sizeof(int), &raw, sizeof(int));
        }
    }
    for (;;) {
        if (::sendmsg(fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL) >= 0) return 0;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return errno;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return ETIMEDOUT;
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 1000)));
    }
}

enum class Received { Message, Nothing, Dropped, Closed };

// The writer of a port's last packet and when it started: a port's packets
// mostly come from one process, whose start time is read only once, and kept
// while that process runs (after, another may take its pid).
struct LastWriter {
    pid_t pid = 0;
    uint64_t startTime = 0;
    FileDescriptor process;  // refers to the process itself, not its pid
};

// Whether the process has not exited yet: until it has, its pid is its own.
bool stillRuns(const FileDescriptor &process) {
    if (!process) return false;
    pollfd p{process.get(), POLLIN, 0};
    return ::poll(&p, 1, 0) == 0;
}

// Receives one packet without waiting. A packet that is too large, does not
// decode or is no message is dropped (its descriptors closed). The frame's
// header goes to *frame.
Received receivePacket(int fd, PortName local, Message &out, LastWriter *writer = nullptr,
                       ipc::wire::Header *frame = nullptr) {
    // One buffer per thread, a byte larger than the largest packet taken, so
    // a larger one shows as cut short.
    thread_local std::vector<uint8_t> buffer(kMaxPacketSize + 1);
    alignas(cmsghdr) uint8_t control[CMSG_SPACE(sizeof(int) * 2 * kMaxDescriptors) + CMSG_SPACE(sizeof(ucred))];
    iovec iov{buffer.data(), buffer.size()};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n = ::recvmsg(fd, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    if (n < 0) {
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) return Received::Nothing;
        return Received::Closed;
    }
    if (n == 0 && msg.msg_controllen == 0) {
        // End of stream, or an empty packet: only the former leaves the peer hung up.
        pollfd p{fd, POLLIN | POLLRDHUP, 0};
        if (::poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLRDHUP))) return Received::Closed;
    }
    ipc::wire::Descriptors fds;
    std::optional<codesign::AuditToken> sender;
    for (cmsghdr *cm = CMSG_FIRSTHDR(&msg); cm; cm = CMSG_NXTHDR(&msg, cm)) {
        if (cm->cmsg_level != SOL_SOCKET) continue;
        if (cm->cmsg_type == SCM_RIGHTS) {
            size_t count = (cm->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (size_t k = 0; k < count; ++k) {
                int raw;
                std::memcpy(&raw, CMSG_DATA(cm) + k * sizeof(int), sizeof(int));
                fds.push_back(std::make_shared<FileDescriptor>(raw));
            }
        } else if (cm->cmsg_type == SCM_CREDENTIALS && cm->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
            ucred cred;
            std::memcpy(&cred, CMSG_DATA(cm), sizeof cred);
            codesign::AuditToken token;
            token.pid = cred.pid;
            token.uid = cred.uid;
            token.gid = cred.gid;
            if (writer && writer->pid == cred.pid && stillRuns(writer->process)) {
                token.startTime = writer->startTime;
            } else {
                FileDescriptor process;
                if (writer && cred.pid > 0) process.reset(static_cast<int>(::syscall(SYS_pidfd_open, cred.pid, 0)));
                token.startTime = codesign::processStartTime(cred.pid).value_or(0);
                if (writer) {
                    // Kept only when the process still runs after its start time was read.
                    if (token.startTime != 0 && stillRuns(process))
                        *writer = {cred.pid, token.startTime, std::move(process)};
                    else
                        *writer = {};
                }
            }
            sender = token;
        }
    }
    if ((msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) || static_cast<size_t>(n) < ipc::wire::kHeaderSize)
        return Received::Dropped;
    auto header = ipc::wire::readHeader({buffer.data(), ipc::wire::kHeaderSize});
    if (!header || header->length != static_cast<size_t>(n) - ipc::wire::kHeaderSize ||
        header->descriptorCount != fds.size())
        return Received::Dropped;
    auto value = ipc::wire::decodeValue({buffer.data() + ipc::wire::kHeaderSize, header->length}, fds, nullptr,
                                        4 * kMaxPacketSize);
    if (!value) return Received::Dropped;
    auto m = fromValue(*value);
    if (!m || !normalizeReceived(*m, local)) return Received::Dropped;
    m->trailer = makeAuditTrailer(sender.value_or(codesign::AuditToken{}));
    out = std::move(*m);
    if (frame) *frame = *header;
    return Received::Message;
}

bool hungUp(int fd) {
    pollfd p{fd, POLLRDHUP, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLRDHUP | POLLERR | POLLNVAL));
}

}  // namespace

PortName allocatePortName() {
    static std::atomic<PortName> next{0x1003};
    return next.fetch_add(0x10);
}

// --- Send rights ---

SendRight::SendRight(Private, FileDescriptor fd) : fd_(std::move(fd)), name_(allocatePortName()) {}
SendRight::~SendRight() = default;

std::shared_ptr<SendRight> SendRight::adopt(FileDescriptor fd) {
    if (!fd.valid() || !isUnixSocket(fd.get())) return nullptr;
    return std::make_shared<SendRight>(Private{}, std::move(fd));
}

std::shared_ptr<FileDescriptor> SendRight::duplicateDescriptor() const {
    auto d = std::make_shared<FileDescriptor>(fd_.duplicate());
    return d->valid() ? d : nullptr;
}

bool SendRight::isDead() const { return hungUp(fd_.get()); }

KernReturn SendRight::send(const Message &message) {
    if (isDead()) return kMachSendInvalidDest;
    int e = sendPacket(fd_.get(), message, std::chrono::steady_clock::now() + std::chrono::seconds(1));
    if (e == 0) return kKernSuccess;
    return e == EMSGSIZE || e == ETIMEDOUT ? kMachSendInvalidData : kMachSendInvalidDest;
}

std::optional<Message> SendRight::call(const Message &request, std::chrono::milliseconds timeout, KernReturn *error) {
    std::lock_guard lock(callMutex_);
    auto fail = [error](KernReturn code) -> std::optional<Message> {
        if (error) *error = code;
        return std::nullopt;
    };
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    if (request.bytes.size() < kHeaderSize) return fail(kMachSendInvalidData);
    // Replies share the socket: one to an earlier call that timed out, or to
    // a one-way message (number 1), may still come, and is told apart by the
    // number it answers.
    if (++calls_ < 2) calls_ = 2;
    const uint64_t number = calls_;
    if (int e = sendPacket(fd_.get(), request, deadline, number); e != 0)
        return fail(e == EMSGSIZE ? kMachSendInvalidData : e == ETIMEDOUT ? kMachRcvTimedOut : kMachSendInvalidDest);
    for (;;) {
        Message reply;
        ipc::wire::Header frame;
        const Received received = receivePacket(fd_.get(), name_, reply, nullptr, &frame);
        switch (received) {
            case Received::Message:
                // A reply naming no call is from a side that numbers none.
                if (frame.replyTo != 0 && frame.replyTo != number) break;
                if (error) *error = kKernSuccess;
                return reply;
            case Received::Closed: return fail(kMachRcvPortDied);
            case Received::Dropped:
            case Received::Nothing: break;
        }
        // Checked after every packet: a peer that never lets the socket
        // empty does not hold the call past its time.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return fail(kMachRcvTimedOut);
        if (received != Received::Nothing) continue;
        pollfd p{fd_.get(), POLLIN | POLLRDHUP, 0};
        int r = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 1000)));
        if (r == 1 && !(p.revents & POLLIN) && (p.revents & (POLLHUP | POLLRDHUP | POLLERR)))
            return fail(kMachRcvPortDied);
    }
}

struct SendRight::DeathWatch::State {
    std::shared_ptr<dispatch::FdSource> source;
    std::atomic<bool> cancelled{false};
    std::atomic<bool> fired{false};
    std::shared_ptr<SendRight> right;  // kept open while watched
};

SendRight::DeathWatch::~DeathWatch() { cancel(); }

void SendRight::DeathWatch::cancel() {
    state_->cancelled = true;
    if (state_->source) state_->source->cancel();
}

bool SendRight::DeathWatch::isValid() const { return !state_->cancelled && !state_->fired; }

std::unique_ptr<SendRight::DeathWatch> SendRight::watchForDeath(dispatch::RunLoop &loop, dispatch::Block handler) {
    auto state = std::make_shared<DeathWatch::State>();
    state->right = shared_from_this();
    auto source = dispatch::FdSource::create(fd_.get(), dispatch::FdSource::Kind::Read,
                                             dispatch::Queue::createSerial("com.ovrin.platform.mig.dead-name"));
    auto fire = [weak = std::weak_ptr<DeathWatch::State>(state), &loop, handler = std::move(handler)] {
        auto s = weak.lock();
        if (!s || s->cancelled || s->fired.exchange(true)) return;
        loop.perform([weak, handler] {
            auto s = weak.lock();
            if (s && !s->cancelled) handler();
        });
    };
    if (!source) {
        // Not watchable: the right is taken for dead.
        fire();
        return std::make_unique<DeathWatch>(state);
    }
    state->source = source;
    source->setEventHandler([weak = std::weak_ptr<DeathWatch::State>(state), fire] {
        auto s = weak.lock();
        if (!s) return;
        int fd = s->right->descriptor();
        // What a peer writes to a watched right is of no use: drop it (and
        // any descriptors with it).
        for (int i = 0; i < 16; ++i) {
            alignas(cmsghdr) uint8_t control[CMSG_SPACE(sizeof(int) * 16)];
            uint8_t sink[512];
            iovec iov{sink, sizeof sink};
            msghdr msg{};
            msg.msg_iov = &iov;
            msg.msg_iovlen = 1;
            msg.msg_control = control;
            msg.msg_controllen = sizeof control;
            ssize_t n = ::recvmsg(fd, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
            if (n <= 0) break;
            for (cmsghdr *cm = CMSG_FIRSTHDR(&msg); cm; cm = CMSG_NXTHDR(&msg, cm))
                if (cm->cmsg_level == SOL_SOCKET && cm->cmsg_type == SCM_RIGHTS)
                    for (size_t k = 0; k < (cm->cmsg_len - CMSG_LEN(0)) / sizeof(int); ++k) {
                        int raw;
                        std::memcpy(&raw, CMSG_DATA(cm) + k * sizeof(int), sizeof(int));
                        ::close(raw);
                    }
        }
        if (hungUp(fd)) {
            s->source->cancel();
            fire();
        }
    });
    source->setCancelHandler([] {});
    source->resume();
    return std::make_unique<DeathWatch>(state);
}

// --- Dispatch ---

Message dispatch(const Subsystem &subsystem, const Message &request) {
    uint32_t id = request.id();
    if (id >= subsystem.start && id - subsystem.start < subsystem.routines.size() && subsystem.routines[id - subsystem.start])
        return subsystem.routines[id - subsystem.start](request);
    return makeErrorReply(request, kMigBadId);
}

// --- The run-loop source ---

MigSource::MigSource(Private, std::shared_ptr<PortInbox> inbox, std::shared_ptr<dispatch::RunLoopSource> source)
    : inbox_(std::move(inbox)), source_(std::move(source)) {}

MigSource::~MigSource() { invalidate(); }

void MigSource::invalidate() {
    if (source_) source_->invalidate();
    if (inbox_) inbox_->invalidate();
}

bool MigSource::isValid() const {
    if (!source_ || !source_->isValid()) return false;
    std::lock_guard lock(inbox_->mutex);
    return inbox_->valid;
}

// --- Receive rights ---

ReceiveRight::ReceiveRight(Private, FileDescriptor fd, std::shared_ptr<SendRight> send)
    : fd_(std::make_shared<FileDescriptor>(std::move(fd))), send_(std::move(send)), name_(allocatePortName()) {}

ReceiveRight::~ReceiveRight() { destroy(); }

std::shared_ptr<ReceiveRight> ReceiveRight::allocate() {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, sv) != 0) return nullptr;
    FileDescriptor receive(sv[0]);
    FileDescriptor send(sv[1]);
    int on = 1;
    ::setsockopt(receive.get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
    for (int fd : {receive.get(), send.get()}) {
        int size = kSocketBuffer;
        ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    auto right = SendRight::adopt(std::move(send));
    if (!right) return nullptr;
    return std::make_shared<ReceiveRight>(Private{}, std::move(receive), std::move(right));
}

std::shared_ptr<SendRight> ReceiveRight::sendRight() const {
    std::lock_guard lock(mutex_);
    return send_;
}

void ReceiveRight::dropSendRight() {
    std::lock_guard lock(mutex_);
    send_.reset();
}

// The port's reader on the IPC library's I/O threads: it takes the packets
// that wait, hands them to the inbox and re-arms, unless the inbox is full
// (then the inbox's room re-arms it).
class PortReader : public ipc::detail::IoHandler, public std::enable_shared_from_this<PortReader> {
  public:
    PortReader(std::weak_ptr<FileDescriptor> fd, PortName local, std::weak_ptr<PortInbox> inbox)
        : fd_(std::move(fd)), local_(local), inbox_(std::move(inbox)) {}

    void onIoEvents(uint32_t) override {
        auto inbox = inbox_.lock();
        auto socket = fd_.lock();
        if (!inbox || !socket || stopped_) return;
        const int fd = socket->get();
        for (int turn = 0; turn < 16; ++turn) {
            Message m;
            ipc::wire::Header frame;
            Received r = receivePacket(fd, local_, m, &writer_, &frame);
            if (r == Received::Nothing) break;
            if (r == Received::Closed) {
                stop();
                return;
            }
            if (r == Received::Dropped) {
                // A writer sending nothing but junk gets a few lines, not one each.
                codesign::AuditToken writer;
                writer.pid = writer_.pid;
                writer.startTime = writer_.startTime;
                uint64_t skipped = 0;
                if (!ipc::RefusalLog::shared().admit(writer, &skipped)) continue;
                if (skipped)
                    migLog().error("Dropped a packet on port 0x%x that is no message (%llu lines like it left out)",
                                   local_, static_cast<unsigned long long>(skipped));
                else
                    migLog().error("Dropped a packet on port 0x%x that is no message", local_);
                continue;
            }
            Pending p;
            p.message = std::move(m);
            std::weak_ptr<FileDescriptor> weakFd = fd_;
            p.reply = [weakFd, answers = frame.messageId](Message &&reply) {
                auto socket = weakFd.lock();
                if (!socket) return;
                if (int e = sendPacket(socket->get(), reply, std::chrono::steady_clock::now(), 1, answers); e != 0)
                    migLog().error("Cannot send a reply: %s", std::strerror(e));
            };
            if (!inbox->push(std::move(p))) return;  // re-armed when there is room
        }
        arm();
    }

    bool start() {
        auto socket = fd_.lock();
        if (!socket) return false;
        std::lock_guard l(mutex_);
        token_ = ipc::detail::IoLoop::shared().add(socket->get(), EPOLLIN | EPOLLRDHUP | EPOLLONESHOT, shared_from_this());
        return token_ != 0;
    }
    void arm() {
        auto socket = fd_.lock();
        std::lock_guard l(mutex_);
        if (socket && token_ && !stopped_)
            ipc::detail::IoLoop::shared().modify(socket->get(), token_, EPOLLIN | EPOLLRDHUP | EPOLLONESHOT);
    }
    void stop() {
        std::shared_ptr<ipc::detail::IoHandler> released;
        auto socket = fd_.lock();
        std::lock_guard l(mutex_);
        if (stopped_) return;
        stopped_ = true;
        if (socket && token_) released = ipc::detail::IoLoop::shared().remove(socket->get(), token_);
        token_ = 0;
    }

  private:
    std::weak_ptr<FileDescriptor> fd_;
    const PortName local_;
    std::weak_ptr<PortInbox> inbox_;
    LastWriter writer_;  // only the one thread handling an event uses it
    std::mutex mutex_;
    uint64_t token_ = 0;
    std::atomic<bool> stopped_{false};
};

std::unique_ptr<MigSource> ReceiveRight::createSource(dispatch::RunLoop &loop, Subsystem subsystem) {
    std::lock_guard lock(mutex_);
    if (!fd_ || reader_) return nullptr;
    auto inbox = std::make_shared<PortInbox>(std::move(subsystem));
    auto source = loop.addSource([weak = std::weak_ptr<PortInbox>(inbox)] {
        if (auto i = weak.lock()) i->drain();
    });
    if (!source) return nullptr;
    inbox->source = source;
    auto reader = std::make_shared<PortReader>(fd_, name_, inbox);
    std::weak_ptr<PortReader> weakReader = reader;
    inbox->onRoom = [weakReader] {
        if (auto r = weakReader.lock()) r->arm();
    };
    inbox->onStop = [weakReader] {
        if (auto r = weakReader.lock()) r->stop();
    };
    if (!reader->start()) return nullptr;
    reader_ = reader;
    return std::make_unique<MigSource>(MigSource::Private{}, std::move(inbox), std::move(source));
}

void ReceiveRight::destroy() {
    std::shared_ptr<PortReader> reader;
    std::shared_ptr<SendRight> send;
    std::shared_ptr<FileDescriptor> fd;
    {
        std::lock_guard lock(mutex_);
        reader = std::move(reader_);
        send = std::move(send_);
        fd = std::move(fd_);
    }
    // The socket closes once a reader still handling an event lets go of it.
    if (reader) reader->stop();
}

}  // namespace platform::mig
