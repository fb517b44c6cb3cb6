#pragma once
// The alert service's core (alert.h has the protocol): the alerts shown,
// each owned by the connection that posted it, answered through the control
// requests, timed out, or dropped with their poster. Everything runs on the
// server's serial queue. corvel-alertd runs one; tests run one in process.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/alert/alert.h"
#include "platform/dispatch/queue.h"
#include "platform/ipc/listener.h"

namespace platform::alert {

class AlertServer : public std::enable_shared_from_this<AlertServer> {
  public:
    // Serves peers of the listener (whose events it takes over).
    static std::shared_ptr<AlertServer> createWithListener(std::shared_ptr<ipc::Listener> listener);
    ~AlertServer();

    // Stops serving; alerts still shown end with kResponseCancel.
    void cancel();
    size_t shownCount();

    struct Private {};
    AlertServer(Private, std::shared_ptr<ipc::Listener> listener);

  private:
    struct Shown {
        std::string identifier;
        Value content;  // the post dictionary, without its operation
        std::weak_ptr<ipc::Connection> poster;
        int64_t posterPid = 0;
        uint64_t order = 0;
    };

    void serve(const std::shared_ptr<ipc::Connection> &peer);
    void handle(const std::shared_ptr<ipc::Connection> &peer, const Value &message);
    void post(const std::shared_ptr<ipc::Connection> &peer, const Value &message);
    // Ends a shown alert and tells its poster; false when there is none.
    bool end(const std::string &identifier, uint32_t response, const Value &values = {});
    void dropAlertsOf(const ipc::Connection *peer);
    void peerGone(const ipc::Connection *peer);

    std::shared_ptr<ipc::Listener> listener_;
    std::shared_ptr<dispatch::Queue> queue_;
    // On queue_.
    std::map<std::string, Shown> shown_;
    std::vector<std::shared_ptr<ipc::Connection>> peers_;
    uint64_t nextOrder_ = 0;
    bool cancelled_ = false;
};

}  // namespace platform::alert
