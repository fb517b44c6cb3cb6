#pragma once
// The resource cache: icons kept per pairing as files in the pairing's
// data-store folder (a file-system path), keyed by variant and bundle
// identifier. A bundle identifier that could name another file (empty,
// leading dot, a slash, over 255 bytes) is neither looked up nor stored.

#include <cstdint>
#include <optional>
#include <string>

#include "platform/value/value.h"

namespace platform::resources {

// The folder of the cache inside a pairing's data-store folder.
inline constexpr const char *kResourceCacheFolderName = "ResourceCache";

std::optional<Value::Bytes> cachedIcon(int32_t variant, const std::string &bundleID,
                                       const std::string &pairingStorePath);
// Written whole or not at all. False when the key is refused or the write failed.
bool storeIcon(int32_t variant, const std::string &bundleID, const std::string &pairingStorePath,
               const Value::Bytes &data);
// Everything the cache holds for the pairing.
void dropPairing(const std::string &pairingStorePath);

}  // namespace platform::resources
