#pragma once
// This process's one connection to the notification broker (broker.h),
// shared by named and distributed notifications. It connects at first use,
// starting the broker when none answers (broker_launch.h), and connects
// again when the broker goes away or the runtime folder changes, handing
// the broker every registration it held. Internal to the notify library.

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/dispatch/queue.h"
#include "platform/ipc/connection.h"
#include "platform/value/value.h"

namespace platform::notify::detail {

// Called on the client's queue for each event of the broker; defined by
// named.cpp and distributed.cpp.
void deliverPosted(const std::string &name);
void deliverDistributed(const std::string &name, const Value &userInfo, const std::optional<std::string> &object);

class BrokerClient {
  public:
    enum class Interest { Registered, Observed };

    static BrokerClient &shared();

    // Sends a request and gives the broker's reply, or null when the broker
    // cannot be reached (after one new connection and, when needed, a start).
    Value request(const Value &message);
    // A request's status, kStatusFailed when there was no reply.
    uint32_t requestStatus(const Value &message, Value *reply = nullptr);

    // Counted per name: the broker hears "register"/"observe" for the first
    // and "cancel"/"unobserve" for the last. Gives the broker's status.
    uint32_t addInterest(Interest kind, const std::string &name);
    void removeInterest(Interest kind, const std::string &name);

  private:
    BrokerClient();

    std::shared_ptr<ipc::Connection> connection();
    std::shared_ptr<ipc::Connection> connectLocked();
    std::shared_ptr<ipc::Connection> tryConnect();
    void dropConnection(const std::shared_ptr<ipc::Connection> &connection);
    void handleEvent(const std::weak_ptr<ipc::Connection> &from, const Value &event);
    void scheduleReconnect();
    bool hasInterests();

    std::shared_ptr<dispatch::Queue> queue_;

    std::mutex connectionMutex_;  // connecting and the current connection
    std::shared_ptr<ipc::Connection> connection_;
    std::string runtimeDir_;
    // The last start that failed, not tried again for a moment.
    std::string failedProgram_, failedRuntime_;
    std::chrono::steady_clock::time_point failedAt_;
    bool reportedMissing_ = false;

    std::mutex changeMutex_;  // one interest change at a time, in order
    std::mutex dataMutex_;    // the interest counts (taken last)
    std::map<std::string, int> registered_;
    std::map<std::string, int> observed_;
    bool reconnectScheduled_ = false;
    std::chrono::milliseconds reconnectDelay_{50};
};

}  // namespace platform::notify::detail
