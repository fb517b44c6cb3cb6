#include "platform/appregistry/bundle_folder.h"

#include <filesystem>

#include "platform/bundle/bundle.h"
#include "platform/bundle/plugin_directory.h"
#include "platform/paths/paths.h"

namespace platform::appregistry {

std::optional<std::string> resolveBundleFolder(const std::string &bundleFolder) {
    if (bundleFolder.empty() || bundleFolder[0] != '/') return std::nullopt;
    std::error_code ec;
    const std::filesystem::path folder = std::filesystem::canonical(paths::resolve(bundleFolder), ec);
    if (ec || !std::filesystem::is_directory(folder, ec)) return std::nullopt;
    for (const char *applications : kApplicationFolders) {
        const std::string parent = paths::resolve(applications);
        // The folder itself is no bundle.
        if (bundle::isPathInside(folder.string(), parent) &&
            std::filesystem::canonical(parent, ec) != folder)
            return folder.string();
    }
    return std::nullopt;
}

std::optional<ApplicationRecord> applicationRecordForBundleFolder(const std::string &bundleFolder,
                                                                  const std::string &bundleType, Error *error) {
    auto folder = resolveBundleFolder(bundleFolder);
    if (!folder) {
        setError(error, Error::make(kErrorDomain, kErrorRefused,
                                    bundleFolder + " is no bundle folder inside the application folders"));
        return std::nullopt;
    }
    auto bundle = bundle::Bundle::bundleWithPathUncached(*folder, error);
    if (!bundle) return std::nullopt;
    ApplicationRecord r;
    r.bundleID = bundle->bundleIdentifier();
    if (r.bundleID.empty()) {
        setError(error, Error::make(kErrorDomain, kErrorRefused, "the Info.plist of " + bundleFolder + " names no identifier"));
        return std::nullopt;
    }
    for (const char *key : {"CFBundleDisplayName", "CFBundleName"}) {
        const Value *name = bundle->objectForInfoDictionaryKey(key);
        if (name && name->asString() && !name->asString()->empty()) {
            r.displayName = *name->asString();
            break;
        }
    }
    r.bundleFolder = bundleFolder;
    r.bundleType = bundleType;
    return r;
}

}  // namespace platform::appregistry
