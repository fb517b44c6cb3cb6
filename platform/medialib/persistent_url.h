#pragma once
// Persistent URLs of library items, "vemmo-library://item/<persistent ID>"
// (the ID in decimal), and the audio file the phone's sync leaves behind
// each item that holds one: "<persistent ID, 16 hex digits>.wav" in the
// library's audio folder.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform::medialib {

inline constexpr const char *kPersistentURLPrefix = "vemmo-library://item/";

// The item's persistent URL.
std::string persistentURLForItem(uint64_t persistentID);
// The item's ID when url is its persistent URL; nothing for any other text
// (other schemes, an ID that is not plain decimal digits, 0 or out of range,
// anything after it).
std::optional<uint64_t> persistentIDOfURL(std::string_view url);
bool PUTIsPersistentURL(std::string_view url);
// The path of the item's audio file when the item has one (a regular file,
// not a link); options is 0. Nothing for a text that is no persistent URL.
std::optional<std::string> PUTCreatePathForPersistentURL(std::string_view url, uint32_t options);

// Where an item's audio file is kept under the root, whether or not it exists.
std::string audioFilePathForItem(uint64_t persistentID);

}  // namespace platform::medialib
