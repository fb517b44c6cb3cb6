#pragma once
// The account framework's setup-assistant delegate-service interface: while
// the device is set up, the setup assistant signs the user in and lets each
// delegate service add its parameters to the request and take its part of
// the answer. Every operation is optional.

#include <functional>
#include <optional>
#include <string>

#include "platform/value/error.h"
#include "platform/value/value.h"

namespace platform::accounts {

// Where the setup assistant finds its delegate services.
inline constexpr const char *kSetupDelegatesFolder = "/System/Library/SetupAssistant/Delegates";

class AccountSetupDelegateService {
  public:
    virtual ~AccountSetupDelegateService() = default;
    virtual std::string delegateServiceIdentifier() { return {}; }
    virtual Value::Dictionary accountSetupRequestParameters() { return {}; }
    // The handler (success, error) is called at most once.
    using SetupHandler = std::function<void(bool success, const std::optional<Error> &error)>;
    virtual void completeSetupWithResponseParametersHandler(Value::Dictionary, SetupHandler handler) {
        if (handler) handler(true, std::nullopt);
    }
    virtual void setupOperationFailed() {}
};

}  // namespace platform::accounts
