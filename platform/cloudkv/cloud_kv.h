#pragma once
// The cloud key-value store as a process sees it: its standard preferences
// bound to the store of an identifier, kept in step with the user's other
// devices. Here they are the preference domain "<store>.kvs" (prefs.h).
// What another device writes arrives as a write to that domain followed by
// the distributed notification kDidChangeExternallyNotification with user
// info {kStoreKey: store} and the named notification "<store>" +
// kStoreDidChangeExternallySuffix (a launch event for an agent that is not
// running); corvel-cloudkvctl writes that way.

#include <string>
#include <string_view>

#include "platform/value/error.h"
#include "platform/value/value.h"

namespace platform::cloudkv {

inline constexpr const char *kDidChangeExternallyNotification = "com.ovrin.cloudkv.didchangeexternally";
inline constexpr const char *kStoreKey = "store";
inline constexpr const char *kStoreDidChangeExternallySuffix = ".storedidchangeexternally";

std::string domainForStore(std::string_view store);

Value copyValue(std::string_view store, std::string_view key, Error *error = nullptr);
// A null value removes the key.
bool setValue(std::string_view store, std::string_view key, Value value, Error *error = nullptr);
bool synchronize(std::string_view store, Error *error = nullptr);

// Writes as another device would, then posts both notifications.
bool writeAsAnotherDevice(std::string_view store, std::string_view key, Value value, Error *error = nullptr);

}  // namespace platform::cloudkv
