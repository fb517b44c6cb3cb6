// Source time claims, availability, zone claims, the reference time and
// the proactive time check.

#include <algorithm>
#include <cmath>

#include "platform/dispatch/clock.h"
#include "system/time/common/command_vocabulary.h"
#include "system/time/common/diagnostics.h"
#include "system/time/common/time_utilities.h"
#include "system/time/common/tm_kernel.h"
#include "system/time/daemon/daemon_core.h"

namespace sys {

using platform::Value;

namespace {

// Reads a numeric field of a claim. A missing key, or a value asReal cannot turn into a number,
// gives the fallback. Callers pass NAN where a missing time must not be mistaken for 0, which is
// itself a point in time.
double number(const Value &claim, const char *key, double fallback = 0) {
    const Value *v = claim.get(key);
    return v ? v->asReal().value_or(fallback) : fallback;
}

std::string text(const Value &claim, const char *key) {
    const Value *v = claim.get(key);
    return v ? v->stringValue() : std::string();
}

Value date(double absoluteTime) { return Value(Value::Date{absoluteTime}); }

void commandLine(const char *name, const Value &claim) {
    TMDataLog().notice("cmd,%@,src,%@,rtc_s,%.9f", name, text(claim, "TMSource"), number(claim, "TMRtcTime"));
}

// The two fields shared by the claim records. Callers with more to tell add to the returned
// dictionary before writing it, as setSourceTime does with t_s, unc_s and mach.
Value::Dictionary sourceAndRtc(const Value &claim) {
    return {{"src", Value(TMCommonSourceCode(text(claim, "TMSource")))}, {"rtc_s", Value(number(claim, "TMRtcTime"))}};
}

}  // namespace

// Feeds one claim to the clock filter. A claim from which no TMTime can be made leaves the filter
// as it was.
void TMDaemonCore::runTimeFilter(const Value &claim) {
    if (auto time = TMTime::timeWithDictionary(claim)) timeSynthesizer_->update(time);
}

// Takes a time claim from a source. It is logged and recorded first, so that a refused claim still
// leaves a trace, then it updates the filter. The system time manager gets both the raw claim and
// the filter's new estimate before the system time is tested again.
void TMDaemonCore::setSourceTime(const Value &claim) {
    // NAN marks a missing time for the plausibility test below. The data line and the record read
    // the key again with the fallback 0, so there a missing time shows as 0.
    const double t = number(claim, "TMCurrentTime", NAN);
    TMTextLog().notice("Received time %@±%.2f from \"%@\"\n", date(t), number(claim, "TMTimeError"), text(claim, "TMSource"));
    const uint64_t mach = claim.get("TMMachTime") ? claim.get("TMMachTime")->uintValue() : 0;
    TMDataLog().notice("cmd,%@,src,%@,rtc_s,%.9f,rtc_unc_s,%.9f,t_s,%.9f,unc_s,%.9f,mach,%llu", "T",
                       text(claim, "TMSource"), number(claim, "TMRtcTime"), number(claim, "TMRTCConversionTimeError"),
                       number(claim, "TMCurrentTime"), number(claim, "TMTimeError"),
                       static_cast<unsigned long long>(mach));
    Value::Dictionary record = sourceAndRtc(claim);
    record["t_s"] = Value(number(claim, "TMCurrentTime"));
    record["unc_s"] = Value(number(claim, "TMTimeError"));
    record["mach"] = Value(mach);
    TMWriteRecord(5, std::move(record));
    if (!TMCommonIsPlausibleTime(t)) {
        TMTextLog().error("Time is invalid!");
        return;
    }
    // The filter must take the claim before synthesizedTimeAtLastRTC is asked, or the estimate
    // passed on would lag one claim behind.
    runTimeFilter(claim);
    auto synthesized = timeSynthesizer_->synthesizedTimeAtLastRTC();
    systemTimeManager_->setSourceTime(claim);
    // When the filter has no estimate yet, the manager gets a null Value in its place.
    systemTimeManager_->setSourceTime(synthesized ? synthesized->dictionary() : Value());
    testAndApplyNewSystemTime();
    // Comes last because the updated filter moves the moments at which the uncertainty crosses the
    // thresholds.
    checkActiveTimeSourceRequired();
}

// Works like setSourceTime, but only the filter's estimate goes to the system time manager; the
// raw claim is not handed over.
void TMDaemonCore::provideBBTimeWithHandler(const Value &claim, Completion) {
    // Nanosecond fields are read as integers to keep every digit. Near 7e17 ns, about 22 years,
    // neighbouring doubles are 128 ns apart.
    auto integer = [&](const char *key) {
        const Value *v = claim.get(key);
        return v ? v->intValue() : 0;
    };
    auto ticks = [&](const char *key) {
        const Value *v = claim.get(key);
        return static_cast<unsigned long long>(v ? v->uintValue() : 0);
    };
    // The fields up to mach follow the layout of the T line in setSourceTime, which is why
    // TMMachTime appears twice, as mach and again as before_m, the start of the tick interval.
    TMDataLog().notice(
        "cmd,%@,src,%@,rtc_s,%.9f,rtc_unc_s,%.9f,t_s,%.9f,unc_s,%.9f,mach,%llu,t_ns,%lld,unc_ns,%lld,before_m,%llu,"
        "after_m,%llu",
        "BB", text(claim, "TMSource"), number(claim, "TMRtcTime"), number(claim, "TMRTCConversionTimeError"),
        number(claim, "TMCurrentTime"), number(claim, "TMTimeError"), ticks("TMMachTime"),
        static_cast<long long>(integer("TMAbsoluteNanoTime")), static_cast<long long>(integer("TMNanoTimeError")),
        ticks("TMMachTime"), ticks("TMMachTimeAfter"));
    Value::Dictionary record = sourceAndRtc(claim);
    record["t_ns"] = Value(integer("TMAbsoluteNanoTime"));
    record["unc_ns"] = Value(integer("TMNanoTimeError"));
    record["before_mach"] = Value(uint64_t{ticks("TMMachTime")});
    record["after_mach"] = Value(uint64_t{ticks("TMMachTimeAfter")});
    TMWriteRecord(11, std::move(record));
    runTimeFilter(claim);
    auto synthesized = timeSynthesizer_->synthesizedTimeAtLastRTC();
    systemTimeManager_->setSourceTime(synthesized ? synthesized->dictionary() : Value());
    testAndApplyNewSystemTime();
    checkActiveTimeSourceRequired();
}

void TMDaemonCore::receiveNtpPacketWithHandler(const Value &, Completion) {}

// Sets the kernel clock directly, without passing through the filter or the system time manager.
// If the conversion or the kernel call fails, it returns before the notification.
void TMDaemonCore::setManualTime(const Value &claim) {
    TMTextLog().notice("Setting manual time with dictionary %@", claim);
    struct timeval tv {};
    if (!TMCommonCFAbsoluteTimeToTimeval(number(claim, "TMCurrentTime", NAN), &tv)) {
        TMTextLog().error("Unable to convert CFAbsoluteTime to timeval");
        return;
    }
    if (TMCommonKernel().setTimeOfDay(&tv) != 0) {
        TMTextLog().error("TMSetManualTime failed to settimeofday. tv = {%ld, %d}", static_cast<long>(tv.tv_sec),
                          static_cast<int>(tv.tv_usec));
        return;
    }
    // Posted after the kernel has accepted the time, so that a listener reading the clock in
    // response finds the new value.
    post(kTMSignificantTimeChangeNotification);
}

// Availability concerns the time zone manager alone; the system time manager hears of a source
// through its time claims or when it becomes unavailable.
void TMDaemonCore::setSourceAvailable(const Value &claim) {
    TMTextLog().notice("Received source available from \"%@\"\n", text(claim, "TMSource"));
    commandLine("available", claim);
    TMWriteRecord(6, sourceAndRtc(claim));
    timeZoneManager_->setSourceAvailable(claim);
    checkActiveTimeZoneSourceRequired();
}

// Unlike availability, a loss is told to both managers. Each is told before its own follow-up
// check, so that the check already takes the loss into account.
void TMDaemonCore::setSourceUnavailable(const Value &claim) {
    TMTextLog().notice("Received source unavailable from \"%@\"\n", text(claim, "TMSource"));
    commandLine("unavailable", claim);
    TMWriteRecord(7, sourceAndRtc(claim));
    systemTimeManager_->setSourceUnavailable(claim);
    testAndApplyNewSystemTime();
    timeZoneManager_->setSourceUnavailable(claim);
    checkActiveTimeZoneSourceRequired();
    checkActiveTimeSourceRequired();
}

// The zone name goes to the text and data logs; the binary record holds just the source and the
// RTC time.
void TMDaemonCore::setSourceTimeZone(const Value &claim) {
    TMTextLog().notice("Received timezone \"%@\" from \"%@\"\n", text(claim, "TMTimeZone"), text(claim, "TMSource"));
    TMDataLog().notice("cmd,%@,src,%@,rtc_s,%.9f,tz,%@", "TZ", text(claim, "TMSource"), number(claim, "TMRtcTime"),
                       text(claim, "TMTimeZone"));
    TMWriteRecord(9, sourceAndRtc(claim));
    timeZoneManager_->setSourceTimeZone(claim);
    checkActiveTimeZoneSourceRequired();
}

// Logs and records the claim, then lets it reach the zone manager if its time is plausible, its
// mcc is not 0 and its dst flag is 0 or 1. A missing mcc reads as 0 and is refused, while a
// missing dst flag reads as 0 and passes.
void TMDaemonCore::provideNetworkTimeZone(const Value &claim) {
    const double t = number(claim, "TMCurrentTime", NAN);
    const int64_t offset = claim.get("TMTzOffset") ? claim.get("TMTzOffset")->intValue() : 0;
    const int64_t dst = claim.get("TMDstActive") ? claim.get("TMDstActive")->intValue() : 0;
    const int64_t mcc = claim.get("TMMcc") ? claim.get("TMMcc")->intValue() : 0;
    TMTextLog().notice("Received network time zone \"%@\" with %.2f %+d DST %d in %d\n", text(claim, "TMSource"), t,
                       offset, dst, mcc);
    TMDataLog().notice("cmd,%@,src,%@,rtc_s,%.9f,t_s,%.9f,off,%d,dst,%d,mcc,%d", "NTZ", text(claim, "TMSource"),
                       number(claim, "TMRtcTime"), t, offset, dst, mcc);
    TMWriteRecord(10, sourceAndRtc(claim));
    if (!TMCommonIsPlausibleTime(t)) {
        TMTextLog().error("Time is invalid!");
        return;
    }
    if (mcc == 0) {
        TMTextLog().error("MCC is 0!");
        return;
    }
    if (dst != 0 && dst != 1) {
        TMTextLog().notice("Discarding invalid dst flag.");
        return;
    }
    timeZoneManager_->setSourceTimeZone(claim);
    checkActiveTimeZoneSourceRequired();
}

void TMDaemonCore::airplaneModeChanged(const Value &) { TMTextLog().debug("Airplane mode changed.\n"); }

// Asks the filter for its estimate at the present RTC time. Without one the answer is an empty
// dictionary, not null; the TMGetReferenceSource branch tests for that with empty().
Value TMDaemonCore::referenceTime() {
    auto time = timeSynthesizer_->timeAtRtc(clock_->coarseMonotonicTime());
    return time ? time->dictionary() : Value::dictionary();
}

void TMDaemonCore::setReferenceTimeUnreliable(const Value &claim) {
    TMTextLog().notice("Received reference time unreliable.\n");
    commandLine("unreliable", claim);
    TMWriteRecord(8, sourceAndRtc(claim));
}

// Both conditions must hold, so the answer can change through the automatic zone preference alone.
// For that reason setAutomaticTimeZoneEnabled posts the same notification itself.
Value TMDaemonCore::isLocationTimeZoneActive() {
    return Value(Value::Dictionary{
        {"TMLocationTimeZoneActive", Value(timeZoneManager_->requiresActiveSource() && isAutomaticTimeZoneEnabled())}});
}

Value TMDaemonCore::isBBTimeActive() {
    return Value(Value::Dictionary{{"TMBBTimeActive", Value(requiresActiveBBTime_)}});
}

void TMDaemonCore::setRequiresActiveTimeZone(bool required) {
    if (required == requiresActiveTimeZone_) return;
    requiresActiveTimeZone_ = required;
    post(kTMLocationTimeZoneActiveNotification);
}

// Posts on a change only. The flag is stored before the post, so a client that reacts by asking
// isBBTimeActive gets the new state.
void TMDaemonCore::setRequiresActiveBBTime(bool required) {
    if (required == requiresActiveBBTime_) return;
    requiresActiveBBTime_ = required;
    post(kTMBBTimeActiveNotification);
}

// Works out the RTC times at which the uncertainty passes three thresholds, gives two of them to
// the NTP source as dates, and uses the baseband one to ask for that time now or to schedule a
// later run of this same method.
void TMDaemonCore::checkActiveTimeSourceRequired() {
    const double B = prefs_->basebandWantedThreshold();
    const double W = prefs_->NTPWantedThreshold();
    const double N = prefs_->NTPNeededThreshold();
    TMTimeProvider *provider = timeProvider();
    // Without a provider the crossing times are 0, long past, so everything counts as due: with h
    // at 5000, b at 0 is below 5300 and baseband time is requested at once.
    const double b = provider ? provider->rtcWhenBeyondUncertainty(B) : 0;
    const double w = provider ? provider->rtcWhenBeyondUncertainty(W) : 0;
    const double n = provider ? provider->rtcWhenBeyondUncertainty(N) : 0;
    const double h = clock_->coarseMonotonicTime();
    TMDataLog().notice(
        "cmd,checkActiveTimeSourceRequired,rtc_s,%f,bb_want_unc_s,%f,want_unc_s,%f,need_unc_s,%f,bb_want_rtc_s,%f,"
        "want_rtc_s,%f,need_rtc_s,%f",
        h, B, W, N, b, w, n);
    TMWriteRecord(20, {{"rtc_s", Value(h)},
                       {"bb_want_rtc_s", Value(b)},
                       {"want_rtc_s", Value(w)},
                       {"need_rtc_s", Value(n)}});
    const double now = platform::dispatch::currentDateSinceReferenceDate();
    // Turns an RTC time into a wall clock date, with past times moved up to now. With h at 1000,
    // 4600 becomes now plus 3600 and 400 becomes now. A NaN difference also gives now, while
    // infinity stays infinite.
    auto later = [&](double at) { return now + (std::isnan(at - h) ? 0.0 : std::max(at - h, 0.0)); };
    ntpSource_->setWantedTimeNeededTime(later(w), later(n));

    // A crossing less than 300 seconds ahead is treated as reached. With h at 1000, a b of 1200
    // activates baseband time instead of scheduling a job 200 seconds away.
    if (b < h + 300) {
        setRequiresActiveBBTime(true);
        if (rtcBBActiveTimeCheck_ > -2) {
            TMTextLog().notice("Unscheduling proactive time check");
            environment_.unregisterActivity(kTMCheckActiveActivity);
            // The value -2 marks that the job has been unregistered, so further calls in this
            // state skip that step. It cannot pass for a nearby schedule below, where b is at
            // least h + 300 and thus at least 302 away from -2.
            rtcBBActiveTimeCheck_ = -2;
        }
        return;
    }
    setRequiresActiveBBTime(false);
    // Catches infinity, meaning the threshold is not crossed, and NaN, which fails the comparison
    // above too. A NaN going on to the integer cast of the delay would be undefined behaviour.
    if (!std::isfinite(b)) {
        TMTextLog().notice("Proactive time is not necessary, dropping job with infinite start time");
        return;
    }
    // Small shifts of the estimate keep the present job. With a check noted for 10000, a new b of
    // 10200 changes nothing, while 10300 reschedules.
    if (std::fabs(b - rtcBBActiveTimeCheck_) < 300) {
        TMTextLog().notice("Not rescheduling proactive time check");
        return;
    }
    TMTextLog().notice("Scheduling proactive time check after %f seconds", b - h);
    // A horizon years away would overflow the whole seconds the scheduler
    // takes: it is put off at most so long, and checked again then.
    const int64_t delay = static_cast<int64_t>(std::min(b - h, static_cast<double>(kTMMaximumActivityDelay)));
    // The old job is removed before another is scheduled under the same name.
    environment_.unregisterActivity(kTMCheckActiveActivity);
    // The job holds a weak reference, so that a pending activity does not keep the core alive, and
    // hops to queue_ before touching its state.
    auto weak = weakSelf();
    auto queue = queue_;
    environment_.scheduleActivity(kTMCheckActiveActivity, delay, 300, [weak, queue](bool run, uint64_t state) {
        if (!run) {
            TMTextLog().error("Error requesting proactive time check job with status %lu",
                              static_cast<unsigned long>(state));
            return;
        }
        TMTextLog().notice("Handling proactive time check");
        queue->async([weak] {
            if (auto self = weak.lock()) self->checkActiveTimeSourceRequired();
        });
    });
    rtcBBActiveTimeCheck_ = b;
}

}  // namespace sys
