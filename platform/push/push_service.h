#pragma once
// corvel-pushd's service: the connections with their ports, topics and
// tokens, and the control request that pushes a message.

#include <memory>
#include <string>

#include "platform/value/error.h"

namespace platform::ipc {
class Listener;
}

namespace platform::push {

class PushService {
  public:
    // Serves the listener (already made for kPushServiceName); activate it after.
    static std::shared_ptr<PushService> create(std::shared_ptr<ipc::Listener> listener);
    void cancel();

    struct State;
    explicit PushService(std::shared_ptr<State> state) : state_(std::move(state)) {}

  private:
    std::shared_ptr<State> state_;
};

}  // namespace platform::push
