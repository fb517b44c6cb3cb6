#include "platform/sandbox/upcall.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "platform/base/format.h"
#include "platform/ipc/entitlements.h"
#include "platform/ipc/peer_identity.h"
#include "platform/log/log.h"
#include "platform/paths/paths.h"
#include "platform/sandbox/packbuff.h"

namespace platform::sandbox {

namespace {

const log::Handle &logger() {
    static const log::Handle *h = new log::Handle("com.ovrin.platform.sandbox", "upcall");
    return *h;
}

constexpr size_t kHeader = 16;
constexpr int kRequiredSeals = F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK;

void put32(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t get32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

Error upcallError(const std::string &what, int e) {
    return Error::make(kUpcallErrorDomain, e, what + ": " + std::strerror(e));
}

bool waitReadable(int fd, int timeoutMs) {
    pollfd p{fd, POLLIN, 0};
    int r;
    do r = ::poll(&p, 1, timeoutMs);
    while (r < 0 && errno == EINTR);
    return r > 0;
}

// A sealed memfd holding bytes; -1 on failure.
int sealedMemory(const std::vector<uint8_t> &bytes) {
    const int fd = ::memfd_create("upcall", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0) return -1;
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ::close(fd);
            return -1;
        }
        done += static_cast<size_t>(n);
    }
    if (::fcntl(fd, F_ADD_SEALS, kRequiredSeals | F_SEAL_SEAL) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The memory of a received descriptor, when it is a sealed memfd of a size
// that is allowed.
std::optional<std::vector<uint8_t>> memoryOf(int fd) {
    const int seals = ::fcntl(fd, F_GET_SEALS);
    struct stat st {};
    if (seals < 0 || (seals & kRequiredSeals) != kRequiredSeals || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        st.st_size < 0 || static_cast<uint64_t>(st.st_size) > kUpcallMaxMemory)
        return std::nullopt;
    std::vector<uint8_t> bytes(static_cast<size_t>(st.st_size));
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::pread(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;
        done += static_cast<size_t>(n);
    }
    return bytes;
}

bool sendMessage(int fd, const UpcallMessage &m) {
    uint8_t header[kHeader];
    put32(header, m.msgId);
    put32(header + 4, m.descriptorCount);
    put32(header + 8, m.dataCount);
    put32(header + 12, static_cast<uint32_t>(m.returnCode));
    iovec iov{header, kHeader};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    int memfd = -1;
    if (m.memory) {
        memfd = sealedMemory(*m.memory);
        if (memfd < 0) return false;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        cmsghdr *c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(c), &memfd, sizeof(int));
    }
    ssize_t n;
    do n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
    while (n < 0 && errno == EINTR);
    if (memfd >= 0) ::close(memfd);
    return n == static_cast<ssize_t>(kHeader);
}

// One packet: false when there is none or it is no message.
bool receiveMessage(int fd, UpcallMessage *m) {
    uint8_t header[kHeader + 1];
    iovec iov{header, sizeof header};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)];
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n;
    do n = ::recvmsg(fd, &msg, MSG_CMSG_CLOEXEC);
    while (n < 0 && errno == EINTR);
    // A failed receive leaves the control buffer as it was: unwritten.
    if (n < 0) return false;
    std::vector<int> received;
    for (cmsghdr *c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
        const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < count; ++i) {
            int f;
            std::memcpy(&f, CMSG_DATA(c) + i * sizeof(int), sizeof f);
            received.push_back(f);
        }
    }
    const bool whole = n == static_cast<ssize_t>(kHeader) && !(msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC));
    if (whole) {
        m->msgId = get32(header);
        m->descriptorCount = get32(header + 4);
        m->dataCount = get32(header + 8);
        m->returnCode = static_cast<int32_t>(get32(header + 12));
        // One memory object at most; any more makes the message malformed.
        if (received.size() == 1) m->memory = memoryOf(received[0]);
    }
    for (int f : received) ::close(f);
    return whole;
}

}  // namespace

std::string upcallSocketPath(const std::string &name) { return paths::resolve("/var/run/" + name); }

std::unique_ptr<UpcallServer> UpcallServer::create(const std::string &name, int listeningFd,
                                                   std::shared_ptr<dispatch::Queue> queue, Handler handler,
                                                   Error *error) {
    int fd = listeningFd;
    if (fd < 0) {
        const std::string path = upcallSocketPath(name);
        sockaddr_un a{};
        if (path.size() >= sizeof a.sun_path) {
            setError(error, upcallError("upcall socket path too long", ENAMETOOLONG));
            return nullptr;
        }
        paths::makeDirectories(path.substr(0, path.rfind('/')), 0755);
        ::unlink(path.c_str());
        a.sun_family = AF_UNIX;
        std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
        fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || ::chmod(path.c_str(), 0666) != 0 ||
            ::listen(fd, SOMAXCONN) != 0) {
            const int e = errno;
            if (fd >= 0) ::close(fd);
            setError(error, upcallError("cannot listen on " + path, e));
            return nullptr;
        }
    }
    int stop[2], done[2];
    if (::pipe2(stop, O_CLOEXEC) != 0) {
        setError(error, upcallError("cannot make the stop pipe", errno));
        ::close(fd);
        return nullptr;
    }
    if (::pipe2(done, O_CLOEXEC) != 0) {
        setError(error, upcallError("cannot make the answer pipe", errno));
        for (int f : {fd, stop[0], stop[1]}) ::close(f);
        return nullptr;
    }
    auto server = std::make_unique<UpcallServer>(fd, stop[0], std::move(queue), std::move(handler));
    server->stopFd_[1] = stop[1];
    server->doneFd_[0] = done[0];
    server->doneFd_[1] = done[1];
    server->thread_ = std::thread([s = server.get()] { s->run(); });
    return server;
}

UpcallServer::UpcallServer(int listenFd, int stopFd, std::shared_ptr<dispatch::Queue> queue, Handler handler)
    : listenFd_(listenFd), stopFd_{stopFd, -1}, queue_(std::move(queue)), handler_(std::move(handler)) {}

UpcallServer::~UpcallServer() {
    if (stopFd_[1] >= 0) {
        const char c = 0;
        [[maybe_unused]] ssize_t n = ::write(stopFd_[1], &c, 1);
    }
    if (thread_.joinable()) thread_.join();
    for (int fd : {listenFd_, stopFd_[0], stopFd_[1], doneFd_[0], doneFd_[1]})
        if (fd >= 0) ::close(fd);
}

void UpcallServer::run() {
    for (;;) {
        pollfd fds[2] = {{listenFd_, POLLIN, 0}, {stopFd_[0], POLLIN, 0}};
        const int r = ::poll(fds, 2, -1);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 || (fds[1].revents & POLLIN)) return;
        if (!(fds[0].revents & POLLIN)) continue;
        const int client = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        serve(client);
        ::close(client);
    }
}

void UpcallServer::serve(int fd) {
    // The kernel sends its request at once; a peer that does not is dropped.
    if (!waitReadable(fd, 5000)) return;
    UpcallMessage request;
    if (!receiveMessage(fd, &request)) {
        logger().error("dropping a malformed upcall message");
        return;
    }
    if (auto peer = ipc::peerIdentityOfSocket(fd)) {
        request.senderPid = static_cast<int32_t>(peer->pid());
        if (peer->stillRunsItsExecutable())
            request.fromKernel = ipc::EntitlementPolicy::shared()
                                     .entitlement(*peer, kKernelUpcallEntitlement)
                                     .asBool()
                                     .value_or(false);
    }
    // The handler's turn on the queue, waited for until the server goes: a
    // handler that started is waited for to its end, one that did not is
    // left never to run (the queue may no longer be drained then, as the
    // main queue once its run loop has ended).
    struct Turn {
        std::mutex mutex;
        bool started = false, abandoned = false, done = false;
        std::optional<UpcallMessage> reply;
    };
    auto turn = std::make_shared<Turn>();
    queue_->async([this, turn, request = std::move(request)] {
        {
            std::lock_guard lock(turn->mutex);
            if (turn->abandoned) return;
            turn->started = true;
        }
        auto reply = handler_(request);
        std::lock_guard lock(turn->mutex);
        turn->reply = std::move(reply);
        turn->done = true;
        const char c = 0;
        [[maybe_unused]] ssize_t n = ::write(doneFd_[1], &c, 1);
    });
    bool stopping = false;
    for (;;) {
        pollfd fds[2] = {{doneFd_[0], POLLIN, 0}, {stopFd_[0], stopping ? short(0) : short(POLLIN), 0}};
        // A handler that started may still say it is done: never left early.
        if (::poll(fds, 2, -1) < 0) continue;
        if (fds[0].revents & POLLIN) {
            char c;
            [[maybe_unused]] ssize_t n = ::read(doneFd_[0], &c, 1);
        }
        std::lock_guard lock(turn->mutex);
        if (turn->done) break;
        if (fds[1].revents & POLLIN) {
            stopping = true;
            if (!turn->started) {
                turn->abandoned = true;
                logger().error("the upcall server stopped before its handler could answer");
                return;
            }
        }
    }
    if (turn->reply && !sendMessage(fd, *turn->reply))
        logger().error("failed to send an upcall reply: %s", std::strerror(errno));
}

std::optional<UpcallMessage> sendUpcall(const std::string &name, const UpcallMessage &message,
                                        std::chrono::milliseconds timeout, Error *error) {
    const std::string path = upcallSocketPath(name);
    sockaddr_un a{};
    if (path.size() >= sizeof a.sun_path) {
        setError(error, upcallError("upcall socket path too long", ENAMETOOLONG));
        return std::nullopt;
    }
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        const int e = errno;
        if (fd >= 0) ::close(fd);
        setError(error, upcallError("cannot connect to " + path, e));
        return std::nullopt;
    }
    std::optional<UpcallMessage> reply;
    if (!sendMessage(fd, message)) {
        setError(error, upcallError("cannot send to " + path, errno));
    } else if (!waitReadable(fd, static_cast<int>(timeout.count()))) {
        setError(error, upcallError("no reply from " + path, ETIMEDOUT));
    } else {
        UpcallMessage r;
        if (receiveMessage(fd, &r))
            reply = std::move(r);
        else
            setError(error, upcallError("no reply from " + path, EPIPE));
    }
    ::close(fd);
    return reply;
}

std::optional<ProcessContainers> getProcessContainers(const std::string &signingIdentifier, uint32_t persona,
                                                      std::chrono::milliseconds timeout, Error *error) {
    sb_packbuff *request = sb_packbuff_new(256);
    if (!request) {
        setError(error, upcallError("cannot make the request", ENOMEM));
        return std::nullopt;
    }
    int e = sb_packbuff_pack_string(request, CM_KERN_REQUEST_CODE_SIGNATURE_ID, signingIdentifier.c_str(),
                                    signingIdentifier.size());
    if (!e) e = sb_packbuff_pack_uint32(request, CM_KERN_REQUEST_PERSONA_ID, persona);
    UpcallMessage message;
    message.msgId = kContainerUpcallGetProcessContainers;
    message.descriptorCount = 1;
    if (!e)
        message.memory = std::vector<uint8_t>(sb_packbuff_get_bytes(request),
                                              sb_packbuff_get_bytes(request) + sb_packbuff_get_size(request));
    sb_packbuff_free(request);
    if (e) {
        setError(error, upcallError("cannot pack the request", e));
        return std::nullopt;
    }
    message.dataCount = static_cast<uint32_t>(message.memory->size());
    auto reply = sendUpcall(kContainerUpcallServiceName, message, timeout, error);
    if (!reply) return std::nullopt;
    if (reply->msgId != message.msgId + kUpcallReplyIdOffset || reply->returnCode != 0 || !reply->memory ||
        reply->dataCount != reply->memory->size()) {
        setError(error, Error::make(kUpcallErrorDomain, reply->returnCode ? reply->returnCode : EPROTO,
                                    format("the container manager refused: return code %d", reply->returnCode)));
        return std::nullopt;
    }
    std::vector<uint8_t> bytes = *reply->memory;
    sb_packbuff *b = sb_packbuff_init_with_buffer(bytes.data(), bytes.size(), true, SB_PACKBUFF_DEALLOC_NONE);
    if (!b) {
        setError(error, upcallError("cannot read the reply", ENOMEM));
        return std::nullopt;
    }
    ProcessContainers out;
    bool complete = false;
    uint16_t type = 0;
    e = 0;
    while (!e && sb_packbuff_get_item_value_type(b, &type)) {
        if (type == CM_KERN_REPLY_STATUS) {
            const uint32_t status = sb_packbuff_unpack_uint32(b, &e);
            complete = !e && status == 1;
            continue;
        }
        std::string *field = type == CM_KERN_REPLY_HOME        ? &out.home
                              : type == CM_KERN_REPLY_DATA      ? &out.data
                              : type == CM_KERN_REPLY_TEMPORARY ? &out.temporary
                                                                : nullptr;
        if (!field) {
            e = sb_packbuff_skip_item(b);
            continue;
        }
        size_t length = 0;
        const char *s = sb_packbuff_unpack_string(b, &length, &e);
        if (s) field->assign(s, length);
    }
    sb_packbuff_free(b);
    if (e || !complete || out.data.empty() || out.temporary.empty() || out.home.empty()) {
        setError(error, upcallError("the container manager made no containers", e ? e : ENOENT));
        return std::nullopt;
    }
    return out;
}

}  // namespace platform::sandbox
