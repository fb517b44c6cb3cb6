/*
 * Builds the record of one relayed connection, refusing it without a device stream, and gives it a
 * one-line text for logs.
 */
#include "companion/agents/pairedrelayd/cpx_connection.h"

#include "companion/agents/pairedrelayd/cpx_logging.h"

namespace companion {

// Public because std::make_shared has to call it; the private tag type marks it as the factory's.
// The fields are const, so everything is set here.
CPXConnection::CPXConnection(Private, std::shared_ptr<platform::relay::RLYDeviceConnection> device,
                             std::shared_ptr<platform::relay::RLYMessageContext> context, int32_t localSocket,
                             int32_t bridgeSocket, Completion localCompletion, Completion bridgeCompletion,
                             std::string serviceName, uint32_t servicePort)
    : localSocket_(localSocket),
      bridgeSocket_(bridgeSocket),
      localCompletion_(std::move(localCompletion)),
      bridgeCompletion_(std::move(bridgeCompletion)),
      serviceName_(std::move(serviceName)),
      servicePort_(servicePort),
      rlyDeviceConnection_(std::move(device)),
      boostingMessageContext_(std::move(context)) {}

std::shared_ptr<CPXConnection>
CPXConnection::createWithRLYDeviceConnectionRlyMessageContextLocalSocketBridgeSocketLocalCompletionBridgeCompletionServiceNameServicePort(
    std::shared_ptr<platform::relay::RLYDeviceConnection> rlyDeviceConnection,
    std::shared_ptr<platform::relay::RLYMessageContext> rlyMessageContext, int32_t localSocket, int32_t bridgeSocket,
    Completion localCompletion, Completion bridgeCompletion, std::string serviceName, uint32_t servicePort) {
    // Neither completion is called and neither socket closed on this path, so ending both sides
    // stays with the caller.
    if (!rlyDeviceConnection) {
        CPX_LOG(3, "rlyDeviceConnection cannot be nil!");
        return nullptr;
    }
    // The null context is stored as it is, so boostingMessageContext() can return null.
    if (!rlyMessageContext) CPX_LOG(4, "rlyMessageContext was unexpectedly nil. This connection will not be boosted");
    return std::make_shared<CPXConnection>(Private{}, std::move(rlyDeviceConnection), std::move(rlyMessageContext),
                                           localSocket, bridgeSocket, std::move(localCompletion),
                                           std::move(bridgeCompletion), std::move(serviceName), servicePort);
}

// Service "sync" on port 80 with sockets 7 and 9 gives "<CPXConnection sync(80) local 7 bridge
// 9>".
std::string CPXConnection::description() const {
    return platform::format("<CPXConnection %s(%u) local %d bridge %d>", serviceName_, servicePort_, localSocket_,
                            bridgeSocket_);
}

}  // namespace companion
