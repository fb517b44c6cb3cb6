#pragma once
// What the URL agents share of handling a request message: the client's
// entitlement, the request and its nine options read and logged, the
// request counted in flight (a keep-alive transaction and the agent's
// fast-dormancy token), and the reply with its summary lines. Everything
// but the entitlement check runs on the agent's one serial queue.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ipc/connection.h"
#include "platform/log/log.h"
#include "platform/remoteurl/remote_url_connection.h"
#include "platform/urlload/request.h"

namespace messaging {

struct IMRemoteURLRequestHandlingConfiguration {
    // A peer passes with any one of them.
    std::vector<std::string> entitlements;
    // "%@  (%@:%d)": the entitlement name or names, process name, pid.
    std::string denyFormat = "Denying nbx connection, task does not have entitlement: %@  (%@:%d)";
    // The fast-dormancy token held while requests run.
    std::string fastDormancyToken;
    // The concurrent-connections line of the request's log.
    std::string concurrentConnectionsFormat = " concurrentConnections: %d";
    platform::log::Handle remoteLoading{"com.ovrin.Messaging", "RemoteLoading"};
};

// One decoded request message.
struct IMRemoteURLRequestMessage {
    std::optional<platform::urlload::URLRequest> request;
    platform::remoteurl::IMRemoteURLOptions options;
};

class IMRemoteURLRequestHandling {
  public:
    explicit IMRemoteURLRequestHandling(IMRemoteURLRequestHandlingConfiguration configuration);

    // The check of step 1: false (logged at fault level, the peer cancelled)
    // for a peer holding none of the entitlements.
    bool admitPeer(const std::shared_ptr<platform::ipc::Connection> &peer) const;

    // Reads and logs the message (pid for the first line).
    IMRemoteURLRequestMessage decode(const platform::Value &message, pid_t pid) const;

    // A request in flight: held until its reply is sent.
    class InFlight;
    std::shared_ptr<InFlight> begin();
    // Logs the result, sends the reply to the message on peer and ends the
    // request; answers the number in flight before it ended. boundInterface
    // is logged when given (chatfetchagent). A result moved in hands its body
    // to the reply without a copy.
    int64_t reply(const std::shared_ptr<InFlight> &request, const std::shared_ptr<platform::ipc::Connection> &peer,
                  const platform::Value &message, const std::optional<platform::urlload::URLRequest> &loaded,
                  const platform::remoteurl::IMRemoteURLOptions &options,
                  platform::remoteurl::IMRemoteURLResult result,
                  const std::optional<std::string> &boundInterface);

    int64_t inFlightCount() const { return inFlight_.load(); }
    const IMRemoteURLRequestHandlingConfiguration &configuration() const { return configuration_; }

  private:
    const IMRemoteURLRequestHandlingConfiguration configuration_;
    // Changed on the agent's queue; read from anywhere.
    std::atomic<int64_t> inFlight_{0};
};

// The name of a peer's process, for log lines.
std::string IMProcessNameOfPeer(const platform::ipc::Connection &peer);

}  // namespace messaging
