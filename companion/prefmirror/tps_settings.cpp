/*
 * Turns a folder of bundles into five in-memory collections: synced keys, whitelisted keys,
 * backupable keys, and backupable files and folders. Loading clears the collections, lists the
 * folder and hands each bundle to loadBundle, which passes its domain entries to loadEntry and its
 * file section to loadFileBackup. For a domain entry, the action string selects the collection,
 * and a two-way synced key is entered in both the synced and the whitelisted one. Lookups read
 * these collections without locking, so loading has to finish before they are used.
 */
#include "companion/prefmirror/tps_settings.h"

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <system_error>
#include <vector>

#include "platform/bundle/bundle.h"
#include "platform/log/log.h"
#include "platform/paths/paths.h"

namespace companion {

using platform::Value;

namespace {

const platform::log::Handle &slog() {
    static const auto *h = new platform::log::Handle("com.ovrin.tikoprefsync", "settings");
    return *h;
}

enum class Expect { Array, Dictionary, String, Number };

const char *expectName(Expect e) {
    switch (e) {
        case Expect::Array: return "array";
        case Expect::Dictionary: return "dictionary";
        case Expect::String: return "string";
        case Expect::Number: return "number";
    }
    return "?";
}

bool holds(const Value &v, Expect e) {
    switch (e) {
        case Expect::Array: return v.isArray();
        case Expect::Dictionary: return v.isDictionary();
        case Expect::String: return v.isString();
        // A boolean passes as a number, which is why loadEntry must still tell the two apart when
        // it reads TPSCloudEnabled.
        case Expect::Number: return v.isNumber() || v.isBool();
    }
    return false;
}

// The one type check every typed value of a bundle goes through.
bool check(const std::string &bundle, const char *key, bool inCollection, const Value *value, Expect expected) {
    std::string text;
    // A null pointer means the key is absent. Required keys are passed in straight from the lookup
    // so that absence is logged here; for optional keys the caller tests the pointer first.
    if (!value) {
        text = platform::format("Key %@ not found when expected.", key);
    } else if (!holds(*value, expected)) {
        text = inCollection ? platform::format("Item in container for key %@ expected to be of type %@.", key,
                                               expectName(expected))
                            : platform::format("Key %@ expected to be of type %@.", key, expectName(expected));
    } else {
        return true;
    }
    slog().notice("Malformed bundle plist for bundle: %@. %@", bundle, text);
    return false;
}

// A string standing for a one-element array, or the array itself; null when
// the value is neither (after logging it).
std::optional<Value::Array> stringOrArray(const std::string &bundle, const char *key, const Value &value) {
    // The array's elements are not checked here; callers must check that each one is a string.
    if (value.isString()) return Value::Array{value};
    if (!check(bundle, key, false, &value, Expect::Array)) return std::nullopt;
    return *value.asArray();
}

// Formats names for the log in set order: the names a and b give "{(a, b)}", and an empty set
// gives "{()}".
std::string joined(const std::set<std::string> &names) {
    std::string out = "{(";
    bool first = true;
    for (const auto &n : names) {
        out += first ? "" : ", ";
        out += n;
        first = false;
    }
    return out + ")}";
}

std::string address(const void *p) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%p", p);
    return buf;
}

// Works for maps whose mapped values are non-null pointers to something with a description method;
// each pointer is dereferenced without a test.
template <class Map>
std::string mapDescription(const Map &map) {
    std::string out = "{";
    for (const auto &[k, v] : map) out += " " + k + " = " + v->description() + ";";
    return out + " }";
}

// An exact key wins over a prefix. Prefixes are tried in the map's sorted order, so a shorter one
// comes before a longer one that extends it: with prefixes "ab" and "abc", the key "abcd" gets the
// entry of "ab". A key shorter than a prefix cannot match it, because compare then sees strings of
// different length.
template <class Map>
typename Map::mapped_type entryIn(const Map &keys, const Map &prefixes, const std::string &key) {
    if (auto it = keys.find(key); it != keys.end()) return it->second;
    for (const auto &[prefix, entry] : prefixes)
        if (key.compare(0, prefix.size(), prefix) == 0) return entry;
    return nullptr;
}

}  // namespace

// Works on the text alone, without touching the disk or resolving symbolic links. For example
// "/a/b/../c/" normalizes to "/a/c/" and then loses its last separator, giving "/a/c". The root
// keeps its single slash because trimming stops at length one. Callers treat the empty result as a
// rejected path.
std::string TPSStandardizedPath(const std::string &path) {
    if (path.empty() || path[0] != '/') return {};
    std::string out = std::filesystem::path(path).lexically_normal().string();
    while (out.size() > 1 && out.back() == '/') out.pop_back();
    return out;
}

std::string UserDefaultsKey::description() const {
    return platform::format("<UserDefaultsKey: %@> key: %@, twoWaySync: %d", address(this), key, twoWaySync);
}

std::shared_ptr<UserDefaultsKey> UserDefaultsDomain::entryForKey(const std::string &key) const {
    return entryIn(keys, keyPrefixes, key);
}

// Lists the exact keys; entries held in keyPrefixes do not appear in this text.
std::string UserDefaultsDomain::description() const {
    return platform::format("<UserDefaultsDomain: %@> domain: %@, keys: %@", address(this), domain,
                            mapDescription(keys));
}

std::string WhitelistedUserDefaultsKey::description() const {
    // Absent notification names print as "(null)", which sets them apart from a present but empty
    // set.
    return platform::format("<WhitelistedUserDefaultsKey: %@> key: %@, notificationNames: %@, twoWaySync: %d",
                            address(this), key, notificationNames ? joined(*notificationNames) : "(null)",
                            twoWaySync);
}

std::shared_ptr<WhitelistedUserDefaultsKey> WhitelistedUserDefaultsDomain::entryForKey(const std::string &key) const {
    return entryIn(keys, keyPrefixes, key);
}

std::string WhitelistedUserDefaultsDomain::description() const {
    return platform::format("<WhitelistedUserDefaultsDomain: %@> domain: %@, keys: %@", address(this), domain,
                            mapDescription(keys));
}

// The options of one TPSDomains element, gathered once and then applied to each key and prefix it
// lists. The bundle name is carried along for log messages.
struct TPSSettings::Entry {
    std::string domain;
    std::optional<std::string> container, appGroupContainer;
    std::optional<std::set<std::string>> notificationNames;
    bool cloudEnabled = false;
    bool twoWay = false;
    std::string bundle;
};

void TPSSettings::loadSettingsBundles() {
    // The constant is a device path, so it is resolved to a file-system path before the folder is
    // opened.
    loadSettingsBundlesFromDirectory(platform::paths::resolve(kTPSSettingsBundleDirectory));
}

void TPSSettings::loadSettingsBundlesFromDirectory(const std::string &directory) {
    // Clearing comes before the folder is examined, so a missing or unreadable folder leaves empty
    // collections and not the results of an earlier load. Entries a caller still holds stay alive
    // through their shared pointers, but the weak links of a backup entry to its parents may
    // expire.
    syncedUserDefaults_.clear();
    whitelisedUserDefaults_.clear();
    backupableUserDefaultContainers_.clear();
    backupableFiles_.clear();
    backupableDirectories_.clear();

    struct stat st {};
    // stat follows symbolic links, so a link that leads to a folder is accepted.
    if (::stat(directory.c_str(), &st) != 0) {
        slog().notice("Bundle directory (%@) does not exist", directory);
        return;
    }
    if (!S_ISDIR(st.st_mode)) {
        slog().notice("Bundle directory (%@) is not a directory", directory);
        return;
    }
    std::vector<std::string> names;
    std::error_code ec;
    std::filesystem::directory_iterator it(directory, ec);
    if (ec) {
        slog().notice("Bundle directory (%@) could not be open", directory);
        return;
    }
    // The error-code form of increment avoids an exception. If reading fails midway the listing
    // ends, and the names gathered so far are still loaded.
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const std::string name = it->path().filename().string();
        // The suffix has seven characters and something must precede it: "a.bundle" has eight and
        // matches from position one, while a bare ".bundle" is passed over.
        if (name.size() > 7 && name.compare(name.size() - 7, 7, ".bundle") == 0) names.push_back(name);
    }
    // Bundles load in the order the directory iterator gave them, which the standard leaves
    // unspecified. This matters when two declare the same synced key, since addSynced keeps the
    // first.
    for (const auto &name : names) loadBundle(directory + "/" + name, name);

    // The level is tested first because building these descriptions walks all the collections.
    if (slog().enabled(platform::log::Level::Debug)) {
        slog().debug("syncedUserDefaults: (%@)", mapDescription(syncedUserDefaults_));
        slog().debug("whitelisedUserDefaults: (%@)", mapDescription(whitelisedUserDefaults_));
        std::string containers;
        for (const auto &[name, c] : backupableUserDefaultContainers_) {
            containers += " <" + name + ":";
            for (const auto &[d, domain] : c->domains) {
                containers += " " + d + " {";
                for (const auto &[k, key] : domain->keys) containers += " " + k;
                containers += " }";
            }
            containers += ">";
        }
        slog().debug("backupableUserDefaultContainers: (%@)", containers);
        slog().debug("backupableFiles: (%@)", joined(backupableFiles_));
        slog().debug("backupableDirectories: (%@)", joined(backupableDirectories_));
    }
}

void TPSSettings::loadBundle(const std::string &path, const std::string &name) {
    auto bundle = platform::bundle::Bundle::bundleWithPathUncached(path);
    if (!bundle) {
        slog().notice("Unable to read bundle: %@", name);
        return;
    }
    if (const Value *domains = bundle->objectForInfoDictionaryKey("TPSDomains")) {
        // A TPSDomains value of the wrong type ends the bundle here, before its TPSFileBackup is
        // read. A faulty element inside the array costs just that element.
        if (!check(name, "TPSDomains", false, domains, Expect::Array)) return;
        for (const auto &element : *domains->asArray()) loadEntry(element, name);
    }
    if (const Value *fileBackup = bundle->objectForInfoDictionaryKey("TPSFileBackup")) loadFileBackup(*fileBackup, name);
}

void TPSSettings::loadFileBackup(const Value &fileBackup, const std::string &bundle) {
    if (!check(bundle, "TPSFileBackup", false, &fileBackup, Expect::Dictionary)) return;
    if (fileBackup.empty()) return;
    if (const Value *files = fileBackup.get("TPSFilePaths")) {
        auto list = stringOrArray(bundle, "TPSFilePaths", *files);
        // A list that is neither a string nor an array ends the method, so the folder list below
        // is not read either.
        if (!list) return;
        for (const auto &p : *list) {
            if (!check(bundle, "TPSFilePaths", true, &p, Expect::String)) continue;
            const std::string path = TPSStandardizedPath(*p.asString());
            // Relative paths standardize to an empty string and are dropped without a log line.
            if (!path.empty()) backupableFiles_.insert(path);
        }
    }
    if (const Value *dirs = fileBackup.get("TPSDirectoryPaths")) {
        auto list = stringOrArray(bundle, "TPSDirectoryPaths", *dirs);
        if (!list) return;
        for (const auto &p : *list) {
            if (!check(bundle, "TPSDirectoryPaths", true, &p, Expect::String)) continue;
            std::string path = TPSStandardizedPath(*p.asString());
            if (path.empty()) continue;
            // Folders are stored with a trailing slash so that the prefix test in isBackupableFile
            // stops at a path component: "/var/a/" does not match "/var/ab". The root already ends
            // in its slash, and a second one would match no standardized path.
            if (path != "/") path += "/";
            backupableDirectories_.insert(path);
        }
    }
}

// Checks the element's own fields before any collection is touched, so a return from these checks
// leaves nothing half stored. The strings inside the key and prefix lists are checked later, one
// by one, and a bad one does not stop the rest.
void TPSSettings::loadEntry(const Value &element, const std::string &bundle) {
    if (!check(bundle, "TPSDomains", true, &element, Expect::Dictionary)) return;
    const Value *domain = element.get("TPSDefaultsDomain");
    if (!check(bundle, "TPSDefaultsDomain", false, domain, Expect::String)) return;
    const Value *keys = element.get("TPSDefaultsKeys");
    const Value *prefixes = element.get("TPSDefaultsKeyPrefixes");
    if (keys && !check(bundle, "TPSDefaultsKeys", false, keys, Expect::Array)) return;
    if (prefixes && !check(bundle, "TPSDefaultsKeyPrefixes", false, prefixes, Expect::Array)) return;
    // Either list may be absent or empty, but not both, as the entry would then name nothing.
    if ((!keys || keys->empty()) && (!prefixes || prefixes->empty())) {
        slog().notice("Missing %@ or %@ entry for bundle: %@.", "TPSDefaultsKeys", "TPSDefaultsKeyPrefixes", bundle);
        return;
    }
    const Value *action = element.get("TPSAction");
    if (!check(bundle, "TPSAction", false, action, Expect::String)) return;

    Entry entry;
    entry.domain = *domain->asString();
    entry.bundle = bundle;
    if (const Value *c = element.get("TPSContainer")) {
        if (!check(bundle, "TPSContainer", false, c, Expect::String)) return;
        entry.container = *c->asString();
    }
    if (const Value *g = element.get("TPSAppGroupContainer")) {
        if (!check(bundle, "TPSAppGroupContainer", false, g, Expect::String)) return;
        entry.appGroupContainer = *g->asString();
    }
    if (const Value *n = element.get("TPSChangeNotificationName")) {
        auto list = stringOrArray(bundle, "TPSChangeNotificationName", *n);
        if (!list) return;
        std::set<std::string> names;
        for (const auto &name : *list)
            if (check(bundle, "TPSChangeNotificationName", true, &name, Expect::String)) names.insert(*name.asString());
        // Assigned even when no name passed the check, so the set can be present and empty.
        entry.notificationNames = std::move(names);
    }
    if (const Value *cloud = element.get("TPSCloudEnabled")) {
        if (!check(bundle, "TPSCloudEnabled", false, cloud, Expect::Number)) return;
        // For a number, any value other than zero turns the option on.
        entry.cloudEnabled = cloud->isBool() ? cloud->boolValue() : cloud->realValue() != 0;
    }

    const std::string &act = *action->asString();
    // Stands in for an absent list so that the loops below need no null tests. It must outlive the
    // two references that may bind to it.
    const Value::Array none;
    const Value::Array &keyList = keys ? *keys->asArray() : none;
    const Value::Array &prefixList = prefixes ? *prefixes->asArray() : none;
    if (act == "OneWaySync" || act == "TwoWaySync") {
        // Elements and bundles naming the same domain share one slot, so their keys accumulate in
        // it.
        auto &slot = syncedUserDefaults_[entry.domain];
        if (!slot) {
            slot = std::make_shared<UserDefaultsDomain>();
            slot->domain = entry.domain;
        }
        // Must be set before the loops, because addSynced reads it to decide whether to whitelist
        // the key as well.
        entry.twoWay = act == "TwoWaySync";
        for (const auto &k : keyList) addSynced(*slot, k, false, entry);
        for (const auto &p : prefixList) addSynced(*slot, p, true, entry);
    } else if (act == "Whitelist") {
        // The last flag is false for a plain whitelist entry; addWhitelisted does not let that
        // undo a two-way mark set earlier.
        for (const auto &k : keyList)
            if (check(bundle, "TPSDefaultsKeys", true, &k, Expect::String))
                addWhitelisted(entry.domain, *k.asString(), false, false, entry);
        for (const auto &p : prefixList)
            if (check(bundle, "TPSDefaultsKeyPrefixes", true, &p, Expect::String))
                addWhitelisted(entry.domain, *p.asString(), true, false, entry);
    } else if (act == "Backup") {
        // An entry without a container still needs a map key. The substitute here must stay the
        // same as the one in backupableUserDefaultDomainForContainerDomain, or such entries could
        // not be found. The container field itself stays absent.
        const std::string containerKey = entry.container.value_or("");
        auto &container = backupableUserDefaultContainers_[containerKey];
        if (!container) {
            container = std::make_shared<BackupableUserDefaultsContainer>();
            container->container = entry.container;
        }
        auto &domainSlot = container->domains[entry.domain];
        if (!domainSlot) {
            domainSlot = std::make_shared<BackupableUserDefaultsDomain>();
            domainSlot->domain = entry.domain;
            // Ownership runs downwards, from container to domain to key. The links back up are
            // weak, so they form no reference cycle and must be locked before use.
            domainSlot->container = container;
        }
        // Backup entries are built from exact keys; the prefix list is not consulted. An element
        // that is not a string is skipped without a log line.
        for (const auto &k : keyList) {
            if (!k.isString()) continue;
            auto &key = domainSlot->keys[*k.asString()];
            if (!key) {
                key = std::make_shared<BackupableUserDefaultsKey>();
                key->key = *k.asString();
                key->domain = domainSlot;
            }
            if (entry.notificationNames) {
                if (!key->notificationNames) key->notificationNames.emplace();
                // Repeated declarations of a key add up: names a from one entry and b from another
                // leave both in the set.
                key->notificationNames->insert(entry.notificationNames->begin(), entry.notificationNames->end());
            }
        }
    } else {
        slog().notice("Action %@ not supported in bundle (%@).", act, bundle);
    }
}

// Adds one key or prefix to a synced domain, keeping the first declaration. If a key is first
// declared OneWaySync and later TwoWaySync, the second is logged and dropped, so the key stays
// one-way and this method does not whitelist it.
void TPSSettings::addSynced(UserDefaultsDomain &domain, const Value &element, bool isPrefix, const Entry &entry) {
    const char *listKey = isPrefix ? "TPSDefaultsKeyPrefixes" : "TPSDefaultsKeys";
    if (!check(entry.bundle, listKey, true, &element, Expect::String)) return;
    const std::string &key = *element.asString();
    // Keys and prefixes live in separate maps, so the same text may occur once in each.
    auto &map = isPrefix ? domain.keyPrefixes : domain.keys;
    if (map.count(key)) {
        slog().notice("Key %@ already syncing in domain %@ for bundle %@.", key, domain.domain, entry.bundle);
        return;
    }
    auto k = std::make_shared<UserDefaultsKey>();
    k->key = key;
    k->isPrefix = isPrefix;
    k->twoWaySync = entry.twoWay;
    k->container = entry.container;
    k->appGroupContainer = entry.appGroupContainer;
    k->isCloudEnabled = entry.cloudEnabled;
    map.emplace(key, std::move(k));
    // A two-way key must also be accepted when it arrives from the phone, so it gets a whitelist
    // entry too. The notification names travel with that entry, since UserDefaultsKey has no field
    // for them.
    if (entry.twoWay) addWhitelisted(domain.domain, key, isPrefix, true, entry);
}

// Creates a whitelist entry or merges into an existing one, unlike addSynced, which refuses
// duplicates. Both direct whitelist entries and two-way synced keys arrive here, in whatever order
// the bundles give them.
void TPSSettings::addWhitelisted(const std::string &domainName, const std::string &key, bool isPrefix, bool twoWay,
                                 const Entry &entry) {
    auto &domain = whitelisedUserDefaults_[domainName];
    if (!domain) {
        domain = std::make_shared<WhitelistedUserDefaultsDomain>();
        domain->domain = domainName;
    }
    auto &map = isPrefix ? domain->keyPrefixes : domain->keys;
    auto &slot = map[key];
    // An existing entry keeps its container: a later declaration with a different one is refused
    // whole, including its notification names. An absent container differs from a named one, so
    // that pair is a conflict too.
    if (slot && slot->container != entry.container) {
        slog().notice("Cannot overwrite existing container %@ with %@ for whitelisted <%@, %@> in bundle %@.",
                      slot->container.value_or("(null)"), entry.container.value_or("(null)"), domainName, key,
                      entry.bundle);
        return;
    }
    if (!slot) {
        slot = std::make_shared<WhitelistedUserDefaultsKey>();
        slot->key = key;
    }
    slot->isPrefix = isPrefix;
    // The mark can be raised but not lowered, so the result is the same whichever of a two-way
    // sync and a plain whitelist entry comes first.
    if (twoWay) slot->twoWaySync = true;
    slot->container = entry.container;
    // Not part of the conflict test above: the latest accepted declaration replaces the group,
    // even with an absent one.
    slot->appGroupContainer = entry.appGroupContainer;
    if (entry.notificationNames) {
        if (!slot->notificationNames) slot->notificationNames.emplace();
        slot->notificationNames->insert(entry.notificationNames->begin(), entry.notificationNames->end());
    }
}

std::shared_ptr<BackupableUserDefaultsDomain> TPSSettings::backupableUserDefaultDomainForContainerDomain(
    const std::optional<std::string> &container, const std::optional<std::string> &domain) const {
    // An absent domain finds nothing, whereas an absent container is a valid request and selects
    // the entries declared without one.
    if (!domain) return nullptr;
    auto c = backupableUserDefaultContainers_.find(container.value_or(""));
    if (c == backupableUserDefaultContainers_.end()) return nullptr;
    auto d = c->second->domains.find(*domain);
    return d == c->second->domains.end() ? nullptr : d->second;
}

std::shared_ptr<BackupableUserDefaultsKey> TPSSettings::backupableUserDefaultKeyForContainerDomainKey(
    const std::optional<std::string> &container, const std::optional<std::string> &domain,
    const std::optional<std::string> &key) const {
    // Matches the exact key; unlike entryForKey there is no fallback to prefixes.
    if (!key) return nullptr;
    auto d = backupableUserDefaultDomainForContainerDomain(container, domain);
    if (!d) return nullptr;
    auto k = d->keys.find(*key);
    return k == d->keys.end() ? nullptr : k->second;
}

// Standardizing first means ".." cannot carry a path out of a declared folder by its text: with
// "/var/a/" declared, "/var/a/../b" becomes "/var/b" and fails. "/var/a/b" has eight characters
// against the folder's seven and passes, while the folder itself, as "/var/a", is too short to
// count as a file inside it.
bool TPSSettings::isBackupableFile(const std::string &path) const {
    const std::string p = TPSStandardizedPath(path);
    if (p.empty()) return false;
    if (backupableFiles_.count(p)) return true;
    for (const auto &dir : backupableDirectories_)
        if (p.size() > dir.size() && p.compare(0, dir.size(), dir) == 0) return true;
    return false;
}

}  // namespace companion
