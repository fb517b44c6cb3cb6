#pragma once
// Distributed notifications: a name, an optional string object and a
// user-info dictionary, posted in one process and delivered to the
// observers of the name in every process (the posting one too), through the
// relay globalnoticed (distributed_protocol.h), which is started on demand.
//
// Observers are called on their queue, or on the centre's own serial queue
// when none is given. A named centre is a space of names of its own: what is
// posted there reaches only the observers of the centre of the same name, in
// any process, and never those of the default centre. post() returns once
// the relay has the notification; delivery follows some time afterwards.
// Removing an observer means it is not called for any delivery that has not
// started.
//
// A process may suspend its deliveries (setSuspended): each observer's
// SuspensionBehavior then says whether its deliveries are held, merged,
// dropped or still made, until the process resumes or a post asks
// kPostDeliverImmediately.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/dispatch/queue.h"
#include "platform/notify/center.h"
#include "platform/notify/distributed_protocol.h"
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

    // 0 (and error) when the name is invalid or the relay cannot be reached.
    // These observe every object and coalesce while suspended.
    Token addObserver(std::string_view name, std::shared_ptr<dispatch::Queue> queue, Handler handler,
                      Error *error = nullptr);
    Token addObserverWithObject(std::string_view name, std::shared_ptr<dispatch::Queue> queue,
                                ObjectHandler handler, Error *error = nullptr);
    // How an observer's deliveries reach its queue: each submitted as a
    // block (Queued), or, when the queue is free, run at once on the thread
    // that took the delivery from the relay, still as a block of the queue
    // and in order, sparing a thread hand-over (WhenFreeAtOnce). The
    // relay's later deliveries to this process wait while it runs: only for
    // a handler that never waits for one of them.
    enum class Delivery { Queued, WhenFreeAtOnce };
    // Observes the name (every name of the centre when none) posted with
    // the object (any object when none).
    Token addObserverMatching(const std::optional<std::string> &name, const std::optional<std::string> &object,
                              SuspensionBehavior behavior, std::shared_ptr<dispatch::Queue> queue,
                              ObjectHandler handler, Error *error = nullptr, Delivery delivery = Delivery::Queued);
    void removeObserver(Token token);

    // userInfo is null or a dictionary.
    bool post(std::string_view name, const Value &userInfo = {}, Error *error = nullptr);
    // The same with a string object, which object handlers are given.
    bool postWithObject(std::string_view name, const std::optional<std::string> &object,
                        const Value &userInfo = {}, Error *error = nullptr);
    // With post options (kPostDeliverImmediately, kPostToAllSessions).
    bool postWithOptions(std::string_view name, const std::optional<std::string> &object, const Value &userInfo,
                         uint64_t options, Error *error = nullptr);

    // Suspends (or resumes) deliveries to this process, every centre's.
    static bool setSuspended(bool suspended, Error *error = nullptr);

  private:
    explicit DistributedCenter(std::string name);
    struct Observer;
    // The name the broker carries: a named centre's names are prefixed.
    std::string wireName(std::string_view name) const;
    bool validName(std::string_view name) const;

    std::string name_;
    std::shared_ptr<dispatch::Queue> queue_;
    std::mutex mutex_;
    std::map<Token, std::shared_ptr<Observer>> observers_;
};

}  // namespace platform::notify
