#pragma once
// The passcode lock-out model of one user: the attempts clients report are
// counted, the user is blocked for growing periods (6 failures: 60 s, 7:
// 300 s, 8: 900 s, 9: 3600 s) and ten failures raise a pending-wipe mark.
// Entry charges a failure at once; cancelling the entry rolls it back, a
// success clears the user's record.
//
// Every user's record lives in one journal, "/private/var/keybags/
// LockoutState.plist": {"<uid>": {"MKBDeviceLockFailedAttempts": UInt,
// "MKBDeviceLockBlockTimeIntervalSinceReferenceDate": Real,
// "MKBDeviceLockBlocked": Bool, "MKBDeviceLockPendingWipe": Bool}}. Each
// change reads the journal again and replaces only this user's record, under
// a lock shared by every model (and a lock file, for other processes), so
// users' models never undo each other. A write that fails is logged and made
// again, whole, at the next change.
//
// Times are the platform's current date (dispatch/clock.h), in seconds since
// the reference date.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/dispatch/queue.h"
#include "platform/value/value.h"

namespace sys {

inline constexpr const char *kLockoutJournalPath = "/private/var/keybags/LockoutState.plist";
inline constexpr const char *kLockFailedAttemptsKey = "MKBDeviceLockFailedAttempts";
inline constexpr const char *kLockBlockTimeKey = "MKBDeviceLockBlockTimeIntervalSinceReferenceDate";
inline constexpr const char *kLockBlockedKey = "MKBDeviceLockBlocked";
inline constexpr const char *kLockPendingWipeKey = "MKBDeviceLockPendingWipe";
// What a missing unblock time reads as: long before any real date.
inline constexpr double kDistantPast = -63113904000.0;

class MKBDeviceLockModelEducationalMode {
  public:
    // The one model of the user for this process (and its data root).
    static std::shared_ptr<MKBDeviceLockModelEducationalMode> sharedLockModelWithUID(uint32_t uid);

    explicit MKBDeviceLockModelEducationalMode(uint32_t uid);  // the journal above
    // journal: a device path or a path on this machine.
    MKBDeviceLockModelEducationalMode(std::string journalPath, uint32_t uid);

    void notePasscodeEntryBegan();
    void notePasscodeEntryCancelled();
    void notePasscodeUnlockSucceeded();
    void notePasscodeUnlockFailed();
    void userDeleted();

    bool isPermanentlyBlocked();
    bool isWipePending();
    uint32_t failedPasscodeAttempts();
    // The stored unblock time (seconds since the reference date), not a duration.
    double timeUntilUnblockedSinceReferenceDate();
    bool isTemporarilyBlocked();

    // The lock-out summary: "TimeUntilUnblockedSinceReferenceDate" (seconds
    // from now, 0 when not in the future), "FailedPasscodeAttempts",
    // "IsPermanentlyBlocked", "IsWipePending".
    platform::Value::Dictionary summary();

    const std::string &uid() const { return _uid; }

  private:
    // On the queue.
    void beginSpeculativeFailureCharge();
    void rollBack();
    void settle(bool success);
    void writeValue(const char *key, std::optional<platform::Value> value);
    void writeJournal();
    void loadCacheIfEmpty();
    void reloadFields();
    platform::Value::Dictionary &record();
    std::optional<platform::Value> readValue(const char *key);

    std::string _lockStatePath;
    std::optional<platform::Value::Dictionary> _lockStateCache;
    std::string _uid;
    std::shared_ptr<platform::dispatch::Queue> _persistentStateQueue;
    bool _speculativePasscodeFailureChargeOutstanding = false;
    std::optional<platform::Value::Dictionary> _originalDefaultsForRollback;
    bool _pendingWipe = false;
    bool _permanentlyBlocked = false;
    double _unblockTime = kDistantPast;
    uint32_t _failedPasscodeAttempts = 0;
    bool _writeOwed = false;
};

}  // namespace sys
