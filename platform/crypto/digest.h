#pragma once
// Message digests and HMAC (OpenSSL). Namespace platform::crypto.

#include <initializer_list>
#include <memory>
#include <optional>
#include <string_view>

#include "platform/crypto/random.h"

namespace platform::crypto {

enum class DigestAlgorithm { kMD5, kSHA1, kSHA256, kSHA384, kSHA512 };

size_t digestLength(DigestAlgorithm algorithm);
// "md5", "sha1", "sha256", "sha384", "sha512".
const char *digestName(DigestAlgorithm algorithm);
std::optional<DigestAlgorithm> digestAlgorithmNamed(std::string_view name);

Bytes digest(DigestAlgorithm algorithm, ByteView data);
inline Bytes sha1(ByteView data) { return digest(DigestAlgorithm::kSHA1, data); }
inline Bytes sha256(ByteView data) { return digest(DigestAlgorithm::kSHA256, data); }
// The digest as lower-case hexadecimal digits.
std::string hexDigest(DigestAlgorithm algorithm, ByteView data);
std::string hex(ByteView bytes);

// A digest computed over data that arrives in pieces.
class Hasher {
  public:
    explicit Hasher(DigestAlgorithm algorithm);
    ~Hasher();
    Hasher(const Hasher &) = delete;
    Hasher &operator=(const Hasher &) = delete;

    DigestAlgorithm algorithm() const { return algorithm_; }
    void update(ByteView data);
    void update(std::string_view text);
    // The digest of everything given; the hasher starts afresh afterwards.
    Bytes finish();

  private:
    DigestAlgorithm algorithm_;
    struct State;
    std::unique_ptr<State> s_;
};

Bytes hmac(DigestAlgorithm algorithm, ByteView key, ByteView data);
// The HMAC of the pieces one after the other, as of their bytes joined.
Bytes hmac(DigestAlgorithm algorithm, ByteView key, std::initializer_list<ByteView> pieces);

}  // namespace platform::crypto
