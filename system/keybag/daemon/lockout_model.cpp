#include "system/keybag/daemon/lockout_model.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <system_error>

#include "platform/dispatch/clock.h"
#include "platform/paths/paths.h"
#include "platform/value/plist.h"
#include "system/keybag/daemon/kb_log.h"

namespace sys {
namespace {

using platform::Value;
namespace plist = platform::plist;

const char *const kFourKeys[] = {kLockPendingWipeKey, kLockBlockTimeKey, kLockBlockedKey, kLockFailedAttemptsKey};

// Every model of the process changes the journal under this lock.
std::mutex &journalMutex() {
    static std::mutex *m = new std::mutex;  // used until exit
    return *m;
}

// Held across a read and the write that follows it.
class JournalLock {
  public:
    explicit JournalLock(const std::string &path) : guard_(journalMutex()) {
        fd_ = ::open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd_ >= 0) ::flock(fd_, LOCK_EX);
    }
    ~JournalLock() {
        if (fd_ >= 0) ::close(fd_);
    }
    JournalLock(const JournalLock &) = delete;
    JournalLock &operator=(const JournalLock &) = delete;

  private:
    std::lock_guard<std::mutex> guard_;
    int fd_ = -1;
};

// The journal as it is on disk; an unreadable or missing file is empty.
Value::Dictionary readJournal(const std::string &path) {
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) return {};
    auto v = plist::readFile(path);
    if (v && v->isDictionary()) return *v->asDictionary();
    return {};
}

double now() { return platform::dispatch::currentDateSinceReferenceDate(); }

// The block a charge of the nth failure sets, in seconds; 0 for none.
double blockFor(uint32_t n) {
    switch (n) {
        case 6: return 60;
        case 7: return 300;
        case 8: return 900;
        case 9: return 3600;
        default: return 0;
    }
}

}  // namespace

std::shared_ptr<MKBDeviceLockModelEducationalMode> MKBDeviceLockModelEducationalMode::sharedLockModelWithUID(
    uint32_t uid) {
    static std::mutex *mutex = new std::mutex;
    static auto *models = new std::map<uint32_t, std::shared_ptr<MKBDeviceLockModelEducationalMode>>;
    std::lock_guard lock(*mutex);
    auto &model = (*models)[uid];
    // A model reads and keeps the journal of the data root it was made under.
    if (!model || model->_lockStatePath != platform::paths::resolve(kLockoutJournalPath))
        model = std::make_shared<MKBDeviceLockModelEducationalMode>(uid);
    return model;
}

MKBDeviceLockModelEducationalMode::MKBDeviceLockModelEducationalMode(uint32_t uid)
    : MKBDeviceLockModelEducationalMode(kLockoutJournalPath, uid) {}

MKBDeviceLockModelEducationalMode::MKBDeviceLockModelEducationalMode(std::string journalPath, uint32_t uid)
    : _lockStatePath(platform::paths::resolve(journalPath)),
      _uid(std::to_string(static_cast<int32_t>(uid))),
      _persistentStateQueue(platform::dispatch::Queue::createSerial("com.ovrin.zuderivadadi.devicelockmodel")) {
    _persistentStateQueue->sync([this] { reloadFields(); });
}

// --- the journal ---

void MKBDeviceLockModelEducationalMode::loadCacheIfEmpty() {
    if (_lockStateCache) return;
    JournalLock lock(_lockStatePath);
    _lockStateCache = readJournal(_lockStatePath);
}

Value::Dictionary &MKBDeviceLockModelEducationalMode::record() {
    loadCacheIfEmpty();
    Value &r = (*_lockStateCache)[_uid];
    if (!r.isDictionary()) r = Value::dictionary();
    return *r.asDictionary();
}

std::optional<Value> MKBDeviceLockModelEducationalMode::readValue(const char *key) {
    loadCacheIfEmpty();
    auto user = _lockStateCache->find(_uid);
    if (user == _lockStateCache->end() || !user->second.isDictionary()) return std::nullopt;
    const Value *v = user->second.get(key);
    if (!v) return std::nullopt;
    const bool isBoolKey = key == std::string_view(kLockBlockedKey) || key == std::string_view(kLockPendingWipeKey);
    if (v->isNumber() || (isBoolKey && v->isBool())) return *v;
    return std::nullopt;
}

void MKBDeviceLockModelEducationalMode::reloadFields() {
    auto wipe = readValue(kLockPendingWipeKey);
    auto blocked = readValue(kLockBlockedKey);
    auto unblock = readValue(kLockBlockTimeKey);
    auto failed = readValue(kLockFailedAttemptsKey);
    _pendingWipe = wipe && (wipe->isBool() ? wipe->boolValue() : wipe->realValue() != 0);
    _permanentlyBlocked = blocked && (blocked->isBool() ? blocked->boolValue() : blocked->realValue() != 0);
    _unblockTime = unblock ? unblock->realValue() : kDistantPast;
    // A count that is no number reads as none; one past the field's range is held at its top.
    const double count = failed ? failed->realValue() : 0;
    _failedPasscodeAttempts =
        std::isnan(count) ? 0 : static_cast<uint32_t>(std::clamp(count, 0.0, static_cast<double>(UINT32_MAX)));
}

void MKBDeviceLockModelEducationalMode::writeJournal() {
    JournalLock lock(_lockStatePath);
    // Others' records as they are now; only this user's is ours to change.
    Value::Dictionary journal = readJournal(_lockStatePath);
    auto mine = _lockStateCache->find(_uid);
    if (mine != _lockStateCache->end() && mine->second.isDictionary() && !mine->second.asDictionary()->empty())
        journal[_uid] = mine->second;
    else
        journal.erase(_uid);
    const size_t slash = _lockStatePath.find_last_of('/');
    if (slash != std::string::npos) platform::paths::makeDirectories(_lockStatePath.substr(0, slash), 0700);
    platform::Error error;
    if (!plist::writeFileAtomically(_lockStatePath, Value(journal), plist::Format::Binary, &error, 0600)) {
        if (!_writeOwed) KBLog(__func__, "Could not write %s: %s; writing it again at the next change", _lockStatePath,
                               error.localizedDescription());
        _writeOwed = true;
    } else {
        if (_writeOwed) KBLog(__func__, "Wrote %s again", _lockStatePath);
        // The file and its folder are flushed by the atomic write.
        _writeOwed = false;
    }
    _lockStateCache = std::move(journal);
}

void MKBDeviceLockModelEducationalMode::writeValue(const char *key, std::optional<Value> value) {
    Value::Dictionary &r = record();
    if (value)
        r[key] = std::move(*value);
    else
        r.erase(key);
    writeJournal();
}

// --- the charge ---

void MKBDeviceLockModelEducationalMode::beginSpeculativeFailureCharge() {
    if (_speculativePasscodeFailureChargeOutstanding) return;
    _speculativePasscodeFailureChargeOutstanding = true;
    if (_originalDefaultsForRollback) {
        KBLog(__func__, "We should not have rollback values when beginning a speculative failure charge, but we had %@",
              Value(*_originalDefaultsForRollback));
        std::abort();
    }
    Value::Dictionary snapshot;
    for (const char *key : kFourKeys)
        if (auto v = readValue(key)) snapshot[key] = *v;
    _originalDefaultsForRollback = std::move(snapshot);
    // At its top the count stays there: a further failure never brings it back to 0.
    const uint32_t n = _failedPasscodeAttempts == UINT32_MAX ? UINT32_MAX : _failedPasscodeAttempts + 1;
    writeValue(kLockFailedAttemptsKey, Value(static_cast<uint64_t>(n)));
    if (double block = blockFor(n); block > 0) writeValue(kLockBlockTimeKey, Value(now() + block));
    if (n >= 10) writeValue(kLockPendingWipeKey, Value(true));
    reloadFields();
}

void MKBDeviceLockModelEducationalMode::rollBack() {
    if (!_speculativePasscodeFailureChargeOutstanding || !_originalDefaultsForRollback) return;
    const Value::Dictionary snapshot = *_originalDefaultsForRollback;
    Value::Dictionary &r = record();
    for (const char *key : kFourKeys) {
        auto it = snapshot.find(key);
        if (it != snapshot.end())
            r[key] = it->second;
        else
            r.erase(key);
    }
    writeJournal();
    reloadFields();
    _originalDefaultsForRollback.reset();
    _speculativePasscodeFailureChargeOutstanding = false;
}

void MKBDeviceLockModelEducationalMode::settle(bool success) {
    _originalDefaultsForRollback.reset();
    _speculativePasscodeFailureChargeOutstanding = false;
    if (success) {
        Value::Dictionary &r = record();
        for (const char *key : kFourKeys) r.erase(key);
        writeJournal();
    }
    reloadFields();
}

void MKBDeviceLockModelEducationalMode::notePasscodeEntryBegan() {
    _persistentStateQueue->sync([this] { beginSpeculativeFailureCharge(); });
}

void MKBDeviceLockModelEducationalMode::notePasscodeEntryCancelled() {
    _persistentStateQueue->sync([this] { rollBack(); });
}

void MKBDeviceLockModelEducationalMode::notePasscodeUnlockSucceeded() {
    _persistentStateQueue->sync([this] { settle(true); });
}

void MKBDeviceLockModelEducationalMode::notePasscodeUnlockFailed() {
    _persistentStateQueue->sync([this] { settle(false); });
}

void MKBDeviceLockModelEducationalMode::userDeleted() { notePasscodeUnlockSucceeded(); }

bool MKBDeviceLockModelEducationalMode::isPermanentlyBlocked() {
    bool v = false;
    _persistentStateQueue->sync([&] { v = _permanentlyBlocked; });
    return v;
}

bool MKBDeviceLockModelEducationalMode::isWipePending() {
    bool v = false;
    _persistentStateQueue->sync([&] { v = _pendingWipe; });
    return v;
}

uint32_t MKBDeviceLockModelEducationalMode::failedPasscodeAttempts() {
    uint32_t v = 0;
    _persistentStateQueue->sync([&] { v = _failedPasscodeAttempts; });
    return v;
}

double MKBDeviceLockModelEducationalMode::timeUntilUnblockedSinceReferenceDate() {
    double v = 0;
    _persistentStateQueue->sync([&] { v = _unblockTime; });
    return v;
}

bool MKBDeviceLockModelEducationalMode::isTemporarilyBlocked() { return now() < timeUntilUnblockedSinceReferenceDate(); }

Value::Dictionary MKBDeviceLockModelEducationalMode::summary() {
    Value::Dictionary d;
    _persistentStateQueue->sync([&] {
        d["TimeUntilUnblockedSinceReferenceDate"] = Value(std::max(0.0, _unblockTime - now()));
        d["FailedPasscodeAttempts"] = Value(static_cast<uint64_t>(_failedPasscodeAttempts));
        d["IsPermanentlyBlocked"] = Value(_permanentlyBlocked);
        d["IsWipePending"] = Value(_pendingWipe);
    });
    return d;
}

}  // namespace sys
