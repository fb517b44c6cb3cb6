#pragma once
// The app-protocol interface: the registry entry of one app protocol an
// accessory offers on a transport of its own, published below that
// transport's service by whoever simulates the accessory. The protocol's
// name is a property. User client type 0 carries the bytes: selector 0
// sends its input structure to the accessory; selector 1 takes what the
// accessory sent, up to the output structure's size, without waiting (none
// is an empty success). Asynchronous messages of type 0, on the port set
// with IOConnectSetNotificationPort, tell that data is waiting (argument 0
// is the status, 0 for success).

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "platform/devreg/publisher.h"
#include "platform/value/value.h"

namespace platform::devreg {

inline constexpr const char *kEAInterfaceClass = "IOAccessoryEAInterface";
inline constexpr const char *kEAInterfaceProtocolKey = "IOAccessoryEAProtocol";
// Strings: what the accessory says of itself.
inline constexpr const char *kEAInterfaceModelNumberKey = "IOAccessoryEAModelNumber";
inline constexpr const char *kEAInterfaceNameKey = "IOAccessoryEAName";
inline constexpr const char *kEAInterfaceManufacturerKey = "IOAccessoryEAManufacturer";
inline constexpr const char *kEAInterfaceSerialNumberKey = "IOAccessoryEASerialNumber";
inline constexpr const char *kEAInterfaceFirmwareRevisionKey = "IOAccessoryEAFirmwareRevision";
inline constexpr const char *kEAInterfaceHardwareRevisionKey = "IOAccessoryEAHardwareRevision";
inline constexpr const char *kEAInterfaceDockTypeKey = "IOAccessoryEADockType";
inline constexpr uint32_t kEAInterfaceUserClientType = 0;
inline constexpr uint32_t kEAInterfaceSendSelector = 0;
inline constexpr uint32_t kEAInterfaceReceiveSelector = 1;
inline constexpr uint32_t kEAInterfaceDataMessage = 0;

// A simulated app-protocol interface.
class SimulatedEAInterface {
  public:
    // What the interface answers a send with (on the entry's queue).
    using SendHandler = std::function<IOReturn(const Bytes &bytes)>;
    struct Description {
        std::string protocol;
        uint64_t parentID = 0;  // the transport's service
        SendHandler onSend{};
        Value::Dictionary identity{};  // the strings above
    };
    static std::shared_ptr<SimulatedEAInterface> publish(Description description, IOReturn *status = nullptr);

    uint64_t entryID() const { return entry_->entryID(); }
    // Keeps the bytes for the next receives and tells every open user client.
    IOReturn deliver(const Bytes &bytes);
    // Tells every open user client of a receive failure.
    IOReturn notifyError(IOReturn status);
    // Bytes not yet received.
    size_t waiting() const;
    size_t openConnections() const;
    void terminate() { entry_->terminate(); }

    struct State {
        mutable std::mutex mutex;
        std::set<uint64_t> connects;
        std::deque<uint8_t> waiting;
    };
    SimulatedEAInterface(std::shared_ptr<PublishedEntry> entry, std::shared_ptr<State> state)
        : entry_(std::move(entry)), state_(std::move(state)) {}

  private:
    IOReturn tell(uint64_t status);
    std::shared_ptr<PublishedEntry> entry_;
    std::shared_ptr<State> state_;
};

}  // namespace platform::devreg
