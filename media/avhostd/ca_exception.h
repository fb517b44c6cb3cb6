#pragma once
// The host's failures travel as exceptions holding a status, caught at the
// process entry and around each request; nothing else of the process sees
// them.

#include <cstdint>

namespace media {

struct CAException {
    int32_t mError;
};

inline void ThrowIfError(int32_t status) {
    if (status != 0) throw CAException{status};
}

}  // namespace media
