#include "platform/devreg/simulated_usb_mux.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "platform/devreg/publisher.h"
#include "platform/log/log.h"
#include "platform/paths/paths.h"

namespace platform::devreg {
namespace {

const log::Handle &logger() {
    static const log::Handle h("com.ovrin.platform.devreg", "usb-mux");
    return h;
}

void pump(int a, int b) {
    uint8_t buf[16384];
    struct pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    for (;;) {
        int rc = ::poll(fds, 2, -1);
        if (rc < 0 && errno == EINTR) continue;
        if (rc < 0) return;
        for (int i = 0; i < 2; ++i) {
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
            int to = i == 0 ? b : a;
            ssize_t off = 0;
            while (off < n) {
                ssize_t w = ::send(to, buf + off, static_cast<size_t>(n - off), MSG_NOSIGNAL);
                if (w < 0 && errno == EINTR) continue;
                if (w <= 0) return;
                off += w;
            }
        }
    }
}

}  // namespace

std::unique_ptr<SimulatedUSBMux> SimulatedUSBMux::create(std::function<int()> targetPort, Error *error) {
    std::unique_ptr<SimulatedUSBMux> mux(new SimulatedUSBMux);
    mux->targetPort_ = std::move(targetPort);
    mux->path_ = paths::runtimeDir() + "/" + kUSBMuxRelaySocketName;
    paths::makeDirectories(paths::runtimeDir(), 0755);
    ::unlink(mux->path_.c_str());
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    if (mux->path_.size() >= sizeof a.sun_path) {
        if (error) *error = Error::make("com.ovrin.platform.devreg", ENAMETOOLONG, "relay socket path too long");
        return nullptr;
    }
    std::memcpy(a.sun_path, mux->path_.c_str(), mux->path_.size() + 1);
    mux->listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (mux->listener_ < 0 || ::bind(mux->listener_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        ::listen(mux->listener_, 64) != 0) {
        if (error) *error = Error::make("com.ovrin.platform.devreg", errno, "cannot listen on " + mux->path_);
        return nullptr;
    }
    mux->stopFd_ = ::eventfd(0, EFD_CLOEXEC);
    SimulatedUSBMux *self = mux.get();
    mux->acceptor_ = std::thread([self] { self->acceptLoop(); });
    return mux;
}

SimulatedUSBMux::~SimulatedUSBMux() { stop(); }

bool SimulatedUSBMux::publish(IOReturn *status) {
    PublishSpec spec;
    spec.className = kUSBMuxClass;
    spec.properties[kUSBMuxSpeedKey] = Value(static_cast<int64_t>(plugged_ ? kUSBMuxSpeedAttached : 0));
    mux_ = PublishedEntry::publish(spec, {}, nullptr, status);
    PublishSpec function;
    function.className = kUSBDeviceInterfaceClass;
    function.properties["USBDeviceFunction"] = Value(kUSBMuxFunction);
    function.properties["IsActive"] = Value(false);
    function_ = PublishedEntry::publish(function, {}, nullptr, status);
    return mux_ && function_;
}

void SimulatedUSBMux::plug() {
    if (plugged_.exchange(true)) return;
    logger().notice("host attached");
    if (function_) function_->updateProperties({{"IsActive", Value(true)}});
    if (mux_) {
        mux_->updateProperties({{kUSBMuxSpeedKey, Value(static_cast<int64_t>(kUSBMuxSpeedAttached))}});
        mux_->sendMessage(kUSBMuxHostMessage, 1);
    }
}

void SimulatedUSBMux::unplug() {
    if (!plugged_.exchange(false)) return;
    logger().notice("host detached");
    {
        std::lock_guard lock(lock_);
        for (int fd : relayed_) ::shutdown(fd, SHUT_RDWR);
    }
    if (function_) function_->updateProperties({{"IsActive", Value(false)}});
    if (mux_) {
        mux_->updateProperties({{kUSBMuxSpeedKey, Value(int64_t{0})}});
        mux_->sendMessage(kUSBMuxHostMessage, 0);
    }
}

void SimulatedUSBMux::stop() {
    if (stopFd_ >= 0) {
        uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(stopFd_, &one, sizeof one);
    }
    if (acceptor_.joinable()) acceptor_.join();
    {
        std::unique_lock lock(lock_);
        for (int fd : relayed_) ::shutdown(fd, SHUT_RDWR);
        relaysDone_.wait(lock, [this] { return relays_ == 0; });
    }
    if (listener_ >= 0) {
        ::close(listener_);
        ::unlink(path_.c_str());
        listener_ = -1;
    }
    if (stopFd_ >= 0) ::close(stopFd_);
    stopFd_ = -1;
    mux_.reset();
    function_.reset();
}

void SimulatedUSBMux::acceptLoop() {
    for (;;) {
        struct pollfd fds[2] = {{listener_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
        int rc = ::poll(fds, 2, -1);
        if (rc < 0 && errno == EINTR) continue;
        if (rc < 0 || (fds[1].revents & POLLIN)) return;
        int host = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (host < 0) continue;
        {
            // Asked under the lock an unplug shuts the relayed hosts under:
            // either it finds this host relayed or this host finds it pulled.
            std::lock_guard lock(lock_);
            if (!plugged_) {
                logger().info("a host connected while no cable is plugged; closing it");
                ::close(host);
                continue;
            }
            relays_++;
            relayed_.insert(host);
        }
        try {
            std::thread([this, host] {
                relay(host);
                std::lock_guard lock(lock_);
                relays_--;
                relaysDone_.notify_all();
            }).detach();
        } catch (const std::system_error &e) {
            // Out of threads (many hosts at once, or a loaded system): this
            // host is refused, the mux goes on serving the others.
            logger().error("cannot relay a host: %s", e.what());
            std::lock_guard lock(lock_);
            relayed_.erase(host);
            ::close(host);
            relays_--;
            relaysDone_.notify_all();
        }
    }
}

void SimulatedUSBMux::relay(int host) {
    int port = targetPort_ ? targetPort_() : 0;
    int device = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (device < 0 || port <= 0 || ::connect(device, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        logger().error("cannot reach the device's port %d: %s", port, std::strerror(errno));
    } else {
        pump(host, device);
    }
    {
        std::lock_guard lock(lock_);
        relayed_.erase(host);
    }
    if (device >= 0) ::close(device);
    ::close(host);
}

}  // namespace platform::devreg
