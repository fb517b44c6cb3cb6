/*
 * Matches zone names against a claimed offset, daylight flag and country, using the lists of a
 * dictionary fixed at construction. Lookups turn the country code into a decimal key and walk its
 * list in order, so the first match wins. The offset test itself needs no map and asks the zone
 * database what holds at the given date.
 */
#include "system/time/daemon/network_time_map.h"

#include <cmath>

#include "platform/value/plist.h"
#include "platform/timezone/timezone.h"
#include "system/time/common/diagnostics.h"

namespace sys {

using platform::Value;

std::shared_ptr<TMNetworkTimeMap> TMNetworkTimeMap::initWithUrl(const std::string &path) {
    Value map;
    if (!path.empty()) {
        if (auto read = platform::plist::readFile(path); read && read->isDictionary()) map = *read;
    }
    return std::make_shared<TMNetworkTimeMap>(std::move(map));
}

TMNetworkTimeMap::TMNetworkTimeMap(Value dictionary)
    : networkMap_(dictionary.isDictionary() ? std::move(dictionary) : Value::dictionary()) {}

// Null both for a missing key and for a value that is not an array, so callers treat a malformed
// entry like an unlisted country. The pointer refers into networkMap_ and must not outlive this
// object.
const Value::Array *TMNetworkTimeMap::list(const std::string &key) const {
    const Value *v = networkMap_.get(key);
    return v ? v->asArray() : nullptr;
}

Value TMNetworkTimeMap::timeZonesWithMcc(int64_t mcc) const {
    const Value::Array *names = list(std::to_string(mcc));
    return names ? Value(*names) : Value::array();
}

// Minutes are the total offset from GMT, daylight saving included: Europe/Paris in summer matches
// 120 with dst true, which is 7200 seconds. An unknown zone or a date that is not finite matches
// nothing.
bool TMNetworkTimeMap::timeZoneMatchesOffsetDstDate(const std::string &name, int64_t minutes, bool dst, double date) {
    if (!std::isfinite(date)) return false;
    // A stored claim's minutes may lie past any offset: whose seconds have
    // no 64-bit form matches no zone.
    int64_t seconds = 0;
    if (__builtin_mul_overflow(minutes, int64_t{60}, &seconds)) return false;
    auto offset = platform::timezone::offsetAt(name, date);
    return offset && offset->secondsFromGMT == seconds && offset->daylightSaving == dst;
}

// Unlike timeZoneMatchesMcc, an unlisted country is a mismatch here.
bool TMNetworkTimeMap::timeZoneMatchesOffsetDstMccTime(const std::string &name, int64_t minutes, bool dst,
                                                       int64_t mcc, double time) const {
    const Value::Array *names = list(std::to_string(mcc));
    if (!names) return false;
    for (const Value &n : *names)
        if (n.asString() && *n.asString() == name) return timeZoneMatchesOffsetDstDate(name, minutes, dst, time);
    return false;
}

// Only a listed country can contradict a name: code 0 and countries without a list accept any
// zone.
bool TMNetworkTimeMap::timeZoneMatchesMcc(const std::string &name, int64_t mcc) const {
    if (mcc == 0) return true;
    const Value::Array *names = list(std::to_string(mcc));
    if (!names) return true;
    for (const Value &n : *names)
        if (n.asString() && *n.asString() == name) return true;
    return false;
}

std::optional<std::string> TMNetworkTimeMap::timeZoneFromOffsetDstMccTime(int64_t minutes, bool dst, int64_t mcc,
                                                                          double time) const {
    if (const Value::Array *names = list(std::to_string(mcc)))
        for (const Value &n : *names)
            if (n.asString() && timeZoneMatchesOffsetDstDate(*n.asString(), minutes, dst, time)) return *n.asString();
    TMTextLog().error("Olson time zone not found for offset %d dst %d mcc %d time %f\n", minutes, dst ? 1 : 0, mcc,
                      time);
    // The fallback zones are fixed offsets without daylight saving, so the claim's flag is
    // replaced by false. A claim of 120 minutes with dst true can still find a zone that stays at
    // +120 all year.
    if (const Value::Array *names = list(""))
        for (const Value &n : *names)
            if (n.asString() && timeZoneMatchesOffsetDstDate(*n.asString(), minutes, false, time)) return *n.asString();
    TMTextLog().error("Failed to map to Etc/GMT+? value with offset %d dst %d mcc %d %.2f\n", minutes, dst ? 1 : 0, mcc,
                      time);
    return std::nullopt;
}

}  // namespace sys
