#pragma once
// A simulated Bluetooth controller on a serial control (uart.h). It speaks
// H4, answering as its ControllerModel says, and records every packet the
// host sent and every line setting. It hears the host only while the
// host's line runs at the controller's own speed. A controller that needs
// autobaud ignores everything until it has seen the autobaud pattern
// (announcing itself with a vendor event).
//
// The power, reset and wake lines are the nodes "/dev/btpoweroff",
// "/dev/btreset" and "/dev/btwake" under the data root, asserted while a
// process holds them open; the controller watches them (inotify) once
// they exist when it is created. Holding the power or reset line turns it
// off: it hears nothing, and starts afresh (power-on speed, no firmware)
// when let go. Tests drive it directly; corvel-btd publishes one as
// "com.ovrin.uart.bluetooth" for `./dev run`.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/bluetooth/controller_model.h"
#include "platform/bluetooth/uart.h"
#include "platform/value/value.h"

namespace platform::bluetooth {

class SimulatedController {
  public:
    static constexpr const char *kDefaultControl = "com.ovrin.uart.bluetooth";

    using Version = ControllerModel::Version;

    // Publishes the control; null when its sockets cannot be made.
    static std::unique_ptr<SimulatedController> create(const std::string &control = kDefaultControl);
    ~SimulatedController();
    SimulatedController(const SimulatedController &) = delete;
    SimulatedController &operator=(const SimulatedController &) = delete;

    void setVersion(const Version &version);
    // As ControllerModel::setChip; false for an unknown chip.
    bool setChip(const std::string &chip);
    void setZelStatus(const ControllerModel::ZelStatus &status);
    void setFailing(std::set<uint16_t> opcodes);
    void setRssiShortfall(size_t missing);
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
    // The controller's own speed changes, in order.
    std::vector<uint32_t> speeds() const;
    // "power off", "power on", "reset on", "reset off", "wake on", "wake off"
    // as the lines changed.
    std::vector<std::string> lineEvents() const;
    // The local name and address the host set.
    std::string localName() const;
    std::array<uint8_t, 6> address() const;
    bool synchronised() const;
    bool firmwareLaunched() const;

  private:
    SimulatedController() = default;
    void run();
    void handleLine(int fd);
    void receive(const uint8_t *bytes, size_t count);
    void answer(const Bytes &command);
    void sendToHost(const Bytes &bytes);
    void watchLines();
    void handleLineNodes();

    std::string control_;
    // The socket files as this controller bound them (device, inode): it
    // removes only those, never those of a controller that took the name
    // over since.
    std::optional<std::pair<uint64_t, uint64_t>> dataFile_, lineFile_;
    int dataListener_ = -1, lineListener_ = -1, wake_[2] = {-1, -1}, inotify_ = -1;
    int powerWatch_ = -1, resetWatch_ = -1, wakeWatch_ = -1;
    int powerHeld_ = 0, resetHeld_ = 0, wakeHeld_ = 0;  // opens not yet closed
    int host_ = -1;  // the connected host, touched only by the thread
    std::thread thread_;
    std::atomic<bool> stopping_{false};

    mutable std::mutex mutex_;
    ControllerModel model_;
    bool autobaudRequired_ = false, synchronised_ = true, answering_ = true, statusFirst_ = false;
    uint32_t hostSpeed_ = ControllerModel::kPowerOnSpeed;
    Bytes input_;  // bytes of the packet being received
    std::vector<UartLineSettings> lines_;
    std::vector<std::string> lineEvents_;
    Bytes pending_;  // for the host, sent by the thread
};

}  // namespace platform::bluetooth
