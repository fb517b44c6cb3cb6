/*
 * Turns key store calls into answers about the device's lock state and into KeyBag objects that
 * each own one bag handle. Device questions go to handle 0 through deviceWord, and its code
 * decides the answer when there is no word: kKeyStoreNotFound counts as nothing protected,
 * anything else gives -1 or false. A bag is loaded or made first, then used through its handle,
 * and unloaded by the destructor.
 */
#include "platform/keystore/key_bag.h"

#include "platform/keystore/client.h"

namespace platform::keystore {

// The order of the tests matters: a word can carry the locked and locking bits together, so 0x9
// gives kDeviceLockStateLocking, and no passcode outranks both.
DeviceLockState deviceLockStateOfWord(uint32_t word) {
    if (word & kLockStateNoPasscode) return kDeviceLockStateNoPasscode;
    if (word & kLockStateLocking) return kDeviceLockStateLocking;
    if (word & kLockStateLocked) return kDeviceLockStateLocked;
    return kDeviceLockStateUnlocked;
}

namespace {

std::optional<uint32_t> deviceWord(uint32_t *code) {
    CallOutput out;
    *code = Client::shared().call(kSelectorGetLockState, {Argument::handle(0)}, {}, &out);
    // A successful reply without a scalar also gives nullopt, with *code still at success, so
    // callers end at -1 or false.
    if (*code != kKeyStoreSuccess || out.scalars.empty()) return std::nullopt;
    return static_cast<uint32_t>(out.scalars[0]);
}

}  // namespace

int deviceLockState() {
    uint32_t code = 0;
    auto word = deviceWord(&code);
    if (word) return deviceLockStateOfWord(*word);
    return code == kKeyStoreNotFound ? kDeviceLockStateNoPasscode : -1;
}

bool deviceHasBeenUnlockedSinceBoot() {
    uint32_t code = 0;
    auto word = deviceWord(&code);
    if (word) return (*word & kLockStateUnlockedSinceBoot) || (*word & kLockStateNoPasscode);
    // No device bag: nothing is protected.
    return code == kKeyStoreNotFound;
}

std::shared_ptr<KeyBag> KeyBag::createWithData(crypto::ByteView data, uint32_t *code) {
    CallOutput out;
    uint32_t r = Client::shared().call(kSelectorBagLoad, {}, data, &out);
    // A success without a handle becomes kKeyStoreBadReply, so scalars[0] below is read only when
    // it exists.
    if (r == kKeyStoreSuccess && out.scalars.empty()) r = kKeyStoreBadReply;
    if (code) *code = r;
    if (r != kKeyStoreSuccess) return nullptr;
    return std::shared_ptr<KeyBag>(new KeyBag(static_cast<int32_t>(out.scalars[0])));
}

std::shared_ptr<KeyBag> KeyBag::create(uint32_t type, int32_t relatedHandle, crypto::ByteView secret, uint32_t *code) {
    CallOutput out;
    uint32_t r = Client::shared().call(
        kSelectorBagCreate, {Argument::value(type), Argument::handle(relatedHandle), Argument::bytes(secret)}, {}, &out);
    if (r == kKeyStoreSuccess && out.scalars.empty()) r = kKeyStoreBadReply;
    if (code) *code = r;
    if (r != kKeyStoreSuccess) return nullptr;
    return std::shared_ptr<KeyBag>(new KeyBag(static_cast<int32_t>(out.scalars[0])));
}

// Copying is deleted, so one object unloads its handle once; a number taken from handle() must not
// outlive the object.
KeyBag::~KeyBag() { Client::shared().call(kSelectorBagUnload, {Argument::handle(handle_)}); }

uint32_t KeyBag::unlockWithSecret(crypto::ByteView secret) {
    return Client::shared().call(kSelectorUnlock, {Argument::handle(handle_), Argument::bytes(secret)});
}

std::optional<Bytes> KeyBag::data(uint32_t *code) const {
    CallOutput out;
    uint32_t r = Client::shared().call(kSelectorBagCopyData, {Argument::handle(handle_)}, {}, &out);
    if (code) *code = r;
    if (r != kKeyStoreSuccess) return std::nullopt;
    return out.structure;
}

uint32_t KeyBag::lockState(uint32_t *word) const {
    CallOutput out;
    uint32_t r = Client::shared().call(kSelectorGetLockState, {Argument::handle(handle_)}, {}, &out);
    if (r == kKeyStoreSuccess && word) *word = out.scalars.empty() ? 0 : static_cast<uint32_t>(out.scalars[0]);
    return r;
}

}  // namespace platform::keystore
