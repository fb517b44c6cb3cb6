#include "software/migration/dm_migration_watchdog.h"

#include <cmath>

#include "platform/base/format.h"
#include "platform/dispatch/queue.h"
#include "software/migration/dm_incident.h"
#include "software/migration/dm_log.h"
#include "software/migration/dm_progress_window.h"

namespace software {

namespace {
DMProgressWindowFactory &factoryRef() {
    static auto *f = new DMProgressWindowFactory;
    return *f;
}
}  // namespace

void DMSetProgressWindowFactory(DMProgressWindowFactory factory) { factoryRef() = std::move(factory); }
const DMProgressWindowFactory &DMProgressWindowFactoryShared() { return factoryRef(); }

DMMigrationWatchdog::DMMigrationWatchdog(double) {}

std::shared_ptr<DMMigrationWatchdog> DMMigrationWatchdog::initWithEstimatedMigrationTime(double seconds) {
    auto w = std::make_shared<DMMigrationWatchdog>(seconds);
    std::weak_ptr<DMMigrationWatchdog> weak = w;
    // The handler holds the watchdog weakly; a new source replaces the empty one.
    auto timer = platform::dispatch::TimerSource::create(platform::dispatch::Queue::main(), [weak] {
        if (auto self = weak.lock()) self->fire();
    });
    const double whole = std::trunc(seconds + 60);
    timer->schedule(std::chrono::seconds(static_cast<int64_t>(5 * (whole > 0 ? whole : 0))), std::chrono::seconds(120),
                    std::chrono::seconds(10));
    w->timer_ = timer;
    return w;
}

void DMMigrationWatchdog::resume() { timer_->resume(); }
void DMMigrationWatchdog::cancel() { timer_->cancel(); }

void DMMigrationWatchdog::setCurrentMigrationPluginDescription(std::string description) {
    std::lock_guard<std::mutex> lock(mutex_);
    current_ = std::move(description);
}

std::string DMMigrationWatchdog::currentMigrationPluginDescription() {
    std::lock_guard<std::mutex> lock(mutex_);
    return current_;
}

void DMMigrationWatchdog::fire() {
    const std::string plugin = currentMigrationPluginDescription();
    DMLog(kDMLogError,
          "Migration incomplete after the estimated migration time. Taking a stackshot in case migration is hung or "
          "deadlocked. Plugin: %@",
          plugin);
    auto incident = DMIncident::incidentWithKindResponsiblePluginRepDetails(
        kDMIncidentHang, nullptr,
        platform::format("Migration time exceeded estimated duration, and migration might be hung or deadlocked. "
                         "Plugin: %@",
                         plugin));
    DMDiagnostics::sharedInstance().captureDiagnosticsForIncidentAsync(*incident, true);
}

}  // namespace software
