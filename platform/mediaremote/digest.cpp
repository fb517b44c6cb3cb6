/*
 * Hashes bytes with SHA-256 and compares optional digests by content.
 */
#include "platform/mediaremote/digest.h"

#include "platform/crypto/digest.h"

namespace platform::mediaremote {

Bytes TMRCreateDigestForData(const Bytes &data) { return crypto::sha256(data); }

bool TMRDigestEqual(const std::optional<Bytes> &a, const std::optional<Bytes> &b) {
    // Past this line both hold a value, as the dereferences need.
    if (!a || !b) return !a && !b;
    return *a == *b;
}

}  // namespace platform::mediaremote
