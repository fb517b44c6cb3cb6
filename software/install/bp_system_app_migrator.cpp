#include "software/install/bp_system_app_migrator.h"

#include <sys/stat.h>
#include <sys/xattr.h>

#include <cerrno>
#include <cstring>

#include "software/install/bp_container.h"
#include "software/install/bp_executable_bundle.h"
#include "software/install/bp_file_manager.h"
#include "software/install/bp_global_configuration.h"
#include "software/install/bp_log.h"
#include "software/install/bp_safe_harbor.h"

namespace software {

bool BPSystemAppDataContainerMigrator::performMigrationWithError(Error *error) {
    BP_LOG_NOTICE("Migrating system app data containers");
    const bool ok = _migrateAppsWithError(error);
    BP_LOG_NOTICE("Migration complete");
    return ok;
}

bool BPSystemAppDataContainerMigrator::_migrateAppsWithError(Error *error) {
    const std::string root = BPGlobalConfiguration::sharedInstance().oldContainerPath();
    Error e;
    auto items = BPFileManager::defaultManager().urlsForItemsInDirectoryAtURLIgnoringSymlinksError(root, true, &e);
    if (!items) {
        if (e.domain() == platform::kPOSIXErrorDomain && e.code() == ENOENT) return true;
        platform::setError(error, BP_LOGGED_ERROR(4, &e, nullptr, "Failed to enumerate %@", root));
        return false;
    }
    for (const auto &item : *items) _migrateContainerWithError(item.path, nullptr);
    return true;
}

std::optional<std::string> BPSystemAppDataContainerMigrator::_containerBundleIdentifierForOldContainer(
    const std::string &container, bool *absent) {
    *absent = false;
    char buffer[1024];
    const ssize_t n = ::lgetxattr(container.c_str(), kBPOldContainerBundleIDAttribute, buffer, sizeof buffer);
    if (n <= 0) {
        const int e = n < 0 ? errno : 0;
        BP_LOG_ERROR("getxattr for %s on %@ returned %ld : %s", kBPOldContainerBundleIDAttribute, container,
                     static_cast<long>(n), std::strerror(e));
        *absent = n == 0 || e == ENODATA;
        return std::nullopt;
    }
    return std::string(buffer, static_cast<size_t>(n - 1));
}

bool BPSystemAppDataContainerMigrator::_migrateContainerWithError(const std::string &container, Error *error) {
    auto &fm = BPFileManager::defaultManager();
    auto &config = BPGlobalConfiguration::sharedInstance();
    Error e;
    auto items = fm.urlsForItemsInDirectoryAtURLIgnoringSymlinksError(container, false, &e);
    if (!items) {
        if (e.domain() == platform::kPOSIXErrorDomain && e.code() == ENOTDIR) {
            BP_LOG_NOTICE("Ignoring non-directory at %@", container);
            return true;
        }
        platform::setError(error, BP_LOGGED_ERROR(4, &e, nullptr, "Failed to enumerate %@", container));
        return false;
    }
    std::optional<std::string> app;
    for (const auto &item : *items) {
        const std::string ext = BPPathExtension(item.path);
        if (ext == "app") {
            app = item.path;
            break;
        }
        if (ext == "vpnplugin") {
            BP_LOG_NOTICE("Skipping VPN plugin container %@", container);
            return true;
        }
    }
    if (!app) {
        BP_LOG_ERROR("Didn't find any app in %@", container);
        return false;
    }
    struct stat st {};
    if (::lstat(app->c_str(), &st) != 0) {
        BP_LOG_ERROR("Failed to lstat %s : %s", *app, std::strerror(errno));
        return false;
    }
    if (!S_ISLNK(st.st_mode)) {
        BP_LOG_NOTICE("Skipping non-system-app container %@", container);
        return true;
    }
    bool absent = false;
    const auto identifier = _containerBundleIdentifierForOldContainer(container, &absent);
    if (!identifier && !absent) {
        // The identifier could not be read: the user's data stays where it is.
        BP_LOG_ERROR("Leaving container %@ whose bundle identifier could not be read", container);
        return false;
    }
    std::optional<Value::Dictionary> entry;
    if (identifier) {
        auto systemApps = config.systemAppBundleIDToInfoMap();
        if (auto it = systemApps.find(*identifier); it != systemApps.end() && it->second.isDictionary())
            entry = *it->second.asDictionary();
        if (!entry) {
            auto internalApps = config.internalAppBundleIDToInfoMap();
            if (auto it = internalApps.find(*identifier); it != internalApps.end() && it->second.isDictionary())
                entry = *it->second.asDictionary();
        }
    }
    if (!entry) {
        BP_LOG_NOTICE("Failed to locate system/internal app with bundle id %@ at %@; deleting container",
                      identifier.value_or("(null)"), container);
        Error removal;
        if (!fm.removeItemAtURLError(container, &removal)) {
            BP_LOG_ERROR("Failed to remove container for unresolvable system/internal app at %@ : %@", container, removal);
            platform::setError(error, removal);
        }
        return false;
    }
    auto url = entry->find(kBPBundleURLKey);
    if (url == entry->end() || !url->second.isString()) {
        BP_LOG_ERROR("Found app info map entry for %@ but it didn't have a bundle URL", *identifier);
        return false;
    }
    const std::string bundleURL = *url->second.asString();
    auto bundle = BPExecutableBundle::initWithBundleURLError<BPExecutableBundle>(bundleURL, &e);
    if (!bundle) {
        BP_LOG_ERROR("Failed to create bundle for %@ : %@", bundleURL, e);
        platform::setError(error, e);
        return false;
    }
    BP_LOG_NOTICE("Migrating app data for %@ in %@", *identifier, container);
    if (!_migrateBundleDataInContainerForBundleError(container, *bundle, error)) return false;
    fm.removeItemAtURLError(*app, nullptr);
    auto left = fm.urlsForItemsInDirectoryAtURLIgnoringSymlinksError(container, false, &e);
    if (!left) {
        BP_LOG_ERROR("Failed to enumerate container %@ : %@", container, e);
        return true;
    }
    if (!left->empty()) {
        Value::Array names;
        for (const auto &item : *left) names.push_back(Value(item.path));
        BP_LOG_ERROR("Found missed items: %@", Value(names));
        return true;
    }
    BP_LOG_NOTICE("Migration complete for %@ in %@; removing old container", *identifier, container);
    Error removal;
    if (!fm.removeItemAtURLError(container, &removal)) BP_LOG_ERROR("Failed to remove migrated container %@ : %@", container, removal);
    return true;
}

bool BPSystemAppDataContainerMigrator::_migrateBundleDataInContainerForBundleError(const std::string &container,
                                                                                  BPExecutableBundle &bundle, Error *error) {
    Error e;
    auto info =
        bundle.codeSigningInfoByValidatingResourcesPerformingOnlineAuthorizationIgnoringCachedSigningInfoCheckingTrustCacheIfApplicableError(
            false, false, false, false, &e);
    if (!info) {
        BP_LOG_ERROR("Skipping bundle %@ because we failed to validate its code signature", bundle.description());
        platform::setError(error, e);
        return false;
    }
    bool created = false;
    auto data = bundle.dataContainerCreatingIfNeededMakeLiveCreatedError(true, true, &created, error);
    if (!data) return false;
    const auto url = data->containerURL();
    if (!url) {
        platform::setError(error, BP_LOGGED_ERROR(4, nullptr, nullptr, "Failed to get URL for container %@", data->description()));
        return false;
    }
    for (const auto &name : BPGlobalConfiguration::appUserDataItemNames())
        if (!_migrateBundleDataItemFromContainerToContainerError(name, container, *url, error)) return false;
    if (created) BPContainerProtectionManager::defaultManager().setDataProtectionOnDataContainerForNewBundleRetryIfLocked(*data, bundle, false);
    return true;
}

bool BPSystemAppDataContainerMigrator::_migrateBundleDataItemFromContainerToContainerError(const std::string &item,
                                                                                          const std::string &from,
                                                                                          const std::string &to,
                                                                                          Error *error) {
    auto &fm = BPFileManager::defaultManager();
    const std::string source = from + "/" + item, destination = to + "/" + item;
    // Only an old item replaces the new one: after a pass that stopped
    // part way, what it moved is no longer in the old container.
    if (fm.itemExistsAtURL(source)) fm.removeItemAtURLError(destination, nullptr);
    return fm.moveItemIfExistsAtURLToURLError(source, destination, error);
}

}  // namespace software
