/*
 * Keeps the active store account as three preference keys in one domain. Reading takes them from a
 * single copy of the domain, and writing sets or removes all three in one call, so both sides
 * treat the account as a unit.
 */
#include "platform/medialib/store_account.h"

#include <string>
#include <vector>

#include "platform/prefs/prefs.h"
#include "platform/prefs/prefs_multiple.h"

namespace platform::medialib {

namespace {
constexpr const char *kAccountKey = "ActiveAccountID";
constexpr const char *kStorefrontKey = "StorefrontID";
constexpr const char *kReportingKey = "AllowsPlayActivityReporting";
}  // namespace

std::optional<StoreAccount> activeStoreAccount() {
    auto all = prefs::copyAll(kStoreAccountDomain);
    auto it = all.find(kAccountKey);
    if (it == all.end()) return std::nullopt;
    auto id = it->second.asUInt();
    // An identifier of 0, or a value that is no unsigned number, counts as signed out.
    if (!id || *id == 0) return std::nullopt;
    StoreAccount account;
    account.uniqueIdentifier = *id;
    if (auto sf = all.find(kStorefrontKey); sf != all.end() && sf->second.asString())
        account.storefrontIdentifier = *sf->second.asString();
    // Without the key the permission stays false, the struct's default.
    if (auto r = all.find(kReportingKey); r != all.end())
        account.allowsAggregatePlayActivityReporting = r->second.boolValue();
    return account;
}

bool setActiveStoreAccount(const std::optional<StoreAccount> &account) {
    // One write: play activity is reported under the permission kept beside
    // the account, so no reader, and no crash part way, may leave one
    // account's identifier with another's storefront or permission.
    Value::Dictionary set;
    std::vector<std::string> remove;
    if (!account) {
        remove = {kAccountKey, kStorefrontKey, kReportingKey};
    } else {
        set[kAccountKey] = Value(account->uniqueIdentifier);
        // Removed rather than skipped, or the previous account's storefront would remain beside
        // the new identifier.
        if (account->storefrontIdentifier.empty()) remove.push_back(kStorefrontKey);
        else set[kStorefrontKey] = Value(account->storefrontIdentifier);
        set[kReportingKey] = Value(account->allowsAggregatePlayActivityReporting);
    }
    const bool written = prefs::setMultiple(kStoreAccountDomain, set, remove);
    // synchronize() stands first so that a failed write cannot short-circuit it away; success
    // needs both.
    return prefs::synchronize(kStoreAccountDomain) && written;
}

}  // namespace platform::medialib
