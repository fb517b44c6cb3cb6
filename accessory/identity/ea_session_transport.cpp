#include "accessory/identity/ea_session_transport.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <future>
#include <utility>

#include "accessory/identity/ea_client.h"
#include "accessory/session/logging.h"
#include "platform/accessoryfw/accessory_framework.h"
#include "platform/devreg/ea_interface.h"
#include "platform/dispatch/queue.h"

namespace accessory {
namespace {

using platform::log::Level;
namespace devreg = platform::devreg;

void note(const char *fmt, auto... args) { Acp2Log(kAcp2LogCategoryEAProtocol, "#green", fmt, args...); }
void fail(const char *fmt, auto... args) { Acp2CoreLog(Level::Error, fmt, args...); }

}  // namespace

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

Acp2SessionEATransport::Inbox::~Inbox() {
    if (wakeFd >= 0) ::close(wakeFd);
}

bool Acp2SessionEATransport::Inbox::perform(std::function<void()> block) {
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

std::shared_ptr<Acp2SessionEATransport> Acp2SessionEATransport::create(std::shared_ptr<ACPEAClient> client,
                                                                       std::shared_ptr<Acp2Connection> connection,
                                                                       uint8_t protocolID, uint64_t deviceID,
                                                                       std::string protocolName) {
    note("%s:%s initWithID:%qx protocol: %@", "Acp2SessionEATransport", __func__,
         static_cast<unsigned long long>(deviceID), protocolName);
    if (!connection) {
        fail("%s:%s: super init failed", "Acp2SessionEATransport", __func__);
        return nullptr;
    }
    auto session = std::make_shared<Acp2SessionEATransport>(Private{}, std::move(client), std::move(connection),
                                                            protocolID, deviceID, std::move(protocolName));
    session->start();
    return session;
}

Acp2SessionEATransport::Acp2SessionEATransport(Private, std::shared_ptr<ACPEAClient> client,
                                               std::shared_ptr<Acp2Connection> connection, uint8_t protocolID,
                                               uint64_t deviceID, std::string protocolName)
    : Acp2EASession(std::move(client), std::move(connection), protocolID),
      deviceRegistryID_(deviceID),
      protocolName_(std::move(protocolName)) {
    for (int i = 0; i < kBufferCount; ++i) {
        allReadBuffers_.push_back(std::make_shared<EAProtocolTransportBuffer>(kBufferSize));
        readBufferArray_.push_back(allReadBuffers_.back());
    }
    for (int i = 0; i < kBufferCount; ++i) {
        allWriteBuffers_.push_back(std::make_shared<EAProtocolTransportBuffer>(kBufferSize));
        writeBufferArray_.push_back(allWriteBuffers_.back());
    }
}

void Acp2SessionEATransport::start() {
    if (deviceRegistryID_ != 0)
        eaProtocolService_ =
            devreg::IOServiceGetMatchingService(devreg::kIOMasterPortDefault, devreg::IORegistryEntryIDMatching(deviceRegistryID_));
    if (eaProtocolService_) {
        const devreg::IOReturn result =
            devreg::IOServiceOpen(eaProtocolService_, devreg::kEAInterfaceUserClientType, &eaProtocolConnect_);
        if (result != devreg::kIOReturnSuccess)
            fail("%s:%s-%d ERROR - result = 0x%X", "Acp2SessionEATransport", __func__, __LINE__,
                 static_cast<unsigned>(result));
        eaProtocolNotificationPort_ = devreg::IONotificationPortCreate(devreg::kIOMasterPortDefault);
        // Notifications are only handed on: the receives run on the session thread.
        devreg::IONotificationPortSetDispatchQueue(
            eaProtocolNotificationPort_, platform::dispatch::Queue::createSerial("com.ovrin.accylinkd.eaTransport"));
        devreg::IONotificationPortSetAsyncHandler(
            eaProtocolNotificationPort_,
            [weak = std::weak_ptr(shared_from_this()), inbox = inbox_](uint64_t, uint32_t type,
                                                                       const std::vector<uint64_t> &arguments,
                                                                       const platform::Bytes &) {
                if (type != devreg::kEAInterfaceDataMessage) return;
                const auto status = static_cast<devreg::IOReturn>(arguments.empty() ? 0 : arguments[0]);
                inbox->perform([weak, status] {
                    if (auto self = std::dynamic_pointer_cast<Acp2SessionEATransport>(weak.lock()))
                        self->receiveCallback(status);
                });
            });
    }
    inbox_->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    runLoopThread_ = std::thread([this] { run(); });
    performAndWait([this] { registerListenSocket(); });
}

Acp2SessionEATransport::~Acp2SessionEATransport() {
    closeDataPipes();
    if (eaProtocolConnect_) devreg::IOServiceClose(std::exchange(eaProtocolConnect_, 0));
    if (eaProtocolNotificationPort_) devreg::IONotificationPortDestroy(std::exchange(eaProtocolNotificationPort_, nullptr));
    if (eaProtocolService_) devreg::IOObjectRelease(std::exchange(eaProtocolService_, 0));
}

bool Acp2SessionEATransport::closeDataPipes() {
    if (runLoopThread_.joinable()) {
        if (runLoopThread_.get_id() == std::this_thread::get_id()) {
            cancelThread();
            runLoopThread_.detach();
        } else {
            performAndWait([this] { cancelThread(); });
            runLoopThread_.join();
        }
    }
    note("%s closeDataPipes succeeded", "Acp2SessionEATransport");
    return true;
}

void Acp2SessionEATransport::shuttingDownSession() {
    closeDataPipes();
    Acp2EASession::shuttingDownSession();
}

void Acp2SessionEATransport::performAndWait(std::function<void()> block) {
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

void Acp2SessionEATransport::cancelThread() {
    listening_ = false;
    sockReadEnabled_ = sockWriteEnabled_ = false;
    Acp2EASession::closeDataPipes();
    if (eaProtocolConnect_) devreg::IOServiceClose(std::exchange(eaProtocolConnect_, 0));
    if (eaProtocolNotificationPort_) devreg::IONotificationPortDestroy(std::exchange(eaProtocolNotificationPort_, nullptr));
    if (eaProtocolService_) devreg::IOObjectRelease(std::exchange(eaProtocolService_, 0));
    std::lock_guard lock(inbox_->mutex);
    inbox_->closed = true;
}

void Acp2SessionEATransport::run() {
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

void Acp2SessionEATransport::registerListenSocket() {
    const int fd = _createListenSocket();
    std::lock_guard lock(pipeMutex_);
    _listenSock = fd;
    listening_ = fd >= 0;
}

void Acp2SessionEATransport::acceptSocket() {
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
        fail("%s:%s ERROR - refusing pid %d on session %d (its app is pid %d)", "Acp2SessionEATransport", __func__,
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

// --- Opening the directions ---

void Acp2SessionEATransport::_openPipeToApp() {
    note("Open pipe to app");
    inbox_->perform([this] { registerEAReadCB(); });
}

void Acp2SessionEATransport::_openPipeFromApp() {
    note("Open pipe from app");
    inbox_->perform([this] {
        note("Enable read callback on socket");
        sockReadEnabled_ = true;
    });
}

void Acp2SessionEATransport::registerEAReadCB() {
    const devreg::IOReturn result =
        eaProtocolConnect_ ? devreg::IOConnectSetNotificationPort(eaProtocolConnect_, devreg::kEAInterfaceDataMessage,
                                                                  eaProtocolNotificationPort_, 0)
                           : devreg::kIOReturnNotOpen;
    if (result != devreg::kIOReturnSuccess) {
        fail("%s::%u ERROR - 0x%x", __func__, __LINE__, static_cast<unsigned>(result));
        return;
    }
    receiveRegistered_ = true;
    // What the accessory sent before anyone listened would otherwise wait
    // for its next notification.
    receiveCallback(devreg::kIOReturnSuccess);
}

// --- Accessory to app ---

void Acp2SessionEATransport::receiveCallback(devreg::IOReturn status) {
    if (status != devreg::kIOReturnSuccess)
        fail("%s:%s-%d ERROR - result = 0x%X", "Acp2SessionEATransport", __func__, __LINE__,
             static_cast<unsigned>(status));
    receiveStarved_ = false;
    for (;;) {
        Buffer buffer = dequeueReadBuffer();
        if (!buffer) {
            // The rest waits in the interface until buffers come back.
            receiveStarved_ = true;
            return;
        }
        size_t length = 0;
        if (status == devreg::kIOReturnSuccess) {
            length = buffer->writeSpaceRemaining();
            status = devreg::IOConnectCallStructMethod(eaProtocolConnect_, devreg::kEAInterfaceReceiveSelector, nullptr, 0,
                                                       buffer->writePtr(), &length);
            if (status != devreg::kIOReturnSuccess) length = 0;
        }
        buffer->setError(status);
        readComplete(buffer, static_cast<uint32_t>(length));
        if (length == 0) return;
    }
}

void Acp2SessionEATransport::readComplete(const Buffer &buffer, uint32_t length) {
    if (buffer->error() != 0) {
        fail("%s:%s ERROR - reading data from EA interface, %d", "Acp2SessionEATransport", __func__, buffer->error());
        enqueueReadBuffer(buffer);
        sockWriteEnabled_ = true;
        return;
    }
    buffer->moveWritePtr(length);
    dataForAppArray_.push_back(buffer);
    writeSessionDataToApp();
}

void Acp2SessionEATransport::writeSessionDataToApp() {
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
    // A receive pass that ran out of buffers left data in the interface.
    if (freed && receiveStarved_ && receiveRegistered_) receiveCallback(devreg::kIOReturnSuccess);
}

// --- App to accessory ---

void Acp2SessionEATransport::readSessionDataFromApp() {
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
        writeEASessionData(buffer);
        if (!more) return;
        buffer = dequeueWriteBuffer();
    }
}

void Acp2SessionEATransport::writeEASessionData(const Buffer &buffer) {
    if (buffer->writeAttempts() > 0 && buffer->dataLength() > 0) {
        buffer->attemptWrite();
        buffer->setError(devreg::IOConnectCallStructMethod(eaProtocolConnect_, devreg::kEAInterfaceSendSelector,
                                                           buffer->readPtr(), buffer->dataLength(), nullptr, nullptr));
    }
    writeComplete(buffer, 0);
}

void Acp2SessionEATransport::writeComplete(const Buffer &buffer, uint32_t length) {
    buffer->moveReadPtr(length);
    if (buffer->error() != 0) {
        if (buffer->writeAttempts() > 0) {
            writeEASessionData(buffer);
            return;
        }
        fail("Write error: 0x%x", static_cast<unsigned>(buffer->error()));
    }
    enqueueWriteBuffer(buffer);
}

// --- Queues ---

void Acp2SessionEATransport::enqueueWriteBuffer(const Buffer &buffer) {
    writeBufferArray_.push_back(buffer);
    if (sockReadDisabled_) {
        sockReadDisabled_ = false;
        sockReadEnabled_ = true;
    }
}

Acp2SessionEATransport::Buffer Acp2SessionEATransport::dequeueWriteBuffer() {
    if (writeBufferArray_.empty()) return nullptr;
    Buffer b = writeBufferArray_.front();
    writeBufferArray_.pop_front();
    b->reset();
    return b;
}

void Acp2SessionEATransport::enqueueReadBuffer(const Buffer &buffer) { readBufferArray_.push_back(buffer); }

Acp2SessionEATransport::Buffer Acp2SessionEATransport::dequeueReadBuffer() {
    if (readBufferArray_.empty()) return nullptr;
    Buffer b = readBufferArray_.front();
    readBufferArray_.pop_front();
    b->reset();
    return b;
}

}  // namespace accessory
