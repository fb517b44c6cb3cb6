#pragma once
// Asymmetric keys and signatures (OpenSSL): RSA and elliptic-curve (P-256,
// P-384) keys, made fresh or read from PEM and DER, written back in the
// usual forms, and signatures made and checked over a message or over a
// digest computed elsewhere.

#include <openssl/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/crypto/digest.h"
#include "platform/value/error.h"

namespace platform::crypto {

inline constexpr const char *kErrorDomain = "com.ovrin.platform.crypto";
enum ErrorCode : int64_t {
    kErrorInvalidKey = 1,   // bytes or text that hold no usable key
    kErrorUnsupported = 2,  // a key type or algorithm this platform does not offer
    kErrorFailed = 3,       // the operation failed inside the library
    kErrorAbandoned = 4,    // the caller's abandon check said to stop
};

enum class KeyType { kRSA, kEC };
enum class Curve { kP256, kP384 };

enum class SignatureAlgorithm {
    kRSAPKCS1SHA1,    // RSA PKCS #1 v1.5 over a SHA-1 DigestInfo
    kRSAPKCS1SHA256,
    kRSAPKCS1SHA384,
    kECDSASHA256,     // ECDSA, signature DER-encoded (X9.62)
    kECDSASHA384,
};
DigestAlgorithm digestOf(SignatureAlgorithm algorithm);

// Serialised forms. Traditional: PKCS #1 for RSA ("RSA PRIVATE KEY", "RSA
// PUBLIC KEY"), SEC 1 for EC private keys; standard: PKCS #8 for private
// keys, SubjectPublicKeyInfo for public keys.
enum class KeyFormat { kStandard, kTraditional };

class Key {
  public:
    // abandon, when given, is asked now and then while the primes are sought
    // (a 2048-bit key can take seconds on a busy machine): true ends the
    // search with no key (kErrorAbandoned).
    static std::shared_ptr<const Key> generateRSA(unsigned bits, Error *error = nullptr,
                                                  const std::function<bool()> &abandon = nullptr);
    static std::shared_ptr<const Key> generateEC(Curve curve, Error *error = nullptr);
    // Any private or public key in PEM (PKCS #1, PKCS #8, SEC 1, SPKI).
    static std::shared_ptr<const Key> fromPEM(std::string_view pem, Error *error = nullptr);
    // DER of a private key (PKCS #8, PKCS #1, SEC 1) or a public key (SPKI,
    // PKCS #1).
    static std::shared_ptr<const Key> fromDER(ByteView der, Error *error = nullptr);
    // Takes one reference of an OpenSSL key (the caller keeps its own).
    // These three refuse a key that is neither RSA nor EC (kErrorUnsupported).
    static std::shared_ptr<const Key> fromNative(EVP_PKEY *key);

    ~Key();
    Key(const Key &) = delete;
    Key &operator=(const Key &) = delete;

    KeyType type() const;
    bool isPrivate() const;
    unsigned bits() const;
    // The public half (the key itself when it is public already).
    std::shared_ptr<const Key> publicKey() const;

    std::optional<std::string> pem(KeyFormat format = KeyFormat::kStandard) const;
    std::optional<Bytes> der(KeyFormat format = KeyFormat::kStandard) const;
    // Public half only, whatever this key is.
    std::optional<Bytes> publicDER(KeyFormat format = KeyFormat::kStandard) const;
    // Both halves describe the same key pair.
    bool matches(const Key &other) const;

    // The key for OpenSSL calls; owned by this object.
    EVP_PKEY *native() const { return key_; }
    std::string description() const;

  private:
    explicit Key(EVP_PKEY *key) : key_(key) {}
    EVP_PKEY *key_;
};

// Signs the message (hashing it with the algorithm's digest); needs a private
// key of the algorithm's kind.
std::optional<Bytes> sign(const Key &key, SignatureAlgorithm algorithm, ByteView message, Error *error = nullptr);
bool verify(const Key &key, SignatureAlgorithm algorithm, ByteView message, ByteView signature);
// The same over a digest already computed with the algorithm's digest.
std::optional<Bytes> signDigest(const Key &key, SignatureAlgorithm algorithm, ByteView digest,
                                Error *error = nullptr);
bool verifyDigest(const Key &key, SignatureAlgorithm algorithm, ByteView digest, ByteView signature);

}  // namespace platform::crypto
