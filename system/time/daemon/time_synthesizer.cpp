/*
 * Runs a two-state Kalman filter that follows UTC and the clock's rate against the RTC, with their
 * variances and covariance. A claim passes through update: it is screened, compared with a buffer
 * of recent claims by checkTimeQuality, then tested against the prediction, and finally it
 * corrects, restarts or leaves the filter. timeAtRtc extrapolates without changing the filter
 * state. The buffer must stay newest first, since trimming, span counts and the search for the
 * latest claim depend on it. The coder methods carry the state across archives and also serve
 * copy.
 */
#include "system/time/daemon/time_synthesizer.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "system/time/common/diagnostics.h"

namespace sys {

using platform::Value;

PLATFORM_RUNTIME_REGISTER(TMTimeSynthesizer) {
    c.conformsTo(platform::archive::kSecureCodingProtocol);
    c.property<&TMTimeSynthesizer::isRun>("isRun");
}

namespace {

constexpr const char *kSynthesizerSource = "TMTimeSynthesizer";
constexpr const char *kGnssValidPos = "TimeSourceGnssValidPos";
constexpr const char *kComputed = "TMLSSourceComputed";
constexpr const char *kHostgate = "MobileHostgate";
constexpr const char *kAllTimeSources = "AllTimeSources";
// An RTC up to 6 ms behind is tolerated, both against the filter in update and between two claims
// in consistencyCheckAgainst.
constexpr double kRollbackTolerance = 0.006;
constexpr double kCheckSpan = 3600;

}  // namespace

TMTimeSynthesizer::TMTimeSynthesizer() { initSourceReliabilityLevel(); }

std::shared_ptr<TMTimeSynthesizer> TMTimeSynthesizer::initWithClockAccuracyNoiseDensity(double accuracy,
                                                                                       double noiseDensity) {
    // The new filter is not running yet: predict and timeAtRtc give nothing until update accepts a
    // claim to start from.
    auto f = std::make_shared<TMTimeSynthesizer>();
    f->xoAccuracy_ = accuracy;
    f->clkSg_ = noiseDensity;
    f->displayTimeBuffer();
    return f;
}

// A lower number means a more trusted source. Adding or changing an entry also shifts the
// uncertainty added by adjustUncertaintyToTime and the set of sources whose claims may outvote
// others, because both are cut at NTP's level.
void TMTimeSynthesizer::initSourceReliabilityLevel() {
    sourceReliabilityLevel_ = {
        {"TimeSourceGnssValidPos", 1}, {"GPS", 1},
        {"TimeSourceGnss", 1},         {"NTP", 1},
        {"TMLSSourceComputed", 1},     {"TimeSourceBBTimeTransfer", 2},
        {"TimeSourceBBTimeTagging", 3}, {"CDMA", 5},
        {"NTPLowConfidence", 15},      {"LocationServer", 15},
        {"HarvestServer", 15},         {"MelistoStoreServer", 15},
        {"BeamletSendingDeviceTime", 30}, {"NITZ", 30},
        {"MobileHostgate", 90},        {"FilesystemTimestamp", 100},
        {"WORST", 420},
    };
    byLevel_.clear();
    for (const auto &[name, level] : sourceReliabilityLevel_) byLevel_.emplace_back(level, name);
    // Sorted by level, then name, so that checkTimeQuality can stop at the first level above
    // NTP's.
    std::sort(byLevel_.begin(), byLevel_.end());
}

std::optional<int64_t> TMTimeSynthesizer::levelOf(const std::string &source) const {
    auto it = sourceReliabilityLevel_.find(source);
    if (it == sourceReliabilityLevel_.end()) return std::nullopt;
    return it->second;
}

int64_t TMTimeSynthesizer::ntpLevel() const { return levelOf("NTP").value_or(1); }
int64_t TMTimeSynthesizer::gpsLevel() const { return levelOf("GPS").value_or(1); }
int64_t TMTimeSynthesizer::levelOrWorst(const std::string &source) const {
    return levelOf(source).value_or(levelOf("WORST").value_or(420));
}

std::optional<TMTimeSynthesizerStates> TMTimeSynthesizer::predict(double t) const {
    if (!isRun_) return std::nullopt;
    const double dt = t - rtc_;
    // The distance is taken as absolute, so uncertainty grows on both sides of the filter's RTC
    // while the time itself moves with the sign.
    const double a = std::fabs(dt);
    TMTimeSynthesizerStates p;
    p.rtc = t;
    p.utc = utc_ + dt * rateSf_;
    p.rateSf = rateSf_;
    // The variance grows from the rate's variance and the noise gathered on the way. With no
    // covariance or noise, a rate variance of 1e-10 adds 100 * 1e-10 = 1e-8 after 10 s.
    p.utc_var = utc_var_ + 2 * a * utc_sf_cov_ + a * a * sf_var_ + a * a * a * clkSg_ / 3;
    p.utc_sf_cov = utc_sf_cov_ + a * sf_var_ + a * a * clkSg_ / 2;
    p.sf_var = sf_var_ + a * clkSg_;
    return p;
}

std::shared_ptr<TMTime> TMTimeSynthesizer::timeAtRtc(double t) {
    auto p = predict(t);
    if (!p) return nullptr;
    auto time = TMTime::timeWithUtcSUtcUncSRtcSSfSource(p->utc, std::sqrt(p->utc_var), t, p->rateSf, kSynthesizerSource);
    if (!time) return nullptr;
    time->setSfUnc(std::sqrt(p->sf_var));
    // The mark lets update refuse this time if it is ever fed back, so the filter cannot confirm
    // itself.
    time->setSynthesized(true);
    time->setReliability(determineReliability(*time));
    return time;
}

std::shared_ptr<TMTime> TMTimeSynthesizer::synthesizedTimeAtLastRTC() {
    if (!isRun_) return nullptr;
    return timeAtRtc(lastTimeRtc_);
}

void TMTimeSynthesizer::writeStateRecord(int64_t type, Value::Dictionary extra) const {
    extra["_rtc"] = Value(rtc_);
    extra["_utc"] = Value(utc_);
    extra["_utc_var"] = Value(utc_var_);
    extra["_rateSf"] = Value(rateSf_);
    extra["_sf_var"] = Value(sf_var_);
    extra["_utc_sf_cov"] = Value(utc_sf_cov_);
    TMWriteRecord(type, std::move(extra));
}

void TMTimeSynthesizer::logSynthesizedClock(const TMTime &c, int32_t timeQuality,
                                            const TMTimeSynthesizerStates &pred) const {
    TMDataLog().notice(
        "CSTF,SynthesizedClock,rtc,%.6lf,utc,%.6lf,utcUnc,%.6lf,sf,%.8lf,sfUnc,%.8lf,utcSfCov,%.8lf,logNoise,%.6lf,"
        "timeRtc,%.6lf,timeUtc,%.6lf,timeUnc,%.6lf,timeSource,%@,timeQuality,%d,filterQuality,%d,predUtc,%.6lf,"
        "predUtcUnc,%.6lf,predSf,%.8lf,predSfUnc,%.8lf,measNumber,%d",
        rtc_, utc_, std::sqrt(utc_var_), rateSf_, std::sqrt(sf_var_), std::sqrt(utc_sf_cov_), std::log10(clkSg_),
        c.rtc_s(), c.utc_s(), c.utcUnc_s(), c.source(), timeQuality, quality_, pred.utc, std::sqrt(pred.utc_var),
        pred.rateSf, std::sqrt(pred.sf_var), measNumber_);
}

// Makes the claim the whole state and forgets what was learned, except possibly the rate. The time
// buffer is left alone; callers that distrust it clear it first. The count goes back to 1, so
// rtcWhenBeyondUncertainty asks for time at short intervals until more claims have come in.
void TMTimeSynthesizer::startWithQuality(const std::shared_ptr<TMTime> &c, int32_t grade) {
    discards_ = 0;
    rejects_ = 0;
    quality_ = grade;
    rtc_ = c->rtc_s();
    utc_ = c->utc_s();
    utc_var_ = c->utcUnc_s() * c->utcUnc_s();
    // With a clock accuracy figure below 1e-5 the nominal rate is the better start; otherwise the
    // rate learned so far is kept.
    if (xoAccuracy_ < 1e-5) rateSf_ = 1.0;
    sf_var_ = xoAccuracy_ * xoAccuracy_;
    utc_sf_cov_ = 0;
    isRun_ = true;
    measNumber_ = 1;
    TMTimeSynthesizerStates now{rtc_, utc_, rateSf_, utc_var_, sf_var_, utc_sf_cov_};
    logSynthesizedClock(*c, grade, now);
    writeStateRecord(34, {{"quality", Value(int64_t{grade})}});
    displayTimeBuffer();
}

double TMTimeSynthesizer::adjustUncertaintyToTime(const TMTime &c) const {
    int64_t level = levelOrWorst(c.source());
    if (level <= ntpLevel()) return c.utcUnc_s();
    // The level is added as seconds: a NITZ claim of 0.5 s, level 30, counts as 30.5 s, while a
    // GPS or NTP claim is unchanged.
    double adjusted = c.utcUnc_s() + static_cast<double>(level);
    TMWriteRecord(25, {{"prev_unc_s", Value(c.utcUnc_s())}, {"unc_s", Value(adjusted)}});
    return adjusted;
}

void TMTimeSynthesizer::update(const std::shared_ptr<TMTime> &c) {
    needTimeNow_ = false;
    if (!c) return;
    if (c->isSynthesized()) {
        TMTextLog().error("Time input isSynthesized, suspect feedback loop");
        return;
    }
    // The squared uncertainty becomes the measurement variance, so a value near zero would make
    // the filter follow this claim almost entirely. Negative values are turned away here as well.
    if (c->utcUnc_s() < 1e-6) {
        TMDataLog().notice("CSTF,zeroTimeUncertainty,timeRtc,%.6lf,timeUtc,%.6lf,timeUnc,%.6lf,timeSource,%@",
                           c->rtc_s(), c->utc_s(), c->utcUnc_s(), c->source());
        return;
    }
    if (!levelOf(c->source())) {
        TMDataLog().notice("CSTF,InValidTimeSource,timeRtc,%.6lf,timeUtc,%.6lf,timeUnc,%.6lf,timeSource,%@",
                           c->rtc_s(), c->utc_s(), c->utcUnc_s(), c->source());
        return;
    }
    // Takes the later of the filter's RTC and the claim's, before the claim is judged: a claim
    // rejected below still moves the base of the next request.
    lastTimeRtc_ = (isRun_ && rtc_ > c->rtc_s()) ? rtc_ : c->rtc_s();
    // The count comes back from the stored state: held at the top of its
    // range rather than wrapped.
    if (measNumber_ < INT32_MAX) ++measNumber_;
    // Must come before the quality check and the filter step, which both read the widened value.
    // It is written into the caller's object.
    c->setUtcUnc_s(adjustUncertaintyToTime(*c));

    const int32_t q = checkTimeQuality(c);
    const int64_t level = levelOrWorst(c->source());
    const int64_t ntp = ntpLevel();

    if (q == 1) {
        TMDataLog().notice("CSTF,TimeQualityDiscard,number,%u,rtc,%.6lf,utc,%.6lf,uncertainty,%.6lf,source,%@",
                           discards_, c->rtc_s(), c->utc_s(), c->utcUnc_s(), c->source());
        TMWriteRecord(26, {{"_discards", Value(uint64_t{discards_})}, {"timelevel", Value(level)}});
        // A weak source that is discarded is simply dropped. Only sources at NTP's level or better
        // count towards a reset and ask for new time.
        if (level > ntp) return;
        ++discards_;
        needTimeNow_ = true;
        TMDataLog().notice("CSTF,RequestFastTime,Discard,number,%u,rtc,%.6lf,utc,%.6lf,uncertainty,%.6lf,source,%@",
                           discards_, c->rtc_s(), c->utc_s(), c->utcUnc_s(), c->source());
        // Five discards from strong sources, with no strong claim accepted in between, mean that
        // the stored history is the likelier error. The buffer is emptied and the filter restarts
        // from this claim at grade 1.
        if (discards_ >= 5) {
            deleteAllMeasOfSource(kAllTimeSources);
            TMDataLog().notice(
                "CSTF,ResetSynthesizer,discards,%u,rtc,%.6lf,utc,%.6lf,unc,%.6lf,source,%@,timeQuality,%d,"
                "filterQuality,%d",
                discards_, c->rtc_s(), c->utc_s(), c->utcUnc_s(), c->source(), q, quality_);
            TMWriteRecord(24, {{"_discards", Value(uint64_t{discards_})},
                               {"_quality", Value(int64_t{quality_})},
                               {"quality", Value(int64_t{1})}});
            startWithQuality(c, 1);
        }
        return;
    }
    if (level <= ntp) discards_ = 0;

    // This source may start an idle filter but does not correct a running one.
    if (c->source() == kHostgate) {
        if (!isRun_) startWithQuality(c, q);
        else
            TMDataLog().notice("CSTF,ignoreMobileHostgate,rtc,%.6lf,utc,%.6lf,unc,%.6lf,source,%@,_rtc,%.6lf",
                               c->rtc_s(), c->utc_s(), c->utcUnc_s(), c->source(), rtc_);
        return;
    }
    if (!isRun_) {
        startWithQuality(c, q);
        return;
    }
    if (c->rtc_s() < rtc_ - kRollbackTolerance) {
        TMDataLog().notice("CSTF,RtcRollBack,rtc,%.6lf,utc,%.6lf,unc,%.6lf,source,%@,_rtc,%.6lf", c->rtc_s(),
                           c->utc_s(), c->utcUnc_s(), c->source(), rtc_);
        TMWriteRecord(27, {{"_rtc", Value(rtc_)}, {"rtc_s", Value(c->rtc_s())}});
        return;
    }
    // Within the tolerance a claim may be slightly older than the filter; taking the later RTC
    // keeps the state from stepping back. The result can be dereferenced because isRun_ was
    // checked above.
    const TMTimeSynthesizerStates p = *predict(std::max(c->rtc_s(), rtc_));
    TMWriteRecord(29, {{"rtc_s", Value(p.rtc)},
                       {"t_s", Value(p.utc)},
                       {"rateSf", Value(p.rateSf)},
                       {"utc_var", Value(p.utc_var)},
                       {"sf_var", Value(p.sf_var)},
                       {"utc_sf_cov", Value(p.utc_sf_cov)}});

    const double R = c->utcUnc_s() * c->utcUnc_s();
    const double P = p.utc_var;
    // A claim with less than half the predicted standard deviation sets the quality outright; a
    // weaker one can raise it but not lower it. For a prediction of 0.2 s and a claim of 0.05 s,
    // 0.0025 < 0.01, so q replaces quality_.
    if (R < P / 4) quality_ = q;
    else quality_ = std::max(quality_, q);

    const double y = c->utc_s() - p.utc;
    const double S = P + R;
    // The gate in standard deviations, compared as squares to spare a root. With P = 0.04 and R =
    // 0.0025 the combined deviation is about 0.206 s, so an NTP claim may be off by about 1.03 s
    // and a kGnssValidPos claim by about 2.06 s.
    const double k = c->source() == kComputed ? 3 : c->source() == kGnssValidPos ? 10 : 5;
    if (y * y > S * k * k) {
        // An outlier from this source is taken as proof against the filter, which restarts from it
        // at once instead of counting a rejection.
        if (c->source() == kGnssValidPos) {
            TMDataLog().notice(
                "CSTF,ResetTimeFilter,innv,%.6lf,predTime,%.6lf,rtc,%.6lf,ref,%.6lf,unc,%.6lf,source,%@,timeQuality,%d,"
                "filterQuality,%d",
                y, p.utc, c->rtc_s(), c->utc_s(), c->utcUnc_s(), c->source(), q, quality_);
            TMWriteRecord(28, {{"innv", Value(y)}, {"quality", Value(int64_t{q})}, {"_quality", Value(int64_t{quality_})}});
            startWithQuality(c, q);
            return;
        }
        TMDataLog().notice(
            "CSTF,RejectATime,rejects,%lu,innv,%.6lf,predTime,%.6lf,rtc,%.6lf,utc,%.6lf,unc,%.6lf,source,%@,"
            "timeQuality,%d,filterQuality,%d",
            rejects_, y, p.utc, c->rtc_s(), c->utc_s(), c->utcUnc_s(), c->source(), q, quality_);
        TMWriteRecord(30, {{"_rejects", Value(uint64_t{rejects_})},
                           {"innv", Value(y)},
                           {"_quality", Value(int64_t{quality_})},
                           {"quality", Value(int64_t{q})}});
        if (level > ntp) return;
        ++rejects_;
        needTimeNow_ = true;
        TMDataLog().notice("CSTF,RequestFastTime,Reject,number,%u,rtc,%.6lf,utc,%.6lf,uncertainty,%.6lf,source,%@",
                           rejects_, c->rtc_s(), c->utc_s(), c->utcUnc_s(), c->source());
        TMWriteRecord(31);
        // The fifth counted rejection restarts the filter. It happens sooner if the prediction's
        // deviation is more than four times the claim's, because then the filter is the less
        // certain side.
        if (rejects_ > 4 || P > 16 * R) {
            TMDataLog().notice(
                "CSTF,ResetSynthesizer,rejects,%lu,predTime,%.6lf,predTimeUtc,%.6lf,rtc,%.6lf,utc,%.6lf,unc,%.6lf,"
                "source,%@,timeQuality,%d,filterQuality,%d",
                rejects_, p.rtc, p.utc, c->rtc_s(), c->utc_s(), c->utcUnc_s(), c->source(), q, quality_);
            TMWriteRecord(23);
            startWithQuality(c, q);
        }
        return;
    }

    // An accepted weak claim leaves the count standing, so it cannot hide a run of rejected strong
    // ones.
    if (level <= ntp) rejects_ = 0;
    // The prediction becomes the state first; the correction below then applies to the claim's
    // instant.
    rtc_ = p.rtc;
    utc_ = p.utc;
    rateSf_ = p.rateSf;
    utc_var_ = p.utc_var;
    sf_var_ = p.sf_var;
    utc_sf_cov_ = p.utc_sf_cov;
    const double P00 = p.utc_var, P01 = p.utc_sf_cov;
    // The gains are the shares of the innovation given to time and rate. With P00 = 0.04 and R =
    // 0.01, S is 0.05 and K0 is 0.8: an innovation of 0.1 s moves UTC by 0.08 s, and the variance
    // falls to 0.04 * 0.01 / 0.05 = 0.008.
    const double K0 = P00 / S, K1 = P01 / S;
    utc_ += K0 * y;
    rateSf_ += K1 * y;
    utc_var_ = utc_var_ * R / S;
    // The floor keeps the rate variance above zero, so its root stays real and later claims can
    // still move the rate.
    sf_var_ = std::max(sf_var_ - K1 * P01, 1e-12);
    utc_sf_cov_ = utc_sf_cov_ * R / S;
    clampClockScaleFactorWithinValidRange();
    logSynthesizedClock(*c, q, p);
    writeStateRecord(32, {});
}

// Holds the rate inside limits chosen by the clock's accuracy. The variance set with a limit is
// the square of its distance from 1: 1.000013 gives 1.3e-5 squared, 1.69e-10. Change the two
// together.
void TMTimeSynthesizer::clampClockScaleFactorWithinValidRange() {
    const bool fine = xoAccuracy_ < 1.5e-5;
    const double high = fine ? 1.000013 : 1.00003;
    const double low = fine ? 0.99999 : 0.99994;
    double newRate = rateSf_, newVar = sf_var_;
    if (rateSf_ > high) {
        newRate = high;
        newVar = fine ? 1.69e-10 : 9e-10;
    } else if (rateSf_ < low) {
        newRate = low;
        newVar = fine ? 1e-10 : 3.6e-9;
    } else {
        return;
    }
    // Logged before the assignment below, so the records show the values that broke the limit.
    TMTextLog().error("rateSf clamped: %f", rateSf_);
    TMDataLog().notice("CSTF,clamped,_rateSf,%f,_sf_var,%f", rateSf_, sf_var_);
    TMWriteRecord(35, {{"_rateSf", Value(rateSf_)}, {"_sf_var", Value(sf_var_)}});
    rateSf_ = newRate;
    sf_var_ = newVar;
}

// Grades a claim against the buffer: 1 means discard, 0 no verdict, 2 and 4 agreement with the
// same source, 3 and 5 agreement with another, 7 a kGnssValidPos claim. The higher of each pair
// means that the levels involved are GPS's. It also changes the buffer, so it should run once per
// claim.
int32_t TMTimeSynthesizer::checkTimeQuality(const std::shared_ptr<TMTime> &c) {
    arrangeTimeBuffer();
    if (c->source() == kGnssValidPos) {
        if (getMeasNumberOfSourceInTimeBufferWithTimeSpan(kGnssValidPos, kCheckSpan) > 0) {
            std::shared_ptr<TMTime> e;
            for (const auto &t : timeBuff_)
                if (t->source() == kGnssValidPos) {
                    e = t;
                    break;
                }
            if (e && consistencyCheckAgainst(*c, *e) != 0) {
                // An agreeing or undecided claim is buffered only when 300 s or more have passed
                // since the last one, so frequent fixes do not push out the others.
                if (c->rtc_s() - e->rtc_s() >= 300) addTimeIntoBuffer(c);
                return 7;
            }
            if (e) {
                TMDataLog().notice(
                    "CSTF,GnssValidPosInconsistency,timeRtc,%.6lf,timeUtc,%.6lf,timeUnc,%.6lf,peerRtc,%.6lf,peerUtc,"
                    "%.6lf,peerUnc,%.6lf,sf,%.8lf",
                    c->rtc_s(), c->utc_s(), c->utcUnc_s(), e->rtc_s(), e->utc_s(), e->utcUnc_s(), rateSf_);
                TMWriteRecord(33, {{"rtc_s", Value(e->rtc_s())},
                                   {"t_s", Value(e->utc_s())},
                                   {"unc_s", Value(e->utcUnc_s())},
                                   {"_rateSf", Value(rateSf_)}});
                // Two claims of this source that contradict each other leave no trusted reference,
                // so the history is dropped and the new claim becomes the first entry.
                deleteAllMeasOfSource(kAllTimeSources);
                reset();
            }
        }
        addTimeIntoBuffer(c);
        return 7;
    }

    const int64_t N = ntpLevel();
    const int64_t L = levelOrWorst(c->source());
    int32_t result = 0;
    for (const auto &[w, u] : byLevel_) {
        if (w > N) break;
        int B = crossSourceCheckCrossSrcTimeSpan(*c, u, kCheckSpan);
        if (B == 0) {
            // A contradiction from a more trusted source ends the check and leaves the buffer as
            // it was. Otherwise the contradicted entries go; between equals the claim is marked
            // for discard, but agreement with a later source in the loop still overturns that.
            if (w < L) return 1;
            deleteAllMeasOfSource(u);
            if (w == L) result = 1;
        } else if (B == 1) {
            // For example, an NTP claim that agrees with buffered GPS claims gets 5, while a NITZ
            // claim that agrees with them gets 3, since the worse level, 30, decides.
            if (c->source() == u) result = L == gpsLevel() ? 4 : 2;
            else result = std::max(w, L) == gpsLevel() ? 5 : 3;
            addTimeIntoBuffer(c);
            return result;
        }
    }
    if (L > N && result == 0) {
        if (getMeasNumberWithReliabilityAtLeast(N) == 0 &&
            getMeasNumberOfSourceInTimeBufferWithTimeSpan(c->source(), kCheckSpan) > 0 &&
            crossSourceCheckCrossSrcTimeSpan(*c, c->source(), kCheckSpan) == 0)
            result = 1;
        deleteAllMeasOfSource(c->source());
    }
    addTimeIntoBuffer(c);
    return result;
}

// Compares the UTC elapsed between two claims with the RTC elapsed, scaled by their uncertainties
// and the possible drift: 1 agrees, 0 contradicts, 2 is undecided. The newer claim goes first; an
// older one counts as a contradiction.
int TMTimeSynthesizer::consistencyCheckAgainst(const TMTime &a, const TMTime &b) const {
    const double dR = a.rtc_s() - b.rtc_s();
    const double dU = a.utc_s() - b.utc_s();
    const double span = std::max(std::fabs(dR), std::fabs(dU));
    if (dR < -kRollbackTolerance) return 0;
    const double ratio = std::fabs(dU - dR) / (std::fabs(a.utcUnc_s()) + std::fabs(b.utcUnc_s()) + span * xoAccuracy_);
    const bool computed = a.source() == kComputed;
    // With 100 s of RTC against 100.5 s of UTC, uncertainties of 0.1 s each and an accuracy of
    // 1e-5, the ratio is about 2.49: agreement for most sources, a contradiction for kComputed.
    const double lower = computed ? 1 : 3, upper = computed ? 2 : 10;
    if (ratio < lower) return 1;
    if (ratio > upper) return 0;
    return 2;
}

int TMTimeSynthesizer::crossSourceCheckCrossSrcTimeSpan(const TMTime &c, const std::string &source, double span) const {
    uint64_t n = getMeasNumberOfSourceInTimeBufferWithTimeSpan(source, span);
    if (n == 0) return 2;
    uint64_t consistent = 0, inconsistent = 0, undecided = 0, seen = 0;
    for (const auto &t : timeBuff_) {
        // The buffer is newest first, so the first n entries of the source are exactly those
        // inside the span.
        if (seen == n) break;
        if (t->source() != source) continue;
        ++seen;
        switch (consistencyCheckAgainst(c, *t)) {
            case 0: ++inconsistent; break;
            case 1: ++consistent; break;
            default: ++undecided; break;
        }
    }
    // Contradiction must outnumber both other verdicts; a tie with agreement does not count
    // against the claim. Two against, two for and one undecided gives 1.
    if (inconsistent > consistent && inconsistent > undecided) return 0;
    if (consistent > undecided) return 1;
    return 2;
}

void TMTimeSynthesizer::addTimeIntoBuffer(const std::shared_ptr<TMTime> &c) {
    // Newest first: the first position whose claim is not newer.
    auto at = std::lower_bound(timeBuff_.begin(), timeBuff_.end(), c->rtc_ns(),
                               [](const std::shared_ptr<TMTime> &t, int64_t rtc) { return t->rtc_ns() > rtc; });
    // A claim with the same RTC as a stored one goes in front of it, so the latest arrival is
    // found first.
    timeBuff_.insert(at, c);
}

// Claims weaker than NTP's level last only until the next check, and trimming drops the oldest.
// The limit is applied before insertion, so the buffer may hold one more for a while.
void TMTimeSynthesizer::arrangeTimeBuffer() {
    const int64_t N = ntpLevel();
    std::erase_if(timeBuff_, [&](const std::shared_ptr<TMTime> &t) { return levelOrWorst(t->source()) > N; });
    if (timeBuff_.size() > kBufferLimit) timeBuff_.resize(kBufferLimit);
}

uint64_t TMTimeSynthesizer::getMeasNumberWithReliabilityAtLeast(int64_t level) const {
    return static_cast<uint64_t>(std::count_if(timeBuff_.begin(), timeBuff_.end(), [&](const auto &t) {
        // More reliable means a lower number, hence the less-or-equal.
        return levelOrWorst(t->source()) <= level;
    }));
}

uint64_t TMTimeSynthesizer::getMeasNumberWithTimeSourceInTimeBuffer(const std::string &source) const {
    return static_cast<uint64_t>(
        std::count_if(timeBuff_.begin(), timeBuff_.end(), [&](const auto &t) { return t->source() == source; }));
}

uint64_t TMTimeSynthesizer::getMeasNumberOfSourceInTimeBufferWithTimeSpan(const std::string &source,
                                                                         double span) const {
    if (timeBuff_.empty()) return 0;
    // The span runs back from the newest buffered claim, not from the claim under test; a negative
    // span lifts the limit.
    const double newest = timeBuff_.front()->rtc_s();
    return static_cast<uint64_t>(std::count_if(timeBuff_.begin(), timeBuff_.end(), [&](const auto &t) {
        return t->source() == source && (span < 0 || t->rtc_s() >= newest - span);
    }));
}

void TMTimeSynthesizer::deleteAllMeasOfSource(const std::string &source) {
    if (source == kAllTimeSources) timeBuff_.clear();
    else std::erase_if(timeBuff_, [&](const auto &t) { return t->source() == source; });
}

bool TMTimeSynthesizer::determineReliability(const TMTime &t) {
    const int64_t N = ntpLevel();
    std::shared_ptr<TMTime> e;
    for (const auto &b : timeBuff_)
        if (levelOrWorst(b->source()) <= N) {
            e = b;
            break;
        }
    bool reliable = true;
    if (e) {
        const double dR = t.rtc_s() - e->rtc_s();
        const double dU = t.utc_s() - e->utc_s();
        // Five times the reference's uncertainty plus drift is allowed. After 1000 s, with an
        // accuracy of 1e-5 and an uncertainty of 0.1 s, that is 5 * 0.11 = 0.55 s. With no strong
        // claim in the buffer the time passes as reliable.
        reliable = std::fabs(dR - dU) <= 5 * (std::fabs(dU) * xoAccuracy_ + e->utcUnc_s());
        if (!reliable)
            TMDataLog().notice("CSTF,BadReliability,rtc,%.6lf,utc,%.6lf,unc,%.6lf,Rtc,%.6lf,Utc,%.6lf,Unc,%.6lf,Src,%@",
                               t.rtc_s(), t.utc_s(), t.utcUnc_s(), e->rtc_s(), e->utc_s(), e->utcUnc_s(), e->source());
    }
    if (timeBuff_.empty() || !reliable) displayTimeBuffer();
    return reliable;
}

double TMTimeSynthesizer::rtcWhenBeyondUncertainty(double U) {
    const double base = lastTimeRtc_ + 5;
    // A forecast needs a settled filter that is still within the bound, which also keeps the root
    // below real. In other cases the answer is 5 s after the last claim's RTC.
    if (isRun_ && quality_ >= 2 && utc_var_ <= U * U && !needTimeNow_ && measNumber_ > 3) {
        // Solves for when the predicted variance reaches U squared. Fixing the cubic noise term at
        // 10800 s leaves a quadratic; the factor 1e12 scales all its terms and cancels out.
        const double c = (clkSg_ * 10800 / 3 + sf_var_) * 1e12;
        const double e = 2 * utc_sf_cov_ * 1e12;
        const double t1 = (std::sqrt(e * e - 4 * c * (utc_var_ - U * U) * 1e12) - e) / (2 * c);
        const double t2 = (U - std::sqrt(utc_var_)) / (xoAccuracy_ * 0.5);
        // The earlier of the quadratic estimate and a plain drift estimate is used, cut to three
        // quarters, so new time is asked for before the bound is reached.
        const double horizon = rtc_ + 0.75 * std::min(t1, t2);
        return std::max(horizon, base);
    }
    // The request for fast time is used up here, so one rejected claim shortens one interval only.
    needTimeNow_ = false;
    return base;
}

void TMTimeSynthesizer::inflateHistoricalDataBy(double x) {
    TMDataLog().notice("CSTF,Inflate,inflation_s,%lf,utcVar,%lf,sfCovar,%lf", x, utc_var_, utc_sf_cov_);
    // The wake uncertainty is a setting others may write: one that is no
    // finite number would leave the state with no number for good (the
    // cache keeps it), so it widens nothing.
    if (x == 0 || !std::isfinite(x)) return;
    for (auto &t : timeBuff_) t->setUtcUnc_s(t->utcUnc_s() + x);
    // Added to the deviation, not the variance: 0.04 with x = 0.1 becomes 0.3 squared, 0.09. The
    // buffered claims are widened as well, so new claims are compared with the same allowance.
    const double sd = std::sqrt(utc_var_) + x;
    utc_var_ = sd * sd;
    utc_sf_cov_ = 0;
}

void TMTimeSynthesizer::displayTimeBuffer() const {
    if (timeBuff_.empty()) {
        TMDataLog().notice("CSTF,TimeBuff,Empty");
        return;
    }
    std::map<std::string, uint64_t> counts;
    for (const auto &t : timeBuff_) ++counts[t->source()];
    for (const auto &[source, n] : counts)
        TMDataLog().notice("CSTF,TimeBuf,Src,%@,num,%llu", source, static_cast<unsigned long long>(n));
}

// The key names must match those in initWithCoder. Quality, counters and the pending request are
// not written, so a restored filter has to earn them again.
void TMTimeSynthesizer::encodeWithCoder(platform::archive::QFKeyedArchiver &coder) const {
    coder.encodeBoolForKey(isRun_, "isRun");
    coder.encodeDoubleForKey(rtc_, "rtc");
    coder.encodeDoubleForKey(utc_, "utc");
    coder.encodeDoubleForKey(rateSf_, "rateSf");
    coder.encodeDoubleForKey(utc_var_, "utc_var");
    coder.encodeDoubleForKey(sf_var_, "sf_var");
    coder.encodeDoubleForKey(utc_sf_cov_, "utc_sf_cov");
    coder.encodeDoubleForKey(xoAccuracy_, "xoAccuracy");
    coder.encodeDoubleForKey(clkSg_, "clkSg");
    coder.encodeDoubleForKey(smoothedSf_, "smoothedSf");
    coder.encodeInt32ForKey(measNumber_, "measNumber");
    std::vector<platform::runtime::Id> items(timeBuff_.begin(), timeBuff_.end());
    coder.encodeObjectForKey(std::make_shared<platform::runtime::QFArray>(std::move(items)), "timeBuff");
}

bool TMTimeSynthesizer::initWithCoder(platform::archive::QFKeyedUnarchiver &coder) {
    isRun_ = coder.decodeBoolForKey("isRun");
    rtc_ = coder.decodeDoubleForKey("rtc");
    utc_ = coder.decodeDoubleForKey("utc");
    rateSf_ = coder.decodeDoubleForKey("rateSf");
    utc_var_ = coder.decodeDoubleForKey("utc_var");
    sf_var_ = coder.decodeDoubleForKey("sf_var");
    utc_sf_cov_ = coder.decodeDoubleForKey("utc_sf_cov");
    xoAccuracy_ = coder.decodeDoubleForKey("xoAccuracy");
    clkSg_ = coder.decodeDoubleForKey("clkSg");
    smoothedSf_ = coder.decodeDoubleForKey("smoothedSf");
    measNumber_ = coder.decodeInt32ForKey("measNumber");
    timeBuff_.clear();
    auto items = coder.decodeObjectOfClassesForKey(
        {platform::runtime::QFArray::runtimeClass(), TMTime::runtimeClass()}, "timeBuff");
    if (auto array = platform::runtime::cast<platform::runtime::QFArray>(items)) {
        // Items that are not TMTime are skipped, so one odd entry does not cost the whole buffer.
        for (const auto &item : array->objects())
            if (auto t = platform::runtime::cast<TMTime>(item)) timeBuff_.push_back(t);
    } else {
        TMDataLog().notice("CSTF,CreateTimeBufferByInit,NotByDecoder!");
    }
    // Newest first, whatever order the archive kept.
    std::stable_sort(timeBuff_.begin(), timeBuff_.end(),
                     [](const auto &a, const auto &b) { return a->rtc_ns() > b->rtc_ns(); });
    // With quality 0, rtcWhenBeyondUncertainty makes no forecast until a new claim has raised it.
    quality_ = 0;
    rejects_ = discards_ = 0;
    needTimeNow_ = false;
    lastTimeRtc_ = 0;
    initSourceReliabilityLevel();
    // On failure the members have already been overwritten, so the object should not be used as if
    // it still held its former state.
    return !coder.error();
}

// Copies by archiving and unarchiving, so the duplicate starts with the same fresh counters and
// quality as a restored filter. The object must be owned by a shared_ptr for shared_from_this to
// work; the result is null when no archive could be made.
std::shared_ptr<TMTimeSynthesizer> TMTimeSynthesizer::copy() const {
    auto data = platform::archive::QFKeyedArchiver::archivedDataWithRootObject(
        std::const_pointer_cast<platform::runtime::QFObject>(shared_from_this()));
    if (!data) return nullptr;
    return platform::archive::QFKeyedUnarchiver::unarchiveObjectOfClassWithData<TMTimeSynthesizer>(*data);
}

}  // namespace sys
