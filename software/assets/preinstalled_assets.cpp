#include "software/assets/preinstalled_assets.h"

#include "platform/paths/paths.h"

namespace software {

namespace {

// The preference names a device path, like every path here.
URL folderFromPreference(const char *key, const char *defaultPath) {
    const Value v = _ASCopyPreferenceValue(key);
    if (const std::string *s = v.asString()) {
        auto url = URL::fromString(*s);
        if (!s->empty() && s->front() == '/') return URL::fileURLWithPath(platform::paths::resolve(*s));
        if (url && url->isFileURL()) return URL::fileURLWithPath(platform::paths::resolve(url->fileSystemPath()));
        FALOG(kASLogWarning, "Could not create URL from string %@", *s);
    }
    return URL::fileURLWithPath(platform::paths::resolve(defaultPath));
}

Value pathOf(const std::optional<URL> &url) {
    if (!url) return Value();
    return Value(url->isFileURL() ? url->fileSystemPath() : url->absoluteString());
}

}  // namespace

URL _FetchAssetRequiredByOSPreinstalledAssetsURL() {
    return folderFromPreference("FetchAssetRequiredByOSPreinstalledAssetsPath", "/System/Library/PreinstalledAssets");
}

URL _FetchAssetRequiredOnlyByInternalOSPreinstalledAssetsURL() {
    return folderFromPreference("RequiredOnlyByInternalOSPreinstalledAssetsPath",
                                "/OvrinInternal/Library/PreinstalledAssets");
}

URL _FetchAssetInstalledWithOSPreinstalledAssetsURL() {
    return folderFromPreference("FetchAssetInstallWithOSPreinstalledAssetsPath", "/var/FetchAsset/PreinstalledAssets");
}

URL _assetTypeDescriptorsDirectoryURL() {
    return folderFromPreference("AssetTypeDescriptorsPath", "/System/Library/AssetTypeDescriptors");
}

void _FetchAssetSetPreinstalledAssetsURLs(const std::optional<URL> &installWithOS, const std::optional<URL> &requiredByOS,
                                          const std::optional<URL> &requiredOnlyByInternalOS) {
    _ASSetPreferenceValue("FetchAssetInstallWithOSPreinstalledAssetsPath", pathOf(installWithOS));
    _ASSetPreferenceValue("FetchAssetRequiredByOSPreinstalledAssetsPath", pathOf(requiredByOS));
    _ASSetPreferenceValue("RequiredOnlyByInternalOSPreinstalledAssetsPath", pathOf(requiredOnlyByInternalOS));
}

void _FetchAssetSetAssetTypeDescriptorsURL(const std::optional<URL> &url) {
    _ASSetPreferenceValue("AssetTypeDescriptorsPath", pathOf(url));
}

}  // namespace software
