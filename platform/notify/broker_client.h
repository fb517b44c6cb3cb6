#pragma once
// This process's one connection to the notification broker (broker.h),
// for named notifications. It connects at first use,
// starting the broker when none answers (broker_launch.h), and connects
// again when the broker goes away or the runtime folder changes, handing
// the broker every registration it held. A name posted there before this
// process registered again, leaving its state otherwise than this process
// last saw it, is told to its handlers as a post. Internal to the notify
// library.

#include <chrono>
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

// Called on the client's queue for each post of a registered name; defined
// by named.cpp.
void deliverPosted(const std::string &name);

class BrokerClient {
  public:
    static BrokerClient &shared();

    // Sends a request and gives the broker's reply, or null when the broker
    // cannot be reached (after one new connection and, when needed, a start).
    Value request(const Value &message);
    // A request's status, kStatusFailed when there was no reply.
    uint32_t requestStatus(const Value &message, Value *reply = nullptr);

    // Counted per name: the broker hears "register" for the first and
    // "cancel" for the last. Gives the broker's status.
    uint32_t addInterest(const std::string &name);
    void removeInterest(const std::string &name);
    // The state of a registered name as this process last read or set it.
    void noteState(const std::string &name, uint64_t state);

  private:
    BrokerClient();

    std::shared_ptr<ipc::Connection> connection();
    std::shared_ptr<ipc::Connection> connectLocked();
    std::shared_ptr<ipc::Connection> tryConnect();
    void dropConnection(const std::shared_ptr<ipc::Connection> &connection);
    void handleEvent(const std::weak_ptr<ipc::Connection> &from, const Value &event);
    // Given the broker's answer to a registration made again.
    void followState(const std::string &name, const Value &registered);
    void scheduleReconnect();
    bool hasInterests();

    std::shared_ptr<dispatch::Queue> queue_;

    std::mutex connectionMutex_;  // connecting and the current connection
    std::shared_ptr<ipc::Connection> connection_;
    std::string runtimeDir_;
    StartAttempts attempts_;

    std::mutex changeMutex_;  // one interest change at a time, in order
    std::mutex dataMutex_;    // the interest counts (taken last)
    std::map<std::string, int> registered_;
    // Per registered name: its state as last seen here (unknown until then).
    std::map<std::string, std::optional<uint64_t>> seen_;
    ReconnectBackoff reconnect_;
};

}  // namespace platform::notify::detail
