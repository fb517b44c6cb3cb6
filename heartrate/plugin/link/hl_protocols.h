#pragma once
// The link between the plug-in and the health daemon: one object-proxy
// connection to the daemon's service kVigorliteServiceName. The daemon calls
// AEHLPlugin on the plug-in's exported object; the plug-in calls
// AEHLVigorlite (which adopts AEPluginRegistration and AEPluginLookup) on
// the daemon. Every call is one-way but disableLarkspinAndReceiveSummary:
// and the two lookups, which reply. Numbers cross at the widths declared
// here (platform/proxy/typed_values.h).
//
// Who may speak: the plug-in takes commands from, and reports to, only a
// peer whose program holds kHealthDaemonEntitlement (health_daemon_trust.h);
// the daemon serves only the plug-in host (kPlugInHostEntitlement) and
// answers AEPluginLookup only to test tools holding kPlaybackEntitlement.

#include <memory>

#include "platform/proxy/interface.h"

namespace heartrate {

inline constexpr const char *kVigorliteServiceName = "com.ovrin.vigorlited.aeplugin";
inline constexpr const char *kHealthDaemonEntitlement = "com.ovrin.vigorlited.health-daemon";
inline constexpr const char *kPlugInHostEntitlement = "com.ovrin.vigorlited.aeplugin-host";
inline constexpr const char *kPlaybackEntitlement = "com.ovrin.PulseSensorPlugin.playback";

inline constexpr const char *kAEHLPluginProtocol = "AEHLPlugin";
inline constexpr const char *kAEPluginRegistrationProtocol = "AEPluginRegistration";
inline constexpr const char *kAEPluginLookupProtocol = "AEPluginLookup";
inline constexpr const char *kAEHLVigorliteProtocol = "AEHLVigorlite";

// The interfaces, with the classes their object arguments may be.
std::shared_ptr<platform::proxy::Interface> makeAEHLPluginInterface();
std::shared_ptr<platform::proxy::Interface> makeAEHLVigorliteInterface();
std::shared_ptr<platform::proxy::Interface> makeAEPluginLookupInterface();

}  // namespace heartrate
