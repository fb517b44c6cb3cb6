#pragma once
// The validated-items cache: the items of person look-ups, remembered in
// memory for the time the server gives (14 days by default).

#include <cstddef>
#include <optional>

#include "platform/value/value.h"

namespace accounts {

inline constexpr double kOvrinIDValidatedItemDefaultInterval = 1209600.0;
// The setting (agent domain) capping the records kept; the oldest go first.
inline constexpr const char *kOvrinIDValidatedItemsLimitKey = "ValidatedItemsCacheLimit";
inline constexpr size_t kOvrinIDValidatedItemsDefaultLimit = 1000;

bool __OvrinIDDBStoreValidatedItems(const platform::Value::Array *items);
std::optional<platform::Value::Array> __OvrinIDDBCopyValidatedItems(const platform::Value::Dictionary *request);

// How many records the cache holds now.
size_t __OvrinIDDBValidatedItemsCount();
void __OvrinIDDBRemoveValidatedItemsForTesting();

}  // namespace accounts
