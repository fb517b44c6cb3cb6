/*
 * Decides when to ask an NTP server for time and turns its replies into commands for the rest of
 * the daemon. A wanted and a needed moment lead either to a fetch at once, network permitting, or
 * to scheduled jobs that fetch later. Samples arrive on the client's worker; the closing steps go
 * back to the context's queue, where the fetch ends with a source time or a retry, and with an
 * unavailable notice once retries run out. Transactions and a power assertion are held across the
 * work, and each begin must meet exactly one end.
 */
#include "system/time/daemon/background_ntp_source.h"

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include "platform/dispatch/clock.h"
#include "platform/ipc/lifecycle.h"
#include "system/time/common/diagnostics.h"
#include "system/time/common/time_utilities.h"
#include "system/time/daemon/ntp_results.h"
#include "system/time/daemon/preferences.h"

namespace sys {

using platform::Value;

namespace {

constexpr double kAssertionTimeout = 110;
constexpr int32_t kAttemptsPerAddress = 5;
constexpr double kServicePortWait = 5;
constexpr long kReceiveTimeoutSeconds = 2;
constexpr int64_t kJobGrace = 60;
// The longest a job is put off: it is checked again then.
constexpr int64_t kMaximumJobDelay = 30 * 86400;

// Both conditions count: flags 0x2 pass, while 0x6 fail because a connection would have to be set
// up first.
bool reachableNow(uint32_t flags) { return (flags & kTMReachable) && !(flags & kTMConnectionRequired); }

const char *const kInternalMessage = "TMDaemonInternalMessageNotification";

}  // namespace

// State of one fetch, shared by the sample callback and the blocks queued after it. start is the
// mach time used both to detect sleep and to anchor the monotonic time; n numbers the replies,
// failed ones included.
struct TMBackgroundNtpSource::Fetch {
    uint64_t start = 0;
    TMNtpResults results{3};
    int32_t n = 0;
    uint32_t assertion = 0;
    bool assertionHeld = false;
};

std::shared_ptr<TMBackgroundNtpSource> TMBackgroundNtpSource::create(std::shared_ptr<TMPreferences> preferences,
                                                                     double lastFetchAttempt,
                                                                     std::shared_ptr<TMMonotonicClock> clock,
                                                                     Context context) {
    auto source = std::make_shared<TMBackgroundNtpSource>();
    source->preferences_ = std::move(preferences);
    source->clock_ = std::move(clock);
    // Zero stands for no earlier attempt, so a value that is not finite puts no wait on the first
    // fetch.
    source->lastFetchAttempt_.store(std::isfinite(lastFetchAttempt) ? lastFetchAttempt : 0);
    source->context_ = std::move(context);
    // Later code uses the queue without a null check, so one must be set here.
    if (!source->context_.queue) source->context_.queue = platform::dispatch::Queue::main();
    return source;
}

// Gives back what is still held: the watch first, then a transaction for each flag still set, so
// the begin and end calls balance.
TMBackgroundNtpSource::~TMBackgroundNtpSource() {
    if (reachabilityToken_ && context_.environment.stopWatchingReachability)
        context_.environment.stopWatchingReachability(*reachabilityToken_);
    if (reachabilityTransaction_) platform::ipc::endTransaction();
    if (fetchingTransaction_) platform::ipc::endTransaction();
}

// Sends through the queue even when called from the worker, so listeners are called from there.
// The block holds a strong reference, keeping the source alive as the message's sender; without a
// local center the command is dropped.
void TMBackgroundNtpSource::post(Value command) {
    auto self = shared_from_this();
    context_.queue->async([self, command] {
        if (self->context_.localCenter) self->context_.localCenter->post(kInternalMessage, self, command);
    });
}

double TMBackgroundNtpSource::intervalRemaining() const {
    const double last = lastFetchAttempt_.load();
    // Values under 0.1 mean no attempt has been made. Otherwise, with an interval of 900 and a
    // last attempt at 1000, a clock at 1300 leaves 600 and one at 2000 leaves 0.
    if (last < 0.1) return 0;
    return std::max(0.0, schedulingInterval_.load() - (clock_->coarseMonotonicTime() - last));
}

void TMBackgroundNtpSource::fetchTime() {
    // Clearing the last attempt makes intervalRemaining() return 0, and a wanted time of minus
    // infinity is always past. Together they take setWantedTimeNeededTime straight to the network
    // check instead of the scheduler.
    lastFetchAttempt_.store(0);
    burstRetryCount_ = static_cast<int32_t>(std::clamp<int64_t>(preferences_->NTPBurstRetryAttempts(), 0, 1000));
    setWantedTimeNeededTime(-std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity());
}

// Whole seconds from now, bounded: NaN, infinities and far futures would
// overflow the scheduler's delay.
int64_t TMBackgroundNtpSource::jobDelay(double at, double now) const {
    const double d = at - now;
    if (std::isnan(d)) return kMaximumJobDelay;
    // Clamped before the cast, since converting an out-of-range double to an integer is undefined.
    // Minus infinity gives 0, plus infinity the maximum, and 89.7 becomes 89.
    return static_cast<int64_t>(std::clamp(d, 0.0, static_cast<double>(kMaximumJobDelay)));
}

void TMBackgroundNtpSource::setWantedTimeNeededTime(double wanted, double needed) {
    wanted_ = wanted;
    needed_ = needed;
    if (wanted > needed) TMTextLog().error("Wanted time (%.2f) greater than needed time (%.2f).", wanted, needed);
    const double now = platform::dispatch::currentDateSinceReferenceDate();
    const double remaining = intervalRemaining();
    TMTextLog().notice("Want active time in %.2fmin. Need active time in %.2fmin. Remaining retry interval: %fmin.",
                       (wanted - now) / 60, (needed - now) / 60, remaining / 60);
    if (wanted <= now && remaining == 0) {
        waitForNetworkBeyondWantedThreshold();
        return;
    }
    const double earliest = now + remaining;
    // Neither job may run before the retry interval is over. With now 1000, 50 remaining, wanted
    // 1020 and needed 1100, the jobs fall due at 1050 and 1100. With needed 1040 both land on
    // 1050, and only the needed job is scheduled.
    const double wantAt = std::max(earliest, wanted), needAt = std::max(earliest, needed);
    auto weak = weak_from_this();
    auto &env = context_.environment;
    TMTextLog().notice("Unscheduling wanted job");
    env.unregisterActivity(kTMNtpWantedJob);
    if (needAt > wantAt && needAt > now) {
        TMTextLog().notice("Scheduling wanted job");
        // The jobs hold weak references, so a registered job does not keep the source alive and
        // does nothing once it is gone.
        env.scheduleActivity(kTMNtpWantedJob, jobDelay(wantAt, now), kJobGrace, [weak](bool run, uint64_t state) {
            if (auto self = weak.lock()) self->_executeNTPJobNeeded(run, state, false);
        });
    }
    TMTextLog().notice("Scheduling needed job");
    env.unregisterActivity(kTMNtpNeededJob);
    env.scheduleActivity(kTMNtpNeededJob, jobDelay(needAt, now), kJobGrace, [weak](bool run, uint64_t state) {
        if (auto self = weak.lock()) self->_executeNTPJobNeeded(run, state, true);
    });
}

void TMBackgroundNtpSource::_executeNTPJobNeeded(bool run, uint64_t state, bool needed) {
    // Begun before the block is queued, so the transaction also covers the wait on the queue; the
    // block ends it whichever branch it takes.
    platform::ipc::beginTransaction();  // "_executeNTPJob"
    auto self = shared_from_this();
    context_.queue->async([self, run, state, needed] {
        if (run) {
            TMTextLog().notice("NTP job satisfied, state: %lu needed: %d", static_cast<unsigned long>(state),
                               needed ? 1 : 0);
            // A needed job guarantees at least one retry after a failed fetch; a higher count
            // already set is kept.
            if (needed) self->burstRetryCount_ = std::max(self->burstRetryCount_, int32_t{1});
            if (self->fetchingTime_) TMTextLog().notice("Already fetching NTP.");
            else self->_fetchTime();
        } else {
            TMTextLog().notice("Received unknown job status %lu", static_cast<unsigned long>(state));
        }
        platform::ipc::endTransaction();
    });
}

void TMBackgroundNtpSource::waitForNetworkBeyondWantedThreshold() {
    auto &env = context_.environment;
    const std::string host = preferences_->NTPServerAddress();
    std::optional<uint32_t> flags = env.reachabilityFlags ? env.reachabilityFlags(host) : std::nullopt;
    if (!flags) {
        TMTextLog().error("Could not determine current network reachability flags, not going to try and keep us awake");
        return;
    }
    // The flag lets repeated calls share one transaction, which either the queued fetch, a failed
    // watch, reachabilityChanged() or the destructor ends.
    if (!reachabilityTransaction_) {
        platform::ipc::beginTransaction();  // "waitForNetworkBeyondWantedThreshold"
        reachabilityTransaction_ = true;
    }
    if (reachableNow(*flags)) {
        TMTextLog().notice("Current reachability flags are %u. So, I'm going to try for NTP now!", *flags);
        auto self = shared_from_this();
        context_.queue->async([self] {
            self->_fetchTime();
            // If a watch is registered by now, the transaction belongs to it and must stay open
            // until the network comes up.
            if (!self->reachabilityToken_ && self->reachabilityTransaction_) {
                self->reachabilityTransaction_ = false;
                platform::ipc::endTransaction();
            }
        });
        return;
    }
    TMTextLog().notice("We want time and don't have network! Keeping clocksyncd alive until network comes up, since "
                       "we are beyond our wanted threshold.");
    // One watch is enough; it already holds the transaction.
    if (reachabilityToken_) return;
    auto weak = weak_from_this();
    std::optional<uint64_t> token =
        env.watchReachability ? env.watchReachability(host, context_.queue, [weak](uint32_t changed) {
            if (auto self = weak.lock()) self->reachabilityChanged(changed);
        })
                              : std::nullopt;
    if (!token) {
        TMTextLog().error("Could not SCNetworkReachabilitySetCallback");
        reachabilityTransaction_ = false;
        platform::ipc::endTransaction();
        return;
    }
    reachabilityToken_ = token;
}

void TMBackgroundNtpSource::reachabilityChanged(uint32_t flags) {
    TMTextLog().notice("Reachability changed to flags:%u", flags);
    // Without a token the watch has been stopped, so a late notification must not start another
    // fetch.
    if (!reachableNow(flags) || !reachabilityToken_) return;
    // The fetch starts first, so its own transaction is open before the one for the network wait
    // is ended below.
    _fetchTime();
    TMTextLog().notice("Done with reachability assertion, cleaning up");
    if (context_.environment.stopWatchingReachability) context_.environment.stopWatchingReachability(*reachabilityToken_);
    reachabilityToken_.reset();
    if (reachabilityTransaction_) {
        reachabilityTransaction_ = false;
        platform::ipc::endTransaction();
    }
}

// Keeps the fetching transaction in step with the flag: it opens on the change to true and closes
// on the change to false. Setting the same value again is only logged, so nothing is begun or
// ended twice.
void TMBackgroundNtpSource::setFetchingTime(bool fetching) {
    if (fetching == fetchingTime_) {
        TMTextLog().error("setFetchingTime:%d called when _fetchingTime=%d", fetching ? 1 : 0, fetchingTime_ ? 1 : 0);
    } else {
        if (fetchingTransaction_) platform::ipc::endTransaction();
        fetchingTransaction_ = false;
        if (fetching) {
            platform::ipc::beginTransaction();  // "TMBackgroundNtpSource fetchingTime"
            fetchingTransaction_ = true;
        }
    }
    fetchingTime_ = fetching;
}

void TMBackgroundNtpSource::releaseAssertion(const std::shared_ptr<Fetch> &fetch) {
    // The held flag makes a second release of the same fetch do nothing.
    if (!fetch->assertionHeld) return;
    fetch->assertionHeld = false;
    context_.environment.releasePowerAssertion(fetch->assertion);
}

void TMBackgroundNtpSource::_fetchTime() {
    if (fetchingTime_) return;
    setFetchingTime(true);
    // Stored before anything can fail, so an attempt that gets no power assertion also starts the
    // scheduling interval.
    lastFetchAttempt_.store(clock_->coarseMonotonicTime());
    auto fetch = std::make_shared<Fetch>();
    fetch->start = clock_->machTime();
    TMTextLog().notice("Fetching NTP time.");
    auto &env = context_.environment;
    auto assertion =
        env.takePowerAssertion("NoIdleSleepAssertion", kTMNtpPowerAssertion, kAssertionTimeout, "TimeoutActionTurnOff");
    if (!assertion) {
        TMTextLog().error("IOPMAssertionCreate failed with return code %d", -1);
        setFetchingTime(false);
        return;
    }
    fetch->assertion = *assertion;
    fetch->assertionHeld = true;
    auto self = shared_from_this();
    // The callback owns both the source and the fetch, so they outlive this method for as long as
    // the client keeps it. Its return value tells the client whether to go on to another sample.
    auto callback = [self, fetch](int32_t result, uint64_t mach, timeval tv, double delay, double dispersion,
                                  bool more, const std::string &address, const std::string &port, int32_t attempts) {
        bool goOn = false;
        self->sample(fetch, result, mach, tv, delay, dispersion, more, address, port, attempts, &goOn);
        return goOn;
    };
    const std::string host = preferences_->NTPServerAddress(), port = preferences_->NTPServerPort();
    const bool servicePort = preferences_->NTPUseServicePort();
    if (env.fetchNtpTime)
        env.fetchNtpTime(host, port, servicePort, kAttemptsPerAddress, kServicePortWait, kReceiveTimeoutSeconds, 0,
                         callback);
    else
        TMFetchNtpTime(host, port, servicePort, kAttemptsPerAddress, kServicePortWait, kReceiveTimeoutSeconds, 0,
                       callback);
}

// On the SNTP client's worker, one sample after another.
void TMBackgroundNtpSource::sample(const std::shared_ptr<Fetch> &fetch, int32_t result, uint64_t mach,
                                   const struct timeval &tv, double delay, double dispersion, bool more,
                                   const std::string &address, const std::string &port, int32_t attempts,
                                   bool *goOn) {
    // The start time no longer being valid means the machine slept during the fetch, so mach times
    // can't be used to measure across it.
    const bool slept = !clock_->isMachTimeValid(fetch->start);
    const bool useServicePort = preferences_->NTPUseServicePort();
    TMDataLog().notice("cmd,fetchTime,num,%d,result,%d,mach,%llu,tv_sec,%lld,tv_usec,%lld,delay,%f,dispersion,%f,"
                       "more,%d,ip,%s,port,%s,attempts,%d,slept,%d,use_service_port,%d",
                       fetch->n, result, static_cast<unsigned long long>(mach), static_cast<long long>(tv.tv_sec),
                       static_cast<long long>(tv.tv_usec), delay, dispersion, more ? 1 : 0, address, port, attempts,
                       slept ? 1 : 0, useServicePort ? 1 : 0);
    struct in_addr ipv4 {};
    const int64_t ipv4Number =
        !address.empty() && ::inet_pton(AF_INET, address.c_str(), &ipv4) == 1 ? static_cast<int64_t>(ntohl(ipv4.s_addr)) : 0;
    char *end = nullptr;
    const long portNumber = port.empty() ? 0 : std::strtol(port.c_str(), &end, 10);
    TMWriteRecord(2, {{"num", Value(int64_t{fetch->n})},
                      {"result", Value(int64_t{result})},
                      {"mach", Value(mach)},
                      {"tv_sec", Value(static_cast<int64_t>(tv.tv_sec))},
                      {"tv_usec", Value(static_cast<int64_t>(tv.tv_usec))},
                      {"delay", Value(delay)},
                      {"dispersion", Value(dispersion)},
                      {"more", Value(more)},
                      {"ipv4", Value(ipv4Number)},
                      {"port", Value(static_cast<int64_t>(portNumber))},
                      {"attempts", Value(int64_t{attempts})},
                      {"slept", Value(slept)},
                      {"use_service_port", Value(useServicePort)}});
    auto self = shared_from_this();
    if (slept) {
        TMTextLog().error("Slept during NTP request");
        // The fetching flag, the assertion and the retry count are handled on the queue, not on
        // this worker. Samples gathered before the sleep are not used for a source time.
        context_.queue->async([self, fetch] {
            self->setFetchingTime(false);
            self->releaseAssertion(fetch);
            self->retry();
        });
        *goOn = false;
        return;
    }
    if (result == kSntpSuccess) {
        const double t = TMCommonTimevalToCFAbsoluteTime(tv);
        fetch->results.addTimestampTimeDelayDispersion(mach, t, delay, dispersion);
        // Each good sample is announced at once, ahead of the combined result. Its error is half
        // the round trip plus any positive dispersion: a delay of 0.040 and dispersion of 0.005
        // give 0.025.
        post(Value(Value::Dictionary{{"TMCommand", Value("TMReceiveNtpPacket")},
                                     {"TMSource", Value("NTPPacket")},
                                     {"TMCurrentTime", Value(t)},
                                     {"TMTimeError", Value(delay / 2 + std::max(dispersion, 0.0))},
                                     {"TMMachTime", Value(mach)}}));
    } else if (result == kSntpNoReply || result == kSntpBadReply || result == kSntpServicePortUnusable) {
        const int32_t count = ++servicePortRetryCount_;
        // The limit itself is still tolerated: with a maximum of 3, the fourth failure flips the
        // port choice and starts the count again. The new choice is read by the next _fetchTime().
        if (count > preferences_->NTPServicePortMaxRetries()) {
            TMTextLog().notice("NTP failed %lld times, switching off of %s source port.", static_cast<long long>(count),
                               useServicePort ? "low" : "high");
            servicePortRetryCount_.store(0);
            preferences_->setNTPUseServicePort(!useServicePort);
        }
    }
    ++fetch->n;
    // Goes on while at most two results are held and the client has more to offer. Failed replies
    // add no result, so they do not use up this allowance.
    if (fetch->results.count() <= 2 && more) {
        *goOn = true;
        return;
    }
    *goOn = false;
    auto weak = weak_from_this();
    // Asks for the monotonic time that matches the start of the fetch; endFetch then runs on the
    // queue with the answer.
    clock_->montonicTimeForMachTimeToQueueWithCompletionHandler(
        fetch->start, context_.queue, [weak, fetch](double rtc, double uncertainty) {
            if (auto s = weak.lock()) s->endFetch(fetch, rtc, uncertainty);
        });
}

void TMBackgroundNtpSource::endFetch(const std::shared_ptr<Fetch> &fetch, double rtc, double uncertainty) {
    uint64_t mach = 0;
    double lower = 0, upper = 0;
    // Needs both a usable monotonic time and a correctness interval from the samples; lacking
    // either, the fetch counts as failed.
    if (rtc > 0 && fetch->results.correctnessIntervalTimestampLowerBoundUpperBound(&mach, &lower, &upper)) {
        post(Value(Value::Dictionary{{"TMCommand", Value("TMSetSourceTime")},
                                     {"TMSource", Value("NTP")},
                                     {"TMCurrentTime", Value((lower + upper) / 2)},
                                     {"TMTimeError", Value((upper - lower) / 2 + uncertainty)},
                                     {"TMMachTime", Value(mach)},
                                     {"TMRtcTime", Value(rtc + TMCommonMachIntervalSeconds(fetch->start, mach))}}));
        burstRetryCount_ = 0;
    } else {
        // Called before setFetchingTime(false), so a retry's transaction opens before the fetch's
        // closes and no gap lies between them.
        retry();
    }
    setFetchingTime(false);
    releaseAssertion(fetch);
}

void TMBackgroundNtpSource::retry() {
    // Each retry uses up one count: starting from 2, up to three fetches are made in all before
    // the source is reported unavailable.
    if (burstRetryCount_ < 1) {
        post(Value(Value::Dictionary{{"TMCommand", Value("TMSetSourceUnavailable")},
                                     {"TMSource", Value("NTP")},
                                     {"TMRtcTime", Value(clock_->coarseMonotonicTime())}}));
        return;
    }
    --burstRetryCount_;
    platform::ipc::beginTransaction();  // "TMBackgroundNtpSource retry"
    // The setting lies in a domain others may write: a real that is no
    // number waits no time, as a value of another type does.
    const double asked = preferences_->NTPBurstRetryInterval();
    // The upper bound of one day also keeps an infinite or huge setting from overflowing the
    // conversion to nanoseconds.
    const double interval = std::isnan(asked) ? 0.0 : std::clamp(asked, 0.0, 86400.0);
    auto weak = weak_from_this();
    context_.queue->after(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(interval)),
                          [weak] {
                              if (auto self = weak.lock()) self->_fetchTime();
                              // Outside the lock check on purpose: the transaction begun above
                              // must end even if the source is gone by then.
                              platform::ipc::endTransaction();
                          });
}

}  // namespace sys
