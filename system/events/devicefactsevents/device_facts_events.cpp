/*
 * Serves a launch event stream on which each token holds one bulk-update registration, and passes
 * locale changes on as a notification. The provider's callback hands a token to add or remove; add
 * reads the questions, registers them, and leaves a block that fires the token when answers
 * change. The state travels as the callback's context and has no lock, so whatever touches the
 * registrations has to run on the provider's queue. The update block runs on a global queue
 * instead, and for that reason carries only copies of the provider and the token.
 */
#include "system/events/devicefactsevents/device_facts_events.h"

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "platform/devicefacts/bulk_updates.h"
#include "platform/locale/locale.h"
#include "platform/locale/locale_change.h"
#include "platform/log/log.h"
#include "platform/notify/named.h"

namespace sys {

namespace {

namespace launch = platform::launch;
namespace devicefacts = platform::devicefacts;
using platform::Value;

// Allocated once and never deleted, so logging still works while other statics are being destroyed
// at exit.
const platform::log::Handle &logger() {
    static const auto *h = new platform::log::Handle("com.ovrin.Factwell", "DeviceFactsEventsPlugin");
    return *h;
}

}  // namespace

struct DeviceFactsEvents {
    launch::nbx_event_provider_t provider = nullptr;
    std::string currentLocale;
    // -1 means no locale watch; 0 already counts as a real token when the state is destroyed.
    int localeToken = -1;
    // token → registration handle; made at the first callback, on the provider's queue.
    std::unique_ptr<std::map<uint64_t, int64_t>> registrations;
};

namespace {

}  // namespace

// The set drops duplicates and sorts: ["RegionCode", "RegionCode", 5, "DeviceName"] gives
// DeviceName, RegionCode. An empty array, or one with no strings in it, still returns a list, an
// empty one, so the caller goes on to register it; only a missing or non-array value returns
// nullopt.
std::optional<std::vector<std::string>> deviceFactsQueries(const Value &descriptor) {
    const Value *queries = descriptor.get("Queries");
    if (!queries) {
        logger().error("%s:%d: no queries specified", __FILE_NAME__, __LINE__);
        return std::nullopt;
    }
    const Value::Array *array = queries->asArray();
    if (!array) {
        logger().error("%s:%d: queries value is not an array", __FILE_NAME__, __LINE__);
        return std::nullopt;
    }
    std::set<std::string> questions;
    for (size_t i = 0; i < array->size(); ++i) {
        if (const std::string *q = (*array)[i].asString())
            questions.insert(*q);
        else
            logger().error("%s:%d: illegal query at index %zu", __FILE_NAME__, __LINE__, i);
    }
    return std::vector<std::string>(questions.begin(), questions.end());
}

namespace {

// Registers first and touches the map afterwards, so when the new registration fails, one the
// token already had stays in force.
void add(DeviceFactsEvents &e, uint64_t token, const Value &descriptor) {
    auto questions = deviceFactsQueries(descriptor);
    if (!questions) return;
    const launch::nbx_event_provider_t provider = e.provider;
    const int64_t handle = devicefacts::registerForBulkUpdates(
        *questions, Value(), platform::dispatch::Queue::global(),
        [provider, token](const Value &changed, const Value &info) {
            // A null part is left out of the payload rather than sent as a null value.
            Value::Dictionary payload;
            if (!changed.isNull()) payload["ChangedQuestions"] = changed;
            if (!info.isNull()) payload["AdditionalInfo"] = info;
            launch::nbx_event_provider_token_fire(provider, token, Value(std::move(payload)));
        });
    if (handle == -1) {
        logger().error("%s:%d: bulk-update registration failed for token %llu", __FILE_NAME__, __LINE__,
                       static_cast<unsigned long long>(token));
        return;
    }
    // A second add of the token replaces its registration.
    auto [it, inserted] = e.registrations->try_emplace(token, handle);
    // try_emplace leaves an existing entry alone, so it->second is still the old handle here. It
    // must be cancelled before being overwritten, or nothing could cancel it later and the token
    // would fire for both sets of questions.
    if (!inserted) {
        devicefacts::cancelBulkUpdates(it->second);
        it->second = handle;
    }
}

// A token without an entry, such as one whose add failed, is ignored.
void remove(DeviceFactsEvents &e, uint64_t token) {
    auto it = e.registrations->find(token);
    if (it == e.registrations->end()) return;
    devicefacts::cancelBulkUpdates(it->second);
    e.registrations->erase(it);
}

}  // namespace

void gestalt_plugin_callback(int action, uint64_t token, const Value *descriptor, void *context) {
    auto *e = static_cast<DeviceFactsEvents *>(context);
    if (!e) return;
    // Must come before the dispatch, since add and remove use the map without checking it.
    if (!e->registrations) e->registrations = std::make_unique<std::map<uint64_t, int64_t>>();
    if (action == launch::kEventProviderActionAdd) {
        // An add with no descriptor, or with one that is not a dictionary, is dropped without a
        // log line.
        if (descriptor && descriptor->isDictionary()) add(*e, token, *descriptor);
    } else if (action == launch::kEventProviderActionRemove) {
        remove(*e, token);
    } else {
        logger().error("%s:%d: unknown action %ld", __FILE_NAME__, __LINE__, static_cast<long>(action));
    }
}

size_t deviceFactsEventsRegistrations(DeviceFactsEvents &events) {
    return events.registrations ? events.registrations->size() : 0;
}

const std::string &deviceFactsEventsLocale(DeviceFactsEvents &events) { return events.currentLocale; }

// The state is allocated before the provider because its address is the callback's context. A null
// provider is only logged; the locale watch is set up all the same.
DeviceFactsEvents *createDeviceFactsEvents() {
    auto *e = new DeviceFactsEvents;
    e->provider = launch::nbx_event_provider_create(kDeviceFactsEventsStream, gestalt_plugin_callback, e);
    if (!e->provider) logger().error("%s cannot be served", kDeviceFactsEventsStream);
    e->currentLocale = platform::locale::currentLocaleIdentifier();
    // The block captures nothing, so it does not depend on the state's lifetime. It also leaves
    // currentLocale as it was read above.
    e->localeToken = platform::locale::observeCurrentLocaleDidChange(
        platform::dispatch::Queue::global(), [] { platform::notify::post(kFactwellLocaleChangedNotification); });
    return e;
}

// Walks the map without a lock, so it belongs on the provider's queue. The handles are cancelled
// before the delete because the map holds the only record of them.
void destroyDeviceFactsEvents(DeviceFactsEvents *events) {
    if (!events) return;
    if (events->localeToken >= 0) platform::notify::cancel(events->localeToken);
    if (events->registrations)
        for (const auto &[token, handle] : *events->registrations) devicefacts::cancelBulkUpdates(handle);
    delete events;
}

void init_gestalt_plugin() {
    // The static's initialiser runs once, so further calls create no second provider.
    static DeviceFactsEvents *events = createDeviceFactsEvents();
    (void)events;
}

}  // namespace sys
