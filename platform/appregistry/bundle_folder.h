#pragma once
// App bundles in the application folders: where a record's bundle folder
// lies on this machine, and a record made from an installed bundle. A
// bundle folder is outside input: it counts only when it resolves, links
// and ".." followed, inside one of kApplicationFolders under the data root.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/appregistry/app_registry.h"
#include "platform/value/error.h"

namespace platform::appregistry {

// The file-system path of a device bundle folder, resolved; none when it
// is no folder or lies outside the application folders.
std::optional<std::string> resolveBundleFolder(const std::string &bundleFolder);
// The same against application folders resolved once (resolvedApplicationFolders),
// for a caller that checks many bundles.
std::vector<std::string> resolvedApplicationFolders();
std::optional<std::string> resolveBundleFolderIn(const std::string &bundleFolder,
                                                 const std::vector<std::string> &applicationFolders);

// A record for the bundle at the device folder: its identifier and display
// name (display name, else name) from its Info.plist, the folder, the given
// type, and the program its "CFBundleExecutable" names (the file's path on
// this machine, as the shell starts it). None, with the error, when the
// folder is refused, its Info.plist has no identifier, or any of this is
// not UTF-8.
std::optional<ApplicationRecord> applicationRecordForBundleFolder(const std::string &bundleFolder,
                                                                  const std::string &bundleType, Error *error = nullptr);

// Whether every text of the value (strings, dictionary keys) is UTF-8. The
// registries are written whole at each change as property lists: a record
// with other text would have every later write refused.
bool holdsOnlyUTF8(const Value &value);

// The record's bundle as a file URL ("file://" the resolved folder "/");
// none when its folder does not resolve.
std::optional<std::string> bundleURLOfRecord(const ApplicationRecord &record);
// The entitlements the app's code signature grants its executable; empty
// when it has no executable or no valid signature.
Value::Dictionary entitlementsOfRecord(const ApplicationRecord &record);

// The record's home-screen icon of a variant: "Icon-<variant>.png" in its
// bundle folder, read whole (at most kMaxIconDataSize bytes) without
// following a link; none when it has none.
inline constexpr size_t kMaxIconDataSize = 1024 * 1024;
std::optional<std::vector<uint8_t>> iconDataOfRecordForVariant(const ApplicationRecord &record, int64_t variant);

// Keys of a plug-in's information.
inline constexpr const char *kPluginContainingAppIdentifierKey = "ContainingAppIdentifier";
inline constexpr const char *kPluginContainingAppPathKey = "ContainingAppPath";
inline constexpr const char *kPluginIdentifierKey = "PluginIdentifier";
inline constexpr const char *kPluginPathKey = "PluginPath";
// For the executable of an installed extension, its plug-in information:
// its identifier and resolved folder, its containing app's identifier and
// resolved folder (each when known). None for any other executable.
std::optional<Value> pluginInformationForExecutable(const std::string &executable);
std::optional<Value> pluginInformationOfRecord(const ApplicationRecord &record);

// Discovery of installed plug-ins by their attributes: those of each are
// its Info.plist's "QFExtension" "QFExtensionAttributes" entries, with
// kPluginExtensionPointNameKey its "QFExtensionPointIdentifier" and
// kPluginBundleIdentifierKey its identifier. The attribute dictionaries of
// the plug-ins that hold every entry of matching; empty (with error) when
// the registry cannot be asked.
inline constexpr const char *kPluginExtensionPointNameKey = "QFExtensionPointName";
inline constexpr const char *kPluginBundleIdentifierKey = "QFBundleIdentifier";
std::vector<Value> discoverPlugins(const Value::Dictionary &matching, Error *error = nullptr);

}  // namespace platform::appregistry
