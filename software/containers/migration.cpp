/*
 * Keeps the record of which one-time container migrations have run, and carries out those still
 * due. HSMMigrationStatus loads one dictionary from a file, keyed by migration type plus one key
 * for the last build, and writes the whole dictionary back after a change. In HSMContainerMigrator
 * the ACL, ownership and subdirectory steps ask the status first and record themselves only after
 * success. The log, bundle move and whitelist steps keep no record and go by what they find on
 * disk or in the cache. Where the status could not be loaded and is null, the recorded steps run
 * anyway, unrecorded.
 */
#include "software/containers/migration.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/clock/clock.h"
#include "platform/devicefacts/device_facts.h"
#include "platform/paths/paths.h"
#include "software/containers/code_signing_mapping.h"
#include "software/containers/configuration.h"
#include "software/containers/container_cache.h"
#include "software/containers/file_manager.h"
#include "software/containers/whitelist.h"

namespace software {

namespace {

// Pairs the name of a separate marker file with the migration type its content is filed under in
// the single status file.
struct MarkerFile {
    const char *name;
    const char *type;
};
constexpr MarkerFile kMarkerFiles[] = {
    {"hsm_bundle_migration_complete.plist", kHSMMigrationTypeBundle},
    {"hsm_acl2_migration_complete.plist", kHSMMigrationTypeACL},
    {"hsm_group_id_migration_complete.plist", kHSMMigrationTypeGroupId},
    {"hsm_code_signing_migration_complete.plist", kHSMMigrationTypeCodeSigning},
};

// The result points into d, so it is good only while d lives and is not changed. A build that is
// not a string counts as missing.
const Value *buildOf(const Value::Dictionary &d) {
    auto it = d.find("ProductBuildVersion");
    return it != d.end() && it->second.isString() ? &it->second : nullptr;
}
// The fallback text is for log lines only; no decision depends on the release type.
std::string releaseTypeOf(const Value::Dictionary &d) {
    auto it = d.find("ReleaseType");
    return it != d.end() && it->second.isString() ? *it->second.asString() : std::string("(null)");
}

// Owns one descriptor and closes it on scope exit, so each early continue or return releases it.
// Keep an instance where it was made: a copy would close the same descriptor a second time.
struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    explicit operator bool() const { return fd >= 0; }
};

}  // namespace

// --- status ----------------------------------------------------------------------------

std::shared_ptr<HSMMigrationStatus> HSMMigrationStatus::initWithURLSystem(const std::string &url, bool system) {
    Error error;
    // The daemon's own file only.
    auto d = HSM_dictionaryWithContentsOfURLOptionsError(url, &error, ::geteuid());
    Value::Dictionary info;
    // A file that does not exist is the normal first run and gives an empty record. Any other read
    // error gives null instead, so that a damaged or unreadable record is not taken for an empty
    // one and then overwritten by the next write().
    if (d) {
        info = *d->asDictionary();
    } else if (!isPOSIXError(error, ENOENT)) {
        HSMLog(3, "_readMigrationFile", "Failed to read migration status file at %@ : %@", url, error.description());
        HSMLog(3, system ? "initForSystemMigration" : "initForMobileUserMigration",
               system ? "Error reading system migration file from disk.  This is bad"
                      : "Error reading user migration file from disk.  This is bad");
        return nullptr;
    }
    auto status = std::make_shared<HSMMigrationStatus>(std::move(info), url);
    // An empty record means the single file was absent or held nothing, so older marker files may
    // still hold the answers. Only the system record has such markers.
    if (system && status->migrationInfo_.empty()) status->_migrateFromManyMarkerFilesToOne();
    return status;
}

std::shared_ptr<HSMMigrationStatus> HSMMigrationStatus::initForSystemMigration() {
    return initWithURLSystem(
        appendingPathComponent(HSMGlobalConfiguration::sharedInstance().libraryDirectory(), kHSMSystemMigrationFileName),
        true);
}

// Null also when the current mobile user has no per-user configuration or its library directory is
// empty, since there is then no place to keep the record.
std::shared_ptr<HSMMigrationStatus> HSMMigrationStatus::initForMobileUserMigration() {
    auto perUser = HSMGlobalConfiguration::sharedInstance().getPerUserConfigurationForCurrentMobileUser();
    const std::string library = perUser ? perUser->libraryDirectory() : std::string();
    if (library.empty()) {
        HSMLog(3, "initForMobileUserMigration", "Error reading user migration file from disk.  This is bad");
        return nullptr;
    }
    return initWithURLSystem(appendingPathComponent(library, kHSMUserMigrationFileName), false);
}

// Works in three steps whose order matters: collect the markers in memory, write the single file,
// then remove the markers. If the write fails the markers stay, and the next load finds the record
// still empty and tries again. Removing them first could lose the record of finished migrations.
void HSMMigrationStatus::_migrateFromManyMarkerFilesToOne() {
    HSMLog(5, "_migrateFromManyMarkerFilesToOne", "Migrating from many marker files down to one");
    const std::string library = HSMGlobalConfiguration::sharedInstance().libraryDirectory();
    bool found = false;
    for (const MarkerFile &m : kMarkerFiles) {
        const std::string path = appendingPathComponent(library, m.name);
        Error error;
        auto d = HSM_dictionaryWithContentsOfURLOptionsError(path, &error, ::geteuid());
        // A marker that cannot be read adds no entry, so its migration counts as not done. Only
        // errors other than a missing file are logged, because most devices will not have all the
        // markers.
        if (!d) {
            if (!isPOSIXError(error, ENOENT))
                HSMLog(3, "_migrateFromManyMarkerFilesToOne", "Failed to read migration marker file at %@ : %@", path,
                       error.description());
            continue;
        }
        migrationInfo_[m.type] = *d;
        found = true;
    }
    if (!found || !write()) return;
    for (const MarkerFile &m : kMarkerFiles) {
        const std::string path = appendingPathComponent(library, m.name);
        Error error;
        if (!HSMFileManager::defaultManager().removeItemAtURLError(path, &error))
            HSMLog(3, "_migrateFromManyMarkerFilesToOne", "Failed to remove marker file at %@: %@", path,
                   error.description());
    }
}

// Writes the whole dictionary, the entries of every type and the last build together, so two
// status objects for the same file would overwrite each other's changes.
bool HSMMigrationStatus::write() {
    Error error;
    if (!HSM_writeToURLWithOptionsError(Value(migrationInfo_), migrationFileURL_, true, &error)) {
        HSMLog(3, "_writeMigrationFile", "Failed to write migration status on %@ for %@ : %@", currentBuildVersion(),
               migrationFileURL_, error.description());
        return false;
    }
    return true;
}

// Only the presence of the key counts. The stored build and time are not looked at, so a migration
// recorded under an older build is still done after an upgrade.
bool HSMMigrationStatus::hasMigrationOccurredForType(const std::string &type) const {
    return migrationInfo_.count(type) != 0;
}

// The entry is set in memory before the write. If the write fails, this object still reports the
// type as done, but the file does not, so a later load sees the migration as due. The migrations
// therefore have to stand being repeated.
bool HSMMigrationStatus::setMigrationCompleteForType(const std::string &type) {
    const std::string build = currentBuildVersion();
    migrationInfo_[type] = Value(Value::Dictionary{
        {"HSMMigrationVersionNumber", Value(build)},
        {"HSMMigrationTime", Value(Value(Value::Date::now()).description())},
    });
    if (!write()) return false;
    HSMLog(5, "setMigrationCompleteForType:", "Migration completed on %@ for %@", build, type);
    return true;
}

// Stores the running build under its own key beside the migration types. After that
// isBuildUpgrade() compares the running build with itself and answers false, so a caller has to
// ask that question before calling this. Without a system version nothing is changed.
bool HSMMigrationStatus::writeCurrentBuildInfoToDisk() {
    auto current = platform::devicefacts::systemVersionDictionary();
    if (!current) return false;
    migrationInfo_[kHSMLastBuildInfoKey] = Value(*current);
    if (!write()) return false;
    HSMLog(5, "writeCurrentBuildInfoToDisk", "Saved last build version of %@", currentBuildVersion());
    return true;
}

std::string HSMMigrationStatus::currentBuildVersion() {
    auto current = platform::devicefacts::systemVersionDictionary();
    const Value *build = current ? buildOf(*current) : nullptr;
    return build ? *build->asString() : std::string("Unknown");
}

// Leans towards true: a missing record, a missing build string on either side or an unreadable
// system version all count as an upgrade, so doubt leads to migrating once more and not to
// skipping it. Builds are only compared for equality, not for order: going from 13B to 13A is
// reported as an upgrade just like 13A to 13B.
bool HSMMigrationStatus::isBuildUpgrade() const {
    auto last = migrationInfo_.find(kHSMLastBuildInfoKey);
    if (last == migrationInfo_.end()) {
        HSMLog(5, "isBuildUpgrade",
               "Did not find last build info; we must be upgrading from pre-9.3.1 or this is an erase install.");
        return true;
    }
    const Value::Dictionary *lastInfo = last->second.asDictionary();
    const Value *lastBuild = lastInfo ? buildOf(*lastInfo) : nullptr;
    if (!lastBuild) {
        HSMLog(3, "isBuildUpgrade", "Could not get build version from last build info dictionary; assuming this is an upgrade");
        return true;
    }
    auto current = platform::devicefacts::systemVersionDictionary();
    if (!current) {
        HSMLog(3, "isBuildUpgrade", "Could not get current build info; assuming this is an upgrade");
        return true;
    }
    const Value *currentBuild = buildOf(*current);
    if (!currentBuild) {
        HSMLog(3, "isBuildUpgrade", "Could not get current build string; assuming this is an upgrade");
        return true;
    }
    if (*currentBuild->asString() == *lastBuild->asString()) {
        HSMLog(5, "isBuildUpgrade", "Current build version (%@ / %@) equal to last version recorded (%@ / %@); skipping upgrade",
               *currentBuild->asString(), releaseTypeOf(*current), *lastBuild->asString(), releaseTypeOf(*lastInfo));
        return false;
    }
    HSMLog(5, "isBuildUpgrade", "Detected upgrade from %@ (%@) to %@ (%@)", *lastBuild->asString(),
           releaseTypeOf(*lastInfo), *currentBuild->asString(), releaseTypeOf(*current));
    return true;
}

// Lists the non-transient containers of one class. Callers can tell two outcomes apart: an empty
// vector when the cache reports kHSMErrorNotFound, which is no failure here, and nullopt with
// error set for anything else.
std::optional<std::vector<std::shared_ptr<HSMMetadata>>> HSMAllContainers(uint32_t userId, uint64_t containerClass,
                                                                          bool populateSandboxCache, Error *error) {
    Error e;
    auto all = HSMContainerCache::sharedInstance().allContainersForUserContentClassTransientPopulateSandboxCacheError(
        userId, containerClass, false, populateSandboxCache, &e);
    if (all) return all;
    if (e.domain() == HSMErrorDomain && hsmCode(e) == kHSMErrorNotFound) return std::vector<std::shared_ptr<HSMMetadata>>{};
    if (error) *error = e;
    return std::nullopt;
}

// A failed read returns false, the same as a single-user device. A caller that has to tell the two
// apart passes readable, which is set to whether the value could be read.
bool HSMDeviceIsMultiUser(bool *readable) {
    uint32_t word = 0;
    size_t size = sizeof word;
    const bool ok = platform::clock::sysctlbyname(platform::clock::kMultiUserConfigName, &word, &size, nullptr, 0) == 0;
    if (readable) *readable = ok;
    return ok && (word & platform::clock::kMultiUserModeBit) != 0;
}

// --- migrator ----------------------------------------------------------------------------

HSMContainerMigrator &HSMContainerMigrator::sharedInstance() {
    // Created once, on first use, and never deleted, so no destructor runs at exit while another
    // thread may still use it.
    static auto *migrator = new HSMContainerMigrator;
    return *migrator;
}

// Moves the numbered logs of user 501 from the old folder to the daemon's log directory, raising
// each number by one, then removes the old folder. Failures are logged and do not stop the
// upgrade. Files that are skipped below are not moved and go with the folder.
void HSMContainerMigrator::_migrateLogFiles() {
    auto &config = HSMGlobalConfiguration::sharedInstance();
    auto user = config.getPerUserConfigurationForUserId(501);
    const std::string old = user ? user->oldLoggingPath() : std::string();
    if (old.empty()) return;
    // The highest number a moved log may end up with: on an internal build x.log.3 becomes x.log.4
    // and x.log.4 is skipped; on others x.log.0 becomes x.log.1 and x.log.1 is skipped.
    const unsigned kept = isInternalBuild() ? 4 : 1;
    // O_NOFOLLOW refuses a folder that is itself a link. The open descriptor also pins the
    // directory: the opens and renames below go through it, so swapping the path later does not
    // redirect them.
    Fd from(::open(old.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!from) {
        if (errno != ENOENT)
            HSMLog(3, "performSynchronousBuildUpgradeMigration:withError:", "Failed to get items for deletion: %@ : %@",
                   old, std::string(std::strerror(errno)));
    } else {
        const std::string logDir = config.logDirectory();
        Fd to(::open(logDir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        Error listError;
        // The listing goes by path, but only the last component of each item is used; the file
        // itself is looked up again relative to the pinned directory.
        auto items = HSMFileManager::defaultManager().urlsForItemsInDirectoryAtURLError(old, &listError);
        for (const auto &item : items.value_or(std::vector<std::string>{})) {
            const std::string name = lastPathComponent(item);
            const size_t dot = name.rfind('.');
            const std::string ext = dot == std::string::npos ? "" : name.substr(dot + 1);
            char *end = nullptr;
            long n = std::strtol(ext.c_str(), &end, 10);
            // An extension that is not wholly a non-negative number counts as 0, so the file is
            // moved with number 1.
            if (ext.empty() || *end != '\0' || n < 0) n = 0;
            // The cast comes before the addition on purpose: strtol returns LONG_MAX for a number
            // too large, and adding 1 to that as a signed long would overflow. As unsigned it is
            // simply above the limit and the file is skipped. Without an open target directory
            // every file is skipped here.
            if (static_cast<unsigned long>(n) + 1 > kept || !to) continue;
            const std::string base = dot == std::string::npos ? name : name.substr(0, dot);
            const std::string target = base + "." + std::to_string(n + 1);
            // The user's own folder: only a regular file moves, never a link
            // or what a link names.
            Fd file(::openat(from.fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
            // O_NONBLOCK keeps the open above from hanging on a FIFO somebody put in the folder;
            // fstat then examines the opened file itself, not whatever the name refers to by now.
            struct stat st {};
            if (!file || ::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
                HSMLog(3, "performSynchronousBuildUpgradeMigration:withError:",
                       "Failed to move to new logging directory from %@ : %@", item, std::string("not a regular file"));
                continue;
            }
            // The rename goes by name, so it may move something other than the file just checked;
            // that is why the result is compared afterwards. A file already at the target name is
            // replaced. A move to another file system fails and is logged like other errors.
            if (::renameat(from.fd, name.c_str(), to.fd, target.c_str()) != 0) {
                HSMLog(3, "performSynchronousBuildUpgradeMigration:withError:",
                       "Failed to move to new logging directory from %@ : %@", item, std::string(std::strerror(errno)));
                continue;
            }
            // Swapped between the check and the move: not kept.
            struct stat moved {};
            // Device and inode number together identify the file. The comparison holds because the
            // checked file is still open: its inode number cannot be given to a new file in the
            // meantime.
            if (::fstatat(to.fd, target.c_str(), &moved, AT_SYMLINK_NOFOLLOW) != 0 || moved.st_ino != st.st_ino ||
                moved.st_dev != st.st_dev)
                ::unlinkat(to.fd, target.c_str(), 0);
        }
        if (!items && !isPOSIXError(listError, ENOENT))
            HSMLog(3, "performSynchronousBuildUpgradeMigration:withError:", "Failed to get items for deletion: %@ : %@",
                   old, listError.description());
        HSMLog(5, "performSynchronousBuildUpgradeMigration:withError:", "Migrated log files on %@",
               HSMMigrationStatus::currentBuildVersion());
    }
    Error removeError;
    // Reached whether or not the old folder could be opened and whether or not every file was
    // moved.
    if (!HSMFileManager::defaultManager().removeItemAtURLError(old, &removeError))
        HSMLog(3, "performSynchronousBuildUpgradeMigration:withError:", "Failed to remove old Log directory: %@",
               removeError.description());
}

// Runs the steps a build upgrade needs before containers are used from their current places. A
// failed bundle move or whitelist step ends it with false; the log files and the ACL check cannot
// fail it.
bool HSMContainerMigrator::performSynchronousBuildUpgradeMigrationWithError(HSMMigrationStatus *status, Error *error) {
    auto &config = HSMGlobalConfiguration::sharedInstance();
    auto &fm = HSMFileManager::defaultManager();
    const std::string oldBundles = platform::paths::resolve("/private/var/mobile/Containers/Bundle");
    if (!HSMDeviceIsMultiUser()) _migrateLogFiles();
    // The old folder's existence is the only sign that this move is due. Once moved it is gone, so
    // a repeated call skips this step without needing an entry in the status.
    if (fm.itemExistsAtURL(oldBundles)) {
        HSMLog(5, "performSynchronousBuildUpgradeMigration:withError:", "Moving bundle containers from user to system location");
        Error moveError;
        if (!fm.moveItemAtURLToURLError(oldBundles, config.bundleDirectory(), &moveError)) {
            HSMLog(3, "performSynchronousBuildUpgradeMigration:withError:",
                   "Failed to migrate to new bundle containers location : %@.  This is terrible.", moveError.description());
            return false;
        }
    }
    // Has to come before the whitelist step: that one asks the configuration for the directories
    // of classes 12 and 13, which would create them, and this check would then find system
    // containers on a device that had none.
    _checkIfDeviceMayNeedSystemContainerACLMigration(status);
    Error whitelistError;
    if (!_performWhitelistMigrationWithError(&whitelistError)) {
        HSMLog(3, "performSynchronousBuildUpgradeMigration:withError:", "Failed to migrate whitelisted bundle containers : %@",
               whitelistError.description());
        if (error) *error = whitelistError;
        return false;
    }
    return true;
}

void HSMContainerMigrator::_checkIfDeviceMayNeedSystemContainerACLMigration(HSMMigrationStatus *status) {
    if (!status || status->hasMigrationOccurredForType(kHSMMigrationTypeACL)) return;
    // The class roots as they are; asking the configuration would make them.
    auto &fm = HSMFileManager::defaultManager();
    const std::string containers = platform::paths::resolve("/private/var/containers");
    // If either root exists the type stays unrecorded, which leaves the work to
    // _performInternalACLMigrationWithError. With neither there is nothing to set ACLs on, and
    // recording the type lets that method return at once.
    if (fm.itemExistsAtURL(containers + "/Data/System") || fm.itemExistsAtURL(containers + "/Shared/SystemGroup")) return;
    HSMLog(5, "_checkIfDeviceMayNeedSystemContainerACLMigration:", "No system containers requiring ACL migration");
    status->setMigrationCompleteForType(kHSMMigrationTypeACL);
}

// Moves system containers (class 12) and system group containers (class 13) that have a well-known
// name to the directory of that name. It stops at the first failure. It needs no record:
// containers already in place are passed over, so a later run goes on with the rest.
bool HSMContainerMigrator::_performWhitelistMigrationWithError(Error *error) {
    auto &config = HSMGlobalConfiguration::sharedInstance();
    auto &cache = HSMContainerCache::sharedInstance();
    auto &whitelist = HSMWhitelist::sharedWhitelist();
    auto &fm = HSMFileManager::defaultManager();
    for (uint64_t k : {uint64_t{12}, uint64_t{13}}) {
        auto classDir = config.containerDirectoryURLForUserContentClassTransient(kHSMSystemUserId, k, false);
        Error listError;
        auto all = HSMAllContainers(kHSMSystemUserId, k, true, &listError);
        if (!all || !classDir) {
            HSMLog(3, "_performWhitelistMigrationWithError:",
                   "Failed to get list of system containers for migration: (error= %@ : %lld)", listError.domain(),
                   static_cast<long long>(listError.code()));
            if (error) *error = listError;
            return false;
        }
        for (const auto &m : *all) {
            auto name = whitelist.wellknownContainerForIdClass(m->identifier(), k);
            if (m->identifier().empty() || !name) continue;
            const std::string target = appendingPathComponent(*classDir, *name);
            if (m->url() == target) continue;
            HSMLog(3, "_performWhitelistMigrationWithError:", "Migrating well-known container %@ from %@ to %@",
                   m->identifier(), m->url(), target);
            const char *step = "_performWhitelistMigrationWithError:";
            Error e;
            const std::string &id = m->identifier();
            // The order keeps cache and disk in agreement: the entry is taken out first, then the
            // directory moves, then the entry is added with the new URL. The cache thus does not
            // name a place the container has already left.
            if (!cache.removeContainerForUserContentClassIdentifierTransientError(kHSMSystemUserId, k, &id, false, &e)) {
                HSMLog(3, step, "%s: Failed to remove cache for whitelisted container %@: (error= %@: %lld)", step, id,
                       e.domain(), static_cast<long long>(e.code()));
                if (error) *error = e;
                return false;
            }
            if (!fm.moveItemAtURLToURLError(m->url(), target, &e)) {
                HSMLog(3, step, "%s: Failed to move system container %@ from %@ to whitelisted location %@: (error= %@: %lld)",
                       step, id, m->url(), target, e.domain(), static_cast<long long>(e.code()));
                if (error) *error = e;
                return false;
            }
            // The object must carry the new URL before it is handed to the cache together with the
            // same URL as an argument.
            m->setUrl(target);
            if (!cache.addContainerMetadataForUserUrlTransientUpdateSandboxError(m, kHSMSystemUserId, target, false, true,
                                                                                &e)) {
                HSMLog(3, step, "%s: Failed to update cache for whitelisted container %@: (error= %@: %lld)", step, id,
                       e.domain(), static_cast<long long>(e.code()));
                if (error) *error = e;
                return false;
            }
        }
    }
    return true;
}

// Gives the bundle directory to kHSMBundleUserId, used both as user and as group. With a null
// status it runs on each call.
bool HSMContainerMigrator::_performBundleContainerOwnershipMigrationWithError(HSMMigrationStatus *status, Error *error) {
    if (status && status->hasMigrationOccurredForType(kHSMMigrationTypeBundle)) return true;
    HSMLog(5, "_performBundleContainerOwnershipMigrationWithError:", "Changing ownership of bundle container content.");
    const std::string bundles = HSMGlobalConfiguration::sharedInstance().bundleDirectory();
    Error e;
    if (!HSMFileManager::defaultManager().standardizeOwnershipAtURLToUIDGIDError(bundles, kHSMBundleUserId,
                                                                                kHSMBundleUserId, &e)) {
        if (error) *error = HSM_ERROR_U(kHSMErrorChangeOwner, &e, true, "Failed to change owner of %@: %@", bundles, e.description());
        return false;
    }
    // The result of recording is not checked: the ownership is already changed, and if the write
    // failed the only cost is doing it again after the next load.
    if (status) status->setMigrationCompleteForType(kHSMMigrationTypeBundle);
    return true;
}

// Tries both roots even if the first fails, so one bad root does not hold up the other. The type
// is recorded only when neither failed; when both fail, the caller gets the error of the second.
bool HSMContainerMigrator::_performInternalACLMigrationWithError(HSMMigrationStatus *status, Error *error) {
    if (status && status->hasMigrationOccurredForType(kHSMMigrationTypeACL)) return true;
    auto &config = HSMGlobalConfiguration::sharedInstance();
    auto &fm = HSMFileManager::defaultManager();
    bool ok = true;
    Error last;
    struct Root {
        uint64_t cls;
        const char *failure;
    };
    for (const Root &r : {Root{12, "Failed to set ACLs on system containers : %@"},
                          Root{13, "Failed to set ACLs on system group containers : %@"}}) {
        auto root = config.containerDirectoryURLForUserContentClassTransient(kHSMSystemUserId, r.cls, false);
        // A root that does not exist has nothing to fix and counts as success.
        if (!root || !fm.itemExistsAtURL(*root)) continue;
        Error e;
        if (!fm.standardizeAllSystemContainerACLsAtURLError(*root, &e)) {
            HSMLog(3, "_performInternalACLMigrationWithError:", r.failure, e.description());
            last = e;
            ok = false;
        }
    }
    if (!ok) {
        if (error) *error = last;
        return false;
    }
    if (status) status->setMigrationCompleteForType(kHSMMigrationTypeACL);
    return true;
}

// The steps do not depend on each other, so a failure in one does not stop the next. If both the
// ACL and the bundle step fail, error ends up with the bundle one, since it is assigned last. The
// code signing step runs in any case and has no part in the result.
bool HSMContainerMigrator::performUpgradeShiftdMigrationWithError(Error *error) {
    HSMLog(5, "performUpgradeShiftdMigrationWithError:", "Performing Data Migration on %@",
           HSMMigrationStatus::currentBuildVersion());
    auto status = HSMMigrationStatus::initForSystemMigration();
    bool ok = true;
    Error e;
    if (!_performInternalACLMigrationWithError(status.get(), &e)) {
        HSMLog(3, "performUpgradeShiftdMigrationWithError:", "Failed to migrate ACLs on system containers : %@", e.description());
        if (error) *error = e;
        ok = false;
    }
    Error bundleError;
    if (!_performBundleContainerOwnershipMigrationWithError(status.get(), &bundleError)) {
        HSMLog(3, "performUpgradeShiftdMigrationWithError:", "Failed to migrate bundle containers to system location : %@",
               bundleError.description());
        if (error) *error = bundleError;
        ok = false;
    }
    if (auto mapping = HSMCodeSigningMapping::sharedInstance()) mapping->performAllCodeSigningMigrationAndReconciliation();
    return ok;
}

// Recreates the default directory structure of each container of the current mobile user, class by
// class. It is recorded only if every class and container succeeded; after a single failure the
// next call goes through all of them again.
bool HSMContainerMigrator::performPerUserDataMigrationForClientConnectionWithError(HSMClientConnection &client,
                                                                                   Error *error) {
    HSMLog(5, "performPerUserDataMigrationForClientConnection:withError:",
           "Container data migration requested for current mobile user");
    auto status = HSMMigrationStatus::initForMobileUserMigration();
    if (status && status->hasMigrationOccurredForType(kHSMMigrationTypeSubdirectory)) return true;
    auto &config = HSMGlobalConfiguration::sharedInstance();
    const uint32_t user = config.currentMobileUserId();
    HSMLog(5, "performPerUserDataMigrationForClientConnection:withError:",
           "Performing Per User Subdirectory Migration for %u on %@", user, HSMMigrationStatus::currentBuildVersion());
    bool ok = true;
    // Holds the one error to report. A failed listing replaces whatever is here, while a failed
    // container is kept only if nothing came before it. If a container fails in one class and the
    // listing fails in a later one, the caller gets the listing error.
    std::optional<Error> remembered;
    forEachPerUserContainerClass([&](uint64_t k) {
        Error listError;
        auto all = HSMAllContainers(user, k, true, &listError);
        if (!all) {
            HSMLog(3, "performPerUserDataMigrationForClientConnection:withError:",
                   "Failed to fetch list of containers for userId: %u, class %ld : %@", user, static_cast<long>(k),
                   listError.description());
            remembered = listError;
            ok = false;
            // Leaves only the lambda, so the remaining classes are still processed.
            return;
        }
        for (const auto &m : *all) {
            // The client call reports through this code, so it starts as success and is fresh for
            // each container; an earlier failure cannot be counted again.
            uint64_t code = kHSMSuccess;
            const std::string &id = m->identifier();
            client.recreateDefaultStructureForUserWithUUIDIdentifierContainerClassWithError(m->uid(), m->uuid(), &id, k,
                                                                                           &code);
            if (code != kHSMSuccess) {
                HSMLog(3, "performPerUserDataMigrationForClientConnection:withError:",
                       "Failed to recreate container directory structure for %u:%ld:%@ : %@", m->uid(),
                       static_cast<long>(k), id, std::to_string(code));
                // A failure here still reports a code: the sub-directory one.
                if (!remembered)
                    remembered = HSM_ERROR(kHSMErrorCreateSubDir, false,
                                           "Failed to recreate container directory structure for %u:%ld:%@", m->uid(),
                                           static_cast<long>(k), id);
                ok = false;
            }
        }
    });
    if (!ok) {
        if (error && remembered) *error = *remembered;
        return false;
    }
    if (status) status->setMigrationCompleteForType(kHSMMigrationTypeSubdirectory);
    return true;
}

}  // namespace software
