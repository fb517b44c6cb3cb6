#pragma once
// The account store: the device's accounts, each of one account type, kept
// in one property list under the root. The directory identifiers of the
// account types that have them travel with the account. addAccount and
// removeAccountWithIdentifier are the control that tests, the shell's tool
// and `./dev run` use to set the accounts up.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/accounts/client.h"
#include "platform/accounts/credential.h"
#include "platform/value/error.h"
#include "platform/value/value.h"

namespace platform::accounts {

// The account types the platform itself defines.
inline constexpr const char *kAccountTypeIdentifierCloud = "com.ovrin.account.cloud";
inline constexpr const char *kAccountTypeIdentifierRelay = "com.ovrin.account.relay";
inline constexpr const char *kAccountTypeIdentifierIdentityManagement = "com.ovrin.account.identity";
inline constexpr const char *kAccountTypeIdentifierMediaStore = "com.ovrin.account.mediastore";
// Child accounts of a cloud account: friend finding and the device locator;
// and the maker's ID authentication accounts.
inline constexpr const char *kAccountTypeIdentifierFriendFinding = "com.ovrin.account.amicor";
inline constexpr const char *kAccountTypeIdentifierDeviceLocator = "com.ovrin.account.strayguard";
inline constexpr const char *kAccountTypeIdentifierIDAuthentication = "com.ovrin.account.oida";

// Data classes an account may hold.
inline constexpr const char *kAccountDataclassBookmarks = "com.ovrin.Dataclass.Bookmarks";
inline constexpr const char *kAccountDataclassNotes = "com.ovrin.Dataclass.Notes";

// Posted after a save while the store's change notifications are on.
inline constexpr const char *kAccountStoreDidChangeNotification = "com.ovrin.accounts.store-changed";

// The commands a change is handed to the paired devices with.
inline constexpr const char *kRLYServiceCommandNewAccount = "new-account";
inline constexpr const char *kRLYServiceCommandAccountChanged = "account-changed";
inline constexpr const char *kRLYServiceCommandAccountDeleted = "account-deleted";
// The command of an account the paired device itself added; never sent back.
inline constexpr const char *kRemoteDeviceCommandAddAccount = "remote-add-account";

class AccountNotificationPlugin;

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
    // A child account names its parent.
    std::optional<std::string> parentAccountIdentifier;
    // Cloud accounts whose notes were moved to the cloud service.
    bool notesMigrated = false;
    std::set<std::string> enabledDataclasses, provisionedDataclasses;
    // Further properties by key ("qvid", "altQVID", …).
    Value::Dictionary properties;
    std::string accountDescription;
    // Cloud accounts: new terms must be accepted before clients may use it.
    bool needsToVerifyTerms = false;

    // Not kept in the store's file: the credential in hand (the credential
    // keychain holds the stored one), whether the account came from the
    // store or was saved, and the properties set since.
    std::optional<AccountCredential> credential;
    bool saved = false;
    std::set<std::string> dirtyProperties;

    AccountType accountType() const { return {accountTypeIdentifier}; }
    Value accountPropertyForKey(const std::string &key) const;
    // A null value removes the property; either way it becomes dirty.
    void setAccountPropertyForKey(const Value &value, const std::string &key);
    bool isEnabledForDataclass(const std::string &dataclass) const { return enabledDataclasses.count(dataclass) > 0; }
    void setEnabledForDataclass(bool enabled, const std::string &dataclass);
    // The other names the account is known by: the strings of its "aliases"
    // property.
    std::vector<std::string> aliases() const;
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
    // The primary account of the maker's cloud service, and every cloud account.
    std::optional<Account> primaryCloudAccount() const;
    std::vector<Account> ovrinAccounts() const;
    std::optional<Account> childAccountOfType(const Account &parent, const AccountType &type) const;
    // Its child accounts, theirs, and so on.
    std::vector<Account> descendantAccounts(const Account &account) const;
    // The account of the type with this user name, or with this alternate
    // directory identifier.
    std::optional<Account> accountWithUsername(const AccountType &type, const std::string &username) const;
    std::optional<Account> accountWithAltDirectoryIdentifier(const AccountType &type,
                                                             const std::string &altDirectoryIdentifier) const;
    // The cloud account with this alternative directory identifier.
    std::optional<Account> ovrinAccountWithAltPersonID(const std::string &altPersonID) const;
    // A new account of the type (a fresh identifier), not yet saved.
    static Account newAccountOfType(const AccountType &type);

    // Saves the account (adds it, or replaces the one with its identifier)
    // and the credential it has in hand, on the store's queue; the
    // completion runs there.
    using SaveCompletion = std::function<void(bool success, const Error &error)>;
    void saveAccountWithDataclassActionsDoVerifyCompletion(const Account &account, const Value::Dictionary &actions,
                                                           bool doVerify, SaveCompletion completion);
    void saveAccountWithCompletionHandler(const Account &account, SaveCompletion completion);
    // Removes the stored account and its credential, with its child
    // accounts and theirs, on the store's queue; an account not stored fails
    // with code 2.
    void removeAccountWithCompletionHandler(const Account &account, SaveCompletion completion);

    // An account added to this store object without saving it: a
    // notification plug-in's will-change adds child accounts so, and they
    // are saved with the change when it answers true.
    bool addAccountNoSaveError(const Account &account, Error *error = nullptr);
    const std::vector<Account> &unsavedAccounts() const { return unsaved_; }

    // The account-notification plug-ins that every save and removal of this
    // process goes through (the accounts service installs them; none by
    // default). They run on the store's queue.
    static void setNotificationPlugins(std::vector<std::shared_ptr<AccountNotificationPlugin>> plugins);

    // Hands a changed account to the paired devices with a command. The
    // accounts service installs how (the relay to the active paired phone);
    // without it the request is only logged.
    void notifyRemoteDevicesOfModifiedAccountWithChangeType(const Account &account, const std::string &command);
    using RemoteDeviceNotifier = std::function<void(const Account &account, const std::string &command)>;
    static void setRemoteDeviceNotifier(RemoteDeviceNotifier notifier);

    // The store's change notifications after saves (on unless switched off).
    void setNotificationsEnabled(bool enabled);
    bool notificationsEnabled() const;

    // The account with the identifier as the store holds it.
    std::optional<Account> accountWithIdentifier(const std::string &identifier) const;
    // The account as the store holds it now (read again from the file), with
    // the credential it had in hand; false when it is no longer stored.
    bool refreshAccount(Account &account) const;
    // A save of an account whose credentials were verified.
    void saveVerifiedAccountWithCompletionHandler(const Account &account, SaveCompletion completion) {
        saveAccountWithDataclassActionsDoVerifyCompletion(account, {}, false, std::move(completion));
    }
    // The same, waiting for the answer at most timeout; false when the save
    // failed or did not answer in time.
    bool saveAccountAndWait(const Account &account, std::chrono::milliseconds timeout, Error *error = nullptr);

    // The client on whose behalf the store is used (the accounts service
    // sets it per request).
    const AccountClient &client() const { return client_; }
    void setClient(AccountClient client) { client_ = std::move(client); }

    // Tests: completions wait this long first (a save still happens at once).
    static void setCompletionDelayForTesting(std::chrono::milliseconds delay);
    // Returns once every save queued so far in this process is written and
    // announced, so nothing lands in the store after its owner lets go.
    static void waitForPendingSaves();

    // Adds the account, or replaces the one with its identifier.
    static bool addAccount(const Account &account, Error *error = nullptr);
    // Removes the account and its child accounts; false when no account has
    // the identifier.
    static bool removeAccountWithIdentifier(const std::string &identifier, Error *error = nullptr);

  private:
    std::vector<Account> accounts_;
    std::vector<Account> unsaved_;
    bool notificationsEnabled_ = true;
    AccountClient client_;
};

}  // namespace platform::accounts
