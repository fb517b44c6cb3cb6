/*
 * Turns a recipient's name into a salted hex digest, keeping its state on one serial queue.
 * Callers enter through stringDigestForName, which tries the one-entry cache, then loads the salt,
 * then hashes. While there is no salt nothing is cached, so a later call for the same name starts
 * afresh.
 */
#include "messaging/mirror/xk_tiko_cryptographer.h"

#include <cstdio>

#include "platform/crypto/digest.h"
#include "platform/keychain/keychain.h"

namespace messaging {

namespace kc = platform::keychain;
using platform::Bytes;
using platform::Value;

Value::Dictionary TikoDeviceSaltAttributes() {
    return {
        {kc::kClass, kc::kClassKey},
        {kc::kAccessible, kc::kAccessibleWhenUnlocked},
        {kc::kApplicationLabel, kTikoDeviceSaltApplicationLabel},
        {kc::kAccessGroup, kTikoDeviceSaltAccessGroup},
    };
}

std::string TikoSaltedDigest(const std::string &name, const Bytes &salt) {
    platform::crypto::Hasher hasher(platform::crypto::DigestAlgorithm::kSHA1);
    // Name first, then salt, with nothing between them: swapping the two updates would change the
    // digests.
    hasher.update(std::string_view(name));
    hasher.update(platform::crypto::ByteView(salt.data(), salt.size()));
    std::string digest;
    char piece[3];
    for (uint8_t byte : hasher.finish()) {
        // Two digits and the terminating zero just fill piece; the bytes 0a ff 00 come out as
        // "aff0".
        std::snprintf(piece, sizeof piece, "%x", static_cast<unsigned>(byte));
        digest += piece;
    }
    return digest;
}

XKTikoCryptographer &XKTikoCryptographer::sharedCryptographer() {
    static auto *shared = new XKTikoCryptographer();  // used until exit, by any thread
    return *shared;
}

XKTikoCryptographer::XKTikoCryptographer()
    : queue_(platform::dispatch::Queue::createSerial("com.ovrin.TextInput.crypto")) {}

const std::optional<Bytes> &XKTikoCryptographer::deviceSalt() {
    if (salt_) return salt_;
    Value::Dictionary query = TikoDeviceSaltAttributes();
    query[kc::kReturnData] = true;
    Value result;
    // A failed lookup leaves salt_ empty, so the next call asks the keychain again.
    if (kc::copyMatching(query, &result) == kc::kStatusSuccess && result.isData()) salt_ = *result.asData();
    return salt_;
}

std::optional<std::string> XKTikoCryptographer::stringDigestForName(const std::string &name) {
    if (name.empty()) return std::nullopt;
    std::optional<std::string> result;
    queue_->sync([&] {
        // There is one entry: asking for A, B, A hashes three times, A, A only once.
        if (cachedName_ && *cachedName_ == name) {
            result = cachedDigest_;
            return;
        }
        const auto &salt = deviceSalt();
        if (!salt) return;
        result = TikoSaltedDigest(name, *salt);
        ++computed_;
        cachedName_ = name;
        cachedDigest_ = result;
    });
    return result;
}

}  // namespace messaging
