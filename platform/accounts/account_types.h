#pragma once
// The maker's cloud account family, in one place: the account types by role,
// the entitlements that open their credentials to clients, the error domain
// of the accounts service and the named items a credential may hold.

namespace platform::accounts {

// The cloud account and its children.
inline constexpr const char *kAccountTypeIdentifierOvrinAccount = "com.ovrin.account.cloud";
inline constexpr const char *kAccountTypeIdentifierCloudDatabase = "com.ovrin.account.skykit";
inline constexpr const char *kAccountTypeIdentifierDevspot = "com.ovrin.account.strayguard";
inline constexpr const char *kAccountTypeIdentifierFriendFinder = "com.ovrin.account.amicor";
// The types that took over from the older shared account.
inline constexpr const char *kAccountTypeIdentifierGameNetwork = "com.ovrin.account.gamenetwork";
inline constexpr const char *kAccountTypeIdentifierMessagingRelay = "com.ovrin.account.relay";
inline constexpr const char *kAccountTypeIdentifierVideoCall = "com.ovrin.account.videocall";
inline constexpr const char *kAccountTypeIdentifierMessaging = "com.ovrin.account.messaging";
// The older shared account itself.
inline constexpr const char *kAccountTypeIdentifierOvrinID = "com.ovrin.account.ovrinid";

// Entitlements a client of the accounts service holds.
inline constexpr const char *kAccountsFullAccessEntitlement = "com.ovrin.accounts.all-access";
inline constexpr const char *kOvrinAccountFullAccessEntitlement = "com.ovrin.accounts.ovrinaccount.fullaccess";

inline constexpr const char *kAccountsErrorDomain = "com.ovrin.accounts";
enum AccountsErrorCode : int {
    kAccountsErrorPermissionDenied = 7,  // the client may not do this
    kAccountsErrorNotSupported = 8,      // the account type's plug-in cannot do this
};

// Named items of a credential, beside its password and token.
inline constexpr const char *kCredentialItemMapsToken = "maps-token";
inline constexpr const char *kCredentialItemTwoFactorToken = "qsa-token";
inline constexpr const char *kCredentialItemDevspotToken = "devspot-token";           // on the cloud account
inline constexpr const char *kCredentialItemDevspotAssistantToken = "devspot-assistant-token";
inline constexpr const char *kCredentialItemFriendFinderToken = "amicor-token";
inline constexpr const char *kCredentialItemFriendFinderAppToken = "amicor-app-token";

// Account properties the account framework defines.
inline constexpr const char *kAccountPropertyMigratedAccountIdentifier = "migratedAccountIdentifier";

}  // namespace platform::accounts
