#pragma once
// Moves the data of built-in apps from the old layout (one folder per app
// under the mobile user's "Applications", holding a link to the app and
// its data) into their data containers, and removes each emptied folder.
// Best effort: a problem with one old container is logged and the others
// go on.

#include <optional>
#include <string>

#include "software/install/bp_error.h"

namespace software {

class BPExecutableBundle;

// Names the old container's app (the identifier and a zero byte).
inline constexpr const char *kBPOldContainerBundleIDAttribute = "user.com.ovrin.appwrightd.container_bundle_id";

class BPSystemAppDataContainerMigrator {
  public:
    bool performMigrationWithError(Error *error);
    bool _migrateAppsWithError(Error *error);
    bool _migrateContainerWithError(const std::string &container, Error *error);
    bool _migrateBundleDataInContainerForBundleError(const std::string &container, BPExecutableBundle &bundle, Error *error);
    bool _migrateBundleDataItemFromContainerToContainerError(const std::string &item, const std::string &from,
                                                             const std::string &to, Error *error);
    // None when the attribute cannot be read; *absent tells whether it is
    // simply not there (or empty).
    std::optional<std::string> _containerBundleIdentifierForOldContainer(const std::string &container, bool *absent);
};

}  // namespace software
