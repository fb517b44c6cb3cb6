#pragma once
// A simulated accessory manager (accessory_manager.h) a process publishes
// in the device registry: one connector, or one accessory behind it when
// published below another manager. It keeps what its user client
// configures (power mode, USB mode, revoked features, battery-pack mode)
// in its properties, for any process to read, and in order for its owner.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/devreg/publisher.h"
#include "platform/value/value.h"

namespace platform::devreg {

class SimulatedAccessoryManager {
  public:
    struct Description {
        int32_t primaryPort = 1;
        uint64_t parentID = 0;  // the manager above; the registry's root when 0
        int32_t transportType = 0;
        std::optional<int32_t> accessoryID{};  // the resistor ID
        bool keepsPowerDuringSleep = false;
        std::optional<Bytes> digitalID{};  // d0 d1 d2
        std::map<std::string, Value> properties{};  // any more
        // What opening it, and each configure call, answers.
        IOReturn openFailure = kIOReturnSuccess;
        IOReturn configureFailure = kIOReturnSuccess;
    };

    // Null, with the registry's status, when it cannot be published.
    static std::shared_ptr<SimulatedAccessoryManager> publish(Description description, IOReturn *status = nullptr);

    uint64_t entryID() const { return entry_->entryID(); }
    // 0 while never configured.
    int32_t powerMode() const;
    int32_t usbMode() const;
    uint32_t revokedFeatures() const;
    // Every power mode configured, in order.
    std::vector<int32_t> powerHistory() const;
    // User clients open now.
    size_t openConnections() const;
    IOReturn updateProperties(const Value::Dictionary &set, const std::vector<std::string> &remove = {}) {
        return entry_->updateProperties(set, remove);
    }
    IOReturn sendMessage(uint32_t messageType) { return entry_->sendMessage(messageType); }
    void terminate() { entry_->terminate(); }

    struct State {
        mutable std::mutex mutex;
        int32_t powerMode = 0;
        int32_t usbMode = 0;
        uint32_t revoked = 0;
        std::vector<int32_t> powerHistory;
        size_t open = 0;
    };
    SimulatedAccessoryManager(std::shared_ptr<PublishedEntry> entry, std::shared_ptr<State> state)
        : entry_(std::move(entry)), state_(std::move(state)) {}

  private:
    std::shared_ptr<PublishedEntry> entry_;
    std::shared_ptr<State> state_;
};

}  // namespace platform::devreg
