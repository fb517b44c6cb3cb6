#pragma once
// The accounts service's authentication-plug-in interface. A plug-in bundle's
// principal class derives from it (and from runtime::QFObject); every
// operation is optional, and the defaults do what the service does when a
// plug-in lacks it.

#include <functional>
#include <optional>

#include "platform/accounts/account_store.h"
#include "platform/accounts/client.h"
#include "platform/accounts/credential.h"
#include "platform/value/error.h"
#include "platform/value/value.h"

namespace platform::accounts {

// Where the service finds its plug-ins.
inline constexpr const char *kAuthenticationPluginsFolder = "/System/Library/Accounts/Authentication";

enum RenewalResult : int {
    kRenewalResultRenewed = 0,
    kRenewalResultRejected = 1,
    kRenewalResultFailed = 2,
};

class AccountAuthenticationPlugin {
  public:
    virtual ~AccountAuthenticationPlugin() = default;

    // The stored credential the client may have, or nothing.
    virtual std::optional<AccountCredential> credentialForAccountClientStoreError(Account &account,
                                                                                  const AccountClient &client,
                                                                                  AccountStore &store, Error *error);

    using VerifyCompletion = std::function<void(std::optional<Account> account, const Error &error)>;
    virtual void verifyCredentialsForAccountAccountStoreOptionsCompletion(const Account &account,
                                                                         std::shared_ptr<AccountStore> store,
                                                                         const Value::Dictionary &options,
                                                                         VerifyCompletion completion);

    using RenewCompletion = std::function<void(RenewalResult result, const Error &error)>;
    virtual void renewCredentialsForAccountAccountStoreOptionsCompletion(const Account &account,
                                                                        std::shared_ptr<AccountStore> store,
                                                                        const Value::Dictionary &options,
                                                                        RenewCompletion completion);

    virtual bool isPushSupportedForAccount(const Account &) { return false; }
    virtual std::string renewalIDForAccount(const Account &) { return {}; }
};

}  // namespace platform::accounts
