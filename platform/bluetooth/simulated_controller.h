#pragma once
// A simulated Bluetooth controller on a serial control (uart.h). It speaks
// H4: it answers the standard HCI commands with a Command Complete, and
// records every packet the host sent, every line setting and the bytes it
// skipped. A controller that needs autobaud ignores everything until it
// has seen the autobaud pattern (announcing itself with a vendor event),
// then answers at the speed that was set. Tests drive it directly; corvel-btd
// publishes one as "com.ovrin.uart.bluetooth" for `./dev run`.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/bluetooth/uart.h"
#include "platform/value/value.h"

namespace platform::bluetooth {

class SimulatedController {
  public:
    static constexpr const char *kDefaultControl = "com.ovrin.uart.bluetooth";

    struct Version {
        uint8_t hciVersion = 6;
        uint16_t hciRevision = 0x1234;
        uint8_t lmpVersion = 6;
        uint16_t manufacturer = 10;
        uint16_t lmpSubversion = 0x22bb;
    };

    // Publishes the control; null when its sockets cannot be made.
    static std::unique_ptr<SimulatedController> create(const std::string &control = kDefaultControl);
    ~SimulatedController();
    SimulatedController(const SimulatedController &) = delete;
    SimulatedController &operator=(const SimulatedController &) = delete;

    void setVersion(const Version &version);
    void setLocalName(const std::string &name);
    void setAddress(const std::array<uint8_t, 6> &address);  // most significant byte first
    void setAutobaudRequired(bool required);
    // A controller that stops answering reads and records, but says nothing.
    void setAnswering(bool answering);
    // Sends a Command Status before each Command Complete.
    void setCommandStatusFirst(bool first);
    // Raw bytes to the host, as if the controller sent them.
    void inject(const Bytes &bytes);

    // Every command the host sent, H4 type byte first.
    std::vector<Bytes> packets() const;
    std::vector<UartLineSettings> lineSettings() const;
    bool synchronised() const;

  private:
    SimulatedController() = default;
    void run();
    void handleLine(int fd);
    void receive(const uint8_t *bytes, size_t count);
    void answer(const Bytes &command);
    void sendToHost(const Bytes &bytes);

    std::string control_;
    int dataListener_ = -1, lineListener_ = -1, wake_[2] = {-1, -1};
    int host_ = -1;  // the connected host, touched only by the thread
    std::thread thread_;
    std::atomic<bool> stopping_{false};

    mutable std::mutex mutex_;
    Version version_;
    std::string name_ = "Corvel simulated controller";
    std::array<uint8_t, 6> address_ = {0x00, 0x1b, 0xdc, 0x0a, 0x0b, 0x0c};
    bool autobaudRequired_ = false, synchronised_ = true, answering_ = true, statusFirst_ = false;
    Bytes input_;  // bytes of the packet being received
    std::vector<Bytes> packets_;
    std::vector<UartLineSettings> lines_;
    Bytes pending_;  // for the host, sent by the thread
};

}  // namespace platform::bluetooth
