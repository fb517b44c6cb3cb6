#include "platform/accounts/authentication_plugin.h"

#include "platform/accounts/account_types.h"

namespace platform::accounts {

std::optional<AccountCredential> AccountAuthenticationPlugin::credentialForAccountClientStoreError(
    Account &account, const AccountClient &client, AccountStore &, Error *error) {
    // As the service without a plug-in: the secret only to a client with
    // access to every account.
    if (!client.hasEntitlement(kAccountsFullAccessEntitlement)) return std::nullopt;
    return credentialForAccount(account, error);
}

void AccountAuthenticationPlugin::verifyCredentialsForAccountAccountStoreOptionsCompletion(
    const Account &, std::shared_ptr<AccountStore>, const Value::Dictionary &, VerifyCompletion completion) {
    if (completion)
        completion(std::nullopt, Error::make(kAccountsErrorDomain, kAccountsErrorNotSupported,
                                             "The account type's plug-in cannot verify credentials"));
}

void AccountAuthenticationPlugin::renewCredentialsForAccountAccountStoreOptionsCompletion(
    const Account &, std::shared_ptr<AccountStore>, const Value::Dictionary &, RenewCompletion completion) {
    if (completion) completion(kRenewalResultFailed, Error());
}

}  // namespace platform::accounts
