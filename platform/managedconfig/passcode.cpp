/*
 * Backs the passcode service with the key store. One slot for the whole process, guarded by a
 * mutex, holds the service that shared() hands out, and a test may swap it. Whether a passcode is
 * set is read from the device lock state, and a change is passed to the key store in a single
 * call, repeated at most once.
 */
#include "platform/managedconfig/passcode.h"

#include <mutex>

#include "platform/keystore/client.h"
#include "platform/keystore/key_bag.h"

namespace platform::managedconfig {

namespace {

class KeyStorePasscodeService : public PasscodeService {
  public:
    static uint32_t change(crypto::ByteView oldPasscode, crypto::ByteView newPasscode) {
        using keystore::Argument;
        return keystore::Client::shared().call(keystore::kSelectorSecretChange,
                                               {Argument::handle(0), Argument::value(0), Argument::value(255),
                                                Argument::bytes(oldPasscode), Argument::bytes(newPasscode)});
    }
    bool isPasscodeSet() override {
        // A negative state counts as no passcode set.
        const int state = keystore::deviceLockState();
        return state >= 0 && state != keystore::kDeviceLockStateNoPasscode;
    }
    bool changePasscodeFromTo(crypto::ByteView oldPasscode, crypto::ByteView newPasscode, Error *error) override {
        // Tried as asked first. The second try needs an empty old passcode, so a wrong non-empty
        // one is refused at once and no bag is created for it.
        uint32_t code = change(oldPasscode, newPasscode);
        // A store with no device bag yet (a fresh data volume) gets one without a passcode first.
        if (code != keystore::kKeyStoreSuccess && oldPasscode.empty() &&
            keystore::deviceLockState() == keystore::kDeviceLockStateNoPasscode &&
            keystore::MKBKeyBagCreateSystem(nullptr, "/") == keystore::kKeyStoreSuccess)
            code = change(oldPasscode, newPasscode);
        if (code == keystore::kKeyStoreSuccess) return true;
        // Widened from unsigned, so a code with its top bit set stays positive.
        if (error) *error = Error(kPasscodeErrorDomain, int64_t(code));
        return false;
    }
};

std::mutex &sharedMutex() {
    static std::mutex m;
    return m;
}
std::shared_ptr<PasscodeService> &sharedSlot() {
    static auto *slot = new std::shared_ptr<PasscodeService>(std::make_shared<KeyStorePasscodeService>());
    return *slot;
}

}  // namespace

std::shared_ptr<PasscodeService> PasscodeService::shared() {
    std::lock_guard lock(sharedMutex());
    return sharedSlot();
}

void PasscodeService::setSharedForTesting(std::shared_ptr<PasscodeService> service) {
    std::lock_guard lock(sharedMutex());
    // Null puts a new key store service back. Callers holding the earlier pointer keep that
    // service alive.
    sharedSlot() = service ? std::move(service) : std::make_shared<KeyStorePasscodeService>();
}

}  // namespace platform::managedconfig
