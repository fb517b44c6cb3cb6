#pragma once
// The server side of the network-configuration store (dynamic_store.h),
// run by corvel-networkd and by tests in process: the keys and values,
// each session's watch, and the changes pushed to the sessions that watch
// them. All of it on the queue it is made with.

#include <memory>
#include <string>
#include <vector>

#include "platform/dispatch/queue.h"
#include "platform/log/log.h"
#include "platform/value/error.h"
#include "platform/value/value.h"

namespace platform::ipc {
class Connection;
class Listener;
class PeerSet;
}  // namespace platform::ipc

namespace platform::sysconfig {

class DynamicStoreServer : public std::enable_shared_from_this<DynamicStoreServer> {
  public:
    explicit DynamicStoreServer(std::shared_ptr<dispatch::Queue> queue);
    ~DynamicStoreServer();
    DynamicStoreServer(const DynamicStoreServer &) = delete;
    DynamicStoreServer &operator=(const DynamicStoreServer &) = delete;

    // One peer's request, on the queue.
    void handle(const std::shared_ptr<ipc::Connection> &peer, const Value &message);

    // The owner's own writes (the simulated network it publishes), on the
    // queue; announced like a peer's.
    void setValue(const std::string &key, const Value &value);
    void removeValue(const std::string &key);
    Value copyValue(const std::string &key) const;
    // The sessions kept, gone peers' included until they are dropped; on the queue.
    size_t sessionCount() const;

    struct Session;

  private:
    void changed(const std::vector<std::string> &keys);

    std::shared_ptr<dispatch::Queue> queue_;
    log::Handle log_;
    Value::Dictionary values_;
    std::vector<std::unique_ptr<Session>> sessions_;
};

// Serves the store on its service for tests: the listener, its peers and
// the server. Null with error when the service cannot be listened on.
struct DynamicStoreService {
    std::shared_ptr<ipc::Listener> listener;
    std::shared_ptr<ipc::PeerSet> peers;
    std::shared_ptr<DynamicStoreServer> server;
    std::shared_ptr<dispatch::Queue> queue;
    void end();
};
std::unique_ptr<DynamicStoreService> serveDynamicStore(platform::Error *error = nullptr);

}  // namespace platform::sysconfig
