#pragma once
// Where preinstalled assets and the OS's asset type descriptors are found:
// each a preference of "com.ovrin.FetchAsset" holding a path, else its
// default folder.

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "software/assets/as_support.h"

namespace software {

URL _FetchAssetRequiredByOSPreinstalledAssetsURL();
URL _FetchAssetRequiredOnlyByInternalOSPreinstalledAssetsURL();
URL _FetchAssetInstalledWithOSPreinstalledAssetsURL();
URL _assetTypeDescriptorsDirectoryURL();
// Stores the paths (none removes each).
void _FetchAssetSetPreinstalledAssetsURLs(const std::optional<URL> &installWithOS, const std::optional<URL> &requiredByOS,
                                          const std::optional<URL> &requiredOnlyByInternalOS);
void _FetchAssetSetAssetTypeDescriptorsURL(const std::optional<URL> &url);

class ASDownload;

inline constexpr const char *kASMigrationSemaphoreName = "preinstall-is-complete.plist";
inline constexpr const char *kASIntermediateProductsName = "PreinstallationIntermediateProducts";

// After an OS update (or when forced), moves the preinstalled assets into
// the repository; the completion runs once, when block-until-installed is
// set only after the required downloads have ended.
void _FetchAssetHandleMigrateAssets(bool blockUntilInstalled, bool force, std::function<void(const Error *)> completion);
// The downloads of one kind ("__RequiredByOS", "__RequiredOnlyByInternalOS",
// "__InstallWithOS"); none on error.
std::optional<std::vector<std::shared_ptr<ASDownload>>> _FetchAssetMigratePreinstalledAssets(const std::string &kind,
                                                                                             Error *error);
bool _FetchAssetRemoveMigrationSemaphore(Error *error);
bool _FetchAssetWriteMigrationSemaphore(const std::string &version, const std::string &build, Error *error);
// The preinstalled archives under a source folder: found without following
// links, and only files owned by root (or this process's user) that others
// may not write.
std::vector<std::string> ASPreinstalledArchivesUnder(const std::string &folder);

}  // namespace software
