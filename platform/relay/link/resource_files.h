// Resource bodies on disk: the relay's own files, private to the daemon.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "platform/value/value.h"

namespace platform::relay::link {

// The whole regular file behind the descriptor, at most limit bytes;
// tooLarge (when given) says a file was refused for its size.
std::optional<Bytes> readResourceFile(int fd, size_t limit, bool *tooLarge = nullptr);
std::optional<Bytes> readResourceFile(const std::string &path, size_t limit);

// A new 0600 file of the relay's own naming in the folder (made 0700 when
// missing), written whole and synced; false, and nothing left, otherwise.
bool writeNewResourceFile(const std::string &folder, const Bytes &bytes, std::string *path);

}  // namespace platform::relay::link
