#pragma once
// SingleSigninWatcher: when an account of the maker's ID authentication (the
// single-sign-on accounts) is deleted, its service tokens go from the
// keychain; when a cloud account is deleted, the single-sign-on accounts of
// the same person go with it.

#include <string>
#include <vector>

#include "platform/accounts/account_notification_plugin.h"
#include "platform/log/log.h"
#include "platform/runtime/runtime.h"

namespace accounts {

namespace pa = platform::accounts;

// The single-sign-on framework's token client identifiers.
inline constexpr const char *kOIDAAccountSettingsTokenClientID = "com.ovrin.oida.token.account-settings";
inline constexpr const char *kOIDACloudSettingsTokenClientID = "com.ovrin.oida.token.cloud-settings";
inline constexpr const char *kOIDAFamilySettingsTokenClientID = "com.ovrin.oida.token.family-settings";
inline constexpr const char *kOIDAPassesTokenClientID = "com.ovrin.oida.token.passes";

class OIDAAccountNotification : public platform::runtime::QFObject, public pa::AccountNotificationPlugin {
  public:
    PLATFORM_RUNTIME_CLASS(OIDAAccountNotification, platform::runtime::QFObject)

    void accountDidChangeWithTypeInStoreOldAccount(const pa::Account &account, int changeType, pa::AccountStore &store,
                                                   const pa::Account *oldAccount) override;

    static std::vector<std::string> _supportedServiceIDs();
    static std::vector<pa::Account> _accountProofBundleAccountsMatchingOvrinAccountInStore(const pa::Account &account,
                                                                                           const pa::AccountStore &store);
    static const platform::log::Handle &log();
};

}  // namespace accounts
