#include "system/time/daemon/time_zone_manager.h"

namespace sys {

using platform::Value;

TimeZoneManager::TimeZoneManager(const Value &state, std::shared_ptr<TMMonotonicClock> clock)
    : TMSourceManager(std::move(clock)) {
    if (const Value *s = state.get("Sources"); s && s->isDictionary()) sources_ = *s;
    if (const Value *a = state.get("SourceAvailability"); a && a->isDictionary()) availability_ = *a;
}

void TimeZoneManager::setSourceTimeZone(const Value &claim) {
    const Value *source = claim.get("TMSource");
    if (!claim.isDictionary() || !source || !source->asString()) return;
    sources_.set(*source->asString(), claim);
}

void TimeZoneManager::resetTimeZone(const Value &) {}

void TimeZoneManager::powerOn(const Value &) {}

Value TimeZoneManager::getSources() const {
    Value state = Value::dictionary();
    state.set("Sources", sources_);
    state.set("SourceAvailability", availability_);
    return state;
}

}  // namespace sys
