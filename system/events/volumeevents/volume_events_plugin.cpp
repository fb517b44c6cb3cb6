#include "system/events/volumeevents/volume_events_plugin.h"

#include <memory>
#include <mutex>

#include "platform/dispatch/clock.h"
#include "platform/freespace/volume_events.h"
#include "platform/log/log.h"
#include "system/events/token_actions.h"

namespace sys {

namespace {

namespace launch = platform::launch;
namespace freespace = platform::freespace;
using platform::Value;

const platform::log::Handle &logger() {
    static const auto *h = new platform::log::Handle("com.ovrin.VolumeEventsPlugin", "events");
    return *h;
}

struct TokenRecord {
    TokenRecord *next = nullptr;
    uint64_t token = 0;
    int64_t interval = 0;   // seconds; 0 none
    uint64_t lastFire = 0;  // monotonic nanoseconds; 0 never
    uint32_t mask = 0;
};

struct Context {
    launch::nbx_event_provider_t provider = nullptr;
    TokenRecord *head = nullptr;
    std::shared_ptr<freespace::VolumeEventSource> source;
};

uint64_t nowNanoseconds() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(platform::dispatch::monotonicNow().time_since_epoch()).count());
}

void volumeEvent(Context &c, uint32_t flags) {
    const Value payload = Value::Dictionary{{"_Flags", Value(static_cast<uint64_t>(flags))}};
    const uint64_t now = nowNanoseconds();
    for (TokenRecord *r = c.head; r; r = r->next) {
        const uint32_t m = flags & r->mask;
        if (!m) continue;
        if (m == freespace::kVQLowDisk && r->interval != 0) {
            if (r->interval < 0) continue;
            // Whole seconds waited, against the interval: an interval of ages
            // in nanoseconds would wrap.
            if (r->lastFire != 0 &&
                (now < r->lastFire || (now - r->lastFire) / 1000000000ull < static_cast<uint64_t>(r->interval)))
                continue;
        }
        r->lastFire = now;
        launch::nbx_event_provider_token_fire(c.provider, r->token, payload);
    }
}

// The source is made at the first callback, once per process.
void startSource(Context &c) {
    static std::once_flag once;
    std::call_once(once, [&c] {
        c.source = freespace::VolumeEventSource::create(freespace::kVQAllFlags,
                                                        launch::nbx_event_provider_get_queue(c.provider),
                                                        [&c](uint32_t flags) { volumeEvent(c, flags); });
        if (!c.source) {
            logger().error("cannot follow the volume's events");
            return;
        }
        c.source->resume();
    });
}

bool isTrue(const Value *v) { return v && v->isBool() && v->boolValue(); }

void add(Context &c, uint64_t token, const Value &descriptor) {
    auto *r = new TokenRecord;
    r->token = token;
    if (const Value *low = descriptor.get("LowDisk")) {
        if (low->isInt()) {
            r->interval = low->intValue();
            r->mask |= freespace::kVQLowDisk | freespace::kVQVeryLowDisk | freespace::kVQQuota;
        } else if (isTrue(low)) {
            r->mask |= freespace::kVQLowDisk | freespace::kVQVeryLowDisk | freespace::kVQQuota;
        }
    }
    if (const Value *veryLow = descriptor.get("VeryLowDisk"); veryLow && (isTrue(veryLow) || veryLow->isInt()))
        r->mask |= freespace::kVQVeryLowDisk | freespace::kVQQuota;
    if (isTrue(descriptor.get("NearLowDisk"))) r->mask |= freespace::kVQNearLowDisk;
    if (isTrue(descriptor.get("DesiredDisk"))) r->mask |= freespace::kVQDesiredDisk;
    r->next = c.head;
    c.head = r;
}

void remove(Context &c, uint64_t token) {
    for (TokenRecord **at = &c.head; *at; at = &(*at)->next)
        if ((*at)->token == token) {
            TokenRecord *r = *at;
            *at = r->next;
            delete r;
            return;
        }
}

}  // namespace

void VolumeEventsPlugin_callback(int action, uint64_t token, const Value *descriptor, void *context) {
    auto *c = static_cast<Context *>(context);
    if (!c) return;
    startSource(*c);
    applyTokenAction(
        action, token, descriptor, [c](uint64_t t, const Value &d) { add(*c, t, d); },
        [c](uint64_t t) { remove(*c, t); });
}

void init_VolumeEventsPlugin() {
    // Kept for the life of the process: the volume source holds it.
    static auto *context = new Context;
    context->provider = launch::nbx_event_provider_create(kVolumeEventsStream, VolumeEventsPlugin_callback, context);
    if (!context->provider) logger().error("%s cannot be served", kVolumeEventsStream);
}

}  // namespace sys
