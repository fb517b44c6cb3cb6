#include "software/migration/plugins/BundleUpgradeMover/bp_bundle_upgrade_mover.h"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "platform/value/plist.h"
#include "software/install/bp_global_configuration.h"
#include "software/migration/plugins/BundleUpgradeMover/bp_upgrade_log.h"

namespace software {

namespace {

using platform::Value;
namespace fs = std::filesystem;

constexpr const char *kContainerPath = "ContainerPath";
constexpr const char *kBundlePath = "BundlePath";
constexpr const char *kSecondBundlePath = "SecondBundlePath";
constexpr const char *kBundleIdentifier = "BundleIdentifier";
constexpr const char *kContainerType = "ContainerType";
constexpr const char *kTypeApp = "App";
constexpr const char *kTypeVPN = "VPNBundle";

std::string lastComponent(const std::string &path) {
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    const auto slash = p.rfind('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

std::string trimmed(const std::string &path) {
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    return p;
}

std::string extensionOf(const std::string &path) {
    const std::string name = lastComponent(path);
    const auto dot = name.rfind('.');
    return dot == std::string::npos || dot == 0 ? std::string() : name.substr(dot + 1);
}

std::string join(const std::string &folder, const std::string &name) { return trimmed(folder) + "/" + name; }

const std::string *stringAt(const Value &dict, const char *key) {
    const Value *v = dict.get(key);
    return v ? v->asString() : nullptr;
}

bool isPOSIXError(const platform::Error &error, int code) {
    return error.domain() == platform::kPOSIXErrorDomain && error.code() == code;
}

std::string urlsDescription(const std::vector<BPFileURL> &urls) {
    std::string out = "(";
    for (size_t i = 0; i < urls.size(); ++i) out += (i ? ", " : "") + urls[i].path;
    return out + ")";
}

}  // namespace

BPBundleUpgradeMover::BPBundleUpgradeMover() : BPBundleUpgradeMover(nullptr) {}

BPBundleUpgradeMover::BPBundleUpgradeMover(std::shared_ptr<BPUpgradeInstaller> installer)
    : installer_(installer ? std::move(installer) : makePlatformBPUpgradeInstaller()) {
    readOldLayout();
}

void BPBundleUpgradeMover::readOldLayout() {
    auto &config = BPGlobalConfiguration::sharedInstance();
    auto &files = BPFileManager::defaultManager();
    const std::string oldContainers = config.oldContainerPath();
    const std::string installMap = config.oldInstallMapPath();
    if (files.itemExistsAtURL(oldContainers)) {
        platform::Error error;
        auto items = files.urlsForItemsInDirectoryAtURLIgnoringSymlinksError(oldContainers, true, &error);
        if (!items) {
            BPUpgradeLog(3, "BPBundleUpgradeMover: Failed to get items at %@ : %@", oldContainers, error);
            initialized_ = false;
            return;
        }
        if (items->empty()) {
            platform::Error removal;
            if (!files.removeItemAtURLError(oldContainers, &removal))
                BPUpgradeLog(3, "BPBundleUpgradeMover: Failed to remove %@", oldContainers);
            if (!files.removeItemAtURLError(installMap, &removal))
                BPUpgradeLog(3, "BPBundleUpgradeMover: Failed to remove %@ : %@", installMap, removal);
        } else {
            BPUpgradeLog(5, "BPBundleUpgradeMover: %ld items to migrate", items->size());
            itemsToMigrate_ = std::move(*items);
            auto map = platform::plist::readFile(installMap);
            if (!map || !map->isDictionary()) {
                BPUpgradeLog(5, "BPBundleUpgradeMover: Old install map not found at %@", installMap);
            } else if (const Value *groups = map->get("GroupContainers"); groups && groups->asDictionary()) {
                groupContainerMap_ = *groups->asDictionary();
            } else {
                BPUpgradeLog(5, "BPBundleUpgradeMover: No group container map found in install map");
            }
        }
    }
    const std::string harborFile = join(config.oldDataDirectoryPath(), "SafeHarbor.plist");
    if (files.itemExistsAtURL(harborFile)) {
        auto harbors = platform::plist::readFile(harborFile);
        if (harbors && harbors->asDictionary())
            harborMap_ = *harbors->asDictionary();
        else
            BPUpgradeLog(3, "BPBundleUpgradeMover: Failed to load existing harbor map from %@", harborFile);
    }
}

float BPBundleUpgradeMover::estimatedDuration() const {
    if (!itemsToMigrate_) return 20;
    return 20.0f + 2.25f * float(itemsToMigrate_->size());
}

float BPBundleUpgradeMover::migrationProgress() const {
    if (!itemsToMigrate_) return 0.5f;
    if (itemsToMigrate_->empty()) return -1;
    // Whole steps only: 0 until every entry is handled.
    return float(countItemsMigrated_.load() / itemsToMigrate_->size());
}

bool BPBundleUpgradeMover::performMigration() {
    if (!initialized_) return false;
    auto &config = BPGlobalConfiguration::sharedInstance();
    auto &files = BPFileManager::defaultManager();
    bool containersResult = true;
    if (itemsToMigrate_) {
        std::vector<std::pair<Value, bool>> work;
        std::vector<Value> early, late;
        for (const auto &item : *itemsToMigrate_) {
            BPUpgradeLog(5, "BPBundleUpgradeMover: Introspecting %@", item.path);
            if (lastComponent(item.path) == kBPWhereDidMyApplicationsGo) {
                files.removeItemAtURLError(item.path, nullptr);
                ++countItemsMigrated_;
                continue;
            }
            bool isEarly = false;
            auto record = _introspectContainerOrderResultEarly(item.path, &isEarly);
            if (!record) {
                ++countItemsMigrated_;
                continue;
            }
            // App containers first, newest found first; VPN-only ones last.
            if (isEarly)
                early.insert(early.begin(), std::move(*record));
            else
                late.push_back(std::move(*record));
        }
        early.insert(early.end(), std::make_move_iterator(late.begin()), std::make_move_iterator(late.end()));
        for (const Value &record : early) {
            const std::string identifier = *stringAt(record, kBundleIdentifier);
            const std::string bundle = *stringAt(record, kBundlePath);
            BPUpgradeLog(5, "BPBundleUpgradeMover: Migrating %@ at %@", identifier, bundle);
            if (!_migrateContainerWithInfo(record)) {
                BPUpgradeLog(3, "BPBundleUpgradeMover: Migration of %@ at %@ failed", identifier, bundle);
                containersResult = false;
            }
            ++countItemsMigrated_;
        }
    }
    const bool harborsResult = _migrateSafeHarbors();

    const std::string oldContainers = config.oldContainerPath();
    const std::string installMap = config.oldInstallMapPath();
    platform::Error error;
    auto remaining = files.urlsForItemsInDirectoryAtURLIgnoringSymlinksError(oldContainers, false, &error);
    if (remaining) {
        if (!remaining->empty()) {
            BPUpgradeLog(3, "BPBundleUpgradeMover: Not removing %@ because %lu items remain unmigrated.", installMap,
                         remaining->size());
            containersResult = false;
        } else {
            platform::Error removal;
            if (!files.removeItemAtURLError(oldContainers, &removal))
                BPUpgradeLog(3, "BPBundleUpgradeMover: Failed to remove %@ : %@", oldContainers, removal);
            if (!files.removeItemAtURLError(installMap, &removal))
                BPUpgradeLog(3, "BPBundleUpgradeMover: Failed to remove %@ : %@", installMap, removal);
        }
    } else if (!isPOSIXError(error, ENOENT)) {
        BPUpgradeLog(3, "BPBundleUpgradeMover: Failed to determine if any items were remaining to migrate: %@", error);
    }
    const bool result = containersResult && harborsResult;
    if (!result)
        BPUpgradeLog(3,
                     "BPBundleUpgradeMover: Returning migration failed. Please include the contents of "
                     "/var/mobile/Library/Logs/BundlePlacement and /var/Mobile/Library/Logs/DataMigration in a bug "
                     "report.");
    return result;
}

std::optional<Value> BPBundleUpgradeMover::_introspectContainerOrderResultEarly(const std::string &container,
                                                                                bool *early) {
    auto &files = BPFileManager::defaultManager();
    *early = false;
    platform::Error error;
    auto entries = files.urlsForItemsInDirectoryAtURLIgnoringSymlinksError(container, false, &error);
    if (!entries) {
        if (isPOSIXError(error, ENOTDIR)) {
            BPUpgradeLog(3, "BPBundleUpgradeMover: Found regular file at %@ ; removing", container);
            files.removeItemAtURLError(container, nullptr);
        } else if (isPOSIXError(error, ENOENT)) {
            BPUpgradeLog(5,
                         "BPBundleUpgradeMover: Got ENOENT when introspecting %@ ; ignoring (likely raced with "
                         "appwrightd)",
                         container);
        } else {
            BPUpgradeLog(3, "BPBundleUpgradeMover: Failed to get URLs in container %@ : %@", container, error);
        }
        return std::nullopt;
    }
    std::optional<Value> record = Value::dictionary();
    record->set(kContainerPath, Value(trimmed(container)));
    std::optional<std::string> app, vpn;
    for (const auto &entry : *entries) {
        const std::string ext = extensionOf(entry.path);
        if (ext.empty()) continue;
        struct stat st {};
        if (::lstat(entry.path.c_str(), &st) != 0) {
            BPUpgradeLog(3, "BPBundleUpgradeMover: Failed to stat path %s : %s", entry.path, std::strerror(errno));
            return std::nullopt;
        }
        const bool isLink = S_ISLNK(st.st_mode);
        if (ext == "app") {
            if (isLink) {
                BPUpgradeLog(3, "BPBundleUpgradeMover: Skipping container with app symlink at %@", entry.path);
                return std::nullopt;
            }
            BPUpgradeLog(5, "BPBundleUpgradeMover: Found app %@", entry.path);
            auto identifier = _bundleIdentifierForBundle(entry.path);
            if (!identifier) {
                BPUpgradeLog(3, "BPBundleUpgradeMover: Could not get identifier for bundle at %@", entry.path);
                continue;
            }
            app = trimmed(entry.path);
            if (record) {
                record->set(kBundlePath, Value(*app));
                record->set(kContainerType, Value(kTypeApp));
                record->set(kBundleIdentifier, Value(*identifier));
            }
            *early = true;
        } else if (ext == "vpnplugin") {
            BPUpgradeLog(5, "BPBundleUpgradeMover: Found vpn plugin %@", entry.path);
            if (isLink) {
                BPUpgradeLog(3, "BPBundleUpgradeMover: VPN plugin was symlink; skipping container %@", container);
                return std::nullopt;
            }
            auto identifier = _bundleIdentifierForBundle(entry.path);
            if (!identifier) continue;
            vpn = trimmed(entry.path);
            if (!app) {
                if (record) {
                    record->set(kBundlePath, Value(*vpn));
                    record->set(kContainerType, Value(kTypeVPN));
                    record->set(kBundleIdentifier, Value(*identifier));
                }
                *early = false;
            }
        } else if (lastComponent(entry.path) == kBPContainerMarkerName) {
            BPUpgradeLog(5, "BPBundleUpgradeMover: Found migration marker %@", entry.path);
            if (isLink) {
                BPUpgradeLog(3, "BPBundleUpgradeMover: Migration marker was symlink; skipping container %@",
                             container);
                return std::nullopt;
            }
            if (auto marker = _loadAndValidateMigrationMarkerAtURL(entry.path)) {
                const std::string *type = stringAt(*marker, kContainerType);
                *early = type && *type == kTypeApp;
                return marker;
            }
            BPUpgradeLog(3, "BPBundleUpgradeMover: Failed to load migration marker file from %@", entry.path);
            record.reset();
        }
    }
    if (!app && !vpn) {
        BPUpgradeLog(3, "BPBundleUpgradeMover: No app or vpn bundle found in container %@ ; removing it", container);
        files.removeItemAtURLError(container, nullptr);
        return std::nullopt;
    }
    if (!record) return std::nullopt;
    if (app && vpn) record->set(kSecondBundlePath, Value(*vpn));
    return record;
}

std::optional<Value> BPBundleUpgradeMover::_loadAndValidateMigrationMarkerAtURL(const std::string &marker) {
    auto loaded = platform::plist::readFile(marker);
    if (!loaded || !loaded->isDictionary()) {
        BPUpgradeLog(3, "BPBundleUpgradeMover: Failed to load migration marker file from %@", marker);
        return std::nullopt;
    }
    const Value &record = *loaded;
    const std::string *bundle = stringAt(record, kBundlePath);
    if (!bundle) {
        BPUpgradeLog(3, "BPBundleUpgradeMover: Failed to get bundle path from migration marker file %@", marker);
        return std::nullopt;
    }
    const std::string *type = stringAt(record, kContainerType);
    if (!type) {
        BPUpgradeLog(3, "BPBundleUpgradeMover: Failed to get container type from migration marker file %@", marker);
        return std::nullopt;
    }
    const std::string *container = stringAt(record, kContainerPath);
    if (!container) {
        BPUpgradeLog(3, "BPBundleUpgradeMover: Failed to get container path from migration marker file %@", marker);
        return std::nullopt;
    }
    if (!stringAt(record, kBundleIdentifier)) {
        BPUpgradeLog(3, "BPBundleUpgradeMover: Failed to get container bundle ID from migration marker file %@",
                     marker);
        return std::nullopt;
    }
    const Value *second = record.get(kSecondBundlePath);
    if (second && !second->asString()) {
        BPUpgradeLog(3, "BPBundleUpgradeMover: Second bundle path was not a string: %@", *second);
        return std::nullopt;
    }
    // The marker lies in a folder its app's user can write: it may name only
    // its own container, and bundles directly inside it.
    const std::string own = fs::path(marker).parent_path().string();
    auto isChild = [&](const std::string &path) {
        const std::string name = lastComponent(path);
        return trimmed(path) == own + "/" + name && !name.empty() && name != "." && name != ".." &&
               name.find('\0') == std::string::npos;
    };
    if (trimmed(*container) != own || !isChild(*bundle) || (second && !isChild(*second->asString())) ||
        (*type != kTypeApp && *type != kTypeVPN)) {
        BPUpgradeLog(3, "BPBundleUpgradeMover: Migration marker %@ names paths outside its container", marker);
        return std::nullopt;
    }
    return loaded;
}

std::optional<std::string> BPBundleUpgradeMover::_bundleIdentifierForBundle(const std::string &bundle) {
    auto info = platform::plist::readFile(join(bundle, "Info.plist"));
    if (!info) return std::nullopt;
    const std::string *identifier = stringAt(*info, "CFBundleIdentifier");
    if (!identifier || identifier->empty()) return std::nullopt;
    return *identifier;
}

bool BPBundleUpgradeMover::_migrateContainerWithInfo(const Value &record) {
    auto &files = BPFileManager::defaultManager();
    const std::string container = *stringAt(record, kContainerPath);
    const std::string bundle = *stringAt(record, kBundlePath);
    const std::string identifier = *stringAt(record, kBundleIdentifier);
    const std::string type = *stringAt(record, kContainerType);
    const std::string *second = stringAt(record, kSecondBundlePath);
    const bool placeholder = files.bundleAtURLIsPlaceholder(bundle);

    if (!platform::plist::writeFileAtomically(join(container, kBPContainerMarkerName), record,
                                              platform::plist::Format::Xml))
        BPUpgradeLog(3,
                     "BPBundleUpgradeMover: Failed to write out container marker dictionary... hopefully we don't "
                     "need it to recover.");
    if (type == kTypeApp) {
        if (installer_->isApplicationInstalled(identifier)) {
            BPUpgradeLog(5, "BPBundleUpgradeMover: App %@ is already installed, so not creating placeholder.",
                         identifier);
        } else if (!_stageAndInstallPlaceholderForBundleAtURLWithIdentifierInContainerURL(bundle, identifier,
                                                                                          container)) {
            return false;
        }
    }
    auto proxy = installer_->bundleProxyForIdentifier(identifier);
    if (!proxy) {
        BPUpgradeLog(3, "BPBundleUpgradeMover: Failed to get bundle proxy for identifier %@", identifier);
        return false;
    }
    if (!proxy->dataContainerURL) {
        BPUpgradeLog(3, "BPBundleUpgradeMover: Failed to get data container URL for %@", identifier);
        BPUpgradeLog(3, "BPBundleUpgradeMover: Proxy had bundle identifier %@", proxy->bundleIdentifier);
        BPUpgradeLog(3, "BPBundleUpgradeMover: Proxy had bundle type %@", proxy->bundleType);
        BPUpgradeLog(3, "BPBundleUpgradeMover: Proxy had bundle URL %@", proxy->bundleURL);
        BPUpgradeLog(3, "BPBundleUpgradeMover: Proxy had bundle container URL %@", proxy->bundleContainerURL);
        BPUpgradeLog(3, "BPBundleUpgradeMover: Proxy %s have backing bundle",
                     proxy->foundBackingBundle ? "did" : "did not");
        return false;
    }
    const std::string dataContainer = *proxy->dataContainerURL;
    BPUpgradeLog(5, "BPBundleUpgradeMover: Moving data from container %@ to %@", container, dataContainer);
    if (!_migrateDataContainerForIdentifierFromURLToURL(identifier, container, dataContainer)) return false;

    bool result = true;
    if (!placeholder) {
        if (files.itemExistsAtURL(bundle)) {
            BPUpgradeLog(5, "BPBundleUpgradeMover: Staging and installing app %@ at %@ (and secondary %@)", identifier,
                         bundle, second ? *second : std::string("(null)"));
            // A failed install keeps the container (its bundle put back), so
            // that a later run installs it again.
            if (!_stageAndInstallBundleAtURLWithIdentifierAndVPNPluginAtURLInContainerURL(bundle, identifier, second,
                                                                                         container))
                return false;
        } else {
            BPUpgradeLog(5, "BPBundleUpgradeMover: App to install for %@ was not found at %@", identifier, bundle);
        }
        if (!_migrateGroupContainersForIdentifier(identifier)) return false;
        if (_containerHasMissedItemsWithIdentifier(container, identifier)) return false;
    }
    BPUpgradeLog(5, "BPBundleUpgradeMover: Removing container for %@ at %@", identifier, container);
    platform::Error removal;
    if (!files.removeItemAtURLError(container, &removal))
        BPUpgradeLog(3, "BPBundleUpgradeMover: Failed to remove container %@ : %@", container, removal);
    return result;
}

bool BPBundleUpgradeMover::_migrateDataContainerForIdentifierFromURLToURL(const std::string &identifier,
                                                                          const std::string &from,
                                                                          const std::string &to) {
    auto &files = BPFileManager::defaultManager();
    for (const auto &name : BPGlobalConfiguration::appUserDataItemNames()) {
        const std::string source = join(from, name);
        if (!files.itemExistsAtURL(source)) continue;
        const std::string destination = join(to, name);
        files.removeItemAtURLError(destination, nullptr);
        platform::Error error;
        if (!files.moveItemAtURLToURLError(source, destination, &error)) {
            BPUpgradeLog(3, "BPBundleUpgradeMover: Failed to move %@ to %@ migrating for %@ : %@", source, destination,
                         identifier, error);
            return false;
        }
    }
    return true;
}

bool BPBundleUpgradeMover::_containerHasMissedItemsWithIdentifier(const std::string &container,
                                                                  const std::string &identifier) {
    static const char *const kNotContent[] = {kBPContainerMarkerName, "com.ovrin.mobile.installation.migration_marker",
                                              "com.ovrin.bundleplacement.placeholder", "QuirefoldArtwork"};
    platform::Error error;
    auto entries = BPFileManager::defaultManager().urlsForItemsInDirectoryAtURLIgnoringSymlinksError(container, false,
                                                                                                    &error);
    if (!entries) {
        BPUpgradeLog(3, "BPBundleUpgradeMover: Failed to enumerate container %@ for %@ : %@", container, identifier,
                     error);
        return true;
    }
    std::vector<BPFileURL> left;
    for (auto &entry : *entries) {
        const std::string name = lastComponent(entry.path);
        bool counts = true;
        for (const char *skip : kNotContent)
            if (name == skip) counts = false;
        if (counts) left.push_back(std::move(entry));
    }
    if (left.empty()) return false;
    BPUpgradeLog(3, "BPBundleUpgradeMover: Found missed items in %@ for %@: %@", container, identifier,
                 urlsDescription(left));
    return true;
}

bool BPBundleUpgradeMover::isAcceptableGroupSource(const std::string &path) const {
    if (path.empty() || path.front() != '/' || BPContainsDotDotPathComponents(path)) return false;
    char real[PATH_MAX], base[PATH_MAX];
    const std::string mobile = trimmed(BPGlobalConfiguration::sharedInstance().mobilePath());
    if (!::realpath(path.c_str(), real) || !::realpath(mobile.c_str(), base)) return false;
    // Every component as named: no link anywhere on the way.
    return trimmed(path) == real && std::string(real).rfind(std::string(base) + "/", 0) == 0;
}

bool BPBundleUpgradeMover::_migrateGroupContainersForIdentifier(const std::string &identifier) {
    if (!groupContainerMap_ || groupContainerMap_->empty()) return true;
    auto proxy = installer_->bundleProxyForIdentifier(identifier);
    if (!proxy) {
        BPUpgradeLog(3, "BPBundleUpgradeMover: Failed to get bundle proxy for %@", identifier);
        return false;
    }
    if (!proxy->groupContainerURLs) {
        BPUpgradeLog(3, "BPBundleUpgradeMover: Failed to get group container URLs for installed %@", identifier);
        return false;
    }
    if (proxy->groupContainerURLs->empty()) {
        BPUpgradeLog(5, "BPBundleUpgradeMover: No group containers to migrate for %@", identifier);
        return true;
    }
    auto &files = BPFileManager::defaultManager();
    bool result = true;
    for (const auto &[group, destination] : *proxy->groupContainerURLs) {
        auto found = groupContainerMap_->find(group);
        if (found == groupContainerMap_->end() || !found->second.asDictionary()) {
            BPUpgradeLog(5, "BPBundleUpgradeMover: No group container entry to migrate for %@[%@]", identifier, group);
            continue;
        }
        const std::string *source = stringAt(found->second, "Container");
        if (!source) {
            BPUpgradeLog(5, "BPBundleUpgradeMover: Failed to get path to group container for %@[%@]", identifier,
                         group);
            continue;
        }
        const std::string from = *source;
        if (!files.itemExistsAtURL(from)) {
            BPUpgradeLog(3, "BPBundleUpgradeMover: Missing source group container at %@", from);
            continue;
        }
        // The install map is as writable as the old containers.
        if (!isAcceptableGroupSource(from)) {
            BPUpgradeLog(3, "BPBundleUpgradeMover: Group container %@ for %@[%@] is not below the mobile root",
                         from, identifier, group);
            result = false;
            continue;
        }
        BPUpgradeLog(5, "BPBundleUpgradeMover: Migrating group container %@ at %@ to %@", group, from, destination);
        if (!_moveAllItemsInGroupContainerURLToGroupContainerURL(from, destination)) {
            // What did not move stays with its source for a later run.
            result = false;
            continue;
        }
        groupContainerMap_->erase(found);
        platform::Error removal;
        if (!files.removeItemAtURLError(from, &removal))
            BPUpgradeLog(3, "BPBundleUpgradeMover: Failed to remove old group container at %@ : %@", from, removal);
    }
    return result;
}

bool BPBundleUpgradeMover::_moveAllItemsInGroupContainerURLToGroupContainerURL(const std::string &from,
                                                                               const std::string &to) {
    auto &files = BPFileManager::defaultManager();
    platform::Error error;
    auto items = files.urlsForItemsInDirectoryAtURLIgnoringSymlinksError(from, false, &error);
    if (!items) {
        BPUpgradeLog(3, "BPBundleUpgradeMover: Failed to get all urls in source group container %@ : %@", from, error);
        return false;
    }
    bool moved = true;
    for (const auto &item : *items) {
        const std::string destination = join(to, lastComponent(item.path));
        files.removeItemAtURLError(destination, nullptr);
        platform::Error failure;
        if (!files.moveItemAtURLToURLError(item.path, destination, &failure)) {
            BPUpgradeLog(3, "BPBundleUpgradeMover: Failed to move item %@ to %@ : %@", item.path, destination, failure);
            moved = false;
        }
    }
    return moved;
}

bool BPBundleUpgradeMover::_migrateSafeHarbors() {
    if (!harborMap_) return true;
    bool failed = false;
    for (const auto &[identifier, entry] : *harborMap_) {
        // Dictionary keys are always strings here; the entry is checked.
        if (!entry.asDictionary()) {
            BPUpgradeLog(3, "BPBundleUpgradeMover: Failed to get harbor info for identifier %@", identifier);
            continue;
        }
        const std::string *path = stringAt(entry, "HarborPathKey");
        if (!path) {
            BPUpgradeLog(3, "BPBundleUpgradeMover: Failed to get harbor path from harbor entry for %@ : %@", identifier,
                         entry);
            continue;
        }
        BPUpgradeLog(5, "BPBundleUpgradeMover: Migrating safe harbor for %@ at %@", identifier, *path);
        if (!installer_->createSafeHarbor(*path, identifier, 2, Value())) {
            BPUpgradeLog(3, "BPBundleUpgradeMover: Failed to migrate safe harbor for identifier %@ at %@ : %@",
                         identifier, *path, std::string("(null)"));
            failed = true;
        }
    }
    if (failed) return false;
    BPFileManager::defaultManager().removeItemAtURLError(
        join(BPGlobalConfiguration::sharedInstance().oldDataDirectoryPath(), "SafeHarbor.plist"), nullptr);
    return true;
}

PLATFORM_RUNTIME_REGISTER(BPBundleUpgradeMover) {}

}  // namespace software
