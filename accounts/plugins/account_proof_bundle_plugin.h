#pragma once
// AccountProofBundlePlugin: the accounts service's authentication plug-in for
// the maker's cloud account family (the cloud account, its cloud-database,
// device-locator and friend-finder children, and the types that took over
// from the older shared account). Credential access with the grey-mode gate
// and the trusted clients here; the migration of tokens older releases kept
// elsewhere in account_proof_bundle_plugin_migration.cpp.

#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/accounts/authentication_plugin.h"
#include "platform/log/log.h"
#include "platform/runtime/runtime.h"

namespace accounts {

namespace pa = platform::accounts;

inline constexpr const char *kOvrinAccountErrorDomain = "com.ovrin.ovrinaccount";
enum OvrinAccountErrorCode : int {
    kOvrinAccountErrorAwaitingCompanionPassword = -4,
    kOvrinAccountErrorTwoFactorRequired = -5,
    kOvrinAccountErrorRelayAlert = -6,
    kOvrinAccountErrorNoPassword = -7,
    kOvrinAccountErrorGrayMode = -10,
};

// Where legacy tokens of the older layouts are kept.
inline constexpr const char *kLegacyTokenAccessGroup = "ovrinaccount";

class AccountProofBundlePlugin : public platform::runtime::QFObject, public pa::AccountAuthenticationPlugin {
  public:
    PLATFORM_RUNTIME_CLASS(AccountProofBundlePlugin, platform::runtime::QFObject)

    AccountProofBundlePlugin();
    platform::runtime::Id init();

    std::optional<pa::AccountCredential> credentialForAccountClientStoreError(pa::Account &account,
                                                                              const pa::AccountClient &client,
                                                                              pa::AccountStore &store,
                                                                              platform::Error *error) override;
    bool isPushSupportedForAccount(const pa::Account &) override { return true; }
    std::string renewalIDForAccount(const pa::Account &account) override { return account.username; }

    bool _clientHasEntitlement(const pa::AccountClient &client) const;
    static bool _isAccountInGrayMode(const pa::Account &account) { return account.needsToVerifyTerms; }

    // Legacy token migration.
    void _migrateNimbraTokenIfNeededForAccountCredential(pa::Account &account, pa::AccountCredential &credential);
    std::optional<std::string> _findAndRemoveOldNimbraTokenForAccount(const pa::Account &account);
    void _migrateDevspotTokenIfNeededForAccountCredential(pa::Account &account, pa::AccountCredential &credential,
                                                          pa::AccountStore &store);
    std::optional<std::string> _findAndRemoveOldDevspotTokenForAccount(const pa::Account &account,
                                                                       pa::AccountStore &store);
    void _migrateOvrinIDTokensIfNeededForAccountCredentialStore(pa::Account &account,
                                                                std::optional<pa::AccountCredential> &credential,
                                                                pa::AccountStore &store);
    static std::vector<std::string> _accountTypeIDsThatReplacedOvrinIDAccountType();

    // The accounts whose password is being asked of the paired phone.
    bool isAwaitingRemotePasswordEntry(const std::string &accountIdentifier) const;

    static const platform::log::Handle &log();

  protected:
    mutable std::recursive_mutex lock_;
    std::set<std::string> _accountsAwaitingRemotePasswordEntry;
};

}  // namespace accounts
