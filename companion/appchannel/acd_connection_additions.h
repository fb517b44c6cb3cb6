#pragma once
// What appchanneld learns of a connection and of its relay service: the
// peer's bundle and communication identifiers (from its verified identity
// and the application registry only), its entitlements, and whether the
// relay's active device is connected. Also the object connection as a
// client's connection.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "companion/appchannel/acd_client.h"
#include "platform/proxy/connection.h"
#include "platform/relay/rly_service.h"

namespace companion {

// The boolean reading of an entitlement value: a number, or a string
// ("YES", "1", "true"); anything else is NO.
bool ac_valueBoolReading(const platform::Value &value);

// The peer's bundle identifier: the registry's record of the executable the
// peer runs, else the record its "application-identifier" entitlement
// names. A peer the registry does not know has none.
std::optional<std::string> ac_connectionBundleID(const platform::proxy::Connection &connection);
bool ac_connectionIsMalvinExtension(const platform::proxy::Connection &connection);
// For an extension, its companion app; for an app, its bundle identifier.
std::optional<std::string> ac_connectionCommunicationID(const platform::proxy::Connection &connection);
bool ac_connectionHasEntitlement(const platform::proxy::Connection &connection, std::string_view name);

bool isActiveDeviceConnected(const platform::relay::RLYService &service);

// A URL (path) ending in a directory separator.
std::string ac_URLWithLastPathComponentAsDirectory(const std::string &url);

// A client's connection over an object connection: the client interface
// remote, the daemon interface exported (calls move to the main queue).
// The daemon interface's exported object for a client.
platform::runtime::Id ACDMakeClientExport(std::weak_ptr<ACDClient> client);
std::shared_ptr<ACDClientConnection> ACDMakeClientConnection(std::shared_ptr<platform::proxy::Connection> connection);

}  // namespace companion
