#pragma once
// Accepting peers on a listening socket that this process did not bind (the
// launcher's), handing each out as an ipc::Connection like ipc::Listener
// does. It neither removes nor locks the socket's path: the launcher keeps
// both. Internal to the launch library; it goes once ipc::Listener can adopt
// a socket itself.

#include <memory>
#include <string>

#include "platform/dispatch/queue.h"
#include "platform/ipc/listener.h"

namespace platform::launch {

class AdoptedListener {
  public:
    // Takes over fd.
    AdoptedListener(int fd, std::string serviceName, std::shared_ptr<dispatch::Queue> queue);
    ~AdoptedListener();
    AdoptedListener(const AdoptedListener &) = delete;
    AdoptedListener &operator=(const AdoptedListener &) = delete;

    void setEventHandler(ipc::ListenerHandler handler);
    void activate();
    void cancel();

    struct Shared;

  private:
    std::shared_ptr<Shared> s_;
};

}  // namespace platform::launch
