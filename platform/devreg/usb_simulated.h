#pragma once
// A simulated USB device a process publishes in the device registry: the
// device (kUSBDeviceClass) and below it its interfaces (kUSBInterfaceClass),
// served to clients through usb.h. Tests and simulators play the device's
// side: what arrives on IN endpoints, what was written OUT, stalls, and the
// device's removal.
//
// An IN endpoint holds transfers: each feed() is one transfer, ending with
// a short packet. A read takes at most its size from the oldest transfer
// and completes; what is left of the transfer goes to the next read. An OUT
// endpoint takes every write at once, unless held (holdOut): held writes
// stay outstanding until released or their time-out passes. A stalled
// endpoint refuses new transfers and ends outstanding ones with
// kUSBPipeStalled until a client clears it. Time-outs: a transfer still
// outstanding after its no-data or completion time-out (whichever is
// shorter and not 0) ends with kUSBTransactionTimeout.
//
// A device's host-set properties (setProperties of usb.h) are taken when
// they are kUSBAuthenticatedKey (a boolean) and kUSBInterfacePropertiesKey
// (an array of dictionaries), and become the device's properties.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/devreg/publisher.h"
#include "platform/devreg/usb.h"
#include "platform/value/value.h"

namespace platform::devreg {

inline constexpr const char *kUSBAuthenticatedKey = "Authenticated";
inline constexpr const char *kUSBInterfacePropertiesKey = "InterfaceProperties";

class SimulatedUSBDevice {
  public:
    struct Endpoint {
        uint8_t address = 0;  // bit 7 set: IN
        uint8_t transferType = kUSBBulk;
        uint16_t maxPacketSize = 512;
        uint8_t interval = 0;
    };
    struct Interface {
        uint8_t number = 0;
        uint8_t interfaceClass = 255;
        uint8_t interfaceSubClass = 0;
        uint8_t interfaceProtocol = 0;
        uint8_t stringIndex = 0;
        // Endpoints per alternate setting; setting 0 is current at first.
        std::vector<std::vector<Endpoint>> alternates{{}};
        Value::Dictionary properties{};  // further interface properties
    };
    struct Description {
        uint16_t vendorID = 0;
        uint16_t productID = 0;
        uint8_t speed = kUSBDeviceSpeedFull;
        std::map<uint8_t, std::string> strings{};  // string index → string
        std::vector<Interface> interfaces{};
    };

    // Null, with the registry's status, when publishing fails.
    static std::shared_ptr<SimulatedUSBDevice> publish(Description description, IOReturn *status = nullptr);
    ~SimulatedUSBDevice();
    SimulatedUSBDevice(const SimulatedUSBDevice &) = delete;
    SimulatedUSBDevice &operator=(const SimulatedUSBDevice &) = delete;

    uint64_t entryID() const;
    uint64_t interfaceEntryID(uint8_t interfaceNumber) const;

    // One transfer on an IN endpoint.
    IOReturn feed(uint8_t interfaceNumber, uint8_t address, const Bytes &bytes);
    // What has been written OUT and not yet taken.
    Bytes takeWritten(uint8_t interfaceNumber, uint8_t address);
    // Waits until at least count bytes were written OUT (not yet taken).
    bool waitForWritten(uint8_t interfaceNumber, uint8_t address, size_t count, std::chrono::milliseconds timeout);
    // Writes OUT stay outstanding while held; releasing completes them.
    void holdOut(uint8_t interfaceNumber, uint8_t address, bool hold);
    // A device that lets transfers wait past their time-outs (tests that
    // hold an endpoint for longer than a loaded machine keeps to them).
    void setTimeoutsEnabled(bool enabled);
    void stall(uint8_t interfaceNumber, uint8_t address);
    bool isStalled(uint8_t interfaceNumber, uint8_t address) const;
    // Transfers outstanding on the endpoint.
    size_t outstanding(uint8_t interfaceNumber, uint8_t address) const;
    // Waits until the endpoint has at least count transfers outstanding.
    bool waitForOutstanding(uint8_t interfaceNumber, uint8_t address, size_t count,
                            std::chrono::milliseconds timeout) const;
    bool isOpen(uint8_t interfaceNumber) const;
    uint8_t alternateSetting(uint8_t interfaceNumber) const;
    // The device's current properties (with what the host set).
    Value::Dictionary properties() const;
    // Waits until the host has set the key.
    bool waitForProperty(const std::string &key, std::chrono::milliseconds timeout) const;
    // The device goes: outstanding transfers end with kIOReturnNoDevice and
    // its entries are terminated.
    void remove();

    struct State;
    explicit SimulatedUSBDevice(std::shared_ptr<State> state) : state_(std::move(state)) {}

  private:
    std::shared_ptr<State> state_;
};

}  // namespace platform::devreg
