/*
 * Client side of the store. A DynamicStore holds a State, whose call() sends one "op" request,
 * waits for the reply and turns any failure into a null Value, which the public methods pass on as
 * false, null or an empty result. Pushed "changed" events take another path: the connection's
 * event handler hands them to deliver(), which moves to the session's queue before running the
 * callback. After an interruption rewatch() sends the stored keys and patterns again. The State's
 * mutex guards its changeable fields and is released before a request is sent or the callback
 * runs.
 */
#include "platform/sysconfig/dynamic_store.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <set>

#include "platform/ipc/connection.h"
#include "platform/ipc/error_event.h"

namespace platform::sysconfig {

namespace {

// The longest a caller of call() is blocked waiting for the store. rewatch() sends asynchronously
// and does not use it.
constexpr auto kCallTimeout = std::chrono::seconds(5);

Value stringArray(const std::vector<std::string> &strings) {
    Value::Array array;
    array.reserve(strings.size());
    for (const auto &s : strings) array.emplace_back(s);
    return Value(std::move(array));
}

// A missing or non-array value gives an empty list, and elements that are not strings are skipped.
std::vector<std::string> stringsOf(const Value *value) {
    std::vector<std::string> strings;
    if (!value || !value->isArray()) return strings;
    for (const auto &v : *value->asArray())
        if (v.isString()) strings.push_back(v.stringValue());
    return strings;
}

}  // namespace

std::string SCDynamicStoreKeyCreateNetworkGlobalEntity(const std::string &domain, const std::string &entity) {
    return domain + "/Network/Global/" + entity;
}

// The domain brings its own colon: "State:", "en0" and "LinkQuality" give
// "State:/Network/Interface/en0/LinkQuality". With kSCCompAnyRegex as ifname the result is a
// pattern that matches that key for any one interface, since "[^/]+" stops at the next slash.
std::string SCDynamicStoreKeyCreateNetworkInterfaceEntity(const std::string &domain, const std::string &ifname,
                                                          const std::string &entity) {
    return domain + "/Network/Interface/" + ifname + "/" + entity;
}

std::string SCDynamicStoreKeyCreateNetworkServiceEntity(const std::string &domain, const std::string &serviceID,
                                                        const std::string &entity) {
    return domain + "/Network/Service/" + serviceID + "/" + entity;
}

struct DynamicStore::State {
    std::mutex mutex;
    std::string name;
    Callback callback;
    std::shared_ptr<dispatch::Queue> queue;  // the callback's
    std::shared_ptr<ipc::Connection> connection;
    std::vector<std::string> keys, patterns;  // watched, sent again after an interruption
    // Weak because the store owns this State; a strong pointer back would keep both alive for
    // good.
    std::weak_ptr<DynamicStore> owner;
    // Goes from true to false once, in invalidate(), and is read under the mutex.
    bool valid = true;

    // Sends one request and waits. A successful reply is a dictionary even when it carries no
    // data, so callers can take isNull() as the test for failure.
    Value call(Value::Dictionary request) {
        std::shared_ptr<ipc::Connection> c;
        {
            std::lock_guard lock(mutex);
            if (!valid) return Value();
            // The connection is copied out so that the wait happens without the mutex; otherwise a
            // slow store would hold up deliver() and invalidate() for the whole timeout.
            c = connection;
        }
        request["session"] = Value(name);
        Value reply = c->sendWithReplySync(Value(std::move(request)), kCallTimeout);
        if (ipc::isErrorEvent(reply) || !reply.isDictionary() || reply.get("error")) return Value();
        return reply;
    }

    void deliver(std::vector<std::string> changed) {
        std::shared_ptr<dispatch::Queue> q;
        {
            std::lock_guard lock(mutex);
            if (!valid || !callback || changed.empty()) return;
            q = queue;
        }
        // The block holds the store weakly, so a queued delivery does not prolong its life; once
        // locked, it stays alive until the callback returns.
        std::weak_ptr<DynamicStore> weakOwner = owner;
        q->async([weakOwner, changed] {
            auto self = weakOwner.lock();
            if (!self) return;
            Callback cb;
            {
                // Checked again here because invalidate() may have run between queueing and now.
                // The callback is copied and called after unlocking, so it may itself call methods
                // that take this non-recursive mutex.
                std::lock_guard lock(self->state_->mutex);
                if (!self->state_->valid) return;
                cb = self->state_->callback;
            }
            if (cb) cb(*self, changed);
        });
    }

    // The store came back: watch again, and tell of every key watched, as
    // any of them may have changed meanwhile. Under the launcher the store's
    // socket stays and the call waits for it; a store that is not there yet
    // is tried again, less often each time.
    void rewatch(std::chrono::milliseconds retry = std::chrono::milliseconds(100)) {
        std::shared_ptr<ipc::Connection> c;
        Value::Dictionary watch{{"op", Value("watch")}};
        std::vector<std::string> explicitKeys, watchedPatterns;
        {
            std::lock_guard lock(mutex);
            // With nothing watched there is nothing to restore. The valid check also ends the
            // chain of retries after invalidate().
            if (!valid || (keys.empty() && patterns.empty())) return;
            c = connection;
            watch["keys"] = stringArray(keys);
            watch["patterns"] = stringArray(patterns);
            watch["session"] = Value(name);
            explicitKeys = keys;
            watchedPatterns = patterns;
        }
        auto weakOwner = owner;
        c->sendWithReply(Value(std::move(watch)), nullptr, [weakOwner, c, explicitKeys, watchedPatterns,
                                                            retry](const Value &reply) {
            auto self = weakOwner.lock();
            if (!self) return;
            if (ipc::isErrorEvent(reply)) {
                // The waits run 100, 200, 400, 800, 1600, 3200 and then 5000 ms: a failure at 3200
                // gives min(6400, 5000). A new interruption starts again at 100.
                auto next = std::min(retry * 2, std::chrono::milliseconds(5000));
                c->queue()->after(retry, [weakOwner, next] {
                    if (auto again = weakOwner.lock()) again->state_->rewatch(next);
                });
                return;
            }
            // Patterns do not name keys, so the store is asked which present keys they match.
            Value::Dictionary multiple{{"op", Value("getMultiple")},
                                       {"keys", stringArray(explicitKeys)},
                                       {"patterns", stringArray(watchedPatterns)}};
            c->sendWithReply(Value(std::move(multiple)), nullptr, [weakOwner, explicitKeys](const Value &values) {
                auto self = weakOwner.lock();
                if (!self) return;
                // Explicit keys are reported even if absent now, since they may have been removed
                // meanwhile. The set names a key once when it is both listed and matched.
                std::set<std::string> changed(explicitKeys.begin(), explicitKeys.end());
                if (const Value *found = values.get("values"); found && found->isDictionary())
                    for (const auto &entry : *found->asDictionary()) changed.insert(entry.first);
                self->state_->deliver(std::vector<std::string>(changed.begin(), changed.end()));
            });
        });
    }
};

std::shared_ptr<DynamicStore> DynamicStore::create(const std::string &name, Callback callback) {
    if (name.empty() || name.size() > kMaxKeyLength) return nullptr;
    auto state = std::make_shared<State>();
    state->name = name;
    state->callback = std::move(callback);
    state->queue = dispatch::Queue::createSerial("com.ovrin.sysconfig.dynamic-store." + name);
    state->connection = ipc::Connection::createForService(kDynamicStoreService, nullptr);
    if (!state->connection) return nullptr;
    auto store = std::make_shared<DynamicStore>(state);
    state->owner = store;
    // The handler belongs to the connection, which State owns; a strong capture would close a
    // cycle and neither would be freed.
    std::weak_ptr<State> weak = state;
    state->connection->setEventHandler([weak](const Value &event) {
        auto s = weak.lock();
        if (!s) return;
        // Tested ahead of the general error check, which returns without doing anything.
        if (event == ipc::kErrorConnectionInterrupted) return s->rewatch();
        if (ipc::isErrorEvent(event)) return;
        const Value *what = event.get("event");
        if (what && what->isString() && what->stringValue() == "changed") s->deliver(stringsOf(event.get("keys")));
    });
    // Activated last, when the owner and the handler are set, because deliver() and rewatch()
    // reach the store through owner.
    state->connection->activate();
    return store;
}

DynamicStore::DynamicStore(std::shared_ptr<State> state) : state_(std::move(state)) {}

DynamicStore::~DynamicStore() { invalidate(); }

void DynamicStore::invalidate() {
    std::shared_ptr<ipc::Connection> c;
    {
        std::lock_guard lock(state_->mutex);
        if (!state_->valid) return;
        // Flipping the flag under the lock makes a second call, such as the destructor's after an
        // explicit one, return early, so the connection is cancelled once.
        state_->valid = false;
        c = state_->connection;
    }
    if (c) c->cancel();
}

bool DynamicStore::setNotificationKeys(const std::vector<std::string> &keys,
                                       const std::vector<std::string> &patterns) {
    {
        std::lock_guard lock(state_->mutex);
        // Stored before the request is sent and kept even if it fails, so a later rewatch() sends
        // the newest lists.
        state_->keys = keys;
        state_->patterns = patterns;
    }
    return !state_->call({{"op", Value("watch")}, {"keys", stringArray(keys)}, {"patterns", stringArray(patterns)}})
                .isNull();
}

// A null queue leaves the present one in place. Deliveries already queued stay on the old queue;
// later ones use the new.
void DynamicStore::setDispatchQueue(std::shared_ptr<dispatch::Queue> queue) {
    if (!queue) return;
    std::lock_guard lock(state_->mutex);
    state_->queue = std::move(queue);
}

Value DynamicStore::copyValue(const std::string &key) {
    Value reply = state_->call({{"op", Value("get")}, {"key", Value(key)}});
    const Value *value = reply.get("value");
    return value ? *value : Value();
}

Value::Dictionary DynamicStore::copyMultiple(const std::vector<std::string> &keys,
                                             const std::vector<std::string> &patterns) {
    Value reply = state_->call(
        {{"op", Value("getMultiple")}, {"keys", stringArray(keys)}, {"patterns", stringArray(patterns)}});
    const Value *values = reply.get("values");
    return values && values->isDictionary() ? *values->asDictionary() : Value::Dictionary{};
}

std::vector<std::string> DynamicStore::copyKeyList(const std::string &pattern) {
    // The reply is a temporary that lives to the end of the full expression, so the pointer from
    // get() is still valid while stringsOf() copies the strings.
    return stringsOf(state_->call({{"op", Value("list")}, {"pattern", Value(pattern)}}).get("keys"));
}

bool DynamicStore::setValue(const std::string &key, const Value &value) {
    return !state_->call({{"op", Value("set")}, {"key", Value(key)}, {"value", value}}).isNull();
}

bool DynamicStore::removeValue(const std::string &key) {
    return !state_->call({{"op", Value("remove")}, {"key", Value(key)}}).isNull();
}

bool DynamicStore::notifyValue(const std::string &key) {
    return !state_->call({{"op", Value("notify")}, {"key", Value(key)}}).isNull();
}

}  // namespace platform::sysconfig
