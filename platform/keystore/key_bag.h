#pragma once
// The platform's key bag library: the device lock state as callers read it,
// whether the device has been unlocked since boot, and key bags handed in as
// bytes (escrow bags) that a secret unlocks. All of it asks the key store
// (keystore.h).

#include <memory>
#include <optional>

#include "platform/crypto/random.h"
#include "platform/keystore/keystore.h"
#include "platform/value/value.h"

namespace platform::keystore {

enum DeviceLockState : int {
    kDeviceLockStateUnlocked = 0,
    kDeviceLockStateLocked = 1,
    kDeviceLockStateLocking = 2,     // locked, within the grace period
    kDeviceLockStateNoPasscode = 3,  // also when no device bag is loaded
};

// The state a lock-state word stands for.
DeviceLockState deviceLockStateOfWord(uint32_t word);
// The device bag's state; -1 when the key store cannot be asked.
int deviceLockState();
bool deviceHasBeenUnlockedSinceBoot();

// A bag loaded into the key store for as long as the object lives.
class KeyBag {
  public:
    // The bag in data (as kSelectorBagCopyData gave it); null with the
    // store's code when it refuses the bytes.
    static std::shared_ptr<KeyBag> createWithData(crypto::ByteView data, uint32_t *code = nullptr);
    // A new bag; an escrow bag (kBagTypeEscrow) carries the related bag's
    // class keys under secret.
    static std::shared_ptr<KeyBag> create(uint32_t type, int32_t relatedHandle, crypto::ByteView secret,
                                          uint32_t *code = nullptr);
    ~KeyBag();
    KeyBag(const KeyBag &) = delete;
    KeyBag &operator=(const KeyBag &) = delete;

    int32_t handle() const { return handle_; }
    uint32_t unlockWithSecret(crypto::ByteView secret);
    std::optional<Bytes> data(uint32_t *code = nullptr) const;
    uint32_t lockState(uint32_t *word) const;

  private:
    explicit KeyBag(int32_t handle) : handle_(handle) {}
    int32_t handle_;
};

}  // namespace platform::keystore
