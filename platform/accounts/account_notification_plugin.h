#pragma once
// The accounts service's account-notification plug-in interface. The service
// tells every loaded plug-in about each change of any account: whether it may
// be saved, before it is saved (a plug-in may add accounts to the store
// unsaved; answering true saves them with the change) and after. Every
// operation is optional; the defaults are what the service does without one.

#include <string>

#include "platform/accounts/account_store.h"

namespace platform::accounts {

// Where the service finds these plug-ins.
inline constexpr const char *kNotificationPluginsFolder = "/System/Library/Accounts/Notification";

enum AccountChangeType : int {
    kAccountChangeTypeAdded = 1,
    kAccountChangeTypeModified = 2,
    kAccountChangeTypeDeleted = 3,
    kAccountChangeTypeSaveFailed = 4,
};
// "Added", "Modified", "Deleted", "Save failed", or "Unknown".
const char *accountChangeTypeName(int changeType);

class AccountNotificationPlugin {
  public:
    virtual ~AccountNotificationPlugin() = default;

    // False refuses the save.
    virtual bool canSaveAccountInStore(const Account &, AccountStore &) { return true; }
    // Before the change is saved. account is the new state (the removed one
    // for a deletion); oldAccount the stored state, null for an addition.
    // True: the plug-in changed the account or added accounts to the store,
    // which are saved with it.
    virtual bool accountWillChangeWithTypeInStoreOldAccount(Account &, int /*changeType*/, AccountStore &,
                                                            const Account * /*oldAccount*/) {
        return false;
    }
    // After the save (kAccountChangeTypeSaveFailed when it failed).
    virtual void accountDidChangeWithTypeInStoreOldAccount(const Account &, int /*changeType*/, AccountStore &,
                                                           const Account * /*oldAccount*/) {}
};

}  // namespace platform::accounts
