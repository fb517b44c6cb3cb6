#pragma once
// The protected services consentd knows, each with the keys that steer its
// decision, prompt and access changes. Boolean keys count by presence.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/value/value.h"

namespace sys {

inline constexpr const char *kCNSServiceAll = "kCNSServiceAll";
inline constexpr const char *kCNSClientAll = "kCNSClientAll";

// Keys of a service's dictionary.
inline constexpr const char *kServicePurposeKey = "purpose-key";
inline constexpr const char *kServiceSecondaryPurposeKey = "secondary-purpose-key";
inline constexpr const char *kServiceMinimumSDKVersion = "minimum-sdk-version";
inline constexpr const char *kServiceUseDefaultPurposeString = "use-default-purpose-string";
inline constexpr const char *kServiceSandboxExtension = "sandbox-extension";
inline constexpr const char *kServiceSandboxOperationForDelegation = "sandboxOperationForDelegation";
inline constexpr const char *kServiceDefaultAllow = "default-allow";
inline constexpr const char *kServiceDefaultAllowWhitelist = "default-allow-whitelist";
inline constexpr const char *kServiceDisableAlert = "disable-alert";
inline constexpr const char *kServiceAlertInfoString = "alert-info-string";
inline constexpr const char *kServiceRevocable = "revocable";
inline constexpr const char *kServiceDisallowedOnPlatform = "disallowed-on-platform";
inline constexpr const char *kServiceUnrestrictedCheckAuditToken = "unrestricted-CheckAuditToken";
inline constexpr const char *kServiceTrackAccessTimes = "track-access-times";

// The SDK from which a purpose string is required when the service names none.
inline constexpr uint64_t kDefaultMinimumSDKVersion = 0xa0000;

// The service's dictionary; null for a name that is not a service.
const platform::Value *service_info(std::string_view service);

// Every service name, in table order.
const std::vector<std::string> &service_names();

}  // namespace sys
