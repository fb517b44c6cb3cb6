#pragma once
// Installing and removing apps as an installer does it, with progress, and
// the registry's apps as proxies that answer their properties by name.
//
// A package is an app bundle folder ("<name>.app"), a folder holding
// "Payload/<name>.app", or a ZIP archive of the latter. Its bundle is copied
// to a new folder under "/var/containers/Bundle/Application", its
// Info.plist read (CFBundleIdentifier is required), and the app registered.
// Progress dictionaries {"Status": step, "PercentComplete": n} go to the
// handler on the calling thread as the steps are made.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/appregistry/app_registry.h"
#include "platform/value/error.h"
#include "platform/value/value.h"

namespace platform::appregistry {

// Bundle kinds of enumerateBundlesOfKind.
inline constexpr int64_t kBundleKindApplications = 0;
inline constexpr int64_t kBundleKindVPNPlugins = 5;
inline constexpr const char *kBundleTypeVPNPlugin = "VPNPlugin";
// Install types of placeholders demoted to make room.
inline constexpr int64_t kInstallTypeDemoted = 7;
inline constexpr int64_t kInstallTypeDemotedByUser = 8;

using ProgressHandler = std::function<void(const Value &progress)>;

// options: a dictionary or null (no options at all).
bool installPackageWithOptions(const std::string &devicePath, const Value &options, const ProgressHandler &progress,
                               Error *error = nullptr);
bool uninstallApplicationWithOptions(const std::string &bundleID, const Value &options, const ProgressHandler &progress,
                                     Error *error = nullptr);

// Kind 0: every app (not VPN plug-ins); kind 5: VPN plug-ins; others: none.
std::vector<ApplicationRecord> enumerateBundlesOfKind(int64_t kind, Error *error = nullptr);

// An app as the registry knows it, with its Info.plist (read once, on
// first use).
class ApplicationProxy {
  public:
    explicit ApplicationProxy(ApplicationRecord record) : record_(std::move(record)) {}
    const ApplicationRecord &record() const { return record_; }
    // The property of that name: nothing when the proxy has no such
    // property, a null value when it has one without a value.
    std::optional<Value> valueForProperty(std::string_view name) const;
    // The whole Info.plist (a dictionary; empty when it cannot be read).
    const Value &infoDictionary() const;
    // The registry's static usage (the bundle) and dynamic usage (the data
    // container's files).
    std::optional<int64_t> staticDiskUsage() const;
    std::optional<int64_t> dynamicDiskUsage() const;
    bool isContainerized() const;
    // The bundle container: the folder holding the bundle.
    std::string bundleContainerPath() const;

  private:
    ApplicationRecord record_;
    mutable std::optional<Value> info_;
};

// The installation library's capability check: {"CapabilitiesMatch": bool,
// "MissingCapabilities": [names]} against the device's facts; nothing when
// the capabilities are neither an array nor a dictionary of strings.
std::optional<Value> BundlePlacementCheckCapabilitiesMatch(const Value &capabilities, const Value &options);

}  // namespace platform::appregistry
