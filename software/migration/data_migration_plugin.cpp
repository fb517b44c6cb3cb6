#include "software/migration/data_migration_plugin.h"

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>

#include "platform/base/format.h"
#include "platform/devicefacts/os_variant.h"
#include "platform/dispatch/clock.h"
#include "platform/dispatch/group.h"
#include "platform/dispatch/queue.h"
#include "platform/dispatch/timer.h"
#include "platform/migration/runner.h"
#include "software/migration/dm_log.h"
#include "software/migration/dm_settings.h"

namespace software {

using platform::Value;

DataMigrationPlugin::DataMigrationPlugin(std::string identifier, std::shared_ptr<const DMPluginRep> rep,
                                         bool isUserAgnostic)
    : identifier_(std::move(identifier)),
      rep_(std::move(rep)),
      additionalDescription_(rep_ ? rep_->fileName : "<absent plugin>"),
      userAgnostic_(isUserAgnostic) {}

std::shared_ptr<DataMigrationPlugin> DataMigrationPlugin::initWithIdentifierFileSystemRepIsUserAgnostic(
    std::string identifier, std::shared_ptr<const DMPluginRep> rep, bool isUserAgnostic) {
    return std::make_shared<DataMigrationPlugin>(std::move(identifier), std::move(rep), isUserAgnostic);
}

std::string DataMigrationPlugin::description() const {
    std::vector<std::string> parts;
    if (!additionalDescription_.empty()) parts.push_back(additionalDescription_);
    if (userAgnostic_) parts.push_back("user-agnostic");
    if (parts.empty()) return identifier_;
    std::string out = identifier_ + " (";
    for (size_t i = 0; i < parts.size(); ++i) out += (i ? ", " : "") + parts[i];
    return out + ")";
}

double DataMigrationPlugin::effectiveTimeout() const {
    const DMSettings &settings = DMSettings::shared();
    if (!settings.watchdogPluginsAfterTimeout) return 0;
    // An entry without a time-out of its own that hangs would hold the boot
    // for ever: every attempt has the ceiling.
    return timeout_ > 0 ? std::min(timeout_, settings.pluginAttemptCeiling) : settings.pluginAttemptCeiling;
}

namespace {

std::string seconds(double s) {
    char buffer[32];
    snprintf(buffer, sizeof buffer, "%g", s);
    return buffer;
}

// What the time-out, the completion and the waiting caller share.
struct Attempt {
    int state = 0;  // 0 running, 1 timed out, 2 completed (only on the serial queue)
    std::shared_ptr<DMIncident> incident;
    bool needsRetry = false;
    std::shared_ptr<platform::dispatch::TimerSource> timer;
    platform::dispatch::Semaphore done{0};
};

}  // namespace

std::shared_ptr<DMIncident> DataMigrationPlugin::_performOneMigrationWithContextNeedsRetry(
    const Value::Dictionary &context, bool *needsRetry) {
    const double t = effectiveTimeout();
    const std::string desc = description();
    auto attempt = std::make_shared<Attempt>();
    auto queue = platform::dispatch::Queue::createSerial("com.ovrin.upgradeshiftd.pluginCompletionSerialQueue");
    platform::Error spawnError;
    auto connection = platform::migration::RunnerConnection::create(&spawnError);
    if (!connection) {
        DMLog(kDMLogError, "Out-of-process execution did fail for %@ with %@", desc, spawnError.description());
        *needsRetry = true;
        return nullptr;
    }
    std::weak_ptr<platform::migration::RunnerConnection> weakConnection = connection;
    auto rep = rep_;
    if (t > 0) {
        attempt->timer = platform::dispatch::TimerSource::create(queue, [attempt, weakConnection, desc, rep, t] {
            if (attempt->state != 0) return;
            attempt->state = 1;
            auto c = weakConnection.lock();
            const pid_t pid = c ? c->processIdentifier() : 0;
            DMLog(kDMLogError, "Out-of-process execution will watchdog %@ pid %@ after %@ seconds", desc,
                  int64_t(pid), seconds(t));
            if (platform::osvariant::hasInternalContent("com.ovrin.upgradeshiftd"))
                DMLog(kDMLogError, "Set DMWatchdogPluginsAfterTimeout to false in com.ovrin.migration to turn "
                                   "plug-in time-outs off");
            if (pid > 0) {
                attempt->incident = DMIncident::incidentWithKindResponsiblePluginRepDetails(
                    kDMIncidentWatchdogged, rep,
                    platform::format("%@ - Got Watchdogged, pid %@, after %@ seconds", desc, int64_t(pid), seconds(t)));
                DMDiagnostics::sharedInstance().captureDiagnosticsForIncidentAsync(*attempt->incident, false);
                c->sendSignal(SIGKILL);
            } else {
                attempt->incident = DMIncident::incidentWithKindResponsiblePluginRepDetails(
                    kDMIncidentWatchdogged, rep,
                    platform::format("%@ - Attempted watchdog failed (couldn't find the pid) after %@ seconds", desc,
                                     seconds(t)));
                DMDiagnostics::sharedInstance().captureDiagnosticsForIncidentAsync(*attempt->incident, false);
            }
        });
        // A ceiling of ages is held to a century, never converted past the clock's range.
        const auto wait = platform::dispatch::waitOfSeconds(t);
        attempt->timer->schedule(wait, std::nullopt, wait);
        attempt->timer->resume();
    }
    connection->runPluginAtPathWithContext(
        rep_->path, context, queue, [attempt, desc, rep](bool success, const std::optional<platform::Error> &error) {
            if (attempt->timer) attempt->timer->cancel();
            if (attempt->state == 0) attempt->state = 2;
            if (success) {
            } else if (attempt->state == 1) {
                DMLog(kDMLogNotice, "Out-of-process execution did get watchdogged for %@ with %@", desc,
                      error ? error->description() : std::string("(null)"));
            } else if (error) {
                DMLog(kDMLogError, "Out-of-process execution did fail for %@ with %@", desc, error->description());
                attempt->needsRetry = true;
            } else {
                attempt->incident = DMIncident::incidentWithKindResponsiblePluginRepDetails(
                    kDMIncidentReturnedNo, rep, platform::format("%@ - Returned NO from -performMigration:", desc));
                DMDiagnostics::sharedInstance().captureDiagnosticsForIncidentAsync(*attempt->incident, true);
            }
            attempt->done.signal();
        });
    attempt->done.wait();
    connection->invalidate();
    // The completion ran on the queue; nothing else touches the attempt now.
    *needsRetry = attempt->needsRetry;
    return attempt->incident;
}

std::shared_ptr<DMIncident> DataMigrationPlugin::performMigrationWithContext(const Value::Dictionary &context) {
    bool retry = false;
    auto incident = _performOneMigrationWithContextNeedsRetry(context, &retry);
    for (int repeats = 0; !incident && retry && repeats < 2; ++repeats) {
        DMLog(kDMLogError, "Will retry out-of-process execution for %@", description());
        retry = false;
        incident = _performOneMigrationWithContextNeedsRetry(context, &retry);
    }
    if (!incident && retry) {
        incident = DMIncident::incidentWithKindResponsiblePluginRepDetails(
            kDMIncidentCrashed, rep_, platform::format("%@ \u2014 Crashed", description()));
        DMDiagnostics::sharedInstance().captureDiagnosticsForIncidentAsync(*incident, true);
    }
    return incident;
}

}  // namespace software
