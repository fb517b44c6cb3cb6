#pragma once
// Photo asset addresses, "assets-library://asset/asset.JPG?id=<UUID>&ext=JPG",
// and the parts of a URL the app reads: the launch action (its host) and
// its query's parameters.

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/archive/url_object.h"
#include "platform/value/value.h"

namespace media {

using platform::archive::QFURL;

inline constexpr const char *kAssetURLScheme = "assets-library";

// Characters outside the URL's unreserved set are percent-encoded, so any
// text comes back whole from tal_assetUUID (a UUID's are all unreserved).
std::shared_ptr<QFURL> tal_assetURLForUUID(const std::string &uuid);
// The "id" parameter of an asset URL; nothing for another scheme.
std::optional<std::string> tal_assetUUID(const QFURL &url);
std::optional<platform::Value::Uuid> tal_assetUUIDObj(const QFURL &url);
std::string tal_launchAction(const QFURL &url);
// The query split at "&", each part at "=": only parts of exactly two
// pieces that both percent-decode count; a later part wins over an earlier
// one of the same name. Nothing for an empty or missing query.
std::optional<std::map<std::string, std::string>> tal_queryParams(const QFURL &url);

// Percent-decoding: nothing when a "%" is not followed by two hex digits.
std::optional<std::string> percentDecoded(std::string_view text);

}  // namespace media
