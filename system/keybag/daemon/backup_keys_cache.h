#pragma once
// The backup keys cache: the per-file backup keys the key store hands out,
// kept until a backup client fetches each once. Two hash databases in the
// backup folder (0700, class C):
//
//   backup_keys_cache.db      the current cache, filled by drain_backup_keys
//   backup_keys_cache_old.db  the cache a running backup session keeps
//
// Key: the 64-bit file identifier, big-endian. Value: the key store's
// record zero-padded to 108 bytes. While a file is open its extended
// attribute "user.com.ovrin.backup_keys_cache_dirty" is 1; a clean close
// sets it to 0. Every function runs on the database queue, which also owns
// the corrupt flag.
//
// A record in a batch from the key store (back to back):
//   0   16 bytes  header
//   16   8 bytes  file identifier (the key, as stored)
//   24   8 bytes  header
//   32   4 bytes  length L of the wrapped key, big-endian
//   36   L bytes  the wrapped key
// accepted only when L is at most 72.

#include <db_185.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/value/value.h"

namespace sys {

inline constexpr size_t kBackupKeyHeaderSize = 36;
inline constexpr size_t kBackupKeyValueSize = 108;
inline constexpr size_t kBackupKeyMaxWrapped = kBackupKeyValueSize - kBackupKeyHeaderSize;
inline constexpr const char *kBackupKeysDirtyAttribute = "user.com.ovrin.backup_keys_cache_dirty";

// The hash of the cache files: the exclusive-or of the key's 32-bit words
// for an 8-byte key or the database library's 12-byte test string; any
// other key is logged, sets the corrupt flag and hashes to 0.
uint32_t hash_func(const void *key, size_t length);
bool KBBackupCacheCorrupt();

// The two files' paths under the data root.
std::string KBBackupCachePath();
std::string KBBackupCacheOldPath();

// Opens a cache file (with create when asked), removing and making anew a
// corrupt one once the device has been unlocked since boot; null when it
// cannot be had.
DB *open_db(const std::string &path, bool create);
void close_db(DB *db, const std::string &path);

// Moves the keys waiting in the key store into the current cache.
void drain_backup_keys();
// Stores one batch as drain_backup_keys does (the key store's bytes).
void KBStoreBackupKeyBatch(const uint8_t *batch, size_t length);

// The record of a file identifier, taken out of the cache (the header and
// the wrapped key); drains the key store once when neither file has it.
std::optional<platform::Bytes> KBBackupKeyLookup(uint64_t identifier);

// Start keeps an old cache or makes the current one the old one; stop
// deletes the old one. 0 or -1.
int KBBackupSessionStart();
int KBBackupSessionStop();
// Both files deleted (a new or dropped backup bag).
void KBBackupCacheRemoveAll();

}  // namespace sys
