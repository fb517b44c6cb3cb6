#pragma once
// The keychain (namespace platform::keychain): items kept by corvel-keychaind
// in SQLite, their secret value sealed under a key that the key store wraps
// with the class key the item's accessibility names. Callers add, find,
// update and delete items by attribute dictionaries and get a status back.
//
// Access groups: a caller may touch only the items of its groups, the
// strings of its entitlement "keychain-access-groups" followed by its
// "application-identifier". An item added without a group gets the first.
//
// Query and attribute keys (string values unless noted):
//   kClass              genericPassword | internetPassword | certificate | key   (required)
//   kAccessGroup, kLabel, kAccount, kService
//   kApplicationLabel   String or Data
//   kAccessible         whenUnlocked (default) | afterFirstUnlock | always, and the
//                       ...ThisDeviceOnly forms (there is no sync: the same)
//   kKeyClass           public | private | symmetric
//   kValueData          Data: the secret (add, update)
//   kPersistentRef      Data: an item's reference (find, update, delete)
//   kReturnData, kReturnAttributes, kReturnPersistentRef   Bool
//   kMatchLimit         one (default) | all
// Any other key with a property-list value is kept with the item and given
// back among its attributes, but is not searched on.
//
// Results: with one return key and the limit one, the value itself (Data,
// Dictionary); otherwise a dictionary per item holding its attributes and
// the requested kValueData and kPersistentRef; with the limit all, an array.
//
// Uniqueness: one item per class, group, label, application label, account,
// service and key class.

#include <cstdint>

#include "platform/value/value.h"

namespace platform::keychain {

using Status = int32_t;
enum : Status {
    kStatusSuccess = 0,
    kStatusParam = -50,                      // a malformed query or attribute
    kStatusAllocate = -108,
    kStatusNotAvailable = -25291,            // no key store, or no device bag in it
    kStatusDuplicateItem = -25299,
    kStatusItemNotFound = -25300,
    kStatusInteractionNotAllowed = -25308,   // the item's class key is unavailable while locked
    kStatusDecode = -26275,                  // a stored item that does not open
    kStatusMissingEntitlement = -34018,      // the access group is not the caller's
};

inline constexpr const char *kServiceName = "com.ovrin.corvel-keychaind";
inline constexpr const char *kKeychainFolder = "/var/db/corvel-keychaind";
inline constexpr const char *kAccessGroupsEntitlement = "keychain-access-groups";
inline constexpr const char *kApplicationIdentifierEntitlement = "application-identifier";

inline constexpr const char *kClass = "class";
inline constexpr const char *kClassGenericPassword = "genericPassword";
inline constexpr const char *kClassInternetPassword = "internetPassword";
inline constexpr const char *kClassCertificate = "certificate";
inline constexpr const char *kClassKey = "key";

inline constexpr const char *kAccessGroup = "accessGroup";
inline constexpr const char *kLabel = "label";
inline constexpr const char *kApplicationLabel = "applicationLabel";
inline constexpr const char *kAccount = "account";
inline constexpr const char *kService = "service";
inline constexpr const char *kKeyClass = "keyClass";
inline constexpr const char *kKeyClassPublic = "public";
inline constexpr const char *kKeyClassPrivate = "private";
inline constexpr const char *kKeyClassSymmetric = "symmetric";

inline constexpr const char *kAccessible = "accessible";
inline constexpr const char *kAccessibleWhenUnlocked = "whenUnlocked";
inline constexpr const char *kAccessibleAfterFirstUnlock = "afterFirstUnlock";
inline constexpr const char *kAccessibleAlways = "always";
inline constexpr const char *kAccessibleWhenUnlockedThisDeviceOnly = "whenUnlockedThisDeviceOnly";
inline constexpr const char *kAccessibleAfterFirstUnlockThisDeviceOnly = "afterFirstUnlockThisDeviceOnly";
inline constexpr const char *kAccessibleAlwaysThisDeviceOnly = "alwaysThisDeviceOnly";

inline constexpr const char *kValueData = "valueData";
inline constexpr const char *kPersistentRef = "persistentRef";
inline constexpr const char *kCreationDate = "creationDate";          // given back, Date
inline constexpr const char *kModificationDate = "modificationDate";  // given back, Date
inline constexpr const char *kReturnData = "returnData";
inline constexpr const char *kReturnAttributes = "returnAttributes";
inline constexpr const char *kReturnPersistentRef = "returnPersistentRef";
inline constexpr const char *kMatchLimit = "matchLimit";
inline constexpr const char *kMatchLimitOne = "one";
inline constexpr const char *kMatchLimitAll = "all";

// Each call asks corvel-keychaind once and waits for its answer.
Status add(const Value::Dictionary &attributes, Value *result = nullptr);
Status copyMatching(const Value::Dictionary &query, Value *result);
Status update(const Value::Dictionary &query, const Value::Dictionary &attributesToUpdate);
Status remove(const Value::Dictionary &query);

}  // namespace platform::keychain
