#pragma once
// Command 1 of the second service: which assets of a type the catalog
// offers, which are installed, which the system image requires, and in what
// state. Three sources under the second-generation repository, filtered by
// a list of {"queryKey", "queryValue"} pairs; the answer is a keyed archive.

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "platform/ipc/connection.h"
#include "software/assets/as_support.h"

namespace software {

inline constexpr const char *kRequiredByOsPath = "/System/Library/PreinstalledAssetsV2/RequiredByOs";

using AssetMap = std::map<std::string, Value, std::less<>>;
using IdentifierSet = std::set<std::string, std::less<>>;

// Names of the folder's entries that end in ".asset", without it; none when
// the folder (a device path) cannot be opened.
std::optional<IdentifierSet> ASInstalledAssetIdentifiers(const std::string &directory);

std::optional<AssetMap> catalogAssetsById(const std::string &assetType, const Value *catalog);
// root is a device path ("/var/FetchAsset/AssetsV2" or the required folder).
std::optional<AssetMap> dataFillInstalled(const std::string &assetType, const IdentifierSet *identifiers,
                                          const std::string &root);
AssetMap requiredByOsAssets(const std::string &assetType, const Value *queries);
AssetMap filterAssetsByQuery(const Value &query, const AssetMap &assets);
// No list filters nothing.
AssetMap filterAssetsByQueries(const Value *queries, const AssetMap &assets);
// fixedState 0 with augmentation: 2 installed and offered, 3 installed only,
// 1 offered only.
AssetMap queryResultRecords(const std::string &assetType, const AssetMap &assets, const IdentifierSet *installed,
                            const IdentifierSet *catalog, bool augment, int64_t fixedState);
void mergeMissingAssets(AssetMap &target, const AssetMap &source);

// The reply's "Result" and, on success, its "xmlData".
struct AssetQueryAnswer {
    int64_t result = 3;
    std::optional<Bytes> xmlData;
};
// A successful answer is kept for the same query while the files it was made
// from (the catalog, the installed and required folders and their
// Info.plists) keep their stamps (paths/file_stamp.h), and were settled
// when it was made.
AssetQueryAnswer answerAssetQuery(const Value &message);
// Command 1: answers the request on the connection.
void returnXml(const std::shared_ptr<platform::ipc::Connection> &connection, const Value &message);

// The decoded query list of a request: an array of dictionaries, or none.
std::optional<Value> decodeQueryParams(const Value &message);

}  // namespace software
