#pragma once
// The background-activity scheduler, client side. A daemon registers an
// activity by identifier, either with criteria (when and how often it should
// run) or as a check-in, which takes whatever criteria the scheduler holds
// for it. The scheduler is a process of its own (corvel-activityd, service
// kServiceName) and keeps every activity's criteria on disk, so they outlive
// the daemon and the scheduler: a daemon that exits and starts again checks
// its activities in and finds them as it left them.
//
// When an activity is due the scheduler tells its daemon, whose handler
// runs with the state kRun. A daemon that is not running then is started
// through its launch event (a named notification its launch description
// lists), and the run waits until the daemon checks the activity in again.
// A handler that returns in kRun has finished (kDone) unless it set
// kContinue (finish later with setState(kDone)) or kDefer (run again soon).
// A repeating activity is due again after its interval; any other is then
// left without criteria.
//
// Criteria are a dictionary (keys below). Priority and the battery rule are
// kept and shown, but nothing here knows the power state: activities run
// when due.
//
// Control (kControlEntitlement; the tool corvel-activityctl): fire an
// activity now, and list the activities.
//
// Application-launch activities ask the scheduler to launch an app in the
// background within a window (kApplicationLaunchEntitlement). They are kept
// by name (a later one of the same name replaces it); once its window opens
// the scheduler hands the app to the shell as a background launch, which
// the shell records, and lists it as "Launched". Device inactivity is kept
// and shown, as is the rest; nothing here knows whether the device is in use.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/dispatch/queue.h"
#include "platform/value/error.h"
#include "platform/value/value.h"

namespace platform::activity {

inline constexpr const char *kServiceName = "com.ovrin.corvel-activityd";
inline constexpr const char *kControlEntitlement = "com.ovrin.corvel-activityd.control";
inline constexpr const char *kApplicationLaunchEntitlement = "com.ovrin.corvel-activityd.application-launch";
// A daemon whose scheduler is away tries it again a second later, or as
// many seconds later as this key of the activity settings says.
inline constexpr const char *kSettingsDomain = "com.ovrin.activity";
inline constexpr const char *kSchedulerRetryDelayKey = "SchedulerRetryDelay";

// Criteria keys.
inline constexpr const char *kCriteriaDelay = "Delay";              // seconds from now (integer)
inline constexpr const char *kCriteriaGracePeriod = "GracePeriod";  // seconds it may run late
inline constexpr const char *kCriteriaInterval = "Interval";        // seconds between repeats
inline constexpr const char *kCriteriaRepeating = "Repeating";      // boolean
inline constexpr const char *kCriteriaPriority = "Priority";        // kPriority…
inline constexpr const char *kCriteriaAllowBattery = "AllowBattery";  // boolean, default true
inline constexpr const char *kPriorityMaintenance = "Maintenance";
inline constexpr const char *kPriorityUtility = "Utility";

inline constexpr int64_t kInterval1Min = 60;
inline constexpr int64_t kInterval5Min = 300;
inline constexpr int64_t kInterval15Min = 900;
inline constexpr int64_t kInterval1Hour = 3600;
inline constexpr int64_t kInterval1Day = 86400;
inline constexpr int64_t kInterval7Days = 604800;

inline constexpr const char *kErrorDomain = "com.ovrin.platform.activity";
enum ErrorCode : int64_t {
    kErrorUnreachable = 1,  // no scheduler answers
    kErrorRefused = 2,      // not entitled, or no such activity
};

enum class State { kCheckIn, kWait, kRun, kDefer, kContinue, kDone };
const char *stateName(State state);

class Activity : public std::enable_shared_from_this<Activity> {
  public:
    const std::string &identifier() const { return identifier_; }
    State state() const;
    // The criteria (a dictionary), or null when the activity has none.
    Value copyCriteria() const;
    // New criteria; null leaves the activity checked in without any.
    void setCriteria(Value criteria);
    // kDone, kDefer or kContinue while running; false for any other change.
    bool setState(State state);

    struct Private {};
    Activity(Private, std::string identifier);

  private:
    friend struct ClientAccess;
    std::string identifier_;
    mutable std::mutex mutex_;
    State state_ = State::kWait;
    Value criteria_;
};

using Handler = std::function<void(const std::shared_ptr<Activity> &activity)>;

struct RegisterOptions {
    // Criteria the scheduler takes at a check-in when it holds none (as a
    // launch configuration would give them).
    Value initialCriteria;
    // Posted to start the daemon when the activity is due and it is away.
    std::string launchEvent;
    // Where the handler runs (a new serial queue when null).
    std::shared_ptr<dispatch::Queue> queue;
};

// criteria null: a check-in; the handler first runs with kCheckIn and the
// scheduler's criteria. Otherwise the criteria replace what the scheduler
// held. Registering an identifier again replaces its handler.
std::shared_ptr<Activity> registerActivity(const std::string &identifier, Value criteria, Handler handler,
                                           RegisterOptions options = {});
void unregisterActivity(const std::string &identifier);

// Constants of application-launch activities.
inline constexpr const char *kLaunchReasonPendingAppConnectivityData = "PendingAppConnectivityData";
inline constexpr double kDurationShort = 60;  // seconds the app expects to run
inline constexpr const char *kFileProtectionCompleteUntilFirstUserAuthentication =
    "CompleteUntilFirstUserAuthentication";

class ApplicationLaunchActivity {
  public:
    static std::shared_ptr<ApplicationLaunchActivity>
    applicationLaunchActivityWithNamePriorityForApplicationWithReasonDurationStartingAfterStartingBefore(
        const std::string &name, const std::string &priority, const std::string &application,
        const std::string &reason, double duration, Value::Date startingAfter, Value::Date startingBefore);

    const std::string &name() const { return name_; }
    const std::string &priority() const { return priority_; }
    const std::string &application() const { return application_; }
    const std::string &reason() const { return reason_; }
    double duration() const { return duration_; }
    const Value::Date &startingAfter() const { return startingAfter_; }
    const Value::Date &startingBefore() const { return startingBefore_; }
    bool requiresDeviceInactivity() const { return requiresDeviceInactivity_; }
    void setRequiresDeviceInactivity(bool v) { requiresDeviceInactivity_ = v; }
    bool cancelAfterDeadline() const { return cancelAfterDeadline_; }
    void setCancelAfterDeadline(bool v) { cancelAfterDeadline_ = v; }
    const std::vector<std::string> &relatedApplications() const { return relatedApplications_; }
    void setRelatedApplications(std::vector<std::string> apps) { relatedApplications_ = std::move(apps); }
    const std::string &fileProtection() const { return fileProtection_; }
    void setFileProtection(std::string protection) { fileProtection_ = std::move(protection); }

    // {"Name", "Priority", "Application", "Reason", "Duration", "StartAfter",
    //  "StartBefore", "RequiresDeviceInactivity", "CancelAfterDeadline",
    //  "RelatedApplications", "FileProtection"}
    Value toValue() const;
    // Null unless it has a name and an application.
    static std::shared_ptr<ApplicationLaunchActivity> fromValue(const Value &value);

  private:
    std::string name_, priority_, application_, reason_;
    double duration_ = 0;
    Value::Date startingAfter_, startingBefore_;
    bool requiresDeviceInactivity_ = false, cancelAfterDeadline_ = false;
    std::vector<std::string> relatedApplications_;
    std::string fileProtection_;
};

// The scheduler as submitters see it; submissions may come from any thread.
class Scheduler {
  public:
    static std::shared_ptr<Scheduler> sharedScheduler();
    // False (with error) when the scheduler refuses it or cannot be reached.
    bool submitActivity(const ApplicationLaunchActivity &activity, Error *error = nullptr);
};

// Control.
bool fireActivity(const std::string &identifier, Error *error = nullptr);
// [{"Identifier", "Owner", "Criteria"?, "Due"?, "State", "Connected"}], or
// empty with the error. State: "Scheduled", "Running", "Pending" (due while
// its daemon is away) or "Idle" (no criteria); Connected: its daemon is there.
// Application-launch activities follow: {"Kind": "ApplicationLaunch",
// "Identifier" (its name), "Owner", "Activity" (toValue), "State": "Waiting"
// or "Launched", "LaunchedAt"?}.
std::optional<Value> listActivities(Error *error = nullptr);

}  // namespace platform::activity
