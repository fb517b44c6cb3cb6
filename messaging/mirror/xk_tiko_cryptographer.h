#pragma once
// Salted digests of message recipients' names: SHA-1 over the name's UTF-8
// bytes followed by the device salt the phone sends (chatmirrord keeps it in
// the keychain), written as lower-case hexadecimal with "%x" per byte, so a
// byte below 0x10 is one digit and a digest has 20 to 40 of them.
//
// The salt is read from the keychain at first use and kept once found; the
// last name and its digest are kept so a repeated name is not hashed again.
// Everything is touched on the cryptographer's serial queue.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/dispatch/queue.h"
#include "platform/value/value.h"

namespace messaging {

// The keychain item chatmirrord writes and the cryptographer reads.
inline constexpr const char *kTikoDeviceSaltApplicationLabel = "deviceSalt";
inline constexpr const char *kTikoDeviceSaltAccessGroup = "com.ovrin.TextInput";

// The query (and, with kValueData, the attributes) of the device-salt item.
platform::Value::Dictionary TikoDeviceSaltAttributes();

class XKTikoCryptographer {
  public:
    static XKTikoCryptographer &sharedCryptographer();

    // A cryptographer of its own (the shared one lives for the process).
    XKTikoCryptographer();

    // The digest, or nothing for an empty name or while there is no salt.
    // Waits on dispatchQueue, so never call it from there.
    std::optional<std::string> stringDigestForName(const std::string &name);

    // On dispatchQueue only.
    const std::optional<platform::Bytes> &deviceSalt();

    const std::shared_ptr<platform::dispatch::Queue> &dispatchQueue() const { return queue_; }
    // The cached pair (read on dispatchQueue).
    const std::optional<std::string> &cachedRecipientName() const { return cachedName_; }
    const std::optional<std::string> &cachedRecipientDigest() const { return cachedDigest_; }
    // How many digests were computed (not taken from the cache).
    uint64_t computedDigestCount() const { return computed_; }

  private:
    std::shared_ptr<platform::dispatch::Queue> queue_;
    std::optional<platform::Bytes> salt_;
    std::optional<std::string> cachedName_, cachedDigest_;
    uint64_t computed_ = 0;
};

// The digest of name with salt, as above.
std::string TikoSaltedDigest(const std::string &name, const platform::Bytes &salt);

}  // namespace messaging
