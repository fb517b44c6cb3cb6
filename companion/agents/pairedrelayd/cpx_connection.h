#pragma once
// One relayed connection: the loopback TCP socket, the device stream to the
// phone, and what ends each side. Read-only once made.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/relay/rly_types.h"

namespace companion {

class CPXConnection {
  public:
    using Completion = std::function<void()>;

    // Null, logged, without a device stream; a missing message context is
    // logged and the connection made all the same (it is then not boosted).
    static std::shared_ptr<CPXConnection>
    createWithRLYDeviceConnectionRlyMessageContextLocalSocketBridgeSocketLocalCompletionBridgeCompletionServiceNameServicePort(
        std::shared_ptr<platform::relay::RLYDeviceConnection> rlyDeviceConnection,
        std::shared_ptr<platform::relay::RLYMessageContext> rlyMessageContext, int32_t localSocket,
        int32_t bridgeSocket, Completion localCompletion, Completion bridgeCompletion, std::string serviceName,
        uint32_t servicePort);

    int32_t localSocket() const { return localSocket_; }
    int32_t bridgeSocket() const { return bridgeSocket_; }
    const Completion &localCompletion() const { return localCompletion_; }
    const Completion &bridgeCompletion() const { return bridgeCompletion_; }
    const std::string &serviceName() const { return serviceName_; }
    uint32_t servicePort() const { return servicePort_; }
    const std::shared_ptr<platform::relay::RLYDeviceConnection> &rlyDeviceConnection() const {
        return rlyDeviceConnection_;
    }
    // Held for the connection's life, so the connect request's scheduling
    // boost lasts as long.
    const std::shared_ptr<platform::relay::RLYMessageContext> &boostingMessageContext() const {
        return boostingMessageContext_;
    }

    std::string description() const;

  private:
    struct Private {};

  public:
    CPXConnection(Private, std::shared_ptr<platform::relay::RLYDeviceConnection> device,
                  std::shared_ptr<platform::relay::RLYMessageContext> context, int32_t localSocket,
                  int32_t bridgeSocket, Completion localCompletion, Completion bridgeCompletion,
                  std::string serviceName, uint32_t servicePort);

  private:
    const int32_t localSocket_;
    const int32_t bridgeSocket_;
    const Completion localCompletion_;
    const Completion bridgeCompletion_;
    const std::string serviceName_;
    const uint32_t servicePort_;
    const std::shared_ptr<platform::relay::RLYDeviceConnection> rlyDeviceConnection_;
    const std::shared_ptr<platform::relay::RLYMessageContext> boostingMessageContext_;
};

}  // namespace companion
