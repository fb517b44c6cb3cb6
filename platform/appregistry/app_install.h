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
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/appregistry/app_registry.h"
#include "platform/value/error.h"
#include "platform/value/value.h"

namespace platform::bundle {
class Bundle;
}

namespace platform::appregistry {

// Bundle kinds of enumerateBundlesOfKind.
inline constexpr int64_t kBundleKindApplications = 0;
inline constexpr int64_t kBundleKindVPNPlugins = 5;
inline constexpr const char *kBundleTypeVPNPlugin = "VPNPlugin";
// Install types of placeholders demoted to make room.
inline constexpr int64_t kInstallTypeDemoted = 7;
inline constexpr int64_t kInstallTypeDemotedByUser = 8;

using ProgressHandler = std::function<void(const Value &progress)>;

// Install options. A customer package is a bundle; a placeholder package
// is a bundle folder standing in for an app whose real bundle comes later
// (it is recorded as a placeholder, its store metadata kept beside it).
inline constexpr const char *kInstallOptionInstallType = "InstallType";
inline constexpr const char *kInstallOptionPackageType = "PackageType";
inline constexpr const char *kPackageTypeCustomer = "Customer";
inline constexpr const char *kPackageTypePlaceholder = "Placeholder";
inline constexpr const char *kInstallOptionVerifyForMigrator = "VerifyForMigrator";
inline constexpr const char *kInstallOptionSkipBlacklist = "SkipBlacklist";
// When given, the package's bundle must have this identifier.
inline constexpr const char *kInstallOptionBundleIdentifier = "CFBundleIdentifier";
// Data: the store's metadata property list, kept as kStoreMetadataFileName.
inline constexpr const char *kInstallOptionStoreMetadata = "StoreMetadata";
inline constexpr const char *kStoreMetadataFileName = "MelistoMetadata.plist";
// The install type of an app carried over from an older system's layout.
inline constexpr int64_t kInstallTypeMigrated = 6;
// A failed install's progress dictionary holds these.
inline constexpr const char *kProgressErrorKey = "Error";
inline constexpr const char *kProgressErrorDescriptionKey = "ErrorDescription";
inline constexpr const char *kProgressErrorDetailKey = "ErrorDetail";
// The package is not newer than the copy built into the system.
inline constexpr const char *kErrorApplicationAlreadyInstalled = "ApplicationAlreadyInstalled";

// The entitlement listing an app's group identifiers.
inline constexpr const char *kApplicationGroupsEntitlement = "com.ovrin.security.application-groups";

// options: a dictionary or null (no options at all). The app's data
// container (class 2) comes from the container manager when it answers, its
// group containers from the groups its signature's entitlements list;
// a package folder's store metadata items go with the bundle. A package
// whose bundle is not newer (CFBundleVersion) than a system app of the same
// identifier is refused with kErrorApplicationAlreadyInstalled.
bool installPackageWithOptions(const std::string &devicePath, const Value &options, const ProgressHandler &progress,
                               Error *error = nullptr);
bool uninstallApplicationWithOptions(const std::string &bundleID, const Value &options, const ProgressHandler &progress,
                                     Error *error = nullptr);

// The installer's safe harbors: a removed app's data kept at a harbor
// path, registered by identifier with its container type (2: app data).
// The harbor must be a folder. Kept in kSafeHarborFile.
inline constexpr const char *kSafeHarborFile = "/var/mobile/Library/AppRegistry/SafeHarbors.plist";
bool createSafeHarborWithIdentifierContainerTypeAndMigrateDataFrom(const std::string &identifier,
                                                                   int64_t containerType, const std::string &harbor,
                                                                   const Value &options, Error *error = nullptr);
// identifier → {"Path", "ContainerType"}.
Value::Dictionary safeHarbors();

// Kind 0: every app (not VPN plug-ins); kind 5: VPN plug-ins; others: none.
std::vector<ApplicationRecord> enumerateBundlesOfKind(int64_t kind, Error *error = nullptr);

// An app as the registry knows it, with its Info.plist (read on first use,
// as it is on disk then).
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
    mutable std::shared_ptr<bundle::Bundle> bundle_;
    mutable bool opened_ = false;
};

// The installation library's capability check: {"CapabilitiesMatch": bool,
// "MissingCapabilities": [names]} against the device's facts; nothing when
// the capabilities are neither an array nor a dictionary of strings.
std::optional<Value> BundlePlacementCheckCapabilitiesMatch(const Value &capabilities, const Value &options);

}  // namespace platform::appregistry
