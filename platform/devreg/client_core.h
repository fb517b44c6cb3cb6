#pragma once
// Inside the client library: the process's one connection to
// corvel-devregd, and the routing of what the daemon sends on it (events by
// token or port, owner requests by entry, launch events) to whoever asked.
// A new data root (tests) means a new connection and nothing routed from
// the old one.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/devreg/io_types.h"
#include "platform/dispatch/queue.h"
#include "platform/ipc/connection.h"
#include "platform/value/value.h"

namespace platform::devreg::detail {

class ClientCore {
  public:
    static ClientCore &shared();

    // The daemon's reply, or {"status": kIOReturnNotResponding} when it
    // cannot be reached in time.
    Value request(Value::Dictionary request, std::chrono::nanoseconds timeout = std::chrono::seconds(30));
    static IOReturn status(const Value &reply);
    // The request, and then, before any later event or owner request is
    // routed, then(reply): what routes them can be set up in time.
    Value requestAndThen(Value::Dictionary request, const std::function<void(const Value &reply)> &then);

    uint64_t newToken();
    // Bumped whenever the connection is lost: user clients opened before
    // are gone.
    uint64_t generation();

    using EventFn = std::function<void(const Value &event)>;
    using ReplyFn = std::function<void(Value reply)>;
    using OwnerFn = std::function<void(const Value &request, ReplyFn reply)>;
    // Handlers run on the core's queue and must hand work on quickly.
    void setTokenHandler(uint64_t token, EventFn fn);
    void removeTokenHandler(uint64_t token);
    void setPortHandler(uint64_t port, EventFn fn);
    void removePortHandler(uint64_t port);
    void setLaunchHandler(EventFn fn);
    void setOwnerHandler(uint64_t entryID, OwnerFn fn);
    void removeOwnerHandler(uint64_t entryID);
    // Runs (on the core's queue) once the daemon answers again after the
    // connection was lost.
    uint64_t addReconnectHook(std::function<void()> hook);
    void removeReconnectHook(uint64_t id);

  private:
    ClientCore();
    std::shared_ptr<ipc::Connection> connection();
    void onEvent(const std::shared_ptr<ipc::Connection> &connection, const Value &event);
    void scheduleReconnect(std::chrono::milliseconds delay);
    // dir: the root whose registry went away; a connection made since for
    // another root has registered its own clients.
    void tryReconnect(std::chrono::milliseconds delay, const std::string &dir);

    std::shared_ptr<dispatch::Queue> queue_;
    std::mutex mutex_;
    std::shared_ptr<ipc::Connection> connection_;
    bool connectionDead_ = false;
    std::string runtimeDir_;
    uint64_t nextToken_ = 1;
    uint64_t generation_ = 1;
    bool reconnectPending_ = false;
    std::string reconnectDir_;  // the root the pending reconnection is for
    // A process told it is ending registers nothing again: that would start a
    // registry the launcher is stopping.
    bool terminating_ = false;
    std::map<uint64_t, EventFn> tokens_;
    std::map<uint64_t, EventFn> ports_;
    std::map<uint64_t, OwnerFn> owners_;
    EventFn launch_;
    // Each with the generation it was last registered in: one added after
    // the registry was lost was registered with the one that answers now.
    struct Hook {
        std::function<void()> run;
        uint64_t generation = 0;
    };
    std::map<uint64_t, Hook> hooks_;
};

}  // namespace platform::devreg::detail
