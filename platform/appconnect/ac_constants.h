#pragma once
// Names of the app-connectivity framework, shared by wrist apps and the
// daemon that carries their messages to the phone: services, entitlements,
// notifications and the error domain with its codes.

#include <cstdint>
#include <optional>

#include "platform/value/error.h"
#include "platform/value/value.h"

namespace platform::appconnect {

inline constexpr const char *kACServiceName = "com.ovrin.appchanneld";
inline constexpr const char *kACPrivateServiceName = "com.ovrin.appchanneld.private";

// Entitlements (a boolean reading YES).
inline constexpr const char *ACServiceIncreasedPriorityTrafficEntitlement =
    "com.ovrin.appchannel.increased-priority-traffic";
inline constexpr const char *ACServiceAlwaysReachableEntitlement = "com.ovrin.appchannel.always-reachable";
inline constexpr const char *ACPrivateServiceComplicationsManagerEntitlement =
    "com.ovrin.appchannel.private.complications-manager";
inline constexpr const char *ACPrivateServiceTestToolEntitlement = "com.ovrin.appchannel.private.test-tool";
// The entitlement that names a program's bundle identifier.
inline constexpr const char *kApplicationIdentifierEntitlement = "application-identifier";

// Named notifications.
inline constexpr const char *ACServiceListenerResumedNotification = "com.ovrin.appchannel.listener-resumed";
inline constexpr const char *ACPrivateServiceShouldConnectNotification = "com.ovrin.appchannel.private.should-connect";

inline constexpr const char *ACErrorDomain = "com.ovrin.appchannel.error";
enum ACErrorCode : int64_t {
    ACErrorGeneric = 7001,
    ACErrorNotReachable = 7007,
    ACErrorPayloadTooLarge = 7009,
    ACErrorFileAccessDenied = 7013,
    ACErrorDeliveryFailed = 7014,
    ACErrorInsufficientSpace = 7015,
    ACErrorTransferTimedOut = 7017,
};

Error acErrorWithCode(int64_t code);
Error acErrorWithCodeUserInfo(int64_t code, Value::Dictionary userInfo);
// The error a peer named by its code; none for 0.
std::optional<Error> acErrorFromReceivedCode(int64_t code);

// A compact one-line form of a collection (array, set or dictionary value),
// for logs.
std::string ACCompactStringFromCollection(const Value &collection);

}  // namespace platform::appconnect
