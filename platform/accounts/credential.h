#pragma once
// An account's credential (password, token and named token items) and the
// accounts service's credential keychain, which keeps one credential per
// account as a generic-password item of corvel-keychaind in the service's
// own access group. The caller must hold that group.
//
// description() says which parts are present, never their values.

#include <map>
#include <optional>
#include <string>

#include "platform/value/error.h"
#include "platform/value/value.h"

namespace platform::accounts {

struct Account;

inline constexpr const char *kCredentialKeychainAccessGroup = "com.ovrin.accounts";
inline constexpr const char *kCredentialKeychainService = "com.ovrin.accounts.credential";

struct AccountCredential {
    std::optional<std::string> password;
    std::optional<std::string> token;
    std::map<std::string, std::string> items;

    bool hasToken() const { return token && !token->empty(); }
    std::optional<std::string> credentialItemForKey(const std::string &key) const;
    // An empty or absent value removes the item.
    void setCredentialItemForKey(const std::optional<std::string> &value, const std::string &key);

    Value toValue() const;
    // Nothing when the value is not a credential's dictionary.
    static std::optional<AccountCredential> fromValue(const Value &value);
    std::string description() const;
    bool operator==(const AccountCredential &) const = default;
};

// The stored credential of the account. No credential stored is no
// credential and no error; a keychain failure is the keychain's error
// (domain kKeychainErrorDomain, its status as the code).
inline constexpr const char *kKeychainErrorDomain = "com.ovrin.keychain";
std::optional<AccountCredential> credentialForAccount(const Account &account, Error *error = nullptr);
// Replaces the account's stored credential; false with the keychain's error.
bool saveCredentialForAccount(const Account &account, const AccountCredential &credential, Error *error = nullptr);
bool removeCredentialForAccount(const Account &account, Error *error = nullptr);

// The service's keychain manager: credentials kept for an account on behalf
// of one client (a single-sign-on service's token), beside its own.
class KeychainManager {
  public:
    static std::optional<AccountCredential> credentialForAccountClientIDError(const Account &account,
                                                                              const std::string &clientID,
                                                                              Error *error = nullptr);
    static bool setCredentialForAccountClientIDError(const AccountCredential &credential, const Account &account,
                                                     const std::string &clientID, Error *error = nullptr);
    // None stored is no error.
    static bool removeCredentialForAccountClientIDError(const Account &account, const std::string &clientID,
                                                        Error *error = nullptr);
};

}  // namespace platform::accounts
