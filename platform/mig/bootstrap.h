#pragma once
// Bootstrap services: a program checks in a named service (through the
// service launcher when it was started by it: launch/check_in.h) and gets
// its receive right; a client looks the name up and gets a send right to it.
// A service's messages travel on platform/ipc connections, so its peers are
// bounded and identified as every IPC peer is (limits, audit token, the
// executable it runs); each message's trailer carries its connection's
// audit token. A message from a peer that no longer runs the executable it
// was identified by is not served, and its connection is closed.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "platform/dispatch/runloop.h"
#include "platform/mig/port.h"
#include "platform/value/error.h"

namespace platform::ipc {
class Connection;
}
namespace platform::launch {
class ServiceListener;
}

namespace platform::mig {

class ServicePort : public std::enable_shared_from_this<ServicePort> {
  public:
    // Null (with error) when the service cannot be held.
    static std::shared_ptr<ServicePort> checkIn(const std::string &serviceName, Error *error = nullptr);
    ~ServicePort();
    ServicePort(const ServicePort &) = delete;
    ServicePort &operator=(const ServicePort &) = delete;

    PortName name() const { return name_; }
    const std::string &serviceName() const { return serviceName_; }
    // Serves the service's messages through the table on the loop (one
    // source per port). Null when the service cannot be served.
    std::unique_ptr<MigSource> createSource(dispatch::RunLoop &loop, Subsystem subsystem);
    // Stops serving and gives the service up.
    void destroy();

    struct Private {};
    ServicePort(Private, std::shared_ptr<launch::ServiceListener> listener, std::string serviceName);

  private:
    std::shared_ptr<launch::ServiceListener> listener_;
    const std::string serviceName_;
    const PortName name_;
};

// A client's send right to a bootstrap service. The connection is made at
// the first call; a launched service is started by it.
class ServiceRight {
  public:
    static std::unique_ptr<ServiceRight> lookUp(const std::string &serviceName);
    ~ServiceRight();
    // As SendRight::call.
    std::optional<Message> call(const Message &request, std::chrono::milliseconds timeout,
                                KernReturn *error = nullptr);

    explicit ServiceRight(std::shared_ptr<ipc::Connection> connection) : connection_(std::move(connection)) {}

  private:
    std::shared_ptr<ipc::Connection> connection_;
};

}  // namespace platform::mig
