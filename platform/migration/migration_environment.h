#pragma once
// The data-migration framework's migration environment: what an update or a
// restore leaves for the migration daemon, and what the daemon keeps from
// one run to the next. It lives in one property list under the data root
// (kEnvironmentFile); the current build is the device facts' "BuildVersion".
// corvel-migrationctl writes it as an update or a restore would.
//
// Keys of the file:
//   "LastBuildVersion"       string: the build of the last completed run
//   "LastMigrationResults"   {"Success": bool, "BuildVersion": string}
//   "UserDataDisposition"    dictionary: the cached disposition
//   "MigrationContext"       dictionary: what the update or restore recorded
//   "WaitForExecutePlugins"  bool: hold the plug-ins for a debugger
//   "ContinuousIntegration"  bool: an automated test configuration
//
// A file that is missing or not a dictionary reads as empty. Every write is
// the whole file, atomically; all functions are safe from any thread.

#include <optional>
#include <string>

#include "platform/value/error.h"
#include "platform/value/value.h"

namespace platform::migration {

inline constexpr const char *kEnvironmentFile = "/var/db/migration/environment.plist";
// The root-owned folder of ".migrator" bundles.
inline constexpr const char *kPluginDirectory = "/System/Library/DataClassMigrators";

class MigrationEnvironment {
  public:
    static MigrationEnvironment &sharedInstance();

    // The running system's build, or none when the facts give no non-empty
    // string.
    std::optional<std::string> currentBuildVersion() const;

    std::optional<std::string> lastBuildVersion() const;
    void setLastBuildVersion(const std::string &build);
    void clearLastBuildVersion();

    // The last run's results; both accessors read them.
    std::optional<Value::Dictionary> lastMigrationResults() const;
    static std::optional<bool> successOfResults(const Value::Dictionary &results);
    static std::optional<std::string> buildVersionOfResults(const Value::Dictionary &results);
    void setLastMigrationResults(bool success, const std::string &build);
    void clearLastMigrationResults();

    std::optional<Value::Dictionary> userDataDisposition() const;
    void setUserDataDisposition(const Value::Dictionary &disposition);

    std::optional<Value::Dictionary> migrationContext() const;
    void setMigrationContext(const Value::Dictionary &context);
    void clearMigrationContext();

    bool waitForExecutePlugins() const;
    void setWaitForExecutePlugins(bool wait);
    bool continuousIntegrationMarker() const;
    void setContinuousIntegrationMarker(bool present);

    // The framework's comparison of two builds: equal strings are equal.
    static bool buildVersionsEqual(const std::optional<std::string> &a, const std::optional<std::string> &b);

    // The whole file, for the control tool.
    Value::Dictionary contents() const;
    std::string path() const;

  private:
    MigrationEnvironment() = default;
    void update(const std::string &key, const Value *value);
};

// Sets the device facts' "BuildVersion" (what an update changes).
bool setCurrentBuildVersion(const std::string &build, Error *error = nullptr);

}  // namespace platform::migration
