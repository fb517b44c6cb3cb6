#pragma once
// What outlives one connection: the migrate requests waiting for a run's
// results, the plug-ins the run has passed, the phase text, the incidents
// of the run, the failure report and the run time of the plug-ins that
// have a time-out. One instance per process, every field under its lock.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/value/value.h"
#include "software/migration/dm_incident.h"

namespace platform::alert {
class UserAlert;
}

namespace software {

// One migrate request (msgID 0).
struct DMClientInvocation {
    int64_t pid = 0;
    bool checkNecessity = false;
    std::string earlyResultsPluginIdentifier;
    std::function<void(int64_t result)> resultsHandler;
    std::function<void()> completion;
};

enum DMMigrationResult : int64_t {
    kDMMigrationResultFailure = 0,
    kDMMigrationResultSuccess = 1,
    kDMMigrationResultNotNeeded = 2,
    kDMMigrationResultEarly = 3,
};

class DMMigrationState {
  public:
    static DMMigrationState &sharedInstance();

    // The build comparison: true when a run is needed.
    static bool buildVersionRequiresMigrationFromLastBuildVersionClientPID(const std::optional<std::string> &build,
                                                                         const std::optional<std::string> &lastBuild,
                                                                         int64_t pid);

    bool shouldStartMigrationWithClientInvocationBuildVersionLastBuildVersion(
        const std::shared_ptr<DMClientInvocation> &invocation, const std::optional<std::string> &build,
        const std::optional<std::string> &lastBuild);
    void sendMigrationResultsToClientInvocationsInterestedInEarlyResultsForPluginIdentifier(const std::string &id);
    void sendMigrationResultsToClientInvocationsWithSuccessBuildVersion(bool success,
                                                                     const std::optional<std::string> &build);

    void willStartMigration();
    void setMigrationPhaseDescription(std::optional<std::string> phase);
    std::optional<std::string> migrationPhaseDescription();
    void addIncident(std::shared_ptr<DMIncident> incident);
    std::vector<std::shared_ptr<DMIncident>> incidents();
    void addFastPluginMigrationDuration(double seconds);
    bool isRunActive();

    // Telemetry of the loop (under the lock).
    void reportTelemetryWithMigrationDurationUserDataDisposition(double duration,
                                                                 const std::optional<platform::Value::Dictionary> &d);

    // The failure report (msgID 8).
    void setNeedsMigrationFailureReport();
    void _reportMigrationFailureIfApplicable();
    void _userDidRespondToMigrationFailureNotification();
    // The problem report's title and description for the incidents at hand.
    static void migrationFailureReportText(const std::vector<std::shared_ptr<DMIncident>> &incidents,
                                           const std::optional<std::string> &build, std::string *title,
                                           std::string *description);
    static std::string problemReportURL(const std::string &title, const std::string &description);

    // Forgets everything (tests).
    void _reset();

  private:
    DMMigrationState() = default;
    void reportFailureLocked();

    std::recursive_mutex lock_;
    std::vector<std::shared_ptr<DMClientInvocation>> waitingClientInvocations_;
    std::set<std::string> completedPluginIdentifiers_;
    std::optional<std::string> migrationPhaseDescription_;
    std::vector<std::shared_ptr<DMIncident>> incidents_;
    double fastPluginMigrationDuration_ = 0;
    bool needsMigrationFailureReport_ = false;
    std::shared_ptr<platform::alert::UserAlert> migrationFailureNotification_;
};

}  // namespace software
