/*
 * Reads and writes location settings through prefs, holding no state between calls. All bundles'
 * statuses share one dictionary, which a set copies, changes and stores whole.
 */
#include "platform/location/location_authorization.h"

#include <climits>
#include <cstdint>

#include "platform/prefs/prefs.h"

namespace platform::location {

int authorizationStatusForBundleIdentifier(const std::string &bundleIdentifier) {
    const Value all = prefs::copyValue(kLocationDomain, kAuthorizationKey);
    const Value *status = all.get(bundleIdentifier);
    const int64_t stored = status ? status->intValue(kAuthorizationNotDetermined) : int64_t{kAuthorizationNotDetermined};
    // A stored number no status has is none: cut to an int it could read as authorised.
    if (stored < INT_MIN || stored > INT_MAX) return kAuthorizationNotDetermined;
    // Any int is returned as stored, even one AuthorizationStatus does not name: 7 stays 7.
    return static_cast<int>(stored);
}

bool setAuthorizationStatusForBundleIdentifier(int status, const std::string &bundleIdentifier, Error *error) {
    Value all = prefs::copyValue(kLocationDomain, kAuthorizationKey);
    // A setting missing or of another type gives way to an empty dictionary, as asDictionary() is
    // dereferenced next.
    if (!all.isDictionary()) all = Value::dictionary();
    (*all.asDictionary())[bundleIdentifier] = Value(int64_t{status});
    return prefs::setValue(kLocationDomain, kAuthorizationKey, std::move(all), error);
}

bool locationServicesEnabledForAlarms() {
    return prefs::copyValue(kLocationDomain, kAlarmServicesKey).boolValue(true);
}

bool deviceSupportsLocationAlarms() {
    return prefs::copyValue(kLocationDomain, kLocationAlarmsSupportedKey).boolValue(true);
}

}  // namespace platform::location
