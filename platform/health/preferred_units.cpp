/*
 * Keeps the preferred unit of each quantity type and the achievement assets server URL as store
 * settings. Writes run on one private serial queue and report there through their completion,
 * while reads go straight to the store on the caller's thread. A read made right after a set can
 * therefore still return the old value; wait for the completion first.
 */
#include "platform/health/preferred_units.h"

#include <atomic>

#include "platform/devicefacts/device_facts.h"
#include "platform/dispatch/queue.h"
#include "platform/health/store.h"

namespace platform::health {

namespace {

constexpr const char *kPreferredUnitPrefix = "PreferredUnit.";
constexpr const char *kAchievementAssetsServerURLSetting = "AchievementAssetsServerURL";

std::atomic<int64_t> gDelayMillis{0};

const std::shared_ptr<dispatch::Queue> &queue() {
    static const auto q = dispatch::Queue::createSerial("com.ovrin.platform.health.preferences");
    return q;
}

void setOnQueue(std::string key, Value value, StoreCompletion completion) {
    auto work = [key = std::move(key), value = std::move(value), completion = std::move(completion)] {
        Error error;
        const bool ok = setSetting(key, value, &error);
        if (completion) completion(ok, error);
    };
    // The delay is read when the write is queued, and it holds back the write itself as well as
    // the completion.
    const int64_t delay = gDelayMillis.load();
    if (delay > 0)
        queue()->after(std::chrono::milliseconds(delay), std::move(work));
    else
        queue()->async(std::move(work));
}

}  // namespace

void setPreferredUnitForQuantityType(const std::shared_ptr<VKUnit> &unit, const std::string &type,
                                     StoreCompletion completion) {
    if (!unit || type.empty()) {
        // Refused input is also answered on the queue, so the completion does not run inside the
        // caller's own call.
        queue()->async([completion = std::move(completion)] {
            if (completion) completion(false, Error("com.ovrin.platform.health", 3, {{"reason", "no unit or type"}}));
        });
        return;
    }
    setOnQueue(kPreferredUnitPrefix + type, Value(unit->unitString()), std::move(completion));
}

// The unit is stored as its string and parsed again on each read; a setting that is not a string
// gives null.
std::shared_ptr<VKUnit> preferredUnitForQuantityType(const std::string &type) {
    const Value v = setting(kPreferredUnitPrefix + type);
    return v.isString() ? VKUnit::unitFromString(v.stringValue()) : nullptr;
}

void setAchievementAssetsServerURL(const std::string &url, StoreCompletion completion) {
    setOnQueue(kAchievementAssetsServerURLSetting, Value(url), std::move(completion));
}

std::optional<std::string> achievementAssetsServerURL() {
    const Value v = setting(kAchievementAssetsServerURLSetting);
    if (!v.isString()) return std::nullopt;
    return v.stringValue();
}

// If the device gives no answer, the install counts as not internal.
bool isInternalInstall() { return devicefacts::boolAnswer("ovrin-internal-install").value_or(false); }

void setCompletionDelayForTesting(std::chrono::milliseconds delay) { gDelayMillis = delay.count(); }

}  // namespace platform::health
