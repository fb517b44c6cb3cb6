/*
 * Decides whether a time source counts as available and how much error its claims are credited
 * with. The two notice entries copy the notice, add the flag and hand it to setSourceAvailability,
 * which keeps one record per source. isSourceAvailable weighs that record and the source's claim
 * against the clock, using delays from the rules table. Claims are read from sources_ here but not
 * written, so a derived class has to fill it, with TMRtcTime on the same clock as now().
 */
#include "system/time/daemon/source_manager.h"

#include <algorithm>

#include "system/time/common/diagnostics.h"

namespace sys {

using platform::Value;

namespace {

double number(const Value *v, double fallback = 0) { return v ? v->asReal().value_or(fallback) : fallback; }

}  // namespace

double TMSourceManager::now() const { return clock_ ? clock_->coarseMonotonicTime() : 0; }

const Value *TMSourceManager::ruleFor(std::string_view source) const {
    // A source's own rule replaces "Default" as a whole: if it lacks "AvailabilityTimeout", the
    // timeout is 0, not the default's.
    if (const Value *r = rules_.get(source); r && r->isDictionary()) return r;
    if (const Value *d = rules_.get("Default"); d && d->isDictionary()) return d;
    return nullptr;
}

void TMSourceManager::setSourceAvailable(const Value &notice) {
    if (!notice.isDictionary() || !notice.get("TMSource") || !notice.get("TMRtcTime")) {
        TMTextLog().error("Ignoring an availability notice without source or RTC time: %@", notice);
        return;
    }
    Value record = notice;
    record.set("TMSourceAvailable", Value(true));
    setSourceAvailability(record);
}

void TMSourceManager::setSourceUnavailable(const Value &notice) {
    if (!notice.isDictionary() || !notice.get("TMSource") || !notice.get("TMRtcTime")) {
        TMTextLog().error("Ignoring an availability notice without source or RTC time: %@", notice);
        return;
    }
    Value record = notice;
    record.set("TMSourceAvailable", Value(false));
    setSourceAvailability(record);
}

void TMSourceManager::setSourceAvailability(const Value &record) {
    const Value *flag = record.get("TMSourceAvailable");
    const Value *source = record.get("TMSource");
    if (!flag || !source || !source->asString()) {
        TMTextLog().error("Ignoring an availability record without its flag: %@", record);
        return;
    }
    const Value *stored = availability_.get(*source->asString());
    // A notice repeating the stored flag is dropped, so TMRtcTime stays that of the change and
    // repeated "unavailable" notices do not restart the delay.
    if (!stored || stored->get("TMSourceAvailable") == nullptr ||
        stored->get("TMSourceAvailable")->boolValue() != flag->boolValue())
        availability_.set(*source->asString(), record);
}

bool TMSourceManager::isSourceAvailable(std::string_view source) const {
    const double t = now();
    const Value *record = availability_.get(source);
    const bool saysAvailable = record && record->get("TMSourceAvailable") && record->get("TMSourceAvailable")->boolValue();
    if (!saysAvailable) {
        // With a delay of 30 and a notice at RTC 100, the source passes at 120 and fails from 130
        // on. Without a record the delay counts from RTC 0.
        const double since = record ? number(record->get("TMRtcTime")) : 0;
        if (t - since >= unavailableDelayForSource(source)) return false;
    }
    const Value *claim = sources_.get(source);
    if (!claim) return false;
    const double timeout = timeoutForSource(source);
    // With a timeout of 60, a claim from RTC 100 holds up to and including 160; a timeout of 0
    // means it does not expire.
    if (timeout > 0) return t - number(claim->get("TMRtcTime")) <= timeout;
    return true;
}

double TMSourceManager::timeoutForSource(std::string_view source) const {
    const Value *rule = ruleFor(source);
    return rule ? number(rule->get("AvailabilityTimeout")) : 0;
}

double TMSourceManager::unavailableDelayForSource(std::string_view source) const {
    const Value *rule = ruleFor(source);
    return rule ? number(rule->get("UnavailableDelay")) : 0;
}

double TMSourceManager::minimumErrorForSource(const Value &claim) const {
    const Value *source = claim.get("TMSource");
    if (source && source->asString()) {
        // Unlike ruleFor, this falls back to "Default" for the single key when the source's rule
        // lacks it.
        if (const Value *r = rules_.get(*source->asString()); r && r->get("InitialUncertainty"))
            return number(r->get("InitialUncertainty"));
    }
    if (const Value *d = rules_.get("Default"); d && d->get("InitialUncertainty"))
        return number(d->get("InitialUncertainty"));
    return 0;
}

double TMSourceManager::correctedErrorForSource(const Value &claim) const {
    return std::max(number(claim.get("TMTimeError")), minimumErrorForSource(claim));
}

}  // namespace sys
