#include "accessory/session/acp2_platform.h"

#include "accessory/session/logging.h"
#include "accessory/session/preferences.h"
#include "accessory/session/shared_helpers.h"
#include "platform/devicefacts/device_facts.h"
#include "platform/dispatch/once.h"
#include "platform/paths/paths.h"

namespace accessory {
namespace {

constexpr const char *kLoggingPreferencesChanged = "com.ovrin.acpd.LoggingPreferencesChangedNotification";
constexpr const char *kPreferencesSuite = "com.ovrin.Preferences";

}  // namespace

Acp2Platform &Acp2Platform::GetInstance() {
    static platform::dispatch::Once once;
    static Acp2Platform *instance = nullptr;
    once.call([] {
        instance = new Acp2Platform;  // lives as long as the process
        static auto queue = platform::dispatch::Queue::createSerial("com.ovrin.accylinkd.platform");
        instance->notifyToken_ = Acp2ObserveSystemNotification(kLoggingPreferencesChanged, queue, [] {
            Acp2Log(kAcp2LogCategoryCore, "#green", "Logging preferences changed! (Acp2Platform)");
            instance->loadLoggingPreferences();
        });
    });
    return *instance;
}

Acp2Platform::Acp2Platform() { loadLoggingPreferences(); }

Acp2Platform::~Acp2Platform() { Acp2CancelSystemNotification(notifyToken_); }

void Acp2Platform::loadLoggingPreferences() {
    Acp2Log(kAcp2LogCategoryCore, "#green", "Loading logging preferences... (Acp2Platform)");
    // The daemon's own defaults come first, then the suite.
    std::string own = Acp2MainBundleIdentifier();
    Acp2SynchronizePreferences(own);
    Acp2SynchronizePreferences(kPreferencesSuite);
    platform::Value v = Acp2CopyPreferenceValue(own, "ACPLogging");
    bool enabled = v.isNull() ? Acp2GetPreferenceBool(kPreferencesSuite, "ACPLogging")
                              : Acp2GetPreferenceBool(own, "ACPLogging");
    _ACPLoggingEnabled.store(enabled, std::memory_order_relaxed);
}

std::optional<std::string> Acp2Platform::OSVersion() const {
    platform::Error error;
    platform::Value answer = platform::devicefacts::copyAnswer("ProductVersion", &error);
    if (answer.isNull()) {
        Acp2Log(kAcp2LogCategoryCore, "#red", "%s: device facts error %lld for key %s", __func__,
                static_cast<long long>(error.code()), "ProductVersion");
        return std::nullopt;
    }
    if (!answer.isString()) {
        Acp2Log(kAcp2LogCategoryCore, "#red", "%s got non-string when querying key", __func__);
        return std::nullopt;
    }
    return *answer.asString();
}

bool Acp2Platform::IsSlatrel() { return platform::devicefacts::boolAnswer("slatrel").value_or(false); }

std::string Acp2Platform::accessoryHomeDirectory() {
    return platform::paths::resolve("/var/mobile/Media/Melisto_Control/Device");
}

bool Acp2Platform::HasQ31() const { return platform::devicefacts::boolAnswer("DeviceSupports9Pin").value_or(false); }

}  // namespace accessory
