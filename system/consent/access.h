#pragma once
// The access decision: whether a process may use a service, in a fixed
// order of entitlements, overrides, delegation, defaults, the stored record
// and restrictions. Reply keys that are not set read as false.
#include <memory>

#include "platform/value/value.h"
#include "system/consent/client.h"
#include "system/consent/dispatch.h"

namespace sys {

inline constexpr const char *kCNSAllowOverridableEntitlement = "com.ovrin.private.cns.allow.overridable";
inline constexpr const char *kCNSSystemEntitlement = "com.ovrin.private.cns.system";
inline constexpr const char *kCNSDelegatedServicesEntitlement = "com.ovrin.cns.delegated-services";
inline constexpr const char *kHomedeckDomain = "com.ovrin.homedeck";
inline constexpr const char *kParentalControlsCapabilitiesKey = "HDParentalControlsCapabilities";
// The consent framework whose string tables the prompt is made of.
inline constexpr const char *kCNSFrameworkPath = "/System/Library/PrivateFrameworks/CNS.framework";
// consentd's settings: how long an unanswered prompt stays up (seconds).
inline constexpr const char *kConsentdPreferencesDomain = "com.ovrin.consentd";
inline constexpr const char *kPromptTimeoutKey = "PromptTimeout";
inline constexpr int64_t kDefaultPromptTimeoutSeconds = 120;

void handle_CNSAccessRequest(const RequestPeer &peer, const platform::Value &request, platform::Value &reply);
// client: given by a caller deciding for a wrist app; null for IPC requests.
void do_CNSAccessRequest(const RequestPeer &peer, const platform::Value &request,
                         const std::shared_ptr<Client> &client, platform::Value &reply, bool *sync_sent);

bool issue_service_extension(const std::string &service, platform::Value &reply);

}  // namespace sys
