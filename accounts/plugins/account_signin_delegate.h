#pragma once
// AccountSigninDelegate: the cloud service's authentication delegate. After
// each login it stores the cloud service's tokens in the credentials of the
// cloud account and of its cloud-database, device-locator and friend-finder
// children, and hands a lost-mode exit token to the device-finder manager.

#include <chrono>

#include "platform/accounts/login_delegates.h"
#include "platform/log/log.h"
#include "platform/runtime/runtime.h"

namespace accounts {

namespace pa = platform::accounts;

inline constexpr const char *kAccountSigninDelegateIdentifier = "com.ovrin.accounts.AccountSigninDelegate";
inline constexpr const char *kCloudDatabaseTokenFallbackService = "com.ovrin.ovrinaccount.skykit.token";

class AccountSigninDelegate : public platform::runtime::QFObject, public pa::AccountAuthenticationDelegate {
  public:
    PLATFORM_RUNTIME_CLASS(AccountSigninDelegate, platform::runtime::QFObject)

    std::optional<std::string> delegateServiceIdentifier() override { return "com.ovrin.cumbrel"; }
    bool respondsToReceivingWithAccount() const override { return true; }
    void didReceiveAuthenticationResponseParametersAccountStoreAccountCompletion(
        platform::Value::Dictionary parameters, std::shared_ptr<pa::AccountStore> store,
        std::shared_ptr<pa::Account> account, std::function<void()> completion) override;

    void _updateAccountAccountStoreWithProvisioningResponse(pa::Account &account, pa::AccountStore &store,
                                                            const platform::Value::Dictionary &parameters);

    // How long a save may take ("SaveTimeout" seconds in the bundle's
    // preference domain, default 30).
    static std::chrono::milliseconds saveTimeout();
    static const platform::log::Handle &log();
};

}  // namespace accounts
