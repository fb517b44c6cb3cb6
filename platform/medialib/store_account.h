#pragma once
// The media store's account on this device: the active account's unique
// identifier and storefront, and whether its status lets aggregate play
// activity be reported. Kept in the preferences domain
// "com.ovrin.medialib.storeaccount" (keys "ActiveAccountID", "StorefrontID",
// "AllowsPlayActivityReporting"), which the store's sign-in writes and tests
// set.

#include <cstdint>
#include <optional>
#include <string>

namespace platform::medialib {

inline constexpr const char *kStoreAccountDomain = "com.ovrin.medialib.storeaccount";

struct StoreAccount {
    uint64_t uniqueIdentifier = 0;
    std::string storefrontIdentifier;  // empty when the account has none
    bool allowsAggregatePlayActivityReporting = false;
};

// Nothing while no account is signed in.
std::optional<StoreAccount> activeStoreAccount();
// Makes the account the active one; none signs out.
bool setActiveStoreAccount(const std::optional<StoreAccount> &account);

}  // namespace platform::medialib
