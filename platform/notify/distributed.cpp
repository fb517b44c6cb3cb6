/*
 * Turns calls on a centre into requests to the process-wide RelayClient, and the relay's
 * deliveries back into handler calls on the observers' queues. Centres differ on the wire by a
 * name prefix, added when registering or posting a name and checked and stripped when a delivery
 * arrives. An observer is shared by its centre's table and by the closure RelayClient keeps, and
 * its removed flag lets either side's work see that it is gone. mutex_ guards the table alone and
 * is not held while the relay is called or a handler runs.
 */
#include "platform/notify/distributed.h"

#include <atomic>
#include <vector>

#include "platform/dispatch/backlog.h"
#include "platform/notify/distributed_client.h"
#include "platform/notify/named.h"
#include "platform/notify/registrar.h"

namespace platform::notify {
namespace {

// The status is also the error's code. Any status but the two invalid ones gets the relay text, so
// a request that timed out reads the same as a failed connection.
Error statusError(uint32_t status, std::string_view name) {
    const char *what = status == kStatusInvalidName      ? "Invalid notification name"
                       : status == kStatusInvalidRequest ? "Invalid notification request"
                                                         : "The distributed notification relay cannot be reached";
    return Error::make(kErrorDomain, status, std::string(what) + " (" + std::string(name) + ")");
}

// Between a named centre's name and a notification's name on the wire; no
// name of any centre may hold it.
constexpr char kCenterSeparator = '\x1e';

std::mutex &centersMutex() {
    static auto *m = new std::mutex;  // lives through exit
    return *m;
}
// Use it with centersMutex() held. std::less<> lets find() take a string_view without building a
// string.
std::map<std::string, DistributedCenter *, std::less<>> &centers() {
    static auto *m = new std::map<std::string, DistributedCenter *, std::less<>>;  // lives through exit
    return *m;
}

}  // namespace

struct DistributedCenter::Observer {
    std::shared_ptr<dispatch::Queue> queue;
    ObjectHandler handler;
    // Atomic because deliveries and queued blocks read it without mutex_.
    std::atomic<bool> removed{false};
};

DistributedCenter &DistributedCenter::defaultCenter() {
    static DistributedCenter *center = new DistributedCenter(std::string());  // lives through exit
    return *center;
}

DistributedCenter &DistributedCenter::centerNamed(std::string_view centerName) {
    if (centerName.empty()) return defaultCenter();
    // Held over both lookup and insertion, so two threads asking for the same new name get one
    // centre.
    std::lock_guard lock(centersMutex());
    auto &all = centers();
    auto it = all.find(centerName);
    if (it == all.end()) it = all.emplace(std::string(centerName), new DistributedCenter(std::string(centerName))).first;
    return *it->second;  // lives through exit
}

DistributedCenter::DistributedCenter(std::string name)
    : name_(std::move(name)), queue_(dispatch::Queue::createSerial("com.ovrin.platform.notify.distributed")) {}

// In centre "a" the name "b" becomes "a", the separator, "b"; the default centre sends plain "b".
std::string DistributedCenter::wireName(std::string_view name) const {
    if (name_.empty()) return std::string(name);
    std::string wire = name_;
    wire += kCenterSeparator;
    wire += name;
    return wire;
}

// The separator is refused in both parts because centre "a" with name "b", separator, "c" would
// otherwise share a wire name with centre "a", separator, "b" and name "c". isValidName judges the
// combined name. The any-name string is refused too: an observer asks for every name by giving
// none.
bool DistributedCenter::validName(std::string_view name) const {
    return name.find(kCenterSeparator) == std::string_view::npos &&
           name_.find(kCenterSeparator) == std::string::npos && isValidName(wireName(name)) &&
           name != kNotificationAnyName;
}

DistributedCenter::Token DistributedCenter::addObserver(std::string_view name,
                                                        std::shared_ptr<dispatch::Queue> queue,
                                                        Handler handler, Error *error) {
    ObjectHandler h;
    // An empty handler stays empty, so that addObserverMatching can refuse it; wrapped, it would
    // pass that check and throw when called.
    if (handler) h = [handler](const Notification &n, const std::optional<std::string> &) { handler(n); };
    return addObserverWithObject(name, std::move(queue), std::move(h), error);
}

DistributedCenter::Token DistributedCenter::addObserverWithObject(std::string_view name,
                                                                  std::shared_ptr<dispatch::Queue> queue,
                                                                  ObjectHandler handler, Error *error) {
    return addObserverMatching(std::string(name), std::nullopt, SuspensionBehavior::Coalesce, std::move(queue),
                               std::move(handler), error);
}

DistributedCenter::Token DistributedCenter::addObserverMatching(const std::optional<std::string> &name,
                                                                const std::optional<std::string> &object,
                                                                SuspensionBehavior behavior,
                                                                std::shared_ptr<dispatch::Queue> queue,
                                                                ObjectHandler handler, Error *error,
                                                                Delivery delivery) {
    const std::string shown = name ? *name : std::string(kNotificationAnyName);
    // The name is judged first, so a bad name together with an empty handler reports the name. The
    // any-object string is refused because it is what a post without an object carries on the
    // wire.
    uint32_t status = name && !validName(*name) ? kStatusInvalidName
                      : !handler || (object && *object == kNotificationAnyObject) ? kStatusInvalidRequest
                                                                                 : kStatusOK;
    if (status != kStatusOK) {
        setError(error, statusError(status, shown));
        return 0;
    }
    auto o = std::make_shared<Observer>();
    o->queue = queue ? std::move(queue) : queue_;
    o->handler = std::move(handler);
    // A named centre's any-name observer still hears only that centre's names.
    const std::string prefix = name_.empty() ? std::string() : name_ + kCenterSeparator;
    const bool atOnce = delivery == Delivery::WhenFreeAtOnce;
    // Runs on RelayClient's queue. It holds the observer itself, so it needs neither the centre's
    // table nor its lock.
    auto deliver = [o, prefix, atOnce](const std::string &wire, const std::optional<std::string> &posted,
                                       const Value &userInfo) {
        std::string local;
        if (prefix.empty()) {
            // An any-name observer of the default centre is registered without a name, so names of
            // named centres can arrive here too; the separator gives them away.
            if (wire.find(kCenterSeparator) != std::string::npos) return;
            local = wire;
        } else {
            // The prefix ends in the separator, so centre "a" does not take the names of centre
            // "ab".
            if (wire.compare(0, prefix.size(), prefix) != 0) return;
            local = wire.substr(prefix.size());
        }
        if (o->removed) return;
        auto note = std::make_shared<const Notification>(Notification{std::move(local), nullptr, userInfo, nullptr});
        dispatch::Block run = [o, note, posted] {
            // Checked again because the observer may be removed while the block waits on its
            // queue.
            if (!o->removed) o->handler(*note, posted);
        };
        if (atOnce && dispatch::runIfFree(*o->queue, run)) return;
        // Reached with run still intact, as it is moved from only here.
        o->queue->async(std::move(run));
    };
    auto &relay = detail::RelayClient::shared();
    // Tokens come from the shared client because the registrations of all centres sit in one map
    // there.
    const Token token = relay.newToken();
    {
        // In the table first: a delivery may come as soon as the relay has it.
        std::lock_guard lock(mutex_);
        observers_.emplace(token, o);
    }
    status = relay.registerToken(token, name ? std::optional<std::string>(wireName(*name)) : std::nullopt, object,
                                 static_cast<uint32_t>(behavior), std::move(deliver));
    // registerToken has already erased its own entry on failure, so only this centre's side is
    // undone.
    if (status != kStatusOK) {
        // What the relay told meanwhile and is still queued is not handled:
        // the caller hears there is no observer.
        o->removed = true;
        std::lock_guard lock(mutex_);
        observers_.erase(token);
        setError(error, statusError(status, shown));
        return 0;
    }
    return token;
}

void DistributedCenter::removeObserver(Token token) {
    {
        std::lock_guard lock(mutex_);
        auto it = observers_.find(token);
        // An unknown token, one already removed or one of another centre ends here, without a word
        // to the relay.
        if (it == observers_.end()) return;
        it->second->removed = true;
        observers_.erase(it);
    }
    // Called after mutex_ is released: it takes the connection lock, which another thread may hold
    // while waiting for the relay, and this centre's other calls would stall behind it.
    detail::RelayClient::shared().unregisterToken(token);
}

bool DistributedCenter::post(std::string_view name, const Value &userInfo, Error *error) {
    return postWithOptions(name, std::nullopt, userInfo, 0, error);
}

bool DistributedCenter::postWithObject(std::string_view name, const std::optional<std::string> &object,
                                       const Value &userInfo, Error *error) {
    return postWithOptions(name, object, userInfo, 0, error);
}

bool DistributedCenter::postWithOptions(std::string_view name, const std::optional<std::string> &object,
                                        const Value &userInfo, uint64_t options, Error *error) {
    uint32_t status = kStatusOK;
    // Checked before the relay is contacted, so an invalid post does not start it.
    if (!validName(name)) status = kStatusInvalidName;
    else if ((!userInfo.isNull() && !userInfo.isDictionary()) || (object && *object == kNotificationAnyObject))
        status = kStatusInvalidRequest;
    if (status == kStatusOK) status = detail::RelayClient::shared().post(wireName(name), object, options, userInfo);
    if (status == kStatusOK) return true;
    setError(error, statusError(status, name));
    return false;
}

bool DistributedCenter::setSuspended(bool suspended, Error *error) {
    uint32_t status = detail::RelayClient::shared().setSuspended(suspended);
    if (status == kStatusOK) return true;
    // The action stands in the name's place in the message, which then ends in "(suspend)" or
    // "(unsuspend)".
    setError(error, statusError(status, suspended ? "suspend" : "unsuspend"));
    return false;
}

}  // namespace platform::notify
