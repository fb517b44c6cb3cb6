#pragma once
// The second-factor login code, from the prompt that takes it to the
// authentication process that waits for it.
//
// The prompt hands the code to the waiting process's service
// (kAKLoginCodeServiceName) and then posts kAKLoginCodeEnteredNotification
// across processes; the waiter reads the code it was handed when the
// notification arrives. Only a peer with kAKLoginCodeEntitlement may hand a
// code over, the code is held in memory alone (wiped when dropped) and is
// never logged or written to a file.
//
// Request: {"request": "setLoginCode", kAKLoginCodeKey: data} → {"status"}.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "platform/crypto/random.h"
#include "platform/dispatch/queue.h"
#include "platform/value/error.h"

namespace platform::authkit {

inline constexpr const char *kAKLoginCodeServiceName = "com.ovrin.authkit.login-code";
inline constexpr const char *kAKLoginCodeKey = "com.ovrin.authkit.login-code";
inline constexpr const char *kAKLoginCodeEnteredNotification = "com.ovrin.authkit.login-code-entered";
inline constexpr const char *kAKLoginCodeEntitlement = "com.ovrin.authkit.login-code.provide";
// A code longer than this is refused.
inline constexpr size_t kAKMaxLoginCodeLength = 64;

inline constexpr int kAKStatusNotEntitled = -7006;
inline constexpr int kAKStatusBadLoginCode = -7007;
inline constexpr int kAKStatusNoWaiter = -7008;  // nothing waits for a code

inline constexpr const char *kLoginCodeErrorDomain = "com.ovrin.authkit.login-code";

// The prompt's side: hands the code to the waiting service, waiting at
// most timeout for its word. False, with error (code a kAKStatus…), when
// nothing waits, the service refused it, or it did not answer.
bool AKSetLoginCode(const std::string &code, Error *error = nullptr,
                    const std::string &serviceName = kAKLoginCodeServiceName,
                    std::chrono::milliseconds timeout = std::chrono::seconds(5));
// Posts kAKLoginCodeEnteredNotification; the notify status.
uint32_t AKPostLoginCodeEntered();

// The waiting side: serves the service and hands each code to the handler,
// on queue, when the code-entered notification follows it. A notification
// with no code handed over first is ignored.
class AKLoginCodeWaiter : public std::enable_shared_from_this<AKLoginCodeWaiter> {
  public:
    using Handler = std::function<void(crypto::SecretBytes code)>;
    // Null, with error, when the service cannot be served.
    static std::shared_ptr<AKLoginCodeWaiter> create(Handler handler, std::shared_ptr<dispatch::Queue> queue,
                                                     const std::string &serviceName = kAKLoginCodeServiceName,
                                                     Error *error = nullptr);
    ~AKLoginCodeWaiter();
    // Stops serving and listening; the handler is not called afterwards.
    // Call it on any queue but the waiter's own.
    void cancel();

    struct State;
    explicit AKLoginCodeWaiter(std::shared_ptr<State> state) : s_(std::move(state)) {}

  private:
    std::shared_ptr<State> s_;
};

}  // namespace platform::authkit
