#include <string>

#include "accessory/session/logging.h"
#include "accessory/session/preferences.h"
#include "accessory/session/shared_helpers.h"
#include "platform/dispatch/once.h"

namespace accessory {
namespace {

constexpr const char *kLevelNames[3] = {"Verbose", "Development", "Function Tracing"};
constexpr const char *kCategoryPreferencesChanged = "com.ovrin.accylinkd.LoggingPreferencesChangedNotification";

}  // namespace

void Acp2LoggingLoadCategoryPreferences() {
    const std::string domain = Acp2MainBundleIdentifier();
    int64_t override = getPreferenceIntegerValue(domain, "LoggingOverride");
    for (int c = 1; c < kAcp2LogCategoryCount; ++c) {
        int64_t level = override >= 1
                            ? override
                            : getPreferenceIntegerValue(domain, platform::format("%sLogging", Acp2LogCategoryName(c)));
        int highest = level >= 3 ? 2 : static_cast<int>(level) - 1;  // -1 and below: none
        for (int kind = 0; kind < 3; ++kind)
            Acp2LogSetCategoryHandleEnabled(c, static_cast<Acp2LogHandleKind>(kind), level >= 1 && kind <= highest);
        if (level < 1) continue;
        Acp2Log(kAcp2LogCategoryCore, "#green", "Enabling additional logging for [#%s] - Level: %s",
                Acp2LogCategoryName(c), kLevelNames[highest]);
    }
}

void Acp2LoggingSetUpCategories() {
    static platform::dispatch::Once once;
    once.call([] {
        Acp2LoggingLoadCategoryPreferences();
        static auto queue = platform::dispatch::Queue::createSerial("com.ovrin.accylinkd.logging");
        Acp2ObserveSystemNotification(kCategoryPreferencesChanged, queue, [] {
            Acp2SynchronizePreferences(Acp2MainBundleIdentifier());
            Acp2LoggingLoadCategoryPreferences();
        });
    });
}

}  // namespace accessory
