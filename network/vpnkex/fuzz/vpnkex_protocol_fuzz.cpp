// A protocol configuration archive as a host or a saved configuration
// hands it over: decoded securely or refused, and what decodes builds the
// IKE and child configurations without a crash.
#include <cstdlib>
#include <span>

#include "network/vpnkex/ike_config.h"
#include "platform/log/log.h"
#include "platform/netext/protocol.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    platform::log::setStderrEnabled(false);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    auto protocol = platform::netext::JXVPNProtocolIKEv2::unarchive(std::span<const uint8_t>(data, size));
    if (!protocol) return 0;
    network::IKEv2Session session;
    session.protocol = protocol;
    session.server_address = "192.0.2.1";
    const platform::Value ike = network::ikev2_create_ike_cfg(session);
    const platform::Value child = network::ikev2_create_child_cfg(session);
    if (!ike.isDictionary() || !child.isDictionary()) std::abort();
    if (!ike.get("Proposals") || ike.get("Proposals")->empty()) std::abort();
    return 0;
}
