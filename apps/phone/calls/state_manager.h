#pragma once
// Turns the telephony service's call notifications into call snapshots,
// each built and handed to the delegate on the main thread. Inside the
// phone app one call centre, bound to the main queue, lives while the app
// is active (the application object makes and drops it); elsewhere the
// platform's shared centre is used.

#include <memory>

#include "apps/phone/calls/call_configuration.h"
#include "platform/telephony/call_center.h"

namespace apps {

inline constexpr const char *TPHStateManagerSharedCallCenterRegistered = "TPHStateManagerSharedCallCenterRegistered";

class TPHStateManager;

class TPHStateManagerDelegate {
  public:
    virtual ~TPHStateManagerDelegate() = default;
    virtual void stateManagerCallConfigurationUpdated(TPHStateManager &manager,
                                                      std::shared_ptr<TPHCallConfiguration> configuration) = 0;
};

class TPHStateManager : public std::enable_shared_from_this<TPHStateManager> {
  public:
    // Observes the call notifications and asks the centre for a first
    // snapshot (none when there is no centre).
    static std::shared_ptr<TPHStateManager> initWithDelegate(std::weak_ptr<TPHStateManagerDelegate> delegate);
    ~TPHStateManager();

    std::shared_ptr<TPHStateManagerDelegate> delegate() const { return delegate_.lock(); }
    void handleStateChanged(const platform::notify::Notification &notification);

    static std::shared_ptr<TPHCallConfiguration> currentCallConfigurationWithSource(
        std::shared_ptr<TPHCallConfigurationChangeSource> source);
    static std::shared_ptr<platform::telephony::TUCallCenter> sharedCallCenter();
    static void initializeSharedCallCenter();
    static void clearSharedCallCenter();
    static bool _isInCallsAppApp();

  private:
    TPHStateManager() = default;
    void deliver(std::shared_ptr<TPHCallConfigurationChangeSource> source);

    std::weak_ptr<TPHStateManagerDelegate> delegate_;
};

}  // namespace apps
