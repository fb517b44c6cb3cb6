#pragma once
// OvrinIDTokenMigrator: finds the token a successor-type account (game
// network, messaging relay) left under the older shared account's keychain
// items, moves it into the account's credential and removes the old items.
// It has no state; one is made per migration.

#include <optional>
#include <string>
#include <vector>

#include "platform/accounts/account_store.h"
#include "platform/keychain/keychain.h"
#include "platform/value/value.h"

namespace accounts {

namespace pa = platform::accounts;

inline constexpr const char *kLegacyPlayhallTokenService = "com.ovrin.account.OvrinID.ovrinid-token-playhall";
inline constexpr const char *kLegacyRelayTokenServiceFirst = "com.ovrin.account.OvrinID.ovrinid-token-valdor";
inline constexpr const char *kLegacyRelayTokenServiceSecond = "com.ovrin.account.OvrinID.ovrinid-token-vidora";

class OvrinIDTokenMigrator {
  public:
    // A candidate token with the date its item was last changed.
    struct Candidate {
        std::string token;
        platform::Value::Date dateLastModified;
    };

    std::optional<pa::AccountCredential> migrateOvrinIDBasedCredentialForAccount(pa::Account &account);
    std::optional<std::vector<std::string>> _potentialServiceNamesForTokenOfAccount(const pa::Account &account);
    std::optional<std::string> _mostRecentTokenWithServiceNameMatchingAccountNames(
        const std::string &serviceName, const std::vector<std::string> &accountNames);
    platform::Value::Dictionary _newKeychainQueryForAllItemsMatchingAccountNameServiceName(
        const std::string &accountName, const std::string &serviceName);
    void _removeKeychainItemForUsernamesServices(const std::vector<std::string> &accountNames,
                                                 const std::vector<std::string> &serviceNames);

  private:
    std::optional<Candidate> newestCandidate(const std::string &serviceName,
                                             const std::vector<std::string> &accountNames);
};

}  // namespace accounts
