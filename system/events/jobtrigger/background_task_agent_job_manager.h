#pragma once
// The background job manager: job requests of the stream
// "com.ovrin.backgroundtaskagent" kept per token, validated and given
// their defaults, evaluated against the device state on every pass, and
// fired back (the job dictionary as the launch event's payload) when
// rejected, when they become satisfied or unsatisfied again, and once more
// when their window ends. Two timers bring the next pass: a waking one for
// deadlines and the hourly condition check, a non-waking one for the start
// of power-optimised windows. All of it on the provider's queue.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/dispatch/persistent_timer.h"
#include "platform/launch/event_provider.h"
#include "platform/value/value.h"
#include "system/events/jobtrigger/background_task_agent_monitor.h"

namespace sys {

// 35 days, and the slack allowed on every window test.
inline constexpr double BACKGROUND_TASK_AGENT_JOB_WINDOW_MAX_DURATION_SEC = 3024000;
inline constexpr double BACKGROUND_TASK_AGENT_JOB_WINDOW_MAX_TIME_FROM_NOW_SEC = 3024000;
inline constexpr double BACKGROUND_TASK_AGENT_JOB_TIME_ERROR_MARGIN = 300;
// Where each pass starts its deadlines (seconds from now).
inline constexpr double kBTAFarDeadline = 6048000;
inline constexpr double kBTAConditionCheckInterval = 3600;
inline constexpr double kBTAConditionCheckMinimumSpacing = 180;
inline constexpr double kBTAConditionCheckEarlyFire = 0.45;
inline constexpr auto kBTACoalescingDelay = std::chrono::milliseconds(200);

struct BTADeviceState {
    double currentTime = 0;
    double currentScreenBlankedTime = -1;
    double currentPowerPluggedinTime = -1;
    double currentBatteryLevel = 0;
    bool isInVoiceCall = false;
    bool isRoaming = false;
    int32_t primaryLinkQuality = 0;
    bool primaryLinkIsCellular = false;
};

struct BTAJobEvaluation {
    bool isSatisfied = false;
    bool isNetworkSatisfied = false;
    bool isScreenBlankedSatisfied = false;
    bool isPowerPluggedinSatisfied = false;
    bool isBatteryLevelSatisfied = false;
    bool isBatteryLevelNotificationNeeded = false;
    double notificationBatteryLevel = 101;
    bool isOnlyTimeWaitNeeded = false;
    double waitTime = -1;
};

class BackgroundTaskAgentJobManager : public std::enable_shared_from_this<BackgroundTaskAgentJobManager> {
  public:
    // Null when the monitor cannot start.
    static std::shared_ptr<BackgroundTaskAgentJobManager> initWithZuzuDudovIzeruProvider(
        platform::launch::nbx_event_provider_t provider);
    ~BackgroundTaskAgentJobManager();
    BackgroundTaskAgentJobManager(const BackgroundTaskAgentJobManager &) = delete;
    BackgroundTaskAgentJobManager &operator=(const BackgroundTaskAgentJobManager &) = delete;

    void newJobWithToken(const platform::Value &job, uint64_t token);
    void cancelJobWithToken(uint64_t token);
    // Fills defaults and status entries; whether the request is accepted.
    // Accepted, the monitor counts what the job waits for.
    bool validateAndAddDefaults(platform::Value &job);
    // The same without the counting, at the given time.
    static bool validateJobRequest(platform::Value &job, double now);
    void processJobList();
    void processJobListImmediately();
    void processPendingJobs();
    BTADeviceState getCurrentDeviceState() const;
    static BTAJobEvaluation evalJobConditionsWithCurrentDeviceState(const platform::Value &job,
                                                                   const BTADeviceState &state);
    static bool areNetworkingRequirementsMetForJobWithCurrentDeviceState(const platform::Value &job,
                                                                         const BTADeviceState &state);
    void monitoredConditionChangedWithTimeChange(const double *timeShift);
    void adjustTime(double shift);
    void cancelTimer();

    platform::launch::nbx_event_provider_t zuzuDudovIzeruProvider() const { return provider_; }
    // token → job dictionary.
    std::map<uint64_t, platform::Value> jobList() const;
    const std::shared_ptr<BackgroundTaskAgentMonitor> &monitor() const { return monitor_; }
    bool hasPendingJobs() const { return hasPendingJobs_; }
    void setHasPendingJobs(bool pending) { hasPendingJobs_ = pending; }
    // The timers as scheduled (tests, the log).
    const platform::dispatch::PersistentTimer *hardTimer() const { return hardTimer_.get(); }
    const platform::dispatch::PersistentTimer *softTimer() const { return softTimer_.get(); }

    struct Private {};
    BackgroundTaskAgentJobManager(Private, platform::launch::nbx_event_provider_t provider);

  private:
    struct Job {
        platform::Value dictionary;
        uint64_t serial = 0;  // tells a replaced job from the one before
    };
    void addJobToQueueWithToken(platform::Value job, uint64_t token);
    void removeJobWithToken(uint64_t token);
    void hasJobStatusChanged(uint64_t token, Job &job, const BTADeviceState &state, std::vector<uint64_t> &expired);
    void postClientNotificationForJobWithToken(platform::Value &job, uint64_t token);
    void scheduleTimerIfNecessary();
    void scheduleHardTimer(double interval, const std::string &identifier, double earlyFire);
    void hardTimerFired();
    void pcTimerFired();
    void printJobListwithPrefix(const char *prefix, int level, bool withStatus) const;
    void printJob(const platform::Value &job, uint64_t token, const char *prefix, int level, bool withStatus) const;
    std::string eventName(uint64_t token) const;

    platform::launch::nbx_event_provider_t provider_;
    std::shared_ptr<platform::dispatch::Queue> queue_;
    std::map<uint64_t, Job> jobList_;
    uint64_t nextSerial_ = 1;
    std::shared_ptr<BackgroundTaskAgentMonitor> monitor_;
    double batteryLevelNotificationThreshold_ = 101;
    double nextHardDeadlineTime_ = kBTAFarDeadline;
    double nextSoftDeadlineTime_ = kBTAFarDeadline;
    std::optional<uint64_t> nextHardDeadlineJob_, nextSoftDeadlineJob_;  // serials
    std::string nextHardDeadlineClient_, nextSoftDeadlineClient_;
    std::optional<uint64_t> lastHardDeadlineJob_;
    std::optional<double> lastFireDate_;
    std::unique_ptr<platform::dispatch::PersistentTimer> hardTimer_, softTimer_;
    bool shouldScheduleConditionTimer_ = false;
    bool hasPendingJobs_ = false;
    bool passQueued_ = false;
    std::optional<double> lastConditionTimerDate_;
    uint64_t stabilizedObserver_ = 0;
};

}  // namespace sys
