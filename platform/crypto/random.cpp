#include "platform/crypto/random.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <climits>

namespace platform::crypto {

bool randomBytes(std::span<uint8_t> out) {
    size_t done = 0;
    while (done < out.size()) {
        const int chunk = static_cast<int>(std::min<size_t>(out.size() - done, INT_MAX));
        if (RAND_bytes(out.data() + done, chunk) != 1) return false;
        done += static_cast<size_t>(chunk);
    }
    return true;
}

Bytes randomBytes(size_t count) {
    Bytes out(count);
    if (!randomBytes(std::span<uint8_t>(out))) return {};
    return out;
}

uint32_t randomUInt32() {
    uint32_t v = 0;
    if (!randomBytes(std::span<uint8_t>(reinterpret_cast<uint8_t *>(&v), sizeof v))) return 0;
    return v;
}

void wipe(void *data, size_t length) {
    if (data && length) OPENSSL_cleanse(data, length);
}

void wipe(Bytes &bytes) {
    wipe(bytes.data(), bytes.size());
    bytes.clear();
}

void wipe(std::string &text) {
    wipe(text.data(), text.size());
    text.clear();
}

bool constantTimeEqual(ByteView a, ByteView b) {
    if (a.size() != b.size()) return false;
    if (a.empty()) return true;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

SecretBytes &SecretBytes::operator=(const SecretBytes &other) {
    if (this != &other) {
        wipe(bytes_);
        bytes_ = other.bytes_;
    }
    return *this;
}

SecretBytes &SecretBytes::operator=(SecretBytes &&other) noexcept {
    if (this != &other) {
        wipe(bytes_);
        bytes_ = std::move(other.bytes_);
        other.bytes_.clear();
    }
    return *this;
}

}  // namespace platform::crypto
