#pragma once
// The kernel's code-integrity service in corvel-devregd's tree: class
// "OvrinCodeIntegrity", user client type 0; method 2 takes a signed trust
// cache (platform/codesign/signed_trust_cache.h) as its structure input and
// adds its hashes to the trust cache once its signature and signer hold
// (kIOReturnNotPermitted when they do not, kIOReturnBadArgument for no
// input). Calling it needs kModifyEntitlement.

#include <cstdint>

#include "platform/devreg/server/registry.h"

namespace platform::devreg::server {

inline constexpr const char *kCodeIntegrityClass = "OvrinCodeIntegrity";
inline constexpr uint32_t kLoadTrustCacheSelector = 2;

class CodeIntegrityDevice : public Device {
  public:
    explicit CodeIntegrityDevice(Registry &registry) : registry_(registry) {}
    void attach();
    IOReturn open(uint64_t entry, uint32_t type, const Caller &caller) override;
    CallResult call(uint64_t entry, uint64_t connect, const CallArgs &args, const Caller &caller) override;

  private:
    Registry &registry_;
    uint64_t entry_ = 0;
};

}  // namespace platform::devreg::server
