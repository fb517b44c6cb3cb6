#pragma once
// Record changes: access set and reset on request with the clients whose
// access changed terminated, service overrides, the policies an app
// declares for its extensions, and pruning of clients that are gone.
#include <cstdint>
#include <string>

#include "platform/value/value.h"
#include "system/consent/dispatch.h"

namespace sys {

// Why a client whose access changed is ended: the consent service's reason
// namespace, and flags for no crash report and a one-time failure.
inline constexpr uint32_t kConsentTerminationNamespace = 11;
inline constexpr uint64_t kConsentTerminationFlags = 0x81;

// Ends the running app (a bundle client, for a service that is not
// revocable) and stops its plug-ins.
void terminate_client_for_service_change(const std::string &service, const std::string &client, int64_t client_type);
// service may be kCNSServiceAll and client kCNSClientAll. True when it failed.
bool reset_access(const std::string &service, const std::string &client, int64_t client_type);
// True when it failed.
bool set_service_override(const std::string &service, bool override_);

void handle_CNSAccessSetInternal(const RequestPeer &peer, const platform::Value &request, platform::Value &reply);
void handle_CNSAccessSetOverride(const RequestPeer &peer, const platform::Value &request, platform::Value &reply);
void handle_CNSAccessResetInternal(const RequestPeer &peer, const platform::Value &request, platform::Value &reply);
void handle_CNSAccessDeclarePolicy(const RequestPeer &peer, const platform::Value &request, platform::Value &reply);
void handle_CNSAccessSelectPolicyForExtensionWithIdentifier(const RequestPeer &peer, const platform::Value &request,
                                                            platform::Value &reply);
void handle_CNSAccessResetPoliciesExcept(const RequestPeer &peer, const platform::Value &request,
                                         platform::Value &reply);

// Removes the rows of clients that are gone: path clients whose file no
// longer exists, bundle clients the app registry no longer holds.
void prune_database();
// The row closure of the pruning query; on the database queue.
void prune_client_if_gone(const std::string &client, int64_t client_type);

}  // namespace sys
