#pragma once
// BundleUpgradeMover: after an upgrade, carries apps from the old layout
// (one folder per app under the old containers directory, bundle and data
// side by side) into the current one: the data into the app's data
// container, the bundle reinstalled through the installer (or a placeholder
// first for an app not installed), group containers moved, safe harbors
// registered. A marker written into each old container before anything in
// it moves lets a later run finish what this one left.
//
// The old layout is user-writable and the plug-in runs as the superuser: a
// marker counts only when it names its own container and bundles directly
// inside it, and moves and removals go through BPFileManager, which never
// follows a link.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/migration/data_class_migrator.h"
#include "platform/value/value.h"
#include "software/install/bp_file_manager.h"
#include "software/migration/plugins/BundleUpgradeMover/bp_upgrade_installer.h"

namespace software {

inline constexpr const char *kBPContainerMarkerName = "com.ovrin.mobile.installation.container_migrator.plist";
inline constexpr const char *kBPWhereDidMyApplicationsGo = "WhereDidMyApplicationsGo.txt";
inline constexpr const char *kBPPlaceholderStagingFolder = "com.ovrin.mobile.installation.migrator";
// Longest Info string copied into a placeholder.
inline constexpr size_t kBPPlaceholderInfoValueMax = 1024;

class BPBundleUpgradeMover : public platform::migration::DataClassMigrator {
  public:
    PLATFORM_RUNTIME_CLASS(BPBundleUpgradeMover, platform::migration::DataClassMigrator)

    // Reads the old layout (the runner makes the object this way).
    BPBundleUpgradeMover();
    // The same with another installer.
    explicit BPBundleUpgradeMover(std::shared_ptr<BPUpgradeInstaller> installer);
    // False when the old containers directory exists but cannot be listed:
    // the object is no migrator then, and performMigration answers false.
    bool initialized() const { return initialized_; }

    std::string dataClassName() const override { return "BPBundleUpgradeMover"; }
    float estimatedDuration() const override;
    float migrationProgress() const override;
    bool performMigration() override;

    const std::optional<std::vector<BPFileURL>> &itemsToMigrate() const { return itemsToMigrate_; }
    const std::optional<platform::Value::Dictionary> &harborMap() const { return harborMap_; }
    const std::optional<platform::Value::Dictionary> &groupContainerMap() const { return groupContainerMap_; }
    uint64_t countItemsMigrated() const { return countItemsMigrated_.load(); }

    // The steps, in calling order.
    std::optional<platform::Value> _introspectContainerOrderResultEarly(const std::string &container, bool *early);
    bool _migrateContainerWithInfo(const platform::Value &record);
    // The record the marker holds, when it is whole and names its own
    // container (the marker's folder) and bundles directly inside it.
    std::optional<platform::Value> _loadAndValidateMigrationMarkerAtURL(const std::string &marker);
    std::optional<std::string> _bundleIdentifierForBundle(const std::string &bundle);
    bool _migrateDataContainerForIdentifierFromURLToURL(const std::string &identifier, const std::string &from,
                                                        const std::string &to);
    bool _migrateGroupContainersForIdentifier(const std::string &identifier);
    bool _moveAllItemsInGroupContainerURLToGroupContainerURL(const std::string &from, const std::string &to);
    bool _containerHasMissedItemsWithIdentifier(const std::string &container, const std::string &identifier);
    bool _migrateSafeHarbors();

    // Reinstallation (bp_bundle_upgrade_mover_install.cpp).
    bool _stageAndInstallBundleAtURLWithIdentifierAndVPNPluginAtURLInContainerURL(const std::string &bundle,
                                                                                  const std::string &identifier,
                                                                                  const std::string *vpnPlugin,
                                                                                  const std::string &container);
    bool _stageAndInstallPlaceholderForBundleAtURLWithIdentifierInContainerURL(const std::string &bundle,
                                                                               const std::string &identifier,
                                                                               const std::string &container);
    bool _writeIconForBundleToURL(const std::string &bundle, const std::string &destination);

    // The placeholder's Info dictionary from the app's own: the copied keys,
    // strings only and at most kBPPlaceholderInfoValueMax bytes each.
    static platform::Value placeholderInfoFromBundleInfo(const platform::Value &info);
    // Where placeholders are built (the process's temporary directory).
    static std::string placeholderStagingDirectory();

  private:
    void readOldLayout();
    // A group container source the install map may name: a folder below the
    // mobile root, reached without "..", links or a final link.
    bool isAcceptableGroupSource(const std::string &path) const;

    std::shared_ptr<BPUpgradeInstaller> installer_;
    bool initialized_ = true;
    std::optional<std::vector<BPFileURL>> itemsToMigrate_;
    std::optional<platform::Value::Dictionary> harborMap_;
    std::optional<platform::Value::Dictionary> groupContainerMap_;
    std::atomic<uint64_t> countItemsMigrated_{0};
};

}  // namespace software
