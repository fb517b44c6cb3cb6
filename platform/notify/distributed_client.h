#pragma once
// This process's one connection to the distributed-notification relay
// (distributed_protocol.h), shared by every distributed centre. It connects
// at first use, starting the relay when none answers (broker_launch.h), and
// connects again when the relay goes away or the runtime folder changes,
// handing the relay every registration it held and the suspension. Internal
// to the notify library.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/dispatch/queue.h"
#include "platform/ipc/connection.h"
#include "platform/notify/broker_launch.h"
#include "platform/value/value.h"

namespace platform::notify::detail {

class RelayClient {
  public:
    // Called on the client's queue for each delivery to the registration:
    // the posted name, its object (none when the post gave none) and user info.
    using Delivery = std::function<void(const std::string &name, const std::optional<std::string> &object,
                                        const Value &userInfo)>;

    static RelayClient &shared();

    // A token no registration of this process has had.
    uint64_t newToken();

    // The status of named.h: kStatusOK once the relay has the registration,
    // kStatusFailed when it cannot be reached. Absent name or object: any.
    uint32_t registerToken(uint64_t token, const std::optional<std::string> &name,
                           const std::optional<std::string> &object, uint32_t options, Delivery delivery);
    void unregisterToken(uint64_t token);
    // kStatusOK once the relay has the post.
    uint32_t post(const std::string &name, const std::optional<std::string> &object, uint64_t options,
                  const Value &userInfo);
    uint32_t setSuspended(bool suspended);

  private:
    RelayClient();

    struct Registration {
        std::optional<std::string> name, object;
        uint32_t options = 0;
        Delivery delivery;
    };

    std::shared_ptr<ipc::Connection> connectLocked(bool *fresh);
    std::shared_ptr<ipc::Connection> tryConnect();
    // Sends with an acknowledgement on a connection (made when needed),
    // once more on a new one when the relay went away. replayed: the
    // message is already among what a new connection hands over.
    uint32_t sendAcknowledged(const Value &message, bool replayed);
    std::shared_ptr<ipc::Connection> current();
    void setCurrent(const std::shared_ptr<ipc::Connection> &connection);
    // Ends the connection when it is the current one; false when it is not.
    bool drop(const std::shared_ptr<ipc::Connection> &connection);
    void handleEvent(const std::weak_ptr<ipc::Connection> &from, const Value &event);
    void scheduleReconnect();
    bool hasState();

    std::shared_ptr<dispatch::Queue> queue_;
    std::shared_ptr<dispatch::Queue> acknowledgements_;

    std::mutex connectionMutex_;  // connecting, and what is sent on the connection (taken first)
    std::string runtimeDir_;
    StartAttempts attempts_;

    // The current connection, set and cleared under connectionMutex_ or by
    // the connection's own end; never held across a wait.
    std::mutex currentMutex_;
    std::shared_ptr<ipc::Connection> connection_;

    std::mutex dataMutex_;  // the registrations and the suspension
    std::map<uint64_t, Registration> registrations_;
    bool suspended_ = false;
    uint64_t nextToken_ = 1;
    ReconnectBackoff reconnect_;
};

}  // namespace platform::notify::detail
