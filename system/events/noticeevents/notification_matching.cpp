#include "system/events/noticeevents/notification_matching.h"

#include <mutex>
#include <optional>
#include <string>

#include "platform/log/log.h"
#include "platform/telephony/notification_center.h"
#include "system/events/token_actions.h"

namespace sys {

namespace {

namespace launch = platform::launch;
namespace telephony = platform::telephony;
using platform::Value;

const platform::log::Handle &logger() {
    static const auto *h = new platform::log::Handle("com.ovrin.NoticeEventsPlugin", "events");
    return *h;
}

struct TokenRecord {
    TokenRecord *next = nullptr;
    launch::nbx_event_provider_t provider = nullptr;
    uint64_t token = 0;
};

struct Context {
    launch::nbx_event_provider_t provider = nullptr;
    // The centre's deliveries read the list while the provider's queue changes it.
    std::mutex mutex;
    TokenRecord *head = nullptr;
};

std::optional<std::string> stringAt(const Value &d, const char *key) {
    const Value *v = d.get(key);
    if (!v || !v->isString()) return std::nullopt;
    return v->stringValue();
}

void add(Context &c, uint64_t token, const Value &descriptor) {
    auto *r = new TokenRecord;
    r->provider = c.provider;
    r->token = token;
    {
        std::lock_guard lock(c.mutex);
        r->next = c.head;
        c.head = r;
    }
    const auto name = stringAt(descriptor, "Name");
    if (!name) {
        logger().fault("assumption failed: the event of token %llu names no notification",
                       static_cast<unsigned long long>(token));
        return;
    }
    // The centre's objects are the process's own, never a string: a request
    // for an object is one no telephony notification matches.
    if (stringAt(descriptor, "Object")) return;
    const launch::nbx_event_provider_t provider = c.provider;
    telephony::NotificationCenter::defaultCenter().addObserver(
        *name,
        [provider, token](const platform::notify::Notification &n) {
            Value::Dictionary payload{{"Name", Value(n.name)}};
            if (n.userInfo.isDictionary()) payload["UserInfo"] = n.userInfo;
            launch::nbx_event_provider_token_fire(provider, token, Value(std::move(payload)));
        },
        r);
}

void remove(Context &c, uint64_t token) {
    TokenRecord *found = nullptr;
    {
        std::lock_guard lock(c.mutex);
        for (TokenRecord **at = &c.head; *at; at = &(*at)->next)
            if ((*at)->token == token) {
                found = *at;
                *at = found->next;
                break;
            }
    }
    if (!found) return;
    telephony::NotificationCenter::defaultCenter().removeObservers(found);
    delete found;
}

}  // namespace

void notification_matching_callback(int action, uint64_t token, const Value *descriptor, void *context) {
    auto *c = static_cast<Context *>(context);
    if (!c) return;
    applyTokenAction(
        action, token, descriptor, [c](uint64_t t, const Value &d) { add(*c, t, d); },
        [c](uint64_t t) { remove(*c, t); });
}

void init_notification_matching() {
    static auto *context = new Context;
    context->provider = launch::nbx_event_provider_create(kTelephonyMatchingStream, notification_matching_callback, context);
    if (!context->provider) logger().error("%s cannot be served", kTelephonyMatchingStream);
}

}  // namespace sys
