#pragma once
// Distributed notifications: a name and a user-info dictionary, posted in one
// process and delivered to the observers of the name in every process
// (the posting one too), through the broker (broker.h).
//
// Observers are called on their queue, or on the centre's own serial queue
// when none is given. post() returns once the broker has handed the
// notification on; delivery follows some time afterwards. Removing an
// observer means it is not called for any delivery that has not started.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/dispatch/queue.h"
#include "platform/notify/center.h"
#include "platform/value/error.h"
#include "platform/value/value.h"

namespace platform::notify {

inline constexpr const char *kErrorDomain = "com.ovrin.platform.notify";
// Error codes in kErrorDomain carry the Status of named.h.

class DistributedCenter {
  public:
    using Token = uint64_t;
    // The Notification has no object.
    using Handler = Center::Handler;

    static DistributedCenter &defaultCenter();

    // 0 (and error) when the name is invalid or the broker cannot be reached.
    Token addObserver(std::string_view name, std::shared_ptr<dispatch::Queue> queue, Handler handler,
                      Error *error = nullptr);
    void removeObserver(Token token);

    // userInfo is null or a dictionary.
    bool post(std::string_view name, const Value &userInfo = {}, Error *error = nullptr);

    // Called by the broker connection for each delivered notification.
    void deliver(const std::string &name, const Value &userInfo);

  private:
    DistributedCenter();
    struct Observer;

    std::shared_ptr<dispatch::Queue> queue_;
    std::mutex mutex_;
    Token nextToken_ = 1;
    std::map<Token, std::shared_ptr<Observer>> observers_;
};

}  // namespace platform::notify
