#pragma once
// A client of the accounts service as the service and its plug-ins see it:
// its bundle identifier (taken from its code signature, never from what it
// says) and the entitlements it holds.

#include <string>

#include "platform/value/value.h"

namespace platform::accounts {

class AccountClient {
  public:
    AccountClient() = default;
    AccountClient(std::string bundleID, Value::Dictionary entitlements)
        : bundleID_(std::move(bundleID)), entitlements_(std::move(entitlements)) {}

    const std::string &bundleID() const { return bundleID_; }
    // True when the entitlement is the boolean true.
    bool hasEntitlement(const std::string &name) const {
        auto it = entitlements_.find(name);
        return it != entitlements_.end() && it->second.isBool() && it->second.boolValue();
    }
    std::string description() const { return bundleID_.empty() ? "(unknown client)" : bundleID_; }

  private:
    std::string bundleID_;
    Value::Dictionary entitlements_;
};

}  // namespace platform::accounts
