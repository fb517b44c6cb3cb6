/*
 * Keeps the newest claim of each source in a dictionary and decides afresh on every query which
 * one to answer with; no ranking is cached. Claims enter through setSourceTime, sparseTiers groups
 * them by the rules and the current availability, and getTime walks the groups to a winner.
 * Answers about an RTC instant, the growth of uncertainty and the need for an active source all
 * start from getTime. What getSources returns can be handed to the constructor to resume.
 * NaiveTimeManager skips the ranking.
 */
#include "system/time/daemon/tiered_time_manager.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>

#include "system/time/common/diagnostics.h"
#include "system/time/common/time_utilities.h"

namespace sys {

using platform::Value;

namespace {

double number(const Value *v, double fallback = 0) { return v ? v->asReal().value_or(fallback) : fallback; }

// Anything missing or of another type becomes an empty dictionary, so the members built from it
// can be set and iterated without further checks.
Value dictionaryOr(const Value *v) { return v && v->isDictionary() ? *v : Value::dictionary(); }

}  // namespace

TMTieredTimeManager::TMTieredTimeManager(const Value &state, std::shared_ptr<TMMonotonicClock> clock)
    : TMTimeManager(std::move(clock)) {
    availability_ = dictionaryOr(state.get("SourceAvailability"));
    sources_ = dictionaryOr(state.get("Sources"));
    reliability_ = dictionaryOr(state.get("Reliability"));
    if (!reliability_.get("TMReliability")) reliability_.set("TMReliability", Value(true));
    if (const Value *last = state.get("LastTime"); last && last->isDictionary()) lastTime_ = *last;
}

void TMTieredTimeManager::setSourceTime(const Value &claim) {
    if (!claim.isDictionary()) return;
    Value stored = claim;
    if (stored.get("TMIdentifier")) TMTextLog().error("Source already had an identifier prior to storage: %@", claim);
    else stored.set("TMIdentifier", Value(Value::Uuid::random().string()));
    lastTime_ = stored;
    const Value *source = stored.get("TMSource");
    const std::string name = source ? source->stringValue() : std::string();
    // The source name is the key, so a later claim replaces the earlier one from the same source.
    // lastTime_ is saved beside it, but getTime ranks sources_ alone.
    sources_.set(name, stored);
    Value notice = Value::dictionary();
    notice.set("TMSource", Value(name));
    notice.set("TMRtcTime", stored.get("TMRtcTime") ? *stored.get("TMRtcTime") : Value(0.0));
    setSourceAvailable(notice);
    // A stored claim lifts an earlier setTimeUnreliable, whichever source it came from.
    reliability_.set("TMReliability", Value(true));
}

// The claims stay in place: getTime goes on answering, but with TMReliability false, which makes
// requiresActiveSource return true.
void TMTieredTimeManager::setTimeUnreliable(const Value &) { reliability_.set("TMReliability", Value(false)); }

Value TMTieredTimeManager::getSources() const {
    Value state = Value::dictionary();
    state.set("Sources", sources_);
    state.set("SourceAvailability", availability_);
    state.set("Reliability", reliability_);
    if (!lastTime_.isNull()) state.set("LastTime", lastTime_);
    return state;
}

double TMTieredTimeManager::propagatedErrorForSourceWithTime(const Value &claim, double t) const {
    const double e = correctedErrorForSource(claim);
    const double d = std::fabs(t - number(claim.get("TMRtcTime")));
    const Value *source = claim.get("TMSource");
    // A synthesized claim knows its own rate error, which is used for the first 3600 s; beyond
    // that the general drift bound applies. At a distance of 5000 s, 3600 s grow at
    // TMScaleFactorError and 1400 s at kTMDriftBound.
    if (source && source->stringValue() == "TMTimeSynthesizer")
        return e + std::min(d, 3600.0) * number(claim.get("TMScaleFactorError")) + std::max(d - 3600, 0.0) * kTMDriftBound;
    return TMCommonPropagateError(e, d);
}

Value::Dictionary TMTieredTimeManager::sparseTiers() const {
    Value::Dictionary tiers;
    for (const auto &[name, claim] : *sources_.asDictionary()) {
        const Value *rule = rules_.get(name);
        if (!rule || !rule->isDictionary()) rule = rules_.get("Default");
        if (!rule || !rule->isDictionary()) {
            TMTextLog().notice("No rule for %s and no default rule.\n", name);
            continue;
        }
        const bool available = isSourceAvailable(name);
        const Value *tier = rule->get(available ? "AvailableReliability" : "UnavailableReliability");
        if (!tier || !tier->asReal()) {
            TMTextLog().error("No rule for %s when %savailable. Skipping.\n", name, available ? "" : "not ");
            continue;
        }
        const std::string key = tier->asInt() ? std::to_string(*tier->asInt()) : tier->description();
        tiers[key].push(claim);
    }
    return tiers;
}

Value TMTieredTimeManager::getTime() {
    const double t = now();
    // Holds pointers into tiers, as best does later, so tiers must stay alive and unchanged until
    // the answer is copied.
    std::vector<std::pair<double, const Value *>> ordered;
    const Value::Dictionary tiers = sparseTiers();
    for (const auto &[key, claims] : tiers) {
        char *end = nullptr;
        const double rank = std::strtod(key.c_str(), &end);
        // A tier name has to be a number from end to end. NaN is dropped too, since it would break
        // the ordering the sort relies on.
        if (key.empty() || *end != '\0' || std::isnan(rank)) continue;
        ordered.emplace_back(rank, &claims);
    }
    // Ranks are compared as numbers, because as text "10" would come before "2".
    std::stable_sort(ordered.begin(), ordered.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
    const Value *best = nullptr;
    double L = 2147483647.0, M = -1;
    for (const auto &[rank, claims] : ordered) {
        const Value *pick = nullptr;
        double pickError = 0;
        for (const Value &claim : *claims->asArray()) {
            double e = propagatedErrorForSourceWithTime(claim, t);
            if (!pick || e < pickError) {
                pick = &claim;
                pickError = e;
            }
        }
        if (!pick || !(pickError < L)) continue;
        double time = TMCommonPropagatedTime(*pick, t);
        if (std::isnan(time)) continue;
        // L and M are the error and time of the current winner. With a winner at 1000 and error 2,
        // a lower tier with error 0.5 must lie between 998 and 1002; at 1001 it wins, and the next
        // one must fit between 1000.5 and 1001.5.
        if (!best || (time > M - L && time < M + L)) {
            best = pick;
            L = pickError;
            M = time;
        }
    }
    if (!best) return Value();
    Value answer = *best;
    // This error is not grown to the present; requiresActiveSource and timeAtRtc add the growth
    // for the instant they need.
    answer.set("TMTimeError", Value(correctedErrorForSource(*best)));
    answer.set("TMReliability", Value(reliability_.get("TMReliability") ? reliability_.get("TMReliability")->boolValue() : true));
    return answer;
}

bool TMTieredTimeManager::requiresActiveSource() {
    Value time = getTime();
    if (time.isNull()) {
        TMTextLog().notice("No current time; active source required");
        return true;
    }
    // getTime sets this key on every non-null answer, so the pointer needs no check.
    if (!time.get("TMReliability")->boolValue()) {
        TMTextLog().notice("Time is unreliable; active source required");
        return true;
    }
    const double error = TMCommonPropagatedTimeError(time, now());
    if (error > kMaximumUncertainty) {
        TMTextLog().notice("Propagated error of %.2f is greater than maximum allowed uncertainty %.2f; active source "
                           "required",
                           error, kMaximumUncertainty);
        return true;
    }
    return false;
}

std::shared_ptr<TMTime> TMTieredTimeManager::timeAtRtc(double t) {
    const double n = now();
    if (std::fabs(t - n) > 10)
        TMTextLog().error("Requested rtc (%f) is more than %fs away from current rtc (%f)", t, 10.0, n);
    // The claim is chosen by its merit now, even when t lies elsewhere; only its time and error
    // are carried to t.
    Value claim = getTime();
    if (claim.isNull()) return nullptr;
    const double time = TMCommonPropagatedTime(claim, t);
    const double error = propagatedErrorForSourceWithTime(claim, t);
    // A claim that gave no rate claims none: the nominal one, never 0.
    const double sf = number(claim.get("TMScaleFactor"), 1.0);
    return TMTime::timeWithUtcSUtcUncSRtcSSfSource(time, error, t, sf,
                                                   claim.get("TMSource") ? claim.get("TMSource")->stringValue() : "");
}

double TMTieredTimeManager::rtcWhenBeyondUncertainty(double u) {
    const double n = now();
    auto time = timeAtRtc(n);
    if (!time || time->utcUnc_s() < 0) return -1;
    // Linear estimate: with an uncertainty of 4 and a limit of 10, the instant is 6 /
    // kTMDriftBound seconds ahead. If the limit is already passed, the result lies in the past.
    return n + (u - time->utcUnc_s()) / kTMDriftBound;
}

NaiveTimeManager::NaiveTimeManager(const Value &state, std::shared_ptr<TMMonotonicClock> clock)
    : TMTimeManager(std::move(clock)) {
    if (state.isDictionary()) data_ = state;
}

void NaiveTimeManager::setSourceTime(const Value &claim) {
    if (!claim.isDictionary()) return;
    // getTime reads only this entry; the copy under the source's name is there for getSources.
    data_.set("CalculatedTime", claim);
    if (const Value *s = claim.get("TMSource")) data_.set(s->stringValue(), claim);
}

Value NaiveTimeManager::getTime() {
    const Value *t = data_.get("CalculatedTime");
    return t ? *t : Value();
}

std::shared_ptr<TMTime> NaiveTimeManager::timeAtRtc(double t) {
    Value claim = getTime();
    if (claim.isNull()) return nullptr;
    return TMTime::timeWithUtcSUtcUncSRtcSSfSource(TMCommonPropagatedTime(claim, t), TMCommonPropagatedTimeError(claim, t),
                                                   t, number(claim.get("TMScaleFactor"), 1.0),
                                                   claim.get("TMSource") ? claim.get("TMSource")->stringValue() : "");
}

double NaiveTimeManager::rtcWhenBeyondUncertainty(double u) {
    const double n = now();
    auto time = timeAtRtc(n);
    if (!time) return -1;
    return n + (u - time->utcUnc_s()) / kTMDriftBound;
}

}  // namespace sys
