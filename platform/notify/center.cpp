/*
 * Delivers notifications within the process to the observers whose filters match. Observers are
 * listed in order of registration under mutex_; a post copies the matching ones out and releases
 * the lock before calling them, so a handler may itself add, remove or post. Observers with a
 * queue are called there, the others on the posting thread before post returns.
 */
#include "platform/notify/center.h"

#include <algorithm>
#include <atomic>

#include "platform/base/format.h"

namespace platform::notify {

struct Center::Observer {
    Token token = 0;
    std::optional<std::string> name;
    const void *object = nullptr;
    const void *owner = nullptr;
    std::shared_ptr<dispatch::Queue> queue;
    Handler handler;
    // Set under mutex_ but read without it during delivery, hence atomic. It stops calls not yet
    // begun; removal does not wait for a running handler.
    std::atomic<bool> removed{false};

    // An unset filter matches everything. Objects are compared by address, so an observer with an
    // object never matches a post without one.
    bool matches(const Notification &n) const {
        return (!name || *name == n.name) && (!object || object == n.object.get());
    }
};

std::string Notification::description() const {
    return platform::format("<Notification %s object=%p userInfo=%@>", name, object.get(), userInfo);
}

Center &Center::defaultCenter() {
    static Center *center = new Center;  // outlives static destructors that still post
    return *center;
}

Center::Center() = default;
Center::~Center() = default;

Center::Token Center::addObserver(std::optional<std::string> name, const void *object,
                                  std::shared_ptr<dispatch::Queue> queue, Handler handler,
                                  const void *owner) {
    auto o = std::make_shared<Observer>();
    // An empty name is stored as none, and so matches every name.
    if (name && !name->empty()) o->name = std::move(name);
    o->object = object;
    o->owner = owner;
    o->queue = std::move(queue);
    o->handler = std::move(handler);
    std::lock_guard lock(mutex_);
    o->token = nextToken_++;
    observers_.push_back(o);
    return o->token;
}

void Center::removeObserver(Token token) {
    std::lock_guard lock(mutex_);
    std::erase_if(observers_, [&](const std::shared_ptr<Observer> &o) {
        if (o->token != token) return false;
        o->removed = true;
        return true;
    });
}

void Center::removeObservers(const void *owner) {
    // Null stands for no owner; without this check it would remove every observer registered
    // without one.
    if (!owner) return;
    std::lock_guard lock(mutex_);
    std::erase_if(observers_, [&](const std::shared_ptr<Observer> &o) {
        if (o->owner != owner) return false;
        o->removed = true;
        return true;
    });
}

void Center::post(std::string_view name, std::shared_ptr<void> object, Value userInfo) {
    post(Notification{std::string(name), std::move(object), std::move(userInfo), nullptr});
}

void Center::post(Notification notification) {
    // Shared ownership keeps an observer alive through delivery even if it is removed meanwhile.
    std::vector<std::shared_ptr<Observer>> targets;
    {
        std::lock_guard lock(mutex_);
        for (const auto &o : observers_)
            if (o->matches(notification)) targets.push_back(o);
    }
    if (targets.empty()) return;
    // One notification serves all handlers and holds its object until the last queued block is
    // gone.
    auto shared = std::make_shared<const Notification>(std::move(notification));
    for (const auto &o : targets) {
        if (o->queue) {
            o->queue->async([o, shared] {
                // Checked when the block runs, as removal may have come after queueing.
                if (!o->removed) o->handler(*shared);
            });
        } else if (!o->removed) {
            o->handler(*shared);
        }
    }
}

}  // namespace platform::notify
