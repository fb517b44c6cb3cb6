#pragma once
// Location authorisation per bundle identifier (0 not determined,
// 1 restricted, 2 denied, 3 and above authorised), whether location services
// for alarms are on and whether the device can do location alarms at all:
// settings of "com.ovrin.location", which the control sets.

#include <string>

#include "platform/value/error.h"

namespace platform::location {

inline constexpr const char *kLocationDomain = "com.ovrin.location";
inline constexpr const char *kAuthorizationKey = "Authorization";
inline constexpr const char *kAlarmServicesKey = "LocationServicesForAlarms";
inline constexpr const char *kLocationAlarmsSupportedKey = "LocationAlarmsSupported";

enum AuthorizationStatus : int {
    kAuthorizationNotDetermined = 0,
    kAuthorizationRestricted = 1,
    kAuthorizationDenied = 2,
    kAuthorizationAuthorizedAlways = 3,
    kAuthorizationAuthorizedWhenInUse = 4,
};

int authorizationStatusForBundleIdentifier(const std::string &bundleIdentifier);
bool setAuthorizationStatusForBundleIdentifier(int status, const std::string &bundleIdentifier,
                                               Error *error = nullptr);
// On unless set off.
bool locationServicesEnabledForAlarms();
bool deviceSupportsLocationAlarms();

}  // namespace platform::location
