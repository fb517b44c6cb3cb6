#pragma once
// The background NTP source: told when time is wanted and when it is
// needed, it registers two one-shot jobs with the activity scheduler,
// keeps fetches apart by the scheduling interval, waits for the network
// when time is wanted and the network is down, fetches up to three
// samples from the server's addresses, reduces them to a correctness
// interval and hands the result to the core as a source claim (an
// internal message). A failed fetch is retried a few times; port trouble
// flips the choice of binding the NTP service port.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "platform/dispatch/queue.h"
#include "platform/notify/center.h"
#include "system/time/common/monotonic_clock.h"
#include "system/time/daemon/daemon_environment.h"

namespace sys {

class TMPreferences;

inline constexpr const char *kTMNtpWantedJob = "com.ovrin.clocksyncd.ntp.wanted";
inline constexpr const char *kTMNtpNeededJob = "com.ovrin.clocksyncd.ntp.needed";
inline constexpr const char *kTMNtpPowerAssertion = "com.ovrin.clocksyncd.ntp";
// Reachability flags: reachable, and a connection must be set up first.
inline constexpr uint32_t kTMReachable = 0x2;
inline constexpr uint32_t kTMConnectionRequired = 0x4;

class TMBackgroundNtpSource : public std::enable_shared_from_this<TMBackgroundNtpSource> {
  public:
    struct Context {
        std::shared_ptr<platform::dispatch::Queue> queue;  // the core's
        TMDaemonEnvironment environment;
        platform::notify::Center *localCenter = nullptr;
    };

    static std::shared_ptr<TMBackgroundNtpSource> create(std::shared_ptr<TMPreferences> preferences,
                                                         double lastFetchAttempt,
                                                         std::shared_ptr<TMMonotonicClock> clock, Context context);
    ~TMBackgroundNtpSource();

    // Absolute times (seconds since 2001); -infinity means now.
    void setWantedTimeNeededTime(double wanted, double needed);
    void fetchTime();
    double intervalRemaining() const;
    void waitForNetworkBeyondWantedThreshold();
    void _executeNTPJobNeeded(bool run, uint64_t state, bool needed);
    void _fetchTime();
    void retry();
    void setFetchingTime(bool fetching);

    bool isFetchingTime() const { return fetchingTime_; }
    double lastFetchAttempt() const { return lastFetchAttempt_.load(); }
    void setLastFetchAttempt(double t) { lastFetchAttempt_.store(t); }
    double schedulingInterval() const { return schedulingInterval_.load(); }
    void setSchedulingInterval(double interval) { schedulingInterval_.store(interval); }
    int32_t burstRetryCount() const { return burstRetryCount_; }
    void setBurstRetryCount(int32_t count) { burstRetryCount_ = count; }
    int32_t servicePortRetryCount() const { return servicePortRetryCount_.load(); }
    bool waitingForNetwork() const { return reachabilityToken_.has_value(); }
    const std::shared_ptr<TMPreferences> &preferences() const { return preferences_; }
    const std::shared_ptr<TMMonotonicClock> &clock() const { return clock_; }
    // The last moments given.
    double wantedTime() const { return wanted_; }
    double neededTime() const { return needed_; }

    TMBackgroundNtpSource() = default;

  private:
    struct Fetch;
    void sample(const std::shared_ptr<Fetch> &fetch, int32_t result, uint64_t mach, const struct timeval &tv,
                double delay, double dispersion, bool more, const std::string &address, const std::string &port,
                int32_t attempts, bool *goOn);
    void endFetch(const std::shared_ptr<Fetch> &fetch, double rtc, double uncertainty);
    void reachabilityChanged(uint32_t flags);
    void releaseAssertion(const std::shared_ptr<Fetch> &fetch);
    void post(platform::Value command);
    int64_t jobDelay(double at, double now) const;

    std::optional<uint64_t> reachabilityToken_;
    bool reachabilityTransaction_ = false;
    bool fetchingTransaction_ = false;
    bool fetchingTime_ = false;
    int32_t burstRetryCount_ = 0;
    std::shared_ptr<TMPreferences> preferences_;
    std::shared_ptr<TMMonotonicClock> clock_;
    std::atomic<int32_t> servicePortRetryCount_{0};
    std::atomic<double> lastFetchAttempt_{0};
    std::atomic<double> schedulingInterval_{0};
    double wanted_ = 0, needed_ = 0;
    Context context_;
};

}  // namespace sys
