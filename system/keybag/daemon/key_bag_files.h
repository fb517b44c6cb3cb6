#pragma once
// Key bag files: the key store holds bags only while it runs; these files
// keep them across restarts, in the bag folder "/private/var/keybags".
//
//   "systembag.kb"  the device bag: {"KeyBagKeys": Data, "OpaqueStuff": any,
//                   "BackupKeyBagKeys": Data, "KeyBagVersion": "1"}
//   "userbag.kb"    per user: {"<uid>": {"KeyBagKeys", "OpaqueStuff"},
//                   "LastWipeKeyUpdateTimeStamp": Date,
//                   "WipeKeyUpdatePending": Bool, "KeyBagVersion": "1"}
//
// With effaceable storage a file holds {"_MKBWIPEID": its slot, "_MKBIV":
// 16 bytes, "_MKBPAYLOAD": the inner dictionary as a binary property list,
// AES-256-CBC with PKCS #7 padding}, and the slot ("BAG1", "BAG2") holds the
// 52-byte wipe-ID record: the slot number (32-bit little-endian), the IV
// and the key. Effacing the slot makes the file unreadable. A save that
// makes a new key (an effaceable roll) writes "<file>.writing", renames it
// to "<file>.new", stores the new record, then promotes the new file; every
// load and save first finishes or rolls back an interrupted save. Files are
// binary property lists, owner-only (0600) in an owner-only folder.
//
// Functions return 0 or a negative code (the key store's code where said).
// Paths are device paths, resolved under the data root.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/value/value.h"

namespace sys {

using platform::Bytes;
using platform::Value;

inline constexpr const char *kKeyBagDirectory = "/private/var/keybags";
inline constexpr const char *kSystemBagName = "systembag";
inline constexpr const char *kUserBagName = "userbag";
inline constexpr const char *kKeyBagSuffix = ".kb";
inline constexpr uint32_t kSlotBAG1 = 0x42414731;
inline constexpr uint32_t kSlotBAG2 = 0x42414732;
inline constexpr size_t kWipeIDInfoSize = 52;
inline constexpr double kUserBagRollInterval = 86400;

// What the file layer asks of the platform; tests and fuzzers replace it
// (null restores the device registry's).
struct KBFilePlatform {
    // 1 present, 0 absent, -8 when the device tree's defaults entry is missing.
    int (*defaultsHasProperty)(const char *name);
    // Effaceable storage: *length in is the room, out the size given back.
    uint32_t (*loadBlastableBytes)(uint32_t slot, uint8_t *buffer, size_t *length);
    uint32_t (*storeBlastableBytes)(uint32_t slot, const uint8_t *buffer, size_t length);
};
void KBSetFilePlatform(const KBFilePlatform *platform);
// The device registry's.
const KBFilePlatform &KBRegistryFilePlatform();

// The steps of a save with a roll, for tests that stop one after a step as
// a crash would: when the hook answers true the save ends there, leaving
// the files as they are.
enum class KBSaveStep { kWroteWriting, kRenamedNew, kStoredWipeInfo };
using KBSaveInterruption = bool (*)(KBSaveStep step);
void KBSetSaveInterruption(KBSaveInterruption hook);

// The effaceable storage through the registry's service.
uint32_t loadBlastableBytes(uint32_t slot, uint8_t *buffer, size_t *length);
uint32_t storeBlastableBytes(uint32_t slot, const uint8_t *buffer, size_t length);

int KBDefaultsHasProperty(const char *name);
int KBHasEffaceableStorage();
bool MKBDeviceSupportsContentProtection();

// File layer. noRoll 1 reuses the slot's key and IV; any other value rolls.
int KBSaveKeyBag(Value::Dictionary &dictionary, const std::string &directory, uint32_t slot,
                 const std::string &baseName, int noRoll);
int KBLoadLoadKeyBagFile(const std::string &directory, const std::string &baseName,
                         std::optional<Value::Dictionary> *dictionary);
int cleanupSecureSave(const std::string &file);
// Each output only when asked for; 0 without a payload when the file's IV
// is not the slot's.
int validateSecureFile(const std::string &file, Bytes *payload, Bytes *iv, Bytes *key);

// Bag layer.
std::optional<Value::Dictionary> KBLoadSystemKeyBag();
std::optional<Value::Dictionary> KBLoadUserKeybag(uint32_t uid);
// opaque: null for none.
int KBSaveSystemBagHandle(int32_t handle, const std::string &base, const Value *opaque, int keepBackup, int noRoll);
// Handle -1 removes the user's entry.
int KBSaveUserBagHandle(int32_t handle, int32_t uid, const Value *opaque, int noRoll);
// user 0: the device bag; -uid: that user's bag.
int KBUpdateKeyBag(int32_t user, int noRoll);
int KBSaveBackupKeyBagKeys(const Bytes *backup);

// Volumes.
int KBMapDeviceBag(const std::string &mountPath);
uint32_t KBMapVolume(int32_t handle, int32_t user, const std::string &device, const Value::Uuid &uuid);
uint32_t KBSetCookie(int32_t handle, const std::string &device, Bytes *cookie);

// Usage counters: operation 1 sets, any other adds; with a divisor about
// one post in divisor is kept. 0 when posted, -1 when skipped.
int KBPostTallyScalar(const std::string &name, int operation, uint32_t divisor, int64_t value);

}  // namespace sys
