#pragma once
// The asset identifier: 40 lowercase hex digits, H(asset type) XOR
// H(identifying attributes), where H is the structural value digest below
// (SHA-1 based, independent of the order of array elements and dictionary
// keys). The catalog signature signs the same digest of the catalog.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/value/value.h"

namespace software {

using Digest = std::array<uint8_t, 20>;

// None for no value, an empty array or dictionary, an array holding two
// elements of the same digest (equal ones, or ones that would cancel out),
// a string too long to hash, or a value of another kind (null, UUID, Fd).
std::optional<Digest> _FetchAssetHashValue(const platform::Value *value);
std::string _FetchAssetCopyHexDigest(const Digest &digest);
// Keys without a leading "_", and the three version keys.
bool _FetchAssetIsIdentifyingKey(std::string_view key);
// The identifying attributes of an attribute dictionary.
platform::Value _FetchAssetIdentifyingAttributes(const platform::Value &attributes);
std::optional<std::string> _FetchAssetCreateIdentifier(std::string_view assetType, const platform::Value &attributes);

}  // namespace software
