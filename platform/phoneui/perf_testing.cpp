/*
 * Writes performance time points to the log and keeps them in a bounded list in the process. A
 * time point first checks the main bundle's preferences, then stamps its dictionary and hands it
 * to the logger; calling the logger directly skips that check. One mutex guards the list for
 * writing, reading and clearing.
 */
#include "platform/phoneui/perf_testing.h"

#include <chrono>
#include <deque>
#include <mutex>

#include "platform/bundle/bundle.h"
#include "platform/log/log.h"
#include "platform/prefs/prefs.h"
#include "platform/ui/graphics.h"

namespace platform::phoneui {

namespace {

const log::Handle &perfLog() {
    static const log::Handle *h = new log::Handle("com.ovrin.phoneui", "perf");
    return *h;
}

struct Kept {
    std::mutex mutex;
    std::deque<std::pair<std::string, Value::Dictionary>> entries;
};
Kept &kept() {
    // Never freed, so the list and its mutex stay usable while static objects are destroyed at
    // exit.
    static Kept *k = new Kept;
    return *k;
}

}  // namespace

void TPHPerfTestingUtil::LogDictionaryForKey(const Value::Dictionary &dictionary, const std::string &key) {
    perfLog().notice("%s %@", key, Value(dictionary).description());
    Kept &k = kept();
    std::lock_guard lock(k.mutex);
    k.entries.emplace_back(key, dictionary);
    while (k.entries.size() > kMaxKept) k.entries.pop_front();
}

std::vector<std::pair<std::string, Value::Dictionary>> TPHPerfTestingUtil::loggedDictionaries() {
    Kept &k = kept();
    std::lock_guard lock(k.mutex);
    return {k.entries.begin(), k.entries.end()};
}

void TPHPerfTestingUtil::resetLoggedDictionaries() {
    Kept &k = kept();
    std::lock_guard lock(k.mutex);
    k.entries.clear();
}

bool TPHPerformanceTestingEnabled() {
    auto bundle = bundle::Bundle::bundleWithPath(ui::mainBundlePath());
    const std::string domain = bundle ? bundle->bundleIdentifier() : std::string();
    if (domain.empty()) return false;
    // Only the type counts: a boolean or a number under the key leaves the run off.
    return prefs::copyValue(domain, kTPHPerformanceTestingEnabledKey).isString();
}

void TPHPerformanceTestTimePoint(const std::string &key, Value::Dictionary extra) {
    if (!TPHPerformanceTestingEnabled()) return;
    const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    // Replaces a "timestamp" entry the caller passed in.
    extra["timestamp"] = now;
    TPHPerfTestingUtil::LogDictionaryForKey(extra, key);
}

}  // namespace platform::phoneui
