#pragma once
// Whether the data volume has room for an update's preparation, purging
// purgeable data once when it has not.

#include <cstdint>
#include <optional>

#include "platform/value/error.h"

namespace software::update {

inline constexpr const char *kDataVolumePath = "/private/var";
inline constexpr int kPurgeUrgency = 4;

// Bytes free for ordinary users on the data volume, or -1 with a POSIX error.
int64_t data_volume_free_space(std::optional<platform::Error> *error);
// Asks the platform to free bytes on the volume (a device path) and waits at
// most 300 s for its answer; true once the request was made.
bool purge_space(int64_t bytes, const char *volume, int urgency);
// True when the data volume has `required` bytes free (missing 0); else
// false with the bytes still missing and the error (20 when short).
bool ensure_preparation_space(int64_t required, int64_t *missing, std::optional<platform::Error> *error);

}  // namespace software::update
