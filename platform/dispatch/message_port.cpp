/*
 * Carries message numbers through a non-blocking pipe: send writes one, and the read source's
 * event handler drains them into the port's handler on the queue.
 */
#include "platform/dispatch/message_port.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform::dispatch {

std::shared_ptr<MessagePort> MessagePort::create(Handler handler, std::shared_ptr<Queue> queue) {
    int fds[2];
    // Writes of one identifier are atomic on a pipe; neither end blocks.
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return nullptr;
    auto port = std::make_shared<MessagePort>(Private{}, fds[0], fds[1]);
    port->handler_ = std::move(handler);
    port->source_ = FdSource::create(fds[0], FdSource::Kind::Read, queue ? std::move(queue) : Queue::main());
    // Dropping the port here closes both pipe ends, as without a source the destructor closes the
    // read end itself.
    if (!port->source_) return nullptr;
    const std::weak_ptr<MessagePort> weak = port;
    // Weak, because the port owns the source that holds this handler; a strong reference would
    // form a cycle.
    port->source_->setEventHandler([weak] {
        if (auto self = weak.lock()) self->drain();
    });
    // The read end is closed only once no event handler can run.
    const int readFd = fds[0];
    port->source_->setCancelHandler([readFd] { ::close(readFd); });
    port->source_->resume();
    return port;
}

MessagePort::MessagePort(Private, int readFd, int writeFd) : readFd_(readFd), writeFd_(writeFd) {}

MessagePort::~MessagePort() {
    if (source_) {
        source_->cancel();
    } else {
        ::close(readFd_);
    }
    ::close(writeFd_);
}

bool MessagePort::send(uint32_t messageID) const noexcept {
    // The thread a signal handler interrupts may be about to read errno, so it is put back.
    const int saved = errno;
    const bool sent = ::write(writeFd_, &messageID, sizeof messageID) == sizeof messageID;
    errno = saved;
    return sent;
}

void MessagePort::drain() {
    uint32_t ids[64];
    for (;;) {
        // Takes up to 64 numbers at once: 12 bytes give 12 / 4 = 3 calls. An empty pipe fails the
        // read and ends the loop.
        const ssize_t got = ::read(readFd_, ids, sizeof ids);
        if (got <= 0) return;
        for (ssize_t i = 0; i < got / static_cast<ssize_t>(sizeof(uint32_t)); ++i)
            if (handler_) handler_(ids[i]);
    }
}

}  // namespace platform::dispatch
