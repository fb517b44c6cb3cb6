#pragma once
// The accessory port: the registry entry of one byte stream to a wired
// accessory (a serial line, or the accessory bus's bulk-data transport),
// published below the accessory manager it belongs to by whoever simulates
// it. User client type 0 carries the bytes: selector 0 writes its input
// structure to the accessory (kModifyEntitlement); what the accessory
// sends arrives as asynchronous messages of type 0 whose data is the
// bytes, on the port set with IOConnectSetNotificationPort.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>

#include "platform/devreg/publisher.h"
#include "platform/value/value.h"

namespace platform::devreg {

inline constexpr const char *kAccessoryPortClass = "IOAccessoryPort";
// Numbers: the port's number (256 for the bus's bulk-data transport) and
// its transport type (8 for that transport).
inline constexpr const char *kAccPortServicePortNumberKey = "IOAccessoryPortNumber";
inline constexpr const char *kAccPortServiceTransportTypeKey = "IOAccessoryTransportType";
inline constexpr uint32_t kAccPortServiceUserClientType = 0;
inline constexpr uint32_t kAccPortServiceTransmitSelector = 0;
inline constexpr uint32_t kAccPortServiceReceiveMessage = 0;

// A simulated accessory port.
class SimulatedAccessoryPortService {
  public:
    using TransmitHandler = std::function<void(const Bytes &bytes)>;
    struct Description {
        int32_t portNumber = 256;
        int32_t transportType = 8;
        uint64_t parentID = 0;  // its accessory manager
        TransmitHandler onTransmit{};  // on the entry's queue
    };
    static std::shared_ptr<SimulatedAccessoryPortService> publish(Description description, IOReturn *status = nullptr);

    uint64_t entryID() const { return entry_->entryID(); }
    // To every open user client; kIOReturnNotOpen when none is open.
    IOReturn send(const Bytes &bytes);
    size_t openConnections() const;
    void terminate() { entry_->terminate(); }

    struct State {
        mutable std::mutex mutex;
        std::set<uint64_t> connects;
    };
    SimulatedAccessoryPortService(std::shared_ptr<PublishedEntry> entry, std::shared_ptr<State> state)
        : entry_(std::move(entry)), state_(std::move(state)) {}

  private:
    std::shared_ptr<PublishedEntry> entry_;
    std::shared_ptr<State> state_;
};

}  // namespace platform::devreg
