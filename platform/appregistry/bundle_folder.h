#pragma once
// App bundles in the application folders: where a record's bundle folder
// lies on this machine, and a record made from an installed bundle. A
// bundle folder is outside input: it counts only when it resolves, links
// and ".." followed, inside one of kApplicationFolders under the data root.

#include <optional>
#include <string>
#include <vector>

#include "platform/appregistry/app_registry.h"
#include "platform/value/error.h"

namespace platform::appregistry {

// The file-system path of a device bundle folder, resolved; none when it
// is no folder or lies outside the application folders.
std::optional<std::string> resolveBundleFolder(const std::string &bundleFolder);
// The same against application folders resolved once (resolvedApplicationFolders),
// for a caller that checks many bundles.
std::vector<std::string> resolvedApplicationFolders();
std::optional<std::string> resolveBundleFolderIn(const std::string &bundleFolder,
                                                 const std::vector<std::string> &applicationFolders);

// A record for the bundle at the device folder: its identifier and display
// name (display name, else name) from its Info.plist, the folder, and the
// given type. None, with the error, when the folder is refused or its
// Info.plist has no identifier.
std::optional<ApplicationRecord> applicationRecordForBundleFolder(const std::string &bundleFolder,
                                                                  const std::string &bundleType, Error *error = nullptr);

}  // namespace platform::appregistry
