#include "platform/location/location_authorization.h"

#include "platform/prefs/prefs.h"

namespace platform::location {

int authorizationStatusForBundleIdentifier(const std::string &bundleIdentifier) {
    const Value all = prefs::copyValue(kLocationDomain, kAuthorizationKey);
    const Value *status = all.get(bundleIdentifier);
    return status ? static_cast<int>(status->intValue(kAuthorizationNotDetermined)) : kAuthorizationNotDetermined;
}

bool setAuthorizationStatusForBundleIdentifier(int status, const std::string &bundleIdentifier, Error *error) {
    Value all = prefs::copyValue(kLocationDomain, kAuthorizationKey);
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
