#pragma once
// TMDaemonCore: the one object that holds the time daemon's state — the
// tiered time manager, the zone manager, the clock filter, the background
// NTP source and the time-source plug-ins. It executes every command (one
// entry, executeCommand), takes the sources' claims in, and steps or slews
// the clock to the best time. Everything runs on its queue (the main queue
// in the daemon).
//
// Its state lives in the cache (kTMDaemonFolder) across restarts; the
// first-run and keep-alive markers lie in its own owner-only folders.

#include <sys/time.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/dispatch/queue.h"
#include "platform/notify/center.h"
#include "platform/runtime/runtime.h"
#include "platform/value/value.h"
#include "system/time/common/monotonic_clock.h"
#include "system/time/daemon/background_ntp_source.h"
#include "system/time/daemon/daemon_environment.h"
#include "system/time/daemon/preferences.h"
#include "system/time/daemon/tiered_time_manager.h"
#include "system/time/daemon/time_provider.h"
#include "system/time/daemon/time_synthesizer.h"
#include "system/time/daemon/time_zone_manager.h"

namespace sys {

inline constexpr const char *kTMInternalMessageNotification = "TMDaemonInternalMessageNotification";
inline constexpr const char *kTMSignificantTimeChangeNotification = "SignificantTimeChangeNotification";
inline constexpr const char *kTMSystemTimeChangedNotification = "TMSystemTimeChanged";
inline constexpr const char *kTMTimeZoneChangeNotification = "TimeZoneChangeNotification";
inline constexpr const char *kTMLocationTimeZoneActiveNotification = "TMLocationTimeZoneActive";
inline constexpr const char *kTMBBTimeActiveNotification = "TMBBTimeActiveNotification";
inline constexpr const char *kTMTimeZoneConfirmedNotification = "TMTimeZoneConfirmedNotification";
inline constexpr const char *kTMCheckActiveActivity = "com.ovrin.clocksyncd.check-active";
inline constexpr const char *kTMSettimeofdayAssertion = "com.ovrin.clocksyncd.settimeofday";
// The zone-set marker's preference.
inline constexpr const char *kTMDateTimeDomain = "com.ovrin.preferences.datetime";
inline constexpr const char *kTMTimeZoneSetKey = "timezoneset";
inline constexpr const char *kTMAutomaticTimeZoneUpdateFailedNotification = "AutomaticTimeZoneUpdateFailed";
inline constexpr const char *kTMAutomaticTimeZoneUpdateNeededNotification = "AutomaticTimeZoneUpdateNeeded";
inline constexpr const char *kTMClocksyncdResetNotification = "ClocksyncdResetNotification";
inline constexpr const char *kTMBundleIdentifier = "com.ovrin.clocksyncd";
// The daemon's home (the cache and the keep-alive marker) and its
// temporary folder (the first-run marker), both owner-only.
inline constexpr const char *kTMDaemonFolder = "/var/db/clocksyncd";
inline constexpr const char *kTMDaemonTemporaryFolder = "/var/db/clocksyncd/tmp";

// The diagnostics code of a zone reset's reason.
int64_t TMResetTimeZoneReasonCode(const std::string &reason);

// Bounds of the values a command may carry; beyond them a command is
// dropped as one that cannot be time-tagged.
inline constexpr double kTMMaximumCommandError = 1e9;  // seconds
inline constexpr double kTMMinimumScaleFactor = 0.5;
inline constexpr double kTMMaximumScaleFactor = 2.0;
inline constexpr double kTMFutureRtcTolerance = 1.0;  // seconds
// The kernel discipline takes slews of at most a signed 32-bit nanosecond
// count; larger offsets are stepped.
inline constexpr double kTMMaximumSlewSeconds = 2.147483647;
// The longest a proactive check is put off (seconds).
inline constexpr int64_t kTMMaximumActivityDelay = 30 * 86400;

// How a core is made.
struct TMDaemonCoreOptions {
    // Where everything runs (the main queue when null).
    std::shared_ptr<platform::dispatch::Queue> queue;
    // The platform's when left empty.
    std::optional<TMDaemonEnvironment> environment;
    // The process's own notifications (the default centre when null).
    platform::notify::Center *localCenter = nullptr;
    // The network zone map for the zone manager.
    platform::Value zoneMap;
};

class TMDaemonCore : public platform::runtime::QFObject, public TMSourceManagerDelegate {
  public:
    PLATFORM_RUNTIME_CLASS(TMDaemonCore, platform::runtime::QFObject)

    // The result of a command, or none.
    using Completion = std::function<void(const std::optional<platform::Value> &result)>;

    using Options = TMDaemonCoreOptions;

    static std::shared_ptr<TMDaemonCore> initWithSystemRulesTimeZoneRulesMonotonicClockPreferences(
        platform::Value systemRules, platform::Value timeZoneRules, std::shared_ptr<TMMonotonicClock> clock,
        std::shared_ptr<TMPreferences> preferences, Options options = {});
    ~TMDaemonCore() override;

    // Plug-ins and shutdown (the daemon's entry).
    void addPlugin(const platform::runtime::Id &plugin);
    const std::vector<platform::runtime::Id> &plugins() const { return plugins_; }
    void handleShutdown();

    // Commands.
    void executeCommandWithHandler(const platform::Value &command, Completion completion);
    void _executeCommandWithHandler(const platform::Value &command, Completion completion);
    static bool shouldConvertMachTimeOfCommand(const std::string &name);
    void pushBackCommand(const platform::Value &command);
    void setAutomaticTimeEnabled(bool enabled);
    bool isAutomaticTimeEnabled() const;
    void setAutomaticTimeZoneEnabled(bool enabled);
    bool isAutomaticTimeZoneEnabled() const;
    bool isTimeZoneConfirmed(const platform::Value &) const { return timeZoneConfirmed_; }
    void confirmTimeZoneWithHandler(const platform::Value &command, Completion completion);
    bool shouldSetSystemTime() const;
    bool shouldSetSystemTimeZone() const;
    void handleInternalMessage(const platform::notify::Notification &notification);

    // Claims and the reference time.
    void setManualTime(const platform::Value &claim);
    void setSourceTime(const platform::Value &claim);
    void setSourceAvailable(const platform::Value &claim);
    void setSourceUnavailable(const platform::Value &claim);
    void setSourceTimeZone(const platform::Value &claim);
    void provideBBTimeWithHandler(const platform::Value &claim, Completion completion);
    void receiveNtpPacketWithHandler(const platform::Value &claim, Completion completion);
    void provideNetworkTimeZone(const platform::Value &claim);
    void airplaneModeChanged(const platform::Value &claim);
    platform::Value referenceTime();
    void setReferenceTimeUnreliable(const platform::Value &claim);
    platform::Value isLocationTimeZoneActive();
    platform::Value isBBTimeActive();
    void runTimeFilter(const platform::Value &claim);
    void checkActiveTimeSourceRequired();
    void setRequiresActiveTimeZone(bool required);
    void setRequiresActiveBBTime(bool required);
    // The provider the preferences name, or null.
    TMTimeProvider *timeProvider();
    void addTimeProviderForKey(std::shared_ptr<TMTimeProvider> provider, const std::string &key);

    // Setting the clock and the zone.
    void testAndApplyNewSystemTime();
    void testAndApplySystemTime();
    void _testAndApplySystemTime();
    bool setSystemTimeFromSource(double absoluteTime, const std::string &source);
    // A slew: the offset in seconds, the rate and the uncertainty when given.
    static bool adjtimeSfUnc(double adjustment, std::optional<double> rate, std::optional<double> uncertainty);
    void sendSystemTimeChangeNotification();
    void testAndApplyNewSystemTimeZone(const platform::Value &claim);
    bool isSameAsSystemTimeZone(const std::string &name);
    bool setSystemTimeZoneSource(const std::string &name, const std::string &source);
    void checkActiveTimeZoneSourceRequired();
    bool shouldDisplayTimeZonePopup() const;
    // A copy moved to the clock's now, and whether two time dictionaries
    // name the same claim.
    platform::Value propagatedTimeDictionary(const platform::Value &time);
    static bool isSameTimeDictionary(const platform::Value &a, const platform::Value &b);

    // Setup, reset and bookkeeping flags.
    void setupTimeWithHandler(const platform::Value &request, Completion completion);
    // Queues the completion until the time is set, and asks for a fetch.
    void _setupTimeWithHandler(Completion completion);
    void setupTimeZoneWithHandler(const platform::Value &request, Completion completion);
    void resetToFirstLaunchWithHandler(const platform::Value &request, Completion completion);
    void resetTimeZone(const platform::Value &request);
    void powerOn(const platform::Value &request);
    void setSystemTimeSet(bool set);
    void setTimeZoneConfirmed(bool confirmed);
    bool isSystemTimeZoneSet() const;
    void setSystemTimeZoneSet(bool set);
    bool firstRun() const;
    void setFirstRun(bool first);
    static void makeFileExistAtPath(bool exist, const std::string &path);
    void configureKeepAlive();
    bool keepAliveTransaction() const { return keepAliveTransaction_; }
    std::string keepAliveMarkerPath() const;
    void setupSynthesizerWithData(const platform::Value::Bytes *archive);
    void updateNTPSchedulingInterval();
    void setAccurateThresholds(bool accurate);

    // The cache.
    std::string cacheDir() const;
    std::string cacheUrl() const;
    std::string tempPath() const;
    void cacheStateToDisk();
    void emptyCache();
    void touchCache(const struct timeval &tv);
    platform::Value filesystemTimestamp();
    platform::Value::Bytes UUID();

    void sourceManagerDidComputeResult(TMSourceManager &manager, const platform::Value &result) override;
    void sourceManagerShouldFetch(TMSourceManager &manager, const std::string &source) override;

    // The state.
    bool systemTimeSet() const { return systemTimeSet_; }
    bool timeZoneConfirmed() const { return timeZoneConfirmed_; }
    bool testedSystemTime() const { return testedSystemTime_; }
    int64_t retrySystemTimeCount() const { return retrySystemTimeCount_; }
    const platform::Value &lastSystemTime() const { return lastSystemTime_; }
    const std::vector<platform::Value> &commandHistory() const { return commandHistory_; }
    size_t pendingSetupTimeHandlers() const { return pendingSetupTimeHandlers_.size(); }
    bool requiresActiveTimeZone() const { return requiresActiveTimeZone_; }
    bool requiresActiveBBTime() const { return requiresActiveBBTime_; }
    double rtcBBActiveTimeCheck() const { return rtcBBActiveTimeCheck_; }
    const std::shared_ptr<TMTimeSynthesizer> &timeSynthesizer() const { return timeSynthesizer_; }
    const std::shared_ptr<TMTieredTimeManager> &systemTimeManager() const { return systemTimeManager_; }
    const std::shared_ptr<TimeZoneManager> &timeZoneManager() const { return timeZoneManager_; }
    const std::shared_ptr<TMBackgroundNtpSource> &ntpSource() const { return ntpSource_; }
    const std::shared_ptr<TMPreferences> &prefs() const { return prefs_; }
    const std::shared_ptr<TMMonotonicClock> &clock() const { return clock_; }
    const std::shared_ptr<platform::dispatch::Queue> &queue() const { return queue_; }
    double settimeofdayThreshold() const { return settimeofdayThreshold_; }
    void setSettimeofdayThreshold(double threshold) { settimeofdayThreshold_ = threshold; }

    // For plug-ins, through the runtime: the claim as a dictionary object.
    void setSourceTimeObject(const platform::runtime::Id &claim);
    void setSourceTimeZoneObject(const platform::runtime::Id &claim);
    void resetTimeZoneObject(const platform::runtime::Id &request);

    TMDaemonCore() = default;

  private:
    struct Attempt;
    void start(platform::Value systemRules, platform::Value timeZoneRules);
    void dropCommand(const platform::Value &command, const char *why);
    bool commandIsAcceptable(const platform::Value &command, std::string *why) const;
    void applyAttempt(const std::shared_ptr<Attempt> &attempt, double rtc);
    void endRun();
    void retryRun();
    void repeatedStepCheck();
    void post(const std::string &name);
    // The checked cache (null when there is none), and the file-system
    // claim when the RTC was reset.
    platform::Value loadCache(platform::Value *filesystemClaim);
    std::weak_ptr<TMDaemonCore> weakSelf();

    std::shared_ptr<TMTieredTimeManager> systemTimeManager_;
    std::shared_ptr<TimeZoneManager> timeZoneManager_;
    std::shared_ptr<TMTimeSynthesizer> timeSynthesizer_;
    std::shared_ptr<TMBackgroundNtpSource> ntpSource_;
    bool requiresActiveTimeZone_ = false;
    bool systemTimeSet_ = false;
    std::vector<platform::runtime::Id> plugins_;
    std::shared_ptr<TMPreferences> prefs_;
    double settimeofdayThreshold_ = 0.05;
    std::vector<Completion> pendingSetupTimeHandlers_;
    double rtcBBActiveTimeCheck_ = 0;
    std::map<std::string, std::shared_ptr<TMTimeProvider>> timeProviders_;
    bool keepAliveTransaction_ = false;
    bool testedSystemTime_ = false;
    bool timeZoneConfirmed_ = false;
    bool requiresActiveBBTime_ = false;
    platform::Value lastSystemTime_;
    std::vector<platform::Value> commandHistory_;
    int64_t retrySystemTimeCount_ = 0;
    std::shared_ptr<TMMonotonicClock> clock_;

    std::shared_ptr<platform::dispatch::Queue> queue_;
    TMDaemonEnvironment environment_;
    platform::notify::Center *localCenter_ = nullptr;
    platform::notify::Center::Token internalObserver_ = 0;
    platform::Value zoneMap_;
    platform::Value::Bytes hostUUID_;
    // The detector of repeated steps: the RTC of the last step, and how many
    // came close after each other.
    double lastStepRtc_ = 0;
    uint32_t closeSteps_ = 0;
};

}  // namespace sys
