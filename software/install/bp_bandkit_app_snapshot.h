#pragma once
// A snapshot of an installed app's wrist app: a hard-linked copy (or a
// placeholder of Info.plist and icons) under "Payload", the containing
// app's Info.plist, localised display strings and icons as its companion
// placeholder, and the store metadata of a full snapshot.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "software/install/bp_error.h"

namespace software {

class BPBundleContainer;
class BPEmbeddedZidizBundle;
class BPExecutableBundle;

inline constexpr const char *kBPBandkitSnapshotInfoDiskUsageBytes = "DiskUsageBytes";
inline constexpr const char *kBPBandkitSnapshotOptionCreatePlaceholder = "CreatePlaceholderOption";
inline constexpr const char *kBPBandkitSnapshotOptionMaxBDKAppVersion = "MaxBDKVersion";
inline constexpr const char *kBPCompanionPlaceholderDirectoryName = "com.ovrin.bundleplacement.companion_placeholder";

class BPBandkitAppSnapshot {
  public:
    BPBandkitAppSnapshot(std::string bundleID, std::string destURL, bool onlyV1, bool placeholderOnly);

    bool createSnapshotWithError(Error *error);

    bool onlyV1() const { return onlyV1_; }
    bool placeholderOnly() const { return placeholderOnly_; }
    bool identifierLocked = false;
    const std::optional<Value::Dictionary> &resultDict() const { return resultDict_; }
    const std::string &bundleID() const { return bundleID_; }
    const std::optional<std::string> &bandkitAppBundleID() const { return bandkitAppBundleID_; }
    const std::string &destURL() const { return destURL_; }
    uint64_t diskUsage() const { return diskUsage_; }

    bool _createSnapshotWithError(Error *error);
    std::shared_ptr<BPEmbeddedZidizBundle> _bdkBundleForAppContainerError(BPBundleContainer &container, Error *error);
    bool _createCompanionAppPlaceholderForAppError(BPExecutableBundle &app, Error *error);
    bool _createPlaceholderForAppAtURLError(BPExecutableBundle &app, const std::string &url, Error *error);
    bool _hardLinkCopyURLToURLDiskUsageError(const std::string &from, const std::string &to, uint64_t *diskUsage,
                                             Error *error);
    static std::vector<std::string> _iconNamesForApp(const BPExecutableBundle &app);
    static std::vector<std::string> _iconFileNamesForName(const std::string &name);
    static void _copyAppIconsFromBundleToPlaceholder(const BPExecutableBundle &app, const std::string &placeholder);
    // The wrist app's placeholder Info.plist from its kept keys.
    static Value::Dictionary placeholderInfoPlist(const std::string &identifier, const std::optional<Value::Dictionary> &subset,
                                                  const std::vector<std::string> &iconNames);

  private:
    bool onlyV1_, placeholderOnly_;
    std::optional<Value::Dictionary> resultDict_;
    std::string bundleID_;
    std::optional<std::string> bandkitAppBundleID_;
    std::string destURL_;
    uint64_t diskUsage_ = 0;
};

}  // namespace software
