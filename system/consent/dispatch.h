#pragma once
// consentd's requests, routed by their "function". A refused request still
// gets its reply, with its keys unset.
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "platform/codesign/audit_token.h"
#include "platform/ipc/connection.h"
#include "platform/value/value.h"

namespace sys {

inline constexpr const char *kConsentServiceName = "com.ovrin.consentd";
inline constexpr const char *kCNSManagerEntitlement = "com.ovrin.private.cns.manager";
inline constexpr const char *kCNSPolicyOverrideEntitlement = "com.ovrin.private.cns.policy-override";
inline constexpr const char *kCNSAllowEntitlement = "com.ovrin.private.cns.allow";

// Who sent a request: the sender's audit token, as the connection took it,
// and its entitlements.
struct RequestPeer {
    platform::codesign::AuditToken token;
    std::function<bool(std::string_view)> hasEntitlement;
    // False once the sender's connection has gone (null: never).
    std::function<bool()> connectionAlive;
};

RequestPeer request_peer_of(const std::shared_ptr<platform::ipc::Connection> &connection);

// Runs the request and fills reply (a dictionary, perhaps carrying a reply
// context already).
void consentd_handle_request(const RequestPeer &peer, const platform::Value &message, platform::Value &reply);

// Runs the request that arrived on the connection and sends its reply there.
void consentd_dispatch_request(const std::shared_ptr<platform::ipc::Connection> &connection,
                               const platform::Value &message);

bool is_cns_manager(const RequestPeer &peer, std::string_view function);
bool has_policy_override_entitlement(const RequestPeer &peer);

}  // namespace sys
