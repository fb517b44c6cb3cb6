/*
 * Changes the protection class of a container's data files and lets the change outlast a locked
 * device or a restart of the daemon. The manager checks a request, writes it as a plist in the
 * pending folder and runs an operation, which walks the data items; afterwards the plist is
 * deleted and, on success, the new class is recorded in the container's metadata. There is one
 * plist per identifier, class and user, and the change ID in it shows an operation whether it has
 * been replaced. Plists are read, written and deleted on one serial queue. At start-up, leftover
 * plists become operations again.
 */
#include "software/containers/data_protection.h"

#include <fts.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <exception>
#include <vector>

#include "platform/base/numeric.h"
#include "platform/ipc/lifecycle.h"
#include "platform/keystore/key_bag.h"
#include "software/containers/client_connection.h"
#include "software/containers/configuration.h"
#include "software/containers/container_cache.h"
#include "software/containers/daemon.h"
#include "software/containers/file_manager.h"
#include "software/containers/locks.h"
#include "software/containers/termination_assertion.h"

namespace software {

namespace dispatch = platform::dispatch;

namespace {

const char *errnoText(int e) { return std::strerror(e); }

bool isNumberOrBool(const Value *v) { return v && (v->isNumber() || v->isBool()); }

// Booleans become 1 or 0 and a real loses its fraction, so 2.9 gives 2. An unsigned value too
// large for int64_t wraps: 18446744073709551615 comes out as -1. Callers must have checked that v
// is a number or a boolean.
int64_t numberOf(const Value &v) {
    if (v.isBool()) return v.boolValue() ? 1 : 0;
    if (auto i = v.asInt()) return *i;
    if (auto u = v.asUInt()) return static_cast<int64_t>(*u);
    // A real from a client or a file.
    return platform::truncatedInt64(v.realValue());
}

}  // namespace

// --- the operation -----------------------------------------------------------------

HSMDataProtectionChangeOperation::HSMDataProtectionChangeOperation(std::shared_ptr<HSMMetadata> metadata,
                                                                   int32_t newClass, bool retryIfLocked,
                                                                   int32_t changeType,
                                                                   std::optional<Value::Uuid> internalChangeID,
                                                                   std::shared_ptr<dispatch::Queue> queue)
    : retryIfLocked_(retryIfLocked),
      dataContainerMetadata_(std::move(metadata)),
      newDataProtectionClass_(newClass),
      changeType_(changeType),
      internalChangeID_(internalChangeID.value_or(Value::Uuid::random())),
      queue_(std::move(queue)) {}

// Passing no ID gives the operation a fresh random one, which marks it as a new request. An
// operation read back from disk gets its stored ID instead, so it still matches its file.
std::shared_ptr<HSMDataProtectionChangeOperation>
HSMDataProtectionChangeOperation::dataProtectionChangeOperationWithContainerMetadataSettingClassRetryingIfLockedChangeTypeQueue(
    std::shared_ptr<HSMMetadata> metadata, int32_t newClass, bool retryIfLocked, int32_t changeType,
    std::shared_ptr<dispatch::Queue> queue) {
    return std::make_shared<HSMDataProtectionChangeOperation>(std::move(metadata), newClass, retryIfLocked, changeType,
                                                              std::nullopt, std::move(queue));
}

std::string HSMDataProtectionChangeOperation::urlForProtectionOperationWithIdentifierContainerClassUserId(
    const std::string &identifier, uint64_t containerClass, uint32_t userId) {
    // The identifier is the client's: its '/' (and '%', which marks them)
    // are escaped, so the name stays one file in the pending folder.
    std::string name;
    // For example, "a/b%c" with class 2 and user 501 gives "a%2Fb%25c-2-501.plist". If '%' were
    // left alone, the identifiers "a/b" and "a%2Fb" would share one file.
    for (const char c : identifier) {
        if (c == '%') name += "%25";
        else if (c == '/') name += "%2F";
        else name += c;
    }
    return appendingPathComponent(HSMGlobalConfiguration::sharedInstance().pendingUpdatesDirectory(),
                                  platform::format("%@-%llu-%u.plist", name, containerClass, userId));
}

std::string HSMDataProtectionChangeOperation::fileURL() const {
    const auto &m = *dataContainerMetadata_;
    return urlForProtectionOperationWithIdentifierContainerClassUserId(m.identifier(), m.containerClass(), m.uid());
}

// Does not enter the file queue itself, so callers wrap it in a sync on that queue. A sync in here
// would deadlock, because the queue is serial and they are already on it.
bool HSMDataProtectionChangeOperation::deleteUpdateFileWithIdentifierContainerClassUserIdError(
    const std::string &identifier, uint64_t containerClass, uint32_t userId, Error *error) {
    const std::string url = urlForProtectionOperationWithIdentifierContainerClassUserId(identifier, containerClass, userId);
    return HSMFileManager::defaultManager().removeItemAtURLError(url, error);
}

// Replaces the pending file of this container, which also puts any earlier operation on it out of
// date. Removal and writing happen in one block on the file queue, so no reader on that queue sees
// the moment between them. Must not be called from that queue.
bool HSMDataProtectionChangeOperation::writeToDiskWithError(Error *error) {
    bool ok = false;
    queue_->sync([&] {
        // Tested before fileURL, which dereferences the metadata. A change type of 0 has no flag
        // set and would leave the walk nothing to change.
        if (!dataContainerMetadata_ || changeType_ == 0) {
            if (error)
                *error = HSM_ERROR(kHSMErrorInvalidParameter, true, "Invalid Update Info: metadata: %@, changeType: %u",
                                   dataContainerMetadata_ ? dataContainerMetadata_->description() : "(null)",
                                   static_cast<uint32_t>(changeType_));
            return;
        }
        const std::string url = fileURL();
        auto &fm = HSMFileManager::defaultManager();
        Error removeError;
        // If the old file cannot be removed, it stays and nothing is written. If the write below
        // fails instead, no pending file is left, and an older operation that has yet to check
        // will find itself superseded.
        if (!fm.removeItemAtURLError(url, &removeError)) {
            if (error)
                *error = HSM_ERROR_U(kHSMErrorRemoveFile, &removeError, true,
                                     "Failed to remove pending data protection file at %@", url);
            return;
        }
        const auto &m = *dataContainerMetadata_;
        Value d = Value::dictionary();
        d.set(kHSMDataOperationIdentifierKey, m.identifier());
        d.set(kHSMDataOperationContainerClassKey, Value(m.containerClass()));
        d.set(kHSMDataOperationUserIdKey, Value(m.uid()));
        d.set(kHSMDataOperationProtectionClassKey, Value(newDataProtectionClass_));
        d.set(kHSMDataOperationChangeTypeKey, Value(static_cast<uint32_t>(changeType_)));
        d.set(kHSMDataOperationRetryIfLockedKey, Value(retryIfLocked_));
        // This ID is what _stillMostCurrentUpdate compares with its own to recognise the file.
        d.set(kHSMDataOperationInternalIDKey, internalChangeID_.string());
        // Written without a class of its own: readable while locked.
        Error writeError;
        if (!HSM_writeToURLWithOptionsError(d, url, true, &writeError)) {
            if (error)
                *error = HSM_ERROR_U(kHSMErrorWriteFile, &writeError, true,
                                     "Failed to write data protection update dictionary to URL %@", url);
            return;
        }
        ok = true;
    });
    return ok;
}

// Checks that each key is present and of the right type, and hands the dictionary back unchanged.
// _stillMostCurrentUpdate and dataProtectionChangeOperationAtURLQueueError dereference these
// values without testing them again, so dropping a check here would let them follow a null
// pointer.
std::optional<Value> HSMDataProtectionChangeOperation::validateDataProtectionUpdateDictionary(const Value &d,
                                                                                            const std::string &url,
                                                                                            Error *error) {
    // Every format passed in has two places, filled with the offending value and then the URL.
    auto invalid = [&](const char *fmt, const std::string &what) {
        if (error) *error = HSM_ERROR(kHSMErrorInvalidStoredValue, true, fmt, what, url);
        return std::nullopt;
    };
    auto shown = [](const Value *v) { return v ? v->description() : std::string("(null)"); };
    if (!d.isDictionary()) {
        if (error) *error = HSM_ERROR(kHSMErrorReadPlist, true, "Failed to read update info at URL %@", url);
        return std::nullopt;
    }
    const Value *identifier = d.get(kHSMDataOperationIdentifierKey);
    if (!identifier || !identifier->isString())
        return invalid("Invalid update info Identifier: %@ at %@", shown(identifier));
    const Value *cls = d.get(kHSMDataOperationContainerClassKey);
    if (!cls || !cls->isNumber() || numberOf(*cls) < static_cast<int64_t>(kHSMClassMin) ||
        numberOf(*cls) > static_cast<int64_t>(kHSMClassMax)) {
        if (error)
            *error = HSM_ERROR(kHSMErrorInvalidStoredValue, true, "Invalid update info container class: %ld at %@",
                               static_cast<long>(cls && cls->isNumber() ? numberOf(*cls) : 0), url);
        return std::nullopt;
    }
    const Value *user = d.get(kHSMDataOperationUserIdKey);
    if (!user || !user->isNumber()) return invalid("Invalid update info user id: %@ at %@", shown(user));
    const Value *protection = d.get(kHSMDataOperationProtectionClassKey);
    if (!protection || !protection->isNumber())
        return invalid("Invalid update info protection class: %@ at %@", shown(protection));
    const Value *changeType = d.get(kHSMDataOperationChangeTypeKey);
    if (!changeType || !changeType->isNumber())
        return invalid("Invalid update info change type: %@ at %@", shown(changeType));
    const Value *retry = d.get(kHSMDataOperationRetryIfLockedKey);
    if (!isNumberOrBool(retry)) return invalid("Invalid update info retry: %@ at %@", shown(retry));
    const Value *uuid = d.get(kHSMDataOperationInternalIDKey);
    if (!uuid || !uuid->isString()) return invalid("Invalid update info UUID String: %@ at %@", shown(uuid));
    // Parsed here as well as type-checked, so a file whose ID is text but not a UUID is refused
    // before an operation is built from it.
    if (!Value::Uuid::fromString(*uuid->asString())) return invalid("Invalid update info UUID: %@ at %@", shown(uuid));
    return d;
}

std::optional<Value> HSMDataProtectionChangeOperation::_readAndValidateDataProtectionUpdateAtURLError(
    const std::string *url, Error *error) {
    if (!url) {
        if (error) *error = HSM_ERROR(kHSMErrorInvalidParameter, true, "URL cannot be nil");
        return std::nullopt;
    }
    Error readError;
    // Only the daemon's own files count.
    auto d = HSM_dictionaryWithContentsOfURLOptionsError(*url, &readError, ::geteuid());
    if (!d) {
        if (error) *error = HSM_ERROR_U(kHSMErrorReadPlist, &readError, true, "Failed to read update info at URL %@", *url);
        return std::nullopt;
    }
    return validateDataProtectionUpdateDictionary(*d, *url, error);
}

// Answers false for a file that is gone or unreadable, not just for one with another ID. That is
// how a request for the class already recorded stops a waiting operation: it simply deletes the
// file. Must not be called on the file queue, as it does a sync on it.
bool HSMDataProtectionChangeOperation::_stillMostCurrentUpdate() {
    bool current = false;
    queue_->sync([&] {
        const std::string url = fileURL();
        Error error;
        auto d = _readAndValidateDataProtectionUpdateAtURLError(&url, &error);
        if (!d) {
            HSMLog(3, "_stillMostCurrentUpdate", "Failed to read data protection update from %@", url);
            return;
        }
        auto id = Value::Uuid::fromString(*d->get(kHSMDataOperationInternalIDKey)->asString());
        current = id && *id == internalChangeID_;
    });
    return current;
}

bool HSMDataProtectionChangeOperation::_deleteUpdateFileWithError(Error *error) {
    bool ok = true;
    // Asked before the sync below and not inside it, since both run on the same serial queue and a
    // nested sync would never return.
    const bool current = _stillMostCurrentUpdate();
    queue_->sync([&] {
        const auto &m = *dataContainerMetadata_;
        if (!current) {
            // Counts as success: the file now belongs to the newer request, and deleting it would
            // lose that one.
            HSMLog(5, "_deleteUpdateFileWithError:",
                   "Nothing to delete because there is a newer update for user: %u, id: %@, containerClass: %llu",
                   m.uid(), m.identifier(), m.containerClass());
            return;
        }
        Error removeError;
        if (!deleteUpdateFileWithIdentifierContainerClassUserIdError(m.identifier(), m.containerClass(), m.uid(),
                                                                      &removeError)) {
            HSMLog(3, "_deleteUpdateFileWithError:", "Failed to remove data protection file at %@ : %@", fileURL(),
                   removeError.description());
            if (error) *error = removeError;
            ok = false;
        }
    });
    return ok;
}

// Has three outcomes. True with needRetry false means the walk is done; true with needRetry true
// means it ran into EPERM and should be repeated after the unlock; false means a failure described
// in error.
bool HSMDataProtectionChangeOperation::_runChangeOperationNeedToRetryWithError(bool *needRetry, Error *error) {
    *needRetry = false;
    const auto &m = *dataContainerMetadata_;
    const std::string uuidKey = m.uuid().string();
    // Held for the lookup, the checks and the whole walk, so that others who take the lock for
    // this container wait until the walk ends. The catch below turns a standard exception into an
    // ordinary failure, so the unlock is still reached.
    _lock_identifier(uuidKey, false);
    Error walkError;
    bool ok = false;
    try {
        ok = [&] {
            uint64_t code = kHSMSuccess;
            const std::string &identifier = m.identifier();
            // Looks the container up afresh, because the operation may have waited a long time
            // since its metadata was read. It asks for no creation, and for no locking because the
            // identifier lock is already held here.
            auto found = HSMClientConnection::sharedClientConnection()
                             ->createOrLookupContainerForUserIdentifierCreateIfNecessaryContainerClassTransientUseLockingWithError(
                                 m.uid(), &identifier, false, m.containerClass(), false, false, &code);
            if (!found) {
                walkError = HSM_ERROR(kHSMErrorNotFound, true,
                                      "Failed to lookup container to set data protection for userId: %u, identifier: "
                                      "%@, Class: %llu",
                                      m.uid(), identifier, m.containerClass());
                return false;
            }
            // A different path means the container was replaced in the meantime; the files at the
            // old path are no longer the ones to change.
            if (found->url() != m.url()) {
                walkError = HSM_ERROR(kHSMErrorInvalidPath, true,
                                      "Cancelling data protection operation because container path changed on disk. "
                                      "This indicates the app may have been updated and changed its protection level.");
                return false;
            }
            // Checked with the lock held and just before the walk, so a retry overtaken by a newer
            // request while it waited changes nothing.
            if (!_stillMostCurrentUpdate()) {
                walkError = HSM_ERROR(kHSMErrorSuperseded, true,
                                      "Cancelling data protection operation because another more current operation "
                                      "on this container has taken precedence");
                return false;
            }
            auto &fm = HSMFileManager::defaultManager();
            std::vector<std::string> roots;
            // Only the configured data items that exist in this container become starting points
            // of the walk; whatever else lies in the container keeps its class.
            for (const auto &name : HSMGlobalConfiguration::sharedInstance().appUserDataItemNames()) {
                const std::string item = appendingPathComponent(m.url(), name);
                if (item.empty()) {
                    HSMLog(3, "_runChangeOperationNeedToRetry:withError:", "itemURL is nil for item: %@", name);
                    continue;
                }
                if (fm.itemExistsAtURL(item)) roots.push_back(item);
            }
            // Having nothing to walk is a success, and fts_open is not called with an empty list.
            if (roots.empty()) return true;
            std::vector<char *> argv;
            // The pointers lead into the strings in roots, so roots must not be changed from here
            // until the walk is closed. fts_open expects the list to end with a null pointer.
            for (auto &r : roots) argv.push_back(r.data());
            argv.push_back(nullptr);
            // FTS_NOCHDIR leaves the working directory alone, which all threads of the process
            // share, and keeps fts_path usable as it is. FTS_PHYSICAL reports symbolic links
            // instead of following them, and FTS_XDEV keeps the walk on the starting file system.
            FTS *fts = ::fts_open(argv.data(), FTS_NOCHDIR | FTS_PHYSICAL | FTS_XDEV, nullptr);
            if (!fts) {
                // Saved at once, as a later library call may overwrite errno.
                const int e = errno;
                walkError = HSM_POSIX_ERROR(e, "fts_open failed for %@ : %s", m.url(), errnoText(e));
                return false;
            }
            const int32_t p = newDataProtectionClass_;
            // For class 0, directories are set to 0 but files to 3. For any other class both get
            // the same value: class 1 gives 1 for directories and files.
            const int fileClass = p == 0 ? 3 : p;
            bool walked = true;
            while (FTSENT *ent = ::fts_read(fts)) {
                int target = -1;
                std::function<bool(int)> predicate;
                // A directory is reported twice, as FTS_D before its contents and as FTS_DP after
                // them; only the second visit acts on it, so its contents are handled first. Links
                // and special files are passed over. Each continue goes on to the next entry of
                // the walk.
                switch (ent->fts_info) {
                    case FTS_D:
                    case FTS_SL:
                    case FTS_SLNONE:
                    case FTS_DEFAULT: continue;
                    case FTS_DP:
                        if (!(changeType_ & kHSMChangeDirectories)) continue;
                        target = p;
                        // A directory at class 2 is left alone; one at any other class is set,
                        // even if it already has the target.
                        predicate = [](int current) { return current != 2; };
                        break;
                    case FTS_F:
                        if (!(changeType_ & kHSMChangeFiles)) continue;
                        target = fileClass;
                        // Class 2 and files already at the target are left alone. With the leave
                        // flag and target 3, a file at 4 is changed to 3 while one at 1 stays;
                        // without the flag the one at 1 would be changed too.
                        predicate = [fileClass, leave = (changeType_ & kHSMChangeLeaveLowerFiles) != 0](int current) {
                            return current != 2 && current != fileClass && !(leave && current < fileClass);
                        };
                        break;
                    default:
                        // Entries that cannot be read, such as FTS_DNR or FTS_ERR, are logged and
                        // skipped; they do not make the operation fail.
                        HSMLog(3, "_runChangeOperationNeedToRetry:withError:", "FTS returned error for %s : %s",
                               ent->fts_path, errnoText(ent->fts_errno));
                        continue;
                }
                Error setError;
                auto logged = [&, predicate](int current) {
                    const bool change = predicate(current);
                    if (change)
                        HSMLog(7, "_runChangeOperationNeedToRetry:withError:", "Setting protection class of %s to %d",
                               ent->fts_path, target);
                    return change;
                };
                if (fm.setDataProtectionClassOfItemAtURLToClassIfPredicateError(ent->fts_path, target, logged,
                                                                                &setError))
                    continue;
                if (isPOSIXError(setError, EBADF)) {
                    HSMLog(3, "_runChangeOperationNeedToRetry:withError:",
                           "Ignoring failure to set protection class to %d on %@ (mode 0%o): %@", target,
                           std::string(ent->fts_path), static_cast<unsigned>(ent->fts_statp ? ent->fts_statp->st_mode : 0),
                           setError.description());
                    continue;
                }
                // Any other error ends the walk, and items already handled keep their new class.
                // EPERM arrives here too and becomes a retry, which walks from the beginning;
                // files already at the target are then passed over by the predicate.
                walkError = setError;
                walked = false;
                break;
            }
            ::fts_close(fts);
            return walked;
        }();
    } catch (const std::exception &e) {
        walkError = HSM_ERROR(kHSMErrorException, true, "Got exception: %@ : %@", std::string(e.what()), "");
        ok = false;
    }
    unlock_identifier(uuidKey);
    if (ok) return true;
    if (isPOSIXError(walkError, EPERM)) {
        // What setting a class reports while the class keys are withheld.
        *needRetry = true;
        return true;
    }
    if (error) *error = walkError;
    return false;
}

// Runs the walk and settles what follows. If the device was locked and retrying is allowed, the
// operation is queued again and neither the completion nor the file removal happens yet. In every
// other case, failures included, the pending file is dealt with and the completion is called, so a
// failed change is not taken up again at the next start.
void HSMDataProtectionChangeOperation::performChangeOperation() {
    const auto &m = *dataContainerMetadata_;
    bool locked = false;
    Error walkError;
    const bool ok = _runChangeOperationNeedToRetryWithError(&locked, &walkError);
    std::optional<Error> error;
    if (!ok) {
        locked = false;
        error = walkError;
        HSMLog(5, "performChangeOperation",
               "Operation to update protection classes for user: %u, id: %@, containerClass: %llu to class %d failed "
               "with error %@",
               m.uid(), m.identifier(), m.containerClass(), newDataProtectionClass_, walkError.description());
    }
    if (locked && retryIfLocked_) {
        HSMLog(5, "performChangeOperation",
               "Retrying container protection update to %d on next unlock for user: %u, id: %@, containerClass: %llu",
               newDataProtectionClass_, m.uid(), m.identifier(), m.containerClass());
        // The closure owns the operation, because the completion block refers to it only weakly
        // and the manager keeps no list of operations. The transaction lives as long as the
        // closure does.
        auto self = shared_from_this();
        auto transaction = std::make_shared<platform::ipc::Transaction>();
        auto retry = [self, transaction] {
            // The start block runs before the first retry only. If that retry meets the lock
            // again, later ones go on with what the first one acquired.
            if (!self->retried_ && self->retryStartBlock_) self->retryStartBlock_();
            self->retried_ = true;
            self->performChangeOperation();
        };
        // The walk can meet the lock before the lock's notification is
        // handled: the state is read now, so that a locked device has the
        // queue suspended before the retry goes on it. Any other answer (a
        // failed read, the grace period, unlocked already) cannot hold the
        // retry until the unlock, so it waits a while instead of spinning.
        auto &lockState = HSMLockState::shared();
        if (lockState.update() == platform::keystore::kDeviceLockStateLocked)
            lockState.queue()->async(std::move(retry));
        else
            lockState.queue()->after(kHSMLockedRetryHoldBack, std::move(retry));
        // The pending file stays on disk during the wait, so if the process ends before the
        // unlock, the next start picks the change up from there.
        return;
    }
    // Reached only when retrying was not allowed. The completion then receives both wasLocked and
    // an error, so the new class is not recorded.
    if (locked) {
        error = HSM_ERROR_U(kHSMErrorLockedNoRetry, &walkError, true,
                            "Tried to update user: %u, id: %@, containerClass: %llu to protection class %d, but was "
                            "locked and didn't retry",
                            m.uid(), m.identifier(), m.containerClass(), newDataProtectionClass_);
    }
    Error deleteError;
    // Done after failures as well as successes. If the removal fails, its error replaces any
    // earlier one and turns a successful walk into a failure, which keeps the completion from
    // recording the new class.
    if (!_deleteUpdateFileWithError(&deleteError)) {
        HSMLog(3, "performChangeOperation",
               "Failed to delete update file for user: %u, id: %@, containerClass: %llu, protection class %d", m.uid(),
               m.identifier(), m.containerClass(), newDataProtectionClass_);
        error = deleteError;
    }
    // The pointer leads to a local variable, so the completion must copy what it needs from the
    // error before it returns.
    if (completionBlock_) completionBlock_(locked, error ? &*error : nullptr);
}

// Builds an operation from a pending file at start-up. On failure it returns null and leaves the
// file where it is.
std::shared_ptr<HSMDataProtectionChangeOperation> HSMDataProtectionChangeOperation::dataProtectionChangeOperationAtURLQueueError(
    const std::string &url, std::shared_ptr<dispatch::Queue> queue, Error *error) {
    std::optional<Value> d;
    Error readError;
    queue->sync([&] { d = _readAndValidateDataProtectionUpdateAtURLError(&url, &readError); });
    if (!d) {
        HSMLog(3, "dataProtectionChangeOperationAtURL:queue:error:", "Failed to read data protection update at %@", url);
        if (error) *error = readError;
        return nullptr;
    }
    // The dereferences from here on rely on validateDataProtectionUpdateDictionary having accepted
    // the dictionary.
    const std::string identifier = *d->get(kHSMDataOperationIdentifierKey)->asString();
    const auto containerClass = static_cast<uint64_t>(numberOf(*d->get(kHSMDataOperationContainerClassKey)));
    const auto userId = static_cast<uint32_t>(numberOf(*d->get(kHSMDataOperationUserIdKey)));
    uint64_t code = kHSMSuccess;
    // Creation is off, so a container removed in the meantime is not brought back by its pending
    // change. Locking is on, unlike in the walk, because no identifier lock is held here.
    auto m = HSMClientConnection::sharedClientConnection()
                 ->createOrLookupContainerForUserIdentifierCreateIfNecessaryContainerClassTransientUseLockingWithError(
                     userId, &identifier, false, containerClass, false, true, &code);
    if (!m) {
        if (error)
            *error = HSM_ERROR(kHSMErrorNotFound, true,
                               "Failed to lookup container metadata from file userId: %u, identifier: %@, Class: %llu : "
                               "%llu",
                               userId, identifier, containerClass, code);
        return nullptr;
    }
    // The stored ID is kept: with a new random one, the operation would take its own file for that
    // of a newer request and cancel itself.
    return std::make_shared<HSMDataProtectionChangeOperation>(
        m, static_cast<int32_t>(numberOf(*d->get(kHSMDataOperationProtectionClassKey))),
        numberOf(*d->get(kHSMDataOperationRetryIfLockedKey)) != 0,
        static_cast<int32_t>(numberOf(*d->get(kHSMDataOperationChangeTypeKey))),
        Value::Uuid::fromString(*d->get(kHSMDataOperationInternalIDKey)->asString()), std::move(queue));
}

// --- the manager --------------------------------------------------------------------

HSMDataProtectionManager::HSMDataProtectionManager()
    : protectionOperationFileQueue_(dispatch::Queue::createSerial("com.ovrin.HomeSiloManager.ProtectionOperationFileQueue")) {}

HSMDataProtectionManager &HSMDataProtectionManager::defaultManager() {
    static auto *manager = new HSMDataProtectionManager;
    return *manager;
}

// Reports through completion, which may be empty. It is called before this method returns, unless
// the change has to wait for an unlock; then it is called later from the lock-state queue.
void HSMDataProtectionManager::
    setDataProtectionOnDataContainerForUserIdentifierContainerClassDataProtectionClassIsSecondOrThirdPartyAppRetryIfLockedWithCompletion(
        uint32_t userId, const std::string *identifier, uint64_t containerClass, int32_t p, bool thirdParty,
        bool retryIfLocked, std::function<void(uint64_t)> completion) {
    // Captures completion by reference and serves only the early exits; completion is moved away
    // at the end, so finish must not be used after that.
    auto finish = [&](uint64_t code) {
        if (completion) completion(code);
    };
    if (!identifier || !isPerUserClass(containerClass)) {
        finish(hsmCode(HSM_ERROR(kHSMErrorInvalidArgument, true,
                                 "Can't act on an invalid object: userId: %u, ID: %@, class: %ld", userId,
                                 identifier ? *identifier : std::string("(null)"), static_cast<long>(containerClass))));
        return;
    }
    Error lookupError;
    auto m = HSMContainerCache::sharedInstance().containerForUserContentClassIdentifierTransientError(
        userId, containerClass, identifier, false, &lookupError);
    if (!m) {
        finish(hsmCode(HSM_ERROR_U(kHSMErrorNotFound, &lookupError, true,
                                   "No Container with userId: %u, identifier: %@, Class: %ld", userId, *identifier,
                                   static_cast<long>(containerClass))));
        return;
    }
    // A container with no recorded class, or with one that is not a number, counts as class 0.
    int32_t q = 0;
    if (const auto info = m->infoSnapshot()) {
        auto it = info->find(kHSMContentProtectionClassKey);
        if (it != info->end() && it->second.isNumber()) q = static_cast<int32_t>(numberOf(it->second));
    }
    // Nothing needs changing, but an older request may still wait for the unlock. Say 3 is
    // recorded, a change to 1 is pending, and 3 is asked for: deleting the file makes the waiting
    // operation find itself superseded, and the container stays at 3.
    if (p == q) {
        uint64_t code = kHSMSuccess;
        protectionOperationFileQueue_->sync([&] {
            Error e;
            if (!HSMDataProtectionChangeOperation::deleteUpdateFileWithIdentifierContainerClassUserIdError(
                    *identifier, containerClass, userId, &e)) {
                HSMLog(3, "setDataProtectionOnDataContainerForUser",
                       "Failed to delete existing data protection update file: %@", e.description());
                code = hsmCode(e);
            }
        });
        finish(code);
        return;
    }
    // Comes after the comparison with the recorded class, so asking for 2 where 2 is already
    // recorded is not refused.
    if (p == 2) {
        finish(hsmCode(HSM_ERROR(kHSMErrorInvalidParameter, true, "Data protection class %d is not allowed", p)));
        return;
    }
    // The unsigned cast catches negative values too: -1 becomes 4294967295 and is refused. With 2
    // ruled out above, 0, 1 and 3 remain for these apps.
    if (thirdParty && static_cast<uint32_t>(p) > 3) {
        finish(hsmCode(HSM_ERROR(kHSMErrorInvalidParameter, true,
                                 "Data protection class %d is invalid for 2nd and 3rd party apps", p)));
        return;
    }
    // Existing files are touched only when the class number goes down or when a class up to 2
    // replaces 0. From 3 to 1 changes directories and files; so does 0 to 1. From 1 to 3, or from
    // 0 to 3, changes directories only.
    const int32_t changeType =
        (q > p || (p <= 2 && q == 0)) ? (kHSMChangeDirectories | kHSMChangeFiles | kHSMChangeLeaveLowerFiles)
                                      : kHSMChangeDirectories;
    auto op = HSMDataProtectionChangeOperation::
        dataProtectionChangeOperationWithContainerMetadataSettingClassRetryingIfLockedChangeTypeQueue(
            m, p, retryIfLocked, changeType, protectionOperationFileQueue_);
    Error writeError;
    // Must succeed before the operation starts. The walk looks for this file to confirm that it is
    // still current, and a restart finds unfinished work through it.
    if (!op->writeToDiskWithError(&writeError)) {
        HSMLog(3, "setDataProtectionOnDataContainerForUser", "Failed to write data protection update file to disk: %@",
               writeError.description());
        finish(hsmCode(writeError));
        return;
    }
    _startDataProtectionChangeOperationWithCompletion(op, std::move(completion));
}

void HSMDataProtectionManager::_startDataProtectionChangeOperationWithCompletion(
    const std::shared_ptr<HSMDataProtectionChangeOperation> &op, std::function<void(uint64_t)> completion) {
    // Shared by the two blocks below: the retry block fills it with a termination assertion and
    // the completion releases it. It stays empty when the first attempt settles the matter.
    auto held = std::make_shared<std::unique_ptr<HSMApplicationTerminationAssertion>>();
    const std::shared_ptr<HSMMetadata> m = op->dataContainerMetadata();
    op->setRetryStartBlock([held, m] {
        *held = HSMApplicationTerminationAssertion::initWithBundleIdentifierReason(m->identifier(), 0);
    });
    // The operation owns its completion block, so a strong pointer to it in that block would keep
    // it alive for good.
    std::weak_ptr<HSMDataProtectionChangeOperation> weak = op;
    const int32_t p = op->newDataProtectionClass();
    op->setCompletionBlock([held, m, p, weak, completion](bool wasLocked, const Error *error) {
        uint64_t code = kHSMSuccess;
        if (error) {
            code = hsmCode(*error);
            HSMLog(3, "_startDataProtectionChangeOperation:withCompletion:",
                   "Failed to set data protection on container with identifier %@ at %@ to %d: %@", m->identifier(),
                   m->url(), p, error->description());
        }
        auto self = weak.lock();
        // With retrying allowed, performChangeOperation queues itself again instead of completing,
        // so this combination is not expected and is only logged.
        if (wasLocked && self && self->retryIfLocked())
            HSMLog(3, "_startDataProtectionChangeOperation:withCompletion:",
                   "Unexpectedly got completion block called with wasLocked");
        if (*held) {
            (*held)->invalidate();
            held->reset();
        }
        // The class is recorded only after a successful walk. Until then the metadata keeps the
        // old class, so the same request made again is carried out and not mistaken for one
        // already done.
        if (!error && !wasLocked) {
            const Value value(static_cast<int64_t>(p));
            const Value key(kHSMContentProtectionClassKey);
            uint64_t setCode = kHSMSuccess;
            const std::string &identifier = m->identifier();
            // Locking is on, as the walk has given up the identifier lock by the time the
            // completion runs.
            HSMClientConnection::sharedClientConnection()
                ->setInfoValueForKeyUserIdUuidIdentifierContainerClassUseLockingWithError(
                    &value, &key, m->uid(), m->uuid(), &identifier, m->containerClass(), true, &setCode);
            // Only logged: the caller still gets the success code, since the files themselves have
            // been changed.
            if (setCode != kHSMSuccess)
                HSMLog(3, "_startDataProtectionChangeOperation:withCompletion:",
                       "Failed to set protection class info for %@ at %@ to %d : %llu", identifier, m->url(), p,
                       setCode);
        }
        if (completion) completion(code);
    });
    // The first attempt runs on the calling thread, so the call lasts as long as the walk does.
    // Both blocks must be set before it, because either may be needed from then on.
    op->performChangeOperation();
}

bool HSMDataProtectionManager::restartPendingDataProtectionOperationsWithError(Error *error) {
    const std::string dir = HSMGlobalConfiguration::sharedInstance().pendingUpdatesDirectory();
    Error listError;
    auto items = HSMFileManager::defaultManager().urlsForItemsInDirectoryAtURLError(dir, &listError);
    if (!items) {
        // With no pending folder there is nothing pending, which is a success.
        if (isPOSIXError(listError, ENOENT)) return true;
        HSMLog(3, "restartPendingDataProtectionOperationsWithError:", "Failed to get items at pendingUpdates URL %@ : %@",
               dir, listError.description());
        if (error) *error = listError;
        return false;
    }
    for (const auto &url : *items) {
        HSMLog(5, "restartPendingDataProtectionOperationsWithError:", "Found pending data protection operation at %@", url);
        Error opError;
        auto op = HSMDataProtectionChangeOperation::dataProtectionChangeOperationAtURLQueueError(
            url, protectionOperationFileQueue_, &opError);
        // One bad file does not hold up the rest: it is logged and left in place, and the result
        // is still true.
        if (!op) {
            HSMLog(3, "restartPendingDataProtectionOperationsWithError:",
                   "Failed to read data protection change operation at %@ : %@", url, opError.description());
            continue;
        }
        const auto &m = *op->dataContainerMetadata();
        HSMLog(5, "restartPendingDataProtectionOperationsWithError:",
               "Starting pending data protection update to protection class %d for user: %u, ID: %@, containerClass: "
               "%llu",
               op->newDataProtectionClass(), m.uid(), m.identifier(), m.containerClass());
        // No client is waiting for these, so there is no completion to call. Each first attempt
        // ends before the next file is read; an operation that meets the lock goes on living in
        // its queued retry after this loop is over.
        _startDataProtectionChangeOperationWithCompletion(op, nullptr);
    }
    return true;
}

}  // namespace software
