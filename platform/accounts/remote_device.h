#pragma once
// The accounts service's remote-device proxy: commands about an account
// carried out on the paired phone. The prompt-user command asks the phone's
// user for the account's password; its result is the text typed.
//
// Over the relay service kRemoteDeviceService, a message
//   {"op": "command", "command", "account": {"identifier", "username",
//    "type"}, "options": dictionary}
// answered by the phone with
//   {"op": "commandResult", "success": bool, "result"?: any value,
//    "error"?: an Error's value}
// The process holds the relay client entitlement with that service. The
// result (a password) is never logged.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/accounts/account_store.h"
#include "platform/value/error.h"
#include "platform/value/value.h"

namespace platform::accounts {

inline constexpr const char *kRemoteDeviceService = "com.ovrin.private.accounts.remote";
inline constexpr const char *kRemoteDeviceCommandPromptUser = "promptUser";
inline constexpr const char *kRemoteDeviceErrorDomain = "com.ovrin.accounts.remote-device";
enum RemoteDeviceErrorCode : int64_t {
    kRemoteDeviceErrorNoPhone = 1,   // the command could not reach the phone
    kRemoteDeviceErrorTimedOut = 2,  // the phone did not answer in time
    kRemoteDeviceErrorRefused = 3,   // the phone answered failure without an error of its own
};

class RemoteDeviceProxy {
  public:
    virtual ~RemoteDeviceProxy() = default;
    using Completion = std::function<void(bool success, std::optional<Value> result, const Error &error)>;
    // The completion runs once, on a queue of the proxy's: with the phone's
    // answer, or failure when the phone cannot be reached or stays silent
    // past the time-out.
    virtual void sendCommandForAccountWithOptionsCompletion(const std::string &command, const Account &account,
                                                            const Value::Dictionary &options,
                                                            std::chrono::milliseconds timeout,
                                                            Completion completion) = 0;

    // The process's proxy (over the relay), or the one a test put in place.
    static std::shared_ptr<RemoteDeviceProxy> shared();
    static void setSharedForTesting(std::shared_ptr<RemoteDeviceProxy> proxy);
};

}  // namespace platform::accounts
