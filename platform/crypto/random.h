#pragma once
// Secure random bytes, wiping and comparing secrets (OpenSSL's generator and
// cleanse). Namespace platform::crypto.

#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/value/value.h"

namespace platform::crypto {

using ByteView = std::span<const uint8_t>;

// Fills out from the secure generator; false when it has no entropy.
bool randomBytes(std::span<uint8_t> out);
// count fresh random bytes; empty when the generator fails (or count is 0).
Bytes randomBytes(size_t count);
// A uniformly drawn 32-bit number (0 when the generator fails).
uint32_t randomUInt32();

// Overwrites memory with zeros in a way the compiler keeps.
void wipe(void *data, size_t length);
// Zeroes the bytes, then empties the vector.
void wipe(Bytes &bytes);
void wipe(std::string &text);

// Compares in time independent of where the inputs differ (lengths are not
// secret).
bool constantTimeEqual(ByteView a, ByteView b);

// Bytes that are wiped when they go away: keys, passcodes, derived secrets.
class SecretBytes {
  public:
    SecretBytes() = default;
    explicit SecretBytes(Bytes bytes) : bytes_(std::move(bytes)) {}
    SecretBytes(ByteView bytes) : bytes_(bytes.begin(), bytes.end()) {}  // NOLINT
    ~SecretBytes() { wipe(bytes_); }
    SecretBytes(const SecretBytes &other) : bytes_(other.bytes_) {}
    SecretBytes &operator=(const SecretBytes &other);
    SecretBytes(SecretBytes &&other) noexcept : bytes_(std::move(other.bytes_)) { other.bytes_.clear(); }
    SecretBytes &operator=(SecretBytes &&other) noexcept;

    const uint8_t *data() const { return bytes_.data(); }
    uint8_t *data() { return bytes_.data(); }
    size_t size() const { return bytes_.size(); }
    bool empty() const { return bytes_.empty(); }
    ByteView view() const { return bytes_; }
    operator ByteView() const { return bytes_; }  // NOLINT
    // A plain copy; the caller wipes it.
    Bytes copy() const { return bytes_; }
    bool operator==(const SecretBytes &other) const { return constantTimeEqual(bytes_, other.bytes_); }

  private:
    Bytes bytes_;
};

}  // namespace platform::crypto
