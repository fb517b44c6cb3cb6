#pragma once
// Inside the client library: the table behind the integer handles of
// devreg.h, and the notification port.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/devreg/devreg.h"

namespace platform::devreg::detail {

struct Object {
    virtual ~Object() = default;
    // Runs once, when the last handle reference goes.
    virtual void destroy() {}
    int refs = 1;
};

struct EntryObject : Object {
    uint64_t id = 0;
    std::string className;
    std::vector<std::string> classes;
    std::string name;
};

struct Notification;

struct IteratorObject : Object {
    std::mutex mutex;
    std::vector<Value> items;  // entry summaries
    size_t next = 0;
    std::shared_ptr<Notification> notification;  // set for a matching notification's iterator
    void destroy() override;
};

// What the library remembers of one notification, to route its events and
// to register it again after the daemon restarted.
struct Notification : std::enable_shared_from_this<Notification> {
    enum class Kind { Matching, Interest, Power };
    Kind kind = Kind::Matching;
    uint64_t token = 0;
    std::string type;  // notification or interest type
    Value matching;
    uint64_t entryID = 0;
    // Interest: the entry handle given to callbacks, on the port's queue,
    // and given back by a cancel on the releasing thread.
    std::atomic<io_object_t> service{0};
    io_object_t iterator = 0;  // matching: the notification's iterator
    IOServiceMatchingCallback matchingCallback;
    IOServiceInterestCallback interestCallback;
    std::weak_ptr<IONotificationPort> port;
    std::shared_ptr<std::atomic<uint64_t>> rootPort;  // power
    std::atomic<bool> active{true};
    std::atomic<bool> cancelled{false};
    // Appearances: the summaries of the entries delivered since the
    // registry last started that have not ended, so that those of a
    // registry that went away can be told to have ended.
    std::mutex deliveredMutex;
    std::vector<Value> delivered;

    void onEvent(const Value &event);
    bool watchesAppearances() const;
    // Notes delivered entries: an appearance's are kept, an end's are
    // dropped from the port's appearances of the same matching.
    void noteDelivered(const Value *entries);
    // Registers with the daemon; the reply's entries (matching) are queued.
    IOReturn registerWithDaemon(bool redelivering);
    void cancel();
};

struct NotificationObject : Object {
    std::shared_ptr<Notification> notification;
    void destroy() override;
};

struct ConnectObject : Object {
    uint64_t connect = 0;
    uint64_t generation = 0;
    // The root power connection of IORegisterForSystemPower.
    std::shared_ptr<std::atomic<uint64_t>> rootPort;
    void destroy() override;
};

class HandleTable {
  public:
    static HandleTable &shared();
    io_object_t add(std::shared_ptr<Object> object);
    std::shared_ptr<Object> get(io_object_t handle);
    template <class T>
    std::shared_ptr<T> getAs(io_object_t handle) {
        return std::dynamic_pointer_cast<T>(get(handle));
    }
    IOReturn retain(io_object_t handle);
    IOReturn release(io_object_t handle);

  private:
    std::mutex mutex_;
    io_object_t next_ = 1;
    std::map<io_object_t, std::shared_ptr<Object>> objects_;
};

// An entry handle made from a summary; 0 for a malformed one.
io_object_t entryHandle(const Value &summary);
std::shared_ptr<EntryObject> entryObject(io_object_t handle);

}  // namespace platform::devreg::detail

namespace platform::devreg {

class IONotificationPort : public std::enable_shared_from_this<IONotificationPort> {
  public:
    IONotificationPort();
    ~IONotificationPort();

    // Runs block where the port delivers.
    void deliver(std::function<void()> block);
    void setQueue(std::shared_ptr<dispatch::Queue> queue);
    void setRunLoop(dispatch::RunLoop *loop);
    // Deliveries wait until a queue or run loop is set: a callback that
    // answers with the handle its registration returns must not run first.
    void holdUntilTargeted();
    void add(const std::shared_ptr<detail::Notification> &notification);
    void remove(uint64_t token);
    void destroy();
    uint64_t portToken() const { return portToken_; }
    void setAsyncHandler(IOAsyncCallback handler);
    void ensureReconnectHook();
    // Takes one asynchronous message that arrived since the last one taken,
    // waiting for it unless ready() holds first (checked at each message);
    // false once the port is destroyed.
    bool takeMessage(const std::function<bool()> &ready);
    // Asynchronous messages reach the port (and are counted for
    // takeMessage) from now on.
    void ensurePortHandler();

    std::vector<std::shared_ptr<detail::Notification>> matchingNotifications();

  private:
    void releaseHeldLocked();
    // After a registry restart: the ends of the entries the last registry
    // had, to this port's watchers of ends.
    void endEntriesOfTheLastRegistry(const std::vector<std::shared_ptr<detail::Notification>> &all);

    std::mutex mutex_;
    std::shared_ptr<dispatch::Queue> queue_;
    dispatch::RunLoop *loop_ = nullptr;
    std::map<uint64_t, std::shared_ptr<detail::Notification>> notifications_;
    IOAsyncCallback async_;
    uint64_t portToken_ = 0;
    uint64_t hook_ = 0;
    bool destroyed_ = false;
    bool holding_ = false;
    bool portHandler_ = false;
    uint64_t pendingMessages_ = 0;  // arrived and not taken
    std::condition_variable messageArrived_;
    std::vector<std::function<void()>> held_;
    // Deliveries already on their way check it: none runs after destroy().
    std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);
};

}  // namespace platform::devreg
