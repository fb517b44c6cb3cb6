#pragma once
// Bringing a container tree left by an earlier release into today's layout:
// HSMMigrationStatus records, in a status file, which migration steps are
// done and which build the daemon last ran on; HSMContainerMigrator runs the
// build-upgrade steps (first start after a boot on a new build), the
// data-migration steps (command 24) and the per-user step (command 30).

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "software/containers/client_connection.h"
#include "software/containers/support.h"

namespace software {

inline constexpr const char *kHSMMigrationTypeBundle = "BundleMigration";
inline constexpr const char *kHSMMigrationTypeACL = "ACLMigration";
inline constexpr const char *kHSMMigrationTypeGroupId = "GroupIdMigration";
inline constexpr const char *kHSMMigrationTypeCodeSigning = "CodeSigningMigration";
inline constexpr const char *kHSMMigrationTypeSubdirectory = "SubdirectoryMigration";
inline constexpr const char *kHSMLastBuildInfoKey = "LastBuildInfo";
inline constexpr const char *kHSMSystemMigrationFileName = "hsm_migration_status.plist";
inline constexpr const char *kHSMUserMigrationFileName = "hsm_user_migration_status.plist";

class HSMMigrationStatus {
  public:
    // Null when the file exists but cannot be read.
    static std::shared_ptr<HSMMigrationStatus> initForSystemMigration();
    static std::shared_ptr<HSMMigrationStatus> initForMobileUserMigration();
    // The status of the file at url (the system file converts the old
    // marker files when it is empty).
    static std::shared_ptr<HSMMigrationStatus> initWithURLSystem(const std::string &url, bool system);

    bool hasMigrationOccurredForType(const std::string &type) const;
    bool setMigrationCompleteForType(const std::string &type);
    bool writeCurrentBuildInfoToDisk();
    bool isBuildUpgrade() const;
    // The build of the running system; "Unknown" when it cannot be read.
    static std::string currentBuildVersion();

    const Value::Dictionary &migrationInfo() const { return migrationInfo_; }
    const std::string &migrationFileURL() const { return migrationFileURL_; }

    HSMMigrationStatus(Value::Dictionary info, std::string url)
        : migrationInfo_(std::move(info)), migrationFileURL_(std::move(url)) {}

  private:
    bool write();
    void _migrateFromManyMarkerFilesToOne();

    Value::Dictionary migrationInfo_;
    std::string migrationFileURL_;
};

// Every live container of the user and class; none (with error) only when
// they cannot be listed (a class without containers is an empty list).
std::optional<std::vector<std::shared_ptr<HSMMetadata>>> HSMAllContainers(uint32_t userId, uint64_t containerClass,
                                                                          bool populateSandboxCache, Error *error);

// Whether the device runs several users (the kernel's multi-user flags);
// false when they cannot be read.
bool HSMDeviceIsMultiUser(bool *readable = nullptr);

class HSMContainerMigrator {
  public:
    static HSMContainerMigrator &sharedInstance();
    bool performSynchronousBuildUpgradeMigrationWithError(HSMMigrationStatus *status, Error *error);
    bool performUpgradeShiftdMigrationWithError(Error *error);
    bool performPerUserDataMigrationForClientConnectionWithError(HSMClientConnection &client, Error *error);

    bool _performBundleContainerOwnershipMigrationWithError(HSMMigrationStatus *status, Error *error);
    bool _performWhitelistMigrationWithError(Error *error);
    void _checkIfDeviceMayNeedSystemContainerACLMigration(HSMMigrationStatus *status);
    bool _performInternalACLMigrationWithError(HSMMigrationStatus *status, Error *error);
    // The old per-user log files move into the daemon's log folder.
    void _migrateLogFiles();
};

}  // namespace software
