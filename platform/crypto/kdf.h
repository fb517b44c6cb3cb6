#pragma once
// Key derivation: HKDF (RFC 5869) and PBKDF2 with HMAC (OpenSSL).

#include <optional>

#include "platform/crypto/digest.h"

namespace platform::crypto {

// length bytes derived from the input key material; empty when length is 0
// or more than the algorithm allows (255 digests).
std::optional<SecretBytes> hkdf(DigestAlgorithm algorithm, ByteView inputKey, ByteView salt, ByteView info,
                                size_t length);

// length bytes from a password; empty for 0 iterations or 0 length.
std::optional<SecretBytes> pbkdf2(DigestAlgorithm algorithm, ByteView password, ByteView salt, uint32_t iterations,
                                  size_t length);

}  // namespace platform::crypto
