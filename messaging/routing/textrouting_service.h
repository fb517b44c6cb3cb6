#pragma once
// textroutingagent's IPC service: requests {"command": "route" | "expire" |
// "watchdog", "GUID", "chatGUID", "error"} from holders of
// kTextRoutingClientEntitlement (checked at every event), answered on the
// main queue with the controller's dictionary under the command's key and
// the call-back interval rounded up. 30 s after each reply the process ends
// when no request is in flight.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "platform/dispatch/queue.h"
#include "platform/ipc/connection.h"
#include "platform/ipc/listener.h"
#include "platform/value/value.h"

namespace messaging {

inline constexpr const char *kTextRoutingServiceName = "com.ovrin.textroutingagent";
inline constexpr const char *kTextRoutingClientEntitlement = "com.ovrin.private.chatcore.imdmessageservices";

// The call-back interval a reply carries: whole seconds rounded up, nothing
// for 0 or less.
std::optional<int64_t> TextRoutingCallbackInterval(double seconds);

class TextRoutingService : public std::enable_shared_from_this<TextRoutingService> {
  public:
    struct Options {
        std::shared_ptr<platform::dispatch::Queue> mainQueue;  // the main queue by default
        std::chrono::milliseconds idleDelay{30000};
        std::function<void(int status)> exit;  // std::exit by default
    };
    static std::shared_ptr<TextRoutingService> create(Options options);

    void serve(const std::shared_ptr<platform::ipc::Listener> &listener);
    void handleEvent(const std::shared_ptr<platform::ipc::Connection> &peer, const platform::Value &event);
    int32_t requestsInFlight() const { return inFlight_; }

  private:
    explicit TextRoutingService(Options options);
    void dispatchCommand(const platform::Value &request, std::function<void(platform::Value::Dictionary)> complete);
    void scheduleIdleCheck();

    Options options_;
    std::shared_ptr<platform::dispatch::Queue> work_;
    int32_t inFlight_ = 0;  // on the main queue
};

}  // namespace messaging
