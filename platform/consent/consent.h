#pragma once
// The consent library: what a process asks consentd, the privacy consent
// service ("com.ovrin.consentd"). Callers of the manager's functions hold
// kConsentManagerEntitlement.

#include <optional>
#include <string>
#include <vector>

#include "platform/value/error.h"

namespace platform::consent {

inline constexpr const char *kConsentServiceName = "com.ovrin.consentd";
inline constexpr const char *kConsentManagerEntitlement = "com.ovrin.private.cns.manager";

// One stored decision: the service (for example "kCNSServiceKeyboardNetwork")
// and whether access was granted.
struct ConsentRecord {
    std::string service;
    bool granted = false;
};

// "CNSAccessCopyInformationForBundle": the records stored for the bundle
// identifier. None, with error, when consentd gave no answer (unreachable,
// or it refused the caller).
std::optional<std::vector<ConsentRecord>> accessCopyInformationForBundle(const std::string &bundleIdentifier,
                                                                         Error *error = nullptr);

}  // namespace platform::consent
