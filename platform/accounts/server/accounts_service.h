#pragma once
// corvel-accountsd's service: the authentication plug-ins, one per account
// type they name in their Info.plist ("AccountTypeIdentifiers"), the
// account-notification plug-ins that every save of the process goes
// through, the data-class owners by the data classes they own, and the
// requests of accounts_client.h. A credential request is answered by the
// plug-in of the account's type with the peer as its client; a type without
// a plug-in hands the stored credential only to holders of the all-accounts
// entitlement.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/accounts/account_notification_plugin.h"
#include "platform/accounts/authentication_plugin.h"
#include "platform/accounts/login_plugin.h"
#include "platform/accounts/dataclass_owner.h"
#include "platform/ipc/connection.h"
#include "platform/runtime/runtime.h"
#include "platform/value/error.h"

namespace platform::accounts {

inline constexpr const char *kPluginAccountTypesKey = "AccountTypeIdentifiers";

class AccountsService {
  public:
    // bundles: resolved paths of plug-in bundles, loaded from the folders the
    // process allows; one that does not load or whose principal class is no
    // plug-in of the service is logged and skipped. The notification
    // plug-ins are installed in the process's account store.
    static std::shared_ptr<AccountsService> createWithPluginBundles(const std::vector<std::string> &bundles);

    void handle(const std::shared_ptr<ipc::Connection> &peer, const Value &message);

    std::shared_ptr<AccountAuthenticationPlugin> pluginForAccountType(const std::string &type) const;
    // The client a peer is: its bundle identifier from its code signature
    // (none unless validly signed) and the accounts entitlements it holds.
    static AccountClient clientForPeer(const ipc::Connection &peer);
    const std::vector<std::shared_ptr<AccountNotificationPlugin>> &notificationPlugins() const {
        return notificationPlugins_;
    }
    // The owner of a data class, or null.
    std::shared_ptr<AccountDataclassOwner> ownerForDataclass(const std::string &dataclass) const;

  private:
    std::vector<runtime::Id> instances_;
    std::map<std::string, std::shared_ptr<AccountAuthenticationPlugin>> byType_;
    std::map<std::string, std::shared_ptr<AccountLoginPlugin>> loginPlugins_;  // by service
    std::vector<std::shared_ptr<AccountNotificationPlugin>> notificationPlugins_;
    std::map<std::string, std::shared_ptr<AccountDataclassOwner>> owners_;
};

}  // namespace platform::accounts
