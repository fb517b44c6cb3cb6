#pragma once
// The device state the background job manager evaluates jobs against: the
// primary network link (from the network-configuration store, read 5 s
// after the last change), the screen, external power and the battery (the
// registry's power source), voice calls and roaming (telephony), and the
// offset of the wall clock from the kernel's monotonic clock. It reports to
// its target, on its queue, the changes some registered job depends on, as
// the manager's counters say.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "platform/devreg/devreg.h"
#include "platform/dispatch/queue.h"
#include "platform/dispatch/timer.h"
#include "platform/sysconfig/dynamic_store.h"
#include "platform/value/value.h"

namespace sys {

inline constexpr const char *kBTANetworkHasStabilized = "kBTANetworkHasStabilized";
inline constexpr const char *kBTAScreenBlankedNotification = "com.ovrin.homedeck.hasBlankedScreen";
inline constexpr const char *kBTASignificantTimeChangeNotification = "SignificantTimeChangeNotification";
inline constexpr const char *kBTAStoreSessionName = "com.ovrin.backgroundtaskagent";
// Seconds a network change must be left alone before it is read.
inline constexpr double kBTANetworkStabilizationSeconds = 5.0;

class BackgroundTaskAgentMonitor : public std::enable_shared_from_this<BackgroundTaskAgentMonitor> {
  public:
    // The target's selector: no argument, or a pointer to a time shift in seconds.
    using Selector = std::function<void(const double *timeShift)>;

    // Starts every watch; null when network or power-source monitoring
    // cannot start.
    static std::shared_ptr<BackgroundTaskAgentMonitor> initWithTargetSelectorQueue(Selector selector,
                                                                                  std::shared_ptr<platform::dispatch::Queue> queue);
    ~BackgroundTaskAgentMonitor();
    BackgroundTaskAgentMonitor(const BackgroundTaskAgentMonitor &) = delete;
    BackgroundTaskAgentMonitor &operator=(const BackgroundTaskAgentMonitor &) = delete;

    void incrementNumNetworkJobs() { ++numNetworkJobs_; }
    void decrementNumNetworkJobs() { --numNetworkJobs_; }
    void incrementNumScreenBlankedJobs() { ++numScreenBlankedJobs_; }
    void decrementNumScreenBlankedJobs() { --numScreenBlankedJobs_; }
    void incrementNumPowerPluggedinJobs() { ++numPowerPluggedinJobs_; }
    void decrementNumPowerPluggedinJobs() { --numPowerPluggedinJobs_; }
    void incrementNumAdjustTimeJobs() { ++numAdjustTimeJobs_; }
    void decrementNumAdjustTimeJobs() { --numAdjustTimeJobs_; }
    void incrementNumJobsNotAllowedDuringVoiceCall() { ++numVoiceCallJobs_; }
    void decrementNumJobsNotAllowedDuringVoiceCall() { --numVoiceCallJobs_; }
    void incrementNumJobsNotAllowedWhileRoaming() { ++numRoamJobs_; }
    void decrementNumJobsNotAllowedWhileRoaming() { --numRoamJobs_; }
    void notifyWhenBatteryLevel(double level);
    void debugPrintMonitorStatus() const;

    int32_t primaryLinkQuality() const { return primaryLinkQuality_; }
    bool primaryLinkIsCellular() const { return primaryLinkIsCellular_; }
    bool isScreenBlanked() const { return isScreenBlanked_; }
    double lastScreenBlankedTime() const { return lastScreenBlankedTime_; }
    bool isPowerPluggedin() const { return isPowerPluggedin_; }
    double lastPowerPluggedinTime() const { return lastPowerPluggedinTime_; }
    double batteryLevel() const { return batteryLevel_; }
    double batteryNotificationThreshold() const { return batteryNotificationThreshold_; }
    bool isInVoiceCall() const { return isInVoiceCall_; }
    bool isRoaming() const { return isRoaming_; }
    const std::shared_ptr<platform::dispatch::Queue> &queue() const { return queue_; }
    bool pendingNetworkUpdate() const { return pendingNetworkUpdate_; }
    void setPendingNetworkUpdate(bool pending) { pendingNetworkUpdate_ = pending; }
    bool systemWillSleep() const { return systemWillSleep_; }
    void setSystemWillSleep(bool s) { systemWillSleep_ = s; }
    bool shouldRescheduleTimer() const { return shouldRescheduleTimer_; }
    void setShouldRescheduleTimer(bool s) { shouldRescheduleTimer_ = s; }
    double systemToMonotonicTimeOffset() const { return systemToMonotonicTimeOffset_; }
    int32_t numAdjustTimeJobs() const { return numAdjustTimeJobs_; }
    // Changes the store reported so far (each restarts the stabilisation).
    uint64_t networkChangesSeen() const { return networkChangesSeen_; }
    int32_t numNetworkJobs() const { return numNetworkJobs_; }
    int32_t numScreenBlankedJobs() const { return numScreenBlankedJobs_; }
    int32_t numPowerPluggedinJobs() const { return numPowerPluggedinJobs_; }
    int32_t numVoiceCallJobs() const { return numVoiceCallJobs_; }
    int32_t numRoamJobs() const { return numRoamJobs_; }

    // The steps, on the queue (the platform's deliveries call them).
    void rescheduleNetworkStabilizationTimer();
    void networkStabilizationTimerHandler();
    void cancelNetworkStabilizationTimer();
    void updateNetworkLinkQuality();
    void setIsScreenBlanked(bool blanked);
    void updateBatteryLevel(const platform::Value &properties);
    void updatePluggedinState(const platform::Value &properties);
    // Whole seconds of the kernel's monotonic clock plus 0.5; -1 when it
    // cannot be read.
    static double getKernelMonotonicClock();
    void significantTimeChange();
    // The same with the clock's reading given (-1: it could not be read).
    void significantTimeChangeWithMonotonicClock(double monotonic);
    // The first call's status (telephony's), or none for no call.
    void setIsInVoiceCall(bool inCall);
    void updateCallState(std::optional<int> firstCallStatus);
    void updateRoamingState();
    void processRegistrationNotification();
    void telephonyDaemonRestarted();
    void systemPowerMessage(uint32_t type, intptr_t argument);

    struct Private {};
    BackgroundTaskAgentMonitor(Private, Selector selector, std::shared_ptr<platform::dispatch::Queue> queue);

  private:
    bool start();
    bool initNetworkLinkQualityMonitoring();
    bool initPowerSourceMonitoring();
    void report(const double *shift = nullptr);
    void readPowerSource();

    Selector selector_;
    std::shared_ptr<platform::dispatch::Queue> queue_;
    std::shared_ptr<platform::sysconfig::DynamicStore> dynamicStore_;
    int32_t primaryLinkQuality_ = 0;
    bool primaryLinkIsCellular_ = false;
    int32_t numNetworkJobs_ = 0;
    std::shared_ptr<platform::dispatch::TimerSource> networkStabilizationTimer_;
    bool pendingNetworkUpdate_ = false;
    uint64_t networkChangesSeen_ = 0;
    int screenBlankedToken_ = -1;
    int32_t numScreenBlankedJobs_ = 0;
    bool isScreenBlanked_ = false;
    double lastScreenBlankedTime_ = -1;
    int32_t numPowerPluggedinJobs_ = 0;
    bool isPowerPluggedin_ = false;
    double lastPowerPluggedinTime_ = -1;
    platform::devreg::IONotificationPortRef batteryIONotifyPort_;
    platform::devreg::io_object_t batteryNotificationRef_ = 0;
    platform::devreg::io_service_t batteryEntry_ = 0;
    double batteryLevel_ = 0;
    double batteryNotificationThreshold_ = 101;
    int32_t numAdjustTimeJobs_ = 0;
    double systemToMonotonicTimeOffset_ = 0;
    int32_t numVoiceCallJobs_ = 0;
    bool isInVoiceCall_ = false;
    int32_t numRoamJobs_ = 0;
    bool isRoaming_ = false;
    bool roamStateChanged_ = false;
    platform::devreg::io_connect_t rootDomainConnect_ = 0;
    platform::devreg::IONotificationPortRef pmNotifier_;
    platform::devreg::io_object_t systemPowerPortRef_ = 0;
    bool systemWillSleep_ = false;
    bool shouldRescheduleTimer_ = true;
    std::vector<uint64_t> telephonyObservers_;
    uint64_t timeChangeObserver_ = 0;
};

}  // namespace sys
