/*
 * Forwards a plug-in's calls to the callbacks in the tunnel record's services, checking first that
 * both the record and the callback are there. A call without its callback does nothing or gives
 * false, except that log messages go to the process's own log instead. The callbacks run directly
 * on the caller's thread.
 */
#include "platform/netext/vpn_tunnel.h"

#include "platform/log/log.h"

namespace platform::netext {

namespace {
const log::Handle kLog("com.ovrin.platform.netext", "tunnel");
}

const log::Handle &vpnLog() {
    static const log::Handle handle("com.ovrin.platform.netext", "vpn");
    return handle;
}

void VPNTunnelSetStatus(VPNTunnelRef tunnel, int status, const Error *error) {
    if (tunnel && tunnel->services.setStatus) tunnel->services.setStatus(status, error);
}

void VPNTunnelLogMessage(VPNTunnelRef tunnel, int level, const std::string &message) {
    if (tunnel && tunnel->services.log) {
        tunnel->services.log(level, message);
        return;
    }
    // Levels are compared as whole values, not as bits: 6 matches neither test and is logged as
    // info.
    if (level == kVPNLogFailure) kLog.error("%s", message);
    else if (level == kVPNLogDebug) kLog.debug("%s", message);
    else kLog.info("%s", message);
}

bool VPNTunnelAuthenticate(VPNTunnelRef tunnel, const Value &request) {
    return tunnel && tunnel->services.authenticate && tunnel->services.authenticate(request);
}

bool VPNTunnelClearConfiguration(VPNTunnelRef tunnel) {
    return tunnel && tunnel->services.clearConfiguration && tunnel->services.clearConfiguration();
}

bool VPNTunnelSetConfigurationEntities(VPNTunnelRef tunnel, const Value &entities) {
    return tunnel && tunnel->services.setConfigurationEntities && tunnel->services.setConfigurationEntities(entities);
}

void VPNTunnelEnvironmentEventComplete(VPNTunnelRef tunnel, int result) {
    if (tunnel && tunnel->services.environmentEventComplete) tunnel->services.environmentEventComplete(result);
}

bool JXVPNTunnelOpenVirtualInterface(VPNTunnelRef tunnel, int type, uint64_t maxPendingPackets,
                                     VirtualInterfaceHandler handler) {
    // Without the service the handler is destroyed uncalled, so false is the only answer the
    // plug-in gets.
    return tunnel && tunnel->services.openVirtualInterface &&
           tunnel->services.openVirtualInterface(type, maxPendingPackets, std::move(handler));
}

}  // namespace platform::netext
