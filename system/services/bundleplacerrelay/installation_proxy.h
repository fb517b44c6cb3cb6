#pragma once
// bundleplacerrelay: the installation proxy a paired host installs,
// upgrades, removes, looks up and browses apps through. Each host request
// is a dictionary with a "Command"; replies are status, progress and error
// dictionaries, sent as binary property lists.

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "platform/devservices/devservices.h"
#include "platform/value/value.h"

namespace sys {

inline constexpr const char *kInstallationProxyServiceName = "com.ovrin.mobile.installation_proxy";
inline constexpr const char *kBundlePlacementMetadataKey = "com.ovrin.bundle_placement.metadata";
inline constexpr const char *kInstallationProxyMediaFolder = "/var/mobile/Media";

// One host connection's state.
struct ip_connection_context {
    // Sends one reply to the host; false when it could not.
    std::function<bool(const platform::Value &)> send;
    // Set once a forwarded progress dictionary of the command under way
    // carried "Error".
    std::atomic<bool> errorSent{false};
    std::string clientName;
};

// Runs one host request, answering through the context.
void handle_command(ip_connection_context &context, const platform::Value &request);

// The check-in handler: serves requests until the host stops, then
// disconnects.
void handle_connection(const std::shared_ptr<platform::devservices::Connection> &connection,
                       const platform::Value &checkinInfo);

// The enumeration of Lookup and Browse: each listed app (and the metadata
// entry when asked) goes to the receiver in the registry's order.
using ip_app_receiver = std::function<void(const std::string &bundleID, platform::Value app)>;
void _MixApplicationInfo(const platform::Value &options, const std::string &clientName,
                         const ip_app_receiver &receiver);

// A string, or an array of only strings, as a list; nothing otherwise.
std::optional<std::vector<std::string>> _ArrayForThing(const platform::Value *thing);

// The device path under the media folder that a host's "PackagePath"
// names, when every component exists and none is a link or ".."; empty
// otherwise.
std::string ip_media_package_path(const std::string &packagePath);

}  // namespace sys
