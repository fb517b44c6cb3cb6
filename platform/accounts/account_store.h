#pragma once
// The account store: the device's accounts, each of one account type, kept
// in one property list under the root. The directory identifiers of the
// account types that have them travel with the account. addAccount and
// removeAccountWithIdentifier are the control that tests, the shell's tool
// and `./dev run` use to set the accounts up.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/value/error.h"
#include "platform/value/value.h"

namespace platform::accounts {

// The account types the platform itself defines.
inline constexpr const char *kAccountTypeIdentifierCloud = "com.ovrin.account.cloud";
inline constexpr const char *kAccountTypeIdentifierRelay = "com.ovrin.account.relay";
inline constexpr const char *kAccountTypeIdentifierIdentityManagement = "com.ovrin.account.identity";
inline constexpr const char *kAccountTypeIdentifierMediaStore = "com.ovrin.account.mediastore";

// Where the store lives, on the device.
inline constexpr const char *kAccountStorePath = "/var/mobile/Library/Accounts/Accounts.plist";

struct AccountType {
    std::string identifier;
};

struct Account {
    std::string identifier;
    std::string username;
    std::string accountTypeIdentifier;
    bool authenticated = false;
    // Cloud accounts: the person's identifiers and what kind of account it is.
    std::optional<std::string> personID, altPersonID;
    bool isPrimaryAccount = false, isManagedID = false;
    // Messaging relay accounts: the relay profile the account signs in with.
    std::optional<std::string> relayProfileIdentifier;
    // Identity-management and media store accounts: the directory identifier
    // and the alternate one.
    std::optional<uint64_t> directoryIdentifier;
    std::optional<std::string> altDirectoryIdentifier;

    AccountType accountType() const { return {accountTypeIdentifier}; }
    Value dictionaryRepresentation() const;
    // Nothing when the record lacks an identifier or a type.
    static std::optional<Account> fromDictionary(const Value &dictionary);
};

class AccountStore {
  public:
    // Reads the store as it is now; a missing or unreadable file is an
    // empty store.
    AccountStore();

    // The type, when the platform defines it or an account of it is stored.
    std::optional<AccountType> accountTypeWithAccountTypeIdentifier(const std::string &identifier) const;
    std::vector<Account> accountsWithAccountType(const AccountType &type) const;
    // Every account, in the order they were added.
    const std::vector<Account> &accounts() const { return accounts_; }

    // Adds the account, or replaces the one with its identifier.
    static bool addAccount(const Account &account, Error *error = nullptr);
    // False when no account has the identifier.
    static bool removeAccountWithIdentifier(const std::string &identifier, Error *error = nullptr);

  private:
    std::vector<Account> accounts_;
};

}  // namespace platform::accounts
