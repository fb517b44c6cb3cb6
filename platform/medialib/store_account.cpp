#include "platform/medialib/store_account.h"

#include "platform/prefs/prefs.h"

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
    if (!id || *id == 0) return std::nullopt;
    StoreAccount account;
    account.uniqueIdentifier = *id;
    if (auto sf = all.find(kStorefrontKey); sf != all.end() && sf->second.asString())
        account.storefrontIdentifier = *sf->second.asString();
    if (auto r = all.find(kReportingKey); r != all.end())
        account.allowsAggregatePlayActivityReporting = r->second.boolValue();
    return account;
}

bool setActiveStoreAccount(const std::optional<StoreAccount> &account) {
    bool ok = true;
    if (!account) {
        ok = prefs::removeValue(kStoreAccountDomain, kAccountKey) && ok;
        ok = prefs::removeValue(kStoreAccountDomain, kStorefrontKey) && ok;
        ok = prefs::removeValue(kStoreAccountDomain, kReportingKey) && ok;
    } else {
        ok = prefs::setValue(kStoreAccountDomain, kAccountKey, account->uniqueIdentifier) && ok;
        ok = (account->storefrontIdentifier.empty()
                  ? prefs::removeValue(kStoreAccountDomain, kStorefrontKey)
                  : prefs::setValue(kStoreAccountDomain, kStorefrontKey, account->storefrontIdentifier)) &&
             ok;
        ok = prefs::setValue(kStoreAccountDomain, kReportingKey, account->allowsAggregatePlayActivityReporting) && ok;
    }
    return prefs::synchronize(kStoreAccountDomain) && ok;
}

}  // namespace platform::medialib
