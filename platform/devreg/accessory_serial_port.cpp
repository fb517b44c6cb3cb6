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

std::shared_ptr<SimulatedSerialAccessoryPort> SimulatedSerialAccessoryPort::publish(const Description &d, IOReturn *status) {
    if (status) *status = kIOReturnNoResources;
    FileDescriptor master(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    char path[64];
    termios raw{};
    if (!master.valid() || grantpt(master.get()) != 0 || unlockpt(master.get()) != 0 ||
        ptsname_r(master.get(), path, sizeof path) != 0 || tcgetattr(master.get(), &raw) != 0)
        return nullptr;
    cfmakeraw(&raw);
    tcsetattr(master.get(), TCSANOW, &raw);
    PublishSpec spec;
    spec.className = kAccessoryPortClass;
    spec.parentID = d.parentID;
    spec.properties[kAccPortDevicePortKey] = Value(int64_t{d.devicePort});
    spec.properties[kAccPortManagerPrimaryPortKey] = Value(int64_t{d.managerPrimaryPort});
    spec.properties[kAccPortTransportTypeKey] = Value(int64_t{d.transportType});
    spec.properties[kAccPortSerialNodeKey] = Value(std::string(path));
    auto entry = PublishedEntry::publish(std::move(spec), {}, nullptr, status);
    if (!entry) return nullptr;
    return std::make_shared<SimulatedSerialAccessoryPort>(std::move(entry), std::move(master));
}

std::unique_ptr<AccessoryPortIO> AccessoryPortIO::open(io_service_t service) {
    const Value node = IORegistryEntryCreateCFProperty(service, kAccPortSerialNodeKey);
    if (!node.asString()) return nullptr;
    FileDescriptor fd(::open(node.asString()->c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!fd.valid()) return nullptr;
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
