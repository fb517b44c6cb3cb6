#pragma once
// The device-management profile service's passcode: whether the device has
// one, and changing it (from none, to none), which the key store does on
// the device bag (secret slot 255). The passcode is a byte string handed to
// the key store only; nothing here keeps, logs or writes it.

#include <memory>

#include "platform/crypto/random.h"
#include "platform/value/error.h"

namespace platform::managedconfig {

inline constexpr const char *kPasscodeErrorDomain = "com.ovrin.managedconfig.passcode";

class PasscodeService {
  public:
    virtual ~PasscodeService() = default;
    // The key store's answer: a device bag with a passcode.
    virtual bool isPasscodeSet() = 0;
    // An empty old or new passcode means none. False with error (the key
    // store's code) when the store refuses, as for a wrong old passcode.
    virtual bool changePasscodeFromTo(crypto::ByteView oldPasscode, crypto::ByteView newPasscode, Error *error) = 0;

    // The key store's service, unless a test put another in its place.
    static std::shared_ptr<PasscodeService> shared();
    static void setSharedForTesting(std::shared_ptr<PasscodeService> service);
};

}  // namespace platform::managedconfig
