#pragma once
// Distributed notifications: a name and a user-info dictionary, posted in one
// process and delivered to the observers of the name in every process
// (the posting one too), through the broker (broker.h).
//
// Observers are called on their queue, or on the centre's own serial queue
// when none is given. A named centre is a space of names of its own: what is
// posted there reaches only the observers of the centre of the same name, in
// any process, and never those of the default centre. post() returns once the broker has handed the
// notification on; delivery follows some time afterwards. Removing an
// observer means it is not called for any delivery that has not started.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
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
    // With the poster's string object, when it gave one (postWithObject).
    using ObjectHandler = std::function<void(const Notification &, const std::optional<std::string> &object)>;

    static DistributedCenter &defaultCenter();
    // The centre of that name (the same object at every call); an empty name
    // is the default centre.
    static DistributedCenter &centerNamed(std::string_view centerName);
    const std::string &name() const { return name_; }

    // 0 (and error) when the name is invalid or the broker cannot be reached.
    Token addObserver(std::string_view name, std::shared_ptr<dispatch::Queue> queue, Handler handler,
                      Error *error = nullptr);
    Token addObserverWithObject(std::string_view name, std::shared_ptr<dispatch::Queue> queue,
                                ObjectHandler handler, Error *error = nullptr);
    void removeObserver(Token token);

    // userInfo is null or a dictionary.
    bool post(std::string_view name, const Value &userInfo = {}, Error *error = nullptr);
    // The same with a string object, which object handlers are given.
    bool postWithObject(std::string_view name, const std::optional<std::string> &object,
                        const Value &userInfo = {}, Error *error = nullptr);

    // Called by the broker connection for each delivered notification.
    void deliver(const std::string &name, const Value &userInfo,
                 const std::optional<std::string> &object = std::nullopt);

  private:
    explicit DistributedCenter(std::string name);
    struct Observer;
    // The name the broker carries: a named centre's names are prefixed.
    std::string wireName(std::string_view name) const;
    bool validName(std::string_view name) const;

    std::string name_;
    std::shared_ptr<dispatch::Queue> queue_;
    std::mutex mutex_;
    Token nextToken_ = 1;
    std::map<Token, std::shared_ptr<Observer>> observers_;
};

}  // namespace platform::notify
