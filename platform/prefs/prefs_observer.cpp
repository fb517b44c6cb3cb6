/*
 * Turns a domain-wide change notification into calls about one key. The registry holds each
 * observation under its handle; the notification reaches it through a weak reference and, on the
 * caller's queue, it reads the key again and tells the observer if the value differs from the last
 * one told. The value is read at delivery, so several quick writes may be told as one.
 */
#include "platform/prefs/prefs_observer.h"

#include <atomic>
#include <map>
#include <mutex>
#include <string>

#include "platform/log/log.h"
#include "platform/notify/named.h"
#include "platform/prefs/prefs.h"

namespace platform::prefs {

namespace {

const log::Handle &logger() {
    static const log::Handle *h = new log::Handle("com.ovrin.platform.prefs", "observe");
    return *h;
}

struct Observation {
    std::string domain, key;
    KeyObserver observer;
    std::atomic<bool> live{true};
    bool heard = false;  // touched on the observer's queue only
    Value last;
    int token = -1;

    void deliver() {
        if (!live) return;
        Value now = copyValue(domain, key);
        // `last` starts as null, so without `heard` an absent key's first null would look already
        // told.
        if (heard && now == last) return;
        heard = true;
        last = now;
        observer(now);
    }
};

struct Registry {
    std::mutex mutex;
    uint64_t next = 1;
    std::map<uint64_t, std::shared_ptr<Observation>> observations;
};

Registry &registry() {
    static Registry *r = new Registry;
    return *r;
}

}  // namespace

uint64_t addKeyObserver(std::string_view domain, std::string_view key, std::shared_ptr<dispatch::Queue> queue,
                        KeyObserver observer) {
    if (!isValidDomain(domain) || key.empty() || !queue || !observer) return 0;
    auto o = std::make_shared<Observation>();
    o->domain = std::string(domain);
    o->key = std::string(key);
    o->observer = std::move(observer);
    std::weak_ptr<Observation> weak = o;
    // Registered before the first read is queued, so a write that falls between the two still
    // brings a delivery.
    const uint32_t status = notify::registerDispatch(changedNotificationName(domain), &o->token, queue, [weak](int) {
        if (auto live = weak.lock()) live->deliver();
    });
    if (status != notify::kStatusOK)
        logger().error("cannot hear changes of %s in %s (status %u): only its value now is told", o->key, o->domain,
                       status);
    queue->async([o] { o->deliver(); });
    std::lock_guard lock(registry().mutex);
    const uint64_t handle = registry().next++;
    registry().observations[handle] = o;
    return handle;
}

void removeKeyObserver(uint64_t handle) {
    std::shared_ptr<Observation> o;
    {
        std::lock_guard lock(registry().mutex);
        auto it = registry().observations.find(handle);
        if (it == registry().observations.end()) return;
        o = it->second;
        registry().observations.erase(it);
    }
    // Cleared before cancelling, so a delivery still waiting in the queue returns without calling
    // the observer.
    o->live = false;
    if (o->token >= 0) notify::cancel(o->token);
}

}  // namespace platform::prefs
