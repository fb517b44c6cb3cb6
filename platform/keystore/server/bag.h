#pragma once
// One key bag inside the key store: its class keys, wrapped for storage
// under a key derived from the passcode and the device key, and unwrapped in
// memory while they are available.
//
// Serialised form (what kSelectorBagCopyData hands out): a binary property
// list {"bag": Data, "mac": Data} whose "bag" is the property list below and
// "mac" its HMAC-SHA-256 under a key derived from the device key, so bytes
// from another device or altered bytes are refused.
//
//   {"version": 1, "uuid": String, "keysID": String, "type": UInt,
//    "salt": Data, "iterations": UInt, "passcode": Bool,
//    "wrapped": {"1": Data, …},  every class under the passcode key
//    "device": {"4": Data, …},   the always-available classes under the device key
//    "settings": {"gp": Int, "bd": Int, "mua": Int, "epp": Int, "etp": Int, "uuuid": Data},
//    "element": {"slot": UInt, "token": Data, "check": Data}}  only while bound
//
// Wrapping is AES-256-GCM with a fresh nonce; the class number and the bag's
// UUID are the associated data.

#include <map>
#include <memory>
#include <optional>

#include "platform/crypto/random.h"
#include "platform/value/value.h"

namespace platform::keystore {

using crypto::ByteView;
using crypto::SecretBytes;

struct BagSettings {
    int64_t gracePeriod = 0;        // seconds class 1 and 2 stay after a lock
    int64_t backOffDelay = 60;      // seconds of the first back-off
    int64_t maxUnlockAttempts = 0;  // failures that block the bag for good; 0 none
    int64_t escrowPasscodePeriod = 0;
    int64_t escrowTokenPeriod = 0;
    Bytes userUUID;
};

// A bag bound to the secure element: the element's slot that derives its
// secret, the reset token of that slot, and the secret's check value (an
// HMAC under a key of the device key), so a bound bag unlocks only with the
// passcode and the secret the element derives.
struct BagElement {
    uint32_t slot = 0;
    Bytes resetToken;  // 16 bytes
    Bytes check;       // 32 bytes
};

class Bag {
  public:
    enum class Phase { kUnlocked, kLocking, kLocked };

    // A new bag with fresh class keys (or the given ones) under secret.
    static std::shared_ptr<Bag> create(const SecretBytes &deviceKey, uint32_t type, ByteView secret,
                                       uint32_t iterations, const std::map<int, SecretBytes> *classKeys = nullptr,
                                       const std::string &keysID = {});
    // Empty when the bytes are malformed or not made with this device key.
    static std::shared_ptr<Bag> load(const SecretBytes &deviceKey, ByteView bytes);
    Bytes serialize(const SecretBytes &deviceKey) const;

    // The class keys a secret opens; empty when it is the wrong secret.
    std::optional<std::map<int, SecretBytes>> openWith(const SecretBytes &deviceKey, ByteView secret) const;
    // The key derived from a secret (for the stash) and its use.
    std::optional<SecretBytes> passcodeKey(const SecretBytes &deviceKey, ByteView secret) const;
    std::optional<std::map<int, SecretBytes>> openWithPasscodeKey(const SecretBytes &passcodeKey) const;
    // Wraps these class keys again under a new secret (new salt).
    bool rekey(const SecretBytes &deviceKey, const std::map<int, SecretBytes> &keys, ByteView newSecret);

    // Replaces an always-available class's key with a fresh one, so what was
    // wrapped under the old key never opens again.
    bool revokeClass(const SecretBytes &deviceKey, int protectionClass);

    // Runtime state.
    void makeAvailable(std::map<int, SecretBytes> keys);  // unlocked
    void lockPurge();                                     // class 1 and 2 gone
    bool available(int protectionClass) const { return keys_.contains(protectionClass); }
    const SecretBytes *classKey(int protectionClass) const;
    const std::map<int, SecretBytes> &availableKeys() const { return keys_; }
    bool allAvailable() const;

    const Value::Uuid &uuid() const { return uuid_; }
    const std::string &keysID() const { return keysID_; }
    uint32_t type() const { return type_; }
    bool hasPasscode() const { return hasPasscode_; }
    BagSettings &settings() { return settings_; }
    std::optional<BagElement> &element() { return element_; }
    const std::optional<BagElement> &element() const { return element_; }
    const BagSettings &settings() const { return settings_; }

    Phase phase = Phase::kLocked;
    bool unlockedSinceLoad = false;
    double graceEnds = 0;  // wall seconds, while kLocking

  private:
    Bag() = default;
    Value::Uuid uuid_;
    std::string keysID_;
    uint32_t type_ = 0;
    Bytes salt_;
    uint32_t iterations_ = 0;
    bool hasPasscode_ = false;
    std::map<int, Bytes> wrapped_, deviceWrapped_;
    BagSettings settings_;
    std::optional<BagElement> element_;
    std::map<int, SecretBytes> keys_;
};

// Classes whose keys do not wait for an unlock.
bool isAlwaysAvailableClass(int protectionClass);
// Classes dropped at a lock.
bool isLockedClass(int protectionClass);

}  // namespace platform::keystore
