#pragma once
// The shell service's side of alternate system apps (alternate_system_app.h):
// each app a peer activates runs as a child of the service, watched through
// its pidfd; its end is told to that peer. Runs on the server's queue.

#include <sys/types.h>

#include <map>
#include <memory>
#include <string>

#include "platform/dispatch/queue.h"
#include "platform/ipc/connection.h"

namespace platform::shell {

class AlternateAppHost : public std::enable_shared_from_this<AlternateAppHost> {
  public:
    explicit AlternateAppHost(std::shared_ptr<dispatch::Queue> queue) : queue_(std::move(queue)) {}
    ~AlternateAppHost();
    // Answers "alternateAppActivate" and "alternateAppTerminate".
    void handle(const std::shared_ptr<ipc::Connection> &peer, const std::string &type, const Value &message,
                Value reply);
    void peerGone(const ipc::Connection *peer);
    // Ends every app at once (the service stops).
    void stopAll();

  private:
    struct Running {
        pid_t pid = 0;
        int pidfd = -1;
        std::weak_ptr<ipc::Connection> owner;
        uint64_t generation = 0;
        bool terminating = false;
    };
    void ended(const ipc::Connection *owner, const std::string &bundleID, uint64_t generation, int status);
    void stop(Running &app);

    std::shared_ptr<dispatch::Queue> queue_;
    std::map<std::pair<const ipc::Connection *, std::string>, Running> apps_;
    uint64_t generations_ = 0;
};

}  // namespace platform::shell
