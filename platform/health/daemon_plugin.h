#pragma once
// The health daemon's side of its extension plug-ins (corvel-vigorlited
// hosts them): the daemon object a plug-in is made with (primary profile,
// background scheduler, daemon-ready observers, the alert suppression
// service and achievement-definition alert manager it installs, the demo
// data switch), the plug-in base class, and the activity framework's
// managers as recording stand-ins: each keeps what it was made with and the
// calls it got, in the daemon's list, so tests and the daemon's log see the
// wiring. The sedentary timer fires by hand (`corvel-healthctl sedentary`),
// the coaching alert notifier hands stand reminders to the coaching
// service, the suppression service answers on a queue of its own.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/dispatch/queue.h"
#include "platform/health/coaching.h"
#include "platform/runtime/runtime.h"

namespace platform::health {

using runtime::Id;

class VKHealthDaemon;
class VKHealthStore;

// A manager, collector, server or settings object of the activity
// framework: its role, the roles of what it was made with, and its calls.
class VKActivityFrameworkObject : public runtime::QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(VKActivityFrameworkObject, runtime::QFObject)
    const std::string &role() const { return role_; }
    const std::vector<std::string> &collaborators() const { return collaborators_; }
    std::vector<std::string> calls() const;
    void _record(const std::string &call);
    std::string description() const override { return "<" + role_ + ">"; }

  protected:
    mutable std::mutex state_;
    std::weak_ptr<VKHealthDaemon> daemon_;

  private:
    friend class VKHealthDaemon;
    std::string role_;
    std::vector<std::string> collaborators_;
    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
};
using VKActivityObjectPtr = std::shared_ptr<VKActivityFrameworkObject>;

// The sedentary timer's delegate (the plug-in).
class FLSedentaryTimerAlertDelegate {
  public:
    virtual ~FLSedentaryTimerAlertDelegate() = default;
    virtual void showSedentaryAlertOfTypeWithTimeoutDateWithActiveHourCountWithTotalCountWheelchairUserExperimentInstance(
        int64_t type, double timeoutDate, int64_t active, int64_t total, bool wheelchairUser,
        const std::optional<std::string> &experiment) = 0;
    virtual void hideSedentaryActivityAlert() = 0;
};

// An object that may take a daemon notification: the wrist-events manager,
// the sedentary timer's settings, the phone-side settings.
class FLNotificationReceiver : public VKActivityFrameworkObject {
  public:
    PLATFORM_RUNTIME_CLASS(FLNotificationReceiver, VKActivityFrameworkObject)
    bool daemonDidReceiveNotification(const std::string &name);
    // Names this receiver takes (answers true for).
    void _setHandledNames(std::vector<std::string> names);

  private:
    std::vector<std::string> handled_;
};

class FLSedentaryTimer : public FLNotificationReceiver {
  public:
    PLATFORM_RUNTIME_CLASS(FLSedentaryTimer, FLNotificationReceiver)
    std::shared_ptr<FLSedentaryTimerAlertDelegate> delegate() const { return delegate_.lock(); }
    void setDelegate(const std::shared_ptr<FLSedentaryTimerAlertDelegate> &d) { delegate_ = d; }
    void startSedentaryTimerIfPossible() { _record("startSedentaryTimerIfPossible"); }
    void stopSedentaryTimer() { _record("stopSedentaryTimer"); }
    // The timer's alert (or its end) asked for now, as at the top of the hour.
    void _fire(const VKSedentaryAlertRequest &request);
    void _fireHide();

  private:
    std::weak_ptr<FLSedentaryTimerAlertDelegate> delegate_;
};

// Hands stand reminders on to the coaching service's observers (the shell's
// stand-reminder provider), through the sink the daemon sets.
class FLCoachingAlertNotifier : public VKActivityFrameworkObject {
  public:
    PLATFORM_RUNTIME_CLASS(FLCoachingAlertNotifier, VKActivityFrameworkObject)
    void registerForActivityAlertsNotificationTypes(const Id &server, uint64_t types);
    void unregisterForActivityAlerts(const Id &server);
    size_t _registeredServers() const;
    void showSedentaryAlertOfTypeWithTimeoutDateWithActiveHourCountWithTotalCountWheelchairUserExperimentInstance(
        int64_t type, double timeoutDate, int64_t active, int64_t total, bool wheelchairUser,
        const std::optional<std::string> &experiment);
    void hideSedentaryActivityAlert();

  private:
    std::vector<std::weak_ptr<runtime::QFObject>> servers_;
};

// Whether activity alerts are held back; answers on a queue of its own.
class FLActivityAlertSuppressionManager : public VKActivityFrameworkObject {
  public:
    PLATFORM_RUNTIME_CLASS(FLActivityAlertSuppressionManager, VKActivityFrameworkObject)
    void fetchActivityAlertSuppressionStateWithCompletion(std::function<void(bool suppressed)> completion);
    void _setSuppressed(bool s);

  private:
    bool suppressed_ = false;
    std::shared_ptr<dispatch::Queue> queue_ = dispatch::Queue::createSerial("com.ovrin.vigorlited.alert-suppression");
};

// Today's activity summary as the primary profile's source has it.
class VKCurrentActivitySummaryHelper : public VKActivityFrameworkObject {
  public:
    PLATFORM_RUNTIME_CLASS(VKCurrentActivitySummaryHelper, VKActivityFrameworkObject)
    // Still loading: the goal is not known yet.
    bool isLoading() const;
    // Today's Move goal (kcal): from the health store unless set for tests.
    double activeEnergyBurnedGoal() const;
    void _setLoading(bool loading);
    void _setGoal(std::optional<double> goal);
    void setDateOverride(double date) { _record("setDateOverride:" + std::to_string(static_cast<int64_t>(date))); }
    void setTimeZoneOverride(const std::string &zone) { _record("setTimeZoneOverride:" + zone); }

  private:
    bool loading_ = false;
    std::optional<double> goal_;
    mutable std::shared_ptr<VKHealthStore> store_;
};

class VKProfile : public VKActivityFrameworkObject {
  public:
    PLATFORM_RUNTIME_CLASS(VKProfile, VKActivityFrameworkObject)
    std::shared_ptr<VKCurrentActivitySummaryHelper> currentActivitySummaryHelper() const { return summary_; }

  private:
    friend class VKHealthDaemon;
    std::shared_ptr<VKCurrentActivitySummaryHelper> summary_;
};

class VKDaemonReadyObserver {
  public:
    virtual ~VKDaemonReadyObserver() = default;
    virtual void daemonReady(const std::shared_ptr<VKHealthDaemon> &daemon) = 0;
};

// The health daemon as its plug-ins see it.
class VKHealthDaemon : public runtime::QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(VKHealthDaemon, runtime::QFObject)
    static std::shared_ptr<VKHealthDaemon> create();
    // The daemon of a health directory (the container directory, or a custom
    // or demo-data one) and a medical-ID directory; the process's health
    // store follows the health directory.
    static std::shared_ptr<VKHealthDaemon> createWithHealthDirectoryMedicalIDDirectory(const std::string &health,
                                                                                     const std::string &medicalID);
    const std::string &healthDirectory() const { return healthDirectory_; }
    const std::string &medicalIDDirectory() const { return medicalIDDirectory_; }
    // Ready: tells the daemon-ready observers.
    void start() { _becomeReady(); }
    // Ends the daemon cleanly, not as a failure: logs the reason and stops
    // the main run loop, whose run the daemon's main returns from with 0.
    void terminateCleanlyWithReason(const std::string &reason);
    std::optional<std::string> terminationReason() const;
    std::shared_ptr<VKProfile> primaryProfile() const { return profile_; }
    VKActivityObjectPtr backgroundTaskScheduler() const { return scheduler_; }
    void registerForDaemonReady(const std::shared_ptr<VKDaemonReadyObserver> &observer);
    void setAlertSuppressionService(const std::shared_ptr<FLActivityAlertSuppressionManager> &s);
    std::shared_ptr<FLActivityAlertSuppressionManager> alertSuppressionService() const;
    void setAchievementDefinitionAlertManager(const VKActivityObjectPtr &m);
    VKActivityObjectPtr achievementDefinitionAlertManager() const;
    bool activityDemoDataStoreShouldShowDemoData() const { return demoData_; }
    void _setShowDemoData(bool show) { demoData_ = show; }
    // Whether internal-only calls may act (an internal build).
    bool _internalBuild() const { return internal_; }
    void _setInternalBuild(bool internal) { internal_ = internal; }

    // Makes an activity-framework object of the class with its role and
    // collaborators, and lists it.
    template <class T = VKActivityFrameworkObject>
    std::shared_ptr<T> makeObject(const std::string &role, const std::vector<Id> &collaborators) {
        auto o = std::make_shared<T>();
        o->role_ = role;
        o->daemon_ = std::static_pointer_cast<VKHealthDaemon>(shared_from_this());
        for (const Id &c : collaborators) {
            auto f = runtime::cast<VKActivityFrameworkObject>(c);
            o->collaborators_.push_back(f ? f->role() : c ? c->objectClass()->name() : std::string("nil"));
        }
        std::lock_guard lock(mutex_);
        made_.push_back(o);
        return o;
    }
    std::vector<VKActivityObjectPtr> _madeObjects() const;
    std::vector<std::shared_ptr<FLSedentaryTimer>> _sedentaryTimers() const;

    // Where the coaching alert notifier's stand reminders go (null: nowhere).
    using SedentarySink = std::function<void(const std::optional<VKSedentaryAlertRequest> &request)>;
    void _setSedentarySink(SedentarySink sink);
    void _sendToSedentarySink(const std::optional<VKSedentaryAlertRequest> &request);
    // Tells every daemon-ready observer (once per call).
    void _becomeReady();

  private:
    std::shared_ptr<VKProfile> profile_;
    VKActivityObjectPtr scheduler_;
    mutable std::mutex mutex_;
    std::vector<std::weak_ptr<VKDaemonReadyObserver>> readyObservers_;
    std::shared_ptr<FLActivityAlertSuppressionManager> suppression_;
    VKActivityObjectPtr definitionAlerts_;
    std::vector<VKActivityObjectPtr> made_;
    SedentarySink sink_;
    bool demoData_ = false, internal_ = false;
    std::string healthDirectory_, medicalIDDirectory_;
    std::optional<std::string> terminationReason_;
};

// The base class of the daemon's extension plug-ins. The principal class
// of a plug-in bundle is made with initWithHealthDaemon:.
class VKDaemonExtensionPlugin : public runtime::QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(VKDaemonExtensionPlugin, runtime::QFObject)
    Id initWithHealthDaemon(const Id &daemon);
    std::shared_ptr<VKHealthDaemon> healthDaemon() const { return daemon_.lock(); }
    virtual std::string pluginIdentifier() const { return {}; }
    virtual bool daemonDidReceiveNotification(const std::string &) { return false; }
    virtual void wristStateChangedToOnWrist() {}
    virtual void wristStateChangedToOffWrist() {}
    virtual void wristStateDetectionDisabled() {}

  private:
    std::weak_ptr<VKHealthDaemon> daemon_;
};

// Loads the "*.bundle" plug-ins of the folder (a device path) into the
// daemon; those that do not load or make no plug-in are logged and skipped.
std::vector<std::shared_ptr<VKDaemonExtensionPlugin>> loadHealthDaemonPlugins(const std::string &folder,
                                                                               const std::shared_ptr<VKHealthDaemon> &daemon);
inline constexpr const char *kHealthDaemonPluginsFolder = "/System/Library/HealthDaemonPlugins";

}  // namespace platform::health
