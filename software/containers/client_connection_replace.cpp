// HSMClientConnection's operations that take containers away or swap them:
// death row and its deletion pass, stage for delete, delete, replace under a
// journal (undone at the next start when the daemon stopped halfway), and
// the wipe of a data container's content.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "platform/ipc/lifecycle.h"
#include "software/containers/client_connection.h"
#include "software/containers/code_signing_mapping.h"
#include "software/containers/configuration.h"
#include "software/containers/container_cache.h"
#include "software/containers/file_manager.h"
#include "software/containers/locks.h"

namespace software {

namespace {

// Containers leave their place by a move rather than a slow delete: an item goes into the death
// row directory, and a pass on a serial queue later deletes what lies there, moving aside what
// resists. Replacement records four paths in a journal, parks the old container in staging, moves
// the new one to its destination, updates the container cache, then sends staging and journal to
// death row. Recovery reads leftover journals and decides from what exists on disk whether the old
// container must go back. Wiping is a replacement by a newly looked up or created transient
// container. Disk, cache and journal therefore have to change in the order used here.
constexpr const char *kOldKey = "HSMReplaceOperationOldURL";
constexpr const char *kNewKey = "HSMReplaceOperationNewURL";
constexpr const char *kStagingKey = "HSMReplaceOperationStagingURL";
constexpr const char *kDestKey = "HSMReplaceOperationDestURL";

// One flag for the whole process, shared by every connection. It is atomic because the thread that
// sets it need not be the one running a replacement.
std::atomic<bool> replaceStopsAfterParking{false};

// The pointer belongs to the string passed in, so it may be used only while that string lives and
// is unchanged. Passing it straight to a log or error call meets this.
const char *orNull(const std::string *s) { return s ? s->c_str() : "(null)"; }

std::string uuidText(const std::optional<Value::Uuid> &u) { return u ? u->string() : std::string("(null)"); }

// Where items that cannot be deleted are kept: a folder only the daemon's
// user may enter, in its caches directory. A link or a foreign folder in
// its place is refused.
std::optional<std::string> quarantineDirectory(Error *error) {
    const std::string dir = appendingPathComponent(HSMGlobalConfiguration::sharedInstance().cachesDirectory(),
                                                   "Quarantine");
    // EEXIST is no failure here, since the folder normally survives from an earlier call. It
    // proves nothing about what the existing entry is, which is why the open and the checks on the
    // descriptor follow.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        // errno is copied at once because building the error message makes further calls that
        // could change it.
        const int e = errno;
        if (error) *error = HSM_POSIX_ERROR(e, "mkdir of %@ failed: %s", dir, std::strerror(e));
        return std::nullopt;
    }
    // O_NOFOLLOW makes the open fail when the last path component is a symbolic link, and
    // O_DIRECTORY when it is anything but a directory. Owner and mode are then read and set
    // through this descriptor, so they concern the very folder that was opened.
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        const int e = errno;
        if (error) *error = HSM_POSIX_ERROR(e, "open of %@ failed: %s", dir, std::strerror(e));
        return std::nullopt;
    }
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0 && st.st_uid == ::geteuid();
    // The mask keeps the permission bits together with set-id and sticky bits. A folder with mode
    // 0755 or 01700 differs from 0700 and is reset, while one already at 0700 is left alone; if
    // the reset fails, the folder is refused.
    if (ok && (st.st_mode & 07777) != 0700) ok = ::fchmod(fd, 0700) == 0;
    ::close(fd);
    if (!ok) {
        if (error) *error = HSM_POSIX_ERROR(EPERM, "Quarantine folder %@ is not the daemon's own", dir);
        return std::nullopt;
    }
    return dir;
}

}  // namespace

// Being serial, the queue runs one deletion pass after another, so two passes do not work through
// the same directory at once.
std::shared_ptr<platform::dispatch::Queue> HSMClientConnection::deathRowQueue() {
    // The shared pointer is allocated once and never freed, so no static destructor takes the
    // queue away from threads still running while the process exits.
    static auto *queue = new std::shared_ptr<platform::dispatch::Queue>(
        platform::dispatch::Queue::createSerial("com.ovrin.homesilod.deathrow", platform::dispatch::Queue::global()));
    return *queue;
}

// While this is on, a replacement that has an old container returns with an error right after
// parking it, leaving journal and staging on disk for the recovery method to deal with.
void HSMClientConnection::setReplaceStopsAfterParkingForTesting(bool stops) { replaceStopsAfterParking = stops; }

// Success means the item is no longer at its place, which includes an item that was already
// missing. The first flag, whether the item is a directory, has no name because both kinds are
// moved alike. Nothing is deleted here; the last flag merely queues a pass.
bool HSMClientConnection::_moveItemAtURLToDeathRowIsDirStartDeletionThreadError(const std::string &url, bool,
                                                                                bool startDeletionThread,
                                                                                Error *error) {
    auto &fm = HSMFileManager::defaultManager();
    // A pass of death row running meanwhile may delete the fresh folder
    // before the item is in it: the item is then still where it was, and
    // goes into another folder.
    for (int attempt = 1;; ++attempt) {
        Error tempError;
        auto unique = fm.createTemporaryDirectoryInDirectoryURLError(
            HSMGlobalConfiguration::sharedInstance().deathrowDirectory(), &tempError);
        if (!unique) {
            if (error)
                *error = HSM_ERROR_U(kHSMErrorMoveItem, &tempError, true, "Failed to create unique directory at: %@", url);
            return false;
        }
        // A folder of its own for each item keeps equal names apart: /a/X and /b/X both end in X
        // but land in different folders.
        const std::string target = appendingPathComponent(*unique, lastPathComponent(url));
        Error moveError;
        if (fm.moveItemAtURLToURLError(url, target, &moveError)) break;
        struct stat st {};
        const bool sourceGone = ::lstat(url.c_str(), &st) != 0 && errno == ENOENT;
        // ENOENT may mean a missing source or a missing target folder, so the source is looked at
        // again. With the source gone there is nothing left to do, and the replacement's cleanup
        // relies on this when staging has already been moved back. lstat is used so that a
        // dangling link still counts as present.
        if (isPOSIXError(moveError, ENOENT) && sourceGone) return true;
        // Here ENOENT with the source still present leads to another round with a fresh folder.
        // Any other error ends the loop at once, as does the tenth attempt, so a target that keeps
        // vanishing cannot hold the caller forever.
        if (!isPOSIXError(moveError, ENOENT) || attempt == 10) {
            if (error)
                *error = HSM_ERROR_U(kHSMErrorMoveItem, &moveError, true, "Failed to move item at: %@ to: %@", url, target);
            return false;
        }
    }
    if (startDeletionThread) deleteContainersOnDeathRowWithCompletion(nullptr);
    return true;
}

// Returns at once; the outcome reaches the caller through the completion, which runs on the death
// row queue. Long work in a completion therefore holds up the passes queued behind it.
void HSMClientConnection::deleteContainersOnDeathRowWithCompletion(std::function<void(uint64_t)> completion) {
    // The queued lambda holds a copy of this pointer, so the transaction object lives until the
    // pass and its completion are done, long after this method has returned.
    auto transaction = std::make_shared<platform::ipc::Transaction>();
    deathRowQueue()->async([completion, transaction] {
        auto &fm = HSMFileManager::defaultManager();
        const std::string deathRow = HSMGlobalConfiguration::sharedInstance().deathrowDirectory();
        uint64_t result = kHSMSuccess;
        Error listError;
        auto items = fm.urlsForItemsInDirectoryAtURLError(deathRow, &listError);
        // A missing death row directory means that nothing was ever put there, so the pass ends
        // with success. Other listing errors are reported through the completion.
        if (!items && !isPOSIXError(listError, ENOENT)) {
            result = hsmCode(HSM_ERROR_U(kHSMErrorDeleteContainer, &listError, true,
                                         "Failed to get items for deletion: %@ : %@", deathRow,
                                         listError.description()));
        } else if (items) {
            // One stubborn item does not stop the pass. If the first of three items fails and the
            // others go, the completion gets the first one's code; if several fail, it gets the
            // code of the last failure.
            for (const auto &item : *items) {
                Error e;
                if (!_removeItemOrMoveToTempAtURLError(item, &e))
                    result = hsmCode(HSM_ERROR_U(kHSMErrorDestroyItem, &e, true, "Failed to destroy item at: %@", item));
            }
        }
        if (completion) completion(result);
    });
}

// True means that the item no longer lies at the given path: deleted, already missing, or renamed
// into quarantine. The caller is not told which, apart from the log line written when deletion
// failed.
bool HSMClientConnection::_removeItemOrMoveToTempAtURLError(const std::string &url, Error *error) {
    auto &fm = HSMFileManager::defaultManager();
    Error removeError;
    if (fm.removeItemAtURLError(url, &removeError) || isPOSIXError(removeError, ENOENT)) return true;
    // What cannot be deleted is kept out of every container's way, in a
    // folder of the daemon's own under a name no one can guess or plant.
    Error qError;
    auto quarantine = quarantineDirectory(&qError);
    std::optional<std::string> unique;
    if (quarantine) unique = fm.createTemporaryDirectoryInDirectoryURLWithNamePrefixError(*quarantine, "item.", &qError);
    HSMLOG(7, "Couldn't remove, so moving item to quarantine: %@ : %@", url, removeError.description());
    if (unique) {
        const std::string target = appendingPathComponent(*unique, lastPathComponent(url));
        // rename changes directory entries without copying the content, so it can work for an item
        // whose content could not be deleted. It needs both paths on the same file system and
        // fails with EXDEV otherwise.
        if (::rename(url.c_str(), target.c_str()) == 0) return true;
        qError = HSM_POSIX_ERROR(errno, "rename of %@ to %@ failed: %s", url, target, std::strerror(errno));
    }
    if (error)
        *error = HSM_ERROR_U(kHSMErrorRemoveOrMoveAside, &qError, true, "Failed to move dir: %@ to: %@", url,
                             quarantine.value_or("(null)"));
    return false;
}

// The arrays run in parallel: entry i of each describes the same container. Unusable entries,
// unknown containers and containers that can be neither moved nor deleted are passed over, so true
// does not say that every entry was staged. Deleting what was staged takes a later pass, as none
// is started here.
bool HSMClientConnection::stageForDeleteContainersWithUsersUUIDsIdentifiersClassesUseLockingWithError(
    const Value::Array &users, const Value::Array &uuids, const Value::Array *identifiers, const Value::Array &classes,
    bool useLocking, uint64_t *errorCode) {
    // A null identifier array counts as empty. With one UUID the sizes 1 and 0 differ and the call
    // is refused; with all arrays empty the loop has no rounds, so the null pointer is never
    // dereferenced.
    const size_t idCount = identifiers ? identifiers->size() : 0;
    if (uuids.size() != classes.size() || uuids.size() != idCount || uuids.size() != users.size()) {
        auto e = HSM_ERROR(kHSMErrorInvalidArgument, true,
                           "Can't act on an invalid input: UUIDString count: %ld, class count: %ld, ID count: %ld",
                           long(uuids.size()), long(classes.size()), long(idCount));
        if (errorCode) *errorCode = hsmCode(e);
        return false;
    }
    HSMAllIdentifiersLock all(true, useLocking);
    auto &cache = HSMContainerCache::sharedInstance();
    auto &fm = HSMFileManager::defaultManager();
    const std::string deathRow = HSMGlobalConfiguration::sharedInstance().deathrowDirectory();
    for (size_t i = 0; i < uuids.size(); ++i) {
        if (!classes[i].isNumber()) {
            HSM_ERROR(kHSMErrorInvalidArgument, true, "Can't act on an invalid object: class: %@",
                      classes[i].description());
            continue;
        }
        const uint64_t k = classes[i].uintValue();
        const uint32_t u = static_cast<uint32_t>(users[i].uintValue());
        auto uuid = uuids[i].asUuid();
        const std::string *id = (*identifiers)[i].asString();
        if (!uuid || !id || !isValidContainerClass(k)) {
            HSM_ERROR(kHSMErrorInvalidArgument, true, "Can't act on an invalid object: userId: %u, UUID: %@, ID: %@, Class: %ld",
                      u, uuids[i].description(), (*identifiers)[i].description(), long(k));
            continue;
        }
        auto m = cache.containerForUserContentClassIdentifierUuidString(u, k, *id, uuid->string());
        if (!m) continue;
        // Unlike the single-item move above, this puts the container directly into death row under
        // its own last path component, without a folder around it.
        const std::string target = appendingPathComponent(deathRow, lastPathComponent(m->url()));
        if (isBundleClass(k))
            if (auto mapping = HSMCodeSigningMapping::sharedInstance())
                mapping->removeCodeSigningDictionariesForIdentifierAndItsChildren(*id);
        Error moveError;
        if (!fm.moveItemAtURLToURLError(m->url(), target, &moveError)) {
            HSMLOG(7, "Couldn't stage for deletion from %@ to %@: %@", m->url(), target, moveError.description());
            Error removeError;
            // Deleting in place is the fallback when the move fails. If that fails too, the entry
            // is skipped before the cache removal, so a container still on disk keeps its cache
            // entry.
            if (!fm.removeItemAtURLError(m->url(), &removeError)) {
                HSM_ERROR_U(kHSMErrorDeleteContainer, &removeError, true, "Failed to delete container at %@: %@",
                            m->url(), removeError.description());
                continue;
            }
        }
        Error cacheError;
        // The cache entry goes after the files have left their place. A failure here ends the
        // whole call: earlier entries stay staged and later ones are not touched.
        if (!cache.removeContainerForUserContentClassIdentifierTransientError(u, k, id, m->transient(), &cacheError)) {
            auto e = HSM_ERROR_U(kHSMErrorCacheRemove, &cacheError, true,
                                 "Failed to remove from cache id: %@, class: %ld, transient: %d", *id, long(k),
                                 m->transient() ? 1 : 0);
            if (errorCode) *errorCode = hsmCode(e);
            return false;
        }
    }
    return true;
}

// Looks the container up without creating one, then stages it as a batch of one. A failed lookup
// hands its own code to the caller.
bool HSMClientConnection::deleteContainerForUserWithIdentifierContainerClassTransientWithError(
    uint32_t u, const std::string *identifier, uint64_t k, bool transient, uint64_t *errorCode) {
    uint64_t lookupError = kHSMSuccess;
    auto m = createOrLookupContainerForUserIdentifierCreateIfNecessaryContainerClassTransientUseLockingWithError(
        u, identifier, false, k, transient, true, &lookupError);
    if (!m) {
        HSMLOG(3, "Failed to lookup existing container to delete-identifier: %@, class: %ld, transient: %d",
               orNull(identifier), long(k), transient ? 1 : 0);
        if (errorCode) *errorCode = lookupError;
        return false;
    }
    // The batch is built from the metadata that was found rather than from the arguments, so all
    // four arrays describe the same container. This array needs a name because its address is
    // passed; the temporaries beside it live until the call returns.
    const Value::Array ids{Value(m->identifier())};
    return stageForDeleteContainersWithUsersUUIDsIdentifiersClassesUseLockingWithError(
        Value::Array{Value(uint64_t{m->uid()})}, Value::Array{Value(m->uuid())}, &ids,
        Value::Array{Value(m->containerClass())}, true, errorCode);
}

// The journal has to be on disk before the first move of a replacement, or a stop halfway would
// leave the old container in staging with no record of its origin. Empty paths are refused at this
// point because the reader rejects them as well.
bool HSMClientConnection::_writeToDiskReplaceAtOldWithNewUsingStagingToDestinationError(
    const std::string &journal, const std::string &oldUrl, const std::string &newUrl, const std::string &staging,
    const std::string &dest, Error *error) {
    if (oldUrl.empty() || newUrl.empty() || staging.empty() || dest.empty()) {
        if (error)
            *error = HSM_ERROR(kHSMErrorReplaceFileInfo, true,
                               "Invalid Replace File Info: old: %@, new: %@, staging: %@, dest: %@", oldUrl, newUrl,
                               staging, dest);
        return false;
    }
    // Writer and validator share these keys, and journals outlive the process. If a key were
    // renamed, a journal written earlier would fail validation and be discarded without its undo.
    Value d(Value::Dictionary{{kOldKey, Value(oldUrl)},
                              {kNewKey, Value(newUrl)},
                              {kStagingKey, Value(staging)},
                              {kDestKey, Value(dest)}});
    Error writeError;
    if (!HSM_writeToURLWithOptionsError(d, journal, true, &writeError)) {
        if (error)
            *error = HSM_ERROR_U(kHSMErrorWriteFile, &writeError, true, "Failed to write replace dictionary to URL %@",
                                 journal);
        return false;
    }
    return true;
}

std::optional<HSMReplaceJournal> HSMClientConnection::_readAndValidateReplaceFileAtUrlError(const std::string &journal,
                                                                                           Error *error) {
    Error readError;
    auto d = HSM_dictionaryWithContentsOfURLOptionsError(journal, &readError, ::geteuid());
    if (!d) {
        if (error)
            *error = HSM_ERROR_U(kHSMErrorReplaceRecover, &readError, true, "Failed to read replace file at URL %@",
                                 journal);
        return std::nullopt;
    }
    return validateReplaceDictionary(*d, error);
}

// Accepts a journal as a whole or not at all, since recovery moves directories by these paths. One
// missing or malformed path is enough to refuse all four.
std::optional<HSMReplaceJournal> HSMClientConnection::validateReplaceDictionary(const Value &d, Error *error) {
    if (!d.isDictionary()) {
        if (error) *error = HSM_ERROR(kHSMErrorReplaceRecover, true, "Bad Data in replace file: %@", d.description());
        return std::nullopt;
    }
    // Each path must be a nonempty string: /a/b passes, while a/b and /a/../b do not. An embedded
    // NUL is refused because C file calls would stop reading there and act on a shorter path than
    // the one checked.
    auto path = [&](const char *key) -> std::optional<std::string> {
        const Value *v = d.get(key);
        if (!v || !v->isString()) return std::nullopt;
        const std::string &s = *v->asString();
        // Only absolute paths without ".." name a place the daemon made.
        if (s.empty() || s[0] != '/' || containsDotDotPathComponents(s) || s.find('\0') != std::string::npos)
            return std::nullopt;
        return s;
    };
    auto o = path(kOldKey), n = path(kNewKey), s = path(kStagingKey), t = path(kDestKey);
    if (!o || !n || !s || !t) {
        auto shown = [&](const char *key) {
            const Value *v = d.get(key);
            return v ? v->description() : std::string("(null)");
        };
        if (error)
            *error = HSM_ERROR(kHSMErrorReplaceRecover, true, "Invalid replace data: Old: %@, New: %@, Staging: %@, Dest: %@",
                               shown(kOldKey), shown(kNewKey), shown(kStagingKey), shown(kDestKey));
        return std::nullopt;
    }
    // The fields are filled by position, and all four are strings, so swapping two of them would
    // still compile and send recovery to the wrong place.
    return HSMReplaceJournal{*o, *n, *s, *t};
}

// Each journal is settled by what exists on disk, then sent to death row so that it is not applied
// again. False means that an undo or the removal of a journal failed; the journals after it are
// then left for another run.
bool HSMClientConnection::_recoverFromReplaceOperationsWithError(Error *error) {
    auto &fm = HSMFileManager::defaultManager();
    const std::string dir = HSMGlobalConfiguration::sharedInstance().replaceDirectory();
    Error listError;
    auto items = fm.urlsForItemsInDirectoryAtURLError(dir, &listError);
    if (!items) {
        // Without the directory there are no journals to undo. Other listing errors are logged and
        // also give true, so they do not make recovery fail.
        if (isPOSIXError(listError, ENOENT)) return true;
        HSMLOG(3, "Failed to get items at replace URL %@ : %@", dir, listError.description());
        return true;
    }
    for (const auto &journal : *items) {
        Error readError;
        // A journal that cannot be read or validated causes no move, yet it still goes to death
        // row below. Otherwise it would turn up again at every recovery.
        if (auto j = _readAndValidateReplaceFileAtUrlError(journal, &readError)) {
            HSMLOG(7, "Doing a replace of %@ with info: %@", journal,
                   platform::format("old: %@, new: %@, staging: %@, dest: %@", j->oldUrl, j->newUrl, j->stagingUrl,
                                    j->destUrl));
            // Both places empty means the stop came after parking and before the new container
            // arrived, so staging holds the old one. If the old path exists, parking had not
            // happened or was undone; if the destination exists, the new container is in place and
            // stays. When the UUID was preserved, both are the same path.
            if (!fm.itemExistsAtURL(j->oldUrl) && !fm.itemExistsAtURL(j->destUrl)) {
                HSMLOG(7, "Recovering from failed replace by moving: %@ to %@", j->stagingUrl, j->oldUrl);
                Error moveError;
                if (!fm.moveItemAtURLToURLError(j->stagingUrl, j->oldUrl, &moveError)) {
                    if (error)
                        *error = HSM_ERROR_U(kHSMErrorReplaceRecover, &moveError, true,
                                             "Failed to recover replace move: %@ to %@", j->stagingUrl, j->oldUrl);
                    // Returning before the journal is moved away keeps it on disk, so a later
                    // recovery can try the same undo again.
                    return false;
                }
            }
        }
        Error deathError;
        if (!_moveItemAtURLToDeathRowIsDirStartDeletionThreadError(journal, false, false, &deathError)) {
            if (error)
                *error = HSM_ERROR_U(kHSMErrorRemoveFile, &deathError, true, "Failed to remove replace file at %@",
                                     journal);
            return false;
        }
    }
    return true;
}

// Puts the new container in the old one's place, or, without an old UUID, moves it into the
// non-transient tree. Arguments and lookups are checked before anything on disk changes. With
// preserve, the result also keeps the old container's path and UUID.
bool HSMClientConnection::replaceContainerWithContainerUserIdOldUserIdNewIdentifierOldIdentifierNewContainerClassOldContainerClassNewPreserveOldUUIDStartDeletionThreadWithError(
    const std::optional<Value::Uuid> &oldUUID, const std::optional<Value::Uuid> &newUUID, uint32_t uo, uint32_t un,
    const std::string *io, const std::string *in, uint64_t ko, uint64_t kn, bool preserve, bool startDeletionThread,
    uint64_t *errorCode) {
    auto fail = [&](const Error &e) {
        if (errorCode) *errorCode = hsmCode(e);
        return false;
    };
    if (!newUUID || !isValidContainerClass(kn))
        return fail(HSM_ERROR(kHSMErrorInvalidArgument, true, "Can't act on an invalid object: new userId: %u, newUUID: %@, Class: %ld",
                              un, uuidText(newUUID), long(kn)));
    if (oldUUID) {
        if (!isValidContainerClass(ko))
            return fail(HSM_ERROR(kHSMErrorInvalidArgument, true,
                                  "Can't act on an invalid object: old userId: %u, oldUUID: %@, Class: %ld", uo,
                                  uuidText(oldUUID), long(ko)));
        if (ko != kn)
            return fail(HSM_ERROR(kHSMErrorClassMismatch, true, "Can't replace containers of different class types: %ld and %ld",
                                  long(ko), long(kn)));
        if (uo != un)
            return fail(HSM_ERROR(kHSMErrorUserMismatch, true, "Can't replace containers of different userIds: %u and %u",
                                  uo, un));
    } else if (preserve) {
        // Preserving takes both the destination path and the UUID from the old container, and both
        // are dereferenced further down without another check.
        return fail(HSM_ERROR(kHSMErrorInvalidArgument, true, "Can't have a nil oldContainerUUID when preserving the UUID"));
    }

    // Held until the method returns, so the lookups, the moves, the cache updates and a possible
    // undo all happen under one lock.
    HSMAllIdentifiersLock all(true);
    auto &cache = HSMContainerCache::sharedInstance();
    auto &config = HSMGlobalConfiguration::sharedInstance();
    auto &fm = HSMFileManager::defaultManager();

    std::shared_ptr<HSMMetadata> oldM;
    // Past this block, a given old UUID implies a non-null oldM. The later steps test oldM alone
    // and use io and oldUUID freely on that basis.
    if (oldUUID) {
        if (io) oldM = cache.containerForUserContentClassIdentifierUuidString(uo, ko, *io, oldUUID->string());
        if (!oldM)
            return fail(HSM_ERROR(kHSMErrorNotFound, true, "No Container with userId: %u UUID: %@, identifier: %@, Class: %ld",
                                  uo, oldUUID->string(), orNull(io), long(ko)));
    }
    std::shared_ptr<HSMMetadata> newM;
    if (in) newM = cache.containerForUserContentClassIdentifierUuidString(un, kn, *in, newUUID->string());
    if (!newM)
        return fail(HSM_ERROR(kHSMErrorNotFound, true, "No Container with userId: %u UUID: %@, identifier: %@, Class: %ld",
                              un, newUUID->string(), orNull(in), long(kn)));
    // With one container in both roles, parking the old one would also take away the source of the
    // second move.
    if (oldM && oldM->url() == newM->url())
        return fail(HSM_ERROR(kHSMErrorSameContainer, true, "Can't replace the same container at %@", newM->url()));
    const std::string newDirName = lastPathComponent(newM->url());
    if (!Value::Uuid::fromString(newDirName))
        return fail(HSM_ERROR(kHSMErrorInvalidPath, true, "Invalid URL (last path component not UUID): %@", newM->url()));
    // The result takes the old container's transient state, not the new one's. In a wipe the old
    // is not transient and the new is, so the new ends up as non-transient; without an old
    // container the value is false.
    const bool oldTransient = oldM && oldM->transient();
    std::string dest;
    // The destination is the old container's own path, still occupied until parking, so the check
    // for an existing item belongs to the other branch alone.
    if (preserve) {
        dest = oldM->url();
    } else {
        auto root = config.containerDirectoryURLForUserContentClassTransient(un, kn, oldTransient);
        if (!root)
            return fail(HSM_ERROR(kHSMErrorExists, true, "Container already exists at %@", "(null)"));
        dest = appendingPathComponent(*root, newDirName);
        if (fm.itemExistsAtURL(dest)) return fail(HSM_ERROR(kHSMErrorExists, true, "Container already exists at %@", dest));
    }
    // With nothing to replace, the identifier must be free among non-transient containers. Only a
    // lookup that says not found proves that; any other lookup error is handed to the caller, as
    // it leaves the question open.
    if (!oldM) {
        Error lookupError;
        auto live = cache.containerForUserContentClassIdentifierTransientError(un, kn, in, false, &lookupError);
        if (live)
            return fail(HSM_ERROR(kHSMErrorExists, true, "Container with identifier: %@, class: %ld, transient: %d already exists",
                                  *in, long(kn), 0));
        if (!(lookupError.domain() == HSMErrorDomain && hsmCode(lookupError) == kHSMErrorNotFound))
            return fail(lookupError);
    }

    Error result;
    std::string journal, staging;
    // Each flag is set right after its step has succeeded, so the cleanup below can tell how far
    // the work got and undo no more than that.
    bool parked = false, oldUncached = false, newMoved = false;
    if (oldM) {
        // Journal and staging directory share one random name, so different replacements do not
        // collide: the journal is that name with .plist added, the staging directory the bare
        // name.
        const std::string j = Value::Uuid::random().string();
        journal = appendingPathComponent(config.replaceDirectory(), j + ".plist");
        auto stagingRoot = config.stagingDirectoryURLForUser(un);
        staging = appendingPathComponent(stagingRoot.value_or(""), j);
        Error writeError;
        if (!stagingRoot ||
            !_writeToDiskReplaceAtOldWithNewUsingStagingToDestinationError(journal, oldM->url(), newM->url(), staging,
                                                                          dest, &writeError)) {
            HSMLOG(3, "Failed to write replace file: %@", writeError.description());
            return fail(writeError);
        }
    }
    // The loop body runs once. A break leaves it for the shared undo and cleanup below, which a
    // plain return would skip.
    do {
        if (oldM) {
            Error moveError;
            if (!fm.moveItemAtURLToURLError(oldM->url(), staging, &moveError)) {
                result = HSM_ERROR_U(kHSMErrorMoveOldToStaging, &moveError, true, "Failed to move old %@ to staging %@",
                                     oldM->url(), staging);
                break;
            }
            parked = true;
            // This return skips the undo and the cleanup on purpose: the old container stays in
            // staging and the journal on disk, as if the daemon had stopped here.
            if (replaceStopsAfterParking) return fail(HSM_ERROR(kHSMErrorException, false, "stopped after parking"));
            Error cacheError;
            if (!cache.removeContainerForUserContentClassIdentifierTransientError(uo, ko, io, oldTransient, &cacheError)) {
                result = HSM_ERROR_U(kHSMErrorCacheRemove, &cacheError, true,
                                     "Failed to remove from cache id: %@, class: %ld, transient: %d", orNull(io),
                                     long(ko), oldTransient ? 1 : 0);
                break;
            }
            oldUncached = true;
            if (isBundleClass(ko)) {
                Error csError;
                auto mapping = HSMCodeSigningMapping::sharedInstance();
                if (mapping && !mapping->invalidateCodeSigningInfoForIdentifierAndItsChildrenWithError(*io, &csError)) {
                    HSMLOG(3, "Failed to invalidate code signing info for %@", *io);
                    result = csError;
                    break;
                }
            }
        }
        Error moveError;
        if (!fm.moveItemAtURLToURLError(newM->url(), dest, &moveError)) {
            result = HSM_ERROR_U(kHSMErrorReplaceMove, &moveError, true, "Failed to replace: %@ with: %@ at: %@",
                                 oldM ? oldM->url() : std::string("(null)"), newM->url(), dest);
            break;
        }
        newMoved = true;
        Error cacheError;
        // The entry is removed under the new container's own transient state and added back below
        // under the old one's, because the move may have changed which of the two applies.
        if (!cache.removeContainerForUserContentClassIdentifierTransientError(un, kn, in, newM->transient(), &cacheError)) {
            result = HSM_ERROR_U(kHSMErrorCacheRemove, &cacheError, true,
                                 "Failed to remove from cache id: %@, class: %ld, transient: %d", *in, long(kn),
                                 newM->transient() ? 1 : 0);
            break;
        }
        // Path and UUID are changed while the metadata is out of the cache, between the removal
        // and the new entry, so the cache takes it in with its final values.
        newM->setUrl(dest);
        if (preserve) {
            // The file says it too, so the old UUID outlives a rebuild of the
            // cache from disk.
            newM->setUuid(*oldUUID);
            Error writeError;
            // A failed write is logged and the replacement goes on, since the metadata in memory
            // already carries the old UUID.
            if (!newM->writeMetadataToDiskWithError(&writeError))
                HSMLOG(3, "Failed to keep UUID %@ in metadata at %@ : %@", oldUUID->string(), dest,
                       writeError.description());
        }
        Error addError;
        if (!cache.addContainerMetadataForUserUrlTransientUpdateSandboxError(newM, un, dest, oldTransient, true,
                                                                             &addError)) {
            result = HSM_ERROR_U(kHSMErrorCacheAdd, &addError, true, "Failed to add to cache: %@, url: %@, transient: %d",
                                 newM->description(), dest, oldTransient ? 1 : 0);
            break;
        }
    } while (false);
    // The undo applies when the old container was parked and the new one did not arrive. Testing
    // both paths as well keeps the move back from landing on something that exists. Once the new
    // container has moved, later errors no longer bring the old one back.
    if (oldM && parked && !newMoved && !fm.itemExistsAtURL(oldM->url()) && !fm.itemExistsAtURL(dest)) {
        HSMLOG(7, "Recovering from exception by moving: %@ to %@", staging, oldM->url());
        Error moveError;
        if (!fm.moveItemAtURLToURLError(staging, oldM->url(), &moveError)) {
            HSM_ERROR_U(kHSMErrorReplaceRecover, &moveError, true, "Failed to recover replace move: %@ to %@", staging,
                        oldM->url());
            // The journal stays: the next start puts the old container back.
            std::_Exit(EXIT_FAILURE);
        }
        // The old entry was dropped from the cache only if this flag is set. If the cache removal
        // itself failed, the flag is still false and nothing is added a second time.
        if (oldUncached) {
            // Back on disk, so back in the cache.
            Error addError;
            if (!cache.addContainerMetadataForUserUrlTransientUpdateSandboxError(oldM, uo, oldM->url(), oldTransient,
                                                                                 true, &addError))
                HSMLOG(3, "Failed to add restored container to cache: %@ : %@", oldM->description(),
                       addError.description());
        }
    }
    // Staging goes before the journal, so the record outlasts the data it describes. After an undo
    // staging is already empty, which the death row move counts as success. The pass is started
    // with the second move, when both items have been dealt with, and errors here take the place
    // of an earlier result.
    if (oldM) {
        Error deathError;
        if (!_moveItemAtURLToDeathRowIsDirStartDeletionThreadError(staging, true, false, &deathError))
            result = HSM_ERROR_U(kHSMErrorRemoveFile, &deathError, true, "Failed to remove staging dir: %@", staging);
        if (!_moveItemAtURLToDeathRowIsDirStartDeletionThreadError(journal, false, startDeletionThread, &deathError))
            result = HSM_ERROR_U(kHSMErrorRemoveFile, &deathError, true, "Failed to remove replace file: %@", journal);
    } else if (startDeletionThread && result.code() == 0) {
        // No old container means that this call has put nothing on death row, so the pass deals
        // with whatever was there before. It is skipped when the move or a cache step failed.
        deleteContainersOnDeathRowWithCompletion(nullptr);
    }
    if (result.code() != 0) return fail(result);
    return true;
}

// The content is not deleted file by file: a transient container is swapped in under the existing
// one's UUID and path, and the old directory goes to death row with a pass started at once.
bool HSMClientConnection::deleteDataContainerContentForUserIdentifierContainerClassWithError(
    uint32_t u, const std::string *identifier, uint64_t k, uint64_t *errorCode) {
    auto fail = [&](uint64_t code) {
        if (errorCode) *errorCode = code;
        return false;
    };
    if (!identifier) {
        HSMLOG(3, "Can't wipe container with nil identifier: %@, userId: %u", "(null)", u);
        return fail(kHSMErrorNilIdentifier);
    }
    if (!isPerUserClass(k)) {
        HSMLOG(3, "Can't wipe container non-data container of type: %llu, identifier: %@, userId: %u", k, *identifier, u);
        return fail(kHSMErrorInvalidArgument);
    }
    // A connection that may look up other identifiers skips both tests. For the rest, the class
    // must be 4 and the identifier must equal an entry of the entitled list exactly; a missing
    // list allows none.
    if (!allowOtherIdLookup_) {
        if (k != 4) {
            HSMLOG(3, "Can't wipe container with of type: %llu, identifier: %@, userId: %u", k, *identifier, u);
            return fail(kHSMErrorInvalidArgument);
        }
        bool listed = false;
        if (entitledWipeIdentifiers_)
            for (const auto &w : *entitledWipeIdentifiers_) listed = listed || w == *identifier;
        if (!listed) {
            HSMLOG(3, "Not entitled to wipe container with identifier: %@", *identifier);
            return fail(kHSMErrorNotEntitled);
        }
    }
    // The wipe acts for the caller on a container it was entitled to name.
    const bool savedOther = allowOtherIdLookup_;
    // The flag is a member and would widen later lookups on this connection if left on. It is put
    // back on both ways out of the two lookups, and a new early return between them must do the
    // same.
    allowOtherIdLookup_ = true;
    uint64_t code = kHSMSuccess;
    auto existing = createOrLookupContainerForUserIdentifierCreateIfNecessaryContainerClassTransientUseLockingWithError(
        u, identifier, false, k, false, true, &code);
    if (!existing) {
        allowOtherIdLookup_ = savedOther;
        HSMLOG(3, "Failed to lookup existing container to wipe-identifier: %@", *identifier);
        return fail(code);
    }
    // Asking for a transient container keeps it apart from the existing non-transient one of the
    // same identifier, so both can be present until the swap.
    auto fresh = createOrLookupContainerForUserIdentifierCreateIfNecessaryContainerClassTransientUseLockingWithError(
        u, identifier, true, k, true, true, &code);
    allowOtherIdLookup_ = savedOther;
    if (!fresh) {
        HSMLOG(3, "Failed to create transient container for wipe-identifier: %@", *identifier);
        return fail(code);
    }
    // User, identifier and class are passed twice with equal values, which meets the replacement's
    // rule that both sides match. The two trailing flags keep the old UUID and start the deletion
    // pass.
    if (!replaceContainerWithContainerUserIdOldUserIdNewIdentifierOldIdentifierNewContainerClassOldContainerClassNewPreserveOldUUIDStartDeletionThreadWithError(
            existing->uuid(), fresh->uuid(), u, u, identifier, identifier, k, k, true, true, &code)) {
        HSMLOG(3, "Failed replace operation during delete all content");
        return fail(code);
    }
    return true;
}

}  // namespace software
