#pragma once
// The device's own identity towards an accessory that authenticates the
// device: its certificate and its signature over the accessory's challenge.
// Both come from accysignd ("cert" with the certificate's kind as the
// application, "key" over the challenge's SHA-1 digest), which holds the
// device's keys; tests put a stand-in in its place.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "platform/value/value.h"

namespace accessory {

inline constexpr const char *kAcp2SigningServiceName = "com.ovrin.accysignd.nbx";

class Acp2DeviceIdentity {
  public:
    // Called once, on any thread; empty when there is none.
    using Completion = std::function<void(std::optional<platform::Bytes>)>;

    virtual ~Acp2DeviceIdentity() = default;
    virtual void copyCertificate(uint32_t kind, Completion completion) = 0;
    virtual void signChallenge(platform::Bytes challenge, Completion completion) = 0;

    // accysignd, unless a stand-in was set.
    static std::shared_ptr<Acp2DeviceIdentity> shared();
    static void setShared(std::shared_ptr<Acp2DeviceIdentity> identity);
};

}  // namespace accessory
