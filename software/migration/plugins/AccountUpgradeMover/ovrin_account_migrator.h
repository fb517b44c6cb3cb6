#pragma once
// AccountUpgradeMover (principal class OvrinAccountMigrator): after an
// upgrade, repairs the account store: the primary cloud account gets its
// missing device-locator and friend-finding children, secondary accounts
// lose the bookmarks data class (and notes, where their notes were moved),
// ID authentication accounts get their directory identifier ("qvid"), and
// a stale start-using follow-up is dismissed.
//
// Each save and dismissal is awaited at most "CompletionTimeout" seconds
// (domain "com.ovrin.AccountUpgradeMover", 30 when absent); one that does
// not answer in time is logged and the run goes on.

#include <optional>
#include <string>
#include <vector>

#include "platform/accounts/account_store.h"
#include "platform/migration/data_class_migrator.h"

namespace software {

inline constexpr const char *kAccountMigratorDomain = "com.ovrin.AccountUpgradeMover";
inline constexpr const char *kAccountCompletionTimeoutKey = "CompletionTimeout";

class OvrinAccountMigrator : public platform::migration::DataClassMigrator {
  public:
    PLATFORM_RUNTIME_CLASS(OvrinAccountMigrator, platform::migration::DataClassMigrator)

    OvrinAccountMigrator();
    std::string dataClassName() const override { return "OvrinAccountMigrator"; }
    float estimatedDuration() const override { return 0.1f; }
    float migrationProgress() const override { return -1.0f; }
    bool performMigration() override;

    void _addStrayguardToPrimaryAccount();
    void _removeBookmarksDataclassFromSecondaryAccount();
    void _addAmicorToPrimaryAccount();
    void _removeNotesDataclassFromIneligibleSecondaryAccounts();
    void _addQVIDToOvrinIDAuthenticationAccounts();
    void _validateExclusivityOfOvrinAccountAndStartUsingFollowUp();
    const std::vector<platform::accounts::Account> &_ovrinAccounts();

  private:
    void addChild(const char *type, const char *name, const char *article);
    void saveSecondary(const platform::accounts::Account &account);

    platform::accounts::AccountStore _store;
    std::optional<platform::accounts::Account> _primaryAccount;
    std::optional<std::vector<platform::accounts::Account>> _ovrinAccountsCache;
};

}  // namespace software
