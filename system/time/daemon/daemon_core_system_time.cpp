// Setting the system clock (a step, or a slew through the clock
// discipline, in a bounded run of attempts) and the system time zone.

#include <errno.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform/ipc/lifecycle.h"
#include "platform/timezone/timezone.h"
#include "system/time/common/diagnostics.h"
#include "system/time/common/time_utilities.h"
#include "system/time/common/tm_kernel.h"
#include "system/time/daemon/daemon_core.h"

namespace sys {

using platform::Value;

namespace {

// Starting value of the countdown, taken down by one as each attempt begins. retryRun() needs more
// than 1 left, so a run that keeps failing goes 5, 4, 3, 2, 1 and stops after five attempts.
constexpr int64_t kRunAttempts = 6;
// About 4.2 ms. A slew computed from a clock read that took longer than this is applied, but
// followed by another attempt.
constexpr double kSlowReadSeconds = 1.0 / 240;
constexpr double kRepeatedStepWindow = 500;
// Compared with "greater than", so the notice needs eleven close steps in a row: the twelfth step
// of a chain in which each follows the last by less than 500 seconds.
constexpr uint32_t kRepeatedStepLimit = 10;
constexpr double kPowerAssertionTimeout = 62;
// The kernel's bounds for a frequency (parts per million, 16 fraction bits)
// and a maximum error (microseconds).
constexpr double kMaximumFrequencyScaled = 500.0 * 65536;
constexpr double kMaximumErrorMicroseconds = 16000000;

// An absent key and a value that has no real form both give the fallback. With the default NAN a
// caller can tell "no number" from zero.
double number(const Value &d, const char *key, double fallback = NAN) {
    const Value *v = d.get(key);
    return v ? v->asReal().value_or(fallback) : fallback;
}

std::string text(const Value &d, const char *key) {
    const Value *v = d.get(key);
    return v ? v->stringValue() : std::string();
}

}  // namespace

// What one attempt carries from the clock read to the completion handler. The wall clock is read
// between the two mach stamps, so readDuration bounds how far wall can lie from the instant of
// before.
struct TMDaemonCore::Attempt {
    Value time;
    double wall = 0;
    double readDuration = 0;
    uint64_t before = 0, after = 0;
};

void TMDaemonCore::testAndApplyNewSystemTime() {
    localCenter_->post(kTMSystemTimeChangedNotification, shared_from_this(), Value::dictionary());
    testAndApplySystemTime();
}

// Entry point of a run, and also the way to extend one. A count above zero means an attempt is
// still pending, so a second request just refills the count and lets that attempt's end carry on.
// Starting another here would put two chains of attempts side by side.
void TMDaemonCore::testAndApplySystemTime() {
    if (!shouldSetSystemTime()) return;
    const int64_t previous = retrySystemTimeCount_;
    retrySystemTimeCount_ = kRunAttempts;
    TMTextLog().notice("testAndApplySystemTime,previousCount,%d,retrySystemTimeCount,%d", previous, retrySystemTimeCount_);
    if (previous <= 0) _testAndApplySystemTime();
}

// Takes the stamps for one attempt and hands over to applyAttempt() once the mach time has been
// converted. The count drops before anything can return, so each start is paid for, and it is
// zeroed when there is no time to apply, which leaves the next request free to start a run.
void TMDaemonCore::_testAndApplySystemTime() {
    --retrySystemTimeCount_;
    testedSystemTime_ = true;
    TMTimeProvider *provider = timeProvider();
    auto time = provider ? provider->timeAtRtc(clock_->coarseMonotonicTime()) : nullptr;
    if (!time) {
        TMTextLog().notice("No time to use for system time");
        retrySystemTimeCount_ = 0;
        return;
    }
    // Begun after the early return above, so that each begin has its end in the handler below. A
    // retry begins its own transaction inside applyAttempt(), before this one ends, so the run is
    // covered without a gap.
    platform::ipc::beginTransaction();  // "_testAndApplySystemTime"
    auto attempt = std::make_shared<Attempt>();
    attempt->time = time->dictionary();
    attempt->before = clock_->machTime();
    struct timeval tv {};
    TMCommonKernel().getTimeOfDay(&tv);
    attempt->after = clock_->machTime();
    attempt->wall = TMCommonTimevalToCFAbsoluteTime(tv);
    attempt->readDuration = TMCommonMachDistanceSeconds(attempt->before, attempt->after);
    // The handler holds the core weakly and does not keep it alive. If the core has gone, the
    // attempt is dropped, but the transaction must still be ended.
    auto weak = weakSelf();
    clock_->montonicTimeForMachTimeToQueueWithCompletionHandler(attempt->before, queue_,
                                                                [weak, attempt](double rtc, double) {
                                                                    auto self = weak.lock();
                                                                    if (self) self->applyAttempt(attempt, rtc);
                                                                    platform::ipc::endTransaction();
                                                                });
}

// Second half of an attempt: rtc is the monotonic time at attempt->before, and t is the source's
// time carried forward to that same instant. Each path out ends in retryRun() or endRun(); leaving
// without either would keep the count above zero, and later requests would wait for an attempt
// that is not pending.
void TMDaemonCore::applyAttempt(const std::shared_ptr<Attempt> &attempt, double rtc) {
    const Value &d = attempt->time;
    const std::string source = text(d, "TMSource");
    const double t = TMCommonPropagatedTime(d, rtc);
    std::optional<int64_t> offset;
    {
        // Nanoseconds to add to the monotonic clock to get Unix time. With t = 100 s and rtc = 40
        // s it is 60 s plus kTMUnixToReference. The sum is done in 128 bits so it cannot overflow
        // on the way, and a result beyond 64 bits leaves offset empty.
        auto nt = TMNanoTimeIntervalFromCF(t), nr = TMNanoTimeIntervalFromCF(rtc),
             ne = TMNanoTimeIntervalFromCF(kTMUnixToReference);
        if (nt && nr && ne) {
            __int128 o = static_cast<__int128>(*nt) - *nr + *ne;
            if (o <= INT64_MAX && o >= INT64_MIN) offset = static_cast<int64_t>(o);
        }
    }
    // Written as a negation so that NaN fails too, along with zero and negative times. A failed
    // conversion is worth another attempt with new stamps, whereas an unusable time dictionary,
    // tested next, ends the run.
    if (!(rtc > 0)) {
        TMTextLog().error("Failed to convert mach to RTC");
        retryRun();
        return;
    }
    if (std::isnan(t) || !offset) {
        TMTextLog().error("Failed to propagate system time: %@", d);
        endRun();
        return;
    }
    // Asked again because the conversion finished later than the check that started the run, and
    // the answer may have changed. The time is still remembered as the last one seen.
    if (!shouldSetSystemTime()) {
        TMTextLog().notice("Not setting system time to %@ from %s because %s\n", Value(Value::Date{t}), source,
                           "should not set system time");
        lastSystemTime_ = d;
        endRun();
        return;
    }

    // Positive when the system clock is behind. Both values belong to nearly the same instant, to
    // within readDuration.
    const double adjustment = t - attempt->wall;
    const bool stepping = std::fabs(adjustment) > settimeofdayThreshold_ || std::fabs(adjustment) > kTMMaximumSlewSeconds;
    bool didSet = false, again = true;
    // The read must take no more than half the correction, or the correction is mostly noise. A 2
    // ms read with a 3 ms adjustment fails the test (2 > 1.5): when slewing that counts as already
    // right and ends the run, when stepping it is retried.
    if (attempt->readDuration > std::fabs(adjustment) / 2) {
        if (!stepping) {
            // The clock is already as right as this read can tell.
            TMTextLog().notice("System time within %f of %@; nothing to adjust", 2 * attempt->readDuration,
                               Value(Value::Date{t}));
            setSystemTimeSet(true);
            again = false;
        } else {
            TMTextLog().notice("Failed to update time");
        }
    } else if (stepping) {
        // Held from here until after the step, so that idle sleep does not come between computing
        // the time and setting it. Every branch that got an assertion has to release it.
        auto assertion = environment_.takePowerAssertion("NoIdleSleepAssertion", kTMSettimeofdayAssertion,
                                                         kPowerAssertionTimeout, "TimeoutActionTurnOff");
        if (!assertion) {
            TMTextLog().notice("Failed to take power assertion, not calling settimeofday");
            // A sleep since the stamp was taken would make the elapsed time below wrong, so the
            // attempt is given up and a new one takes new stamps.
            TMTextLog().notice("Failed to update time");
        } else if (!clock_->isMachTimeValid(attempt->before)) {
            TMTextLog().notice("Slept while computing time, not calling settimeofday");
            environment_.releasePowerAssertion(*assertion);
            TMTextLog().notice("Failed to update time");
        } else {
            // t was true at attempt->before, so the time spent since then is added: t = 1000.0
            // with 0.25 s elapsed sets 1000.25.
            const double elapsed = TMCommonMachDistanceSeconds(attempt->before, clock_->machTime());
            const bool ok = setSystemTimeFromSource(t + elapsed, source);
            if (!clock_->isMachTimeValid(attempt->before)) TMTextLog().fault("System slept while calling settimeofday");
            environment_.releasePowerAssertion(*assertion);
            // again stays true after a successful step. The next attempt measures what is left and
            // normally slews it or finds nothing to adjust, and it is there, not here, that
            // setSystemTimeSet(true) is called.
            if (ok) didSet = true;
            else TMTextLog().notice("Failed to update time");
        }
    } else {
        std::optional<double> rate, uncertainty;
        // Either may stay empty; adjtimeSfUnc() then leaves that field out of the kernel call.
        if (const Value *sf = d.get("TMScaleFactor")) rate = sf->asReal();
        if (const Value *e = d.get("TMTimeError")) uncertainty = e->asReal();
        if (adjtimeSfUnc(adjustment, rate, uncertainty)) {
            didSet = true;
            setSystemTimeSet(true);
            again = attempt->readDuration > kSlowReadSeconds;
        } else {
            TMTextLog().notice("Failed to update time");
        }
    }

    const double uncertainty = TMCommonPropagatedTimeError(d, rtc);
    TMDataLog().notice("cmd,%@,src,%@,rtc_s,%.9f,rtc_unc_s,%.9f,t_s,%.9f,unc_s,%.9f,mach,%llu,adjust,%.9f,success,%d,"
                       "after_m,%llu",
                       "apply", stepping ? "settimeofday" : "adjtime", rtc, uncertainty, t, uncertainty,
                       static_cast<unsigned long long>(attempt->before), adjustment, didSet ? 1 : 0,
                       static_cast<unsigned long long>(attempt->after));
    TMWriteRecord(3, {{"settimeofday", Value(stepping)},
                      {"rtc_s", Value(rtc)},
                      {"t_s", Value(t)},
                      {"unc_s", Value(uncertainty)},
                      {"mach", Value(attempt->before)},
                      {"adjust", Value(adjustment)},
                      {"didSet", Value(didSet)},
                      {"after_mach", Value(attempt->after)}});
    // Done for each attempt that gets this far, even when the clock itself was not changed.
    // Reading *offset relies on the early return for an empty one.
    const int64_t was = TMCommonSetMonotonicClockOffset(*offset);
    const int64_t now = TMCommonSetMonotonicClockOffset(0);
    TMDataLog().notice("cmd,rtc_offset,set,%lld,was,%lld,now,%lld,success,%d", static_cast<long long>(*offset),
                       static_cast<long long>(was), static_cast<long long>(now), was > 0 ? 1 : 0);
    lastSystemTime_ = d;
    if (again) retryRun();
    else endRun();
}

// Ends the run unless a new request arrived while the attempt was pending. Such a request put the
// count back to kRunAttempts, whereas an undisturbed attempt leaves it at 5 or less, so a full
// count means there is newer work to do.
void TMDaemonCore::endRun() {
    if (retrySystemTimeCount_ < kRunAttempts) {
        retrySystemTimeCount_ = 0;
        return;
    }
    retryRun();
}

// Makes the next attempt while more than 1 is left on the count, otherwise gives up. The zero lets
// testAndApplySystemTime() start a new run.
void TMDaemonCore::retryRun() {
    if (retrySystemTimeCount_ > 1) {
        _testAndApplySystemTime();
        return;
    }
    TMTextLog().error("Failed to set time. Not retrying.");
    retrySystemTimeCount_ = 0;
}

// Steps the clock at once. On success it announces the change and stamps the cache; a time that
// does not fit a timeval returns before the kernel or the step counter is touched.
bool TMDaemonCore::setSystemTimeFromSource(double absoluteTime, const std::string &source) {
    struct timeval tv {};
    bool ok = false;
    if (!TMCommonCFAbsoluteTimeToTimeval(absoluteTime, &tv)) {
        TMTextLog().error("TMCommonCFAbsoluteTimeToTimeval(%f) failed: cannot set system time from %s", absoluteTime,
                          source);
        return false;
    }
    if (TMCommonKernel().setTimeOfDay(&tv) != 0) {
        // Saved at once, since the logging that follows may overwrite errno.
        int error = errno;
        TMTextLog().error("settimeofday(%lld.%.6lld) failed %d (%s); cannot set system time from %s",
                          static_cast<long long>(tv.tv_sec), static_cast<long long>(tv.tv_usec), error,
                          std::strerror(error), source);
    } else {
        TMTextLog().notice("Setting system time to %@ from %s", Value(Value::Date{absoluteTime}), source);
        sendSystemTimeChangeNotification();
        // The cache's stamp is the last time known, for after an RTC reset.
        touchCache(tv);
        ok = true;
    }
    // Counts calls that reached the kernel, failed ones included.
    repeatedStepCheck();
    return ok;
}

// Watches for steps in quick succession. The gap is measured on the monotonic clock because the
// wall clock is the very thing being changed, and a lastStepRtc_ of 0 means no step so far. One
// gap of 500 seconds or more clears the count; showing the notice clears it too, so the next
// notice needs another full chain.
void TMDaemonCore::repeatedStepCheck() {
    const double now = TMCommonGetMonotonicTime();
    if (lastStepRtc_ != 0 && std::fabs(now - lastStepRtc_) < kRepeatedStepWindow) {
        ++closeSteps_;
        TMTextLog().error("cmd,emergency,count,%u,delta,%lf", closeSteps_, std::fabs(now - lastStepRtc_));
        if (closeSteps_ > kRepeatedStepLimit && prefs_->isInternalBuild()) {
            environment_.displayNotice("CRITICAL ISSUE",
                                       "The system clock was stepped again and again. Please report this to the time "
                                       "team with a diagnostic capture.");
            closeSteps_ = 0;
        }
    } else {
        closeSteps_ = 0;
    }
    lastStepRtc_ = now;
}

// Asks the kernel to slew the clock by adjustment seconds, with an optional rate correction and
// error bound. The bits in modes tell the kernel which fields to read, so a field set without its
// bit would be ignored.
bool TMDaemonCore::adjtimeSfUnc(double adjustment, std::optional<double> rate, std::optional<double> uncertainty) {
    struct timex tx {};
    tx.modes = MOD_OFFSET | MOD_STATUS | MOD_NANO;
    const auto ns = TMNanoTimeIntervalFromCF(adjustment);
    // MOD_NANO makes the offset nanoseconds, and it has to fit 32 bits: about 2.147 seconds either
    // way. Larger or unconvertible values are refused rather than cut.
    if (!ns || *ns > INT32_MAX || *ns < INT32_MIN) {
        TMTextLog().error("ntp_adjtime(%lf) failed %d; cannot set system time", adjustment, -1);
        return false;
    }
    tx.offset = static_cast<int32_t>(*ns);
    // STA_PLL turns on the phase-locked loop that works the offset off; STA_FREQHOLD keeps the
    // loop from altering the frequency as it does so.
    tx.status = STA_PLL | STA_FREQHOLD;
    // A rate of 1.00002 is 20 parts per million, so freq becomes 20 * 65536 = 1310720. The finite
    // test comes first because clamp does not remove NaN, and converting NaN to an integer is
    // undefined.
    if (rate && std::isfinite(*rate) && *rate != 1.0) {
        tx.modes |= MOD_FREQUENCY;
        tx.freq = static_cast<int32_t>(std::clamp((*rate - 1) * 1e6 * 65536, -kMaximumFrequencyScaled, kMaximumFrequencyScaled));
    }
    if (uncertainty && std::isfinite(*uncertainty)) {
        tx.modes |= MOD_MAXERROR;
        // Seconds to microseconds: 0.05 becomes 50000. Negative errors become 0 and anything over
        // 16 seconds becomes 16 seconds.
        tx.maxerror = static_cast<long>(std::clamp(*uncertainty * 1e6, 0.0, kMaximumErrorMicroseconds));
    }
    TMDataLog().notice("cmd,ntp_adjtime:in,modes,%x,offset_us,%ld,freq_scaled,%ld,maxerror_us,%ld", tx.modes, tx.offset,
                       tx.freq, tx.maxerror);
    // The kernel writes its current values back into tx, which is why the request is logged before
    // the call and the result after it.
    const int result = TMCommonKernel().ntpAdjtime(&tx);
    if (result != 0) {
        TMTextLog().error("ntp_adjtime(%lf) failed %d; cannot set system time", adjustment, result);
        return false;
    }
    TMDataLog().notice("cmd,ntp_adjtime:out,modes,%x,offset_us,%ld,freq_scaled,%ld,maxerror_us,%ld", tx.modes,
                       tx.offset, tx.freq, tx.maxerror);
    return true;
}

void TMDaemonCore::sendSystemTimeChangeNotification() { post(kTMSignificantTimeChangeNotification); }

void TMDaemonCore::checkActiveTimeZoneSourceRequired() {
    setRequiresActiveTimeZone(timeZoneManager_->requiresActiveSource());
}

bool TMDaemonCore::shouldDisplayTimeZonePopup() const { return prefs_->areTimeZonePopupsEnabled(); }

// Applies a zone claim when it differs from the system's zone, or when no zone has been marked as
// set yet; in that case even an equal name is written once. A claim without a zone gets as far as
// setSystemTimeZoneSource(), which rejects the empty name.
void TMDaemonCore::testAndApplyNewSystemTimeZone(const Value &claim) {
    if (!shouldSetSystemTimeZone()) return;
    const std::string zone = text(claim, "TMTimeZone");
    if (!isSameAsSystemTimeZone(zone) || !isSystemTimeZoneSet()) setSystemTimeZoneSource(zone, text(claim, "TMSource"));
    else TMTextLog().notice("Not setting time zone to %@ from %@ because time zone is unchanged\n", zone, text(claim, "TMSource"));
}

// False covers "different", "empty" and "unknown" alike, so it does not mean that the name can be
// used; setSystemTimeZoneSource() makes its own checks.
bool TMDaemonCore::isSameAsSystemTimeZone(const std::string &name) {
    if (name.empty()) return false;
    if (!platform::timezone::isKnownZoneName(name)) {
        TMTextLog().notice("No entry in system for time zone %s\n", name);
        return false;
    }
    return platform::timezone::systemTimeZoneName() == name;
}

bool TMDaemonCore::setSystemTimeZoneSource(const std::string &name, const std::string &source) {
    namespace tz = platform::timezone;
    if (name.empty()) {
        TMTextLog().error("Can't set time zone to nil!\n");
        return false;
    }
    const std::string old = tz::systemTimeZoneName().value_or("");
    // A zone claim names a link target: only names of the zone database.
    auto offset = tz::offsetAt(name, TMCommonTimevalToCFAbsoluteTime([] {
                                   struct timeval tv {};
                                   TMCommonKernel().getTimeOfDay(&tv);
                                   return tv;
                               }()));
    // The offset lookup doubles as the check of the name, so an unknown zone is turned away before
    // the link is changed.
    if (!offset) {
        TMTextLog().error("No time zone exists with name %s!\n", name);
        return false;
    }
    // Signed and fractional: -12600 seconds is -3.5 and is shown as GMT-3.50.
    const double hours = offset->secondsFromGMT / 3600.0;
    if (shouldDisplayTimeZonePopup())
        environment_.displayNotice("Time Zone Change",
                                   platform::format("clocksyncd set your time zone to %@ (GMT%+.2f) was %@.\n", name,
                                                    hours, old));
    TMTextLog().notice("Setting time zone to %s (GMT%+.2f) from %s was %@\n", name, hours, source, old);
    TMTextLog().notice("Before set, localtime symlink points to %s", tz::readZoneLink());
    const int error = tz::setSystemTimeZone(name);
    if (error != 0) {
        TMTextLog().error("Couldn't set time zone to %s: %d\n", name, error);
        return false;
    }
    // Has the process take up the new link before the zone is read back below. A name that reads
    // back differently is logged but still counts as set.
    tz::useSystemTimeZone();
    TMTextLog().notice("After set, localtime symlink points to %s", tz::readZoneLink());
    const std::string now = tz::systemTimeZoneName().value_or("");
    TMTextLog().notice("CF's name for the zone is %@", now);
    if (now != name) TMTextLog().error("CFTimeZoneCopySystem returned %@ after attempting to set %@", now, name);
    TMTextLog().notice("tzname[0] is %s", tzname[0] ? tzname[0] : "");
    TMTextLog().notice("tzname[1] is %s", tzname[1] ? tzname[1] : "");
    setSystemTimeZoneSet(true);
    localCenter_->post(kTMTimeZoneChangeNotification);
    return true;
}

// Carries a time dictionary forward to the present and widens its error to match. A missing
// TMRtcTime counts as 0, which makes dt the whole monotonic time.
Value TMDaemonCore::propagatedTimeDictionary(const Value &time) {
    const double now = clock_->coarseMonotonicTime();
    const double dt = now - number(time, "TMRtcTime", 0);
    double t, e;
    if (text(time, "TMSource") == "TMTimeSynthesizer") {
        t = number(time, "TMCurrentTime", 0) + dt * number(time, "TMScaleFactor", 1);
        // The first hour grows at the scale factor's own error plus 5 parts per million, the rest
        // at 20. With an error of 0.01, a scale error of 1e-6 and dt = 7200: 0.01 + 3600 * 6e-6 +
        // 3600 * 2e-5 = 0.1036 seconds.
        e = number(time, "TMTimeError", 0) + std::min(dt, 3600.0) * (number(time, "TMScaleFactorError", 0) + 5e-6) +
            (dt > 3600 ? (dt - 3600) * 2e-5 : 0);
    } else {
        t = number(time, "TMCurrentTime", 0) + dt;
        // Other sources have no rate correction applied and drift at 20 parts per million from the
        // start: 100 seconds add 2 ms. The absolute value keeps the error growing for a stamp in
        // the future as well.
        e = number(time, "TMTimeError", 0) + std::fabs(dt) * 2e-5;
    }
    TMTextLog().debug("Propagated time %.2f to %.2f, error %.5f to %.5f (%.2f seconds) via source %@",
                      number(time, "TMCurrentTime", 0), t, number(time, "TMTimeError", 0), e, dt, text(time, "TMSource"));
    Value copy = time;
    copy.set("TMCurrentTime", Value(t));
    copy.set("TMTimeError", Value(e));
    // Moved along with the time, so that the result can be propagated again without counting dt
    // twice.
    copy.set("TMRtcTime", Value(now));
    return copy;
}

// Two dictionaries are the same when they carry equal identifiers and agree on reliability.
// Without an identifier on both sides the answer is false, unless they are one and the same
// object.
bool TMDaemonCore::isSameTimeDictionary(const Value &a, const Value &b) {
    if (&a == &b) return true;
    const Value *ia = a.get("TMIdentifier");
    const Value *ib = b.get("TMIdentifier");
    if (!ia || !ib || !(*ia == *ib)) return false;
    // A missing TMReliability reads as false, so it matches one that is present and false.
    auto flag = [](const Value &d) { return d.get("TMReliability") && d.get("TMReliability")->boolValue(); };
    return flag(a) == flag(b);
}

}  // namespace sys
