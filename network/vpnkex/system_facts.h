#pragma once
// Facts of the system the plug-in asks about: interfaces (link type, Wi-Fi,
// cellular, addresses), NAT64 synthesis on an interface, the keychain's CA
// certificates, the provider
// entitlements a peer holds, and lists of where an object is scheduled on
// run loops.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/dispatch/runloop.h"
#include "platform/value/value.h"

namespace network {

// Link-layer types.
inline constexpr int kJXInterfaceTypeOther = 1;
inline constexpr int kJXInterfaceTypeEthernet = 6;
inline constexpr int kJXInterfaceTypeLoopback = 24;
inline constexpr int kJXInterfaceTypeCellular = 255;

bool JXIsInterfaceWIFI(const std::string &name);
// 0 when there is no such interface; Wi-Fi is an Ethernet type.
int JXGetInterfaceType(const std::string &name, bool *isEthernet, bool *isWiFi);
bool JXIsInterfaceCellular(const std::string &name);
// The interface's first address of family 2 or 30.
std::optional<std::string> JXCopyInterfaceAddress(const std::string &name, int family);

// With the NAT64 prefixes of the path over the interface.
std::optional<std::string> JXCopySynthesizedIPv6Address(const std::string &ipv4, uint32_t interfaceIndex);

// The persistent references of every certificate-authority certificate of
// the keychain; none when there is none or the keychain cannot answer.
std::optional<platform::Value::Array> JXCopyAllCACertificates();

// Provider entitlement bits.
enum : uint32_t {
    kJXEntitlementPacketTunnelProvider = 1,
    kJXEntitlementAppProxyProvider = 2,
    kJXEntitlementContentFilterProvider = 4,
    kJXEntitlementAppProxyProviderSystem = 8,
    kJXEntitlementDNSProxy = 16,
};
// The bits of an entitlement's array as a peer's IPC message carries it,
// else as a property list holds it (which knows no DNS proxy).
uint32_t JXGetEntitlement(const platform::Value *ipcArray, const platform::Value *plistArray);

// Where objects are scheduled: (object, run loop, mode) triples.
struct JXScheduleEntry {
    const void *object = nullptr;
    platform::dispatch::RunLoop *runLoop = nullptr;
    std::string mode;
};
using JXScheduleList = std::vector<JXScheduleEntry>;
// A null object, run loop or mode matches any.
bool JXIsScheduled(const void *object, const platform::dispatch::RunLoop *runLoop, const std::string *mode,
                   const JXScheduleList &list);
void JXSchedule(const void *object, platform::dispatch::RunLoop *runLoop, std::string mode, JXScheduleList *list);
// True when one was removed (every match with all).
bool JXUnschedule(const void *object, const platform::dispatch::RunLoop *runLoop, const std::string *mode,
                  JXScheduleList *list, bool all);
// Wakes the run loop that serves the object.
void JXWakeup(const void *object, const platform::dispatch::RunLoopSource *source, const JXScheduleList *list);

}  // namespace network
