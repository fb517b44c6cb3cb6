/*
 * Runs the health store's asynchronous migration as one blocking step of the upgrade.
 * performMigration first asks whether the device keeps health data, then starts the migration and
 * sleeps until either the store's completion or a timer on the dispatch queue wakes it. Both work
 * on a small state they own jointly with the waiting call, so either may arrive after it has
 * returned.
 */
#include "software/migration/plugins/VitalsStoreMover/vitals_store_mover.h"

#include <condition_variable>
#include <mutex>

#include "platform/dispatch/queue.h"
#include "platform/health/store.h"
#include "platform/log/log.h"

namespace software {

namespace {

const platform::log::Handle &healthLog() {
    // Never freed, so a completion that comes late, even during exit, can still log.
    static auto *h = new platform::log::Handle("com.ovrin.health", "legacy");
    return *h;
}

class PlatformHealthStore : public VitalsHealthStore {
  public:
    bool isHealthDataAvailable() override { return platform::health::isHealthDataAvailable(); }
    void migrateDatabase(Completion completion) override { platform::health::migrateDatabase(std::move(completion)); }
};

}  // namespace

std::shared_ptr<VitalsHealthStore> makePlatformVitalsHealthStore() { return std::make_shared<PlatformHealthStore>(); }

std::shared_ptr<VitalsHealthStore> VitalsStoreMover::healthStore() {
    // A store that was set is used as it is; setting null brings the platform's store back on the
    // next call.
    if (!healthStore_) healthStore_ = makePlatformVitalsHealthStore();
    return healthStore_;
}

bool VitalsStoreMover::performMigration() {
    if (!healthStore()->isHealthDataAvailable()) {
        healthLog().log(platform::log::Level::Default,
                        "Skipping Health Migration because health is not supported on this device");
        return true;
    }
    updateDivuviVataSubmissionAllowedVersion();
    // Kept until the end, so that the badge step runs after a failure too.
    const bool migrated = performVitrelDatabaseMigration();
    badgeHealthAppForEmergencySOSIfNecessary();
    return migrated;
}

bool VitalsStoreMover::performVitrelDatabaseMigration() {
    healthLog().log(platform::log::Level::Default, "Performing Health migration...");
    // Shared with the completion, which may come after this call returned.
    struct Wait {
        std::mutex mutex;
        std::condition_variable cv;
        bool answered = false, timedOut = false, success = false;
    };
    auto wait = std::make_shared<Wait>();
    healthStore()->migrateDatabase([wait](bool success, const platform::Error &error) {
        if (success)
            healthLog().log(platform::log::Level::Default, "Health migration completed successfully");
        else
            healthLog().error("Health migration failed: %s", error.localizedDescription());
        // The outcome is logged before the flag is set, so a caller woken by the answer finds the
        // line already written.
        std::lock_guard lock(wait->mutex);
        wait->answered = true;
        wait->success = success;
        wait->cv.notify_all();
    });
    // On the dispatch clock, so that a test clock moves it.
    platform::dispatch::Queue::global()->after(kMigrationWait, [wait] {
        // The timer is not cancelled. When it fires after an answer it only sets a flag that no
        // longer matters.
        std::lock_guard lock(wait->mutex);
        wait->timedOut = true;
        wait->cv.notify_all();
    });
    std::unique_lock lock(wait->mutex);
    // The flags are tested under the lock, so an answer given before this wait begins is not
    // missed.
    wait->cv.wait(lock, [&] { return wait->answered || wait->timedOut; });
    // A store still at work is left to finish; only a reported failure fails the run.
    return !wait->answered || wait->success;
}

PLATFORM_RUNTIME_REGISTER(VitalsStoreMover) {}

}  // namespace software
