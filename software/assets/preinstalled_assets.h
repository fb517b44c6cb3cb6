#pragma once
// Where preinstalled assets and the OS's asset type descriptors are found:
// each a preference of "com.ovrin.FetchAsset" holding a path, else its
// default folder.

#include <optional>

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

}  // namespace software
