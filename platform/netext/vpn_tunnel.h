#pragma once
// The VPN host's side of a tunnel plug-in: the tunnel record a host hands a
// plug-in as VPNTunnelRef, holding the host's services, and the functions a
// plug-in calls on it. A host fills the services it offers; a missing one
// answers as the host would when it cannot do the thing (false, nothing).
//
// Statuses, environment events and the keys of the network configuration
// entities a plug-in pushes are the host's, below.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/base/format.h"
#include "platform/log/log.h"
#include "platform/value/error.h"
#include "platform/value/value.h"

namespace platform::netext {

enum VPNTunnelStatus : int {
    kVPNTunnelStatusDisconnected = 0,
    kVPNTunnelStatusConnecting = 1,
    kVPNTunnelStatusConnected = 4,
    kVPNTunnelStatusReasserting = 5,
    kVPNTunnelStatusDisconnecting = 6,
};

enum VPNTunnelEvent : int {
    kVPNTunnelEventNetworkDetection = 1,
    kVPNTunnelEventWakeUp = 2,
    kVPNTunnelEventSleep = 3,
    kVPNTunnelEventSleepCanceled = 4,
    kVPNTunnelEventTransportUnavailable = 5,
    kVPNTunnelEventTransportAvailable = 6,
    kVPNTunnelEventSavedConfigurationChanged = 7,
    kVPNTunnelEventSavedVendorDataChanged = 8,
    kVPNTunnelEventSavedConfigurationNameChanged = 9,
};

// Entities of the pushed network configuration, and their keys.
inline constexpr const char *kVPNEntityIPv4 = "IPv4";
inline constexpr const char *kVPNEntityIPv6 = "IPv6";
inline constexpr const char *kVPNEntityDNS = "DNS";
inline constexpr const char *kVPNEntityVPN = "VPN";
inline constexpr const char *kVPNPropAddresses = "Addresses";
inline constexpr const char *kVPNPropSubnetMasks = "SubnetMasks";
inline constexpr const char *kVPNPropPrefixLength = "PrefixLength";
inline constexpr const char *kVPNPropOverridePrimary = "OverridePrimary";
inline constexpr const char *kVPNPropIncludedRoutes = "IncludedRoutes";
inline constexpr const char *kVPNPropDestinationAddress = "DestinationAddress";
inline constexpr const char *kVPNPropSubnetMask = "SubnetMask";
inline constexpr const char *kVPNPropGatewayAddress = "GatewayAddress";
inline constexpr const char *kVPNPropServerAddresses = "ServerAddresses";
inline constexpr const char *kVPNPropSupplementalMatchDomains = "SupplementalMatchDomains";
inline constexpr const char *kVPNPropRemoteAddress = "RemoteAddress";
inline constexpr const char *kVPNPropMTU = "MTU";

// A virtual network interface the host hands out for a tunnel.
class VirtualInterface {
  public:
    explicit VirtualInterface(std::string name) : name_(std::move(name)) {}
    const std::string &name() const { return name_; }

  private:
    std::string name_;
};
inline std::string JXVirtualInterfaceCopyName(const std::shared_ptr<VirtualInterface> &interface) {
    return interface ? interface->name() : std::string();
}

struct _VPNTunnel;
using VPNTunnelRef = _VPNTunnel *;
using VirtualInterfaceHandler = std::function<void(std::shared_ptr<VirtualInterface>)>;

// The host's services of one tunnel. Each is called on the plug-in's
// thread; a host that answers later does so through the plug-in's entry
// points or the handler it was given.
struct VPNTunnelServices {
    std::function<void(int status, const Error *error)> setStatus;
    std::function<void(int level, const std::string &message)> log;
    std::function<bool(const Value &request)> authenticate;
    std::function<bool()> clearConfiguration;
    std::function<bool(const Value &entities)> setConfigurationEntities;
    std::function<void(int result)> environmentEventComplete;
    std::function<bool(int type, uint64_t maxPendingPackets, VirtualInterfaceHandler handler)> openVirtualInterface;
};

// The host's tunnel agent, for hosts built around one: a message per host
// service. A plug-in's adapter (its own services, forwarding here) finds it
// on the tunnel record. What a message does is the host's; these defaults
// answer as a host that cannot do the thing.
class VPNTunnelAgent {
  public:
    virtual ~VPNTunnelAgent() = default;
    virtual void sendStatusWithDisconnectError(int /*status*/, int64_t /*disconnectError*/) {}
    virtual bool sendSetPersistentDataOfType(const Value & /*data*/, int /*type*/) { return false; }
    virtual Value copyPersistentDataOfType(int /*type*/) { return {}; }
    virtual void sendFetchCredentialCompleteWithStatusCredential(int /*status*/, const Value & /*credential*/) {}
    virtual bool sendSetConfigurationEntities(const Value & /*entities*/) { return false; }
    virtual bool sendSetDelegateInterface(int /*socket*/) { return false; }
    virtual void sendClearConfiguration() {}
    virtual bool sendIPCMessageWithType(const Value & /*message*/, int /*type*/) { return false; }
    virtual void sendEnvironmentEventComplete(int /*result*/) {}
    virtual Value copyConfigurationDictionary() { return {}; }
    virtual Value copyVendorData() { return {}; }
    virtual Value copyConfigurationName() { return {}; }
    virtual void incrementTransmittedPacketsBytesErrorsOutbound(uint64_t /*packets*/, uint64_t /*bytes*/,
                                                                uint64_t /*errors*/, bool /*outbound*/) {}
    // The handler gets the interface when the host has one; false: none coming.
    virtual bool sendVirtualInterfaceRequestWithTypeMaxPendingPacketsCompletionHandler(
        int /*type*/, uint64_t /*maxPendingPackets*/, VirtualInterfaceHandler /*handler*/) {
        return false;
    }
    // A plug-in shipped with the system logs to the VPN log, others to the
    // system log.
    virtual bool builtInPlugin() { return false; }
};

// The platform's VPN log.
const log::Handle &vpnLog();

struct _VPNTunnel {
    VPNTunnelServices services;
    // Filled by the host: where a credential prompt's answer goes (status 0
    // answered, 1 declined).
    std::function<void(int status, const Value &answer)> authenticateComplete;
    // Where a banner's answer goes (0 accepted, 1 declined).
    std::function<void(int status)> bannerComplete;
    // Passed back to what the plug-in asked the host for.
    void *pluginData = nullptr;
    // Set by a host built around an agent; the last field.
    std::shared_ptr<VPNTunnelAgent> agent;
};

// Log levels of VPNTunnelLog.
enum VPNTunnelLogLevel : int { kVPNLogProgress = 1, kVPNLogFailure = 2, kVPNLogDebug = 4 };

void VPNTunnelSetStatus(VPNTunnelRef tunnel, int status, const Error *error);
void VPNTunnelLogMessage(VPNTunnelRef tunnel, int level, const std::string &message);
// Debug lines (dumps of whole configurations) are formatted only while the
// process logs debug records.
template <class... A>
void VPNTunnelLog(VPNTunnelRef tunnel, int level, std::string_view fmt, const A &...args) {
    if (level == kVPNLogDebug && !log::debugEnabled()) return;
    VPNTunnelLogMessage(tunnel, level, platform::format(fmt, args...));
}
bool VPNTunnelAuthenticate(VPNTunnelRef tunnel, const Value &request);
bool VPNTunnelClearConfiguration(VPNTunnelRef tunnel);
bool VPNTunnelSetConfigurationEntities(VPNTunnelRef tunnel, const Value &entities);
void VPNTunnelEnvironmentEventComplete(VPNTunnelRef tunnel, int result);
bool JXVPNTunnelOpenVirtualInterface(VPNTunnelRef tunnel, int type, uint64_t maxPendingPackets,
                                     VirtualInterfaceHandler handler);

}  // namespace platform::netext
