#pragma once
// Making the key bag usable before a run, and the apps a run puts in front
// of the shell: the unlock screen (Gatedeck) until the device is unlocked,
// and the migration monitor while the plug-ins run.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/dispatch/group.h"
#include "platform/value/error.h"

namespace software {

class DMMigrator;

inline constexpr const char *kGatedeckBundleIdentifier = "com.ovrin.Gatedeck";
inline constexpr const char *kMigrationMonitorBundleIdentifier = "com.ovrin.DataMigrationMonitor";
inline constexpr const char *kMigrationMonitorTerminateNotification = "com.ovrin.DataMigrationMonitor.terminate";

// What the platform's alternate-system-app service tells its delegate.
class AlternateSystemAppDelegate {
  public:
    virtual ~AlternateSystemAppDelegate() = default;
    virtual void alternateSystemAppDidLaunch() {}
    virtual void alternateSystemAppDidExitWithStatus(int status) { (void)status; }
    virtual void alternateSystemAppDidTerminateWithSignal(int signal) { (void)signal; }
    virtual void alternateSystemAppDidFailToLaunchWithError(const platform::Error &error) { (void)error; }
};

class AlternateSystemApp {
  public:
    virtual ~AlternateSystemApp() = default;
    virtual void setDelegate(std::weak_ptr<AlternateSystemAppDelegate> delegate) = 0;
    virtual void activate() = 0;
    virtual void terminate() = 0;
};

// What the key bag step and the apps are made of; the daemon installs the
// platform's, tests their own.
struct DMKeyBagServices {
    std::function<int()> loadKeyStash;                 // 0 on success
    std::function<bool()> deviceHasBeenUnlockedSinceBoot;
    std::function<std::shared_ptr<AlternateSystemApp>(const std::string &bundleID)> createAlternateSystemApp;
    // Sets a notification name's state; posts a name.
    std::function<void(const std::string &name, uint64_t state)> setNotificationState;
    std::function<void(const std::string &name)> postNotification;
    double monitorTerminateTimeout = 120;
    // The unlock screen's relaunch pauses after a failed launch: doubling
    // from the first up to the last.
    double relaunchFirstPause = 1, relaunchLastPause = 60;
};
void DMSetKeyBagServices(DMKeyBagServices services);
DMKeyBagServices &DMKeyBagServicesShared();

class MigratorAlternateAppDelegate : public AlternateSystemAppDelegate,
                                     public std::enable_shared_from_this<MigratorAlternateAppDelegate> {
  public:
    explicit MigratorAlternateAppDelegate(std::shared_ptr<AlternateSystemApp> app) : app_(std::move(app)) {}
    void alternateSystemAppDidLaunch() override;
    void alternateSystemAppDidExitWithStatus(int status) override;
    void alternateSystemAppDidTerminateWithSignal(int signal) override;
    void alternateSystemAppDidFailToLaunchWithError(const platform::Error &error) override;
    void waitUntilGatedeckDidFinishUnlock() { sema_.wait(); }

  private:
    std::weak_ptr<AlternateSystemApp> app_;
    platform::dispatch::Semaphore sema_{0};
    double nextPause_ = 0;
};

class MonitorApp : public AlternateSystemAppDelegate, public std::enable_shared_from_this<MonitorApp> {
  public:
    static std::unique_ptr<MonitorApp> initWithMigrator(std::shared_ptr<DMMigrator> migrator);
    void activate();
    void terminate();

    struct Shared;
    explicit MonitorApp(std::shared_ptr<DMMigrator> migrator);

  private:
    std::weak_ptr<DMMigrator> migrator_;
    std::shared_ptr<AlternateSystemApp> monitorApp_;
    std::shared_ptr<Shared> shared_;
};

// The key bag step of a run; blocks until the device may be used.
void DMUnlockKeyBag();

}  // namespace software
