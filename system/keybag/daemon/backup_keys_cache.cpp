#include "system/keybag/daemon/backup_keys_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/crypto/random.h"
#include "platform/keystore/file_protection.h"
#include "platform/keystore/keystore.h"
#include "platform/paths/paths.h"
#include "system/keybag/daemon/kb_log.h"
#include "system/keybag/daemon/protclassd.h"
#include "system/keybag/keystore/data_protection.h"
#include "system/keybag/keystore/keystore_client.h"

namespace sys {
namespace {

namespace ks = platform::keystore;

// Touched only on the database queue.
bool gCorrupt = false;

// The database library checks a file's hash function by this string.
constexpr char kTestString[] = "%$sniglet^&";

bool exists(const std::string &path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

void setDirty(int fd, const std::string &path, uint8_t value) {
    if (fd < 0) {
        KBLog("open_db", "open_db: unable to get database fd: %s\n", std::strerror(errno));
        return;
    }
    if (::fsetxattr(fd, kBackupKeysDirtyAttribute, &value, 1, 0) != 0)
        KBLog("open_db", "open_db: fsetxattr failed on %s : %s", path, std::strerror(errno));
}

// classC: the file is known to be there with class C, so only the lock
// state is asked.
DB *openOnce(const std::string &path, bool create, bool classC) {
    HASHINFO info{};
    info.bsize = 4096;
    info.ffactor = 100;
    info.nelem = 1;
    info.cachesize = 102400;
    info.hash = hash_func;
    info.lorder = 0;  // host order
    const int flags = O_RDWR | (create ? O_CREAT : 0);
    // The library opens by path: the file's class is honoured first.
    const int e = classC ? ks::protectionAllows(ks::currentProtectionState(), ks::kProtectionClassC, false)
                         : ks::checkProtectedOpen(path, flags, ks::kProtectionClassC);
    if (e) {
        errno = e;
        return nullptr;
    }
    return dbopen(path.c_str(), flags, 0600, DB_HASH, &info);
}

// Only once the class C key has been had since boot is an unopenable file
// taken for a damaged one.
bool unlockedSinceBoot() {
    if (gKBFirstUnlock) return true;
    uint32_t state = 0;
    if (get_lock_state(0, &state) == 0 && (state & ks::kLockStateUnlockedSinceBoot)) gKBFirstUnlock = true;
    return gKBFirstUnlock;
}

void putBigEndian(uint64_t v, uint8_t out[8]) {
    for (int i = 7; i >= 0; --i, v >>= 8) out[i] = static_cast<uint8_t>(v);
}

uint32_t wrappedLength(const uint8_t *record) {
    return uint32_t{record[32]} << 24 | uint32_t{record[33]} << 16 | uint32_t{record[34]} << 8 | record[35];
}

// Takes the record out of one file: only a 108-byte value whose own length
// fits it counts. The record is found with the cursor and deleted where the
// cursor stands: every identifier below 2^24 hashes to one bucket, and a
// delete by key would walk its whole chain a second time.
std::optional<platform::Bytes> takeFrom(const std::string &path, const uint8_t key[8]) {
    DB *db = open_db(path, false);
    if (!db) return std::nullopt;
    DBT k{const_cast<uint8_t *>(key), 8};
    DBT v{};
    std::optional<platform::Bytes> found;
    if (db->seq(db, &k, &v, R_CURSOR) == 0 && k.size == 8 && std::memcmp(k.data, key, 8) == 0) {
        const auto *value = static_cast<const uint8_t *>(v.data);
        if (v.size != kBackupKeyValueSize) {
            KBLog("KBBackupKeyLookup", "bad record size %zu in %s", v.size, path);
        } else if (const uint32_t length = wrappedLength(value); length > kBackupKeyMaxWrapped) {
            KBLog("KBBackupKeyLookup", "bad key length %u in %s", length, path);
            gCorrupt = true;
        } else {
            found = platform::Bytes(value, value + kBackupKeyHeaderSize + length);
        }
        if (db->del(db, &k, R_CURSOR) != 0) KBLog("KBBackupKeyLookup", "could not delete the record from %s", path);
    }
    close_db(db, path);
    return found;
}

}  // namespace

uint32_t hash_func(const void *key, size_t length) {
    const bool test = length == sizeof kTestString && std::memcmp(key, kTestString, sizeof kTestString) == 0;
    if (length != 8 && !test) {
        KBLog(__func__,
              "%s:%d, bad key_len: %ld, IT IS POSSIBLE THE BERKELEY DBs TEST STRING CHANGED! Someone should look into "
              "that. Of course, it could be a corrupt db file.\n",
              __FILE__, __LINE__, static_cast<long>(length));
        gCorrupt = true;
        return 0;
    }
    uint32_t h = 0;
    for (size_t i = 0; i < length / 4; ++i) {
        uint32_t word;
        std::memcpy(&word, static_cast<const uint8_t *>(key) + i * 4, 4);
        h ^= word;
    }
    return h;
}

bool KBBackupCacheCorrupt() { return gCorrupt; }

std::string KBBackupCachePath() {
    return platform::paths::resolve(std::string(kBackupFolder) + "/" + kBackupKeysCache);
}
std::string KBBackupCacheOldPath() {
    return platform::paths::resolve(std::string(kBackupFolder) + "/" + kBackupKeysCacheOld);
}

DB *open_db(const std::string &path, bool create) {
    // A file whose recorded class reads as C is there and needs no change.
    int recorded = 0;
    bool classC = ks::getProtectionClassOfPath(path, &recorded) == 0 && recorded == ks::kProtectionClassC;
    if (!classC && exists(path)) {
        if (int e = set_path_class(path.c_str(), -1, ks::kProtectionClassC, 0)) {
            KBLog(__func__, "Failed to set class C on file:%s with error %d", path, e);
            return nullptr;
        }
        classC = true;
    }
    for (int attempt = 1;; ++attempt) {
        // A file removed after the first try is looked at anew.
        DB *db = openOnce(path, create, classC && attempt == 1);
        if (db && !gCorrupt) {
            setDirty(db->fd(db), path, 1);
            return db;
        }
        if (db) {
            db->close(db);
            KBLog(__func__, gCorrupt ? "open_db(%d): db corrupt, removing: %s\n"
                                     : "open_db(%d) db verification failed, removing: %s\n",
                  attempt, path);
        } else {
            KBLog(__func__, "open_db(%d): db failed to open %s : %s", attempt, path, std::strerror(errno));
        }
        if (create && unlockedSinceBoot() && exists(path)) {
            ::unlink(path.c_str());
            KBLog(__func__, "db verification failed again, I give up...\n");
        }
        gCorrupt = false;
        if (attempt == 2) return nullptr;
    }
}

void close_db(DB *db, const std::string &path) {
    if (!db) return;
    // The library's close writes the file back and syncs it (more than
    // once) whatever was synced before, so it is the sync here; the clean
    // mark goes on afterwards, through a descriptor of the same file.
    const int fd = db->fd(db) < 0 ? -1 : ::fcntl(db->fd(db), F_DUPFD_CLOEXEC, 0);
    if (db->close(db) != 0) KBLog(__func__, "close_db: unable to sync db file: %s\n", std::strerror(errno));
    if (gCorrupt)
        KBLog(__func__, "close_db: db is corrupt!");
    else
        setDirty(fd, path, 0);
    if (fd >= 0) ::close(fd);
    if (gCorrupt) {
        ::unlink(path.c_str());
        gCorrupt = false;
    }
}

void KBStoreBackupKeyBatch(const uint8_t *batch, size_t length) {
    const std::string path = KBBackupCachePath();
    DB *db = open_db(path, true);
    if (!db) return;
    size_t at = 0;
    // A record is read only when its header is inside the batch, and
    // stored only when its wrapped key is too.
    while (length - at >= kBackupKeyHeaderSize) {
        const uint8_t *record = batch + at;
        const uint32_t wrapped = wrappedLength(record);
        if (wrapped > length - at - kBackupKeyHeaderSize) break;
        at += kBackupKeyHeaderSize + wrapped;
        if (wrapped > kBackupKeyMaxWrapped) {
            KBLog("drain_backup_keys", "Found bad key (key data larger than expected) trying to skip");
            continue;
        }
        uint8_t value[kBackupKeyValueSize] = {};
        std::memcpy(value, record, kBackupKeyHeaderSize + wrapped);
        DBT k{const_cast<uint8_t *>(record + 16), 8};
        DBT v{value, sizeof value};
        if (db->put(db, &k, &v, 0) != 0 || gCorrupt) {
            KBLog("drain_backup_keys", "Failed to add key to db, unlinking.");
            db->close(db);
            ::unlink(path.c_str());
            gCorrupt = false;
            return;
        }
    }
    close_db(db, path);
}

void drain_backup_keys() {
    platform::Bytes batch;
    if (oks_backup_keys_copy(&batch) != 0 || batch.empty()) return;
    KBStoreBackupKeyBatch(batch.data(), batch.size());
    platform::crypto::wipe(batch);
}

std::optional<platform::Bytes> KBBackupKeyLookup(uint64_t identifier) {
    uint8_t key[8];
    putBigEndian(identifier, key);
    for (int pass = 0; pass < 2; ++pass) {
        if (pass == 1) drain_backup_keys();
        if (auto r = takeFrom(KBBackupCachePath(), key)) return r;
        if (auto r = takeFrom(KBBackupCacheOldPath(), key)) return r;
    }
    return std::nullopt;
}

int KBBackupSessionStart() {
    const std::string old = KBBackupCacheOldPath();
    if (exists(old)) return 0;
    if (::rename(KBBackupCachePath().c_str(), old.c_str()) == 0 || errno == ENOENT) return 0;
    KBLog(__func__, "can't keep the cache for the backup session: %s", std::strerror(errno));
    return -1;
}

int KBBackupSessionStop() {
    if (::unlink(KBBackupCacheOldPath().c_str()) == 0 || errno == ENOENT) return 0;
    KBLog(__func__, "can't delete the old cache: %s", std::strerror(errno));
    return -1;
}

void KBBackupCacheRemoveAll() {
    ::unlink(KBBackupCachePath().c_str());
    ::unlink(KBBackupCacheOldPath().c_str());
}

}  // namespace sys
