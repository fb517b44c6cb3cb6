/*
 * Answers the key bag service's calls. The listener gives each peer its own serial queue and
 * passes its dictionaries to handleCall, which finds the selector in the table built by methods(),
 * checks the entitlement, reads the secrets into a SecretPage and runs the row's work. Work
 * functions fill in the Call's results and error, mostly inside a synchronous hop to the passcode,
 * user, db or quillan queue, which is where shared state such as gUserSessionTable is read.
 * handleCall then turns the Call into the reply, or into nothing for a one-way message.
 */
#include "system/keybag/daemon/kb_nbx_service.h"

#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <vector>

#include "platform/crypto/random.h"
#include "platform/ipc/lifecycle.h"
#include "platform/paths/paths.h"
#include "system/keybag/daemon/kb_log.h"
#include "system/keybag/daemon/kb_nbx_protocol.h"
#include "system/keybag/daemon/backup_keys_cache.h"
#include "system/keybag/daemon/lock_state.h"
#include "system/keybag/daemon/passcode_change.h"
#include "system/keybag/daemon/quillan.h"
#include "system/keybag/daemon/stash_backup.h"
#include "system/keybag/daemon/next_session.h"
#include "system/keybag/daemon/nvram.h"
#include "system/keybag/daemon/protclassd.h"
#include "system/keybag/daemon/user_session_table.h"
#include "system/keybag/daemon/sync_bubbles.h"
#include "system/keybag/daemon/user_sessions.h"
#include "system/keybag/daemon/user_switch.h"
#include "system/keybag/daemon/user_volumes.h"
#include "system/keybag/keystore/data_protection.h"

namespace sys {
namespace {

using platform::Value;
namespace ipc = platform::ipc;

// One page of fresh memory for a call's secrets, wiped and unmapped when
// the call ends.
class SecretPage {
  public:
    // If the mapping fails, data_ stays null, and handleCall must check data() before using the
    // page. The results of madvise and mlock are not checked, so a page that could not be locked
    // is still used.
    SecretPage() {
        void *p = ::mmap(nullptr, kKBSecretPageSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) return;
        data_ = static_cast<uint8_t *>(p);
        ::madvise(p, kKBSecretPageSize, MADV_DONTDUMP);
        ::mlock(p, kKBSecretPageSize);
    }
    ~SecretPage() {
        if (!data_) return;
        platform::crypto::wipe(data_, kKBSecretPageSize);
        ::munlock(data_, kKBSecretPageSize);
        ::munmap(data_, kKBSecretPageSize);
    }
    // The page has one owner; a copy would wipe and unmap the same address a second time.
    SecretPage(const SecretPage &) = delete;
    SecretPage &operator=(const SecretPage &) = delete;
    uint8_t *data() const { return data_; }

  private:
    uint8_t *data_ = nullptr;
};

// Reads exactly length bytes, or fails at end of file or when the time runs
// out; the descriptor is closed either way. 0 on success, 1 on failure.
int retrievePasscodeFromFileHandleOfLengthWithbaseaddress(const Value &handle, size_t length, uint8_t *destination,
                                                          std::chrono::milliseconds timeout) {
    auto fd = handle.asFd();
    if (!fd || !fd->valid()) {
        KBLog(__func__, "Failed to read the retrievePasscodeFromFileHandle");
        return 1;
    }
    // The deadline is set once for the whole secret, not per read, so a writer that sends one byte
    // at a time cannot stretch the wait beyond the timeout.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    size_t got = 0;
    while (got < length) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{fd->get(), POLLIN, 0};
        // With no time left poll is skipped and ready is 0, which ends the loop like a poll
        // timeout. This also keeps a negative value from reaching poll, where it would mean
        // waiting forever.
        int ready = left.count() > 0 ? ::poll(&p, 1, static_cast<int>(left.count())) : 0;
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) break;
        ssize_t n = ::read(fd->get(), destination + got, length - got);
        // An interrupted or not-yet-ready read goes back to the top, where the remaining time is
        // worked out again. A result of 0 is end of file and leaves got short of length, which
        // fails below.
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    fd->reset();
    if (got != length) {
        KBLog(__func__, "Failed to read the retrievePasscodeFromFileHandle");
        return 1;
    }
    return 0;
}

// A view into the call's SecretPage, not a copy. It is valid until the work function returns, so
// work that continues later must copy the bytes first. An empty secret has null bytes and length
// 0.
struct Secret {
    const uint8_t *bytes = nullptr;
    size_t length = 0;
};

// One call as a method sees it.
struct Call {
    const ipc::Connection &caller;
    const Value::Array &arguments;
    // Sized by handleCall to the row's result count before the work runs, so a work function may
    // assign results[0] only if its row declares at least one result.
    Value::Array results;
    int error = 0;
    Secret first, second;

    const Value *argument(size_t i) const { return i < arguments.size() ? &arguments[i] : nullptr; }
    // Refuses a number outside the 32-bit range instead of cutting it down: 2147483648 fails
    // rather than turning into a negative uid. On failure *out is left as it was, so the caller's
    // initial value stands.
    bool int32At(size_t i, int32_t *out) const {
        const Value *v = argument(i);
        auto n = v ? v->asInt() : std::nullopt;
        if (!n || *n < INT32_MIN || *n > INT32_MAX) return false;
        *out = static_cast<int32_t>(*n);
        return true;
    }
    // Takes a number as a flag too, with anything but 0 being true. As with int32At, *out is
    // untouched on failure, which lets a caller ignore the result and keep its default.
    bool boolAt(size_t i, bool *out) const {
        const Value *v = argument(i);
        if (!v || !(v->isBool() || v->isNumber())) return false;
        *out = v->isBool() ? v->boolValue() : v->intValue() != 0;
        return true;
    }
};

using Work = std::function<void(Call &call)>;

// An index of -1 means the method has no secret here. Otherwise secretArgument reads the
// descriptor at index and the count at index + 1, and failure is the line logged when reading the
// descriptor fails.
struct SecretSlot {
    int index = -1;  // of the descriptor; its count follows it
    const char *failure = nullptr;
};

// One row of the call table. handleCall looks at the second slot only when the first one is used,
// so a method with a single secret must put it in first.
struct Method {
    const char *selector;
    const char *entitlement;  // null: none
    size_t results;           // the reply's arguments but the error
    SecretSlot first, second;
    // When true, a failed page allocation answers 1 instead of 12 and a failed read answers 5
    // instead of 22. A malformed or oversized count answers 22 in both cases.
    bool userSession = false;  // its secret failures answer 1 and 5
    Work work;
};

// Rows using this still pass through the entitlement check and the reading of secrets, so a caller
// without the entitlement gets 1, not 45.
void notSupported(Call &call) { call.error = kKBErrorNotSupported; }

// An argument that may be absent: null when missing or null.
const Value *optionalArgument(const Call &call, size_t i) {
    const Value *v = call.argument(i);
    return v && !v->isNull() ? v : nullptr;
}

// Runs fn to its end before returning, with or without a queue. The work functions depend on that:
// their lambdas capture the Call and locals by reference, and handleCall reads the results
// straight afterwards.
void onQueue(const std::shared_ptr<platform::dispatch::Queue> &queue, const std::function<void()> &fn) {
    if (queue)
        queue->sync(fn);
    else
        fn();
}

void onUserQueue(const std::function<void()> &fn) { onQueue(KBQueues::shared().userManager, fn); }

// A session named by the call's dictionary, given back as it is after the work.
void sessionReply(Call &c, UserSession (*work)(const Value &)) {
    const Value *options = c.argument(0);
    if (!options || !options->isDictionary()) {
        c.error = kKBErrorInvalid;
        return;
    }
    onUserQueue([&] {
        if (UserSession s = work(*options)) c.results[0] = *s;
        else c.error = kKBErrorInvalid;
    });
}

// A sync service named for a user's session: -1 without either.
void syncSource(Call &c, void (*work)(const UserSession &, const std::string &)) {
    const Value *name = c.argument(0);
    int32_t uid = 0;
    if (!name || !name->isString() || name->asString()->empty() || !c.int32At(1, &uid)) {
        c.error = kKBErrorFailed;
        return;
    }
    // The lookup and the work share one hop to the user queue, so the session found is the one
    // worked on. The work returns nothing, so once a session is found the call reports success.
    onUserQueue([&] {
        UserSession s = findUsersessionByUID(uid);
        if (!s) {
            c.error = kKBErrorFailed;
            return;
        }
        work(s, *name->asString());
    });
}

// One of the session table's uid lists, read on the user queue; an empty
// one is invalid.
void uidListReply(Call &c, const std::vector<int32_t> &list) {
    // The list arrives by reference and is first touched inside this block. Reading it or copying
    // it before the hop would be an access to the session table off its queue.
    onUserQueue([&] {
        if (list.empty()) {
            c.error = kKBErrorInvalid;
            return;
        }
        Value::Array uids;
        for (int32_t uid : list) uids.push_back(Value(int64_t{uid}));
        c.results[0] = Value(std::move(uids));
    });
}

void retrieveOpaque(Call &c, const char *path) {
    onUserQueue([&] {
        if (auto data = deCryptOpaqueStuff(path)) c.results[0] = Value(std::move(*data));
        else c.error = kKBErrorReadFailed;
    });
}

void deleteOpaque(Call &c, const char *path) {
    onUserQueue([&] {
        // The errno value goes to the caller unchanged, so deleting a blob that is not there
        // answers 2 (ENOENT), the same number as kKBErrorBadPath.
        if (::unlink(platform::paths::resolve(path).c_str()) != 0) c.error = errno;
    });
}

// Builds the whole table from the options; handleCall does this for every call. The lambdas
// capture the queue, the lock model getter and the volume path by value, so they do not depend on
// the options object afterwards.
std::vector<Method> methods(const KBNBXService::Options &o) {
    auto passcode = o.passcodeQueue;
    auto lockModel = o.lockModel;
    const std::string dataVolume = o.dataVolume;
    // Makes the work function for one lock-out report from a pointer to the model's method. The
    // model is looked up when the call runs, not when the table is built, so the report goes to
    // whoever is the foreground user then. Without a model nothing is noted and the call still
    // succeeds.
    auto lockout = [lockModel](void (MKBDeviceLockModelEducationalMode::*note)()) {
        return [lockModel, note](Call &) {
            auto model = lockModel(static_cast<uint32_t>(KBForegroundUserID()));
            if (model) ((*model).*note)();
        };
    };
    const SecretSlot none;
    auto secretAt = [](int i, const char *failure) { return SecretSlot{i, failure}; };
    const char *kOld = "Failed to retrieve oldpasscode";
    const char *kNew = "Failed to retrieve newpasscode";
    const char *kPass = "Failed to retrieve Passcode";
    const char *kLoad = "com.ovrin.mkb.usersession.load";
    const char *kDelete = "com.ovrin.mkb.usersession.delete";
    const char *kInfo = "com.ovrin.mkb.usersession.info";
    const char *kRetrieve = "com.ovrin.mkb.usersession.retrieve";
    const char *kSwitch = "com.ovrin.mkb.usersession.switch";
    const char *kSecureBackup = "com.ovrin.mkb.usersession.securebackup";
    const char *kLoginWindow = "com.ovrin.mkb.usersession.loginwindow";
    const char *kSyncTest = "com.ovrin.mkb.usersession.synctest";
    const char *kDeviceConfig = "com.ovrin.mkb.usersession.deviceconfig";

    // Each row reads: selector, entitlement, number of results, first and second secret,
    // userSession, work. The numbers given to secretAt and to argument() are positions in the
    // wire's argument array, where a descriptor and its count take two places.
    std::vector<Method> m = {
        {"changeSystemSecretfromOldSecret:oldSize:toNewSecret:newSize:opaqueData:reply:", kKBDeviceEntitlement, 0,
         secretAt(0, kOld), secretAt(2, kNew), false,
         [passcode](Call &c) {
             // Old secret at 0 and 1, new secret at 2 and 3, so the opaque data is at 4.
             const Value *opaque = optionalArgument(c, 4);
             onQueue(passcode, [&] {
                 c.error = KBChangeSystemSecret(KBCallerBagHandle(c.caller.peer()), KBForegroundUserID(), c.first.bytes,
                                                c.first.length, c.second.bytes, c.second.length, opaque);
             });
         }},
        {"getPasscodeBlobWithReply:", kKBDeviceEntitlement, 1, none, none, false,
         [passcode](Call &c) {
             onQueue(passcode, [&] {
                 // When there is no blob the result stays null and no error is set; the caller has
                 // to check for null.
                 if (auto blob = KBCopyPasscodeBlob(KBCallerBagHandle(c.caller.peer()))) c.results[0] = std::move(*blob);
             });
         }},
        {"changeSystemSecretWithEscrow:fromOldSecret:oldSize:toNewSecret:newSize:opaqueData:keepstate:reply:",
         kKBDeviceEntitlement, 0, secretAt(1, kOld), secretAt(3, kNew), false,
         [passcode](Call &c) {
             // The escrow data comes first and moves the rest up by one: old secret at 1 and 2,
             // new secret at 3 and 4, opaque data at 5, the keep flag at 6.
             const Value *escrow = optionalArgument(c, 0);
             const Value *opaque = optionalArgument(c, 5);
             bool keep = false;
             // The return value is ignored on purpose of the default: a missing or mistyped flag
             // counts as false.
             c.boolAt(6, &keep);
             // Escrow data may be absent, but a value of another type is refused here, because
             // asData() is used below without a further check.
             if (escrow && !escrow->isData()) {
                 c.error = kKBErrorInvalid;
                 return;
             }
             onQueue(passcode, [&] {
                 c.error = KBChangeSystemSecretWithEscrow(escrow ? escrow->asData() : nullptr, c.first.bytes,
                                                          c.first.length, c.second.bytes, c.second.length, keep, opaque);
             });
         }},
        {"changeClassKeysGenerationWithSecret:secretSize:generationOption:reply:", kKBDeviceEntitlement, 0,
         secretAt(0, kPass), none, false,
         [passcode](Call &c) {
             int32_t option = 0;
             if (!c.int32At(2, &option)) {
                 c.error = kKBErrorInvalid;
                 return;
             }
             onQueue(passcode, [&] {
                 c.error = KBChangeClassKeysGeneration(KBCallerBagHandle(c.caller.peer()), c.first.bytes,
                                                       c.first.length, option);
             });
         }},
        {"registerBackupBag:withSecret:secretSize:reply:", kKBDeviceBackupEntitlement, 0, secretAt(1, kPass), none,
         false,
         [passcode](Call &c) {
             // An absent bag is passed on as a null pointer; a value that is not data is refused
             // before the queue is entered.
             const Value *bag = optionalArgument(c, 0);
             if (bag && !bag->isData()) {
                 c.error = kKBErrorInvalid;
                 return;
             }
             onQueue(passcode, [&] {
                 c.error = KBRegisterBackupBag(bag ? bag->asData() : nullptr, c.first.bytes, c.first.length);
             });
         }},
        {"getBackupBlobreply:", kKBDeviceBackupEntitlement, 1, none, none, false,
         [passcode](Call &c) {
             onQueue(passcode, [&] {
                 if (auto blob = KBCopyBackupBlob(KBCallerBagHandle(c.caller.peer()))) c.results[0] = std::move(*blob);
             });
         }},
        {"getBackupkeyForInodeOrCryptoID:reply:", kKBDeviceBackupEntitlement, 1, none, none, false,
         [](Call &c) {
             const Value *v = c.argument(0);
             auto id = v ? v->asUInt() : std::nullopt;
             // The id may also come as a signed number, whose bits are then reused as unsigned: -1
             // would be looked up as 18446744073709551615.
             if (!id && v && v->asInt()) id = static_cast<uint64_t>(*v->asInt());
             if (!id) {
                 c.error = kKBErrorInvalid;
                 return;
             }
             // Lookups use the same db queue as starting and stopping the backup session, not the
             // passcode queue of the other backup calls.
             onQueue(KBQueues::shared().db, [&] {
                 if (auto record = KBBackupKeyLookup(*id)) c.results[0] = Value(std::move(*record));
                 else c.error = kKBErrorInvalid;
             });
         }},
        {"startBackupSessionwithReply:", kKBDeviceBackupEntitlement, 0, none, none, false,
         [](Call &c) { onQueue(KBQueues::shared().db, [&] { c.error = KBBackupSessionStart(); }); }},
        {"stopBackupSessionwithReply:", kKBDeviceBackupEntitlement, 0, none, none, false,
         [](Call &c) { onQueue(KBQueues::shared().db, [&] { c.error = KBBackupSessionStop(); }); }},
        {"stashCreatewithSecret:secrestSize:withMode:reply:", kKBStashEntitlement, 0, secretAt(0, kPass), none, false,
         [passcode](Call &c) {
             int32_t mode = 0;
             if (!c.int32At(2, &mode)) {
                 c.error = kKBErrorInvalid;
                 return;
             }
             onQueue(passcode, [&] {
                 c.error = KBStashCreate(KBCallerBagHandle(c.caller.peer()), c.first.bytes, c.first.length, mode);
             });
         }},
        {"stashCommitwithReply:", kKBStashEntitlement, 0, none, none, false,
         [passcode](Call &c) { onQueue(passcode, [&] { c.error = KBStashCommit(KBCallerBagHandle(c.caller.peer())); }); }},
        {"stashVerifywithReply:", kKBStashEntitlement, 1, none, none, false,
         [passcode](Call &c) {
             onQueue(passcode, [&] {
                 const int r = KBStashVerify(KBCallerBagHandle(c.caller.peer()));
                 // A negative outcome is never put in the unsigned result: -3 gives result 0 with
                 // error -1, while 1 gives result 1 and no error.
                 c.results[0] = Value(uint64_t{r < 0 ? 0u : static_cast<uint32_t>(r)});
                 if (r < 0) c.error = kKBErrorFailed;
             });
         }},
        {"stashLoadwithReply:", kKBStashEntitlement, 1, none, none, false,
         [](Call &c) {
             if (auto bag = KBStashLoad()) c.results[0] = Value(std::move(*bag));
             else c.error = kKBErrorInvalid;
         }},
        {"stashDestroywithReply:", kKBStashEntitlement, 0, none, none, false,
         [passcode](Call &c) { onQueue(passcode, [&] { c.error = KBStashDestroy(); }); }},
        {"isKeyRollingInProgresswithreply:", nullptr, 1, none, none, false,
         [passcode](Call &c) {
             onQueue(passcode, [&] {
                 const int r = KBKeyRollingInProgress();
                 // The outcome is returned as the result, and anything but 0 also sets error 22,
                 // so a caller may see both: an outcome of 1 gives result 1 with error 22.
                 c.results[0] = Value(static_cast<uint64_t>(r));
                 if (r != 0) c.error = kKBErrorInvalid;
             });
         }},
        // Re-classing the volume is the device owner's to ask for.
        {"migrationWithReply:", kKBDeviceEntitlement, 0, none, none, false,
         [dataVolume](Call &c) {
             // Resolved into a local string because oks_migrate_fs takes a plain pointer, which
             // must stay valid during the call. The migration runs on the calling thread, without
             // a hop to the passcode queue.
             const std::string volume = platform::paths::resolve(dataVolume);
             c.error = oks_migrate_fs(volume.c_str(), 0);
         }},
        {"getLockSateInfoforUser:WithReply:", nullptr, 1, none, none, false,
         [passcode, lockModel](Call &c) {
             int32_t uid = 0;
             if (!c.int32At(0, &uid)) {
                 c.error = kKBErrorInvalid;
                 return;
             }
             onQueue(passcode, [&] {
                 // Checked inside the queue, right before the model is read. A caller who is not
                 // the foreground user gets the same error 22 as one who names a uid without a
                 // model, so the two cannot be told apart.
                 if (!KBCallerIsForegroundUser(c.caller.peer())) {
                     c.error = kKBErrorInvalid;
                     return;
                 }
                 // A uid of 0 stands for the current foreground user; other values are used as
                 // given.
                 auto model = lockModel(static_cast<uint32_t>(uid == 0 ? KBForegroundUserID() : uid));
                 if (!model) {
                     c.error = kKBErrorInvalid;
                     return;
                 }
                 c.results[0] = Value(model->summary());
             });
         }},
        // Reports of attempts drive the lock-out: only an entitled caller's count.
        {"passcodeUnlockStartWithReply:", kKBLockoutEntitlement, 0, none, none, false,
         lockout(&MKBDeviceLockModelEducationalMode::notePasscodeEntryBegan)},
        {"passcodeUnlockSuccessWithReply:", kKBLockoutEntitlement, 0, none, none, false,
         lockout(&MKBDeviceLockModelEducationalMode::notePasscodeUnlockSucceeded)},
        {"passcodeUnlockFailedWithReply:", kKBLockoutEntitlement, 0, none, none, false,
         lockout(&MKBDeviceLockModelEducationalMode::notePasscodeUnlockFailed)},
        {"getDeviceLockState:needsExtended:withReply:", nullptr, 1, none, none, false,
         [](Call &c) {
             int32_t uid = 0;
             bool extended = false;
             // Set before the arguments are checked, so that a refused call still returns the
             // number 0 instead of null.
             c.results[0] = Value(uint64_t{0});
             if (!c.int32At(0, &uid) || !c.boolAt(1, &extended)) {
                 c.error = kKBErrorInvalid;
                 return;
             }
             uint32_t state = 0;
             c.error = KBDeviceLockState(uid, extended, KBCallerBagHandle(c.caller.peer()), &state);
             // The state is returned whatever the error is; it stays 0 if KBDeviceLockState does
             // not set it.
             c.results[0] = Value(static_cast<uint64_t>(state));
         }},
        {"loadUserSession:withSecret:oldSize:reply:", kLoad, 1, secretAt(1, kPass), none, true,
         [](Call &c) {
             const Value *options = c.argument(0);
             if (!options || !options->isDictionary()) {
                 c.error = kKBErrorInvalid;
                 return;
             }
             onUserQueue([&] {
                 // Starts as a failure, so a load that returns no session without setting a code
                 // still answers -1 rather than success.
                 int error = kKBErrorFailed;
                 UserSession s = loadUserSession(*options, c.first.bytes, c.first.length, &error);
                 if (s) c.results[0] = *s;
                 else c.error = error;
             });
         }},
        {"unloadUserSession:reply:", kLoad, 0, none, none, true, notSupported},
        {"createUserSession:withSecret:oldSize:withOpaqueData:reply:", kLoad, 1, secretAt(1, kPass), none, true,
         notSupported},
        {"migrateUserSession:fromfilePath:withSecret:oldSize:withOpaqueData:reply:", kLoad, 1, secretAt(2, kPass), none,
         true, notSupported},
        {"removeUserSession:reply:", kDelete, 0, none, none, true,
         [](Call &c) {
             const Value *options = c.argument(0);
             bool removed = false;
             // A missing or mistyped dictionary never reaches the queue; removed stays false and
             // the call answers 22, just as for a session that could not be removed.
             if (options && options->isDictionary()) onUserQueue([&] { removed = removeUserSession(*options); });
             if (!removed) c.error = kKBErrorInvalid;
         }},
        {"listAllUserSessionIDsWithAReply:", kInfo, 1, none, none, true,
         [](Call &c) {
             // No value means the ids could not be read and answers 5. An empty list is a success
             // here, unlike in uidListReply.
             auto ids = findAllUserSessionIDs();
             if (!ids) {
                 c.error = kKBErrorReadFailed;
                 return;
             }
             Value::Array list;
             for (int32_t id : *ids) list.emplace_back(int64_t{id});
             c.results[0] = Value(std::move(list));
         }},
        {"retrieveUserSessionBlobwithReply:", kRetrieve, 1, none, none, true,
         [](Call &c) { retrieveOpaque(c, kNextSessionOpaqueFile); }},
        {"deleteUserSessionBlobwithReply:", kRetrieve, 0, none, none, true,
         [](Call &c) { deleteOpaque(c, kNextSessionOpaqueFile); }},
        {"switchToUserSession:withOpaqueData:reply:", kSwitch, 0, none, none, true,
         [](Call &c) {
             const Value *options = c.argument(0);
             const Value *data = c.argument(1);
             // The opaque data may be missing or null, but a value of another type refuses the
             // whole call instead of being silently dropped.
             if (!options || !options->isDictionary() || (data && !data->isNull() && !data->isData())) {
                 c.error = kKBErrorInvalid;
                 return;
             }
             onUserQueue([&] {
                 if (switchUserSession(*options, data && data->isData() ? data->asData() : nullptr) != 0)
                     c.error = kKBErrorInvalid;
             });
         }},
        {"setUserSessionSecureBackupBlob:withReply:", kSecureBackup, 0, none, none, true,
         [](Call &c) {
             const Value *data = c.argument(0);
             int written = 0;
             // written stays 0 when the argument is not data, so a wrong argument and a failed
             // write both answer 5.
             if (data && data->isData())
                 onUserQueue([&] { written = enCryptOpaqueStuff(data->asData(), kNextSessionSBDOpaqueFile); });
             if (!written) c.error = kKBErrorReadFailed;
         }},
        {"retrieveUserSessionSecureBackupBlobwithReply:", kSecureBackup, 1, none, none, true,
         [](Call &c) { retrieveOpaque(c, kNextSessionSBDOpaqueFile); }},
        {"deleteUserSessionSecureBlobwithReply:", kSecureBackup, 0, none, none, true,
         [](Call &c) { deleteOpaque(c, kNextSessionSBDOpaqueFile); }},
        {"getUserSessionAttributes:reply:", kInfo, 1, none, none, true,
         [](Call &c) { sessionReply(c, getUserSessionAttributes); }},
        {"setUserSessionAttributes:reply:", kInfo, 1, none, none, true,
         [](Call &c) { sessionReply(c, setUserSessionAttributes); }},
        {"foregroundUserSessionAttributesWithReply:", nullptr, 1, none, none, true,
         [](Call &c) {
             onUserQueue([&] {
                 if (UserSession s = findUsersessionByForeground()) c.results[0] = *s;
                 else c.error = kKBErrorInvalid;
             });
         }},
        {"configureLoginUIWithUserSessionCount:reply:", kLoginWindow, 1, none, none, true,
         [](Call &c) {
             int32_t count = 0;
             if (!c.int32At(0, &count)) {
                 c.error = kKBErrorInvalid;
                 return;
             }
             onQueue(KBQueues::shared().userManager, [&] {
                 // An existing login window session is returned as it is, and count then has no
                 // effect. Looking for it and creating it happen in one block on the user queue,
                 // so that no other work on the queue comes between the two.
                 UserSession login = findUsersessionByUID(kLoginWindowUID);
                 if (!login) login = configureLoginwindowSession(count);
                 if (login) c.results[0] = *login;
                 else c.error = kKBErrorInvalid;
             });
         }},
        {"switchToLoginUIUserSessionWithReply:", kLoginWindow, 0, none, none, true,
         [](Call &c) { c.error = userSessionSwitchToLoginWindow(); }},
        {"addSyncServiceSource:toUserSession:withReply:", kSyncTest, 0, none, none, true,
         [](Call &c) { syncSource(c, RegisterSyncServiceWithSession); }},
        {"removeSyncServiceSource:toUserSession:withReply:", kSyncTest, 0, none, none, true,
         [](Call &c) { syncSource(c, UnRegisterSyncServiceWithSession); }},
        {"startUserSyncBubble:withReply:", kSyncTest, 0, none, none, true,
         [](Call &c) {
             int32_t uid = 0;
             // Starts as a failure because load_syncdomain reports success as 0: a bad uid skips
             // the work and must not look like a success. The stop call below follows the same
             // rule.
             int r = -1;
             if (c.int32At(0, &uid)) onUserQueue([&] { r = load_syncdomain(uid); });
             if (r != 0) c.error = kKBErrorFailed;
         }},
        {"stoptUserSyncBubble:withReply:", kSyncTest, 0, none, none, true,
         [](Call &c) {
             int32_t uid = 0;
             int r = -1;
             if (c.int32At(0, &uid)) onUserQueue([&] { r = unload_syncdomain(uid, false); });
             if (r != 0) c.error = kKBErrorFailed;
         }},
        {"MKBUserSessionSetInternalTest:withReply:", kSyncTest, 0, none, none, true,
         [](Call &c) {
             bool enable = false;
             // Here 1 is success, so 0 is the failing start value. The mount and unmount calls
             // further down count the same way, the opposite of the bubble calls above.
             int r = 0;
             if (c.boolAt(0, &enable)) onUserQueue([&] { r = setupInternalEduModeTest(enable); });
             if (r != 1) c.error = kKBErrorFailed;
         }},
        {"currentSyncBubbleIDwithReply:", kSyncTest, 1, none, none, true,
         [](Call &c) {
             onUserQueue([&] {
                 // -1 marks that no bubble is current. It is returned as the result as well,
                 // together with error 5.
                 const int32_t uid = gUserSessionTable.currentSyncBubbleUID;
                 c.results[0] = Value(int64_t{uid});
                 if (uid == -1) c.error = kKBErrorReadFailed;
             });
         }},
        {"listSyncServiceSourcesForUserSession:withReply:", kSyncTest, 1, none, none, true,
         [](Call &c) {
             const Value *options = c.argument(0);
             if (!options || !options->isDictionary()) {
                 c.error = kKBErrorInvalid;
                 return;
             }
             onUserQueue([&] {
                 UserSession s = _copyUserSessionWithOptions(*options);
                 // Points into the session held by s, so it must be copied into the results before
                 // s goes out of scope.
                 const Value *services = s ? s->get(kUserSessionSyncMachServicesKey) : nullptr;
                 if (services && services->isArray()) c.results[0] = *services;
                 else c.error = kKBErrorFailed;
             });
         }},
        {"listSyncBubbleUserswithReply:", kSyncTest, 1, none, none, true,
         [](Call &c) { uidListReply(c, gUserSessionTable.syncBubbles); }},
        {"clearSyncBubbleUserswithReply:", kSyncTest, 0, none, none, true,
         [](Call &c) {
             onUserQueue([&] {
                 // Checked before clearing, since afterwards the list is empty in either case:
                 // clearing a list that had no users answers -1.
                 if (gUserSessionTable.syncBubbles.empty()) c.error = kKBErrorFailed;
                 gUserSessionTable.syncBubbles.clear();
             });
         }},
        {"limitNumberOfUserSessions:withReply:", kSyncTest, 1, none, none, true,
         [](Call &c) {
             int32_t count = 0;
             if (!c.int32At(0, &count)) {
                 c.error = kKBErrorInvalid;
                 return;
             }
             const int32_t result = limitNumberofUserSession(count);
             // The outcome is returned even when it is -1, which also sets error 22.
             c.results[0] = Value(int64_t{result});
             if (result == -1) c.error = kKBErrorInvalid;
         }},
        {"switchBlockTasksInfoWithReply:", kSyncTest, 1, none, none, true,
         [](Call &c) {
             onUserQueue([&] {
                 const Value::Array tasks = RDServer::sharedServer()->fetchUserBlockTaskList();
                 if (tasks.empty()) c.error = kKBErrorFailed;
                 else c.results[0] = Value(tasks);
             });
         }},
        {"userSessionLRUInfoWithReply:", kSyncTest, 1, none, none, true,
         [](Call &c) { uidListReply(c, gUserSessionTable.lru); }},
        {"mountUserSessionVolumeforID:withReply:", kSyncTest, 0, none, none, true,
         [](Call &c) {
             int32_t uid = 0;
             int r = 0;
             if (c.int32At(0, &uid))
                 onUserQueue([&] {
                     UserSession s = findUsersessionByUID(uid);
                     // Mounts only while gNativeOVFS is set. Without it, or without a session for
                     // the uid, r stays 0 and the call answers -1.
                     if (s && gNativeOVFS) r = mountOVFSUserVolume(*s);
                 });
             if (r != 1) c.error = kKBErrorFailed;
         }},
        {"unmountUserSessionVolumeforID:withReply:", kSyncTest, 0, none, none, true,
         [](Call &c) {
             int32_t uid = 0;
             int r = 0;
             if (c.int32At(0, &uid))
                 onUserQueue([&] {
                     if (UserSession s = findUsersessionByUID(uid)) r = unMountOVFSUserVolume(*s, kMntForce);
                 });
             if (r != 1) c.error = kKBErrorFailed;
         }},
        {"userSessionDeviceConfigurationInfo:withReply:", kDeviceConfig, 0, none, none, true,
         [](Call &c) {
             bool on = false;
             // Stays false when the flag cannot be read, so a bad argument answers -1 like a
             // failed setup.
             bool ok = false;
             if (c.boolAt(0, &on)) onUserQueue([&] { ok = setupBackgroundNetworkInteface(on ? 1 : 0); });
             if (!ok) c.error = kKBErrorFailed;
         }},
        // Enrolment and the debug mask (which can make every unlock fail) are
        // the device owner's; an unlock is the passcode-unlock callers'.
        {"QuillanEnrollWithSecret:secretSize:withReply:", kKBDeviceEntitlement, 0, secretAt(0, kPass), none, false,
         [](Call &c) {
             // The enrolment's outcome is only logged and reported.
             auto passcode = std::make_shared<platform::crypto::SecretBytes>(
                 platform::crypto::ByteView(c.first.bytes ? c.first.bytes : reinterpret_cast<const uint8_t *>(""),
                                            c.first.length));
             // The job runs after this call has returned and its secret page has been wiped, which
             // is why the passcode is copied into a buffer that the job owns. The transaction is
             // captured for the same reason: held by the job, it is not released when the call
             // returns.
             auto transaction = std::make_shared<platform::ipc::Transaction>();
             KBQueues::shared().quillan->async([passcode, transaction] { QuillanEnroll(std::move(*passcode)); });
         }},
        {"QuillanUnlockWithSecret:secretSize:withReply:", kKBLockoutEntitlement, 1, secretAt(0, kPass), none, false,
         [](Call &c) {
             uint32_t answer = 0;
             // Synchronous, because the answer goes into the reply and because c.first is only
             // readable during the call.
             KBQueues::shared().quillan->sync([&] { answer = QuillanUnlock(c.first.bytes, c.first.length); });
             c.results[0] = Value(static_cast<uint64_t>(answer));
             // A failed unlock shows only in the result, which is not 0; the reply carries no
             // error. The follow-up job is then not queued.
             if (answer != 0) {
                 KBLog("QuillanUnlockWithSecret", "quillan unlock failed");
                 return;
             }
             auto passcode = std::make_shared<platform::crypto::SecretBytes>(
                 platform::crypto::ByteView(c.first.bytes ? c.first.bytes : reinterpret_cast<const uint8_t *>(""),
                                            c.first.length));
             auto transaction = std::make_shared<platform::ipc::Transaction>();
             // Queued on the same queue as the unlock but not waited for, so the reply does not
             // depend on its outcome. Like the enrolment, it needs its own copy of the passcode.
             KBQueues::shared().quillan->async([passcode, transaction] { QuillanUnlockFollowUp(std::move(*passcode)); });
         }},
        {"QuillanDebugWithDebugMask:withReply:", kKBDeviceEntitlement, 0, none, none, false,
         [](Call &c) {
             int32_t mask = 0;
             // A mask that is missing or out of range leaves the current setting alone, and the
             // call still reports success.
             if (c.int32At(0, &mask)) QuillanDebugWithDebugMask(mask);
         }},
    };
    return m;
}

// The descriptor and count of one secret, and the room it may take.
struct SecretArgument {
    // Left at null and 0 for a slot the method does not use, which the later steps treat as an
    // empty secret.
    const Value *handle = nullptr;
    size_t length = 0;
};

// Checks one secret's arguments without reading the descriptor. The count must always be there,
// even when it is 0; the descriptor is needed only for a count above 0. An unused slot passes and
// leaves *out alone. Upper limits are the caller's to check.
bool secretArgument(const Call &call, const SecretSlot &slot, SecretArgument *out) {
    if (slot.index < 0) return true;
    const Value *handle = call.argument(static_cast<size_t>(slot.index));
    const Value *length = call.argument(static_cast<size_t>(slot.index) + 1);
    auto n = length ? length->asUInt() : std::nullopt;
    if (!n) return false;
    if (*n > 0 && (!handle || !handle->isFd())) return false;
    out->handle = handle;
    out->length = static_cast<size_t>(*n);
    return true;
}

}  // namespace

// The options count only on the first call; later calls get the same service whatever they pass.
// The shared pointer lives on the heap and is never deleted, so the service is not destroyed by
// static destructors at exit.
std::shared_ptr<KBNBXService> KBNBXService::sharedService(const Options &options) {
    static std::once_flag once;
    static std::shared_ptr<KBNBXService> *service = nullptr;
    std::call_once(once, [&] { service = new std::shared_ptr<KBNBXService>(std::make_shared<KBNBXService>(options)); });
    return *service;
}

KBNBXService::KBNBXService(Options options) : options_(std::move(options)) {
    // Without a getter of its own the service uses the shared models. The lock-out and lock state
    // rows call lockModel without checking it, so it must be set before methods() runs.
    if (!options_.lockModel) options_.lockModel = MKBDeviceLockModelEducationalMode::sharedLockModelWithUID;
}

// Takes one message from selector to reply. Errors do not leave early: they are written to
// call.error, and the reply is put together in one place at the end.
Value KBNBXService::handleCall(const ipc::Connection &caller, const Value &message) {
    // Null for a one-way message. The call is carried out all the same, and the null is tested
    // only at the end.
    Value reply = ipc::createReply(message);
    const Value *selector = message.get(kKBSelectorKey);
    const Value *arguments = message.get(kKBArgumentsKey);
    // Static because args is a reference and needs an array that outlives this statement. A
    // missing or mistyped argument list counts as empty, and each method's own checks then deal
    // with the absent values.
    static const Value::Array kNoArguments;
    const Value::Array &args = arguments && arguments->isArray() ? *arguments->asArray() : kNoArguments;

    // Must stay alive for the rest of the function, since method points into it. The selector has
    // to match a row exactly, colons included.
    const std::vector<Method> table = methods(options_);
    const Method *method = nullptr;
    if (selector && selector->isString())
        for (const Method &m : table)
            if (*selector->asString() == m.selector) method = &m;

    Call call{caller, args, {}, 0, {}, {}};
    if (!method) {
        call.error = kKBErrorNotSupported;
    } else {
        // Filled with nulls before any check, so a refused call still returns as many results as
        // its method declares. An unknown selector has no row to count from and returns an empty
        // array.
        call.results.assign(method->results, Value());
        // A lambda called on the spot, so that each return ends the checks and the work but not
        // the function: the reply is still built below.
        [&] {
            // Comes before the arguments are examined or a descriptor is read, so an unentitled
            // caller learns nothing about its arguments and causes no secret to be read.
            if (method->entitlement && !caller.hasEntitlement(method->entitlement)) {
                call.error = kKBErrorNotEntitled;
                return;
            }
            // The path is checked before the secret is read and before the row's work answers 45,
            // so a missing path, or one longer than 1024 bytes, answers 2.
            if (std::string_view(method->selector).starts_with("migrateUserSession:")) {
                const Value *path = call.argument(1);
                if (!path || !path->isString() || path->asString()->size() > 1024) {
                    call.error = kKBErrorBadPath;
                    return;
                }
            }
            // Methods without a secret run here, and no page is mapped for them.
            if (method->first.index < 0) {
                method->work(call);
                return;
            }
            // The first secret may fill bytes 0 to 1023, so 1024 is its largest length. The second
            // starts at 1024 and may take 4096 - 1024 = 3072 bytes. These bounds keep the reads
            // below inside the page and the two secrets apart.
            SecretArgument first, second;
            // A secret longer than its room in the page is refused before anything is read.
            if (!secretArgument(call, method->first, &first) || !secretArgument(call, method->second, &second) ||
                first.length > kKBSecondSecretOffset ||
                second.length > kKBSecretPageSize - kKBSecondSecretOffset) {
                call.error = kKBErrorInvalid;
                return;
            }
            // Lives until the lambda returns, so it outlasts the work and is wiped on every return
            // path below. Nothing put in the results may point into it.
            SecretPage page;
            if (!page.data()) {
                KBLog(method->selector, "FAILED to allocate VM");
                call.error = method->userSession ? kKBErrorNotEntitled : kKBErrorNoMemory;
                return;
            }
            const std::pair<const SecretArgument *, const SecretSlot *> secrets[] = {{&first, &method->first},
                                                                                     {&second, &method->second}};
            // Serves as the position in the page and also tells the two rounds apart: 0 is the
            // first secret, 1024 the second.
            size_t offset = 0;
            for (const auto &[secret, slot] : secrets) {
                // A count of 0 skips the read, so a null descriptor is never dereferenced as one.
                if (slot->index >= 0 && secret->length > 0) {
                    if (retrievePasscodeFromFileHandleOfLengthWithbaseaddress(*secret->handle, secret->length,
                                                                               page.data() + offset,
                                                                               options_.secretReadTimeout) != 0) {
                        KBLog(method->selector, "%s", slot->failure);
                        call.error = method->userSession ? kKBErrorReadFailed : kKBErrorInvalid;
                        return;
                    }
                }
                Secret &s = offset == 0 ? call.first : call.second;
                // An empty secret becomes a null pointer with length 0, not a pointer to zeroed
                // bytes in the page, so the methods can see that no secret was given.
                s = secret->length ? Secret{page.data() + offset, secret->length} : Secret{};
                offset = kKBSecondSecretOffset;
            }
            method->work(call);
        }();
    }
    // A one-way caller gets neither results nor errors; the work above has already been done.
    if (reply.isNull()) return reply;
    // Results are sent along with an error too, which is how calls such as the lock state can
    // return both.
    reply.set(kKBResultsKey, Value(std::move(call.results)));
    if (call.error != 0)
        reply.set(kKBErrorKey, platform::Error(platform::kPOSIXErrorDomain, call.error).toValue());
    return reply;
}

// Returns null when the service's listener cannot be made; error is handed to that step to fill
// in. The new object does not receive calls until activate().
std::shared_ptr<KBNBXListener> KBNBXListener::create(std::shared_ptr<KBNBXService> service, platform::Error *error) {
    auto listener = std::shared_ptr<KBNBXListener>(new KBNBXListener);
    listener->service_ = std::move(service);
    listener->listener_ = platform::launch::ServiceListener::create(kKBNBXServiceName, nullptr, error);
    if (!listener->listener_) return nullptr;
    // The listener object owns the service through service_. The handlers hold only a weak
    // pointer, so they do not prolong its life, and messages that arrive after it is gone are
    // dropped.
    std::weak_ptr<KBNBXService> weak = listener->service_;
    listener->listener_->setEventHandler([weak](const ipc::ListenerEvent &event) {
        if (!event.peer) return;
        auto peer = event.peer;
        // Every peer is accepted; each method checks its own entitlement.
        peer->setTargetQueue(platform::dispatch::Queue::createSerial("com.ovrin.mobile.protclassd.nbx.peer"));
        // The handler is stored in the connection itself, so a strong pointer here would make the
        // connection keep itself alive.
        std::weak_ptr<ipc::Connection> weakPeer = peer;
        peer->setEventHandler([weak, weakPeer](const Value &message) {
            // Error events and messages that are not dictionaries get no answer at all, unlike an
            // unknown selector, which answers 45.
            if (ipc::isErrorEvent(message) || !message.isDictionary()) return;
            // Both are held as strong pointers until the reply has been sent, so neither can go
            // away in the middle of a call.
            auto service = weak.lock();
            auto p = weakPeer.lock();
            if (!service || !p) return;
            // Runs on the peer's own serial queue: one peer's calls are handled in order, and
            // waiting for a slow secret descriptor holds up that peer, not the others' queues.
            Value reply = service->handleCall(*p, message);
            if (!reply.isNull()) p->send(reply);
        });
        // Comes last, once the queue and the handler are in place, so that no message finds the
        // connection without them.
        peer->activate();
    });
    return listener;
}

// Needs no null check, because create() hands out an object only when listener_ is set.
void KBNBXListener::activate() { listener_->activate(); }

void KBNBXListener::cancel() {
    if (listener_) listener_->cancel();
}

}  // namespace sys
