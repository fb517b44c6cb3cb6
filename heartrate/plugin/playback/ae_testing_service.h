#pragma once
// The test-playback service: the delegate of the plug-in's anonymous
// listener through which a test tool replays recorded sessions. A replay
// feeds sensor data into the controller, so only tools holding
// kPlaybackEntitlement are heard at all. Replays are not served yet: every
// connection is refused, entitled or not.

#include <memory>

#include "platform/dispatch/queue.h"
#include "platform/proxy/listener.h"

namespace heartrate {

class FerroxPlugIn;

class AETestingService : public platform::proxy::ListenerDelegate {
  public:
    AETestingService();
    ~AETestingService() override;

    void setPrimaryQueue(std::shared_ptr<platform::dispatch::Queue> queue) { primaryQueue_ = std::move(queue); }
    void setFerroxPlugIn(std::weak_ptr<FerroxPlugIn> plugIn) { ferroxPlugIn_ = std::move(plugIn); }

    bool listenerShouldAcceptNewConnection(const std::shared_ptr<platform::proxy::Listener> &listener,
                                           const std::shared_ptr<platform::proxy::Connection> &connection) override;

  private:
    std::shared_ptr<platform::dispatch::Queue> primaryQueue_;
    std::weak_ptr<FerroxPlugIn> ferroxPlugIn_;
};

}  // namespace heartrate
