#pragma once
// The device owner's own card ("me") in the contacts store: the person whose
// row ID the domain "com.ovrin.AddressBook" keeps under "ABMeRecordID".

#include <cstdint>
#include <optional>
#include <string>

namespace platform::contacts {

inline constexpr const char *kAddressBookDomain = "com.ovrin.AddressBook";
inline constexpr const char *kMeRecordIDKey = "ABMeRecordID";

// The owner's first name; nothing when no card is marked, the card is gone
// or has no first name.
std::optional<std::string> ABCopyOwnerFirstName();
// Marks a person as the owner (tests and the contacts tool).
bool ABSetOwnerRecordID(int64_t rowID);

}  // namespace platform::contacts
