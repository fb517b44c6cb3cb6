#include "accessory/identity/ea_session_buffered.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <future>
#include <system_error>
#include <utility>

#include "accessory/identity/ea_client.h"
#include "accessory/session/logging.h"
#include "platform/accessoryfw/accessory_framework.h"

namespace accessory {
namespace {

using platform::log::Level;

void note(const char *fmt, auto... args) { Acp2Log(kAcp2LogCategoryEAProtocol, "#green", fmt, args...); }
void fail(const char *fmt, auto... args) { Acp2CoreLog(Level::Error, fmt, args...); }

}  // namespace

bool Acp2EASessionBuffered::announceCreation(const char *kind, uint64_t deviceID, const std::string &protocolName,
                                             bool hasConnection) {
    note("%s:%s initWithID:%qx protocol: %@", kind, "create", static_cast<unsigned long long>(deviceID), protocolName);
    if (!hasConnection) fail("%s:%s: super init failed", kind, "create");
    return hasConnection;
}

// --- The buffer ---

EAProtocolTransportBuffer::EAProtocolTransportBuffer(uint32_t bufferSize) : buf_(bufferSize) { reset(); }

void EAProtocolTransportBuffer::reset() {
    error_ = 0;
    read_ = nullptr;
    write_ = buf_.data();
    attempts_ = kWriteAttempts;
}

uint32_t EAProtocolTransportBuffer::writeSpaceRemaining() const {
    return static_cast<uint32_t>(buf_.size() - static_cast<size_t>(write_ - buf_.data()));
}

uint32_t EAProtocolTransportBuffer::dataLength() const {
    return read_ ? static_cast<uint32_t>(write_ - read_) : 0;
}

void EAProtocolTransportBuffer::moveWritePtr(uint32_t n) {
    if (n == 0) return;
    if (!read_) read_ = buf_.data();
    write_ += std::min(n, writeSpaceRemaining());
}

void EAProtocolTransportBuffer::moveReadPtr(uint32_t n) {
    if (!read_) return;
    read_ += std::min(n, dataLength());
}

void EAProtocolTransportBuffer::attemptWrite() {
    if (attempts_ > 0) --attempts_;
}

// --- The session's inbox ---

Acp2EASessionBuffered::Inbox::~Inbox() {
    if (wakeFd >= 0) ::close(wakeFd);
}

bool Acp2EASessionBuffered::Inbox::perform(std::function<void()> block) {
    {
        std::lock_guard lock(mutex);
        if (closed) return false;
        blocks.push_back(std::move(block));
    }
    const uint64_t one = 1;
    (void)!::write(wakeFd, &one, sizeof one);
    return true;
}

// --- Creation and closing ---

Acp2EASessionBuffered::Acp2EASessionBuffered(std::shared_ptr<ACPEAClient> client,
                                             std::shared_ptr<Acp2Connection> connection, uint8_t protocolID,
                                             const char *kind, const std::function<Buffer()> &makeBuffer)
    : Acp2EASession(std::move(client), std::move(connection), protocolID), kind_(kind) {
    for (int i = 0; i < kBufferCount; ++i) {
        allReadBuffers_.push_back(makeBuffer());
        readBufferArray_.push_back(allReadBuffers_.back());
    }
    for (int i = 0; i < kBufferCount; ++i) {
        allWriteBuffers_.push_back(makeBuffer());
        writeBufferArray_.push_back(allWriteBuffers_.back());
    }
}

Acp2EASessionBuffered::~Acp2EASessionBuffered() { stopThread(); }

bool Acp2EASessionBuffered::startThread(std::function<void()> first) {
    inbox_->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // Without its wake-up the thread would never see a block, and the wait
    // below would last for good.
    if (inbox_->wakeFd < 0) {
        fail("%s:%s ERROR - no wake-up for the session thread (errno %d)", kind_, __func__, errno);
        return false;
    }
    try {
        runLoopThread_ = std::thread([this] { run(); });
    } catch (const std::system_error &e) {
        fail("%s:%s ERROR - no session thread (%d)", kind_, __func__, e.code().value());
        return false;
    }
    if (first) perform(std::move(first));
    performAndWait([this] { registerListenSocket(); });
    return true;
}

void Acp2EASessionBuffered::stopThread() {
    if (!runLoopThread_.joinable()) return;
    if (runLoopThread_.get_id() == std::this_thread::get_id()) {
        cancelThread();
        runLoopThread_.detach();
    } else {
        performAndWait([this] { cancelThread(); });
        runLoopThread_.join();
    }
}

void Acp2EASessionBuffered::performAndWait(std::function<void()> block) {
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    // Only the block holds the promise: a block dropped unrun ends the wait.
    if (!inbox_->perform([block = std::move(block), done = std::move(done)] {
            block();
            done->set_value();
        }))
        return;
    finished.wait();
}

// On the session thread, from here on.

void Acp2EASessionBuffered::cancelThread() {
    listening_ = false;
    sockReadEnabled_ = sockWriteEnabled_ = false;
    Acp2EASession::closeDataPipes();
    closeOnThread();
    std::lock_guard lock(inbox_->mutex);
    inbox_->closed = true;
}

void Acp2EASessionBuffered::run() {
    // The session may end inside a block run here (its last reference can
    // go on this thread), so nothing of it is touched once it is closed.
    const std::shared_ptr<Inbox> inbox = inbox_;
    auto closed = [&] {
        std::lock_guard lock(inbox->mutex);
        return inbox->closed;
    };
    while (!closed()) {
        pollfd fds[2] = {{inbox->wakeFd, POLLIN, 0}, {-1, 0, 0}};
        {
            std::lock_guard lock(pipeMutex_);
            if (_sock >= 0 && !appGone_) {
                fds[1].fd = _sock;
                fds[1].events = static_cast<short>((sockReadEnabled_ ? POLLIN : 0) | (sockWriteEnabled_ ? POLLOUT : 0));
            } else if (_listenSock >= 0 && listening_) {
                fds[1] = {_listenSock, POLLIN, 0};
            }
        }
        // A closed app socket reports a hang-up whatever is asked; it is
        // watched only while something is asked of it.
        const bool watchSock = fds[1].fd >= 0 && fds[1].events != 0;
        if (::poll(fds, watchSock ? 2 : 1, -1) < 0 && errno != EINTR) break;
        if (fds[0].revents & POLLIN) {
            uint64_t drained;
            (void)!::read(inbox->wakeFd, &drained, sizeof drained);
        }
        std::deque<std::function<void()>> blocks;
        {
            std::lock_guard lock(inbox->mutex);
            blocks.swap(inbox->blocks);
        }
        bool ended = false;
        for (auto &block : blocks) {
            if ((ended = closed())) break;
            block();
        }
        // Blocks left unrun release their waiters as they go.
        if (ended || closed()) break;
        if (!watchSock || !fds[1].revents) continue;
        bool accepted;
        {
            std::lock_guard lock(pipeMutex_);
            accepted = _sock >= 0;
        }
        if (!accepted) {
            acceptSocket();
            continue;
        }
        // The watcher's writable event fires once per enabling.
        if ((fds[1].revents & (POLLOUT | POLLERR | POLLHUP)) && sockWriteEnabled_) {
            sockWriteEnabled_ = false;
            writeSessionDataToApp();
        }
        if ((fds[1].revents & (POLLIN | POLLERR | POLLHUP)) && sockReadEnabled_) readSessionDataFromApp();
        if ((fds[1].revents & (POLLERR | POLLHUP)) && !(fds[1].revents & POLLIN)) appGone_ = true;
    }
    std::deque<std::function<void()>> rest;
    {
        std::lock_guard lock(inbox->mutex);
        inbox->closed = true;
        rest.swap(inbox->blocks);
    }
}

void Acp2EASessionBuffered::registerListenSocket() {
    const int fd = _createListenSocket();
    std::lock_guard lock(pipeMutex_);
    _listenSock = fd;
    listening_ = fd >= 0;
}

void Acp2EASessionBuffered::acceptSocket() {
    int listenFd;
    {
        std::lock_guard lock(pipeMutex_);
        listenFd = _listenSock;
    }
    const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return;
    // The socket is for the session's app only.
    ucred cred{};
    socklen_t len = sizeof cred;
    const int32_t expected = client_ ? client_->processID() : 0;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || expected <= 0 || cred.pid != expected) {
        fail("%s:%s ERROR - refusing pid %d on session %d (its app is pid %d)", kind_, __func__,
             static_cast<int>(cred.pid), sessionID_, expected);
        ::close(fd);
        return;
    }
    note("_acceptSocketCB");
    const int size = kAppSocketBufferSize;
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    {
        std::lock_guard lock(pipeMutex_);
        _sock = fd;
        // One app connection per session.
        listening_ = false;
        if (_listenSock >= 0) {
            ::close(std::exchange(_listenSock, -1));
            ::unlink(platform::accessoryfw::AppToAppSocketPath(connectionID_, sessionID_).c_str());
        }
    }
    appConnected();
}

// --- Accessory to app ---

void Acp2EASessionBuffered::writeSessionDataToApp() {
    if (client_) client_->takeProcessAssertion("EAProcessAssertionIdentifierIncomingPacket");
    int fd;
    {
        std::lock_guard lock(pipeMutex_);
        fd = _sock;
    }
    bool freed = false;
    while (!dataForAppArray_.empty()) {
        const Buffer &buffer = dataForAppArray_.front();
        while (buffer->dataLength() > 0 && fd >= 0) {
            const ssize_t n = ::send(fd, buffer->readPtr(), buffer->dataLength(), MSG_NOSIGNAL);
            if (n <= 0) break;
            buffer->moveReadPtr(static_cast<uint32_t>(n));
        }
        if (buffer->dataLength() > 0) break;
        enqueueReadBuffer(buffer);
        dataForAppArray_.pop_front();
        freed = true;
    }
    if (!dataForAppArray_.empty()) sockWriteEnabled_ = true;
    dataWrittenToApp(freed);
}

// --- App to accessory ---

void Acp2EASessionBuffered::readSessionDataFromApp() {
    int fd;
    {
        std::lock_guard lock(pipeMutex_);
        fd = _sock;
    }
    Buffer buffer = dequeueWriteBuffer();
    if (!buffer) {
        sockReadEnabled_ = false;
        sockReadDisabled_ = true;
        return;
    }
    while (buffer) {
        bool more = true;
        while (buffer->writeSpaceRemaining() > 0) {
            const ssize_t n = ::recv(fd, buffer->writePtr(), buffer->writeSpaceRemaining(), 0);
            if (n <= 0) {
                // The app closed its end: nothing more comes from it.
                if (n == 0) sockReadEnabled_ = false;
                more = false;
                break;
            }
            buffer->moveWritePtr(static_cast<uint32_t>(n));
        }
        if (buffer->dataLength() == 0) {
            enqueueWriteBuffer(buffer);
            return;
        }
        writeToAccessory(buffer);
        if (!more) return;
        buffer = dequeueWriteBuffer();
    }
}

// --- Queues ---

void Acp2EASessionBuffered::enqueueWriteBuffer(const Buffer &buffer) {
    writeBufferArray_.push_back(buffer);
    if (sockReadDisabled_) {
        sockReadDisabled_ = false;
        sockReadEnabled_ = true;
    }
}

Acp2EASessionBuffered::Buffer Acp2EASessionBuffered::dequeueWriteBuffer() {
    if (writeBufferArray_.empty()) return nullptr;
    Buffer b = writeBufferArray_.front();
    writeBufferArray_.pop_front();
    b->reset();
    return b;
}

void Acp2EASessionBuffered::enqueueReadBuffer(const Buffer &buffer) { readBufferArray_.push_back(buffer); }

Acp2EASessionBuffered::Buffer Acp2EASessionBuffered::dequeueReadBuffer() {
    if (readBufferArray_.empty()) return nullptr;
    Buffer b = readBufferArray_.front();
    readBufferArray_.pop_front();
    b->reset();
    return b;
}

}  // namespace accessory
