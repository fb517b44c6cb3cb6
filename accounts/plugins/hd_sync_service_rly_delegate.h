#pragma once
// IconLayoutPairStep: the icon-layout sync service's delegate in the setup
// assistant's sign-in. From the answer it signs the relay's cloud services
// in, so the home-screen layout can sync over the relay, and reports
// success a second later unless the setup failed meanwhile.

#include <atomic>
#include <optional>
#include <string>

#include "platform/accounts/setup_delegate.h"
#include "platform/log/log.h"
#include "platform/runtime/runtime.h"

namespace accounts {

namespace pa = platform::accounts;

class HDSyncServiceRLYDelegate : public platform::runtime::QFObject, public pa::AccountSetupDelegateService {
  public:
    PLATFORM_RUNTIME_CLASS(HDSyncServiceRLYDelegate, platform::runtime::QFObject)

    HDSyncServiceRLYDelegate();

    std::string delegateServiceIdentifier() override;
    platform::Value::Dictionary accountSetupRequestParameters() override;
    void completeSetupWithResponseParametersHandler(platform::Value::Dictionary parameters,
                                                    SetupHandler handler) override;
    void setupOperationFailed() override;

    // What the sign-in hands the relay; nothing without an Ovrin ID or an
    // authorization identifier.
    struct SignIn {
        std::string ovrinID;
        std::optional<std::string> token;
        platform::Value::Dictionary defaults;
        platform::Value status, handles;
    };
    static std::optional<SignIn> signInFromResponseParameters(const platform::Value::Dictionary &parameters);

    // How long the completion waits (1 s).
    static std::chrono::milliseconds completionDelay();
    static const platform::log::Handle &log();

  private:
    std::atomic<bool> _setupOperationCancelled{false};
};

}  // namespace accounts
