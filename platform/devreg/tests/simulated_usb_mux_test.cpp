// The simulated USB multiplexer's relay: hosts that connect while the cable
// is plugged reach the device's port, and none is left connected once the
// cable is pulled.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/devreg/simulated_usb_mux.h"
#include "tests/support/test_support.h"
#include "tests/support/thread_starts.h"

namespace {

using namespace platform;
using namespace platform::devreg;

// The device's TCP port: takes every connection, and closes each once its
// host side has gone.
class DevicePort {
  public:
    DevicePort() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof a;
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
            ::listen(listener_, 256) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr *>(&a), &length) != 0)
            return;
        port_ = ntohs(a.sin_port);
        stop_ = ::eventfd(0, EFD_CLOEXEC);
        thread_ = std::thread([this] { serve(); });
    }
    ~DevicePort() {
        uint64_t one = 1;
        if (stop_ >= 0) [[maybe_unused]] ssize_t n = ::write(stop_, &one, sizeof one);
        if (thread_.joinable()) thread_.join();
        for (int fd : {listener_, stop_})
            if (fd >= 0) ::close(fd);
    }
    int port() const { return port_; }
    int accepted() const { return accepted_; }
    // Told at once, rather than at a poll's next look: a round's own pause.
    bool waitForMoreThan(int count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return accepted_ > count; });
    }

  private:
    void serve() {
        std::vector<int> open;
        for (;;) {
            std::vector<pollfd> fds{{listener_, POLLIN, 0}, {stop_, POLLIN, 0}};
            for (int fd : open) fds.push_back({fd, POLLIN, 0});
            if (::poll(fds.data(), fds.size(), -1) < 0) continue;
            if (fds[1].revents) break;
            if (fds[0].revents & POLLIN) {
                int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd >= 0) {
                    open.push_back(fd);
                    std::lock_guard lock(mutex_);
                    ++accepted_;
                    changed_.notify_all();
                }
            }
            for (size_t i = 2; i < fds.size(); ++i) {
                if (!fds[i].revents) continue;
                char buf[256];
                if (::recv(fds[i].fd, buf, sizeof buf, 0) > 0) continue;
                ::close(fds[i].fd);
                std::erase(open, fds[i].fd);
            }
        }
        for (int fd : open) ::close(fd);
    }

    int listener_ = -1, stop_ = -1, port_ = 0;
    std::atomic<int> accepted_{0};
    std::mutex mutex_;
    std::condition_variable changed_;
    std::thread thread_;
};

int connectTo(const std::string &path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) return fd;
    if (fd >= 0) ::close(fd);
    return -1;
}

// True once the host's side sees the relay end (within ten seconds).
bool ended(int fd) {
    pollfd p{fd, POLLIN, 0};
    for (int waited = 0; waited < 100; ++waited) {
        if (::poll(&p, 1, 100) > 0) {
            char c;
            return ::recv(fd, &c, 1, MSG_DONTWAIT) <= 0;
        }
    }
    return false;
}

// Hosts keep connecting while the cable is pulled: whichever of them the
// multiplexer was taking up just then is ended with the rest, never left
// relayed to a device that is no longer attached.
TEST(SimulatedUSBMux, NoHostStaysRelayedOnceTheCableIsPulled) {
    corvel::testing::TempRoot root;
    DevicePort device;
    ASSERT_GT(device.port(), 0);
    Error error;
    auto mux = SimulatedUSBMux::create([&] { return device.port(); }, &error);
    ASSERT_TRUE(mux) << error.description();
    for (int round = 0; round < 250; ++round) {
        SCOPED_TRACE(round);
        const int before = device.accepted();
        mux->plug();
        std::atomic<bool> pulled{false};
        std::vector<int> hosts;
        std::thread connecting([&] {
            while (!pulled)
                if (int fd = connectTo(mux->relaySocketPath()); fd >= 0) hosts.push_back(fd);
        });
        ASSERT_TRUE(device.waitForMoreThan(before));
        mux->unplug();
        pulled = true;
        connecting.join();
        size_t left = 0;
        for (int fd : hosts) {
            if (!ended(fd)) ++left;
            ::close(fd);
        }
        ASSERT_EQ(left, 0u) << "hosts still relayed with the cable pulled";
    }
    mux->stop();
}

// A host whose relay thread cannot start (the system out of threads) is
// closed, and the mux goes on: it still stops as asked.
TEST(SimulatedUSBMux, AHostWhoseRelayCannotStartIsClosed) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            ::alarm(30);
            corvel::testing::TempRoot root;
            // The child ends without its destructors, so its root goes by hand.
            auto leave = [&root](int code) {
                std::error_code ec;
                std::filesystem::remove_all(root.path(), ec);
                std::_Exit(code);
            };
            DevicePort device;
            auto mux = SimulatedUSBMux::create([&] { return device.port(); });
            if (!mux) leave(2);
            mux->plug();
            if (!corvel::testing::refuseThreadStarts()) leave(3);
            const int host = connectTo(mux->relaySocketPath());
            const bool closed = host >= 0 && ended(host);
            mux->stop();
            leave(closed && device.accepted() == 0 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
