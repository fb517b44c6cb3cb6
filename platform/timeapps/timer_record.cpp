/*
 * Turns a timer record into a dictionary and back under the same seven keys, where one missing,
 * mistyped or out-of-range entry makes the whole read yield nothing.
 */
#include "platform/timeapps/timer_record.h"

#include <cmath>

namespace platform::timeapps {

Value TimerRecord::toValue() const {
    return Value(Value::Dictionary{{"ID", Value(timerID)},
                                   {"State", Value(state)},
                                   {"Duration", Value(duration)},
                                   {"EndDate", Value(endDate)},
                                   {"Remaining", Value(remaining)},
                                   {"FiredDate", Value(firedDate)},
                                   {"Firing", Value(firing)}});
}

std::optional<TimerRecord> TimerRecord::fromValue(const Value &value) {
    if (!value.isDictionary()) return std::nullopt;
    TimerRecord r;
    auto real = [&](const char *key, double *out, double high) {
        const Value *v = value.get(key);
        if (!v || !v->isNumber()) return false;
        double d = v->realValue();
        // NaN compares false with both bounds, so only the finite check stops it. The bounds
        // themselves pass: a Duration of 86400 is kept, 86400.5 refused.
        if (!std::isfinite(d) || d < 0 || d > high) return false;
        *out = d;
        return true;
    };
    const Value *id = value.get("ID");
    // The limit counts bytes, and an empty ID passes.
    if (!id || !id->asString() || id->asString()->size() > 64) return std::nullopt;
    r.timerID = *id->asString();
    const Value *state = value.get("State");
    auto s = state ? state->asInt() : std::nullopt;
    if (!s || *s < kQZTimerStopped || *s > kQZTimerRunning) return std::nullopt;
    r.state = *s;
    constexpr double kFar = 1e12;
    // Both dates must be present whatever the state, and fields aren't checked against each other:
    // a running timer with EndDate 0 is accepted.
    if (!real("Duration", &r.duration, kMaxTimerSeconds) || !real("EndDate", &r.endDate, kFar) ||
        !real("Remaining", &r.remaining, kMaxTimerSeconds) || !real("FiredDate", &r.firedDate, kFar))
        return std::nullopt;
    const Value *firing = value.get("Firing");
    // Tests that a boolean is there, not that it is true.
    if (!firing || !firing->asBool()) return std::nullopt;
    r.firing = *firing->asBool();
    return r;
}

}  // namespace platform::timeapps
