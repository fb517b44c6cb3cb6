#pragma once
// AppIndexMover: after an upgrade, moves the app registry's two preference
// files from their old folder to where the registry keeps them now (an
// existing new file wins, the old one goes either way; one that could not
// be copied stays for the next run), then has the
// registry list its apps, rebuilding its database when it asks for that,
// and bring the app-removal restrictions up to date.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/migration/data_class_migrator.h"

namespace software {

inline constexpr const char *kLSOldSecurePreferencesFile =
    "/private/var/mobile/Library/Preferences/com.ovrin.RegistryCore/com.ovrin.appindex.secure.plist";
inline constexpr const char *kLSOldPreferencesFile =
    "/private/var/mobile/Library/Preferences/com.ovrin.RegistryCore/com.ovrin.AppIndex.plist";

// The registry's workspace and defaults as the plug-in uses them, so that
// tests can stand in for the registry.
class LSMigratorWorkspace {
  public:
    virtual ~LSMigratorWorkspace() = default;
    // The installed apps' identifiers; none when the registry cannot answer.
    virtual std::optional<std::vector<std::string>> allApplications() = 0;
    virtual bool privateDatabaseNeedsRebuild() = 0;
    virtual void rebuildApplicationDatabases(bool systemApps, bool internalApps, bool userApps) = 0;
    virtual void updateAppRemovalRestrictions() = 0;
    // Current preference files, file-system paths.
    virtual std::string securePreferencesFilePath() = 0;
    virtual std::string preferencesFilePath() = 0;
};

std::shared_ptr<LSMigratorWorkspace> makePlatformLSMigratorWorkspace();

class LSDatabaseMigrator : public platform::migration::DataClassMigrator {
  public:
    PLATFORM_RUNTIME_CLASS(LSDatabaseMigrator, platform::migration::DataClassMigrator)

    std::string dataClassName() const override { return "LSDatabaseMigrator"; }
    float estimatedDuration() const override { return didUpgrade() ? 120.0f : 2.0f; }
    float migrationProgress() const override { return -1; }
    bool performMigration() override;

    std::shared_ptr<LSMigratorWorkspace> workspace();
    void setWorkspace(std::shared_ptr<LSMigratorWorkspace> workspace) { workspace_ = std::move(workspace); }

    bool migrateFromVersion9_0ToVersionCurrent();
    // Paths may be absent (empty); false only when a copy or removal really failed.
    bool moveItemAtURLDestination(const std::string &source, const std::string &destination);
    bool populateLSDatabase();
    // The folder's visible direct items whose path matches the pattern
    // exactly once; nothing for an invalid pattern.
    std::vector<std::string> ItemsAtURLMatchingPattern(const std::string &folder, const std::string &pattern);
    bool removeItemAtURLMatchingPattern(const std::string &url, const std::string *pattern);

  private:
    std::shared_ptr<LSMigratorWorkspace> workspace_;
};

}  // namespace software
