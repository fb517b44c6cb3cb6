#include "platform/notify/distributed.h"

#include <atomic>
#include <vector>

#include "platform/notify/broker.h"
#include "platform/notify/broker_client.h"
#include "platform/notify/named.h"

namespace platform::notify {
namespace {

Error statusError(uint32_t status, std::string_view name) {
    const char *what = status == kStatusInvalidName      ? "Invalid notification name"
                       : status == kStatusInvalidRequest ? "Invalid notification request"
                                                         : "The notification broker cannot be reached";
    return Error::make(kErrorDomain, status, std::string(what) + " (" + std::string(name) + ")");
}

// Between a named centre's name and a notification's name on the wire; no
// name of any centre may hold it.
constexpr char kCenterSeparator = '\x1e';

std::mutex &centersMutex() {
    static auto *m = new std::mutex;  // lives through exit
    return *m;
}
std::map<std::string, DistributedCenter *, std::less<>> &centers() {
    static auto *m = new std::map<std::string, DistributedCenter *, std::less<>>;  // lives through exit
    return *m;
}

}  // namespace

struct DistributedCenter::Observer {
    std::string name;
    std::shared_ptr<dispatch::Queue> queue;
    ObjectHandler handler;
    std::atomic<bool> removed{false};
};

DistributedCenter &DistributedCenter::defaultCenter() {
    static DistributedCenter *center = new DistributedCenter(std::string());  // lives through exit
    return *center;
}

DistributedCenter &DistributedCenter::centerNamed(std::string_view centerName) {
    if (centerName.empty()) return defaultCenter();
    std::lock_guard lock(centersMutex());
    auto &all = centers();
    auto it = all.find(centerName);
    if (it == all.end()) it = all.emplace(std::string(centerName), new DistributedCenter(std::string(centerName))).first;
    return *it->second;  // lives through exit
}

DistributedCenter::DistributedCenter(std::string name)
    : name_(std::move(name)), queue_(dispatch::Queue::createSerial("com.ovrin.platform.notify.distributed")) {}

std::string DistributedCenter::wireName(std::string_view name) const {
    if (name_.empty()) return std::string(name);
    std::string wire = name_;
    wire += kCenterSeparator;
    wire += name;
    return wire;
}

bool DistributedCenter::validName(std::string_view name) const {
    return name.find(kCenterSeparator) == std::string_view::npos &&
           name_.find(kCenterSeparator) == std::string::npos && isValidName(wireName(name));
}

DistributedCenter::Token DistributedCenter::addObserver(std::string_view name,
                                                        std::shared_ptr<dispatch::Queue> queue,
                                                        Handler handler, Error *error) {
    ObjectHandler h;
    if (handler) h = [handler](const Notification &n, const std::optional<std::string> &) { handler(n); };
    return addObserverWithObject(name, std::move(queue), std::move(h), error);
}

DistributedCenter::Token DistributedCenter::addObserverWithObject(std::string_view name,
                                                                  std::shared_ptr<dispatch::Queue> queue,
                                                                  ObjectHandler handler, Error *error) {
    uint32_t status = !validName(name) ? kStatusInvalidName : !handler ? kStatusInvalidRequest : kStatusOK;
    if (status == kStatusOK)
        status = detail::BrokerClient::shared().addInterest(detail::BrokerClient::Interest::Observed, wireName(name));
    if (status != kStatusOK) {
        setError(error, statusError(status, name));
        return 0;
    }
    auto o = std::make_shared<Observer>();
    o->name = std::string(name);
    o->queue = queue ? std::move(queue) : queue_;
    o->handler = std::move(handler);
    std::lock_guard lock(mutex_);
    Token token = nextToken_++;
    observers_.emplace(token, std::move(o));
    return token;
}

void DistributedCenter::removeObserver(Token token) {
    std::shared_ptr<Observer> o;
    {
        std::lock_guard lock(mutex_);
        auto it = observers_.find(token);
        if (it == observers_.end()) return;
        o = std::move(it->second);
        observers_.erase(it);
        o->removed = true;
    }
    detail::BrokerClient::shared().removeInterest(detail::BrokerClient::Interest::Observed, wireName(o->name));
}

bool DistributedCenter::post(std::string_view name, const Value &userInfo, Error *error) {
    return postWithObject(name, std::nullopt, userInfo, error);
}

bool DistributedCenter::postWithObject(std::string_view name, const std::optional<std::string> &object,
                                       const Value &userInfo, Error *error) {
    uint32_t status = kStatusOK;
    if (!validName(name)) status = kStatusInvalidName;
    else if (!userInfo.isNull() && !userInfo.isDictionary()) status = kStatusInvalidRequest;
    if (status == kStatusOK) {
        Value request = Value::dictionary();
        request.set(kKeyRequest, kRequestPostDistributed);
        request.set(kKeyName, wireName(name));
        if (!userInfo.isNull()) request.set(kKeyUserInfo, userInfo);
        if (object) request.set(kKeyObject, *object);
        status = detail::BrokerClient::shared().requestStatus(request);
    }
    if (status == kStatusOK) return true;
    setError(error, statusError(status, name));
    return false;
}

void DistributedCenter::deliver(const std::string &name, const Value &userInfo,
                                const std::optional<std::string> &object) {
    std::vector<std::shared_ptr<Observer>> targets;
    {
        std::lock_guard lock(mutex_);
        for (const auto &[token, o] : observers_)
            if (o->name == name) targets.push_back(o);
    }
    if (targets.empty()) return;
    auto note = std::make_shared<const Notification>(Notification{name, nullptr, userInfo, nullptr});
    for (const auto &o : targets)
        o->queue->async([o, note, object] {
            if (!o->removed) o->handler(*note, object);
        });
}

namespace detail {
void deliverDistributed(const std::string &name, const Value &userInfo, const std::optional<std::string> &object) {
    const size_t cut = name.find(kCenterSeparator);
    if (cut == std::string::npos) return DistributedCenter::defaultCenter().deliver(name, userInfo, object);
    DistributedCenter *center = nullptr;
    {
        std::lock_guard lock(centersMutex());
        auto it = centers().find(std::string_view(name).substr(0, cut));
        if (it != centers().end()) center = it->second;
    }
    if (center) center->deliver(name.substr(cut + 1), userInfo, object);
}
}  // namespace detail

}  // namespace platform::notify
