// The start-up maintenance of homesilod: replaces cut short are undone,
// pending protection changes restarted and staging emptied at every start;
// the first start after a boot migrates after a build change, restores the
// system containers saved in the mobile user's backup area and after a boot the transient roots go and
// the class roots lose what is no container.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "platform/paths/folder_walk.h"
#include "platform/users/users.h"
#include "software/containers/client_connection.h"
#include "software/containers/container_cache.h"
#include "software/containers/group_manager.h"
#include "software/containers/migration.h"
#include "software/containers/configuration.h"
#include "software/containers/data_protection.h"
#include "software/containers/file_manager.h"
#include "software/containers/whitelist.h"

namespace software {

namespace {

// Items are moved one by one and a failed move is dropped without a log line, so one stubborn item
// does not keep the rest from going. Nothing is deleted here: the caller starts the deletion once
// its listings are done.
void allToDeathRow(HSMClientConnection &c, const std::string &dir, const char *failure) {
    Error listError;
    auto items = HSMFileManager::defaultManager().urlsForItemsInDirectoryAtURLError(dir, &listError);
    if (!items) {
        // A folder that does not exist has nothing to empty and stays silent; other listing
        // failures are logged under the message the caller passed, which takes the folder and the
        // error.
        if (!isPOSIXError(listError, ENOENT)) HSMLog(3, "containerManagerCleanup", failure, dir, listError.description());
        return;
    }
    for (const auto &item : *items) {
        Error e;
        c._moveItemAtURLToDeathRowIsDirStartDeletionThreadError(item, true, false, &e);
    }
}

// Owns one descriptor and closes it on destruction. Declaring the move constructor removes the
// implicit copy, so two objects cannot close the same number; there is no move assignment either,
// so an Fd keeps what it was built with until it is moved from.
struct Fd {
    int fd = -1;
    explicit Fd(int f = -1) : fd(f) {}
    Fd(Fd &&o) noexcept : fd(o.fd) { o.fd = -1; }
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    explicit operator bool() const { return fd >= 0; }
};

const char *kMove = "HSMMoveSystemContainersIntoPlace";

// A folder of the backup area, opened without following a link, and only
// when root owns it and no one else may write it: the area lies in the
// mobile user's home.
Fd openTrusted(int dirFd, const std::string &name) {
    // The ownership and mode tests below read the descriptor just opened, not the path, so what is
    // checked is what the caller goes on to use even if the name is pointed elsewhere meanwhile.
    Fd fd(platform::paths::openFolderBelow(dirFd, name));
    struct stat st {};
    // A folder of root's with mode 0755 passes, while 0757 carries S_IWOTH and is refused.
    // Returning an empty Fd closes the opened one, so callers only test the result for a valid
    // descriptor.
    if (!fd || ::fstat(fd.fd, &st) != 0 || st.st_uid != platform::users::hostUID(0) || (st.st_mode & S_IWOTH)) return Fd();
    return fd;
}

// The whole list is gathered before it is returned, so callers may rename entries out of the
// folder while they go through the names. A folder that cannot be read gives an empty list, just
// as an empty folder does.
std::vector<std::string> namesIn(int dirFd) {
    std::vector<std::string> names;
    // closedir closes the descriptor handed to fdopendir, so the stream gets a duplicate and the
    // caller's stays usable for later renames. Both share one read position, hence the rewind
    // before reading: a second listing of the same descriptor would otherwise begin where the
    // first ended.
    const int dup = ::dup(dirFd);
    if (dup < 0) return names;
    DIR *dir = ::fdopendir(dup);
    if (!dir) {
        ::close(dup);
        return names;
    }
    ::rewinddir(dir);
    while (dirent *e = ::readdir(dir)) {
        const std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(n);
    }
    ::closedir(dir);
    return names;
}

// An item may go into a system container when it and everything below it
// are plain files and folders that root owns and no one else may write.
bool restorable(int dirFd, const std::string &name, int depth = 0) {
    struct stat st {};
    // The entry is examined without following a link, so a link is judged as a link and is turned
    // away by the type tests below.
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    if (st.st_uid != platform::users::hostUID(0) || (st.st_mode & S_IWOTH)) return false;
    if (S_ISREG(st.st_mode)) return true;
    // Links, sockets, devices and pipes end here. The item itself is depth 0, so folders down to
    // depth 64 are entered and one at depth 65 is refused, while a plain file at 65 has already
    // passed above. As each level holds a descriptor open, this also bounds how many are in use.
    if (!S_ISDIR(st.st_mode) || depth > 64) return false;
    Fd sub(platform::paths::openFolderBelow(dirFd, name));
    if (!sub) return false;
    // One unfit entry at whatever depth refuses the whole item, so an item is restored complete or
    // not at all.
    for (const auto &n : namesIn(sub.fd))
        if (!restorable(sub.fd, n, depth + 1)) return false;
    return true;
}

// _moveFailedPathAside: into a folder only root may enter.
void _moveFailedPathAside(int itemDirFd, const std::string &name, int failedParentFd, const std::string &failedName,
                          const std::string &identifier, const std::string &shown) {
    // EEXIST is expected, since the same folder serves all the items set aside from one area.
    // Other failures are only logged; the open that follows decides whether there is a folder to
    // go on with.
    if (::mkdirat(failedParentFd, failedName.c_str(), 0700) != 0 && errno != EEXIST)
        HSMLog(3, kMove, "Failed to create %@: %@", failedName, std::string(std::strerror(errno)));
    Fd failed(platform::paths::openFolderBelow(failedParentFd, failedName));
    if (!failed) return;
    if (::mkdirat(failed.fd, identifier.c_str(), 0700) != 0 && errno != EEXIST)
        HSMLog(3, kMove, "Failed to create %@: %@", identifier, std::string(std::strerror(errno)));
    // The item ends up below the identifier it came from, for example
    // Data.inprogress.failed/<identifier>/Library, so equally named items of two containers do not
    // collide.
    Fd dir(platform::paths::openFolderBelow(failed.fd, identifier));
    if (!dir || ::renameat(itemDirFd, name.c_str(), dir.fd, name.c_str()) != 0)
        HSMLog(3, kMove, "Failed to move %@ to %@: %@", shown, failedName + "/" + identifier + "/" + name,
               std::string(std::strerror(errno)));
}

// _moveSystemContainerIntoPlace: the entry named identifier in the
// in-progress folder (inProgressName in the area's base) becomes the
// content of the live system container of that identifier.
void _moveSystemContainerIntoPlace(int baseFd, const std::string &inProgressName, int inProgressFd,
                                   const std::string &identifier, uint64_t containerClass, HSMClientConnection &c,
                                   const std::string &shownBase) {
    // The folder for failed items lies beside the in-progress one: Data.inprogress gives
    // Data.inprogress.failed. Both are inside the backup area, so they go with it when
    // HSMMoveSystemContainersIntoPlace removes the area.
    const std::string failedName = inProgressName + ".failed";
    const std::string shown = shownBase + "/" + inProgressName + "/" + identifier;
    uint64_t code = kHSMSuccess;
    // Create is true and transient false, so an identifier with no live container yet gets one,
    // and its saved content then moves in as it would for an existing container.
    auto m = c.createOrLookupContainerForUserIdentifierCreateIfNecessaryContainerClassTransientUseLockingWithError(
        kHSMSystemUserId, &identifier, true, containerClass, false, true, &code);
    if (!m) {
        HSMLog(3, kMove, "Failed to create system container %@: %llu", identifier, code);
        return;
    }
    HSMLog(3, kMove, "Restoring container for %@ at %@ to %@", identifier, shown, m->url());
    Fd entry = openTrusted(inProgressFd, identifier);
    // The live container is held by descriptor as the rename's destination, so the renames below
    // land in the folder opened here and not in whatever the path names later.
    Fd live(::open(m->url().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!entry || !live) {
        HSMLog(3, kMove, "Failed to enumerate contents of restored system container %@ at %@: %@", identifier, shown,
               std::string(entry ? std::strerror(errno) : "not a folder of root's"));
        return;
    }
    auto &fm = HSMFileManager::defaultManager();
    for (const auto &name : namesIn(entry.fd)) {
        if (name == kHSMMetadataFileName) continue;  // the live container's own
        const std::string target = appendingPathComponent(m->url(), name);
        // This test comes before the target is removed, so an item that is refused leaves the live
        // container's own copy untouched.
        if (!restorable(entry.fd, name)) {
            HSMLog(3, kMove, "Failed to move file in restored system container %@:%@ to destination %@: %@", identifier,
                   name, target, std::string("not a file or folder of root's"));
            _moveFailedPathAside(entry.fd, name, baseFd, failedName, identifier, shown + "/" + name);
            continue;
        }
        Error removeError;
        // The old target has to go first, because rename does not replace a folder that has
        // content, nor a file with a folder.
        if (!fm.removeItemAtURLError(target, &removeError)) {
            HSMLog(3, kMove, "Failed to remove destination %@:%@: %@", identifier, name, removeError.description());
            _moveFailedPathAside(entry.fd, name, baseFd, failedName, identifier, shown + "/" + name);
            continue;
        }
        if (::renameat(entry.fd, name.c_str(), live.fd, name.c_str()) != 0) {
            HSMLog(3, kMove, "Failed to move file in restored system container %@:%@ to destination %@: %@", identifier,
                   name, target, std::string(std::strerror(errno)));
            _moveFailedPathAside(entry.fd, name, baseFd, failedName, identifier, shown + "/" + name);
        }
    }
    code = kHSMSuccess;
    // Restored items replace whole top-level entries of the container, so default folders may have
    // gone with the old ones. The structure is therefore rebuilt after the loop, and also when
    // some items were set aside.
    c.recreateDefaultStructureForUserWithUUIDIdentifierContainerClassWithError(m->uid(), m->uuid(), &identifier,
                                                                               containerClass, &code);
    if (code != kHSMSuccess) HSMLog(3, kMove, "Error processing restored system container %@: %llu", identifier, code);
}

void HSMMoveSystemContainersIntoPlace(HSMClientConnection &c) {
    auto perUser = HSMGlobalConfiguration::sharedInstance().getPerUserConfigurationForCurrentMobileUser();
    const std::string base = perUser ? perUser->systemContainerBackupBaseDirectory() : std::string();
    if (base.empty()) return;
    {
        // The inner block ends before the area is removed at the bottom, so its descriptor is
        // closed by then.
        Fd b(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat st {};
        // An area that cannot be opened is passed over in silence, since having no backup is the
        // normal case. One that fails the ownership test is logged and nothing is restored from
        // it, yet control still reaches the removal below.
        if (b && (::fstat(b.fd, &st) != 0 || st.st_uid != platform::users::hostUID(0) || (st.st_mode & S_IWOTH))) {
            HSMLog(3, kMove, "Not restoring system containers from %@: not a folder of root's", base);
        } else if (b) {
            // Ties each saved folder to its container class, 12 for system containers and 13 for
            // system group containers, with its log texts. The field moved is set in the first
            // loop and tells the second which areas to restore.
            struct Area {
                const char *name;
                uint64_t cls;
                const char *moveFailure;
                const char *installing;
                const char *listFailure;
                bool moved = false;
            } areas[] = {
                {"Data", 12, "Failed to move system containers to inprogress: %@", "Installing system containers",
                 "Couldn't find any system containers at %@: %@"},
                {"Shared", 13, "Failed to move shared system containers to inprogress: %@",
                 "Installing system group containers", "Couldn't find any system shared containers at %@: %@"},
            };
            auto &fm = HSMFileManager::defaultManager();
            for (Area &a : areas) {
                struct stat ast {};
                const std::string inProgress = std::string(a.name) + ".inprogress";
                if (::fstatat(b.fd, a.name, &ast, AT_SYMLINK_NOFOLLOW) != 0) {
                    // A start that ended midway had moved the saved ones in
                    // progress: what it did not restore is restored now,
                    // before the area goes.
                    struct stat pst {};
                    // errno still belongs to the lookup of the area's own name and must be tested
                    // before the second fstatat can change it. With Data gone and Data.inprogress
                    // a folder, the area counts as moved and is picked up again.
                    a.moved = errno == ENOENT &&
                              ::fstatat(b.fd, inProgress.c_str(), &pst, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(pst.st_mode);
                    continue;
                }
                Error removeError;
                // Reached only when a newly saved area exists, so with both Data and
                // Data.inprogress present the new one wins and the older leftovers are dropped to
                // free the name for the rename.
                if (!fm.removeItemAtURLError(base + "/" + inProgress, &removeError))
                    HSMLog(3, kMove, "Failed to remove existing inprogress system containers: %@", removeError.description());
                if (!S_ISDIR(ast.st_mode) || ::renameat(b.fd, a.name, b.fd, inProgress.c_str()) != 0) {
                    // When the area is not a folder, no rename was tried and errno says nothing
                    // about it, so ENOTDIR is reported in its place.
                    HSMLog(3, kMove, a.moveFailure, std::string(std::strerror(S_ISDIR(ast.st_mode) ? errno : ENOTDIR)));
                    continue;
                }
                a.moved = true;
            }
            for (Area &a : areas) {
                if (!a.moved) continue;
                HSMLog(3, kMove, a.installing);
                const std::string inProgress = std::string(a.name) + ".inprogress";
                // The test of the base says nothing about the folders in it, so the in-progress
                // folder must pass the same one before its entry names are taken as container
                // identifiers.
                Fd dir = openTrusted(b.fd, inProgress);
                if (!dir) {
                    HSMLog(3, kMove, a.listFailure, base + "/" + inProgress, std::string("not a folder of root's"));
                    continue;
                }
                for (const auto &identifier : namesIn(dir.fd))
                    _moveSystemContainerIntoPlace(b.fd, inProgress, dir.fd, identifier, a.cls, c, base);
            }
        }
    }
    // Internal builds keep the area, with the items set aside in it. A later run there finds Data
    // missing and Data.inprogress present and goes through that folder again.
    if (isInternalBuild()) return;
    Error removeError;
    if (!HSMFileManager::defaultManager().removeItemAtURLError(base, &removeError))
        HSMLog(3, kMove, "Failed to remove system container base dir %@: %@", base, removeError.description());
}

}  // namespace

// Migration comes first, so saved containers are restored into the directories it leaves behind,
// and group containers are reconciled last.
void HSMClientConnection::rebootContainerManagerSetup() {
    if (auto status = HSMMigrationStatus::initForSystemMigration(); status && status->isBuildUpgrade()) {
        _regenerateAllSystemContainerPaths();
        Error e;
        if (!HSMContainerMigrator::sharedInstance().performSynchronousBuildUpgradeMigrationWithError(status.get(), &e))
            HSMLOG(3, "Failed to perform build upgrade migration : %@", e.description());
        // The build is recorded even when the migration reported a failure, which is logged and
        // does not hold up the rest of the setup.
        status->writeCurrentBuildInfoToDisk();
    }
    HSMMoveSystemContainersIntoPlace(*this);
    bool readable = false;
    // readable is filled in by the call on its left, so the order matters; an answer that could
    // not be read counts as not multi-user.
    if (HSMDeviceIsMultiUser(&readable) && readable)
        HSMGroupManager::defaultManager().reconcileGroupContainersOfType(kHSMGroupTypeApplication);
}

void HSMClientConnection::_regenerateAllSystemContainerPaths() {
    HSMLOG(5, "Rolling system container directory UUIDs on disk");
    auto &whitelist = HSMWhitelist::sharedWhitelist();
    for (uint64_t k : {uint64_t{12}, uint64_t{13}}) {
        Error e;
        // Classes 12 and 13 are listed separately, so a failed listing of one still lets the other
        // be renewed.
        auto all = HSMAllContainers(kHSMSystemUserId, k, false, &e);
        if (!all) {
            HSMLOG(3, "Failed to get list of system containers for migration: %@", e.description());
            continue;
        }
        for (const auto &m : *all) {
            const std::string &id = m->identifier();
            // Well-known identifiers are skipped because their directories may bear the identifier
            // itself, as _cleanupOrphanedDataForUserContainerClass allows for, so there is no UUID
            // in the path to renew.
            if (id.empty() || whitelist.containerIdIsWellknownClass(id, k) || id == "systemgroup.com.ovrin.osanalytics")
                continue;
            uint64_t code = kHSMSuccess;
            regenerateDirectoryUUIDForUserWithInternalUUIDIdentifierContainerClassWithError(kHSMSystemUserId, m->uuid(), &id,
                                                                                           k, &code);
            if (code != kHSMSuccess)
                HSMLOG(3, "Failed to regenerate directory UUID for identifier: %@, class: %llu", id, k);
        }
    }
}

// The two steps are independent: a failed recovery is logged and the pending protection changes
// are restarted all the same.
void HSMClientConnection::containerManagerSetup() {
    Error e;
    if (!_recoverFromReplaceOperationsWithError(&e)) HSMLOG(3, "Failed recovering from replace operations: %@", e.description());
    Error pending;
    if (!HSMDataProtectionManager::defaultManager().restartPendingDataProtectionOperationsWithError(&pending))
        HSMLOG(3, "Failed restarting pending data protection operations: %@", pending.description());
}

void HSMClientConnection::containerManagerCleanup() {
    auto &config = HSMGlobalConfiguration::sharedInstance();
    allToDeathRow(*this, config.stagingDirectory(), "Failed to get items at global staging URL: %@ : %@");
    if (auto perUser = config.stagingDirectoryURLForUser(config.currentMobileUserId()))
        allToDeathRow(*this, *perUser, "Failed to get items at per-user staging URL: %@ : %@");
    // One request after both listings covers everything moved above, and also what
    // rebootContainerManagerCleanup put on death row if it ran earlier.
    deleteContainersOnDeathRowWithCompletion(nullptr);
}

// The transient roots go whole, by moving the directory itself and not its items. The moves do not
// start the deletion, so the data stays on death row until a later request such as the one in
// containerManagerCleanup. Each failure is logged and the next root is tried.
void HSMClientConnection::rebootContainerManagerCleanup() {
    auto &config = HSMGlobalConfiguration::sharedInstance();
    Error e;
    if (!_moveItemAtURLToDeathRowIsDirStartDeletionThreadError(config.transientDirectory(), true, false, &e))
        HSMLOG(3, "Failed to delete shared transient URL %@ : %@", config.transientDirectory(), e.description());
    if (!_moveItemAtURLToDeathRowIsDirStartDeletionThreadError(config.transientBundleDirectory(), true, false, &e))
        HSMLOG(3, "Failed to delete shared transient bundle URL %@ : %@", config.transientBundleDirectory(),
               e.description());
    const uint32_t mobile = config.currentMobileUserId();
    auto perUser = config.getPerUserConfigurationForCurrentMobileUser();
    // Per-user roots are looked at only once the mobile user's base directory exists; without it
    // the shared roots below are still cleaned.
    if (perUser && perUser->existsUserBaseDirectory()) {
        const std::string transient = perUser->transientDirectory();
        if (!_moveItemAtURLToDeathRowIsDirStartDeletionThreadError(transient, true, false, &e))
            HSMLOG(3, "Failed to delete per-user transient URL %@ : %@", transient, e.description());
        forEachPerUserContainerClass([&](uint64_t k) { _cleanupOrphanedDataForUserContainerClass(mobile, k); });
    }
    // Bundle and system classes belong to fixed users and not to the mobile one, so they are gone
    // through apart from the per-user classes. Both bounds are included.
    for (uint64_t k = kHSMClassMin; k <= kHSMClassMax; ++k) {
        if (isBundleClass(k)) _cleanupOrphanedDataForUserContainerClass(kHSMBundleUserId, k);
        if (isSystemClass(k)) _cleanupOrphanedDataForUserContainerClass(kHSMSystemUserId, k);
    }
}

void HSMClientConnection::_cleanupOrphanedDataForUserContainerClass(uint32_t u, uint64_t k) {
    auto &fm = HSMFileManager::defaultManager();
    // Transient is false: this goes through the lasting root of the class. A class with no root
    // for this user has nothing to clean.
    auto root = HSMGlobalConfiguration::sharedInstance().containerDirectoryURLForUserContentClassTransient(u, k, false);
    if (!root) return;
    Error listError;
    auto items = fm.urlsForItemsInDirectoryAtURLError(*root, &listError);
    if (!items) {
        if (!isPOSIXError(listError, ENOENT)) HSMLOG(3, "Failed to get items at %@ : %@", *root, listError.description());
        return;
    }
    auto &whitelist = HSMWhitelist::sharedWhitelist();
    for (const auto &item : *items) {
        const std::string name = lastPathComponent(item);
        // An entry can be a container if its name is a UUID or, for classes 12 and 13, a
        // well-known identifier. Such an entry stays when it holds the metadata file and goes when
        // it does not; a folder named tmp matches neither form and goes without a look inside.
        const bool candidate = Value::Uuid::fromString(name) ||
                               (k == 12 && whitelist.systemContainerIdIsWellknown(name)) ||
                               (k == 13 && whitelist.systemGroupContainerIdIsWellknown(name));
        if (candidate) {
            if (fm.itemExistsAtURL(appendingPathComponent(item, kHSMMetadataFileName))) continue;
            HSMLOG(3, "Deleting orphaned data missing a metadata file at: %@", item);
        }
        // The report has to come before the move, while the item can still be listed at its path.
        if (isInternalBuild()) {
            HSMLOG(3, "Please report this problem to the container manager's owners.");
            HSMLOG(3, "\tSomeone is writing invalid data to a container, which has now been orphaned. Here are the invalid files:");
            fm.printDirectoryStructureAtURL(item);
            HSMLOG(3, "***END INTERNAL BUILD REQUEST");
        }
        Error e;
        _moveItemAtURLToDeathRowIsDirStartDeletionThreadError(item, true, false, &e);
    }
}

}  // namespace software
