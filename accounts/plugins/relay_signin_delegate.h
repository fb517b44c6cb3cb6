#pragma once
// RelaySigninDelegate: the messaging relay's authentication delegate. From
// the relay's part of a login answer it creates or updates the relay
// accounts (their properties, token and authenticated flag) and saves them,
// and gives the relay its service defaults; its completion follows the
// saves, or the save time-out when one never answers.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "platform/accounts/login_delegates.h"
#include "platform/log/log.h"
#include "platform/runtime/runtime.h"

namespace accounts {

namespace pa = platform::accounts;

inline constexpr const char *kRelaySigninDelegateIdentifier = "com.ovrin.accounts.RelaySigninDelegate";

class RelaySigninDelegate : public platform::runtime::QFObject, public pa::AccountAuthenticationDelegate {
  public:
    PLATFORM_RUNTIME_CLASS(RelaySigninDelegate, platform::runtime::QFObject)

    bool respondsToReceivingWithoutAccount() const override { return true; }
    void didReceiveAuthenticationResponseParametersAccountStoreCompletion(platform::Value::Dictionary parameters,
                                                                          std::shared_ptr<pa::AccountStore> store,
                                                                          std::function<void()> completion) override;

    // Saves in flight: each save enters it, its completion leaves it.
    struct Group;
    void _storeAccountForServiceTypeAccountStoreParametersGroupCompletion(const std::string &serviceType,
                                                                          pa::AccountStore &store,
                                                                          const platform::Value &relayPart,
                                                                          const std::shared_ptr<Group> &group);

    // How long the saves may take in all ("SaveTimeout" seconds in the
    // bundle's preference domain, default 30).
    static std::chrono::milliseconds saveTimeout();
    static const platform::log::Handle &log();
};

}  // namespace accounts
