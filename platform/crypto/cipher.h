#pragma once
// Symmetric ciphers (OpenSSL): AES in CBC mode with PKCS #7 padding, and the
// authenticated ciphers AES-256-GCM and ChaCha20-Poly1305.

#include <optional>

#include "platform/crypto/random.h"

namespace platform::crypto {

inline constexpr size_t kAESBlockSize = 16;

// AES-128/192/256 chosen by the key's length (16, 24 or 32 bytes) with a
// 16-byte IV. Empty for a bad key or IV length, or (decrypting) a wrong key
// or damaged ciphertext that leaves bad padding.
std::optional<Bytes> aesCBCEncrypt(ByteView key, ByteView iv, ByteView plaintext);
std::optional<Bytes> aesCBCDecrypt(ByteView key, ByteView iv, ByteView ciphertext);

enum class AEADAlgorithm { kAES256GCM, kChaCha20Poly1305 };

inline constexpr size_t kAEADKeyLength = 32;
inline constexpr size_t kAEADNonceLength = 12;
inline constexpr size_t kAEADTagLength = 16;

// The ciphertext followed by the 16-byte tag. Empty for a key that is not 32
// bytes or a nonce that is not 12.
std::optional<Bytes> aeadSeal(AEADAlgorithm algorithm, ByteView key, ByteView nonce, ByteView plaintext,
                              ByteView associatedData = {});
// The plaintext, or empty when the tag does not verify (wrong key, nonce,
// associated data or altered bytes).
std::optional<SecretBytes> aeadOpen(AEADAlgorithm algorithm, ByteView key, ByteView nonce, ByteView sealed,
                                    ByteView associatedData = {});

// Seals with a fresh random nonce, which leads the result:
// nonce (12) || ciphertext || tag (16).
std::optional<Bytes> aeadSealWithRandomNonce(AEADAlgorithm algorithm, ByteView key, ByteView plaintext,
                                             ByteView associatedData = {});
std::optional<SecretBytes> aeadOpenWithLeadingNonce(AEADAlgorithm algorithm, ByteView key, ByteView sealed,
                                                    ByteView associatedData = {});

}  // namespace platform::crypto
