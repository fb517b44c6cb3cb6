#pragma once
// The device's network interfaces and the paths traffic would take: the
// default path, or the path to one endpoint (optionally over a required
// interface), with its status, families, DNS, reason, scoped interface,
// whether addresses may be synthesized for it and its NAT64 prefixes.
//
// A process answers from the kernel (its routes, interfaces and MTUs) until
// a simulated network is set for it; then from that. An endpoint the
// simulation does not list takes the default path, unsatisfied when that
// path lacks the endpoint's family.

#include <cstdint>
#include <functional>
#include <memory>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/dispatch/queue.h"
#include "platform/value/value.h"

namespace platform::urlload {

enum NetworkPathStatus : uint32_t {
    kNetworkPathInvalid = 0,
    kNetworkPathSatisfied = 1,
    kNetworkPathUnsatisfied = 2,
    kNetworkPathSatisfiable = 3,
};

enum NetworkLinkType : int {
    kNetworkLinkOther = 0,
    kNetworkLinkWiFi = 1,
    kNetworkLinkCellular = 2,
    kNetworkLinkWired = 3,
    kNetworkLinkLoopback = 4,
};

struct NetworkInterfaceRecord {
    uint32_t index = 0;
    std::string name;
    int linkType = kNetworkLinkOther;
    uint32_t mtu = 0;
};

struct NetworkPathRecord {
    uint32_t status = kNetworkPathUnsatisfied;
    uint32_t scopedInterface = 0;  // index; 0 without one
    bool ipv4 = false, ipv6 = false, dns = false;
    std::string reason;
    bool synthesisEligible = false;
    std::vector<std::string> nat64Prefixes;  // "prefix/length"
};

std::vector<NetworkInterfaceRecord> networkInterfaces();
std::optional<NetworkInterfaceRecord> networkInterfaceWithIndex(uint32_t index);
std::optional<NetworkInterfaceRecord> networkInterfaceNamed(const std::string &name);

NetworkPathRecord evaluateDefaultPath();
// The endpoint is an address literal; requiredInterface 0 allows any.
NetworkPathRecord evaluateEndpointPath(const std::string &address, uint32_t requiredInterface = 0);

bool operator==(const NetworkPathRecord &a, const NetworkPathRecord &b);

// A watch on the path to an endpoint: the handler hears, on its queue, each
// path that differs from the one before. Paths of a simulated network are
// followed as the simulation changes; the kernel's are not.
class NetworkPathWatch {
  public:
    virtual ~NetworkPathWatch() = default;
    // No handler runs once it returns on the watch's queue.
    virtual void cancel() = 0;
};
using NetworkPathUpdateHandler = std::function<void(const NetworkPathRecord &path)>;
std::shared_ptr<NetworkPathWatch> watchEndpointPath(const std::string &address, uint32_t requiredInterface,
                                                    std::shared_ptr<dispatch::Queue> queue,
                                                    NetworkPathUpdateHandler handler);

struct SimulatedNetwork {
    std::vector<NetworkInterfaceRecord> interfaces;
    NetworkPathRecord defaultPath;
    std::map<std::string, NetworkPathRecord> endpoints;  // by address text
};
void setSimulatedNetwork(SimulatedNetwork network);
void clearSimulatedNetwork();

// Where corvel-networkd publishes a simulated network (its property-list
// form) in the network-configuration store; absent, the kernel's holds.
inline constexpr const char *kNetworkPathsStoreKey = "State:/Network/Global/Paths";

// The property-list form: {"Interfaces": [{"Index", "Name", "Type" ("WiFi",
// "Cellular", "Wired", "Loopback", other), "MTU"}], "DefaultPath": path,
// "Endpoints": {address: path}}, a path being {"Status", "Interface",
// "IPv4", "IPv6", "DNS", "Reason", "SynthesisEligible", "NAT64Prefixes"}.
// None for a value of another shape.
std::optional<SimulatedNetwork> simulatedNetworkFromValue(const Value &value);

}  // namespace platform::urlload
