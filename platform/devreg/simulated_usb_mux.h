#pragma once
// The USB multiplexer, simulated: hosts on the cable reach the device's
// port through it. It publishes "OvrinUSBDeviceMux" and the device function
// "IOUSBDeviceInterface" ("USBDeviceFunction" = "OvrinUSBMux", "IsActive")
// in the registry, sends kUSBMuxHostMessage (argument 1 attached, 0
// detached) when the cable is plugged and unplugged and keeps the mux's
// "speed" (0 while detached) in step, and, while plugged,
// relays every host that connects to its Unix socket to the loopback TCP
// port it is given, as the kernel does for the device's own services.

#include <atomic>
#include <functional>
#include <memory>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "platform/devreg/io_types.h"
#include "platform/value/error.h"

namespace platform::devreg {

class PublishedEntry;

inline constexpr uint32_t kUSBMuxHostMessage = 0xE3FF8201;
inline constexpr const char *kUSBMuxClass = "OvrinUSBDeviceMux";
inline constexpr const char *kUSBMuxSpeedKey = "speed";
inline constexpr int kUSBMuxSpeedAttached = 2;  // high speed
inline constexpr const char *kUSBDeviceInterfaceClass = "IOUSBDeviceInterface";
inline constexpr const char *kUSBMuxFunction = "OvrinUSBMux";
// The relay's socket, in the runtime folder.
inline constexpr const char *kUSBMuxRelaySocketName = "cablemux.relay";

class SimulatedUSBMux {
  public:
    // targetPort gives the device's TCP port at each relayed connection.
    static std::unique_ptr<SimulatedUSBMux> create(std::function<int()> targetPort, Error *error = nullptr);
    ~SimulatedUSBMux();

    // Publishes the two entries; false with the registry's status.
    bool publish(IOReturn *status = nullptr);
    void plug();
    void unplug();
    bool plugged() const { return plugged_; }
    std::string relaySocketPath() const { return path_; }
    void stop();

  private:
    SimulatedUSBMux() = default;
    void acceptLoop();
    void relay(int host);

    std::function<int()> targetPort_;
    std::string path_;
    int listener_ = -1, stopFd_ = -1;
    std::thread acceptor_;
    std::atomic<bool> plugged_{false};
    std::mutex lock_;
    std::set<int> relayed_;  // hosts' sockets while relayed
    int relays_ = 0;         // relay threads running
    std::condition_variable relaysDone_;
    std::shared_ptr<PublishedEntry> mux_, function_;
};

}  // namespace platform::devreg
