#pragma once
// Serial accessory ports of the registry ("IOAccessoryPort"): one byte path
// to a wired accessory, below its accessory manager. A serial line is a pty: the
// entry names the node a user opens, and the process that simulates the
// port keeps the far end (the accessory's side).
//
// The port library (AccessoryPortIO) opens the node, hands what arrives to
// a callback on a queue of the caller's, as a buffer that begins with a
// 16-bit byte count, and writes whole.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "platform/devreg/accessory_port_service.h"
#include "platform/devreg/devreg.h"
#include "platform/devreg/publisher.h"
#include "platform/dispatch/queue.h"
#include "platform/value/value.h"

namespace platform::devreg {

// The class and the port's numbers are those of accessory_port_service.h.
inline constexpr const char *kAccPortDevicePortKey = kAccPortServicePortNumberKey;
inline constexpr const char *kAccPortManagerPrimaryPortKey = "IOAccessoryManagerPrimaryPort";
inline constexpr const char *kAccPortTransportTypeKey = kAccPortServiceTransportTypeKey;
inline constexpr const char *kAccPortSerialNodeKey = "IOAccessorySerialNode";
// The role switch's argument, set on the entry before the message: a
// 16-bit role at offset 2 and a 16-bit state at offset 4.
inline constexpr const char *kAccPortRoleSwitchArgumentKey = "IOAccessoryRoleSwitchArgument";

// Interest messages of an accessory port.
inline constexpr uint32_t kAccPortMessageResistorID = 0xE3FF8000;  // + the ID, 0 to 15
inline constexpr uint32_t kAccPortMessageDetach = 0xE3FF8020;
inline constexpr uint32_t kAccPortMessageRoleSwitch = 0xE3FF8022;
inline constexpr uint32_t kAccPortMessageNoAccessory = 0xE3FF8064;

class SimulatedSerialAccessoryPort {
  public:
    struct Description {
        int32_t devicePort = 0;
        int32_t managerPrimaryPort = 0;
        int32_t transportType = 0;
        uint64_t parentID = 0;  // its accessory manager
        // A terminal someone else holds the far end of (a pty a person
        // made for an accessory); a new pty when empty.
        std::string node{};
    };
    // Null, with the registry's status, when the pty or the entry cannot be
    // made, or the node given is no terminal.
    static std::shared_ptr<SimulatedSerialAccessoryPort> publish(const Description &description, IOReturn *status = nullptr);

    uint64_t entryID() const { return entry_->entryID(); }
    // The accessory's end of the line (raw); -1 on a node given.
    int deviceEnd() const { return deviceEnd_.get(); }
    IOReturn sendMessage(uint32_t message) { return entry_->sendMessage(message); }
    IOReturn updateProperties(const Value::Dictionary &set) { return entry_->updateProperties(set); }
    void terminate() { entry_->terminate(); }

    SimulatedSerialAccessoryPort(std::shared_ptr<PublishedEntry> entry, FileDescriptor deviceEnd)
        : entry_(std::move(entry)), deviceEnd_(std::move(deviceEnd)) {}

  private:
    std::shared_ptr<PublishedEntry> entry_;
    FileDescriptor deviceEnd_;
};

class AccessoryPortIO {
  public:
    // buffer: a 16-bit byte count (host order), then the bytes.
    using Receive = std::function<void(const uint8_t *buffer)>;

    // Null when the service names no node, or one that does not open as a
    // terminal: a line is never any other file.
    static std::unique_ptr<AccessoryPortIO> open(io_service_t service);
    ~AccessoryPortIO();  // stops receiving first

    // Starts delivering on queue; once.
    bool startReceiving(std::shared_ptr<dispatch::Queue> queue, Receive receive);
    void stopReceiving();
    // kIOReturnSuccess once every byte is written; waitSendDone also waits
    // until the line has taken them.
    IOReturn transmit(const uint8_t *bytes, size_t length, bool waitSendDone);

    explicit AccessoryPortIO(FileDescriptor node);

  private:
    FileDescriptor node_;
    FileDescriptor wake_[2];
    std::thread reader_;
    std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);
};

}  // namespace platform::devreg
