#pragma once
// The accounts service corvel-accountsd ("com.ovrin.corvel-accountsd"): a
// client asks it for an account's credential, which the plug-in of the
// account's type hands out (or withholds) by the client's entitlements and
// its bundle identifier as its code signature gives it.
//
// Protocol (IPC dictionaries, the operation under "request"):
//   "credential" {"accountIdentifier"} → {"credential": dictionary} |
//                {} (withheld, no error) | {"error": an Error's value}
//   "verify" {"accountIdentifier", "options"?} → {"account": dictionary} (the
//                verified account, saved as authenticated) | {"error"}
//   "renew"  {"accountIdentifier", "options"?} → {"result": renewal result,
//                "error"?}
//   "signIn" {"service", "username", "password"} → {"result": true} |
//                {"error"}; the service's login plug-in creates or updates
//                the account from the identity server's answer; needs the
//                all-accounts entitlement
//   "addAccount" {"account": the account's dictionary, "credential"?}
//                → {"result": true} | {"error"}; needs kControlEntitlement
//   "removeAccount" {"accountIdentifier"} → {"result": true} | {"error"};
//                needs kControlEntitlement
// Both save as every save of the service does, through its account-
// notification plug-ins.
//   "dataclassActions" {"accountIdentifier", "dataclass", "change": "adding" |
//                "deleting" | "enabling" | "disabling"} → {"actions"?: [{"type",
//                "destructive"}]} (none: the owner offers no choice)
//   "performDataclassAction" {"accountIdentifier", "dataclass", "type",
//                "destructive"} → {"result": bool}
// Both ask the data class's owner and need kControlEntitlement.
// A request for an unknown account answers kAccountsErrorAccountNotFound.

#include <optional>
#include <string>

#include "platform/accounts/account_store.h"
#include "platform/accounts/credential.h"
#include "platform/accounts/dataclass_owner.h"
#include "platform/value/error.h"

namespace platform::accounts {

inline constexpr const char *kAccountsServiceName = "com.ovrin.corvel-accountsd";
inline constexpr const char *kControlEntitlement = "com.ovrin.corvel-accountsd.control";
inline constexpr int kAccountsErrorUnavailable = 1;      // the service cannot be reached
inline constexpr int kAccountsErrorAccountNotFound = 2;  // no account with that identifier
inline constexpr int kAccountsErrorSignInFailed = 9;     // the sign-in failed and said no more

// The account's credential as the service hands it to this process; none,
// with no error, when it is withheld.
std::optional<AccountCredential> requestCredentialForAccount(const std::string &accountIdentifier,
                                                             Error *error = nullptr);
// Verifies the account's credentials through its plug-in; the account as
// verified, or none with the error.
std::optional<Account> verifyCredentialsThroughService(const std::string &accountIdentifier,
                                                       const Value::Dictionary &options, Error *error = nullptr);
// Renews the account's credentials; the renewal result (kRenewalResult…),
// with the error of a failure.
int renewCredentialsThroughService(const std::string &accountIdentifier, const Value::Dictionary &options,
                                   Error *error = nullptr);
// Signs in with the service's login plug-in; false with the error.
bool signInThroughService(const std::string &service, const std::string &username, const std::string &password,
                          Error *error = nullptr);
// The control: stores the account and, when given, its credential.
bool addAccountThroughService(const Account &account, const std::optional<AccountCredential> &credential,
                              Error *error = nullptr);
bool removeAccountThroughService(const std::string &accountIdentifier, Error *error = nullptr);
// The owner's actions for a change, and the result of performing one.
std::optional<std::vector<AccountDataclassAction>> dataclassActionsThroughService(
    const std::string &accountIdentifier, const std::string &dataclass, const std::string &change,
    Error *error = nullptr);
std::optional<bool> performDataclassActionThroughService(const std::string &accountIdentifier,
                                                         const std::string &dataclass,
                                                         const AccountDataclassAction &action, Error *error = nullptr);

}  // namespace platform::accounts
