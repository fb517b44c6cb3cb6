#pragma once
// The twin-unlock manager: asks the paired phone to let the wrist unlock
// with it. The passcode proves itself to the key store (it must unlock the
// device bag) and goes nowhere else; the phone is asked on the relay
// service kTwinUnlockService and answers with the result, or refuses with
// kTwinUnlockErrorPhoneLocked while it is locked itself. The phone
// simulator answers these asks.
//
// The process holds the relay client entitlement with kTwinUnlockService
// among its services.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/crypto/random.h"
#include "platform/dispatch/queue.h"
#include "platform/value/error.h"

namespace platform::pairing {

inline constexpr const char *kTwinUnlockService = "com.ovrin.private.twinunlock";
inline constexpr const char *kTwinUnlockErrorDomain = "com.ovrin.twinunlock";
// The wire: {"op": "enable"} with a peer response asked; the phone answers
// {"op": "enabled", "success": bool, "code": integer when it failed}.
inline constexpr const char *kTwinUnlockOp = "op";
inline constexpr const char *kTwinUnlockOpEnable = "enable";
inline constexpr const char *kTwinUnlockOpEnabled = "enabled";
inline constexpr const char *kTwinUnlockSuccessKey = "success";
inline constexpr const char *kTwinUnlockCodeKey = "code";

enum TwinUnlockError : int64_t {
    kTwinUnlockErrorPhoneLocked = 102,
    kTwinUnlockErrorWrongPasscode = 103,  // the key store refused the passcode
    kTwinUnlockErrorNoPhone = 104,        // the ask could not reach the phone
    kTwinUnlockErrorTimedOut = 105,
};

class TwinUnlockManager {
  public:
    using Completion = std::function<void(bool success, const std::optional<Error> &error)>;
    virtual ~TwinUnlockManager() = default;
    // With the default paired device, from no existing key. The completion
    // runs once, on a queue of the manager's.
    virtual void enableUnlockWithDefaultDevicePasscodeCompletion(const crypto::SecretBytes &passcode,
                                                                 Completion completion) = 0;

    static std::shared_ptr<TwinUnlockManager> shared();
    static void setSharedForTesting(std::shared_ptr<TwinUnlockManager> manager);
};

// The paired unlock connection: pairs the wrist for unlocking with the
// phone with a passcode the key store verified, through the twin-unlock
// manager; the result reaches the delegate (weak) on the main queue.
class PUConnection;
class PUConnectionDelegate {
  public:
    virtual ~PUConnectionDelegate() = default;
    virtual void unlockConnectionDidPairForUnlockError(const std::shared_ptr<PUConnection> &connection, bool success,
                                                      const std::optional<Error> &error) = 0;
};

class PUConnection : public std::enable_shared_from_this<PUConnection> {
  public:
    std::shared_ptr<PUConnectionDelegate> delegate() const { return delegate_.lock(); }
    void setDelegate(const std::shared_ptr<PUConnectionDelegate> &d) { delegate_ = d; }
    void pairForUnlockWithPasscode(const crypto::SecretBytes &passcode);

  private:
    std::weak_ptr<PUConnectionDelegate> delegate_;
};

}  // namespace platform::pairing
