#pragma once
// The in-process notification centre: named notifications with a sender
// object and a user-info value, delivered to observers inside this process.
//
// An observer names the notification and the sender it wants; either may be
// left open (any name, any sender). It is called on its queue, or, with no
// queue, synchronously on the posting thread before post() returns.
// Observers are called in the order they were added.
//
// Removing an observer (by its token, or every observer of an owner) means
// it is not called for any delivery that has not started yet, including
// deliveries already waiting on its queue. A delivery already running on
// another thread is not waited for.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dispatch/queue.h"
#include "platform/value/value.h"

namespace platform::notify {

struct Notification {
    std::string name;
    // The sender, or null. Observers match it by address.
    std::shared_ptr<void> object;
    Value userInfo;
    // User info that is not a property list (an object of the object
    // runtime, for the object-level centre built on this one); null when none.
    std::shared_ptr<void> objectUserInfo;

    std::string description() const;
};

class Center {
  public:
    using Token = uint64_t;
    using Handler = std::function<void(const Notification &)>;

    // The process's default centre.
    static Center &defaultCenter();

    Center();
    ~Center();
    Center(const Center &) = delete;
    Center &operator=(const Center &) = delete;

    // name: empty for any name. object: null for any sender, else only
    // notifications whose sender has this address. owner: an optional tag
    // (usually the observing object) for removeObservers(owner).
    // Returns a token that is never 0.
    Token addObserver(std::optional<std::string> name, const void *object,
                      std::shared_ptr<dispatch::Queue> queue, Handler handler,
                      const void *owner = nullptr);

    void removeObserver(Token token);
    // Removes every observer added with this owner.
    void removeObservers(const void *owner);

    void post(std::string_view name, std::shared_ptr<void> object = nullptr, Value userInfo = {});
    void post(Notification notification);

  private:
    struct Observer;
    std::mutex mutex_;
    Token nextToken_ = 1;
    std::vector<std::shared_ptr<Observer>> observers_;
};

}  // namespace platform::notify
