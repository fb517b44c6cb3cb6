#pragma once
// Simulated accessory hardware a process publishes in the device registry
// (publisher.h), for tests and simulators to attach by hand: an
// accessory's authentication coprocessor, "OvrinAuthCP". Its version facts,
// certificate and certificate serial number are properties; structure
// method 0 of user client type 0 signs the challenge it is given with the
// accessory's key, through the signer its owner supplies.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/devreg/publisher.h"
#include "platform/value/value.h"

namespace platform::devreg {

inline constexpr const char *kAuthCoprocessorClass = "OvrinAuthCP";
inline constexpr uint32_t kAuthCoprocessorSignSelector = 0;

class SimulatedCoprocessor {
  public:
    // The signature for a challenge, or none when the key cannot sign.
    using Signer = std::function<std::optional<Bytes>(const Bytes &challenge)>;

    struct Description {
        uint8_t deviceVersion = 1;
        uint8_t firmwareVersion = 1;
        uint8_t authMajorVersion = 3;
        uint8_t authMinorVersion = 0;
        uint32_t deviceID = 0x300;
        std::optional<Bytes> certificate;
        std::optional<std::string> certificateSerialNumber;
        uint64_t parentID = 0;  // the accessory manager it sits below; the root when 0
        Signer signer;
    };

    // Null, with the registry's status, when it cannot be published.
    static std::shared_ptr<SimulatedCoprocessor> publish(Description description, IOReturn *status = nullptr);

    uint64_t entryID() const { return entry_->entryID(); }
    // Challenges it was asked to sign.
    int challenges() const { return challenges_->load(); }
    IOReturn updateProperties(const Value::Dictionary &set, const std::vector<std::string> &remove = {}) {
        return entry_->updateProperties(set, remove);
    }
    void terminate() { entry_->terminate(); }

    SimulatedCoprocessor(std::shared_ptr<PublishedEntry> entry, std::shared_ptr<std::atomic<int>> challenges)
        : entry_(std::move(entry)), challenges_(std::move(challenges)) {}

  private:
    std::shared_ptr<PublishedEntry> entry_;
    std::shared_ptr<std::atomic<int>> challenges_;
};

}  // namespace platform::devreg
