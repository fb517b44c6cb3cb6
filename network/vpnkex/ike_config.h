#pragma once
// The IKE and child configuration dictionaries the IKE engine takes, built
// from a tunnel's protocol configuration.

#include <cstdint>
#include <optional>
#include <string_view>

#include "network/vpnkex/session.h"

namespace network {

struct IKEv2DPDAttributes {
    uint32_t retries = 0;
    uint32_t retryIntervalMilliseconds = 0;
    uint32_t intervalSeconds = 0;
};
// The dead-peer settings of a rate; none where dead-peer detection does not apply.
std::optional<IKEv2DPDAttributes> ikev2_dpd_attributes(int rate, bool onWake, bool nat);
// "IDUserFQDN", "IDAddress" or "IDFQDN".
const char *ikev2_identifier_type(std::string_view identifier);

// Null when the configuration cannot be built.
Value ikev2_create_ike_cfg(const IKEv2Session &session);
Value ikev2_create_child_cfg(const IKEv2Session &session);
// A copy safe to log: every secret value replaced by "<*****>".
Value ikev2_masked_cfg(const Value &configuration);

}  // namespace network
