#pragma once
// The key store: the platform service that holds key bags while the device
// runs, checks passcodes, keeps the lock state and wraps keys under the
// bags' class keys. It is the process corvel-keystored; callers reach it
// through keystore::Client, one operation per selector number with 64-bit
// scalar inputs, byte-string inputs, an optional input structure, scalar
// outputs and an optional output structure.
//
// Secrets (passcodes, escrow secrets, keys) are byte-string inputs: they
// travel inside the request, never as an address in the caller's memory.
//
// Bags: a bag is made (kSelectorBagCreate) or loaded from its serialised
// bytes (kSelectorBagLoad) and gets a positive handle. Installed as the
// device bag (kSelectorBagSetSystem, user 0) it is also addressed as handle
// 0; as the session bag of user u as handle -u, and the session bag set last
// as -3. Each bag keeps one AES-256 key per protection class, wrapped under
// a key derived from the passcode (PBKDF2 with HMAC-SHA-256) and the
// device key, which exists only in the key store's own owner-only folder.
// Nothing outside the key store ever holds a class key or the device key.
//
// Classes: 1 and 2 are available while the bag is unlocked (and for its
// grace period after a lock), 3 once it has been unlocked since it was
// loaded, 4 to 15 always.

#include <cstddef>
#include <cstdint>

namespace platform::keystore {

inline constexpr const char *kServiceName = "com.ovrin.corvel-keystored";
// Every selector but the queries needs this boolean entitlement.
inline constexpr const char *kClientEntitlement = "com.ovrin.keystore.client";

// The key store's own folder under the data root (0700, owner only).
inline constexpr const char *kKeyStoreFolder = "/var/db/corvel-keystored";

// Posted by the key store: after every change of the device bag's lock
// state, and once at the device bag's first unlock since the key store
// started (a boot).
inline constexpr const char *kLockStatusNotification = "com.ovrin.mobile.protclassd.lock_status";
inline constexpr const char *kFirstUnlockNotification = "com.ovrin.mobile.protclassd.first_unlock";
// Posted by the key store each time it starts. It starts with no bag, as
// at a boot, also when the launcher starts it again after a crash: the
// device bag is given back to it by the one who gives it at boot.
inline constexpr const char *kStartedNotification = "com.ovrin.corvel-keystored.started";

// Return codes (32-bit).
enum : uint32_t {
    kKeyStoreSuccess = 0,
    kKeyStoreNoConnection = 0xE00002BC,   // the key store cannot be reached
    kKeyStoreNoMemory = 0xE00002BD,
    kKeyStoreBadArgument = 0xE00002C2,    // a missing or malformed input
    kKeyStoreUnsupported = 0xE00002C7,    // an operation this key store does not offer
    kKeyStoreBadReply = 0xE00002CA,       // a reply that does not decode, or an output over its capacity
    kKeyStoreLocked = 0xE00002CE,         // the class key is not available while locked
    kKeyStoreNotReady = 0xE00002D8,       // back-off: try again later
    kKeyStoreNotPermitted = 0xE00002E2,   // wrong passcode, blocked bag, or an entitlement missing
    kKeyStoreNotFound = 0xE00002F0,
};

// Selectors.
enum : uint32_t {
    kSelectorCheck = 0,                  // no inputs; succeeds once the store answers
    kSelectorBagCreate = 2,              // type, related handle (-1 none), secret → handle
    kSelectorBagCopyData = 3,            // handle → structure: the serialised bag
    kSelectorBagUnload = 4,              // handle
    kSelectorBagSetSystem = 5,           // handle, user, secret (may be empty)
    kSelectorBagLoad = 6,                // structure: serialised bag → handle
    kSelectorGetLockState = 7,           // handle → lock-state word
    kSelectorLock = 8,                   // handle: lock, keeping class 1 and 2 for the grace period
    kSelectorUnlock = 9,                 // handle, passcode
    kSelectorWrapKey = 10,               // handle, class, key → structure: wrapped key
    kSelectorUnwrapKey = 11,             // handle, class, wrapped key → structure: key
    kSelectorBagSessionHandle = 14,      // [user] → handle of that user's session bag (device bag for none or 0)
    kSelectorSecretChange = 15,          // handle, flags, slot, old, new, secure-element secret, reset token
                                         // (both given: the bag is bound to that slot; a bound bag changes only so)
    kSelectorGetDeviceState = 17,        // handle → structure: parameter dictionary ("sls" …)
    kSelectorSecretChangeEscrow = 18,    // handle; structure: packed escrow record, old, new
    kSelectorBackupKeysCopy = 20,        // 0 → structure: waiting records (below); none is kKeyStoreNotFound
    kSelectorBackupBagRegister = 21,     // 0, handle, output wanted, secret → [structure]
    kSelectorBackupBagUnregister = 22,   // 0
    kSelectorBagConfigure = 30,          // handle, parameter dictionary ("gp", "bd", "mua", …, "p")
    kSelectorLockNow = 32,               // handle: lock at once, no grace period
    kSelectorStashCreate = 33,           // handle, mode, secret
    kSelectorStashVerify = 34,           // handle, 1 → non-zero when a stash is held for the bag
    kSelectorGetExtendedDeviceState = 35,
    kSelectorStashCommit = 36,           // handle, user
    kSelectorStashDestroy = 37,
    kSelectorPasscodeCheck = 42,         // handle; structure: packed passcode, second string
    kSelectorBagChangeGeneration = 49,   // handle, option, old secret, new secret → handle of the new bag
    kSelectorBackupKeyQueue = 50,        // file identifier, class: a backup key record queued (event 42)
    kSelectorSessionBagsUnload = 55,     // -user: every other user's session bag unloaded (the device bag stays)
    kSelectorSetBagForVolume = 65,       // user, 0; structure: packed volume UUID, cookie
    kSelectorSyncBagsInvalidate = 66,    // every sync bag made so far is refused from now on
    kSelectorSyncBagLoadData = 67,       // handle, 0, 0; structure: a sync bag → that bag's keys available
    kSelectorVolumeCookieGet = 68,       // handle → structure (at most 34 bytes)
    // The secure element (a bag bound to it: BagElement in server/bag.h).
    kSelectorSESetSecret = 69,           // handle; structure: the secret the element derived (none clears it)
    kSelectorSERecover = 70,             // handle, passcode: unbound again (soft recovery)
    kSelectorSERecoveryRequest = 71,     // handle: a recovery asked for, finished by kSelectorSERecoveryComplete
    kSelectorSEGetResetToken = 72,       // handle → structure: {"sert": 16 bytes, "ses": slot}, empty when unbound
    kSelectorSESetHealthy = 73,          // handle
    kSelectorSERecoveryComplete = 51,
    kSelectorObliterateClassD = 74,      // no inputs: the device bag's class-D key is replaced by a fresh one    // status: the asked-for recovery ends (event 44); status 0 unbinds
};

// Lock-state word bits.
enum : uint32_t {
    kLockStateLocked = 0x1,             // class 1 and 2 keys are unavailable
    kLockStateNoPasscode = 0x2,
    kLockStateUnlockedSinceBoot = 0x4,  // unlocked at least once since the bag was loaded
    kLockStateLocking = 0x8,            // locked, within the grace period
    kLockStateSEBound = 0x2000,         // the bag is bound to the secure element
};

// Backup key records: while a backup bag is registered, a file's key is
// queued for it (kSelectorBackupKeyQueue stands in for the file system's
// requests) and kEventBackupKeysWaiting sent; kSelectorBackupKeysCopy hands
// out the waiting records back to back, as many whole ones as fit:
//   0   16 bytes  the backup bag's UUID
//   16   8 bytes  the file identifier (as the file system gives it)
//   24   8 bytes  the protection class (32-bit big-endian), 4 zero bytes
//   32   4 bytes  length L of the wrapped key, big-endian
//   36   L bytes  the file key wrapped for the backup bag
inline constexpr size_t kBackupKeyRecordHeader = 36;

// Bag types for kSelectorBagCreate.
enum : uint32_t {
    kBagTypeDevice = 0,   // device and user bags
    kBagTypeEscrow = 1,   // carries the related bag's class keys under another secret
    kBagTypeBackup = 2,
    kBagTypeSync = 0x08000002,  // the related bag's class keys without a passcode, until invalidated
};

// Events: a client that registers a reference (Client::setNotificationPort)
// receives the events of that number with their two arguments.
enum : uint32_t {
    kEventBackupKeysWaiting = 42,
    kEventBagChanged = 43,  // (user: 0 for the device bag, roll wanted: 1 when key material changed)
    kEventSERecoveryFinished = 44,  // (0, the recovery's status)
};

// Protection classes.
enum : int {
    kProtectionClassA = 1,  // complete: while unlocked
    kProtectionClassB = 2,  // complete unless open
    kProtectionClassC = 3,  // until the first unlock since boot
    kProtectionClassD = 4,  // none: always
    kProtectionClassMax = 15,
};

// Parameter keys of the settings and device-state dictionaries.
inline constexpr const char *kParamGracePeriod = "gp";          // seconds
inline constexpr const char *kParamBackOffDelay = "bd";         // seconds
inline constexpr const char *kParamMaxUnlockAttempts = "mua";   // 0: no limit
inline constexpr const char *kParamEscrowPasscodePeriod = "epp";
inline constexpr const char *kParamEscrowTokenPeriod = "etp";
inline constexpr const char *kParamUserUUID = "uuuid";
inline constexpr const char *kParamPasscode = "p";
inline constexpr const char *kParamLockState = "sls";           // lock-state word
inline constexpr const char *kParamBackOffRemaining = "sb";     // seconds until the next attempt is taken
inline constexpr const char *kParamFailedAttempts = "sfa";
inline constexpr const char *kParamGracePeriodState = "sgs";    // the bag's grace period, seconds

// Limits of one call.
inline constexpr size_t kMaxScalarInputs = 11;
inline constexpr size_t kMaxStructureSize = 32768;
inline constexpr size_t kMaxSecretSize = 4096;

}  // namespace platform::keystore
