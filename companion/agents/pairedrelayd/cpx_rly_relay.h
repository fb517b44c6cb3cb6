#pragma once
// pairedrelayd's relay: the phone asks over the relay service
// "com.ovrin.private.fusel.pairedrelayd" for a connection to a loopback TCP
// port; the relay opens a device stream named by the request's UUID,
// connects 127.0.0.1 at that port, answers {"Type": 2, "UUID"} and pumps
// bytes both ways until either side ends. Only the active paired device is
// served.
//
// Relay messages and stream completions run on the serial queue
// "CPXRLYRelayQueue"; port holds change on the hold queue (the main queue
// in the daemon), reached synchronously.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "companion/agents/pairedrelayd/cpx_connection.h"
#include "platform/dispatch/queue.h"
#include "platform/relay/rly_service.h"
#include "platform/value/value.h"

namespace companion {

inline constexpr const char *kCPXRelayServiceName = "com.ovrin.private.fusel.pairedrelayd";
inline constexpr const char *kCPXPreferenceDomain = "com.ovrin.pairedrelayd";

class CPXRLYRelay : public platform::relay::RLYServiceDelegate, public std::enable_shared_from_this<CPXRLYRelay> {
  public:
    // The maps and the queue; no relay service until openService().
    CPXRLYRelay();
    // Opens the relay service and becomes its delegate on the queue; false,
    // logged, when it cannot be opened.
    bool openService();

    const std::shared_ptr<platform::relay::RLYService> &service() const { return service_; }
    const std::shared_ptr<platform::dispatch::Queue> &queue() const { return queue_; }

    // The new hold count of the port.
    int64_t acquirePortIsLowPriority(uint32_t port, bool isLowPriority);
    int64_t releasePortIsLowPriority(uint32_t port, bool isLowPriority);
    // The hold count of a port (0 when not held).
    int64_t holdCount(uint32_t port, bool isLowPriority) const;

    // The relay identifier, or nothing when the send failed (logged).
    std::optional<std::string> sendMessageMessageDictionary(const std::shared_ptr<platform::relay::RLYService> &service,
                                                            const platform::Value &dictionary);
    void handleGenericCPXConnection(const std::shared_ptr<CPXConnection> &connection);

    // RLYServiceDelegate
    void serviceAccountIncomingDataFromIDContext(const Service &service, const Account &account,
                                                 const platform::Bytes &data, const std::string &fromID,
                                                 const Context &context) override;
    void serviceAccountIdentifierDidSendWithSuccessError(const Service &service, const Account &account,
                                                         const std::string &identifier, bool success,
                                                         const std::optional<platform::Error> &error) override;

  protected:
    // A connect request that passed its checks.
    virtual void handleConnectRequest(const Service &service, const std::string &fromID, const std::string &uuid,
                                      uint32_t port, const std::string &serviceName, const Context &context) = 0;

  private:
    std::shared_ptr<platform::relay::RLYService> service_;
    std::shared_ptr<platform::dispatch::Queue> queue_;
    mutable std::mutex mutex_;
    std::map<uint32_t, int64_t> portConnections_;
    std::map<uint32_t, int64_t> lowPriorityPortConnections_;
};

class CPXRLYRelayQuib : public CPXRLYRelay {
  public:
    // The one shared relay, made (and its service opened) on first use;
    // null when the service cannot be opened.
    static std::shared_ptr<CPXRLYRelayQuib> defaultCPXRLYRelayQuib();

    // Holds run on holdQueue (the main queue when null), synchronously:
    // each keeps one activity transaction open.
    explicit CPXRLYRelayQuib(std::shared_ptr<platform::dispatch::Queue> holdQueue = nullptr);

    int64_t acquirePort(uint32_t port);
    int64_t releasePort(uint32_t port);

    void handleRLYRelayConnectionFromIDUUIDPortServiceNameContext(const Service &service, const std::string &fromID,
                                                                  const std::string &uuid, uint32_t port,
                                                                  const std::string &serviceName,
                                                                  const Context &context);
    void handleConnectionSocketLocalPortServiceNameContext(
        const std::shared_ptr<platform::relay::RLYDeviceConnection> &connection, int socket, uint32_t port,
        const std::string &serviceName, const Context &context);

  protected:
    void handleConnectRequest(const Service &service, const std::string &fromID, const std::string &uuid,
                              uint32_t port, const std::string &serviceName, const Context &context) override;

  private:
    std::shared_ptr<platform::dispatch::Queue> holdQueue_;
};

}  // namespace companion
