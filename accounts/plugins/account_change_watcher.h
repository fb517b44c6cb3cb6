#pragma once
// AccountChangeWatcher: keeps what hangs off the primary cloud account in
// step with it. It refuses cloud accounts without a complete identity,
// gives the primary account its friend-finding and device-finding children
// (their tokens moved out of the keychain into their credentials), marks it
// in use with the authentication kit, has its certificates configured or
// removed, and forwards every change of a cloud account to the paired
// devices. Everything runs in the service's call, on its store's queue.

#include <string>
#include <vector>

#include "platform/accounts/account_notification_plugin.h"
#include "platform/log/log.h"
#include "platform/runtime/runtime.h"

namespace accounts {

namespace pa = platform::accounts;

// Keychain items other parts of the platform leave for the children, by the
// cloud account's user name, in this access group.
inline constexpr const char *kKinspotTokenService = "com.ovrin.ovrinaccount.kinspot.token";
inline constexpr const char *kKinspotAppTokenService = "com.ovrin.ovrinaccount.kinspot.apptoken";
inline constexpr const char *kDevspotVeyraTokenService = "com.ovrin.ovrinaccount.devspot.veyratoken";
inline constexpr const char *kChildTokensAccessGroup = "ovrinaccount";
// The authentication kit's service type of the in-use marking.
inline constexpr int kAccountInUseServiceType = 1;

class AccountChangeWatcher : public platform::runtime::QFObject, public pa::AccountNotificationPlugin {
  public:
    PLATFORM_RUNTIME_CLASS(AccountChangeWatcher, platform::runtime::QFObject)

    bool canSaveAccountInStore(const pa::Account &account, pa::AccountStore &store) override;
    bool accountWillChangeWithTypeInStoreOldAccount(pa::Account &account, int changeType, pa::AccountStore &store,
                                                    const pa::Account *oldAccount) override;
    void accountDidChangeWithTypeInStoreOldAccount(const pa::Account &account, int changeType, pa::AccountStore &store,
                                                   const pa::Account *oldAccount) override;

    void addKinspotChildAccountToAccountInStore(const pa::Account &parent, pa::AccountStore &store);
    void addDevspotChildAccountToAccountInStore(const pa::Account &parent, pa::AccountStore &store);
    void _notifyRLYProxyOfAccountStoreWithCommand(const pa::Account &account, pa::AccountStore &store,
                                                  const std::string &command);
    static const platform::log::Handle &log();

  private:
    // Keychain items whose values went into children of the change being
    // saved: removed once it is saved, kept when the save fails, so a token
    // is never lost with an unsaved child.
    struct TokenItem {
        std::string service, username;
    };
    std::vector<TokenItem> movedItems_;
};

}  // namespace accounts
