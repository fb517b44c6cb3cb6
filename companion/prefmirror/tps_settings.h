#pragma once
// What settingmirrord mirrors, accepts and backs up, as the preference sync
// bundles under /System/Library/PreferencesSyncBundles declare it. Read once
// at start; afterwards only read, on the server's work queue.

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "platform/value/value.h"

namespace companion {

// A synced key, or a key prefix when isPrefix is set.
struct UserDefaultsKey {
    std::string key;
    bool twoWaySync = false;
    bool isPrefix = false;
    std::optional<std::string> container;
    std::optional<std::string> appGroupContainer;
    bool isCloudEnabled = false;

    std::string description() const;
};

struct UserDefaultsDomain {
    std::string domain;
    std::map<std::string, std::shared_ptr<UserDefaultsKey>> keys;
    std::map<std::string, std::shared_ptr<UserDefaultsKey>> keyPrefixes;

    // The entry of the key itself, else the first prefix that begins it.
    std::shared_ptr<UserDefaultsKey> entryForKey(const std::string &key) const;
    std::string description() const;
};

// A key accepted from the phone.
struct WhitelistedUserDefaultsKey {
    std::string key;
    bool twoWaySync = false;
    bool isPrefix = false;
    std::optional<std::string> container;
    std::optional<std::string> appGroupContainer;
    std::optional<std::set<std::string>> notificationNames;

    std::string description() const;
};

struct WhitelistedUserDefaultsDomain {
    std::string domain;
    std::map<std::string, std::shared_ptr<WhitelistedUserDefaultsKey>> keys;
    std::map<std::string, std::shared_ptr<WhitelistedUserDefaultsKey>> keyPrefixes;

    std::shared_ptr<WhitelistedUserDefaultsKey> entryForKey(const std::string &key) const;
    std::string description() const;
};

struct BackupableUserDefaultsContainer;
struct BackupableUserDefaultsDomain;

struct BackupableUserDefaultsKey {
    std::string key;
    std::optional<std::set<std::string>> notificationNames;
    std::weak_ptr<BackupableUserDefaultsDomain> domain;
};

struct BackupableUserDefaultsDomain {
    std::string domain;
    std::map<std::string, std::shared_ptr<BackupableUserDefaultsKey>> keys;
    std::weak_ptr<BackupableUserDefaultsContainer> container;
};

struct BackupableUserDefaultsContainer {
    std::optional<std::string> container;
    std::map<std::string, std::shared_ptr<BackupableUserDefaultsDomain>> domains;
};

// The folder the bundles are read from, as a device path.
inline constexpr const char *kTPSSettingsBundleDirectory = "/System/Library/PreferencesSyncBundles";

// An absolute path with "." and ".." folded lexically and redundant or
// trailing separators dropped; empty for a relative path.
std::string TPSStandardizedPath(const std::string &path);

class TPSSettings {
  public:
    // Rebuilds the five collections from the bundle folder; every fault of a
    // bundle is logged and its unit skipped.
    void loadSettingsBundles();
    // The same from another folder (a file-system path), for tests.
    void loadSettingsBundlesFromDirectory(const std::string &directory);

    std::shared_ptr<BackupableUserDefaultsDomain> backupableUserDefaultDomainForContainerDomain(
        const std::optional<std::string> &container, const std::optional<std::string> &domain) const;
    std::shared_ptr<BackupableUserDefaultsKey> backupableUserDefaultKeyForContainerDomainKey(
        const std::optional<std::string> &container, const std::optional<std::string> &domain,
        const std::optional<std::string> &key) const;
    // The standardized path is a declared file or lies inside a declared folder.
    bool isBackupableFile(const std::string &path) const;

    const std::map<std::string, std::shared_ptr<UserDefaultsDomain>> &syncedUserDefaults() const {
        return syncedUserDefaults_;
    }
    const std::map<std::string, std::shared_ptr<WhitelistedUserDefaultsDomain>> &whitelisedUserDefaults() const {
        return whitelisedUserDefaults_;
    }
    const std::map<std::string, std::shared_ptr<BackupableUserDefaultsContainer>> &
    backupableUserDefaultContainers() const {
        return backupableUserDefaultContainers_;
    }
    const std::set<std::string> &backupableFiles() const { return backupableFiles_; }
    const std::set<std::string> &backupableDirectories() const { return backupableDirectories_; }

  private:
    struct Entry;
    void loadBundle(const std::string &path, const std::string &name);
    void loadEntry(const platform::Value &element, const std::string &bundle);
    void loadFileBackup(const platform::Value &fileBackup, const std::string &bundle);
    void addSynced(UserDefaultsDomain &domain, const platform::Value &element, bool isPrefix, const Entry &entry);
    void addWhitelisted(const std::string &domain, const std::string &key, bool isPrefix, bool twoWay,
                        const Entry &entry);

    std::map<std::string, std::shared_ptr<UserDefaultsDomain>> syncedUserDefaults_;
    std::map<std::string, std::shared_ptr<WhitelistedUserDefaultsDomain>> whitelisedUserDefaults_;
    std::map<std::string, std::shared_ptr<BackupableUserDefaultsContainer>> backupableUserDefaultContainers_;
    std::set<std::string> backupableFiles_;
    std::set<std::string> backupableDirectories_;
};

}  // namespace companion
