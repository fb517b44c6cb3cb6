#include "software/migration/dm_migration_state.h"

#include <ctime>

#include "platform/alert/alert.h"
#include "platform/analytics/telemetry.h"
#include "platform/base/format.h"
#include "platform/dispatch/queue.h"
#include "platform/ipc/lifecycle.h"
#include "platform/migration/migration_environment.h"
#include "platform/shell/app_states.h"
#include "software/migration/dm_log.h"
#include "software/migration/dm_settings.h"
#include "software/migration/dm_telemetry.h"

namespace software {

using platform::Value;
using platform::migration::MigrationEnvironment;

DMMigrationState &DMMigrationState::sharedInstance() {
    static auto *s = new DMMigrationState;
    return *s;
}

bool DMMigrationState::buildVersionRequiresMigrationFromLastBuildVersionClientPID(
    const std::optional<std::string> &build, const std::optional<std::string> &lastBuild, int64_t pid) {
    if (!build) {
        DMLog(kDMLogError, "Unable to get current build version! (Client pid %@)", pid);
        return false;
    }
    if (MigrationEnvironment::buildVersionsEqual(build, lastBuild)) return false;
    DMLog(kDMLogNotice, "System build version changed from %@ to %@. Migration necessary. (Client pid %@)",
          lastBuild ? *lastBuild : std::string("(null)"), *build, pid);
    return true;
}

bool DMMigrationState::shouldStartMigrationWithClientInvocationBuildVersionLastBuildVersion(
    const std::shared_ptr<DMClientInvocation> &invocation, const std::optional<std::string> &build,
    const std::optional<std::string> &lastBuild) {
    enum { kStore, kNotNeeded, kUnreadable, kEarly } outcome = kStore;
    bool start = false;
    {
        std::lock_guard<std::recursive_mutex> lock(lock_);
        if (invocation->checkNecessity && !build) {
            outcome = kUnreadable;
        } else if (invocation->checkNecessity &&
                   !buildVersionRequiresMigrationFromLastBuildVersionClientPID(build, lastBuild, invocation->pid)) {
            outcome = kNotNeeded;
        } else if (!invocation->earlyResultsPluginIdentifier.empty() &&
                   completedPluginIdentifiers_.count(invocation->earlyResultsPluginIdentifier)) {
            outcome = kEarly;
        } else {
            if (!waitingClientInvocations_.empty())
                DMLog(kDMLogNotice, "Migrator already running. Client will be called when done. (Client pid %@)",
                      invocation->pid);
            start = waitingClientInvocations_.empty();
            waitingClientInvocations_.push_back(invocation);
        }
    }
    auto finish = [&](int64_t code) {
        if (invocation->resultsHandler) invocation->resultsHandler(code);
        if (invocation->completion) invocation->completion();
    };
    switch (outcome) {
        case kStore: return start;
        case kUnreadable:
            // Without a readable build nothing can be said to be migrated: a
            // failure, never "not needed".
            DMLog(kDMLogError, "Unable to get current build version! (Client pid %@)", invocation->pid);
            finish(kDMMigrationResultFailure);
            return false;
        case kNotNeeded:
            DMLog(kDMLogNotice, "System build version unchanged from %@. Migration not necessary. (Client pid %@)",
                  lastBuild ? *lastBuild : std::string("(null)"), invocation->pid);
            finish(kDMMigrationResultNotNeeded);
            return false;
        case kEarly:
            DMLog(kDMLogNotice, "Plugin %@ already completed. Client can unblock. (Client pid %@)",
                  invocation->earlyResultsPluginIdentifier, invocation->pid);
            finish(kDMMigrationResultEarly);
            return false;
    }
    return false;
}

void DMMigrationState::sendMigrationResultsToClientInvocationsInterestedInEarlyResultsForPluginIdentifier(
    const std::string &id) {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    completedPluginIdentifiers_.insert(id);
    for (auto &inv : waitingClientInvocations_) {
        if (inv->earlyResultsPluginIdentifier == id && inv->resultsHandler) {
            inv->resultsHandler(kDMMigrationResultEarly);
            inv->resultsHandler = nullptr;
        }
    }
}

void DMMigrationState::sendMigrationResultsToClientInvocationsWithSuccessBuildVersion(
    bool success, const std::optional<std::string> &build) {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    if (build) {
        auto &env = MigrationEnvironment::sharedInstance();
        env.setLastBuildVersion(*build);
        env.setLastMigrationResults(success, *build);
    }
    for (auto &inv : waitingClientInvocations_) {
        if (inv->resultsHandler) {
            if (!inv->earlyResultsPluginIdentifier.empty() &&
                !completedPluginIdentifiers_.count(inv->earlyResultsPluginIdentifier))
                DMLog(kDMLogNotice, "Client pid %@ was waiting for unknown plugin %@", inv->pid,
                      inv->earlyResultsPluginIdentifier);
            inv->resultsHandler(success ? kDMMigrationResultSuccess : kDMMigrationResultFailure);
            inv->resultsHandler = nullptr;
        }
        if (inv->completion) inv->completion();
        inv->completion = nullptr;
    }
    waitingClientInvocations_.clear();
    completedPluginIdentifiers_.clear();
    reportFailureLocked();
}

void DMMigrationState::willStartMigration() {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    incidents_.clear();
    fastPluginMigrationDuration_ = 0;
}

void DMMigrationState::setMigrationPhaseDescription(std::optional<std::string> phase) {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    migrationPhaseDescription_ = std::move(phase);
}

std::optional<std::string> DMMigrationState::migrationPhaseDescription() {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    if (migrationPhaseDescription_) return migrationPhaseDescription_;
    auto &env = MigrationEnvironment::sharedInstance();
    auto results = env.lastMigrationResults();
    auto build = env.currentBuildVersion();
    if (!results || !build || MigrationEnvironment::buildVersionOfResults(*results) != build) return std::nullopt;
    auto success = MigrationEnvironment::successOfResults(*results);
    if (!success) return std::nullopt;
    return std::string(*success ? "kDMMigrationPhaseDescriptionDidFinishWithSuccess"
                                : "kDMMigrationPhaseDescriptionDidFinishWithFailure");
}

void DMMigrationState::addIncident(std::shared_ptr<DMIncident> incident) {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    incidents_.push_back(std::move(incident));
}

std::vector<std::shared_ptr<DMIncident>> DMMigrationState::incidents() {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    return incidents_;
}

void DMMigrationState::addFastPluginMigrationDuration(double seconds) {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    fastPluginMigrationDuration_ += seconds;
}

bool DMMigrationState::isRunActive() {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    return !waitingClientInvocations_.empty();
}

namespace {
bool flagOf(const std::optional<Value::Dictionary> &d, const char *key) {
    if (!d) return false;
    auto it = d->find(key);
    return it != d->end() && it->second.boolValue();
}
}  // namespace

void DMMigrationState::reportTelemetryWithMigrationDurationUserDataDisposition(
    double duration, const std::optional<Value::Dictionary> &disposition) {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    DMLog(kDMLogNotice, "Will report telemetry");
    DMUpgradeshiftdMigrationStatistics m;
    m.duration = duration > 0 ? static_cast<uint32_t>(duration) : 0;
    m.fastPluginDuration = fastPluginMigrationDuration_ > 0 ? static_cast<uint32_t>(fastPluginMigrationDuration_) : 0;
    uint32_t counts[4] = {0, 0, 0, 0};
    for (const auto &i : incidents_)
        if (i->kind() < 4) ++counts[i->kind()];
    m.pluginReturnedFalseCount = counts[kDMIncidentReturnedNo];
    m.pluginCrashCount = counts[kDMIncidentCrashed];
    m.pluginWatchdogCount = counts[kDMIncidentWatchdogged];
    if (disposition) {
        auto it = disposition->find("previousBuildVersion");
        if (it != disposition->end() && it->second.asString()) m.buildMigratedFrom = *it->second.asString();
    }
    m.migratedAfterUpgrade = flagOf(disposition, "SyntheticDidUpgrade");
    m.migratedFromBackup = flagOf(disposition, "DidRestoreFromBackup");
    m.migratedFromBackupSourceDifferentDevice = flagOf(disposition, "DidMigrateBackupFromDifferentDevice");
    m.migratedFromBackupSourceNimbra = flagOf(disposition, "DidRestoreFromCloudBackup");
    DMLog(kDMLogNotice,
          "Telemetry: duration %d fastPluginDuration %d pluginCrashCount %d pluginWatchdogCount %d "
          "pluginReturnedFalseCount %d buildMigratedFrom %s migratedAfterUpgrade %d migratedFromBackup %d "
          "migratedFromBackupSourceDifferentDevice %d migratedFromBackupSourceNimbra %d",
          *m.duration, *m.fastPluginDuration, *m.pluginCrashCount, *m.pluginWatchdogCount,
          *m.pluginReturnedFalseCount, m.buildMigratedFrom ? *m.buildMigratedFrom : std::string("(null)"),
          *m.migratedAfterUpgrade, *m.migratedFromBackup, *m.migratedFromBackupSourceDifferentDevice,
          *m.migratedFromBackupSourceNimbra);
    platform::analytics::submitMetric(kDMMigrationStatisticsMetricId, m.data());
    DMLog(kDMLogNotice, "Did report telemetry");
}

// ---- the failure report ----

void DMMigrationState::setNeedsMigrationFailureReport() {
    if (MigrationEnvironment::sharedInstance().continuousIntegrationMarker()) {
        DMLog(kDMLogNotice, "Skipping report of migration failure due to continuous integration configuration");
        return;
    }
    std::lock_guard<std::recursive_mutex> lock(lock_);
    if (DMSettings::shared().suppressMigrationFailureAlert) {
        DMLog(kDMLogNotice, "Did receive request to report migration failure, but ignoring it.");
        return;
    }
    DMLog(kDMLogNotice, "Did receive request to report migration failure. _needsMigrationFailureReport was previously %@",
          needsMigrationFailureReport_ ? "YES" : "NO");
    if (needsMigrationFailureReport_) return;
    needsMigrationFailureReport_ = true;
    reportFailureLocked();
}

void DMMigrationState::_reportMigrationFailureIfApplicable() {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    reportFailureLocked();
}

void DMMigrationState::reportFailureLocked() {
    if (!needsMigrationFailureReport_ || migrationFailureNotification_ || !waitingClientInvocations_.empty()) return;
    DMLog(kDMLogNotice, "Will report migration failure");
    platform::alert::AlertContent content;
    content.header = "Data Migration Failed";
    content.defaultButton = "Tap-to-Radix";
    platform::Error error;
    auto alert = platform::alert::UserAlert::post(content, &error);
    if (!alert) {
        DMLog(kDMLogError, "Cannot show the migration failure alert: %@", error.description());
        return;
    }
    migrationFailureNotification_ = alert;
    platform::ipc::beginTransaction();
    alert->setResponseHandler(platform::dispatch::Queue::main(), [](platform::alert::Response) {
        DMMigrationState::sharedInstance()._userDidRespondToMigrationFailureNotification();
    });
}

namespace {

std::string percentEncode(const std::string &s) {
    static const char *hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if (isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') out += char(c);
        else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

std::string formatDate(std::chrono::system_clock::time_point date) {
    std::time_t t = std::chrono::system_clock::to_time_t(date);
    std::tm tm {};
    localtime_r(&t, &tm);
    char buffer[32];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%d-%H%M%S", &tm);
    return buffer;
}

}  // namespace

void DMMigrationState::migrationFailureReportText(const std::vector<std::shared_ptr<DMIncident>> &incidents,
                                                  const std::optional<std::string> &build, std::string *title,
                                                  std::string *description) {
    const std::string headline =
        platform::format("Data Migration failed on %@", build ? *build : std::string("(null)"));
    std::string suffix, text = headline;
    if (incidents.size() == 1) {
        const auto &rep = incidents[0]->responsiblePluginRep();
        suffix = rep && !rep->bundleIdentifier.empty() ? " (" + rep->bundleIdentifier + ")" : " (single reason)";
    } else if (incidents.size() > 1) {
        suffix = " (multiple reasons)";
    }
    if (!incidents.empty()) {
        std::string lines;
        for (size_t i = 0; i < incidents.size(); ++i)
            lines += (i ? "\n" : "") + incidents[i]->details() + " (" + formatDate(incidents[i]->date()) + ")";
        text = headline + "\nReasons:\n" + lines;
    }
    text += "\n\nAdditional diagnostic info in stackshots with prefixes:\nstacks+com.ovrin.upgradeshiftd\n"
            "com.ovrin.pluginshiftrunner (for plugin crashes, if any)";
    *title = headline + suffix;
    *description = text;
}

std::string DMMigrationState::problemReportURL(const std::string &title, const std::string &description) {
    return "tap-to-radix://new?title=" + percentEncode(title) + "&description=" + percentEncode(description);
}

void DMMigrationState::_userDidRespondToMigrationFailureNotification() {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    DMLog(kDMLogNotice, "Will generate migration failure report");
    if (migrationFailureNotification_) migrationFailureNotification_->cancel();
    const bool hadAlert = migrationFailureNotification_ != nullptr;
    migrationFailureNotification_.reset();
    needsMigrationFailureReport_ = false;
    std::string title, description;
    migrationFailureReportText(incidents_, MigrationEnvironment::sharedInstance().currentBuildVersion(), &title,
                               &description);
    platform::shell::openSensitiveURL(problemReportURL(title, description), [hadAlert](const platform::Error &error) {
        DMLog(kDMLogNotice, "Did open the migration failure report: success %d error %@",
              error.domain().empty() ? 1 : 0, error.domain().empty() ? std::string("(null)") : error.description());
        if (hadAlert) platform::ipc::endTransaction();
    });
}

void DMMigrationState::_reset() {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    waitingClientInvocations_.clear();
    completedPluginIdentifiers_.clear();
    migrationPhaseDescription_.reset();
    incidents_.clear();
    fastPluginMigrationDuration_ = 0;
    needsMigrationFailureReport_ = false;
    migrationFailureNotification_.reset();
}

}  // namespace software
