/*
 * Keeps key bags on disk as binary property lists. Where the device has effaceable storage, the
 * bag is encrypted with AES-CBC under a key held only in a storage slot's record, so replacing
 * that record makes older copies of the file unreadable. A save goes through a ".writing" file, a
 * ".new" file, the slot record and then a clean-up that promotes or drops the ".new" file; a load
 * runs the same clean-up first, so an interrupted save is settled before anything is read. The
 * system and user bag functions build on that one load and save pair and hold one recursive lock
 * across each read, change and write. The rest ties volumes to a key bag through a stored cookie
 * and posts usage counters.
 */
#include "system/keybag/daemon/key_bag_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "platform/analytics/analytics.h"
#include "platform/crypto/cipher.h"
#include "platform/crypto/random.h"
#include "platform/devreg/devreg.h"
#include "platform/dispatch/clock.h"
#include "platform/keystore/file_protection.h"
#include "platform/keystore/keystore.h"
#include "platform/paths/paths.h"
#include "platform/value/plist.h"
#include "platform/volume/volume.h"
#include "system/keybag/daemon/kb_log.h"
#include "system/keybag/keystore/keystore_client.h"

namespace sys {
namespace {

namespace dr = platform::devreg;
namespace ks = platform::keystore;
namespace crypto = platform::crypto;
namespace plist = platform::plist;

// The keys and the opaque value sit at the top of the system bag, but inside each user's entry in
// the users' file. The two wipe-key fields sit at the top of the users' file, beside the uid
// entries.
constexpr const char *kKeyBagKeys = "KeyBagKeys";
constexpr const char *kOpaqueStuff = "OpaqueStuff";
constexpr const char *kBackupKeyBagKeys = "BackupKeyBagKeys";
constexpr const char *kKeyBagVersion = "KeyBagVersion";
constexpr const char *kLastWipeKeyUpdate = "LastWipeKeyUpdateTimeStamp";
constexpr const char *kWipeKeyUpdatePending = "WipeKeyUpdatePending";
// These three name the fields of the outer, unencrypted dictionary: the slot number, the IV and
// the ciphertext. The key is not among them.
constexpr const char *kWipeID = "_MKBWIPEID";
constexpr const char *kIV = "_MKBIV";
constexpr const char *kPayload = "_MKBPAYLOAD";
// 1,048,576 bytes. readBagFile checks a file's size against this before it allocates the buffer.
constexpr size_t kMaxBagFileSize = 1 << 20;

// --- the platform's side ---

int registryDefaultsHasProperty(const char *name) {
    // The answer has three states: 1 present, 0 absent, and -8 when the node itself cannot be
    // opened. Callers that choose between encrypted and clear files must treat the negative value
    // apart from 0.
    dr::io_registry_entry_t defaults = dr::IORegistryEntryFromPath(dr::kIOMasterPortDefault, "IODeviceTree:/defaults");
    if (!defaults) return -8;
    const bool has = !dr::IORegistryEntryCreateCFProperty(defaults, name).isNull();
    dr::IOObjectRelease(defaults);
    return has ? 1 : 0;
}

const KBFilePlatform kRegistryPlatform{registryDefaultsHasProperty, loadBlastableBytes, storeBlastableBytes};
// Holds a bare pointer and owns nothing, so a platform set here must outlive its use.
std::atomic<const KBFilePlatform *> gPlatform{&kRegistryPlatform};
std::atomic<KBSaveInterruption> gInterruption{nullptr};

const KBFilePlatform &platformHooks() { return *gPlatform.load(); }

// The passcode queue and the user manager's both read and save bag files:
// a load's clean-up never takes a save in progress for one a crash left,
// and a change made from the file is saved before another reads it.
std::recursive_mutex &bagFilesLock() {
    // Recursive because the calls nest: KBUpdateKeyBag holds it while KBSaveUserBagHandle takes it
    // again, and that one calls KBLoadLoadKeyBagFile, which takes it a third time. A plain mutex
    // would deadlock. It is never destroyed, so a thread still running during exit can lock it.
    static auto *m = new std::recursive_mutex;  // used until exit
    return *m;
}

// False when no hook is set. When the hook answers true, KBSaveKeyBag returns -1 on the spot and
// leaves the files as they are, which is the state a crash at that step would leave.
bool interrupted(KBSaveStep step) {
    KBSaveInterruption hook = gInterruption.load();
    return hook && hook(step);
}

// The connection to the effaceable storage for one call.
struct EffaceableConnection {
    // Callers test connect: zero means there is no connection, and code then tells why.
    dr::io_service_t service = 0;
    dr::io_connect_t connect = 0;
    uint32_t code = 0;
    explicit EffaceableConnection(const char *function) {
        service = dr::IOServiceGetMatchingService(dr::kIOMasterPortDefault,
                                                  dr::IOServiceMatching(dr::kOvrinEffaceableStorageClass));
        if (!service) {
            KBLog(function, "Can't find EffaceableStorage kext!");
            code = ks::kKeyStoreNoConnection;
            return;
        }
        dr::IOReturn r = dr::IOServiceOpen(service, 0, &connect);
        if (r != dr::kIOReturnSuccess) {
            KBLog(function, "Unable to open service: 0x%08x", static_cast<uint32_t>(r));
            code = static_cast<uint32_t>(r);
            // Cleared so that neither the callers' test nor the destructor takes a failed open for
            // a live connection.
            connect = 0;
        }
    }
    ~EffaceableConnection() {
        if (connect) dr::IOServiceClose(connect);
        if (service) dr::IOObjectRelease(service);
    }
    // A copy would close the same connection and release the same service twice.
    EffaceableConnection(const EffaceableConnection &) = delete;
    EffaceableConnection &operator=(const EffaceableConnection &) = delete;
};

// --- files ---

std::string bagPath(const std::string &directory, const std::string &baseName) {
    return platform::paths::resolve(directory) + "/" + baseName + kKeyBagSuffix;
}

// Written whole, owner-only, class D, flushed before it is closed.
bool writeBagFile(const std::string &path, const Value &value) {
    // Serialized before the file is opened, so a value that cannot be serialized does not truncate
    // what is already at the path.
    auto bytes = plist::serialize(value, plist::Format::Binary);
    if (!bytes) return false;
    // O_NOFOLLOW makes the open fail if the last path component is a symbolic link. The mode here
    // counts only when the file is created; a leftover file keeps its old mode until the fchmod
    // below.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        crypto::wipe(*bytes);
        return false;
    }
    ::fchmod(fd, 0600);
    // Set while the file is still empty, before any of the bag's bytes go into it.
    ks::setProtectionClass(fd, ks::kProtectionClassD);
    size_t at = 0;
    bool ok = true;
    while (ok && at < bytes->size()) {
        ssize_t n = ::write(fd, bytes->data() + at, bytes->size() - at);
        if (n < 0 && errno == EINTR) continue;
        // A short write moves the offset on and the loop goes round again. A write of 0 bytes
        // counts as failure, so the loop cannot spin without progress.
        ok = n > 0;
        if (ok) at += static_cast<size_t>(n);
    }
    ok = ok && ::fsync(fd) == 0;
    // close stands first in the expression so that it runs even after a failed write or flush; its
    // own failure also fails the save.
    ok = ::close(fd) == 0 && ok;
    // Without effaceable storage these bytes are the bag in the clear, so the buffer is wiped
    // whatever the result.
    crypto::wipe(*bytes);
    return ok;
}

std::optional<Value> readBagFile(const std::string &path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat st;
    // The checks use the open descriptor rather than the path, so they describe the same file that
    // is read below.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<size_t>(st.st_size) > kMaxBagFileSize) {
        ::close(fd);
        return std::nullopt;
    }
    Bytes bytes(static_cast<size_t>(st.st_size));
    size_t at = 0;
    while (at < bytes.size()) {
        ssize_t n = ::read(fd, bytes.data() + at, bytes.size() - at);
        if (n < 0 && errno == EINTR) continue;
        // Reaching the end early means the file shrank after fstat. The size test after the loop
        // then rejects the partial content.
        if (n <= 0) break;
        at += static_cast<size_t>(n);
    }
    ::close(fd);
    if (at != bytes.size()) return std::nullopt;
    auto v = plist::parse(bytes);
    crypto::wipe(bytes);
    return v;
}

// lstat does not follow links, so a dangling symbolic link still counts as present.
bool exists(const std::string &path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

// Makes the renames in the folder of path durable. Only the bag folder is
// flushed: a flush of every file system waits on whatever else the machine
// writes.
void syncFolderOf(const std::string &path) {
    const size_t slash = path.find_last_of('/');
    // "/a/b" gives "/a", "/a" gives "/" because the slash at position 0 is kept, and a bare "a"
    // gives ".".
    const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

// --- wipe-ID records ---

void putLE32(uint8_t *p, uint32_t v) {
    // Lowest byte first, whatever the host's order: 0x01020304 is stored as 04 03 02 01.
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint32_t getLE32(const uint8_t *p) {
    // Each byte is widened before the shift; a byte of 0x80 or more shifted by 24 as a plain int
    // would run into the sign bit.
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// The slot's record; the storage's code on failure.
uint32_t loadWipeIDInfo(uint32_t slot, uint8_t record[kWipeIDInfoSize]) {
    // length goes in as the buffer's size and comes back as the count delivered. A reply of
    // another size becomes an error even though the call succeeded, so callers never parse a
    // partly filled record.
    size_t length = kWipeIDInfoSize;
    uint32_t r = platformHooks().loadBlastableBytes(slot, record, &length);
    if (r == 0 && length != kWipeIDInfoSize) r = ks::kKeyStoreBadReply;
    return r;
}

bool storeWipeIDInfo(uint32_t slot, const Bytes &iv, const crypto::SecretBytes &key) {
    // The copies below take fixed counts of 16 and 32 bytes, so other sizes would read past the
    // end of the source.
    if (iv.size() != 16 || key.size() != 32) {
        KBLog(__func__, "trying to store invalid iv or secret");
        return false;
    }
    uint8_t record[kWipeIDInfoSize];
    // The layout is the slot number in bytes 0 to 3, the IV in 4 to 19 and the key in 20 to 51.
    // validateSecureFile and the no-roll branch of KBSaveKeyBag read it back by the same offsets.
    putLE32(record, slot);
    std::memcpy(record + 4, iv.data(), 16);
    std::memcpy(record + 20, key.data(), 32);
    uint32_t r = platformHooks().storeBlastableBytes(slot, record, sizeof record);
    crypto::wipe(record, sizeof record);
    if (r != 0) {
        KBLog(__func__, "Unable to save wipe info: %08x", r);
        return false;
    }
    return true;
}

// Counted from the same reference as Value::Date, so KBSaveUserBagHandle can compare it directly
// with a stored date.
double now() { return platform::dispatch::currentDateSinceReferenceDate(); }

}  // namespace

// Null brings back the registry's own hooks, so gPlatform never holds a null pointer.
void KBSetFilePlatform(const KBFilePlatform *platform) { gPlatform = platform ? platform : &kRegistryPlatform; }

const KBFilePlatform &KBRegistryFilePlatform() { return kRegistryPlatform; }

void KBSetSaveInterruption(KBSaveInterruption hook) { gInterruption = hook; }

uint32_t loadBlastableBytes(uint32_t slot, uint8_t *buffer, size_t *length) {
    if (!buffer || !length) return ks::kKeyStoreBadArgument;
    EffaceableConnection c(__func__);
    if (!c.connect) return c.code;
    const uint64_t input = slot;
    uint64_t output = 0;
    uint32_t outputCount = 1;
    // Selector 5 takes the slot as its one scalar input and fills the buffer as structure output;
    // length carries the capacity in and the size out.
    dr::IOReturn r = dr::IOConnectCallMethod(c.connect, 5, &input, 1, nullptr, 0, &output, &outputCount, buffer, length);
    if (r != dr::kIOReturnSuccess) KBLog(__func__, "Can't load blastable bytes: %08x", static_cast<uint32_t>(r));
    return static_cast<uint32_t>(r);
}

uint32_t storeBlastableBytes(uint32_t slot, const uint8_t *buffer, size_t length) {
    if (!buffer) return ks::kKeyStoreBadArgument;
    EffaceableConnection c(__func__);
    if (!c.connect) return c.code;
    const uint64_t input = slot;
    // Selector 6 sends the record as structure input beside the slot number and expects no output.
    dr::IOReturn r = dr::IOConnectCallMethod(c.connect, 6, &input, 1, buffer, length, nullptr, nullptr, nullptr, nullptr);
    if (r != dr::kIOReturnSuccess) KBLog(__func__, "Can't store blastable bytes: %08x", static_cast<uint32_t>(r));
    return static_cast<uint32_t>(r);
}

int KBDefaultsHasProperty(const char *name) { return platformHooks().defaultsHasProperty(name); }

// Only a definite "property absent" counts as having the storage; a device tree that cannot be
// read gives 0 here.
int KBHasEffaceableStorage() { return KBDefaultsHasProperty("no-effaceable-storage") == 0 ? 1 : 0; }

bool MKBDeviceSupportsContentProtection() { return KBDefaultsHasProperty("content-protect") != 0; }

// --- the file layer ---

int validateSecureFile(const std::string &file, Bytes *payload, Bytes *iv, Bytes *key) {
    // There are two kinds of 0. If the file's IV matches the slot's record, the outputs are
    // filled; if not, they are left untouched, and callers recognise this by a payload that is
    // still empty. -1 means that the file or the record could not be read or was malformed.
    auto outer = readBagFile(file);
    if (!outer || !outer->isDictionary()) {
        KBLog(__func__, "Unable to load %s", file);
        return -1;
    }
    const Value *wipeID = outer->get(kWipeID);
    const Value *fileIV = outer->get(kIV);
    const Value *data = outer->get(kPayload);
    if (!wipeID || !wipeID->asInt()) {
        KBLog(__func__, "%s missing wipeID", file);
        return -1;
    }
    if (!fileIV || !fileIV->isData()) {
        KBLog(__func__, "%s missing IV", file);
        return -1;
    }
    if (!data || !data->isData()) {
        KBLog(__func__, "%s missing payload", file);
        return -1;
    }
    // The slot comes from the file, not from the caller, so the file alone decides which record it
    // is checked against.
    const auto slot = static_cast<uint32_t>(*wipeID->asInt());
    uint8_t record[kWipeIDInfoSize];
    uint32_t r = loadWipeIDInfo(slot, record);
    bool ok = r == 0;
    if (!ok) KBLog(__func__, "Unable to load wipe info: %08x", r);
    // A record carries its own slot number. One that names another slot is refused before its IV
    // or key is used.
    if (ok && getLE32(record) != slot) {
        KBLog(__func__, "Wipe Info ID is wrong: %d", static_cast<int>(getLE32(record)));
        ok = false;
    }
    if (!ok) {
        crypto::wipe(record, sizeof record);
        KBLog(__func__, "Can't load wipe info for ID:%08x", slot);
        return -1;
    }
    const Bytes slotIV(record + 4, record + 20);
    // The IV doubles as the tag that pairs a file with its record, since each rolling save draws a
    // fresh one. A mismatch means the record belongs to a different save. It returns 0 rather than
    // an error so that cleanupSecureSave can tell "roll this back" from "cannot tell".
    if (!crypto::constantTimeEqual(slotIV, *fileIV->asData()) || fileIV->asData()->size() != 16) {
        crypto::wipe(record, sizeof record);
        KBLog(__func__, "fileIV to wipeIV mismatch, no payload returned");
        return 0;
    }
    // The payload handed out is still ciphertext; decrypting it with the returned key and IV is
    // left to the caller.
    if (payload) *payload = *data->asData();
    if (iv) *iv = slotIV;
    if (key) *key = Bytes(record + 20, record + 52);
    crypto::wipe(record, sizeof record);
    return 0;
}

// Settles what an interrupted save left behind. A ".writing" file may be incomplete and is
// dropped; a ".new" file is complete and is kept or dropped by whether its IV matches the slot's
// record. Must run under the bag files lock, or it could remove a file that another thread is
// still writing.
int cleanupSecureSave(const std::string &file) {
    const std::string writing = file + ".writing", fresh = file + ".new";
    if (::unlink(writing.c_str()) == 0) {
        KBLog(__func__, "Cleaned up %s", writing);
    } else if (errno != ENOENT) {
        KBLog(__func__, "Gah! Can't remove %s: %s", writing, std::strerror(errno));
        return -6;
    }
    if (!exists(fresh)) return 0;
    Bytes payload;
    // If the record cannot be read, nothing shows which file is current, so the ".new" file stays
    // in place for a later call to decide.
    if (validateSecureFile(fresh, &payload, nullptr, nullptr) != 0) return -1;
    if (!payload.empty()) {
        // A match means the record already holds the key of the ".new" file, and after a rolling
        // save the old file can no longer be decrypted. A crash between this unlink and the rename
        // loses nothing: the ".new" file is still there and the next clean-up finishes the job.
        // ENOENT is normal on a first save.
        if (::unlink(file.c_str()) != 0 && errno != ENOENT)
            KBLog(__func__, "Unable to remove original %s: %s", file, std::strerror(errno));
        if (::rename(fresh.c_str(), file.c_str()) != 0) {
            KBLog(__func__, "Doh! Can't rename %s to %s: %s", fresh, file, std::strerror(errno));
            return -1;
        }
        syncFolderOf(file);
        return 0;
    }
    KBLog(__func__, "IV in %s does not match wipe IV- rolling back", fresh);
    // The record was not replaced, so it does not open this file and the previous one stays
    // current. The result is still 0, which is why KBSaveKeyBag checks separately that its record
    // was stored.
    if (::unlink(fresh.c_str()) != 0) KBLog(__func__, "Can't remove %s- why me!? WHY ME!!!?", fresh);
    return 0;
}

// Writes the dictionary so that a crash at any step leaves a state cleanupSecureSave can settle.
// It also sets the version field in the caller's own dictionary. Returns 0 on success, -5 if
// serializing fails, -7 if encrypting fails, the clean-up's code if that fails, and -1 otherwise.
int KBSaveKeyBag(Value::Dictionary &dictionary, const std::string &directory, uint32_t slot,
                 const std::string &baseName, int noRoll) {
    std::lock_guard files(bagFilesLock());
    dictionary[kKeyBagVersion] = Value("1");
    const std::string dir = platform::paths::resolve(directory);
    // Creates only the last folder of the path, so its parent must exist already. EEXIST is the
    // usual case.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        KBLog(__func__, "Can't create %s: %s", dir, std::strerror(errno));
        return -1;
    }
    const std::string file = bagPath(directory, baseName);
    const std::string writing = file + ".writing", fresh = file + ".new";
    const int noEffaceable = KBDefaultsHasProperty("no-effaceable-storage");
    if (noEffaceable < 0) {
        // Not knowing whether there is effaceable storage, never write a bag in the clear.
        KBLog(__func__, "Can't read the device tree defaults: not saving %s", file);
        return -1;
    }
    if (noEffaceable) {
        // With no slot to pair with, the bag is written unencrypted and no ".new" step is needed:
        // the rename swaps the old file for the new one in a single step.
        if (!writeBagFile(writing, Value(dictionary))) return -1;
        if (::rename(writing.c_str(), file.c_str()) != 0) {
            KBLog(__func__, "Doh! Can't rename %s to %s: %s", writing, file, std::strerror(errno));
            return -1;
        }
        syncFolderOf(file);
        return 0;
    }
    // Any value but 1 rolls, meaning a fresh key and IV replace the slot's record. With 1 the
    // existing key and IV are used again, so the record fits both the old and the new file and
    // need not be written.
    const bool roll = noRoll != 1;
    crypto::SecretBytes key;
    Bytes iv;
    if (!roll) {
        uint8_t record[kWipeIDInfoSize];
        uint32_t r = loadWipeIDInfo(slot, record);
        // A no-roll save needs a valid record already in the slot. When the call worked but the
        // record names another slot, r is 0 and the log shows the slot number instead.
        if (r != 0 || getLE32(record) != slot) {
            crypto::wipe(record, sizeof record);
            KBLog(__func__, "Unable to load wipe info:%08x", r ? r : slot);
            return -1;
        }
        iv.assign(record + 4, record + 20);
        key = crypto::SecretBytes(Bytes(record + 20, record + 52));
        crypto::wipe(record, sizeof record);
    } else {
        key = crypto::SecretBytes(crypto::randomBytes(32));
        // A short result from the random source ends the save here, before a file or the record
        // has been touched.
        if (key.size() != 32) {
            KBLog(__func__, "Can't create key");
            return -1;
        }
        iv = crypto::randomBytes(16);
        if (iv.size() != 16) {
            KBLog(__func__, "Can't create IV");
            return -1;
        }
    }
    auto plain = plist::serialize(Value(dictionary), plist::Format::Binary);
    if (!plain) {
        KBLog(__func__, "Can't serialize object");
        return -5;
    }
    auto sealed = crypto::aesCBCEncrypt(key, iv, *plain);
    // Wiped before the result is tested, so the failure path leaves no plain bag in memory either.
    crypto::wipe(*plain);
    if (!sealed) {
        KBLog(__func__, "Can't encrypt: %d", -1);
        return -7;
    }
    // The IV and slot stay readable because a load needs them to find the record and check the
    // pairing before it can decrypt.
    Value::Dictionary outer{{kIV, Value(iv)}, {kWipeID, Value(static_cast<int64_t>(slot))}, {kPayload, Value(std::move(*sealed))}};
    if (!writeBagFile(writing, Value(std::move(outer)))) {
        ::unlink(writing.c_str());
        return -1;
    }
    if (interrupted(KBSaveStep::kWroteWriting)) return -1;
    if (::rename(writing.c_str(), fresh.c_str()) != 0) {
        KBLog(__func__, "Error renaming %s to %s: %s", writing, fresh, std::strerror(errno));
        ::unlink(writing.c_str());
        return -1;
    }
    // The ".new" name must be on disk before the record changes. Otherwise a crash could leave the
    // new record beside only the old file, which its key cannot open.
    syncFolderOf(fresh);
    if (interrupted(KBSaveStep::kRenamedNew)) return -1;
    bool stored = true;
    if (roll) {
        // This is the point of no return: before it the old file matches the record, after it the
        // ".new" file does.
        stored = storeWipeIDInfo(slot, iv, key);
        if (!stored) KBLog(__func__, "Oh no! Can't save wipe ID");
        if (interrupted(KBSaveStep::kStoredWipeInfo)) return -1;
    }
    // Promotes the ".new" file if the record now matches it and removes it if the record is still
    // the old one.
    const int cleaned = cleanupSecureSave(file);
    // The new file was rolled back: the save did not happen.
    if (!stored) return -1;
    return cleaned;
}

// Loads one bag file, decrypting it where there is effaceable storage. The dictionary is reset
// first and set only when a bag was really read; the callers here test it rather than the result.
int KBLoadLoadKeyBagFile(const std::string &directory, const std::string &baseName,
                         std::optional<Value::Dictionary> *dictionary) {
    std::lock_guard files(bagFilesLock());
    if (dictionary) dictionary->reset();
    const std::string file = bagPath(directory, baseName);
    // Runs before the file is opened, because after a crash the current bag may still be under its
    // ".new" name.
    cleanupSecureSave(file);
    const int noEffaceable = KBDefaultsHasProperty("no-effaceable-storage");
    if (noEffaceable < 0) {
        KBLog(__func__, "Can't read the device tree defaults: not loading %s", file);
        return -7;
    }
    if (noEffaceable) {
        auto v = readBagFile(file);
        if (!v || !v->isDictionary()) {
            KBLog(__func__, "Unable to load keybag with No Crypto: %d", -7);
            return -7;
        }
        if (dictionary) *dictionary = std::move(*v->asDictionary());
        return 0;
    }
    Bytes payload, iv, keyBytes;
    int r = validateSecureFile(file, &payload, &iv, &keyBytes);
    crypto::SecretBytes key(std::move(keyBytes));
    if (r != 0) {
        KBLog(__func__, "Failed to vaildate keybag file:%d", r);
        KBLog(__func__, "Can't load secure keybag Object: %d", r);
    } else if (payload.empty()) {
        // An empty payload here usually means that the file's IV did not match the record, so the
        // key at hand is not this file's. It gets a code of its own, -8.
        KBLog(__func__, "Validated keybag with no payloiad");
        r = -8;
        KBLog(__func__, "Can't load secure keybag Object: %d", r);
    } else {
        auto plain = crypto::aesCBCDecrypt(key, iv, payload);
        if (!plain) {
            KBLog(__func__, "Unable to decrypt: %d", -1);
            r = -7;
        } else {
            auto v = plist::parse(*plain);
            crypto::wipe(*plain);
            if (!v || !v->isDictionary())
                KBLog(__func__, "Could not create object from stream");
            else if (dictionary)
                *dictionary = std::move(*v->asDictionary());
        }
    }
    if (r != 0) KBLog(__func__, "Unable to load keybag with Crypto: %d", r);
    return r;
}

// --- the bag layer ---

namespace {

// Checks only that the field is there and holds data, not what the data contains.
bool hasKeys(const Value::Dictionary &d) {
    auto it = d.find(kKeyBagKeys);
    return it != d.end() && it->second.isData();
}

}  // namespace

std::optional<Value::Dictionary> KBLoadSystemKeyBag() {
    std::optional<Value::Dictionary> bag;
    KBLoadLoadKeyBagFile(kKeyBagDirectory, kSystemBagName, &bag);
    if (!bag) {
        KBLog(__func__, " Empty Keybag returned from KBLoadLoadKeyBagFile");
        return std::nullopt;
    }
    if (!hasKeys(*bag)) {
        KBLog(__func__, "Keybag %s doesn't actually contain keys", kKeyBagDirectory);
        return std::nullopt;
    }
    return bag;
}

// All users share one file, keyed by the uid in decimal: uid 501 is found under "501". A missing
// file, a missing entry and an entry without keys all give an empty result.
std::optional<Value::Dictionary> KBLoadUserKeybag(uint32_t uid) {
    std::optional<Value::Dictionary> file;
    KBLoadLoadKeyBagFile(kKeyBagDirectory, kUserBagName, &file);
    if (!file) return std::nullopt;
    auto it = file->find(std::to_string(uid));
    if (it == file->end() || !it->second.isDictionary()) return std::nullopt;
    if (!hasKeys(*it->second.asDictionary())) {
        KBLog(__func__, "Keybag %s doesn't actually contain keys", kKeyBagDirectory);
        return std::nullopt;
    }
    return *it->second.asDictionary();
}

int KBSaveSystemBagHandle(int32_t handle, const std::string &base, const Value *opaque, int keepBackup, int noRoll) {
    KBLog(__func__, noRoll == 1 ? "Saving SystemBag with NO EFFACEABLE ROLL" : "Saving SystemBag with EFFACEABLE ROLL");
    Bytes data;
    if (oks_bag_copy_data(handle, &data) != 0) return -1;
    // Taken before the old bag is read and held through the save, so a change by
    // KBSaveBackupKeyBagKeys cannot fall between the two and be lost.
    std::lock_guard files(bagFilesLock());
    Value::Dictionary bag{{kKeyBagKeys, Value(std::move(data))}};
    if (opaque && !opaque->isNull()) bag[kOpaqueStuff] = *opaque;
    // The bag is built anew from the handle, so backup keys survive only if copied over here. They
    // are read from kKeyBagDirectory, whatever base is.
    if (keepBackup == 1) {
        if (auto old = KBLoadSystemKeyBag()) {
            auto it = old->find(kBackupKeyBagKeys);
            if (it != old->end()) bag[kBackupKeyBagKeys] = it->second;
        }
    }
    return KBSaveKeyBag(bag, base + "/" + "keybags", kSlotBAG1, kSystemBagName, noRoll) == 0 ? 0 : -1;
}

// Replaces one user's entry in the shared file, or removes it when handle is -1, and keeps the
// other entries. noRoll is only a request: the dates stored in the file decide whether this save
// rolls.
int KBSaveUserBagHandle(int32_t handle, int32_t uid, const Value *opaque, int noRoll) {
    KBLog(__func__,
          noRoll == 1 ? "Saving UserBag for uid %d with NO EFFACEABLE ROLL" : "Saving UserBag for uid %d with EFFACEABLE ROLL",
          uid);
    std::lock_guard files(bagFilesLock());
    const std::string file = bagPath(kKeyBagDirectory, kUserBagName);
    // Looked up before the load, whose clean-up may rename or remove the ".new" file. That name
    // counts too, since a crash in the middle of the clean-up can leave it as the only copy.
    const bool present = exists(file) || exists(file + ".new");
    std::optional<Value::Dictionary> users;
    const int loaded = KBLoadLoadKeyBagFile(kKeyBagDirectory, kUserBagName, &users);
    if (!users) {
        // A file there that cannot be read holds the other users' bags:
        // saving would lose them.
        if (present) {
            KBLog(__func__, "Can't read %s (%d): not replacing it", file, loaded);
            return -1;
        }
        users = Value::Dictionary{};
    }
    const std::string key = std::to_string(uid);
    if (handle == -1) {
        users->erase(key);
    } else {
        Bytes data;
        if (oks_bag_copy_data(handle, &data) != 0) return -1;
        Value::Dictionary entry{{kKeyBagKeys, Value(std::move(data))}};
        if (opaque && !opaque->isNull()) entry[kOpaqueStuff] = *opaque;
        (*users)[key] = Value(std::move(entry));
    }
    const double t = now();
    auto last = users->find(kLastWipeKeyUpdate);
    int decided = noRoll;
    if (last == users->end() || !last->second.isDate()) {
        (*users)[kWipeKeyUpdatePending] = Value(false);
        (*users)[kLastWipeKeyUpdate] = Value(Value::Date{t});
        // With no date stored, the save rolls even if the caller asked otherwise. That also writes
        // the slot's record, which a later no-roll save depends on.
        decided = 0;
    } else if (last->second.asDate()->secondsSinceReference + kUserBagRollInterval >= t) {
        // Too soon after the last roll, so this save does not roll; a request to roll is noted as
        // pending. If the last roll was at 1000 and the interval were 600, a save at 1500 or at
        // exactly 1600 would land here, and one at 1601 would not. A clock set back lands here as
        // well.
        decided = 1;
        if (noRoll == 0) (*users)[kWipeKeyUpdatePending] = Value(true);
    } else {
        auto pending = users->find(kWipeKeyUpdatePending);
        // Once the interval has passed, a roll put off earlier is carried out by the next save,
        // even one that asks for no roll.
        const bool owed = pending != users->end() && pending->second.boolValue();
        if (owed || noRoll == 0) {
            (*users)[kLastWipeKeyUpdate] = Value(Value::Date{t});
            (*users)[kWipeKeyUpdatePending] = Value(false);
            decided = 0;
        }
    }
    // The new date and pending flag travel in the same dictionary as the bags, so if the save is
    // rolled back, the old values stay in force with the old file.
    return KBSaveKeyBag(*users, kKeyBagDirectory, kSlotBAG2, kUserBagName, decided) == 0 ? 0 : -1;
}

// A negative user is a negated uid: -501 means the entry of uid 501 in the users' file. Zero and
// above mean the system bag. The bag must already be on disk, because its opaque value is carried
// over into the new one.
int KBUpdateKeyBag(int32_t user, int noRoll) {
    std::lock_guard files(bagFilesLock());
    std::optional<Value::Dictionary> current = user < 0 ? KBLoadUserKeybag(static_cast<uint32_t>(-user)) : KBLoadSystemKeyBag();
    if (!current) {
        KBLog(__func__, "failed to open ondisk keybag, failing UpdateKeyBag");
        return -1;
    }
    std::optional<Value> opaque;
    if (auto it = current->find(kOpaqueStuff); it != current->end()) opaque = it->second;
    KBLog(__func__, "Got opaqueStuff from ondisk keybag");
    int32_t handle = 0;
    // The handle is looked up with the sign kept, unlike the file entry, which uses the positive
    // uid.
    if (oks_bag_session_handle(user, &handle) != 0) return -1;
    // The system bag is saved with keepBackup set to 1, so refreshing its keys does not drop the
    // stored backup keys.
    const int result = user < 0 ? KBSaveUserBagHandle(handle, -user, opaque ? &*opaque : nullptr, noRoll)
                                : KBSaveSystemBagHandle(handle, "/private/var/", opaque ? &*opaque : nullptr, 1, noRoll);
    KBLog(__func__, "Saved new keybag with result %d", result);
    return result;
}

int KBSaveBackupKeyBagKeys(const Bytes *backup) {
    std::lock_guard files(bagFilesLock());
    auto bag = KBLoadSystemKeyBag();
    if (!bag) return -1;
    if (backup)
        (*bag)[kBackupKeyBagKeys] = Value(*backup);
    else
        bag->erase(kBackupKeyBagKeys);
    // Saved with a roll, so where there is effaceable storage the former file, with the former
    // backup keys in it, can no longer be decrypted. A null backup removes the field.
    return KBSaveKeyBag(*bag, kKeyBagDirectory, kSlotBAG1, kSystemBagName, 0);
}

// --- volumes ---

uint32_t KBSetCookie(int32_t handle, const std::string &device, Bytes *cookie) {
    Bytes c;
    uint32_t r = oks_volume_cookie_get(handle, &c);
    if (r != 0) {
        KBLog(__func__, "oks_volume_cookie_get failed: 0x%x", r);
        return r;
    }
    int w = platform::volume::setVolumePayload(device, c);
    KBLog(__func__, w == 0 ? "Wrote the cookie of %s" : "Could not write the cookie of %s", device);
    // The cookie is handed out even when writing it to the volume failed; the result tells the
    // caller which case it is.
    if (cookie) *cookie = std::move(c);
    return w == 0 ? 0u : static_cast<uint32_t>(ks::kKeyStoreBadArgument);
}

uint32_t KBMapVolume(int32_t handle, int32_t user, const std::string &device, const Value::Uuid &uuid) {
    std::optional<Bytes> cookie;
    Bytes payload;
    const int r = platform::volume::copyVolumePayload(device, &payload);
    // Only a volume that reports having no payload gets a new cookie. Any other read error leaves
    // the volume untouched, so a cookie that may still be there is not overwritten.
    if (r == platform::volume::kVolumeNoPayload) {
        KBLog(__func__, "Not cookie in this volume, attempting to write it");
        Bytes made;
        // A cookie that could not be written to the volume is not used for the mapping either.
        if (KBSetCookie(handle, device, &made) == 0) cookie = std::move(made);
    } else if (r == 0) {
        cookie = std::move(payload);
    } else {
        KBLog(__func__, "Could not read the cookie of %s: %d", device, r);
    }
    // The mapping is tried even without a cookie, then with a null pointer and length 0, and its
    // code alone is the function's result.
    const uint32_t code = oks_set_keybag_for_volume_with_cookie(user, uuid.bytes.data(), cookie ? cookie->data() : nullptr,
                                                                cookie ? cookie->size() : 0);
    if (code == 0)
        KBLog(__func__, "oks_set_keybag_for_volume_with_cookie SUCCESS");
    else
        KBLog(__func__, "oks_set_keybag_for_volume_with_cookie FAIL with 0x%x", code);
    return code;
}

int KBMapDeviceBag(const std::string &mountPath) {
    struct stat st;
    auto volume = platform::volume::volumeAtMountPath(mountPath);
    if (!volume || ::stat(platform::paths::resolve(mountPath).c_str(), &st) != 0 || !volume->dataProtection) {
        // A mount point without data protection has nothing to map, so this returns 0 and callers
        // do not see it as a failure.
        KBLog(__func__, "mount point (%s) does not support Data Protection", mountPath);
        return 0;
    }
    if (volume->deviceName.empty()) {
        KBLog(__func__, "Could not get %s volume attributes (errno=%d)", mountPath, ENOENT);
        return -6;
    }
    const uint32_t code = KBMapVolume(0, 0, volume->deviceName, volume->uuid);
    if (code != 0) {
        KBLog(__func__, "Could not map %s volume (ret=%d)", mountPath, static_cast<int>(code));
        return static_cast<int>(code);
    }
    return 0;
}

// --- usage counters ---

int KBPostTallyScalar(const std::string &name, int operation, uint32_t divisor, int64_t value) {
    if (name.empty()) return -1;
    // Reports about one call in divisor: with 10, only draws divisible by 10 are posted. 0 skips
    // the draw and 1 always passes it. A skipped report returns -1, the same as an empty name, so
    // -1 need not mean an error.
    if (divisor != 0 && crypto::randomUInt32() % divisor != 0) {
        KBLog(__func__, "skipping tally report for %s", name);
        return -1;
    }
    // 1 overwrites the stored value; any other operation adds to it.
    if (operation == 1)
        platform::analytics::setValueForScalarKey(name, value);
    else
        platform::analytics::addValueForScalarKey(name, value);
    KBLog(__func__, "posted %lld to %s", static_cast<long long>(value), name);
    return 0;
}

}  // namespace sys
