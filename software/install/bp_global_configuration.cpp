#include "software/install/bp_global_configuration.h"

#include <algorithm>

#include "platform/devicefacts/device_facts.h"
#include "platform/devicefacts/os_variant.h"
#include "platform/paths/paths.h"
#include "platform/prefs/prefs.h"
#include "platform/volume/volume.h"
#include "software/install/bp_file_manager.h"
#include "software/install/bp_log.h"
#include "software/install/bp_process_utilities.h"

namespace software {
namespace {

using platform::Value;

constexpr uint64_t kCodeSigningEnforcementFlag = 0x1000;

std::mutex &lookupMutex() {
    static auto *m = new std::mutex;
    return *m;
}

BPGlobalConfiguration::GroupContainerLookup &groupLookup() {
    static auto *l = new BPGlobalConfiguration::GroupContainerLookup;
    return *l;
}

std::string directoryURL(std::string path) {
    if (path.empty() || path.back() != '/') path += '/';
    return path;
}

std::string trimmedPath(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

std::set<std::string> keysOf(const BPBundleInfoMap &map) {
    std::set<std::string> keys;
    for (const auto &[key, value] : map) keys.insert(key);
    return keys;
}

}  // namespace

BPGlobalConfiguration &BPGlobalConfiguration::sharedInstance() {
    static auto *instance = new BPGlobalConfiguration;
    return *instance;
}

void BPGlobalConfiguration::setSystemGroupContainerLookup(GroupContainerLookup lookup) {
    std::lock_guard l(lookupMutex());
    groupLookup() = std::move(lookup);
}

BPGlobalConfiguration::BPGlobalConfiguration() {
    const Value lower = platform::prefs::copyValue(kBPInstallationPreferences, "LowerInstallPriority");
    if (!lower.isNull()) {
        lowerInstallPriority_ = lower.boolValue();
        if (!lowerInstallPriority_)
            BP_LOG_NOTICE("Not running installation at background priority because of a set default");
    }
    if (platform::prefs::copyValue(kBPInstallationPreferences, "SkipDeviceFamilyCheck").boolValue()) {
        skipDeviceFamilyCheck_ = true;
        BP_LOG_NOTICE("Skipping device family check because of a set default");
    }
    if (platform::prefs::copyValue(kBPInstallationPreferences, "SkipThinningCheck").boolValue()) {
        skipThinningCheck_ = true;
        BP_LOG_NOTICE("Skipping device thinning check because of a set default");
    }
    const int64_t simultaneous =
        platform::prefs::copyValue(kBPInstallationPreferences, "SimultaneousInstallsNumber").intValue(0);
    if (simultaneous >= 1 && simultaneous <= INT32_MAX) {
        nSimultaneousInstallations_ = static_cast<int32_t>(simultaneous);
        BP_LOG_NOTICE("Setting simultaneous installations allowed to %ld", static_cast<long>(simultaneous));
    }
}

std::string BPGlobalConfiguration::appwrightdPath() const {
    return directoryURL(platform::paths::resolve("/private/var/appwrightd"));
}
std::string BPGlobalConfiguration::mobilePath() const {
    return directoryURL(platform::paths::resolve("/private/var/mobile"));
}
std::string BPGlobalConfiguration::rootPath() const { return directoryURL(platform::paths::root()); }

bool BPGlobalConfiguration::codeSigningEnforcementIsDisabled() {
    std::lock_guard l(lock_);
    if (codeSigningDisabled_) return *codeSigningDisabled_;
    if (platform::prefs::copyValue(kBPInstallationPreferences, "FakeCodeSigningNotDisabled").boolValue()) {
        BP_LOG_NOTICE("Pref set to ignore code signing enforcement boot-args");
        codeSigningDisabled_ = false;
        return false;
    }
    const auto status = platform::devicefacts::uintAnswer("CodeSigningStatus");
    codeSigningDisabled_ = status && !(*status & kCodeSigningEnforcementFlag);
    return *codeSigningDisabled_;
}

void BPGlobalConfiguration::reReadCodeSigningEnforcement() {
    std::lock_guard l(lock_);
    codeSigningDisabled_.reset();
}

bool BPGlobalConfiguration::isInternalImageType() {
    std::call_once(internalOnce_, [this] { internal_ = platform::osvariant::hasInternalContent("com.ovrin.bundleplacerd"); });
    return internal_;
}

bool BPGlobalConfiguration::allowDeletableSystemApps() {
    std::call_once(deletableOnce_, [this] {
        if (BPFileManager::defaultManager().itemExistsAtURL(disableSystemAppDeletionCanaryFile())) {
            BP_LOG_NOTICE("SAD canary file exists. No system apps will be deletable");
            deletable_ = false;
        }
    });
    return deletable_;
}

std::string BPGlobalConfiguration::lockedDirectory(const std::string &path, int protectionClass, const char *message) {
    std::lock_guard l(lock_);
    Error error;
    if (!BPFileManager::defaultManager().createDirectoryAtURLWithIntermediateDirectoriesModeClassError(
            path, true, 0755, protectionClass, &error))
        BPLog(kBPLogError, "BPGlobalConfiguration", message, path, error);
    return path;
}

std::string BPGlobalConfiguration::dataDirectory() {
    return lockedDirectory(dataDirectoryPath(), 4, "Failed to create data dir at \"%@\": %@");
}

std::string BPGlobalConfiguration::cachesDirectory() {
    return lockedDirectory(appwrightdPath() + "Library/Caches", -1, "Failed to create data dir at \"%@\": %@");
}

std::string BPGlobalConfiguration::stagingRoot() {
    std::lock_guard l(lock_);
    return lockedDirectory(cachesDirectory() + "/com.ovrin.mobile.appwrightd.staging", 4,
                           "Failed to create staging root at \"%@\": %@");
}

std::string BPGlobalConfiguration::logDirectory() {
    const std::string path = appwrightdPath() + "Library/Logs/BundlePlacement";
    Error error;
    if (!BPFileManager::defaultManager().createDirectoryAtURLWithIntermediateDirectoriesModeClassError(path, true, 0755,
                                                                                                      4, &error))
        BP_LOG_ERROR("Failed to create log directory at \"%@\": %@", path, error);
    return path;
}

std::optional<std::string> BPGlobalConfiguration::helperLogDirectory() {
    if (!helperLogDirectory_) {
        uint64_t word = 1;
        std::optional<std::string> path;
        {
            std::lock_guard l(lookupMutex());
            if (groupLookup()) path = groupLookup()(kBPHelperLogsGroup, &word);
        }
        if (!path) {
            BP_LOG_ERROR("Failed to retrieve system group container: %llu", static_cast<unsigned long long>(word));
            return std::nullopt;
        }
        helperLogDirectory_ = trimmedPath(*path) + "/Library/Logs";
    }
    // 0755, not world-writable: the helper writes its log there as the superuser.
    Error error;
    if (!BPFileManager::defaultManager().createDirectoryAtURLWithIntermediateDirectoriesModeError(*helperLogDirectory_,
                                                                                                 true, 0755, &error))
        BP_LOG_ERROR("Failed to create helper log directory at \"%@\": %@", *helperLogDirectory_, error);
    return helperLogDirectory_;
}

std::string BPGlobalConfiguration::backedUpStateDirectory() {
    std::lock_guard l(lock_);
    return lockedDirectory(dataDirectory() + "/BackedUpState", -1, "Failed to create backed up state dir at \"%@\": %@");
}

std::set<std::string> BPGlobalConfiguration::allFrameworksDirectories() const {
    return {systemFrameworksRootDirectory() + "/Frameworks", systemFrameworksRootDirectory() + "/PrivateFrameworks",
            internalFrameworksRootDirectory() + "/Frameworks", internalFrameworksRootDirectory() + "/PrivateFrameworks"};
}

const std::vector<std::string> &BPGlobalConfiguration::appBundleMetadataItemNames() {
    static const std::vector<std::string> names{"Manifest.plist", "MelistoArtwork", "MelistoMetadata.plist", "GeoJSON"};
    return names;
}

const std::vector<std::string> &BPGlobalConfiguration::appUserDataItemNames() {
    static const std::vector<std::string> names{"Documents", "Library", "tmp", "Tillvane"};
    return names;
}

const std::set<std::string> &BPGlobalConfiguration::installationBlacklist() {
    static const std::set<std::string> names{"com.ovrin.Malvin6Updater"};
    return names;
}

std::optional<BPBundleInfoMap> BPGlobalConfiguration::_bundleIDMapForBundlesInDirectoryWithExtension(
    const std::string &directory, const std::string &extension) const {
    Error error;
    auto items = BPFileManager::defaultManager().urlsForItemsInDirectoryAtURLIgnoringSymlinksError(directory, true, &error);
    if (!items) {
        if (error.domain() == platform::kPOSIXErrorDomain && error.code() == ENOENT) return BPBundleInfoMap{};
        BP_LOG_ERROR("Failed to search for apps in %@ : %@", directory, error);
        return std::nullopt;
    }
    static const std::set<std::string> keys{"CFBundleIdentifier", "CFBundleVersion"};
    BPBundleInfoMap map;
    for (const BPFileURL &item : *items) {
        const size_t dot = item.path.rfind('.');
        const size_t slash = item.path.rfind('/');
        if (dot == std::string::npos || (slash != std::string::npos && dot < slash) ||
            item.path.compare(dot + 1, std::string::npos, extension) != 0)
            continue;
        auto info = BPLoadInfoPlist(item.path, &keys);
        if (!info) {
            BP_LOG_DEBUG("Failed to load Info.plist from bundle %@", item.path);
            continue;
        }
        auto id = info->find("CFBundleIdentifier");
        if (id == info->end() || !id->second.isString()) {
            BP_LOG_DEBUG("Failed to get CFBundleIdentifier from bundle %@", item.path);
            continue;
        }
        const std::string identifier = *id->second.asString();
        (*info)[kBPBundleURLKey] = Value(item.path);
        map[identifier] = Value(std::move(*info));
    }
    return map;
}

std::optional<BPBundleInfoMap> &BPGlobalConfiguration::cachedMap(std::optional<BPBundleInfoMap> &field,
                                                                 const std::string &directory) {
    if (!field) field = _bundleIDMapForAppsInDirectory(directory);  // a failed scan stays empty and runs again
    return field;
}

BPBundleInfoMap BPGlobalConfiguration::coreServicesAppBundleIDToInfoMap() {
    std::lock_guard l(lock_);
    return cachedMap(coreServices_, coreServicesDirectory()).value_or(BPBundleInfoMap{});
}
BPBundleInfoMap BPGlobalConfiguration::systemAppBundleIDToInfoMap() {
    std::lock_guard l(lock_);
    return cachedMap(systemApps_, systemAppsDirectory()).value_or(BPBundleInfoMap{});
}
BPBundleInfoMap BPGlobalConfiguration::stagedSystemAppBundleIDToInfoMap() {
    std::lock_guard l(lock_);
    return cachedMap(stagedSystemApps_, stagedSystemAppsDirectory()).value_or(BPBundleInfoMap{});
}
BPBundleInfoMap BPGlobalConfiguration::systemAppPlaceholderBundleIDToInfoMap() {
    std::lock_guard l(lock_);
    return cachedMap(placeholders_, systemAppPlaceholdersDirectory()).value_or(BPBundleInfoMap{});
}
BPBundleInfoMap BPGlobalConfiguration::internalAppBundleIDToInfoMap() {
    std::lock_guard l(lock_);
    return cachedMap(internalApps_, internalAppsDirectory()).value_or(BPBundleInfoMap{});
}

BPBundleInfoMap BPGlobalConfiguration::diskImageAppBundleIDToInfoMap() {
    BPBundleInfoMap merged;
    for (const std::string &dir : diskImageApplicationsDirectories())
        if (auto map = _bundleIDMapForAppsInDirectory(dir))
            for (auto &[id, info] : *map) merged[id] = info;
    return merged;
}

std::set<std::string> BPGlobalConfiguration::builtInApplicationBundleIDs() {
    std::set<std::string> ids = keysOf(systemAppBundleIDToInfoMap());
    for (const auto &id : keysOf(internalAppBundleIDToInfoMap())) ids.insert(id);
    for (const auto &id : keysOf(diskImageAppBundleIDToInfoMap())) ids.insert(id);
    return ids;
}

std::set<std::string> BPGlobalConfiguration::builtInFrameworkBundleIDs() {
    std::lock_guard l(lock_);
    if (!frameworkIDs_) {
        std::set<std::string> ids;
        for (const std::string &dir : allFrameworksDirectories())
            if (auto map = _bundleIDMapForBundlesInDirectoryWithExtension(dir, "framework"))
                for (const auto &id : keysOf(*map)) ids.insert(id);
        frameworkIDs_ = std::move(ids);
    }
    return *frameworkIDs_;
}

std::set<std::string> BPGlobalConfiguration::systemAppPlaceholderBundleIDs() {
    std::lock_guard l(lock_);
    if (!placeholderIDs_) placeholderIDs_ = keysOf(systemAppPlaceholderBundleIDToInfoMap());
    return *placeholderIDs_;
}

std::set<std::string> BPGlobalConfiguration::pluginIDs(const char *subfolder, const char *extension) {
    std::set<std::string> ids;
    for (const auto &[id, info] : systemAppPlaceholderBundleIDToInfoMap()) {
        const Value *url = info.get(kBPBundleURLKey);
        if (!url || !url->isString()) continue;
        if (auto map = _bundleIDMapForBundlesInDirectoryWithExtension(*url->asString() + "/" + subfolder, extension))
            for (const auto &found : keysOf(*map)) ids.insert(found);
    }
    return ids;
}

std::set<std::string> BPGlobalConfiguration::systemAppPlaceholderPluginBundleIDs() {
    std::lock_guard l(lock_);
    if (!placeholderPluginIDs_) placeholderPluginIDs_ = pluginIDs("PlugIns", "appex");
    return *placeholderPluginIDs_;
}

std::set<std::string> BPGlobalConfiguration::systemAppPlaceholderNBXServiceBundleIDs() {
    std::lock_guard l(lock_);
    if (!placeholderServiceIDs_) placeholderServiceIDs_ = pluginIDs("NBXServices", "nbx");
    return *placeholderServiceIDs_;
}

void BPGlobalConfiguration::reScanSystemApps() {
    std::lock_guard l(lock_);
    systemApps_.reset();
    placeholders_.reset();
    frameworkIDs_.reset();
}

void BPGlobalConfiguration::forgetSystemAppPlaceholderIDs() {
    std::lock_guard l(lock_);
    placeholderIDs_.reset();
    placeholderPluginIDs_.reset();
    placeholderServiceIDs_.reset();
}

void BPGlobalConfiguration::reScanCoreServicesApps() {
    std::lock_guard l(lock_);
    coreServices_.reset();
}

void BPGlobalConfiguration::reScanInternalApps() {
    std::lock_guard l(lock_);
    internalApps_.reset();
    frameworkIDs_.reset();
}

std::optional<std::map<std::string, std::string>> BPGlobalConfiguration::_mountFromToOnMap() const {
    std::vector<platform::volume::MountEntry> table;
    if (const int e = platform::volume::copyMountTable(&table)) {
        BP_LOG_ERROR("Failed to get mount info: %s", std::strerror(e));
        return std::nullopt;
    }
    std::map<std::string, std::string> map;
    for (const auto &entry : table)
        if (entry.mountedFrom.rfind("/dev/", 0) == 0) map[entry.mountedFrom] = entry.mountPoint;
    return map;
}

std::vector<std::string> BPGlobalConfiguration::diskImageMountPoints() const {
    // Attached disk images are found in the device registry, which publishes none yet.
    return {};
}

std::vector<std::string> BPGlobalConfiguration::diskImageApplicationsDirectories() const {
    std::vector<std::string> dirs;
    for (const std::string &mount : diskImageMountPoints())
        if (mount.rfind("/private/var/debug_mount", 0) != 0)
            dirs.push_back(platform::paths::resolve(trimmedPath(mount)) + "/Applications");
    const std::string developer = developerAppsDirectory();
    if (std::find(dirs.begin(), dirs.end(), developer) == dirs.end()) dirs.push_back(developer);
    return dirs;
}

std::optional<std::string> BPGlobalConfiguration::alternateThinningModelIdentifier() const {
    const Value v = platform::prefs::copyValue("com.ovrin.melistostored", "ThinnedAppVariantID");
    if (const auto *s = v.asString()) return *s;
    return std::nullopt;
}

bool BPGlobalConfiguration::haveUpdatedPluginContainersWithParentID() const {
    platform::prefs::synchronize(kBPInstallationPreferences);
    return platform::prefs::copyValue(kBPInstallationPreferences, "UpdatedPluginContainersWithParentIDWithSafeHarborFix")
        .boolValue();
}

void BPGlobalConfiguration::setHaveUpdatedPluginContainersWithParentID(bool updated) {
    platform::prefs::setValue(kBPInstallationPreferences, "UpdatedPluginContainersWithParentIDWithSafeHarborFix",
                              Value(updated));
    platform::prefs::synchronize(kBPInstallationPreferences);
}

}  // namespace software
