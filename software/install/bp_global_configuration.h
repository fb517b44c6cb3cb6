#pragma once
// BPGlobalConfiguration: the installation code's fixed facts. Places on
// disk (all under the data root), the installer's preference switches, the
// installer's user and group (33), the bundle identifiers of the apps and
// frameworks that come with the system, and mounted file systems.
// Directories the installer owns are made on first request; scans are kept
// until a re-scan.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/value/value.h"

namespace software {

using BPBundleInfoMap = platform::Value::Dictionary;  // identifier → {CFBundleIdentifier, CFBundleVersion, bundleURL}

inline constexpr const char *kBPInstallationPreferences = "com.ovrin.mobile.installation";
inline constexpr const char *kBPBundleURLKey = "com.ovrin.BundlePlacement.bundleURL";
inline constexpr const char *kBPHelperLogsGroup = "systemgroup.com.ovrin.mobile.installationhelperlogs";

class BPGlobalConfiguration {
  public:
    static BPGlobalConfiguration &sharedInstance();
    // The system group container lookup (the container manager's client):
    // the path, or none with the error word set. Until one is given there is
    // none, and so no helper log directory.
    using GroupContainerLookup = std::function<std::optional<std::string>(const std::string &group, uint64_t *error)>;
    static void setSystemGroupContainerLookup(GroupContainerLookup lookup);

    BPGlobalConfiguration();

    // Read once; reReadCodeSigningEnforcement forgets the answer (tests).
    bool codeSigningEnforcementIsDisabled();
    void reReadCodeSigningEnforcement();
    bool isInternalImageType();
    bool allowDeletableSystemApps();
    bool lowerInstallPriority() const { return lowerInstallPriority_; }
    bool skipDeviceFamilyCheck() const { return skipDeviceFamilyCheck_; }
    bool skipThinningCheck() const { return skipThinningCheck_; }
    int32_t nSimultaneousInstallations() const { return nSimultaneousInstallations_; }
    uid_t uid() const { return 33; }
    gid_t gid() const { return 33; }

    // Directory paths end in "/".
    std::string appwrightdPath() const;
    std::string mobilePath() const;
    std::string rootPath() const;

    std::string oldContainerPath() const { return mobilePath() + "Applications"; }
    std::string oldInstallMapPath() const { return mobilePath() + "Library/Caches/com.ovrin.mobile.installation.plist"; }
    std::string oldDataDirectoryPath() const { return mobilePath() + "Library/BundlePlacement"; }
    std::string oldLoggingPath() const { return mobilePath() + "Library/Logs/BundlePlacement"; }
    std::string oldArchiveDirectory() const { return mobilePath() + "Media/ApplicationArchives"; }
    std::string dataDirectoryPath() const { return appwrightdPath() + "Library/BundlePlacement"; }
    std::string dataDirectory();
    std::string roleUserMigrationMarkerFilePath() const { return dataDirectoryPath() + "/RoleUserMigration.plist"; }
    std::string cachesDirectory();
    std::string stagingRoot();
    std::string logDirectory();
    std::optional<std::string> helperLogDirectory();
    std::string backedUpStateDirectory();
    std::string systemAppInstallStateFilePath() { return backedUpStateDirectory() + "/SystemAppInstallState.plist"; }
    std::string backupSystemAppInstallStateFilePath() {
        return backedUpStateDirectory() + "/BackupSystemAppInstallState.plist";
    }
    std::string coreServicesDirectory() const { return rootPath() + "System/Library/CoreServices"; }
    std::string systemAppsDirectory() const { return rootPath() + "Applications"; }
    std::string systemAppPlaceholdersDirectory() const { return rootPath() + "System/Library/AppPlaceholders"; }
    std::string systemAppDetachedSignaturesDirectory() const { return rootPath() + "System/Library/AppSignatures"; }
    std::string disableSystemAppDeletionCanaryFile() const { return rootPath() + "System/Library/disableSystemAppDeletion"; }
    std::string internalAppsDirectory() const { return rootPath() + "OvrinInternal/Applications"; }
    std::string developerAppsDirectory() const { return rootPath() + "Developer/Applications"; }
    std::string stagedSystemAppsDirectory() const { return rootPath() + "private/var/staged_system_apps"; }
    std::string factoryMountDirectory() const { return rootPath() + "private/var/factory_mount/"; }
    std::string systemFrameworksRootDirectory() const { return rootPath() + "System/Library"; }
    std::string internalFrameworksRootDirectory() const { return rootPath() + "OvrinInternal"; }
    std::string developerFrameworksRootDirectory() const { return rootPath() + "Developer"; }
    std::set<std::string> allFrameworksDirectories() const;

    static const std::vector<std::string> &appBundleMetadataItemNames();
    static const std::vector<std::string> &appUserDataItemNames();
    static const std::set<std::string> &installationBlacklist();

    BPBundleInfoMap coreServicesAppBundleIDToInfoMap();
    BPBundleInfoMap systemAppBundleIDToInfoMap();
    BPBundleInfoMap stagedSystemAppBundleIDToInfoMap();
    BPBundleInfoMap systemAppPlaceholderBundleIDToInfoMap();
    BPBundleInfoMap internalAppBundleIDToInfoMap();
    BPBundleInfoMap diskImageAppBundleIDToInfoMap();
    std::set<std::string> builtInApplicationBundleIDs();
    std::set<std::string> builtInFrameworkBundleIDs();
    std::set<std::string> systemAppPlaceholderBundleIDs();
    std::set<std::string> systemAppPlaceholderPluginBundleIDs();
    std::set<std::string> systemAppPlaceholderNBXServiceBundleIDs();
    // The three identifier sets above outlive re-scans; tests forget them.
    void forgetSystemAppPlaceholderIDs();
    void reScanSystemApps();
    void reScanCoreServicesApps();
    void reScanInternalApps();

    std::optional<BPBundleInfoMap> _bundleIDMapForBundlesInDirectoryWithExtension(const std::string &directory,
                                                                                 const std::string &extension) const;
    std::optional<BPBundleInfoMap> _bundleIDMapForAppsInDirectory(const std::string &directory) const {
        return _bundleIDMapForBundlesInDirectoryWithExtension(directory, "app");
    }

    // Mounted device path → mount point; none when the table cannot be read.
    std::optional<std::map<std::string, std::string>> _mountFromToOnMap() const;
    std::vector<std::string> diskImageMountPoints() const;
    std::vector<std::string> diskImageApplicationsDirectories() const;

    std::optional<std::string> alternateThinningModelIdentifier() const;
    bool haveUpdatedPluginContainersWithParentID() const;
    void setHaveUpdatedPluginContainersWithParentID(bool updated);

  private:
    std::string lockedDirectory(const std::string &path, int protectionClass, const char *message);
    std::optional<BPBundleInfoMap> &cachedMap(std::optional<BPBundleInfoMap> &field, const std::string &directory);
    std::set<std::string> pluginIDs(const char *subfolder, const char *extension);

    std::recursive_mutex lock_;
    bool lowerInstallPriority_ = true;
    bool skipDeviceFamilyCheck_ = false;
    bool skipThinningCheck_ = false;
    int32_t nSimultaneousInstallations_ = 4;
    std::once_flag internalOnce_, deletableOnce_;
    std::optional<bool> codeSigningDisabled_;
    bool internal_ = false, deletable_ = true;
    std::optional<std::string> helperLogDirectory_;
    std::optional<BPBundleInfoMap> coreServices_, systemApps_, stagedSystemApps_, placeholders_, internalApps_;
    std::optional<std::set<std::string>> frameworkIDs_, placeholderIDs_, placeholderPluginIDs_, placeholderServiceIDs_;
};

}  // namespace software
