#pragma once
// The access decision: whether a process may use a service, in a fixed
// order of entitlements, overrides, delegation, defaults, the stored record
// and restrictions. Reply keys that are not set read as false.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/value/value.h"
#include "system/consent/client.h"
#include "system/consent/dispatch.h"
#include "system/consent/sync_actions.h"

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

// A wrist-app plug-in's request that the paired phone decides: Unknown
// (decide here, with the phone app's usage string when its placeholder
// has one), Denied, or ReQuery (the phone's answer is stored). Its
// sessions are kCNSDSyncSessionResult… values.
int32_t consentd_sync_slave_handle_bandkit_app(const Client &client, const std::string &service,
                                               const platform::Value &info, std::optional<std::string> &usage);

// The master's handling of a request forwarded to it: decided as the wrist
// app's proxy, and answered with an update whenever the decision queued none.
void consentd_sync_CNSAccessRequest(const CNSDSyncRequestAccessAction &action);

}  // namespace sys
