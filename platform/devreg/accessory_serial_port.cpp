#include "platform/devreg/accessory_serial_port.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace platform::devreg {

namespace {

// The node opened for reading and writing, only when it is a terminal.
FileDescriptor openTerminal(const std::string &node) {
    FileDescriptor fd(::open(node.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK));
    if (!fd.valid() || !isatty(fd.get())) return FileDescriptor();
    const int flags = fcntl(fd.get(), F_GETFL);
    if (flags < 0 || fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return FileDescriptor();
    return fd;
}

}  // namespace

std::shared_ptr<SimulatedSerialAccessoryPort> SimulatedSerialAccessoryPort::publish(const Description &d, IOReturn *status) {
    if (status) *status = kIOReturnNoResources;
    FileDescriptor master;
    char path[64] = {};
    if (!d.node.empty()) {
        if (!openTerminal(d.node).valid()) {
            if (status) *status = kIOReturnBadArgument;
            return nullptr;
        }
    } else {
        master.reset(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
        termios raw{};
        if (!master.valid() || grantpt(master.get()) != 0 || unlockpt(master.get()) != 0 ||
            ptsname_r(master.get(), path, sizeof path) != 0 || tcgetattr(master.get(), &raw) != 0)
            return nullptr;
        cfmakeraw(&raw);
        tcsetattr(master.get(), TCSANOW, &raw);
    }
    PublishSpec spec;
    spec.className = kAccessoryPortClass;
    spec.parentID = d.parentID;
    spec.properties[kAccPortDevicePortKey] = Value(int64_t{d.devicePort});
    spec.properties[kAccPortManagerPrimaryPortKey] = Value(int64_t{d.managerPrimaryPort});
    spec.properties[kAccPortTransportTypeKey] = Value(int64_t{d.transportType});
    spec.properties[kAccPortSerialNodeKey] = Value(d.node.empty() ? std::string(path) : d.node);
    auto entry = PublishedEntry::publish(std::move(spec), {}, nullptr, status);
    if (!entry) return nullptr;
    return std::make_shared<SimulatedSerialAccessoryPort>(std::move(entry), std::move(master));
}

std::unique_ptr<AccessoryPortIO> AccessoryPortIO::open(io_service_t service) {
    const Value node = IORegistryEntryCreateCFProperty(service, kAccPortSerialNodeKey);
    if (!node.asString()) return nullptr;
    FileDescriptor fd = openTerminal(*node.asString());
    if (!fd.valid()) return nullptr;
    // The accessory's bytes pass as they are: no echo, no line editing.
    termios raw{};
    if (tcgetattr(fd.get(), &raw) != 0) return nullptr;
    cfmakeraw(&raw);
    if (tcsetattr(fd.get(), TCSANOW, &raw) != 0) return nullptr;
    return std::make_unique<AccessoryPortIO>(std::move(fd));
}

AccessoryPortIO::AccessoryPortIO(FileDescriptor node) : node_(std::move(node)) {
    int w[2];
    if (pipe2(w, O_CLOEXEC | O_NONBLOCK) == 0) {
        wake_[0].reset(w[0]);
        wake_[1].reset(w[1]);
    }
}

AccessoryPortIO::~AccessoryPortIO() { stopReceiving(); }

bool AccessoryPortIO::startReceiving(std::shared_ptr<dispatch::Queue> queue, Receive receive) {
    if (reader_.joinable() || !queue || !receive || !wake_[0].valid()) return false;
    auto alive = alive_;
    const int fd = node_.get(), wake = wake_[0].get();
    reader_ = std::thread([fd, wake, queue, receive = std::move(receive), alive] {
        constexpr size_t kChunk = 1024;
        for (;;) {
            pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
            if (poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (fds[1].revents) return;
            auto buffer = std::make_shared<std::vector<uint8_t>>(2 + kChunk);
            const ssize_t n = read(fd, buffer->data() + 2, kChunk);
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (n <= 0) return;  // the line is gone
            const uint16_t count = static_cast<uint16_t>(n);
            std::memcpy(buffer->data(), &count, sizeof count);
            queue->async([buffer, receive, alive] {
                if (*alive) receive(buffer->data());
            });
        }
    });
    return true;
}

void AccessoryPortIO::stopReceiving() {
    *alive_ = false;
    if (wake_[1].valid()) {
        const char b = 1;
        [[maybe_unused]] ssize_t n = write(wake_[1].get(), &b, 1);
    }
    if (reader_.joinable()) reader_.join();
}

IOReturn AccessoryPortIO::transmit(const uint8_t *bytes, size_t length, bool waitSendDone) {
    size_t done = 0;
    while (done < length) {
        const ssize_t n = write(node_.get(), bytes + done, length - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        return n < 0 && errno == EIO ? kIOReturnNoDevice : kIOReturnIOError;
    }
    if (waitSendDone) tcdrain(node_.get());
    return kIOReturnSuccess;
}

}  // namespace platform::devreg
