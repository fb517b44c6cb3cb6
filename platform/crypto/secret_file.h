#pragma once
// Files that hold secrets (keys, device keys, stashes): in a folder only its
// owner may enter (0700), each file readable by its owner alone (0600),
// written whole or not at all. Paths are paths on this machine.

#include <optional>
#include <string>

#include "platform/crypto/random.h"
#include "platform/value/error.h"

namespace platform::crypto {

// Makes the folder (and its parents) when missing. Refuses a symbolic link
// or a folder of another user; tightens a folder others may enter to 0700.
bool prepareSecretFolder(const std::string &folder, Error *error = nullptr);

// The file's bytes (at most maxSize). Refuses a symbolic link, a file of
// another user or one that is not regular; a file others may read is
// tightened to 0600 with a log line.
std::optional<SecretBytes> readSecretFile(const std::string &path, Error *error = nullptr,
                                          size_t maxSize = size_t(1) << 20);
// Replaces the file whole (a private temporary file, synced, renamed).
bool writeSecretFile(const std::string &path, ByteView bytes, Error *error = nullptr);
// Creates the file with the bytes only when it does not exist; *existed
// tells whether another writer was first (its file then stays).
bool createSecretFileIfAbsent(const std::string &path, ByteView bytes, bool *existed, Error *error = nullptr);
// The file's bytes, made of length fresh random bytes when it is missing;
// processes starting together agree on one file.
std::optional<SecretBytes> loadOrCreateRandomSecret(const std::string &path, size_t length, Error *error = nullptr);

}  // namespace platform::crypto
