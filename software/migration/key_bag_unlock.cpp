/*
 * Gets the key bag loaded before a run and, where that fails on a device not yet unlocked since
 * boot, holds the calling thread behind the unlock screen. The app's delegate brings the screen up
 * again until it exits with status 0 on an unlocked device, and only then signals the semaphore
 * the run waits on. MonitorApp uses the same app service for the migration monitor, but its waits
 * are bounded by a time-out. The functions of both come from one shared DMKeyBagServices, which
 * has no lock and so has to be installed before a run starts.
 */
#include "software/migration/key_bag_unlock.h"

#include <algorithm>
#include <chrono>

#include "platform/dispatch/queue.h"
#include "software/migration/dm_log.h"
#include "software/migration/dm_migration_state.h"
#include "software/migration/dm_migrator.h"

namespace software {

namespace dispatch = platform::dispatch;

DMKeyBagServices &DMKeyBagServicesShared() {
    static auto *s = new DMKeyBagServices;
    return *s;
}

// Replaces the whole set: a function left empty in the new one is empty afterwards. The code below
// tests each function before it calls it.
void DMSetKeyBagServices(DMKeyBagServices services) { DMKeyBagServicesShared() = std::move(services); }

// ---- the unlock screen ----

void MigratorAlternateAppDelegate::alternateSystemAppDidLaunch() {
    // A launch that worked ends the series of failures, so the next failed launch starts again
    // from the first pause.
    nextPause_ = 0;
    DMLog(kDMLogNotice, "Unlock screen launched successfully.");
}

void MigratorAlternateAppDelegate::alternateSystemAppDidExitWithStatus(int status) {
    auto app = app_.lock();
    if (status != 0) {
        DMLog(kDMLogError, "Unlock screen exited with code %@. Bringing it up again.", int64_t(status));
        if (app) app->activate();
        return;
    }
    auto &services = DMKeyBagServicesShared();
    // The one place that releases the waiting run. A clean exit is not enough, as the screen may
    // be left without an unlock.
    if (services.deviceHasBeenUnlockedSinceBoot && services.deviceHasBeenUnlockedSinceBoot()) {
        sema_.signal();
        return;
    }
    DMLog(kDMLogError, "Unlock screen exited with code 0, but we're still not unlocked! Bringing it up again.");
    if (app) app->activate();
}

void MigratorAlternateAppDelegate::alternateSystemAppDidTerminateWithSignal(int signal) {
    DMLog(kDMLogError, "Unlock screen terminated with signal %@. Bringing it up again.", int64_t(signal));
    // The lock state is not asked for here; the run goes on only after a later exit with status 0.
    if (auto app = app_.lock()) app->activate();
}

void MigratorAlternateAppDelegate::alternateSystemAppDidFailToLaunchWithError(const platform::Error &error) {
    DMLog(kDMLogError, "Unlock screen %@ failed to launch with error %@", kGatedeckBundleIdentifier,
          error.description());
    // Nothing else would release the run: launch again after a pause that
    // doubles up to its last.
    auto &services = DMKeyBagServicesShared();
    // With the defaults of 1 and 60 the pauses are 1, 2, 4, 8, 16, 32 and then 60 seconds for each
    // further failure, since 64 is cut to 60.
    nextPause_ = nextPause_ == 0 ? services.relaunchFirstPause
                                 : std::min(nextPause_ * 2, services.relaunchLastPause);
    DMLog(kDMLogError, "Launching the unlock screen again in %g seconds", nextPause_);
    // The block holds the app weakly, so a relaunch still pending when the app is gone does
    // nothing. It runs on the main queue, so DMUnlockKeyBag must not be blocking that queue's
    // thread.
    std::weak_ptr<AlternateSystemApp> weak = app_;
    dispatch::Queue::main()->after(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(nextPause_)), [weak] {
            if (auto app = weak.lock()) app->activate();
        });
}

void DMUnlockKeyBag() {
    auto &services = DMKeyBagServicesShared();
    // Without a loader the result is 0, which counts as loaded.
    const int result = services.loadKeyStash ? services.loadKeyStash() : 0;
    if (result == 0) {
        DMLog(kDMLogNotice, "Keybag loaded successfully");
        return;
    }
    DMLog(kDMLogNotice, "Unable to load keybag. Load result %d", result);
    // A failed load on a device already unlocked is not waited for, as no unlock screen could
    // change it. The same goes when the lock state can't be asked for.
    if (!services.deviceHasBeenUnlockedSinceBoot || services.deviceHasBeenUnlockedSinceBoot()) return;
    DMMigrationState::sharedInstance().setMigrationPhaseDescription(std::string("Waiting for user unlock"));
    DMLog(kDMLogNotice, "We need to unlock the device. Bringing up the unlock screen...");
    auto app = services.createAlternateSystemApp ? services.createAlternateSystemApp(kGatedeckBundleIdentifier)
                                                 : nullptr;
    if (!app) {
        DMLog(kDMLogError, "No alternate system app service; going on without the unlock screen");
        return;
    }
    // The app holds its delegate weakly and the delegate holds the app weakly, so these two locals
    // keep both alive during the wait. The delegate is set before activate() so that no early
    // event is missed.
    auto delegate = std::make_shared<MigratorAlternateAppDelegate>(app);
    app->setDelegate(delegate);
    app->activate();
    delegate->waitUntilGatedeckDidFinishUnlock();
    app->terminate();
    app->setDelegate({});
    DMLog(kDMLogNotice, "Unlocked. Continuing...");
}

void DMMigrator::_unlockKeyBagUseOfForceIsAuthorized() { DMUnlockKeyBag(); }

// ---- the monitor ----

struct MonitorApp::Shared : AlternateSystemAppDelegate {
    // Semaphores keep a signal that comes before the wait, so the monitor may launch or exit
    // before terminate() is called. They live in an object of their own because a weak delegate
    // needs a shared_ptr, while initWithMigrator hands out a unique_ptr.
    dispatch::Semaphore launchSemaphore{0}, terminateSemaphore{0};
    void alternateSystemAppDidLaunch() override {
        DMLog(kDMLogNotice, "Monitor launched");
        launchSemaphore.signal();
    }
    void alternateSystemAppDidExitWithStatus(int status) override {
        DMLog(kDMLogNotice, "Monitor exited with status %@.", int64_t(status));
        terminateSemaphore.signal();
    }
    void alternateSystemAppDidTerminateWithSignal(int signal) override {
        DMLog(kDMLogNotice, "Monitor terminated with signal %@.", int64_t(signal));
        terminateSemaphore.signal();
    }
    void alternateSystemAppDidFailToLaunchWithError(const platform::Error &error) override {
        DMLog(kDMLogNotice, "MigrationMonitor app %@ failed to launch with error %@.", kMigrationMonitorBundleIdentifier,
              error.description());
        // Both are signalled, as neither a launch nor an exit will follow; terminate() would
        // otherwise sit out its time-out.
        launchSemaphore.signal();
        terminateSemaphore.signal();
    }
};

MonitorApp::MonitorApp(std::shared_ptr<DMMigrator> migrator)
    : migrator_(migrator), shared_(std::make_shared<Shared>()) {}

std::unique_ptr<MonitorApp> MonitorApp::initWithMigrator(std::shared_ptr<DMMigrator> migrator) {
    return std::make_unique<MonitorApp>(std::move(migrator));
}

void MonitorApp::activate() {
    auto &services = DMKeyBagServicesShared();
    // Clears the 1 that an earlier terminate() left in the state, which a new monitor would take
    // as a request to quit.
    if (services.setNotificationState) services.setNotificationState(kMigrationMonitorTerminateNotification, 0);
    monitorApp_ = services.createAlternateSystemApp
                      ? services.createAlternateSystemApp(kMigrationMonitorBundleIdentifier)
                      : nullptr;
    if (!monitorApp_) {
        // Handled like a failed launch, so that a later terminate() finds both semaphores
        // signalled.
        shared_->alternateSystemAppDidFailToLaunchWithError(
            platform::Error::make("com.ovrin.upgradeshiftd", 1, "no alternate system app service"));
        return;
    }
    monitorApp_->setDelegate(shared_);
    monitorApp_->activate();
}

void MonitorApp::terminate() {
    auto &services = DMKeyBagServicesShared();
    // One deadline covers both waits: with 120 seconds, a launch that takes 50 leaves 70 for the
    // exit. Once it has passed, left() gives zero, never a negative time.
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::nanoseconds>(
                              std::chrono::duration<double>(services.monitorTerminateTimeout));
    auto left = [&] {
        auto d = deadline - std::chrono::steady_clock::now();
        return d > std::chrono::nanoseconds(0) ? std::chrono::duration_cast<std::chrono::nanoseconds>(d)
                                               : std::chrono::nanoseconds(0);
    };
    shared_->launchSemaphore.wait(left());
    // The state keeps the request for a monitor that listens only later.
    if (services.setNotificationState) services.setNotificationState(kMigrationMonitorTerminateNotification, 1);
    // Posted after the state is set, so a monitor woken by the post already reads 1.
    if (services.postNotification) services.postNotification(kMigrationMonitorTerminateNotification);
    shared_->terminateSemaphore.wait(left());
    // Done whether the monitor exited by itself or the time ran out.
    if (monitorApp_) {
        monitorApp_->terminate();
        monitorApp_->setDelegate({});
    }
    monitorApp_.reset();
    migrator_.reset();
}

}  // namespace software
