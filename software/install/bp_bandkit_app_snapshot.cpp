#include "software/install/bp_bandkit_app_snapshot.h"

#include "software/install/bp_bundle_container.h"
#include "software/install/bp_executable_bundle.h"
#include "software/install/bp_file_manager.h"
#include "software/install/bp_log.h"
#include "software/install/bp_process_utilities.h"
#include "software/install/delta_update.h"

namespace software {

namespace {

constexpr mode_t kDirectoryMode = 0755;
constexpr int kSnapshotProtectionClass = 4;

std::string lastComponent(const std::string &path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

BPBandkitAppSnapshot::BPBandkitAppSnapshot(std::string bundleID, std::string destURL, bool onlyV1, bool placeholderOnly)
    : onlyV1_(onlyV1), placeholderOnly_(placeholderOnly), bundleID_(std::move(bundleID)), destURL_(std::move(destURL)) {
    while (destURL_.size() > 1 && destURL_.back() == '/') destURL_.pop_back();
}

bool BPBandkitAppSnapshot::createSnapshotWithError(Error *error) {
    if (!_createSnapshotWithError(error)) return false;
    resultDict_ = Value::Dictionary{{kBPBandkitSnapshotInfoDiskUsageBytes, Value(diskUsage_)},
                                    {"CFBundleIdentifier", Value(bandkitAppBundleID_.value_or(""))}};
    return true;
}

std::shared_ptr<BPEmbeddedZidizBundle> BPBandkitAppSnapshot::_bdkBundleForAppContainerError(BPBundleContainer &container,
                                                                                            Error *error) {
    auto app = container.bundle();
    if (!app) {
        platform::setError(error, BP_LOGGED_ERROR(4, nullptr, nullptr, "No app bundle in container %@", container.description()));
        return nullptr;
    }
    return app->bandkitAppBundleForBDKVersionOrEarlerError(onlyV1_ ? BPBandkitVersion_1_0 : BPBandkitVersion_2_0, error);
}

bool BPBandkitAppSnapshot::_createSnapshotWithError(Error *error) {
    auto &fm = BPFileManager::defaultManager();
    if (fm.itemExistsAtURL(destURL_)) {
        platform::setError(error, BP_LOGGED_ERROR(84, nullptr, nullptr, "Clone destination %@ already exists.", destURL_));
        return false;
    }
    auto container = BPBundleContainer::appBundleContainerWithIdentifierCreateIfNeededCreatedError(bundleID_, false, nullptr, error);
    if (!container) return false;
    auto watch = _bdkBundleForAppContainerError(*container, error);
    if (!watch) return false;
    bandkitAppBundleID_ = watch->identifier();
    const std::string payload = destURL_ + "/Payload";
    const std::string watchDir = payload + "/" + watch->bundleName();
    for (const std::string &dir : {destURL_, payload, watchDir})
        if (!fm.createDirectoryAtURLWithIntermediateDirectoriesModeClassError(dir, false, kDirectoryMode, kSnapshotProtectionClass,
                                                                              error))
            return false;
    if (!_createCompanionAppPlaceholderForAppError(*container->bundle(), error)) return false;
    if (placeholderOnly_) {
        if (!_createPlaceholderForAppAtURLError(*watch, watchDir, error)) return false;
        diskUsage_ = fm.diskUsageForURL(watchDir);
        return true;
    }
    if (!_hardLinkCopyURLToURLDiskUsageError(watch->bundleURL(), watchDir, &diskUsage_, error)) return false;
    const auto url = container->containerURL();
    if (url && !fm.copyItemIfExistsAtURLToURLError(*url + "/MelistoMetadata.plist", destURL_ + "/MelistoMetadata.plist", error))
        return false;
    return true;
}

bool BPBandkitAppSnapshot::_hardLinkCopyURLToURLDiskUsageError(const std::string &from, const std::string &to,
                                                               uint64_t *diskUsage, Error *error) {
    if (hardlink_copy_hierarchy(from.c_str(), to.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr, diskUsage)) return true;
    platform::setError(error, BP_LOGGED_ERROR(4, nullptr, nullptr, "Failed to hardlink copy %@ to %@", from, to));
    return false;
}

bool BPBandkitAppSnapshot::_createCompanionAppPlaceholderForAppError(BPExecutableBundle &app, Error *error) {
    auto &fm = BPFileManager::defaultManager();
    const std::string dir = destURL_ + "/" + kBPCompanionPlaceholderDirectoryName;
    if (!fm.createDirectoryAtURLWithIntermediateDirectoriesModeClassError(dir, false, kDirectoryMode, kSnapshotProtectionClass, error))
        return false;
    const std::string bundle = app.bundleURL();
    if (!fm.copyItemAtURLToURLError(bundle + "/Info.plist", dir + "/Info.plist", error)) return false;
    Error e;
    auto items = fm.urlsForItemsInDirectoryAtURLIgnoringSymlinksError(bundle, true, &e);
    if (!items) {
        BP_LOG_ERROR("Failed to get the companion app's directory contents at \"%@\": %@", bundle, e);
    } else {
        for (const auto &item : *items) {
            if (BPPathExtension(item.path) != "lproj") continue;
            const std::string strings = item.path + "/InfoPlist.strings";
            if (!fm.itemExistsAtURL(strings)) continue;
            const std::string target = dir + "/" + lastComponent(item.path);
            if (!fm.createDirectoryAtURLWithIntermediateDirectoriesModeError(target, false, kDirectoryMode, &e)) {
                BP_LOG_ERROR("Failed to create destination lproj directory at \"%@\": %@", target, e);
                continue;
            }
            if (!fm.copyItemAtURLToURLError(strings, target + "/InfoPlist.strings", &e))
                BP_LOG_ERROR("Failed to copy InfoPlist.strings from \"%@\" to \"%@\": %@", strings, target + "/InfoPlist.strings", e);
        }
    }
    _copyAppIconsFromBundleToPlaceholder(app, dir);
    return true;
}

Value::Dictionary BPBandkitAppSnapshot::placeholderInfoPlist(const std::string &identifier,
                                                             const std::optional<Value::Dictionary> &subset,
                                                             const std::vector<std::string> &iconNames) {
    Value::Dictionary info{{"CFBundleIdentifier", Value(identifier)}, {"CFBundleExecutable", Value("Placeholder")}};
    if (subset)
        for (const char *key : {"CFBundleDisplayName", "CFBundleVersion", "CFBundleShortVersionString", "BDKBandkitApp"})
            if (auto it = subset->find(key); it != subset->end()) info[key] = it->second;
    Value::Array icons;
    for (const auto &name : iconNames) icons.push_back(Value(name));
    info["CFBundleIcons"] = Value(Value::Dictionary{
        {"CFBundlePrimaryIcon", Value(Value::Dictionary{{"CFBundleIconFiles", Value(std::move(icons))}})}});
    return info;
}

bool BPBandkitAppSnapshot::_createPlaceholderForAppAtURLError(BPExecutableBundle &app, const std::string &url, Error *error) {
    const auto names = _iconNamesForApp(app);
    _copyAppIconsFromBundleToPlaceholder(app, url);
    const auto info = placeholderInfoPlist(app.identifier().value_or(""), app.infoPlistSubset(), names);
    return BP_writeToURL(info, url + "/Info.plist", platform::plist::Format::Binary, true, error);
}

std::vector<std::string> BPBandkitAppSnapshot::_iconNamesForApp(const BPExecutableBundle &app) {
    static const std::set<std::string> keys{"CFBundleIconFiles", "CFBundleIconFile", "CFBundleIcons"};
    const auto info = BPLoadInfoPlist(app.bundleURL(), &keys).value_or(Value::Dictionary{});
    const Value::Array *list = nullptr;
    if (auto it = info.find("CFBundleIconFiles"); it != info.end() && it->second.isArray()) {
        list = it->second.asArray();
    } else if (auto icons = info.find("CFBundleIcons"); icons != info.end() && icons->second.isDictionary()) {
        const Value *primary = icons->second.get("CFBundlePrimaryIcon");
        const Value *files = primary && primary->isDictionary() ? primary->get("CFBundleIconFiles") : nullptr;
        if (files && files->isArray()) list = files->asArray();
    }
    std::vector<std::string> names;
    if (list && !list->empty()) {
        for (const auto &v : *list)
            if (v.isString()) names.push_back(*v.asString());
        return names;
    }
    if (auto it = info.find("CFBundleIconFile"); it != info.end())
        if (auto s = BPStringifyObject(&it->second)) names.push_back(*s);
    return names;
}

std::vector<std::string> BPBandkitAppSnapshot::_iconFileNamesForName(const std::string &name) {
    return {name, platform::format("%@.png", name), platform::format("%@@2x.png", name), platform::format("%@@3x.png", name)};
}

void BPBandkitAppSnapshot::_copyAppIconsFromBundleToPlaceholder(const BPExecutableBundle &app, const std::string &placeholder) {
    auto &fm = BPFileManager::defaultManager();
    for (const auto &name : _iconNamesForApp(app))
        for (const auto &file : _iconFileNamesForName(name)) {
            // An icon name comes from the bundle: a path in it must not reach
            // outside the bundle or the placeholder.
            if (file.find('/') != std::string::npos || file == "." || file == "..") continue;
            Error e;
            const std::string from = app.bundleURL() + "/" + file, to = placeholder + "/" + file;
            if (!fm.copyItemIfExistsAtURLToURLError(from, to, &e))
                BP_LOG_ERROR("Failed to copy icon from \"%@\" to \"%@\": %@", from, to, e);
        }
}

}  // namespace software
